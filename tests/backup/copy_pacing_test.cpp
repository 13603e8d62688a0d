#include "backup/copy_pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stop_token>
#include <string>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using Clock = CopyPacing::Clock;

// A clock that moves only when the pacing sleeps, with what happens while it sleeps: the
// person typing on, or the application quitting `stopsAfter` into the sleep.
class ScriptedWaits final : public CopyPacing::Waits {
 public:
  Clock::time_point now() override { return at; }
  void sleepFor(Clock::duration length, const std::stop_token&) override {
    ++sleeps;
    if (stopsAfter) {
      at += std::min(length, *stopsAfter);
      quit.request_stop();
    } else {
      at += length;
    }
    if (typing) writes.record(at);
  }
  Clock::time_point at = Clock::time_point(1h);
  int sleeps = 0;
  InteractiveWrites writes;
  bool typing = false;
  std::optional<Clock::duration> stopsAfter;
  std::stop_source quit;
};

TEST(CopyPacingTest, AStepWaitsWhileAnInteractiveWriteIsRecentAndGoesOnWhenNoneIs) {
  struct Case {
    std::string name;
    std::optional<Clock::duration> lastWriteAgo;  // none: nothing written yet
    bool typing;                                  // a new write while each wait lasts
    std::optional<Clock::duration> stopsAfter;
    Clock::duration waited;
  };
  const Case cases[] = {
      {"nothing written", std::nullopt, false, std::nullopt, 0ms},
      {"a write long settled", CopyPacing::quiet, false, std::nullopt, 0ms},
      {"a write about to settle waits until it is quiet", CopyPacing::quiet - 100ms, false,
       std::nullopt, 100ms},
      {"a pause between two bursts of typing still holds the step", 1s, false, std::nullopt,
       CopyPacing::longestPause},
      {"typing without pause waits the longest pause only", 100ms, true, std::nullopt,
       CopyPacing::longestPause},
      {"a stop ends the wait", 0ms, true, 50ms, 50ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWaits waits;
    waits.typing = c.typing;
    waits.stopsAfter = c.stopsAfter;
    if (c.lastWriteAgo) waits.writes.record(waits.at - *c.lastWriteAgo);
    CopyPacing pacing(waits.writes, waits);
    EXPECT_EQ(pacing.beforeStep(waits.quit.get_token()), c.waited);
    EXPECT_EQ(waits.sleeps > 0, c.waited > 0ms);
  }
}

TEST(CopyPacingTest, LongWorkWaitsBetweenItsStretchesWhileTypingAndRunsThroughOtherwise) {
  struct Case {
    std::string name;
    bool typing;
    std::optional<Clock::duration> stopsAfter;
    Clock::duration waited;  // over a second of work
  };
  constexpr auto work = 1s;
  constexpr auto stretches = work / CopyPacing::stretch;
  const Case cases[] = {
      {"nothing written", false, std::nullopt, 0ms},
      {"typing without pause: the longest pause between two stretches", true, std::nullopt,
       (stretches - 1) * CopyPacing::longestPause},
      {"a stop ends the first wait and every later one", true, 50ms, 50ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWaits waits;
    waits.typing = c.typing;
    waits.stopsAfter = c.stopsAfter;
    if (c.typing) waits.writes.record(waits.at);
    CopyPacing pacing(waits.writes, waits);
    Clock::duration waited{}, worked{}, lastWait{};
    // Called as often as the work allows, a millisecond of it apart.
    for (; worked < work; worked += 1ms, waits.at += 1ms) {
      const Clock::duration wait = pacing.whileWorking(waits.quit.get_token());
      EXPECT_LE(wait, CopyPacing::longestPause);
      if (wait > 0ms) {
        EXPECT_GE(worked - lastWait, CopyPacing::stretch);
        lastWait = worked;
      }
      waited += wait;
    }
    EXPECT_EQ(waited, c.waited);
  }
}

}  // namespace
}  // namespace kivo::test
