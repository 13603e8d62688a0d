#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "voice/speech_recognizer.h"

namespace kivo {

// What the check before a voice note found.
struct VoiceAvailability {
  enum class Kind {
    needsModelDownload,
    ready,
    unsupportedLocale,
    unavailable,
    microphoneDenied,
    modelNotInstalled,
  };
  Kind kind = Kind::unavailable;
  // needsModelDownload, modelNotInstalled: the supported locale whose model is missing
  std::string locale;

  static VoiceAvailability needsModelDownload(std::string locale) {
    return {Kind::needsModelDownload, std::move(locale)};
  }
  // The model is missing and cannot be downloaded here: its package must be installed.
  static VoiceAvailability modelNotInstalled(std::string locale) {
    return {Kind::modelNotInstalled, std::move(locale)};
  }
  static VoiceAvailability ready() { return {Kind::ready, {}}; }
  static VoiceAvailability unsupportedLocale() { return {Kind::unsupportedLocale, {}}; }
  static VoiceAvailability unavailable() { return {Kind::unavailable, {}}; }
  static VoiceAvailability microphoneDenied() { return {Kind::microphoneDenied, {}}; }
  bool operator==(const VoiceAvailability&) const = default;
};

// The checks a voice note needs. Completions may run on any thread, once each.
class VoicePreflighting {
 public:
  virtual ~VoicePreflighting() = default;
  // Never fails: every problem is an availability.
  virtual void availability(const std::string& locale,
                            std::function<void(VoiceAvailability)> done) = 0;
  virtual void requestMicrophoneAccess(std::function<void(bool granted)> done) = 0;
  virtual void downloadModel(const std::string& locale,
                             std::function<void(std::exception_ptr)> done) = 0;
};

namespace VoicePreflight {

// Asks the user whether to download the model of a locale.
using Ask = std::function<void(const std::string& locale, std::function<void(bool)> answer)>;
// Exactly one of the two carries meaning: the availability, or the download's error.
using Done = std::function<void(VoiceAvailability, std::exception_ptr)>;

// The microphone first (refused: nothing else is checked), then the speech checks, then, only
// when the model is missing, the question and one download followed by one more check.
void prepare(const std::string& locale, std::shared_ptr<VoicePreflighting> checks, Ask ask,
             Done done);

}  // namespace VoicePreflight

// The checks on this computer: a sound server with a real input, the installed speech model.
// There is no model download here: a missing model is `modelNotInstalled`, never
// `needsModelDownload`.
class LiveVoicePreflight final : public VoicePreflighting {
 public:
  explicit LiveVoicePreflight(std::filesystem::path modelFolder = defaultSpeechModelFolder());
  void availability(const std::string& locale,
                    std::function<void(VoiceAvailability)> done) override;
  void requestMicrophoneAccess(std::function<void(bool granted)> done) override;
  void downloadModel(const std::string& locale,
                     std::function<void(std::exception_ptr)> done) override;

  // The same checks, on the calling thread.
  VoiceAvailability availabilityNow(const std::string& locale) const;
  static bool microphoneAvailable();

 private:
  std::filesystem::path modelFolder_;
};

}  // namespace kivo
