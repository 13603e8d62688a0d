#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "db/database_pool.h"
#include "db/observation_token.h"
#include "foundation/main_executor.h"

namespace kivo {

// Value observation: a fetch run in a read, run again after every committed write through the
// same pool that changed a table the last fetch read. The first value is delivered
// synchronously inside start(); later values and errors are delivered on the main executor.
// Writes of other processes are not seen: call DatabasePool::refreshObservations when the
// change notification arrives.
template <class T>
class DatabaseObservation {
 public:
  using Fetch = std::function<T(Connection&)>;
  using OnChange = std::function<void(const T&)>;
  // The value as the observation keeps it: a receiver may hold it, or a part of it, instead of
  // copying a large value.
  using OnShared = std::function<void(const std::shared_ptr<const T>&)>;
  using OnError = std::function<void(std::exception_ptr)>;

  explicit DatabaseObservation(Fetch fetch) : fetch_(std::move(fetch)) {}

  // Values equal to the last one delivered are not delivered again.
  DatabaseObservation& removeDuplicates() requires std::equality_comparable<T> {
    removeDuplicates_ = true;
    return *this;
  }

  // Fetched after a commit on a thread of its own, ahead of and apart from the other
  // observations: for a small fetch whose receiver acts on the change at once, which a long
  // fetch of another (a list) must not hold back.
  DatabaseObservation& promptly() {
    prompt_ = true;
    return *this;
  }

  // After a commit, fetched behind the observations without it, whichever was registered first:
  // for a read whose receiver wants the others' values first (a sidebar's counts after the list
  // they count, though the list's observation started later).
  DatabaseObservation& behindOthers() {
    behind_ = true;
    return *this;
  }

  // A value read before from `tables`, delivered at once in place of the first fetch when
  // `stillCurrent`, asked once the observation is registered, says that none of them changed
  // since.
  DatabaseObservation& startingFrom(std::shared_ptr<const T> value, TableSet tables,
                                    std::function<bool()> stillCurrent) {
    known_ = std::move(value);
    knownTables_ = std::move(tables);
    knownIsCurrent_ = std::move(stillCurrent);
    return *this;
  }

  ObservationToken start(const std::shared_ptr<DatabasePool>& pool, MainExecutor& main,
                         OnChange onChange, OnError onError = {}) const {
    return startSharing(
        pool, main,
        [onChange = std::move(onChange)](const std::shared_ptr<const T>& value) {
          onChange(*value);
        },
        std::move(onError));
  }
  ObservationToken startSharing(const std::shared_ptr<DatabasePool>& pool, MainExecutor& main,
                                OnShared onChange, OnError onError = {}) const {
    auto state = std::make_shared<State>();
    state->pool = pool;
    state->owner = pool.get();
    state->main = &main;
    state->fetch = fetch_;
    state->onChange = std::move(onChange);
    state->onError = std::move(onError);
    state->removeDuplicates = removeDuplicates_;
    state->prompt = prompt_;
    state->behind = behind_;
    // Registered before the first fetch so that no commit in between goes unnoticed.
    pool->addObservation(state);
    if (known_ && knownIsCurrent_ && knownIsCurrent_())
      state->deliverKnown(known_, knownTables_);
    else
      state->fetchAndDeliver(true);
    std::weak_ptr<DatabasePool> weakPool = pool;
    return ObservationToken([state, weakPool] {
      state->cancelled = true;
      if (auto pool = weakPool.lock()) pool->removeObservation(state.get());
    });
  }

 private:
  struct State : detail::ObservationBase, std::enable_shared_from_this<State> {
    std::weak_ptr<DatabasePool> pool;
    // For a fetch on the pool's own thread, which the pool's destructor joins: valid there.
    DatabasePool* owner = nullptr;
    MainExecutor* main = nullptr;
    Fetch fetch;
    OnShared onChange;
    OnError onError;
    bool removeDuplicates = false;
    std::mutex lastMutex;
    // Shared with the value on its way to the main thread: a value may be large (a list's keys),
    // and is kept only to be compared.
    std::shared_ptr<const T> last;
    // Which take of `last` a value is, and the latest the observer was handed: a read of the
    // pool's thread can take `last` while the first fetch runs, and its value, on its way, is
    // older than the first one's, which is delivered all the same before the observation starts.
    std::uint64_t taken = 0;
    std::uint64_t shownTake = 0;

    void refetch() override { fetchAndDeliver(false); }

    void deliverKnown(const std::shared_ptr<const T>& value, TableSet tables) {
      setRegion(std::move(tables));
      std::uint64_t take = 0;
      if (removeDuplicates) {
        std::lock_guard lock(lastMutex);
        last = value;
        take = ++taken;
      }
      show(value, take);
    }

    void show(const std::shared_ptr<const T>& value, std::uint64_t take) {
      if (cancelled) return;
      if (removeDuplicates) {
        std::lock_guard lock(lastMutex);
        if (take < shownTake) return;
        shownTake = take;
      }
      onChange(value);
    }

    void fetchAndDeliver(bool synchronously) {
      // A fetch on the pool's own thread takes no owning reference, not even for a moment:
      // whichever thread releases the pool last joins that thread in the pool's destructor, so
      // a fetch under way can never be what keeps the pool, and its thread, alive past its owners
      // and the process's exit, nor what destroys it while it still reads through it.
      std::shared_ptr<DatabasePool> database;
      if (synchronously) {
        database = pool.lock();
        if (!database) return;
      } else if (pool.expired()) {
        return;
      }
      DatabasePool* const reader = synchronously ? database.get() : owner;
      std::optional<T> value;
      try {
        TableSet tables;
        reader->read([&](Connection& connection) {
          struct Tracking {
            Connection& connection;
            ~Tracking() { connection.endTrackingReads(); }
          } tracking{connection};
          connection.beginTrackingReads(&tables);
          value.emplace(fetch(connection));
        });
        setRegion(std::move(tables));
      } catch (...) {
        // The pool interrupted the fetch as it closed: a stop, no failure to report.
        if (reader->readsStopped()) return;
        deliverError(std::current_exception(), synchronously);
        return;
      }
      auto delivered = std::make_shared<const T>(std::move(*value));
      value.reset();
      std::uint64_t take = 0;
      if (removeDuplicates) {
        std::lock_guard lock(lastMutex);
        if constexpr (std::equality_comparable<T>) {
          if (!synchronously && last && *last == *delivered) return;
        }
        last = delivered;
        take = ++taken;
      }
      if (synchronously) return show(delivered, take);
      auto self = this->shared_from_this();
      main->post([self, delivered = std::move(delivered), take] { self->show(delivered, take); });
    }

    void deliverError(std::exception_ptr error, bool synchronously) {
      if (!onError) return;
      if (synchronously) {
        if (!cancelled) onError(error);
        return;
      }
      auto self = this->shared_from_this();
      main->post([self, error] {
        if (!self->cancelled) self->onError(error);
      });
    }
  };

  Fetch fetch_;
  std::shared_ptr<const T> known_;
  TableSet knownTables_;
  std::function<bool()> knownIsCurrent_;
  bool removeDuplicates_ = false;
  bool prompt_ = false;
  bool behind_ = false;
};

}  // namespace kivo
