#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "db/connection.h"
#include "db/transaction.h"

namespace kivo {

struct DatabaseConfiguration {
  std::chrono::milliseconds busyTimeout{std::chrono::seconds(5)};
  int maximumReaderCount = 4;
  // The page cache of each reader of a library file. A search page for a rare word looks up
  // each of its notes in a few large indexes, about 2.5 MB of pages at 100,000 notes: with
  // SQLite's default 2 MB every page read evicts what the next one needs. Pages are allocated
  // as they are used, so a small library does not pay for the bound.
  int readerCacheKiB = 8 * 1024;
};

namespace detail {
// What the pool knows of one value observation: the tables its last fetch read, and how to
// fetch again. Implemented by DatabaseObservation.
class ObservationBase {
 public:
  virtual ~ObservationBase() = default;
  // Runs on the pool's observation thread.
  virtual void refetch() = 0;
  bool isInterestedIn(const TableSet& changed) const;
  void setRegion(TableSet tables);

  std::atomic<bool> cancelled{false};
  std::atomic<bool> pending{false};
  // Fetched on a thread of its own, so that no long fetch of another observation holds it back.
  bool prompt = false;
  // After a commit, fetched behind the observations without it, whichever was registered first.
  bool behind = false;

 private:
  mutable std::mutex mutex_;
  bool matchesEverything_ = true;  // until the first fetch has told what it reads
  TableSet region_;
};
}  // namespace detail

// The library's connections: for a file, one writer connection and a small pool of readers in
// write-ahead-log mode (for an existing file already in that mode, the writer opens with the
// first write); in memory, one connection used serially for both. Writes of a process
// run one at a time, each in one immediate transaction; reads see the last committed state.
class DatabasePool : public std::enable_shared_from_this<DatabasePool> {
 public:
  // The page cache of the writer connection of a library file.
  static constexpr int kWriterCacheKiB = 64 * 1024;

  static std::shared_ptr<DatabasePool> openFile(const std::filesystem::path& path, bool create,
                                                DatabaseConfiguration configuration = {});
  static std::shared_ptr<DatabasePool> openInMemory(DatabaseConfiguration configuration = {});
  DatabasePool(const DatabasePool&) = delete;
  DatabasePool& operator=(const DatabasePool&) = delete;
  ~DatabasePool();

  // Runs `body` in one write transaction and returns its result. An exception from `body` or
  // from the database rolls everything back and is rethrown. Observations that read a table
  // the transaction changed fetch again after the commit.
  template <class F>
  auto write(F&& body) {
    return runReturning(body, [this](const auto& fn) { writeImpl(fn, true); });
  }
  // Runs `body` on the writer connection with no transaction around it (migrations).
  template <class F>
  auto writeWithoutTransaction(F&& body) {
    return runReturning(body, [this](const auto& fn) { writeImpl(fn, false); });
  }
  // Runs `body` in one read transaction: a consistent snapshot of committed data. A read the
  // pool's closing overlaps is interrupted and ends with Cancelled, whatever `body` made of it.
  template <class F>
  auto read(F&& body) {
    return runReturning(body, [this](const auto& fn) { readImpl(fn); });
  }

  // For a read body: runs `bodies` at once, the first on `connection` on this thread and each
  // other on another reader of the pool, in a read transaction pinned to the snapshot of the
  // read that `connection` serves here, so that every body sees the same data. Returns false,
  // having run none, when `connection` serves no read of a pool's file on this thread, too few
  // readers are free, or the snapshot cannot be shared: the caller then does the work itself.
  // Otherwise returns true after every body has ended and every reader has gone back to the
  // pool out of its transaction, or rethrows the first exception of a body (in their order).
  using ReadBody = std::function<void(Connection&)>;
  static bool readAlongside(Connection& connection, const std::vector<ReadBody>& bodies);

  // How many writes wait for the writer connection now: a long background write that can be
  // taken up again later gives it up for them.
  int waitingWrites() const noexcept { return waitingWrites_.load(); }

  // From now on no commit of this pool copies the write-ahead log into the database, nor does
  // closing it: for a process that ends now while its log holds a change as large as the
  // library. The log stays valid, and the next open empties it (a LogScrubMark left says so).
  void leaveLogToNextOpen();
  // While held, no commit of this pool copies the log into the database on its own: the log
  // then holds a change as large as the library, which only its owner's stoppable emptying
  // copies, never another write's commit that a stop cannot cut short.
  void holdAutomaticCheckpoints() noexcept { ++checkpointHolds_; }
  void releaseAutomaticCheckpoints() noexcept { --checkpointHolds_; }
  // Whether the log is held or left to the next open (both above): a checkpoint asked for by
  // anyone but the log's owner, which nothing can cut short, is then not run. Asked inside a
  // write, the answer holds until it ends.
  bool logCopyWithheld() const noexcept { return leavesLog_ || checkpointHolds_ > 0; }

  // Whether the pool is closing: its reads are interrupted and new ones refused.
  bool readsStopped() const noexcept { return readsStopped_.load(); }

  bool isInMemory() const noexcept { return inMemory_; }
  const DatabaseConfiguration& configuration() const noexcept { return configuration_; }
  const std::filesystem::path& path() const noexcept { return path_; }

  // Value observation support (see DatabaseObservation).
  void addObservation(const std::shared_ptr<detail::ObservationBase>& observation);
  void removeObservation(const detail::ObservationBase* observation);
  // Asks every observation to fetch again (after a change made by another process).
  void refreshObservations();
  // Whether every fetch the changes so far asked for has run and handed its value to the main
  // executor: what a test waits for before it takes in what the observations read.
  bool observationsSettled();
  // When the latest change heard of began: the start of the last committed write that changed
  // a table, or the moment another process's change was reported. The steady clock's epoch
  // before any.
  std::chrono::steady_clock::time_point lastChangeBegan() const noexcept;
  // How many changes the pool has heard of: committed writes that changed a table, and changes
  // of other processes reported. A read that begins after asking sees at least these, so of two
  // reads the one that asked for a larger count is not the older.
  std::uint64_t changesHeard() const noexcept { return changesHeard_.load(); }
  // Whether a change heard of after the first `heard` changes touched one of `tables`; another
  // process's change may have touched any.
  bool heardChangesTo(const TableSet& tables, std::uint64_t heard) const;

 private:
  DatabasePool() = default;
  using Body = std::function<void(Connection&)>;

  template <class F, class Run>
  static auto runReturning(F& body, Run run) {
    using R = std::invoke_result_t<F&, Connection&>;
    if constexpr (std::is_void_v<R>) {
      run(Body([&](Connection& c) { body(c); }));
    } else {
      std::optional<R> result;
      run(Body([&](Connection& c) { result.emplace(body(c)); }));
      return std::move(*result);
    }
  }

  // Opens the writer connection in write-ahead-log mode, with its page cache.
  void openWriter(Connection::OpenMode mode);
  void writeImpl(const Body& body, bool transaction);
  void readImpl(const Body& body);
  std::unique_ptr<Connection> openReader() const;
  std::unique_ptr<Connection> checkOutReader();
  void checkInReader(std::unique_ptr<Connection> reader);
  // `count` readers at once without waiting, or none when the pool has fewer to spare.
  std::vector<std::unique_ptr<Connection>> tryCheckOutReaders(std::size_t count);
  bool readAlongsideImpl(Connection& connection, const std::vector<ReadBody>& bodies);
  // Interrupts the reads under way, refuses new ones, and waits until every reader is back.
  void stopReads();
  void changed(const TableSet& tables);
  void noteChangeBegan(std::chrono::steady_clock::time_point began) noexcept;
  void schedule(const std::shared_ptr<detail::ObservationBase>& observation);
  // The fetches of one lane run one after another on its thread, started with its first fetch.
  struct ObservationLane {
    std::condition_variable work;
    std::deque<std::shared_ptr<detail::ObservationBase>> queue;
    bool fetching = false;
    std::thread thread;
  };
  void runObservationThread(ObservationLane& lane);

  DatabaseConfiguration configuration_;
  std::filesystem::path path_;
  bool inMemory_ = false;

  std::mutex writerMutex_;
  std::atomic<int> waitingWrites_{0};
  std::unique_ptr<Connection> writer_;
  std::atomic<bool> leavesLog_{false};
  std::atomic<int> checkpointHolds_{0};

  std::mutex readersMutex_;
  std::condition_variable readerReturned_;
  std::vector<std::unique_ptr<Connection>> idleReaders_;
  // The readers handed out, which closing interrupts.
  std::vector<Connection*> busyReaders_;
  int openReaders_ = 0;
  std::atomic<bool> readsStopped_{false};

  std::atomic<std::chrono::steady_clock::rep> lastChangeBegan_{0};
  std::atomic<std::uint64_t> changesHeard_{0};
  // The number of the last change heard of to each table, and of the last change of tables
  // unknown.
  mutable std::mutex heardMutex_;
  std::map<std::string, std::uint64_t, std::less<>> lastChangeHeardTo_;
  std::uint64_t lastUnknownChangeHeard_ = 0;
  std::mutex observationsMutex_;
  std::vector<std::weak_ptr<detail::ObservationBase>> observations_;
  ObservationLane observationLane_;
  ObservationLane promptLane_;
  bool stopping_ = false;
};

}  // namespace kivo
