#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/error.h"
#include "voice/voice_engine.h"
#include "voice/voice_input.h"

namespace kivo {

// Why the live engine cannot start, or why its run failed.
class VoiceEngineError : public Error {
 public:
  enum class Kind {
    modelNotInstalled,
    unavailable,
    unsupportedLocale,
    noAudioInput,
    noAnalyzerFormat,
    alreadyRunning,
    recordingFailed,
  };
  explicit VoiceEngineError(Kind kind, std::string locale = {});
  Kind kind() const noexcept { return kind_; }
  // The locale of modelNotInstalled; empty otherwise.
  const std::string& locale() const noexcept { return locale_; }
  bool operator==(const VoiceEngineError& other) const noexcept {
    return kind_ == other.kind_ && locale_ == other.locale_;
  }

 private:
  Kind kind_;
  std::string locale_;
};

// Records the microphone into an AAC file and recognises English speech on this computer. The
// work runs on a thread of the engine's own, one step at a time; the sound server's thread only
// enters the recording tap.
class LiveVoiceEngine final : public VoiceEngine {
 public:
  struct Options {
    std::filesystem::path modelFolder = defaultModelFolder();
    // The microphone; the sound server's default input unless replaced.
    std::function<std::unique_ptr<VoiceInput>()> makeInput;
  };
  static std::filesystem::path defaultModelFolder();

  explicit LiveVoiceEngine(std::string locale);
  LiveVoiceEngine(std::string locale, Options options);
  ~LiveVoiceEngine() override;

  void start(const std::filesystem::path& recording, StartDone done) override;
  void finish(std::stop_token stop, FinishDone done) override;
  void cancel(CancelDone done) override;
  bool isUsableRecording(const std::filesystem::path& file) const noexcept override;

 private:
  class Pipeline;
  std::unique_ptr<Pipeline> pipeline_;
};

}  // namespace kivo
