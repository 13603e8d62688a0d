#include "environment/title_change_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/main_executor.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using Activity = NoteSession::Activity;

// One call of the monitor's rewrite closure.
struct RewriteCall {
  std::string noteId;
  std::string stableTitle;
  std::vector<std::string> stableHeadings;
  std::set<std::string> busy;
  Clock::Duration at;
};

// A monitor on the real scheduler over a manual clock and main thread, with recording closures
// over a map of stored texts.
class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() {
    monitor_ = std::make_unique<TitleChangeMonitor>(
        scheduler_,
        [this](const std::string& id) -> std::optional<LinkTargetState> {
          auto found = stored_.find(id);
          if (found == stored_.end()) return std::nullopt;
          return LinkTargetState::fromText(found->second, clock_.now());
        },
        [this] {
          ++flushes_;
          if (onFlush_) onFlush_();
        },
        [this](const std::string& id, const LinkTargetState& stable,
               const std::set<std::string>& busy) {
          calls_.push_back({id, stable.title, stable.headings, busy, scheduler_->now()});
          return answer_(busy);
        });
  }

  TitleChangeMonitor& monitor() { return *monitor_; }

  // Lets time pass and runs what fell due on the main thread.
  void advance(Clock::Duration by) {
    clock_.advance(by);
    main_.runUntilIdle();
  }
  void commit(const std::string& id, const std::string& text) {
    stored_[id] = text;
    monitor_->sessionActivity(id, Activity::committed(text, clock_.now()));
  }
  void outsideChange(const std::string& id, const std::string& text) {
    const std::string previous = stored_[id];
    stored_[id] = text;
    monitor_->sessionActivity(id, Activity::externalChange(previous, text, clock_.now()));
  }
  void edit(const std::string& id) { monitor_->sessionActivity(id, Activity::edited()); }
  void open(const std::string& id, const std::string& text) {
    stored_[id] = text;
    monitor_->setWatched({id});
  }

  ManualClock clock_;
  ManualMainExecutor main_;
  std::shared_ptr<TaskDebounceScheduler> scheduler_ =
      std::make_shared<TaskDebounceScheduler>(clock_, main_);
  std::map<std::string, std::string> stored_;
  std::vector<RewriteCall> calls_;
  int flushes_ = 0;
  std::function<void()> onFlush_;
  std::function<bool(const std::set<std::string>&)> answer_ = [](const auto&) { return true; };
  std::unique_ptr<TitleChangeMonitor> monitor_;
};

TEST_F(MonitorTest, TypingANewTitleRewritesOnceWithTheOldStateAfterTheLastCommit) {
  open("a", "Alpha\n# Plans\nbody");
  // Each commit less than 1.5 s after the one before restarts the delay.
  for (const char* title : {"Alph", "Al", "B", "Bet", "Beta"}) {
    commit("a", std::string(title) + "\n# Plans\nbody");
    advance(1400ms);
  }
  EXPECT_TRUE(calls_.empty());
  advance(100ms);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].noteId, "a");
  EXPECT_EQ(calls_[0].stableTitle, "Alpha");
  EXPECT_EQ(calls_[0].stableHeadings, std::vector<std::string>{"Plans"});
  EXPECT_EQ(calls_[0].at, 5 * 1400ms + 100ms);
  EXPECT_EQ(monitor().stableState("a")->title, "Beta");
  EXPECT_FALSE(monitor().hasPendingRewrite("a"));

  // Commits of the body alone ask for nothing.
  commit("a", "Beta\n# Plans\nmore body");
  advance(5s);
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(MonitorTest, CommitsThatKeepTheKeysDoNotMoveAPendingRewrite) {
  open("a", "Alpha\n# Plans");
  commit("a", "Beta\n# Plans");
  advance(1000ms);
  // Case and inner spaces are not part of a key.
  commit("a", "BETA\n#   Plans");
  advance(500ms);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].at, 1500ms);
}

TEST_F(MonitorTest, NotesEditedJustNowDeferTheRewriteUntilTheCap) {
  open("a", "Alpha");
  answer_ = [](const std::set<std::string>& busy) { return busy.empty(); };
  commit("a", "Beta");
  // Another note is typed into every 0.4 s, for longer than the cap.
  for (int i = 0; i < 100; ++i) {
    if (i % 4 == 0) edit("index");
    advance(100ms);
  }
  std::vector<Clock::Duration> deferred;
  std::optional<Clock::Duration> ranAt;
  for (const RewriteCall& call : calls_) {
    if (call.busy.empty()) {
      ranAt = call.at;
    } else {
      EXPECT_EQ(call.busy, std::set<std::string>{"index"});
      deferred.push_back(call.at);
    }
  }
  ASSERT_FALSE(deferred.empty());
  EXPECT_EQ(deferred.front(), 1500ms);
  for (std::size_t i = 1; i < deferred.size(); ++i) EXPECT_EQ(deferred[i] - deferred[i - 1], 500ms);
  // Five seconds after the first deferral busy notes no longer count.
  EXPECT_EQ(ranAt, 6500ms);
  EXPECT_EQ(calls_.back().at, 6500ms);
  EXPECT_EQ(monitor().stableState("a")->title, "Beta");
}

TEST_F(MonitorTest, ADeferredRewriteRunsOnceTheEditsAreHalfASecondOld) {
  open("a", "Alpha");
  answer_ = [](const std::set<std::string>& busy) { return busy.empty(); };
  commit("a", "Beta");
  advance(1300ms);
  edit("index");
  advance(200ms);  // 1.5 s: "index" was edited 0.2 s ago
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].busy, std::set<std::string>{"index"});
  advance(500ms);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_TRUE(calls_[1].busy.empty());
  advance(5s);
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(MonitorTest, ChangesWrittenByOtherProgramsAreAdoptedWithoutARewrite) {
  struct Case {
    const char* name;
    bool ownRetitleFirst;  // a rewrite of our own is pending when the outside change lands
    const char* outsideText;
    const char* adoptedTitle;
  };
  const Case cases[] = {
      {"new title", false, "Gamma\nbody", "Gamma"},
      {"new title over a pending rewrite", true, "Gamma\nbody", "Gamma"},
      {"new heading", false, "Alpha\n# Added", "Alpha"},
      {"body only", false, "Alpha\nother body", "Alpha"},
      // Adopted as written: the erased title is not carried over.
      {"empty text", false, "", ""},
      {"no title line at all", false, "\n\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    monitor_->setWatched({});
    advance(2s);
    ASSERT_FALSE(monitor().isTracked("a"));
    open("a", "Alpha\nbody");
    if (c.ownRetitleFirst) {
      commit("a", "Beta\nbody");
      advance(1s);
    }
    outsideChange("a", c.outsideText);
    advance(10s);
    EXPECT_TRUE(calls_.empty());
    ASSERT_TRUE(monitor().isTracked("a"));
    EXPECT_EQ(monitor().stableState("a")->title, c.adoptedTitle);
  }
}

TEST_F(MonitorTest, AnErasedTitleOrHeadingTextKeepsTheOldOneForLaterRewrites) {
  open("a", "Alpha\n# Plans\n# Notes");
  commit("a", "\n# Plans\n# Notes");
  advance(1500ms);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].stableTitle, "Alpha");
  EXPECT_EQ(monitor().stableState("a")->title, "Alpha");

  commit("a", "Gamma\n# Plans\n# Notes");
  advance(1500ms);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].stableTitle, "Alpha");
  EXPECT_EQ(monitor().stableState("a")->title, "Gamma");

  // The heading's line stays while its text is cleared.
  commit("a", "Gamma\n# \n# Notes");
  advance(1500ms);
  const std::vector<std::string> kept = {"Plans", "Notes"};
  EXPECT_EQ(monitor().stableState("a")->headings, kept);
  commit("a", "Gamma\n# Goals\n# Notes");
  advance(1500ms);
  ASSERT_EQ(calls_.size(), 4u);
  EXPECT_EQ(calls_[3].stableHeadings, kept);
}

TEST_F(MonitorTest, ANoteNoLongerShownHasItsLastRewriteAndIsForgotten) {
  open("a", "Alpha");
  monitor().setWatched({"a", "b"});  // "b" does not exist: never tracked
  EXPECT_FALSE(monitor().isTracked("b"));

  commit("a", "Beta");
  advance(1000ms);
  monitor().setWatched({});
  advance(500ms);  // the pending rewrite keeps its time
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].at, 1500ms);
  EXPECT_FALSE(monitor().isTracked("a"));

  // Without a change, closing the window leaves 1.5 s for a late commit, then forgets.
  open("a", "Beta");
  monitor().setWatched({});
  EXPECT_TRUE(monitor().hasPendingRewrite("a"));
  advance(1000ms);
  commit("a", "Delta");
  advance(500ms);
  ASSERT_EQ(calls_.size(), 1u) << "a commit that moves the keys restarts the delay";
  advance(1000ms);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].stableTitle, "Beta");
  EXPECT_FALSE(monitor().isTracked("a"));
}

TEST_F(MonitorTest, ANoteDeletedWhileItsRewriteIsPendingIsForgottenWithoutARewrite) {
  open("a", "Alpha");
  commit("a", "Beta");
  stored_.erase("a");
  advance(2s);
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(monitor().isTracked("a"));
  EXPECT_EQ(clock_.scheduledCount(), 0u);
}

TEST_F(MonitorTest, StaleScheduledActionsChangeNothing) {
  open("a", "Alpha");
  commit("a", "Beta");
  // The flush the rewrite starts with commits a newer title: that action is overtaken and the
  // rewrite waits for the newer one.
  onFlush_ = [&] {
    onFlush_ = nullptr;
    commit("a", "Delta");
  };
  advance(1500ms);
  EXPECT_EQ(flushes_, 1);
  EXPECT_TRUE(calls_.empty());
  advance(1500ms);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].stableTitle, "Alpha");
  EXPECT_EQ(monitor().stableState("a")->title, "Delta");

  // An action whose handle is cancelled or dropped never runs.
  int ran = 0;
  ScheduledAction cancelled = scheduler_->schedule(100ms, [&] { ++ran; });
  cancelled.cancel();
  cancelled.cancel();
  {
    ScheduledAction dropped = scheduler_->schedule(100ms, [&] { ++ran; });
  }
  // A monitor gone with a rewrite due leaves nothing behind.
  commit("a", "Epsilon");
  monitor_.reset();
  advance(5s);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(MonitorTest, FlushingRunsEveryPendingRewriteNowInIdOrderIgnoringBusyNotes) {
  stored_ = {{"b", "Bravo"}, {"a", "Alpha"}, {"c", "Charlie"}};
  monitor().setWatched({"a", "b", "c"});
  // Busy notes would defer these for as long as they are edited.
  answer_ = [](const std::set<std::string>& busy) { return busy.empty(); };
  commit("b", "Bravo 2");
  commit("a", "Alpha 2");
  edit("c");
  monitor().flushPending();
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].noteId, "a");
  EXPECT_EQ(calls_[1].noteId, "b");
  EXPECT_TRUE(calls_[0].busy.empty());
  EXPECT_TRUE(calls_[1].busy.empty());
  // Once for all, then once more before each rewrite.
  EXPECT_EQ(flushes_, 3);
}

TEST_F(MonitorTest, TheSchedulersTimeCountsFromItsCreation) {
  advance(3s);
  TaskDebounceScheduler later(clock_, main_);
  EXPECT_EQ(scheduler_->now(), 3s);
  EXPECT_EQ(later.now(), 0s);
  std::vector<int> ran;
  ScheduledAction second = later.schedule(200ms, [&] { ran.push_back(2); });
  ScheduledAction first = later.schedule(100ms, [&] { ran.push_back(1); });
  advance(99ms);
  EXPECT_TRUE(ran.empty());
  advance(101ms);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(TitleStabilityTest, AClearedTitleOrHeadingTextKeepsTheStableOne) {
  const Timestamp then{std::chrono::seconds(100)};
  const Timestamp now{std::chrono::seconds(200)};
  struct Case {
    const char* name;
    const char* stable;
    const char* candidate;
    const char* title;
    std::vector<std::string> headings;
    Timestamp modifiedAt;
  };
  const Case cases[] = {
      {"title erased", "Alpha\n# A", "\n# A", "Alpha", {"A"}, then},
      {"title changed", "Alpha\n# A", "Beta\n# A", "Beta", {"A"}, now},
      {"heading text cleared", "T\n# A\n## B\n# C", "T\n# A\n## \n# C", "T", {"A", "B", "C"}, now},
      {"heading line removed", "T\n# A\n## B\n# C", "T\n# A\n# C", "T", {"A", "C"}, now},
      {"cleared line of another level", "T\n# A\n## B", "T\n# A\n### ", "T", {"A"}, now},
      {"two headings gone", "T\n# A\n# B\n# C", "T\n# A\n#", "T", {"A"}, now},
      {"both erased", "Alpha\n# A", "\n# ", "Alpha", {"A"}, then},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LinkTargetState result = TitleChangeMonitor::stabilized(
        LinkTargetState::fromText(c.stable, then), LinkTargetState::fromText(c.candidate, now));
    EXPECT_EQ(result.title, c.title);
    EXPECT_EQ(result.headings, c.headings);
    EXPECT_EQ(result.headingLevels.size(), result.headings.size());
    EXPECT_EQ(result.modifiedAt, c.modifiedAt);
  }
}

TEST(TitleStabilityTest, TheRemovedHeadingIsFoundByItsFoldedText) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    List before;
    List after;
    std::optional<std::size_t> index;
  };
  const Case cases[] = {
      {"middle", {"A", "B", "C"}, {"A", "C"}, 1},
      {"first", {"A", "B"}, {"B"}, 0},
      {"last of one", {"A"}, {}, 0},
      {"case differs", {"Straße", "Zwei"}, {"STRASSE"}, 1},
      {"composed and decomposed", {"Caf\xC3\xA9", "X"}, {"Cafe\xCC\x81"}, 1},
      {"whitespace counts", {"A  B", "C"}, {"A B"}, std::nullopt},
      {"same length", {"A", "B"}, {"A", "C"}, std::nullopt},
      {"two fewer", {"A", "B", "C"}, {"A"}, std::nullopt},
      {"another changed too", {"A", "B", "C"}, {"A", "D"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TitleChangeMonitor::removedHeadingIndex(c.before, c.after), c.index);
  }
}

}  // namespace
}  // namespace kivo::test
