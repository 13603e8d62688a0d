#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct SwrContext;

namespace kivo {

// Samples as the input or a converter gives them: 32-bit float or 16-bit integer, interleaved.
struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
  bool int16 = false;
};

struct AudioBuffer {
  AudioFormat format;
  std::size_t frames = 0;
  std::vector<float> samples;  // float formats
  std::vector<std::int16_t> pcm;  // 16-bit formats

  bool hasFloatData() const noexcept {
    return !format.int16 && format.channels > 0 && samples.size() >= frames * format.channels;
  }
};

// Converts one-channel float audio at one rate into a target format, keeping its own state
// between buffers.
class SampleConverter {
 public:
  // Nothing when either format cannot be converted.
  static std::unique_ptr<SampleConverter> make(double sourceRate, const AudioFormat& target);
  ~SampleConverter();
  SampleConverter(const SampleConverter&) = delete;
  SampleConverter& operator=(const SampleConverter&) = delete;

  // The frames a buffer of `frames` needs at the target rate, one spare.
  static std::uint32_t capacityFor(std::size_t frames, double sourceRate, double targetRate);
  // Nothing when the conversion fails or yields no frame yet.
  std::optional<AudioBuffer> convert(const AudioBuffer& mono);
  const AudioFormat& target() const noexcept { return target_; }

 private:
  SampleConverter() = default;
  SwrContext* context_ = nullptr;
  double sourceRate_ = 0;
  AudioFormat target_;
};

// The file a voice note records into: one channel, float samples at its own rate.
class RecordingFile {
 public:
  virtual ~RecordingFile() = default;
  // Whether the buffer reached the file.
  virtual bool write(const AudioBuffer& mono) = 0;
  virtual void close() = 0;
};

// An AAC recording in an MPEG-4 audio file (".m4a"), one channel at `sampleRate`. Throws when
// the file cannot be created.
std::unique_ptr<RecordingFile> createAacRecording(const std::filesystem::path& file,
                                                  double sampleRate);

// Where converted audio goes for recognition; it buffers without limit and never blocks.
class AnalyzerInput {
 public:
  virtual ~AnalyzerInput() = default;
  virtual void yield(AudioBuffer buffer) = 0;
  virtual void finish() = 0;
};

struct RecordingTapStats {
  std::int64_t received = 0;
  std::int64_t failedWrites = 0;
  std::int64_t deliveredToAnalyzer = 0;
  bool operator==(const RecordingTapStats&) const = default;
};

// Every buffer of the input goes two ways: mixed to one channel into the recording file at the
// file's rate, and converted into the recognizer's format. Called on the sound server's thread;
// `close` from the engine's; one lock serialises them.
class RecordingTap {
 public:
  static constexpr int kFailuresBeforeReport = 10;

  // `onWriteFailure` runs with the tap's lock held, so it must not call back into the tap.
  RecordingTap(std::unique_ptr<RecordingFile> file, AudioFormat mono, AudioFormat analyzerFormat,
               std::shared_ptr<AnalyzerInput> input, std::function<void()> onWriteFailure);

  // The converter the engine already made from `mono` to the analyzer's format.
  void putAnalyzerConverter(double sampleRate, std::unique_ptr<SampleConverter> converter);
  void receive(const AudioBuffer& buffer);
  // Closes the file and ends the analyzer's input; safe to call again.
  RecordingTapStats close();
  RecordingTapStats stats();

  // One channel, each frame the mean of its channels; nothing without float samples.
  static std::optional<AudioBuffer> mixToMono(const AudioBuffer& buffer);

 private:
  std::optional<AudioBuffer> fileBuffer(const AudioBuffer& mono);
  static SampleConverter* converter(std::map<double, std::unique_ptr<SampleConverter>>& map,
                                    const AudioFormat& target, double sourceRate);

  std::mutex lock_;
  std::unique_ptr<RecordingFile> file_;
  AudioFormat mono_;
  AudioFormat analyzerFormat_;
  std::map<double, std::unique_ptr<SampleConverter>> toAnalyzer_;
  std::map<double, std::unique_ptr<SampleConverter>> toFile_;
  std::shared_ptr<AnalyzerInput> input_;
  RecordingTapStats stats_;
  int failedRun_ = 0;
  std::function<void()> onWriteFailure_;
};

}  // namespace kivo
