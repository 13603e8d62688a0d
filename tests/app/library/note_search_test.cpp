/*
 * Drives NoteSearch through its whole path: a change is debounced, a run goes to the worker, and
 * the result returns through the main executor. The fixture uses a manual clock and a worker that
 * can hold tasks, so a test decides when each step happens and which run ends first. Two tests use
 * a Qt thread pool instead, to cover the hand-over between threads and the stopping of a
 * superseded read. The last test checks which tags are read out of a query's text.
 */
#include "library/note_search.h"

#include <gtest/gtest.h>

#include <QThreadPool>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/qt_pool_worker.h"
#include "db/database_error.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "store/note_rows.h"
#include "test_support/waiting_executor.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Only the id is filled in, as these tests compare results by id.
NoteListItem item(std::string id) {
  NoteListItem row;
  row.id = std::move(id);
  return row;
}

// Runs each task at once, or holds them until the test lets them run, in any order.
class TestWorker final : public BackgroundWorker {
 public:
  void run(std::function<void()> task) override {
    if (holds) {
      held.push_back(std::move(task));
    } else {
      task();
    }
  }
  // The task leaves the queue before it runs, so a task that leads to another held one can append
  // without disturbing it. Later indexes move down by one: after runHeld(0) the next task is again
  // at 0. An index past the end throws.
  void runHeld(std::size_t index) {
    auto task = std::move(held.at(index));
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
    task();
  }
  // Read when a task arrives. Setting it back to false does not run what is already held.
  bool holds = false;
  std::deque<std::function<void()>> held;
};

class NoteSearchTest : public ::testing::Test {
 protected:
  // The two records differ: results gets one flag per onResults call, while shown gets a copy of
  // the ids at each change of that property, with nullopt when there is no search.
  NoteSearchTest() {
    search.onResults = [this](bool isNew) { results.push_back(isNew); };
    token = search.observe([this](NoteSearch::Property property) {
      if (property == NoteSearch::Property::resultIDs) shown.push_back(search.resultIDs());
    });
  }

  // The clock moves first, so that what falls due is there for the executor to run. Unless the
  // worker holds, the run and the delivery of its result also finish within this call.
  void advance(Clock::Duration by) {
    clock.advance(by);
    main.runUntilIdle();
  }
  void settle() { advance(NoteSearch::debounce); }
  // Gives 0 both without a search and for a search that found nothing; tests that care about the
  // difference look at resultIDs itself.
  std::size_t shownCount() const { return search.resultIDs() ? search.resultIDs()->size() : 0; }

  // By default each query matches one note named after it.
  std::function<SearchResult(const NoteSearch::Request&)> runner =
      [this](const NoteSearch::Request& request) {
        // The request and its time are noted before the answer is made, so a run whose answer
        // throws is still counted.
        requests.push_back(request);
        runTimes.push_back(scheduler->now());
        if (answer) return answer(request);
        SearchResult result;
        result.items.push_back(item(request.query));
        result.terms = {request.query};
        return result;
      };

  // Order matters here: the scheduler is built from the clock and the executor, and the search
  // from the scheduler, worker and executor. Destruction goes the other way, so the token ends its
  // observation before the search is gone.
  ManualClock clock;
  ManualMainExecutor main;
  TestWorker worker;
  std::shared_ptr<DebounceScheduler> scheduler =
      std::make_shared<TaskDebounceScheduler>(clock, main);
  // Read when a task runs, not when it is scheduled, so a test can give two held tasks different
  // answers. Empty means the default of one row named after the query.
  std::function<SearchResult(const NoteSearch::Request&)> answer;
  std::vector<NoteSearch::Request> requests;
  std::vector<Clock::Duration> runTimes;
  // The cancellation flag is ignored, so a superseded run still ends with a full result and it is
  // up to the search to discard it.
  NoteSearch search{
      scheduler,
      [this](const NoteSearch::Request& r, const std::atomic<bool>&) { return runner(r); }, worker,
      main};
  std::vector<bool> results;
  std::vector<std::optional<Strings>> shown;
  ObservationToken token;
};

// Changes come faster than the debounce, so only the maximum wait of 300 ms fires while typing: at
// 300, 600 and 900. The last change is at 990, and the pause of 80 ms after it gives the run at
// 1070.
TEST_F(NoteSearchTest, TypingRunsAtTheMaximumWaitAndOncePausedAfterTheLastChange) {
  std::string typed;
  for (int i = 0; i < 34; ++i) {  // a change every 30 ms, from 0 to 990 ms
    typed += static_cast<char>('a' + i % 26);
    search.setQuery(typed);
    advance(30ms);
  }
  // The typing loop ends at 1020 ms and this goes on to 2020 ms. That passes 1200 ms, where the
  // wait begun by the change at 900 would end, so a wait not called off would show as a fifth run.
  for (int i = 0; i < 100; ++i) advance(10ms);
  EXPECT_EQ(runTimes, (std::vector<Clock::Duration>{300ms, 600ms, 900ms, 1070ms}));
  ASSERT_TRUE(search.resultIDs());
  EXPECT_EQ(*search.resultIDs(), Strings{typed});
  EXPECT_FALSE(search.isAwaitingNewResults());
  EXPECT_EQ(clock.scheduledCount(), 0u) << "the maximum wait was called off by the last run";
}

TEST_F(NoteSearchTest, ResultsOfSupersededRunsNeverReachTheResults) {
  worker.holds = true;
  search.setQuery("old");
  settle();
  ASSERT_EQ(worker.held.size(), 1u);
  search.setQuery("new");  // a new search while the first still runs
  settle();
  ASSERT_EQ(worker.held.size(), 2u);
  // Index 1 is the run for "new". It finishes while the run for "old" is still held.
  worker.runHeld(1);
  main.runUntilIdle();
  worker.runHeld(0);  // the old run finishes last
  main.runUntilIdle();
  // A single entry proves that "old" was not shown even for a moment, which the final ids alone
  // would not tell.
  EXPECT_EQ(shown, (std::vector<std::optional<Strings>>{Strings{"new"}}));
  EXPECT_EQ(results, (std::vector<bool>{true}));

  // A refresh in place supersedes the run before it too, without a new generation.
  search.restart(false);
  settle();
  search.restart(false);
  settle();
  // Only the first of the two held refreshes gets this answer. The second, at index 0 once the
  // first is gone, runs with the default and gives "new" again.
  answer = [](const NoteSearch::Request&) { return SearchResult{{item("late")}, {}}; };
  worker.runHeld(0);
  answer = nullptr;
  worker.runHeld(0);
  main.runUntilIdle();
  EXPECT_EQ(*search.resultIDs(), Strings{"new"});
  // Two refreshes ran but one false was added: the superseded one is not reported either.
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
}

// Pages of 200 on a real library; a change of the library re-reads everything shown at once.
TEST_F(NoteSearchTest, PagesOfTwoHundredUntilNoneIsLeftThenARefreshReadsThemAllAgain) {
  const AppDatabase db = AppDatabase::inMemory();
  db.write([](Connection& c) {
    for (int i = 0; i < 450; ++i) {
      char id[16];
      // Three digits give each note an id of its own, from m000 to m449.
      std::snprintf(id, sizeof id, "m%03d", i);
      NoteRows::insertNote(c, id, "# Match " + std::string(id) + "\nalpha",
                           Timestamp(std::chrono::seconds(1'700'000'000 + i)));
    }
    for (int i = 0; i < 20; ++i)
      NoteRows::insertNote(c, "other" + std::to_string(i), "# Other\nbeta",
                           Timestamp(std::chrono::seconds(1'700'000'000)));
  });
  // Never set, so the reads here run to their end.
  const std::atomic<bool> never{false};
  answer = [&](const NoteSearch::Request& request) {
    return NoteSearch::searchDatabase(
        request, db, [] { return Timestamp{}; }, SearchCalendar{"UTC"}, "en_US", never);
  };
  search.setQuery("alpha");
  settle();
  // The 450 matches come as 200, 200 and 50. The 20 notes with "beta" must not be counted.
  EXPECT_EQ(shownCount(), 200u);
  EXPECT_TRUE(search.hasMore());
  EXPECT_EQ(search.terms(), Strings{"alpha"});
  // Paging is not debounced: the executor is drained without moving the clock, and the page is
  // there.
  search.loadMore();
  main.runUntilIdle();
  EXPECT_EQ(shownCount(), 400u);
  EXPECT_TRUE(search.hasMore());
  search.loadMore();
  main.runUntilIdle();
  EXPECT_EQ(shownCount(), 450u);
  EXPECT_FALSE(search.hasMore());
  const std::size_t asked = requests.size();
  search.loadMore();
  main.runUntilIdle();
  EXPECT_EQ(requests.size(), asked) << "no page after the last";
  // Only the first page is a new result set; pages added to it report false.
  EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
  std::vector<std::pair<std::int64_t, std::int64_t>> pages;
  for (const auto& r : requests) pages.emplace_back(r.limit, r.offset);
  EXPECT_EQ(pages,
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{200, 0}, {200, 200}, {200, 400}}));
  const Strings all = *search.resultIDs();
  // 450 different ids mean that the pages neither overlapped nor left a note out.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 450u);

  search.restart(false);  // the library changed
  settle();
  // The refresh asks for as many rows as are shown, from the start, in one read. With the page
  // size of 200 a person who had scrolled further would lose rows.
  EXPECT_EQ(requests.back().limit, 450);
  EXPECT_EQ(requests.back().offset, 0);
  EXPECT_EQ(*search.resultIDs(), all);
  EXPECT_EQ(results.back(), false);
}

TEST_F(NoteSearchTest, APageAskedForWhileARunIsPendingGrowsThatRun) {
  // Fills whatever limit is asked for, so there is always a further page to load.
  answer = [](const NoteSearch::Request& request) {
    SearchResult result;
    for (std::int64_t i = 0; i < request.limit; ++i)
      result.items.push_back(item("n" + std::to_string(request.offset + i)));
    return result;
  };
  search.setQuery("x");
  settle();
  search.restart(false);
  search.loadMore();  // while the refresh is scheduled: folded into it
  settle();
  // Two runs in all, not three: the 200 rows shown and the page of 200 became one read of 400 from
  // offset 0.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].limit, 400);
  EXPECT_EQ(requests[1].offset, 0);

  // While a task runs and nothing is scheduled, the page follows once it is done.
  worker.holds = true;
  search.restart(false);
  settle();
  search.loadMore();
  // Still only the refresh is held. The page must wait, as its offset depends on how many rows the
  // refresh leaves.
  EXPECT_EQ(worker.held.size(), 1u);
  worker.runHeld(0);
  main.runUntilIdle();
  ASSERT_EQ(worker.held.size(), 1u) << "the page is asked for now";
  worker.runHeld(0);
  main.runUntilIdle();
  // The refresh kept 400 rows, so the page starts at 400 and its 200 rows make 600.
  EXPECT_EQ(requests.back().offset, 400);
  EXPECT_EQ(shownCount(), 600u);

  // During a new search nothing is paged.
  search.setQuery("y");
  // The worker still holds, so a page sent at once would sit in held without a request being
  // noted. That is why both are checked.
  const std::size_t before = requests.size();
  search.loadMore();
  EXPECT_TRUE(worker.held.empty());
  EXPECT_EQ(requests.size(), before);
}

TEST_F(NoteSearchTest, ClearingTheQueryEndsTheSearchOnceAndAnEqualQueryDoesNothing) {
  search.setQuery("");
  search.setQuery("   ");
  EXPECT_TRUE(results.empty()) << "white space with nothing shown calls nothing";
  EXPECT_EQ(clock.scheduledCount(), 0u);

  search.setQuery("word");
  settle();
  // Compared with the count just before, so that the test does not depend on how many timers a
  // finished search leaves.
  const std::size_t scheduled = clock.scheduledCount();
  search.setQuery("word");
  EXPECT_EQ(clock.scheduledCount(), scheduled) << "an equal query schedules nothing";

  results.clear();
  search.setQuery("   ");
  // Checked without moving the clock: white space ends a shown search at once, with one call that
  // reports a new result set.
  EXPECT_FALSE(search.resultIDs());
  EXPECT_TRUE(search.terms().empty());
  EXPECT_FALSE(search.hasMore());
  EXPECT_EQ(results, (std::vector<bool>{true}));
  EXPECT_FALSE(search.isActive());
}

TEST_F(NoteSearchTest, AChangedScopeEmptiesTheRowsAtOnceAChangedSortKeepsThem) {
  search.setQuery("word");
  settle();
  results.clear();

  search.updateContext(SidebarScope::notes(), NoteSort::titleAscending, std::nullopt);
  // A new sort keeps the generation, so the old order stays visible until the run replaces it, and
  // that run reports false.
  EXPECT_EQ(*search.resultIDs(), Strings{"word"}) << "rows stay until replaced";
  EXPECT_FALSE(search.isAwaitingNewResults());
  settle();
  EXPECT_EQ(results, (std::vector<bool>{false}));
  EXPECT_EQ(requests.back().sort, NoteSort::titleAscending);

  search.updateContext(SidebarScope::archive(), NoteSort::titleAscending, std::nullopt);
  // An empty list and not nullopt: the search goes on, but rows of the old scope must not be shown
  // under the new one.
  EXPECT_EQ(*search.resultIDs(), Strings{});
  EXPECT_TRUE(search.isAwaitingNewResults());
  settle();
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
  EXPECT_EQ(requests.back().scope, SidebarScope::archive());

  // The same workspace under another spelling is no change.
  search.updateContext(SidebarScope::archive(), NoteSort::titleAscending, Workspace("Work"));
  settle();
  // Taken after the run for "Work" has settled, so only the other spelling could add to it.
  const std::size_t asked = requests.size();
  search.updateContext(SidebarScope::archive(), NoteSort::titleAscending, Workspace("work"));
  settle();
  EXPECT_EQ(requests.size(), asked);

  search.setQuery("");
  search.updateContext(SidebarScope::trash(), NoteSort::titleAscending, std::nullopt);
  EXPECT_EQ(clock.scheduledCount(), 0u) << "no search, nothing scheduled";
}

TEST_F(NoteSearchTest, AFailedNewSearchKeepsTheRowsAndLogsAndTheNextRunIsNewAgain) {
  std::vector<std::string> logged;
  // setSink hands back the sink it replaces, which is put back before the checks. Only errors of
  // the category "app" are kept.
  auto previous = Log::setSink([&](LogLevel level, std::string_view category, std::string_view m) {
    if (level == LogLevel::error && category == "app") logged.emplace_back(m);
  });
  search.setQuery("good");
  settle();
  answer = [](const NoteSearch::Request&) -> SearchResult { throw std::runtime_error("disk"); };
  search.setQuery("bad");
  settle();
  Log::setSink(previous);
  EXPECT_EQ(logged, Strings{"search failed: disk"});
  EXPECT_EQ(*search.resultIDs(), Strings{"good"});
  EXPECT_FALSE(search.isAwaitingNewResults());
  EXPECT_FALSE(search.hasMore());
  // The failed search reports true as well, so a listener hears that the wait is over although the
  // rows are still those of "good".
  EXPECT_EQ(results, (std::vector<bool>{true, true}));

  answer = nullptr;
  search.restart(false);  // a refresh after the failure brings a new result set
  settle();
  EXPECT_EQ(*search.resultIDs(), Strings{"bad"});
  // The restart asked for a refresh, yet it reports true: "bad" never delivered a result set, so
  // its first one counts as new.
  EXPECT_EQ(results.back(), true);
}

// The application's way: the read runs on a Qt pool thread and comes back on the main thread.
TEST(NoteSearchThreadTest, ARunOnThePoolArrivesThroughTheMainExecutor) {
  const AppDatabase db = AppDatabase::inMemory();
  db.write([](Connection& c) {
    NoteRows::insertNote(c, "hit", "# Hit\nalpha", Timestamp(std::chrono::seconds(1'700'000'000)));
    NoteRows::insertNote(c, "miss", "# Miss\nbeta", Timestamp(std::chrono::seconds(1'700'000'000)));
  });
  ManualClock clock;
  WaitingExecutor main;
  QThreadPool pool;  // waits for its threads when it goes
  QtPoolWorker worker(&pool);
  std::thread::id ranOn;
  NoteSearch search(
      std::make_shared<TaskDebounceScheduler>(clock, main),
      [&](const NoteSearch::Request& request, const std::atomic<bool>& cancelled) {
        // A plain value is enough: the test reads it only after the result has come back through
        // the main executor, which follows this write.
        ranOn = std::this_thread::get_id();
        return NoteSearch::searchDatabase(
            request, db, [] { return Timestamp{}; }, SearchCalendar{"UTC"}, "en_US", cancelled);
      },
      worker, main);
  std::vector<bool> results;
  search.onResults = [&](bool isNew) { results.push_back(isNew); };
  search.setQuery("alpha");
  clock.advance(NoteSearch::debounce);
  // Taken before the run starts, so that waiting for one more than this means the result and not
  // the debounce's own task.
  const int posted = main.posted();
  main.runAfter(posted);  // the debounce starts the run
  ASSERT_TRUE(main.runAfter(posted + 1)) << "the result comes back";
  EXPECT_EQ(*search.resultIDs(), Strings{"hit"});
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

// A keystroke while the previous search still reads stops that read instead of leaving the
// next search to queue behind it; the stopped run is no failure and shows nothing.
TEST(NoteSearchThreadTest, ANewerKeystrokeStopsTheReadOfTheSearchBeforeIt) {
  // 300 matches are more than one page, so the finished search shows exactly 200.
  const AppDatabase db = AppDatabase::inMemory();
  db.write([](Connection& c) {
    for (int i = 0; i < 300; ++i)
      NoteRows::insertNote(c, "n" + std::to_string(i), "# Note " + std::to_string(i) + "\nalpha",
                           Timestamp(std::chrono::seconds(1'700'000'000 + i)));
  });
  // The sink may be called from a pool thread, so the list needs a lock while the pool works.
  std::mutex loggedMutex;
  std::vector<std::string> logged;
  const Log::Sink previous =
      Log::setSink([&](LogLevel, std::string_view, std::string_view message) {
        const std::lock_guard lock(loggedMutex);
        logged.emplace_back(message);
      });
  ManualClock clock;
  WaitingExecutor main;
  QThreadPool pool;
  QtPoolWorker worker(&pool);
  std::atomic<bool> oldRunStarted{false}, oldReadStopped{false};
  NoteSearch search(
      std::make_shared<TaskDebounceScheduler>(clock, main),
      [&](const NoteSearch::Request& request, const std::atomic<bool>& cancelled) {
        const auto read = [&] {
          return NoteSearch::searchDatabase(
              request, db, [] { return Timestamp{}; }, SearchCalendar{"UTC"}, "en_US", cancelled);
        };
        // Only the run for "al" is held back; the one for "alpha" reads straight away.
        if (request.query != "al") return read();
        // The two-character scan is still reading when the next keystroke comes.
        oldRunStarted = true;
        // Waits for the flag that the newer search sets. The limit of 60 seconds lets a search
        // that never cancels fail the test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!cancelled && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The flag is set by now, so the read is expected to end in a DatabaseError. It is thrown
        // on, because the search itself must tell a stopped run from a failed one.
        try {
          return read();
        } catch (const DatabaseError&) {
          oldReadStopped = true;
          throw;
        }
      },
      worker, main);
  // Runs posted tasks on the test's thread until the condition holds or 60 seconds pass. The
  // condition is tried once more at the end, so success at the last moment still counts.
  const auto runUntil = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      main.runAfter(main.posted());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  search.setQuery("al");
  clock.advance(NoteSearch::debounce);
  ASSERT_TRUE(runUntil([&] { return oldRunStarted.load(); }));
  search.setQuery("alpha");
  clock.advance(NoteSearch::debounce);
  ASSERT_TRUE(runUntil([&] { return search.resultIDs() && !search.isAwaitingNewResults(); }));
  EXPECT_EQ(search.resultIDs()->size(), 200u);
  // The stopped run may end after the new one. Waiting for the pool and then draining the executor
  // lets its outcome arrive while the sink still listens, so a wrongly logged failure would be
  // caught.
  pool.waitForDone();
  main.runAfter(main.posted());
  Log::setSink(previous);
  EXPECT_TRUE(oldReadStopped) << "the superseded read ran to its end";
  EXPECT_EQ(search.resultIDs()->size(), 200u);
  // Read without the lock, as the pool is idle and the sink has been replaced.
  for (const std::string& line : logged) EXPECT_EQ(line.find("search failed"), std::string::npos);
}

TEST(SearchQueryTagsTest, OnlyTopLevelTagsThatAreNotSubtagsOnlyCount) {
  const struct {
    const char* query;
    Strings tags;
    // True only when tags make up the whole query: "#work plans" has a tag and a word. A query
    // that yields no tags, such as "-#work" or the empty one, gives false.
    bool onlyTags;
  } cases[] = {
      {"#work #home", {"work", "home"}, true},
      {"#work plans", {"work"}, false},
      {"-#work", {}, false},
      {"#work OR #home", {}, false},
      {"#work", {"work"}, true},
      {"#*/work", {}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const SearchQueryTags tags = tagsInSearchQuery(c.query, "en_US");
    EXPECT_EQ(tags.tags, c.tags);
    EXPECT_EQ(tags.onlyTags, c.onlyTags);
  }
}

}  // namespace
}  // namespace kivo::test
