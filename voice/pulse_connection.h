#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "voice/audio_input.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace kivo {

// One connection to the sound server (the one PULSE_SERVER names, else the user's), on a
// threaded main loop of its own. Callbacks run on that loop's thread.
class PulseConnection {
 public:
  struct SourceInfo {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t channels = 0;
    double sampleRate = 0;
    bool monitor = false;
  };
  // Interleaved float samples as the source delivers them.
  using Samples =
      std::function<void(const float* data, std::size_t frames, std::uint32_t channels,
                         double sampleRate)>;

  // Nothing when no server answers; `error` then says why.
  static std::shared_ptr<PulseConnection> connect(std::string* error = nullptr);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  bool alive();
  std::optional<std::string> defaultSourceName();
  std::optional<SourceInfo> source(const std::string& name);
  std::optional<SourceInfo> source(std::uint32_t index);
  std::vector<SourceInfo> sources();
  // The default source when it is a real input, else the first non-monitor source.
  std::optional<SourceInfo> defaultInput();

  // One record stream at a time, float samples at the source's own rate and channels, in
  // buffers of `framesPerBuffer`.
  bool startRecording(const SourceInfo& source, std::size_t framesPerBuffer, Samples samples,
                      std::string* error = nullptr);
  void stopRecording();
  bool recording();
  // The source the record stream reads now (it follows moves).
  std::optional<std::string> recordingSourceName();
  // What the record stream reads now: channels and rate of its source.
  std::optional<InputFormatSummary> recordingInput();

  int addListener(std::function<void(AudioInputEvent)> listener);
  void removeListener(int token);

 private:
  PulseConnection() = default;
  void notify(AudioInputEvent event);  // loop thread, lock held
  template <class Start>
  bool run(Start start);  // waits for one operation, lock held

  static void contextState(pa_context* context, void* self);
  static void subscription(pa_context* context, int type, std::uint32_t index, void* self);
  static void streamState(pa_stream* stream, void* self);
  static void streamRead(pa_stream* stream, std::size_t bytes, void* self);
  static void streamMoved(pa_stream* stream, void* self);
  static void streamSuspended(pa_stream* stream, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::uint32_t recordingIndex_ = 0;
  Samples samples_;
  std::map<int, std::function<void(AudioInputEvent)>> listeners_;
  int nextToken_ = 0;
  bool failed_ = false;
};

}  // namespace kivo
