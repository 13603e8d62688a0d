/*
 * Puts a PulseConnection behind the VoiceInput interface. open() connects and picks the source,
 * start() stores the receiver and begins recording, and restart() resumes with the same receiver
 * after a change of format. Sound arrives on the connection's loop thread, where it is copied into
 * an AudioBuffer and handed on.
 */
#include "voice/pulse_connection.h"
#include "voice/voice_input.h"

namespace kivo {

namespace {

class PulseVoiceInput final : public VoiceInput {
 public:
  std::optional<InputFormatSummary> open(std::string* error) override {
    connection_ = PulseConnection::connect(error);
    if (!connection_) return std::nullopt;
    source_ = connection_->defaultInput();
    if (!source_) {
      if (error != nullptr) *error = "no microphone";
      return std::nullopt;
    }
    return InputFormatSummary{source_->channels, source_->sampleRate, source_->name};
  }

  bool start(std::size_t frames, Buffers buffers, std::string* error) override {
    // Stored before the stream starts, since the sample callback reads it, and kept so that
    // restart() can use it again.
    buffers_ = std::move(buffers);
    return record(frames, error);
  }

  void stop() override {
    if (connection_) connection_->stopRecording();
  }
  bool running() override { return connection_ && connection_->recording(); }

  InputFormatSummary current() override {
    if (!connection_) return {};
    if (auto now = connection_->recordingInput()) return *now;
    return InputFormatSummary{0, 0, inputDeviceUID(*connection_)};
  }

  bool alive() override { return connection_ && connection_->alive(); }

  std::unique_ptr<AudioInputObserver> observe() override {
    return std::make_unique<AudioInputObserver>(connection_);
  }

  // Needs a successful open() and an earlier start(). The old stream is stopped first because the
  // connection holds one at a time. The source is looked up again as its rate or channels may have
  // changed; if it is gone, recording stays stopped.
  bool restart(std::size_t frames, std::string* error) override {
    connection_->stopRecording();
    // The same source in its format of now.
    std::optional<PulseConnection::SourceInfo> now = connection_->source(source_->name);
    if (!now) return false;
    source_ = now;
    return record(frames, error);
  }

 private:
  // The callback holds `this`, so recording must be stopped before this object goes. It copies
  // count * channels floats, such as 1024 for 512 stereo frames, because the data is valid only
  // during the call.
  bool record(std::size_t frames, std::string* error) {
    return connection_->startRecording(
        *source_, frames,
        [this](const float* data, std::size_t count, std::uint32_t channels, double rate) {
          AudioBuffer buffer{{rate, channels, false}, count,
                             std::vector<float>(data, data + count * channels), {}};
          buffers_(buffer);
        },
        error);
  }

  std::shared_ptr<PulseConnection> connection_;
  std::optional<PulseConnection::SourceInfo> source_;
  Buffers buffers_;
};

}  // namespace

std::unique_ptr<VoiceInput> makePulseVoiceInput() { return std::make_unique<PulseVoiceInput>(); }

}  // namespace kivo
