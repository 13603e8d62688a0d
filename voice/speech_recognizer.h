#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "voice/voice_engine.h"

struct ps_decoder_s;

namespace kivo {

// Where the US English acoustic model, language model and dictionary are installed, and the
// Debian package that installs them there.
std::filesystem::path defaultSpeechModelFolder();
inline constexpr const char* speechModelPackage = "pocketsphinx-en-us";

// The supported language equivalent to a locale ("en_GB.UTF-8", "en-US", "C"): "en-US" for any
// English one; nothing for every other language.
std::optional<std::string> supportedSpeechLocale(const std::string& locale);
// The user's locale from the environment (LC_ALL, LC_MESSAGES, LANG).
std::string currentLocale();
// Whether the speech model of the locale is installed in `modelFolder`.
bool isSpeechModelInstalled(const std::string& locale,
                            const std::filesystem::path& modelFolder = defaultSpeechModelFolder());

// On-device recognition of 16 kHz one-channel 16-bit audio. Provisional text while speech goes
// on; the end of an utterance (speech falling silent) settles it.
class SpeechRecognizer {
 public:
  static constexpr double kSampleRate = 16000;
  using Emit = std::function<void(TranscriptUpdate)>;

  // Nothing when the model cannot be loaded; `error` then says why.
  static std::unique_ptr<SpeechRecognizer> open(const std::filesystem::path& modelFolder,
                                                std::string* error = nullptr);
  ~SpeechRecognizer();
  SpeechRecognizer(const SpeechRecognizer&) = delete;
  SpeechRecognizer& operator=(const SpeechRecognizer&) = delete;

  // False when the recognizer failed.
  bool process(const std::int16_t* samples, std::size_t count, const Emit& emit);
  // Ends the utterance in progress and settles what it heard.
  bool finish(const Emit& emit);

 private:
  SpeechRecognizer() = default;
  bool endUtterance(const Emit& emit);
  ps_decoder_s* decoder_ = nullptr;
  bool inUtterance_ = false;
  bool wasInSpeech_ = false;
  std::string provisional_;
};

}  // namespace kivo
