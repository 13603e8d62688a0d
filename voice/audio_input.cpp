/*
 * Turns input events from the sound server into a queue that one thread can wait on, and decides
 * how a changed input relates to the one being recorded. The connection's listener calls post,
 * which wakes the consumer in waitNext; close ends that wait. The queue and its closed flag are
 * guarded by one mutex, and the wake-up is sent after it is released.
 */
#include "voice/audio_input.h"

#include "voice/pulse_connection.h"

namespace kivo {

std::string_view audioInputEventName(AudioInputEvent event) noexcept {
  switch (event) {
    case AudioInputEvent::interruptionBegan: return "interruptionBegan";
    case AudioInputEvent::interruptionEnded: return "interruptionEnded";
    case AudioInputEvent::configurationChanged: return "configurationChanged";
    case AudioInputEvent::routeLost: return "routeLost";
  }
  return "unknown";
}

InputChange classifyInputChange(const InputFormatSummary& recorded,
                                const InputFormatSummary& current, bool running) noexcept {
  if (current.channels == 0 || !(current.sampleRate > 0)) return InputChange::otherInput;
  const bool sameFormat =
      recorded.channels == current.channels && recorded.sampleRate == current.sampleRate;
  const InputChange unchanged = running ? InputChange::none : InputChange::engineStopped;
  // With a device unknown, the format decides alone: an equal format counts as the same input.
  if (!recorded.device || !current.device) return sameFormat ? unchanged : InputChange::otherInput;
  // Recorded "mic" at 48000 Hz and now "mic" at 44100 Hz gives formatChanged; with another name it
  // is otherInput even at an equal rate.
  if (*recorded.device != *current.device) return InputChange::otherInput;
  return sameFormat ? unchanged : InputChange::formatChanged;
}

AudioInputObserver::AudioInputObserver(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {
  token_ = connection_->addListener([this](AudioInputEvent event) { post(event); });
}

AudioInputObserver::~AudioInputObserver() { close(); }

void AudioInputObserver::post(AudioInputEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    events_.push_back(event);
  }
  available_.notify_all();
}

std::optional<AudioInputEvent> AudioInputObserver::waitNext() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [&] { return closed_ || !events_.empty(); });
  // Closing leaves queued events in place, so the end is told by the empty queue and not by
  // closed_.
  if (events_.empty()) return std::nullopt;
  const AudioInputEvent event = events_.front();
  events_.pop_front();
  return event;
}

void AudioInputObserver::close() {
  // token_ is reset so that a second close, as from the destructor, does not unregister again.
  if (connection_ && token_ >= 0) {
    connection_->removeListener(token_);
    token_ = -1;
  }
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  available_.notify_all();
}

std::optional<std::string> inputDeviceUID(PulseConnection& connection) {
  if (auto name = connection.recordingSourceName()) return name;
  return connection.defaultSourceName();
}

std::optional<std::string> deviceUID(PulseConnection& connection, std::uint32_t sourceIndex) {
  if (auto info = connection.source(sourceIndex)) return info->name;
  return std::nullopt;
}

}  // namespace kivo
