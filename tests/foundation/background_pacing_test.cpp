#include "foundation/background_pacing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support/scripted_pacing_waits.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using Clock = BackgroundPacing::Clock;

// Each case is waited for twice, once stopped by a token and once by a flag: the two wait
// alike, only a flag's sleeps are cut short so that it is looked at.
TEST(BackgroundPacingTest, AStepWaitsWhileAnInteractiveWriteIsRecentUpToItsBoundOrAStop) {
  constexpr std::optional<Clock::duration> unbounded;
  constexpr std::optional<Clock::duration> bounded = 250ms;
  constexpr auto quiet = BackgroundPacing::quiet;
  struct Case {
    std::string name;
    std::optional<Clock::duration> longestWait;
    std::optional<Clock::duration> lastWriteAgo;  // none: nothing written yet
    std::optional<Clock::duration> typingFor;     // keys typed on from the start
    std::optional<Clock::duration> stopsAfter;
    Clock::duration waited;
  };
  const Case cases[] = {
      {"nothing written", bounded, std::nullopt, std::nullopt, std::nullopt, 0ms},
      {"nothing written, unbounded", unbounded, std::nullopt, std::nullopt, std::nullopt, 0ms},
      {"a write long settled", bounded, quiet, std::nullopt, std::nullopt, 0ms},
      {"a write long settled, unbounded", unbounded, quiet, std::nullopt, std::nullopt, 0ms},
      {"a write about to settle waits until it is quiet", bounded, quiet - 100ms, std::nullopt,
       std::nullopt, 100ms},
      {"a write about to settle, unbounded", unbounded, quiet - 100ms, std::nullopt, std::nullopt,
       100ms},
      {"a pause between two bursts of typing holds the step up to the bound", bounded, 1s,
       std::nullopt, std::nullopt, 250ms},
      {"a pause between two bursts of typing, unbounded: until it is quiet", unbounded, 1s,
       std::nullopt, std::nullopt, 1s},
      {"typing without pause waits the bound only", bounded, 0ms, Clock::duration::max(),
       std::nullopt, 250ms},
      {"typing on, unbounded: until a quiet time after the last key", unbounded, 0ms, 1s,
       std::nullopt, 1s + quiet},
      {"a stop ends the wait", bounded, 0ms, Clock::duration::max(), 50ms, 50ms},
      {"a stop ends an unbounded wait", unbounded, 0ms, Clock::duration::max(), 20ms, 20ms},
  };
  for (const Case& c : cases) {
    for (const bool byFlag : {false, true}) {
      SCOPED_TRACE(c.name + (byFlag ? ", stopped by a flag" : ", stopped by a token"));
      ScriptedPacingWaits waits;
      if (c.typingFor) {
        if (*c.typingFor == Clock::duration::max())
          waits.typeWithoutPause();
        else
          waits.typingUntil = waits.at + *c.typingFor;
      }
      waits.stopsAfter = c.stopsAfter;
      if (c.lastWriteAgo) waits.writes.record(waits.at - *c.lastWriteAgo);
      const BackgroundPacing pacing(c.longestWait, waits.writes, waits);
      const Clock::duration waited =
          byFlag ? pacing.beforeStep(waits.quitFlag) : pacing.beforeStep(waits.quit.get_token());
      EXPECT_EQ(waited, c.waited);
      EXPECT_EQ(waits.sleeps > 0, c.waited > 0ms);
      if (byFlag) {
        EXPECT_LE(waits.longestSleep, BackgroundPacing::flagLook);
      }
    }
  }
}

// A stop already asked for holds nothing up, whatever was written.
TEST(BackgroundPacingTest, AStoppedPacingDoesNotWait) {
  for (const std::optional<Clock::duration> longestWait :
       {std::optional<Clock::duration>(250ms), std::optional<Clock::duration>()}) {
    ScriptedPacingWaits waits;
    waits.typeWithoutPause();
    waits.writes.record(waits.at);
    waits.quit.request_stop();
    waits.quitFlag = true;
    const BackgroundPacing pacing(longestWait, waits.writes, waits);
    EXPECT_EQ(pacing.beforeStep(waits.quit.get_token()), 0ms);
    EXPECT_EQ(pacing.beforeStep(waits.quitFlag), 0ms);
    EXPECT_EQ(waits.sleeps, 0);
  }
}

}  // namespace
}  // namespace kivo::test
