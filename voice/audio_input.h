#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// What the sound server tells about the input while a voice note records.
enum class AudioInputEvent { interruptionBegan, interruptionEnded, configurationChanged, routeLost };

// The case name, for log lines.
std::string_view audioInputEventName(AudioInputEvent event) noexcept;

// Channels, rate and device of an input; the device is the source's name, absent when unknown.
struct InputFormatSummary {
  std::uint32_t channels = 0;
  double sampleRate = 0;
  std::optional<std::string> device;
  bool operator==(const InputFormatSummary&) const = default;
};

// How the current input compares with the one being recorded.
enum class InputChange { none, engineStopped, formatChanged, otherInput };

// The recorded summary against the current one and whether the input still runs.
InputChange classifyInputChange(const InputFormatSummary& recorded,
                                const InputFormatSummary& current, bool running) noexcept;

class PulseConnection;

// The input's change events as an unbounded queue: producers on the sound server's thread, one
// consumer. Released (or `close`d), it unregisters from the connection and ends the queue.
class AudioInputObserver {
 public:
  // Registers for the connection's configuration changes (default source changed, the source
  // changed or went away, the record stream moved or was suspended).
  explicit AudioInputObserver(std::shared_ptr<PulseConnection> connection);
  // A bare queue, fed by `post` (tests, and inputs without a server).
  AudioInputObserver() = default;
  ~AudioInputObserver();
  AudioInputObserver(const AudioInputObserver&) = delete;
  AudioInputObserver& operator=(const AudioInputObserver&) = delete;

  void post(AudioInputEvent event);
  // The next event; nothing once the observer was closed and every event was taken.
  std::optional<AudioInputEvent> waitNext();
  void close();

 private:
  std::shared_ptr<PulseConnection> connection_;
  int token_ = -1;
  std::mutex mutex_;
  std::condition_variable available_;
  std::deque<AudioInputEvent> events_;
  bool closed_ = false;
};

// The name of the source a record stream reads, falling back to the server's default input;
// absent when neither can be read.
std::optional<std::string> inputDeviceUID(PulseConnection& connection);
// The name of the source with this index; absent when there is none.
std::optional<std::string> deviceUID(PulseConnection& connection, std::uint32_t sourceIndex);

}  // namespace kivo
