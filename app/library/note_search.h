#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/app_database.h"
#include "db/observation_token.h"
#include "db/sidebar_scope.h"
#include "environment/debounce_scheduler.h"
#include "foundation/background_worker.h"
#include "foundation/main_executor.h"
#include "foundation/timestamp.h"
#include "library/property_observers.h"
#include "readside/library_queries.h"
#include "search/search_compiler.h"
#include "store/note_sort.h"
#include "store/workspace.h"

namespace kivo {

// The debounced, paged search of one window's note list. Typing pauses are waited for (but
// never longer than the maximum wait), the query runs off the main thread within the list's
// scope, sort and workspace, and the matching ids arrive in display order a page at a time.
// Results of runs that a later run, a new search or a clearing superseded are dropped. It knows
// nothing of rows or selection: its owner hears of every change of the result set through
// `onResults`. Main thread only, apart from the runner.
class NoteSearch final {
 public:
  enum class Property { query, terms, resultIDs, hasMore, isAwaitingNewResults };

  // What one run or page asks of the runner.
  struct Request {
    std::string query;
    SidebarScope scope;
    NoteSort sort = NoteSort::modifiedDescending;
    std::int64_t limit = 0;
    std::int64_t offset = 0;
    std::optional<Workspace> workspace;  // equal by key
    bool operator==(const Request&) const = default;
  };
  // Blocking, called on a worker thread; throws what the read throws. `cancelled` is set once
  // a newer keystroke, search or clearing supersedes the run: the runner should stop then.
  using Runner = std::function<SearchResult(const Request&, const std::atomic<bool>& cancelled)>;

  static constexpr std::int64_t pageSize = 200;
  static constexpr std::chrono::milliseconds debounce{80};
  static constexpr std::chrono::milliseconds maxWait{300};

  // The runner runs through `worker`; its outcome comes back through `main`.
  NoteSearch(std::shared_ptr<DebounceScheduler> scheduler, Runner runner, BackgroundWorker& worker,
             MainExecutor& main);
  ~NoteSearch();
  NoteSearch(const NoteSearch&) = delete;
  NoteSearch& operator=(const NoteSearch&) = delete;

  const std::string& query() const noexcept { return query_; }
  // A different query starts a new search; an equal one is only stored.
  void setQuery(std::string query);
  // The query holds more than white space.
  bool isActive() const;
  const std::vector<std::string>& terms() const noexcept { return terms_; }
  // Absent while no search result is in force; empty while a search shows no row.
  const std::optional<std::vector<std::string>>& resultIDs() const noexcept { return resultIDs_; }
  bool hasMore() const noexcept { return hasMore_; }
  bool isAwaitingNewResults() const noexcept { return isAwaitingNewResults_; }

  const SidebarScope& scope() const noexcept { return scope_; }
  NoteSort sort() const noexcept { return sort_; }
  const std::optional<Workspace>& workspace() const noexcept { return workspace_; }

  // The list's context; a change of scope or workspace starts a new search, of the sort alone
  // a refresh in place.
  void updateContext(const SidebarScope& scope, NoteSort sort,
                     const std::optional<Workspace>& workspace);
  // Schedules a run: a new result set, or a refresh of the shown one in place.
  void restart(bool newSearch);
  // Asks for the next page of results.
  void loadMore();

  // Called after every change of the result set; true when it was replaced by a new search,
  // cleared, or a new search failed.
  std::function<void(bool isNewResultSet)> onResults;
  // Called just before onResults when a new search failed: the rows still shown are the old
  // query's.
  std::function<void()> onFailed;
  ObservationToken observe(std::function<void(Property)> observer) {
    return observers_.observe(std::move(observer));
  }

  // The runner of a library window: the library search on a read of `database`, dated by
  // `now` once per run; the read stops with a database error once `cancelled` is set.
  static SearchResult searchDatabase(const Request& request, const AppDatabase& database,
                                     const std::function<Timestamp()>& now,
                                     const SearchCalendar& calendar, const std::string& locale,
                                     const std::atomic<bool>& cancelled);

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    void cancel() const { cancelled->store(true); }
  };
  struct Outcome;

  void perform();
  void start(Request request, bool isPage, bool isNew);
  void complete(const Outcome& outcome);
  void applyResults(const SearchResult& result, const Request& request, bool isNew);
  void appendPage(const SearchResult& result, const Request& request);
  void runFailed(bool isNew);
  void cancelScheduled();
  void cancelPending();
  Request request(std::int64_t limit, std::int64_t offset) const;

  std::shared_ptr<DebounceScheduler> scheduler_;
  Runner runner_;
  BackgroundWorker& worker_;
  MainExecutor& main_;
  PropertyObservers<Property> observers_;

  std::string query_;
  std::vector<std::string> terms_;
  std::optional<std::vector<std::string>> resultIDs_;
  bool hasMore_ = false;
  bool isAwaitingNewResults_ = false;
  SidebarScope scope_ = SidebarScope::notes();
  NoteSort sort_ = NoteSort::modifiedDescending;
  std::optional<Workspace> workspace_;
  std::optional<ScheduledAction> debounceAction_;
  std::optional<ScheduledAction> maxWaitAction_;
  std::optional<Task> inFlight_;
  std::uint64_t generation_ = 0;
  std::uint64_t sendCount_ = 0;
  bool pendingNewSearch_ = false;
  bool wantsMore_ = false;
  bool inFlightIsPage_ = false;
  // Scheduled actions and finished tasks that outlive the search find this expired.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// The tags a note must carry to stay among the results of `query`: the top-level tag terms
// that do not ask for subtags only, in query order; `onlyTags` when nothing else is asked.
struct SearchQueryTags {
  std::vector<std::string> tags;
  bool onlyTags = false;
  bool operator==(const SearchQueryTags&) const = default;
};
SearchQueryTags tagsInSearchQuery(std::string_view query, std::string_view locale);

}  // namespace kivo
