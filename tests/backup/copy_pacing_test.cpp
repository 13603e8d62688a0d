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
      {"a write just made waits until it is quiet", 100ms, false, std::nullopt,
       CopyPacing::quiet - 100ms},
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

}  // namespace
}  // namespace kivo::test
