#include "backup/copy_pacing.h"

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <string>

#include "test_support/scripted_pacing_waits.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using Clock = CopyPacing::Clock;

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
    ScriptedPacingWaits waits;
    if (c.typing) waits.typeWithoutPause();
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
