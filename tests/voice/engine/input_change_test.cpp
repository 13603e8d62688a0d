#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "voice/audio_input.h"

namespace kivo {
namespace {

TEST(InputChange, ClassifiesTheRecordedInputAgainstTheCurrentOne) {
  const InputFormatSummary mic48{1, 48000, "mic"};
  struct Case {
    const char* what;
    InputFormatSummary recorded, current;
    bool running;
    InputChange expected;
  };
  const std::vector<Case> cases = {
      {"same device, other rate", mic48, {1, 44100, "mic"}, true, InputChange::formatChanged},
      {"same device, other channels", mic48, {2, 48000, "mic"}, true, InputChange::formatChanged},
      {"another device", mic48, {1, 48000, "headset"}, true, InputChange::otherInput},
      {"no channels now, same device", mic48, {0, 48000, "mic"}, true, InputChange::otherInput},
      {"rate 0 now, same device", mic48, {1, 0, "mic"}, true, InputChange::otherInput},
      {"unchanged, running", mic48, mic48, true, InputChange::none},
      {"unchanged, stopped", mic48, mic48, false, InputChange::engineStopped},
      {"no devices, equal, running", {1, 48000, {}}, {1, 48000, {}}, true, InputChange::none},
      {"no devices, equal, stopped", {1, 48000, {}}, {1, 48000, {}}, false,
       InputChange::engineStopped},
      {"no devices, other rate", {1, 48000, {}}, {1, 44100, {}}, true, InputChange::otherInput},
      {"one device unknown, other rate", mic48, {1, 44100, {}}, true, InputChange::otherInput},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classifyInputChange(c.recorded, c.current, c.running), c.expected) << c.what;
}

TEST(AudioInputObserver, KeepsEveryEventInOrderAndEndsWhenClosed) {
  AudioInputObserver observer;
  for (int i = 0; i < 10; ++i) observer.post(AudioInputEvent::configurationChanged);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(observer.waitNext(), AudioInputEvent::configurationChanged) << i;
  // A consumer waiting for the next event sees the end when the observer goes away.
  std::optional<AudioInputEvent> last = AudioInputEvent::routeLost;
  std::thread consumer([&] { last = observer.waitNext(); });
  observer.close();
  consumer.join();
  EXPECT_EQ(last, std::nullopt);
  observer.post(AudioInputEvent::routeLost);
  EXPECT_EQ(observer.waitNext(), std::nullopt);
  EXPECT_EQ(audioInputEventName(AudioInputEvent::configurationChanged), "configurationChanged");
}

}  // namespace
}  // namespace kivo
