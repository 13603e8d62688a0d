#include "db/database_pool.h"

#include <algorithm>
#include <exception>

using namespace std::chrono_literals;

namespace kivo {
namespace {

// The pool whose writer connection the current thread holds, to refuse nested writes (they
// would wait for themselves).
thread_local const DatabasePool* tlsWritingPool = nullptr;
// Set on the observation thread when a fetch running on it destroyed the pool it served: the
// thread then ends without touching that pool again.
thread_local bool tlsPoolDestroyed = false;
// SQLite's own default: a commit that finds the log longer copies it into the database.
constexpr int kAutoCheckpointPages = 1000;

struct WritingScope {
  explicit WritingScope(const DatabasePool* pool) { tlsWritingPool = pool; }
  ~WritingScope() { tlsWritingPool = nullptr; }
};

// The read the current thread runs, so that its body may share its snapshot with other readers.
struct ReadScope {
  DatabasePool* pool = nullptr;
  const Connection* connection = nullptr;
};
thread_local ReadScope tlsRead;

struct ReadingScope {
  ReadingScope(DatabasePool* pool, const Connection* connection) : saved_(tlsRead) {
    tlsRead = {pool, connection};
  }
  ~ReadingScope() { tlsRead = saved_; }
  ReadingScope(const ReadingScope&) = delete;
  ReadingScope& operator=(const ReadingScope&) = delete;

 private:
  ReadScope saved_;
};

struct SnapshotHandle {
  sqlite3_snapshot* snapshot = nullptr;
  ~SnapshotHandle() {
    if (snapshot) sqlite3_snapshot_free(snapshot);
  }
};

// Ends whatever transaction a reader is in; it goes back to the pool in autocommit mode.
void endTransaction(Connection& reader) noexcept {
  if (reader.isInTransaction())
    sqlite3_exec(reader.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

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
  auto reader = pool->openReader();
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

void DatabasePool::leaveLogToNextOpen() {
  if (inMemory_) return;
  // Each write sets its commit's checkpoint from this: nothing waits here for the writer.
  leavesLog_ = true;
  if (tlsWritingPool == this && writer_) sqlite3_wal_autocheckpoint(writer_->handle(), 0);
}

DatabasePool::~DatabasePool() {
  {
    std::lock_guard lock(observationsMutex_);
    stopping_ = true;
    observationLane_.queue.clear();
    promptLane_.queue.clear();
  }
  // A fetch under way is interrupted rather than waited for: closing waits for no read's end.
  stopReads();
  for (ObservationLane* lane : {&observationLane_, &promptLane_}) {
    lane->work.notify_all();
    if (!lane->thread.joinable()) continue;
    // The last owner may be a fetch running on that very thread.
    if (lane->thread.get_id() == std::this_thread::get_id()) {
      lane->thread.detach();
      tlsPoolDestroyed = true;
    } else {
      lane->thread.join();
    }
  }
  if (!leavesLog_) return;
  // Whichever connection closes last would otherwise copy the whole log, however long it is.
  std::vector<Connection*> connections{writer_.get()};
  for (const auto& reader : idleReaders_) connections.push_back(reader.get());
  for (Connection* c : connections)
    if (c) sqlite3_db_config(c->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

void DatabasePool::writeImpl(const Body& body, bool transaction) {
  if (tlsWritingPool == this)
    throw DatabaseError(SQLITE_MISUSE,
                        "a write cannot start inside another write of the same database");
  // A change begins when its write is asked for, not when the writer is free for it.
  const auto began = std::chrono::steady_clock::now();
  TableSet changedTables;
  {
    std::unique_lock lock(writerMutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      ++waitingWrites_;
      try {
        lock.lock();
      } catch (...) {
        --waitingWrites_;
        throw;
      }
      --waitingWrites_;
    }
    WritingScope scope(this);
    if (!writer_) openWriter(Connection::OpenMode::readWrite);
    sqlite3_wal_autocheckpoint(writer_->handle(), logCopyWithheld() ? 0 : kAutoCheckpointPages);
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
  if (changedTables.empty()) return;
  noteChangeBegan(began);
  changed(changedTables);
}

void DatabasePool::readImpl(const Body& body) {
  if (readsStopped_) throw Cancelled();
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
  std::exception_ptr failure;
  try {
    Transaction tx(*reader, Transaction::Kind::deferred);
    ReadingScope scope(this, reader.get());
    body(*reader);
    tx.commit();
  } catch (...) {
    failure = std::current_exception();
  }
  checkInReader(std::move(reader));
  // What a body made of an interrupted statement is no answer, nor its error a failure.
  if (readsStopped_) throw Cancelled();
  if (failure) std::rethrow_exception(failure);
}

void DatabasePool::stopReads() {
  std::unique_lock lock(readersMutex_);
  readsStopped_ = true;
  readerReturned_.notify_all();
  // The read of this very thread cannot come back while it waits here.
  if (tlsRead.pool == this) return;
  // A statement that starts just as the interrupt lands clears it: interrupt again until every
  // reader is back.
  while (!busyReaders_.empty()) {
    for (Connection* reader : busyReaders_) sqlite3_interrupt(reader->handle());
    readerReturned_.wait_for(lock, 10ms);
  }
}

std::unique_ptr<Connection> DatabasePool::openReader() const {
  auto reader = std::make_unique<Connection>(path_.string(), Connection::OpenMode::readWrite,
                                             configuration_.busyTimeout);
  reader->executeScript("PRAGMA cache_size = -" + std::to_string(configuration_.readerCacheKiB));
  return reader;
}

std::unique_ptr<Connection> DatabasePool::checkOutReader() {
  {
    std::unique_lock lock(readersMutex_);
    readerReturned_.wait(lock, [&] {
      return readsStopped_ || !idleReaders_.empty() ||
             openReaders_ < configuration_.maximumReaderCount;
    });
    if (readsStopped_) throw Cancelled();
    if (!idleReaders_.empty()) {
      auto reader = std::move(idleReaders_.back());
      idleReaders_.pop_back();
      busyReaders_.push_back(reader.get());
      return reader;
    }
    ++openReaders_;
  }
  std::unique_ptr<Connection> reader;
  try {
    reader = openReader();
  } catch (...) {
    std::lock_guard lock(readersMutex_);
    --openReaders_;
    readerReturned_.notify_all();
    throw;
  }
  std::lock_guard lock(readersMutex_);
  if (readsStopped_) {
    idleReaders_.push_back(std::move(reader));
    throw Cancelled();
  }
  busyReaders_.push_back(reader.get());
  return reader;
}

void DatabasePool::checkInReader(std::unique_ptr<Connection> reader) {
  {
    std::lock_guard lock(readersMutex_);
    std::erase(busyReaders_, reader.get());
    idleReaders_.push_back(std::move(reader));
  }
  // Closing waits for the readers too.
  readerReturned_.notify_all();
}

std::vector<std::unique_ptr<Connection>> DatabasePool::tryCheckOutReaders(std::size_t count) {
  std::vector<std::unique_ptr<Connection>> readers;
  std::size_t toOpen = 0;
  {
    std::lock_guard lock(readersMutex_);
    const std::size_t spare =
        idleReaders_.size() +
        static_cast<std::size_t>(std::max(0, configuration_.maximumReaderCount - openReaders_));
    if (readsStopped_ || spare < count) return readers;
    while (readers.size() < count && !idleReaders_.empty()) {
      readers.push_back(std::move(idleReaders_.back()));
      idleReaders_.pop_back();
      busyReaders_.push_back(readers.back().get());
    }
    toOpen = count - readers.size();
    openReaders_ += static_cast<int>(toOpen);
  }
  for (; toOpen > 0; --toOpen) {
    try {
      auto reader = openReader();
      // A connection opens the write-ahead log with its first read; a snapshot needs it open.
      reader->selectOne<int>("SELECT 1 FROM sqlite_schema LIMIT 1");
      std::lock_guard lock(readersMutex_);
      busyReaders_.push_back(reader.get());
      readers.push_back(std::move(reader));
    } catch (...) {
      {
        std::lock_guard lock(readersMutex_);
        openReaders_ -= static_cast<int>(toOpen);
      }
      readerReturned_.notify_all();
      for (auto& reader : readers) checkInReader(std::move(reader));
      throw;
    }
  }
  return readers;
}

bool DatabasePool::readAlongside(Connection& connection, const std::vector<ReadBody>& bodies) {
  const ReadScope scope = tlsRead;
  if (bodies.empty() || scope.pool == nullptr || scope.connection != &connection) return false;
  return scope.pool->readAlongsideImpl(connection, bodies);
}

bool DatabasePool::readAlongsideImpl(Connection& connection, const std::vector<ReadBody>& bodies) {
  std::vector<std::unique_ptr<Connection>> readers = tryCheckOutReaders(bodies.size() - 1);
  if (readers.size() != bodies.size() - 1) return false;
  // Every reader goes back out of its transaction, however this ends.
  struct Returning {
    DatabasePool& pool;
    std::vector<std::unique_ptr<Connection>>& readers;
    ~Returning() {
      for (auto& reader : readers) {
        endTransaction(*reader);
        pool.checkInReader(std::move(reader));
      }
    }
  } returning{*this, readers};

  // The snapshot exists once the read has read something.
  connection.selectOne<int>("SELECT 1 FROM sqlite_schema LIMIT 1");
  SnapshotHandle snapshot;
  if (sqlite3_snapshot_get(connection.handle(), "main", &snapshot.snapshot) != SQLITE_OK)
    return false;
  for (auto& reader : readers) {
    // A checkpoint that waits for this read to end holds the lock a snapshot needs to open:
    // waiting here would stall both until the busy timeout, so the caller reads alone instead.
    sqlite3* handle = reader->handle();
    sqlite3_busy_timeout(handle, 0);
    const bool opened =
        sqlite3_exec(handle, "BEGIN DEFERRED", nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_snapshot_open(handle, "main", snapshot.snapshot) == SQLITE_OK;
    sqlite3_busy_timeout(handle, static_cast<int>(configuration_.busyTimeout.count()));
    if (!opened) return false;
  }

  // What the other readers read counts as read by this read (value observation).
  TableSet* const tracked = connection.trackedReads();
  std::vector<TableSet> tables(readers.size());
  std::vector<std::exception_ptr> errors(bodies.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(readers.size());
    try {
      for (std::size_t i = 0; i < readers.size(); ++i) {
        threads.emplace_back([&, i] {
          Connection& reader = *readers[i];
          try {
            if (tracked) reader.beginTrackingReads(&tables[i]);
            bodies[i + 1](reader);
          } catch (...) {
            errors[i + 1] = std::current_exception();
          }
          if (tracked) reader.endTrackingReads();
          endTransaction(reader);
        });
      }
      bodies[0](connection);
    } catch (...) {
      errors[0] = std::current_exception();
    }
  }  // joins the threads
  if (tracked)
    for (const TableSet& read : tables) tracked->insert(read.begin(), read.end());
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
  return true;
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
  for (ObservationLane* lane : {&observationLane_, &promptLane_})
    std::erase_if(lane->queue, [&](const auto& queued) { return queued.get() == observation; });
}

void DatabasePool::refreshObservations() {
  noteChangeBegan(std::chrono::steady_clock::now());
  changed(TableSet{});
}

void DatabasePool::noteChangeBegan(std::chrono::steady_clock::time_point began) noexcept {
  const auto ticks = began.time_since_epoch().count();
  auto seen = lastChangeBegan_.load();
  while (seen < ticks && !lastChangeBegan_.compare_exchange_weak(seen, ticks)) {
  }
}

std::chrono::steady_clock::time_point DatabasePool::lastChangeBegan() const noexcept {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(lastChangeBegan_.load()));
}

bool DatabasePool::heardChangesTo(const TableSet& tables, std::uint64_t heard) const {
  std::lock_guard lock(heardMutex_);
  if (lastUnknownChangeHeard_ > heard) return true;
  for (const std::string& table : tables)
    if (const auto found = lastChangeHeardTo_.find(table);
        found != lastChangeHeardTo_.end() && found->second > heard)
      return true;
  return false;
}

void DatabasePool::changed(const TableSet& tables) {
  {
    // Counted and noted under the lock heardChangesTo takes: it sees the tables of each change
    // counted.
    std::lock_guard lock(heardMutex_);
    const std::uint64_t number = ++changesHeard_;
    if (tables.empty()) lastUnknownChangeHeard_ = number;
    for (const std::string& table : tables) lastChangeHeardTo_[table] = number;
  }
  std::vector<std::shared_ptr<detail::ObservationBase>> due;
  {
    std::lock_guard lock(observationsMutex_);
    for (const auto& weak : observations_) {
      auto observation = weak.lock();
      if (!observation || observation->cancelled) continue;
      if (tables.empty() || observation->isInterestedIn(tables)) due.push_back(observation);
    }
  }
  std::stable_partition(due.begin(), due.end(),
                        [](const auto& observation) { return !observation->behind; });
  for (const auto& observation : due) schedule(observation);
}

void DatabasePool::schedule(const std::shared_ptr<detail::ObservationBase>& observation) {
  // A fetch already queued will see this change too.
  if (observation->pending.exchange(true)) return;
  ObservationLane& lane = observation->prompt ? promptLane_ : observationLane_;
  {
    std::lock_guard lock(observationsMutex_);
    if (stopping_) return;
    lane.queue.push_back(observation);
    if (!lane.thread.joinable())
      lane.thread = std::thread([this, &lane] { runObservationThread(lane); });
  }
  lane.work.notify_one();
}

void DatabasePool::runObservationThread(ObservationLane& lane) {
  for (;;) {
    {
      std::shared_ptr<detail::ObservationBase> next;
      {
        std::unique_lock lock(observationsMutex_);
        lane.work.wait(lock, [&] { return stopping_ || !lane.queue.empty(); });
        if (stopping_) return;
        next = std::move(lane.queue.front());
        lane.queue.pop_front();
        lane.fetching = true;
      }
      next->pending = false;
      if (!next->cancelled) next->refetch();
    }
    // The fetch, or releasing its observation, may have destroyed this pool.
    if (tlsPoolDestroyed) return;
    std::lock_guard lock(observationsMutex_);
    lane.fetching = false;
  }
}

bool DatabasePool::observationsSettled() {
  std::lock_guard lock(observationsMutex_);
  for (const ObservationLane* lane : {&observationLane_, &promptLane_})
    if (lane->fetching || !lane->queue.empty()) return false;
  return true;
}

}  // namespace kivo
