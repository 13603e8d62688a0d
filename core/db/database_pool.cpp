#include "db/database_pool.h"

#include <algorithm>

namespace kivo {
namespace {

// The pool whose writer connection the current thread holds, to refuse nested writes (they
// would wait for themselves).
thread_local const DatabasePool* tlsWritingPool = nullptr;
// Set on the observation thread when a fetch running on it destroyed the pool it served: the
// thread then ends without touching that pool again.
thread_local bool tlsPoolDestroyed = false;

struct WritingScope {
  explicit WritingScope(const DatabasePool* pool) { tlsWritingPool = pool; }
  ~WritingScope() { tlsWritingPool = nullptr; }
};

}  // namespace

namespace detail {

bool ObservationBase::isInterestedIn(const TableSet& changed) const {
  std::lock_guard lock(mutex_);
  if (matchesEverything_) return true;
  for (const auto& table : changed)
    if (region_.contains(table)) return true;
  return false;
}

void ObservationBase::setRegion(TableSet tables) {
  std::lock_guard lock(mutex_);
  region_ = std::move(tables);
  matchesEverything_ = false;
}

}  // namespace detail

std::shared_ptr<DatabasePool> DatabasePool::openFile(const std::filesystem::path& path, bool create,
                                                     DatabaseConfiguration configuration) {
  std::shared_ptr<DatabasePool> pool(new DatabasePool());
  pool->configuration_ = configuration;
  pool->path_ = path;
  if (create) {
    pool->openWriter(Connection::OpenMode::readWriteCreate);
    return pool;
  }
  // Every connection parses the schema on its first statement, which costs a large library
  // about a millisecond. An existing library is normally in write-ahead-log mode already: the
  // first reader confirms it and serves the reads that follow, and the writer opens with the
  // first write, so that a process that only reads parses the schema once.
  auto reader = std::make_unique<Connection>(path.string(), Connection::OpenMode::readWrite,
                                             configuration.busyTimeout);
  if (reader->selectOne<std::string>("PRAGMA journal_mode") == "wal") {
    pool->idleReaders_.push_back(std::move(reader));
    pool->openReaders_ = 1;
  } else {
    reader.reset();
    pool->openWriter(Connection::OpenMode::readWrite);
  }
  return pool;
}

void DatabasePool::openWriter(Connection::OpenMode mode) {
  auto writer = std::make_unique<Connection>(path_.string(), mode, configuration_.busyTimeout);
  auto journal = writer->selectOne<std::string>("PRAGMA journal_mode = WAL");
  if (journal != "wal")
    throw DatabaseError(SQLITE_ERROR, "the database cannot use write-ahead logging",
                        path_.string());
  // A bulk rewrite touches full-text index pages all over a large library; with the default
  // 2 MB the writer would spill and read them back many times within one transaction. Pages
  // are allocated as they are used, so a small library does not pay for the bound.
  writer->executeScript("PRAGMA cache_size = -" + std::to_string(kWriterCacheKiB));
  writer_ = std::move(writer);
}

std::shared_ptr<DatabasePool> DatabasePool::openInMemory(DatabaseConfiguration configuration) {
  std::shared_ptr<DatabasePool> pool(new DatabasePool());
  pool->configuration_ = configuration;
  pool->inMemory_ = true;
  pool->writer_ = std::make_unique<Connection>(":memory:", Connection::OpenMode::readWriteCreate,
                                               configuration.busyTimeout);
  return pool;
}

DatabasePool::~DatabasePool() {
  {
    std::lock_guard lock(observationsMutex_);
    stopping_ = true;
    refetchQueue_.clear();
  }
  observationWork_.notify_all();
  if (observationThread_.joinable()) {
    // The last owner may be a fetch running on that very thread.
    if (observationThread_.get_id() == std::this_thread::get_id()) {
      observationThread_.detach();
      tlsPoolDestroyed = true;
    } else {
      observationThread_.join();
    }
  }
}

void DatabasePool::writeImpl(const Body& body, bool transaction) {
  if (tlsWritingPool == this)
    throw DatabaseError(SQLITE_MISUSE,
                        "a write cannot start inside another write of the same database");
  TableSet changedTables;
  {
    std::lock_guard lock(writerMutex_);
    WritingScope scope(this);
    if (!writer_) openWriter(Connection::OpenMode::readWrite);
    writer_->forgetChangedTables();
    try {
      if (transaction) {
        Transaction tx(*writer_, Transaction::Kind::immediate);
        body(*writer_);
        tx.commit();
      } else {
        body(*writer_);
      }
    } catch (...) {
      writer_->forgetChangedTables();
      throw;
    }
    changedTables = writer_->takeChangedTables();
  }
  if (!changedTables.empty()) changed(changedTables);
}

void DatabasePool::readImpl(const Body& body) {
  if (inMemory_) {
    // One connection serves both: reads queue behind writes.
    if (tlsWritingPool == this)
      throw DatabaseError(SQLITE_MISUSE, "an in-memory database cannot read inside its own write");
    std::lock_guard lock(writerMutex_);
    Transaction tx(*writer_, Transaction::Kind::deferred);
    body(*writer_);
    tx.commit();
    return;
  }
  auto reader = checkOutReader();
  try {
    {
      Transaction tx(*reader, Transaction::Kind::deferred);
      body(*reader);
      tx.commit();
    }
  } catch (...) {
    checkInReader(std::move(reader));
    throw;
  }
  checkInReader(std::move(reader));
}

std::unique_ptr<Connection> DatabasePool::checkOutReader() {
  {
    std::unique_lock lock(readersMutex_);
    readerReturned_.wait(lock, [&] {
      return !idleReaders_.empty() || openReaders_ < configuration_.maximumReaderCount;
    });
    if (!idleReaders_.empty()) {
      auto reader = std::move(idleReaders_.back());
      idleReaders_.pop_back();
      return reader;
    }
    ++openReaders_;
  }
  try {
    return std::make_unique<Connection>(path_.string(), Connection::OpenMode::readWrite,
                                        configuration_.busyTimeout);
  } catch (...) {
    std::lock_guard lock(readersMutex_);
    --openReaders_;
    readerReturned_.notify_one();
    throw;
  }
}

void DatabasePool::checkInReader(std::unique_ptr<Connection> reader) {
  {
    std::lock_guard lock(readersMutex_);
    idleReaders_.push_back(std::move(reader));
  }
  readerReturned_.notify_one();
}

void DatabasePool::addObservation(const std::shared_ptr<detail::ObservationBase>& observation) {
  std::lock_guard lock(observationsMutex_);
  std::erase_if(observations_, [](const auto& weak) { return weak.expired(); });
  observations_.push_back(observation);
}

void DatabasePool::removeObservation(const detail::ObservationBase* observation) {
  std::lock_guard lock(observationsMutex_);
  std::erase_if(observations_, [&](const auto& weak) {
    auto strong = weak.lock();
    return !strong || strong.get() == observation;
  });
  std::erase_if(refetchQueue_, [&](const auto& queued) { return queued.get() == observation; });
}

void DatabasePool::refreshObservations() { changed(TableSet{}); }

void DatabasePool::changed(const TableSet& tables) {
  std::vector<std::shared_ptr<detail::ObservationBase>> due;
  {
    std::lock_guard lock(observationsMutex_);
    for (const auto& weak : observations_) {
      auto observation = weak.lock();
      if (!observation || observation->cancelled) continue;
      if (tables.empty() || observation->isInterestedIn(tables)) due.push_back(observation);
    }
  }
  for (const auto& observation : due) schedule(observation);
}

void DatabasePool::schedule(const std::shared_ptr<detail::ObservationBase>& observation) {
  // A fetch already queued will see this change too.
  if (observation->pending.exchange(true)) return;
  {
    std::lock_guard lock(observationsMutex_);
    if (stopping_) return;
    refetchQueue_.push_back(observation);
    if (!observationThread_.joinable())
      observationThread_ = std::thread([this] { runObservationThread(); });
  }
  observationWork_.notify_one();
}

void DatabasePool::runObservationThread() {
  for (;;) {
    {
      std::shared_ptr<detail::ObservationBase> next;
      {
        std::unique_lock lock(observationsMutex_);
        observationWork_.wait(lock, [&] { return stopping_ || !refetchQueue_.empty(); });
        if (stopping_) return;
        next = std::move(refetchQueue_.front());
        refetchQueue_.pop_front();
      }
      next->pending = false;
      if (!next->cancelled) next->refetch();
    }
    // The fetch, or letting go of its observation, may have destroyed this pool.
    if (tlsPoolDestroyed) return;
  }
}

}  // namespace kivo
