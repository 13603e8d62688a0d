#include "library/note_search.h"

#include <exception>
#include <unordered_set>
#include <utility>

#include "db/statement_stop.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "search/search_parser.h"

namespace kivo {

// The outcome of one task, taken back to the main thread with the counters of its start.
struct NoteSearch::Outcome {
  Task task;
  Request request;
  bool isPage = false;
  bool isNew = false;
  std::uint64_t sendCount = 0;
  std::uint64_t generation = 0;
  std::optional<SearchResult> result;
  std::exception_ptr error;
};

NoteSearch::NoteSearch(std::shared_ptr<DebounceScheduler> scheduler, Runner runner,
                       BackgroundWorker& worker, MainExecutor& main)
    : scheduler_(std::move(scheduler)), runner_(std::move(runner)), worker_(worker), main_(main) {}

// Nothing is cancelled here: what is scheduled or running finds the search gone.
NoteSearch::~NoteSearch() { life_.reset(); }

void NoteSearch::setQuery(std::string query) {
  if (query == query_) return;
  query_ = std::move(query);
  observers_.notify(Property::query);
  restart(true);
}

bool NoteSearch::isActive() const { return !trimmed(query_, isWhitespaceScalar).empty(); }

void NoteSearch::updateContext(const SidebarScope& scope, NoteSort sort,
                               const std::optional<Workspace>& workspace) {
  if (scope == scope_ && workspace == workspace_ && sort == sort_) return;
  const bool contextChanged = !(scope == scope_) || !(workspace == workspace_);
  scope_ = scope;
  sort_ = sort;
  workspace_ = workspace;
  if (!isActive()) return;
  if (contextChanged && resultIDs_)
    observers_.assign(resultIDs_, std::vector<std::string>{}, Property::resultIDs);
  restart(contextChanged);
}

void NoteSearch::restart(bool newSearch) {
  if (!isActive()) {
    cancelPending();
    ++generation_;
    pendingNewSearch_ = false;
    wantsMore_ = false;
    observers_.assign(isAwaitingNewResults_, false, Property::isAwaitingNewResults);
    if (!resultIDs_ && terms_.empty()) return;
    observers_.assign(resultIDs_, std::nullopt, Property::resultIDs);
    observers_.assign(terms_, std::vector<std::string>{}, Property::terms);
    observers_.assign(hasMore_, false, Property::hasMore);
    if (onResults) onResults(true);
    return;
  }
  if (newSearch) {
    ++generation_;
    pendingNewSearch_ = true;
    wantsMore_ = false;
    observers_.assign(isAwaitingNewResults_, true, Property::isAwaitingNewResults);
    if (inFlight_) inFlight_->cancel();
    inFlight_.reset();
  }
  if (debounceAction_) debounceAction_->cancel();
  auto run = [this, alive = std::weak_ptr<int>(life_)] {
    if (alive.lock()) perform();
  };
  debounceAction_ = scheduler_->schedule(debounce, run);
  // The maximum wait counts from the first change that no run has served yet.
  if (!maxWaitAction_) maxWaitAction_ = scheduler_->schedule(maxWait, run);
}

void NoteSearch::cancelScheduled() {
  if (debounceAction_) debounceAction_->cancel();
  if (maxWaitAction_) maxWaitAction_->cancel();
  debounceAction_.reset();
  maxWaitAction_.reset();
}

void NoteSearch::cancelPending() {
  cancelScheduled();
  if (inFlight_) inFlight_->cancel();
  inFlight_.reset();
}

NoteSearch::Request NoteSearch::request(std::int64_t limit, std::int64_t offset) const {
  return Request{query_, scope_, sort_, limit, offset, workspace_};
}

void NoteSearch::perform() {
  cancelScheduled();
  // A new search stays new until its result set has arrived, whichever run brings it.
  const bool isNew = pendingNewSearch_ || isAwaitingNewResults_;
  pendingNewSearch_ = false;
  const std::int64_t shown =
      isNew || !resultIDs_ ? 0 : static_cast<std::int64_t>(resultIDs_->size());
  const bool pageWanted = wantsMore_ || (inFlight_ && inFlightIsPage_);
  const std::int64_t extra = pageWanted && !isNew && hasMore_ ? pageSize : 0;
  wantsMore_ = false;
  // A refresh reads everything shown (and a page asked for meanwhile) in one request.
  const std::int64_t limit = std::max(shown + extra, pageSize);
  start(request(limit, 0), false, isNew);
}

void NoteSearch::loadMore() {
  if (!isActive() || !hasMore_ || isAwaitingNewResults_ || !resultIDs_) return;
  if (debounceAction_ || inFlight_) {
    wantsMore_ = true;
    return;
  }
  start(request(pageSize, static_cast<std::int64_t>(resultIDs_->size())), true, false);
}

void NoteSearch::start(Request request, bool isPage, bool isNew) {
  if (inFlight_) inFlight_->cancel();
  inFlightIsPage_ = isPage;
  ++sendCount_;
  Outcome outcome;
  outcome.request = std::move(request);
  outcome.isPage = isPage;
  outcome.isNew = isNew;
  outcome.sendCount = sendCount_;
  outcome.generation = generation_;
  inFlight_ = outcome.task;
  worker_.run([outcome = std::move(outcome), runner = runner_, &main = main_,
               alive = std::weak_ptr<int>(life_), self = this]() mutable {
    try {
      if (outcome.task.cancelled->load()) throw Cancelled();
      outcome.result = runner(outcome.request, *outcome.task.cancelled);
    } catch (...) {
      // A run stopped because it was superseded has not failed.
      outcome.error = outcome.task.cancelled->load() ? std::make_exception_ptr(Cancelled())
                                                     : std::current_exception();
    }
    main.post([outcome = std::move(outcome), alive, self] {
      if (alive.lock()) self->complete(outcome);
    });
  });
}

void NoteSearch::complete(const Outcome& outcome) {
  const bool cancelled = outcome.task.cancelled->load();
  const bool current = outcome.sendCount == sendCount_;
  if (outcome.result) {
    if (!current || outcome.generation != generation_ || cancelled) return;
    inFlight_.reset();
    if (outcome.isPage) {
      appendPage(*outcome.result, outcome.request);
    } else {
      applyResults(*outcome.result, outcome.request, outcome.isNew);
    }
    if (wantsMore_ && !debounceAction_) {
      wantsMore_ = false;
      loadMore();
    }
    return;
  }
  bool wasCancelled = cancelled;
  try {
    std::rethrow_exception(outcome.error);
  } catch (const Cancelled&) {
    wasCancelled = true;
  } catch (const std::exception& error) {
    Log::of("app").error(std::string("search failed: ") + error.what());
  } catch (...) {
    Log::of("app").error("search failed: unknown error");
  }
  if (!current) return;
  inFlight_.reset();
  if (wasCancelled || outcome.generation != generation_ || outcome.isPage) return;
  runFailed(outcome.isNew);
}

void NoteSearch::applyResults(const SearchResult& result, const Request& request, bool isNew) {
  std::vector<std::string> ids;
  ids.reserve(result.items.size());
  for (const NoteListItem& item : result.items) ids.push_back(item.id);
  observers_.assign(resultIDs_, std::move(ids), Property::resultIDs);
  observers_.assign(terms_, result.terms, Property::terms);
  observers_.assign(hasMore_, static_cast<std::int64_t>(result.items.size()) == request.limit,
                    Property::hasMore);
  if (isNew) observers_.assign(isAwaitingNewResults_, false, Property::isAwaitingNewResults);
  if (onResults) onResults(isNew);
}

void NoteSearch::appendPage(const SearchResult& result, const Request& request) {
  if (!resultIDs_) return;
  std::vector<std::string> ids = *resultIDs_;
  const std::unordered_set<std::string> shown(ids.begin(), ids.end());
  for (const NoteListItem& item : result.items)
    if (!shown.contains(item.id)) ids.push_back(item.id);
  observers_.assign(resultIDs_, std::move(ids), Property::resultIDs);
  observers_.assign(hasMore_, static_cast<std::int64_t>(result.items.size()) == request.limit,
                    Property::hasMore);
  if (onResults) onResults(false);
}

void NoteSearch::runFailed(bool isNew) {
  if (!isNew) return;
  observers_.assign(isAwaitingNewResults_, false, Property::isAwaitingNewResults);
  pendingNewSearch_ = true;
  observers_.assign(hasMore_, false, Property::hasMore);
  if (onFailed) onFailed();
  if (onResults) onResults(true);
}

SearchResult NoteSearch::searchDatabase(const Request& request, const AppDatabase& database,
                                        const std::function<Timestamp()>& now,
                                        const SearchCalendar& calendar, const std::string& locale,
                                        const std::atomic<bool>& cancelled) {
  return database.read([&](Connection& connection) {
    const StatementStop stop(connection, cancelled);
    return LibraryQueries::search(request.query, request.scope, request.sort, request.workspace,
                                  now(), calendar, locale, request.limit, request.offset,
                                  connection);
  });
}

SearchQueryTags tagsInSearchQuery(std::string_view query, std::string_view locale) {
  const SearchExpr expr = SearchParser::parseExpression(query, locale);
  std::vector<const SearchExpr*> terms;
  if (expr.kind == SearchExpr::Kind::and_) {
    if (expr.children.empty()) return {};
    for (const SearchExpr& child : expr.children) terms.push_back(&child);
  } else {
    terms.push_back(&expr);
  }
  SearchQueryTags out;
  for (const SearchExpr* term : terms)
    if (term->kind == SearchExpr::Kind::tag && term->mode != TagMode::subtagsOnly)
      out.tags.push_back(term->text);
  out.onlyTags = out.tags.size() == terms.size();
  return out;
}

}  // namespace kivo
