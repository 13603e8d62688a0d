#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "voice/audio_input.h"
#include "voice/recording_tap.h"

namespace kivo {

// The microphone as the live engine uses it: its format at the start, a stream of buffers, and
// the events that tell that it changed.
class VoiceInput {
 public:
  using Buffers = std::function<void(const AudioBuffer&)>;
  virtual ~VoiceInput() = default;
  // The format and device of the input to record; nothing when there is none (`error` says why).
  virtual std::optional<InputFormatSummary> open(std::string* error) = 0;
  // Delivers buffers of about `frames` from another thread until `stop`.
  virtual bool start(std::size_t frames, Buffers buffers, std::string* error) = 0;
  virtual void stop() = 0;
  // Whether buffers still flow.
  virtual bool running() = 0;
  // What the input is now.
  virtual InputFormatSummary current() = 0;
  // False once the sound server is gone.
  virtual bool alive() = 0;
  virtual std::unique_ptr<AudioInputObserver> observe() = 0;
  // Starts again after a change; false when it cannot.
  virtual bool restart(std::size_t frames, std::string* error) = 0;
};

// The default non-monitor source of the sound server.
std::unique_ptr<VoiceInput> makePulseVoiceInput();

}  // namespace kivo
