#include "voice/voice_preflight.h"

#include <thread>

#include "foundation/log.h"
#include "voice/pulse_connection.h"

namespace kivo {

void VoicePreflight::prepare(const std::string& locale, std::shared_ptr<VoicePreflighting> checks,
                             Ask ask, Done done) {
  checks->requestMicrophoneAccess([=](bool granted) {
    if (!granted) {
      done(VoiceAvailability::microphoneDenied(), nullptr);
      return;
    }
    checks->availability(locale, [=](VoiceAvailability found) {
      if (found.kind != VoiceAvailability::Kind::needsModelDownload) {
        done(found, nullptr);
        return;
      }
      ask(found.locale, [=](bool download) {
        if (!download) {
          done(found, nullptr);
          return;
        }
        checks->downloadModel(found.locale, [=](std::exception_ptr error) {
          if (error) {
            done(found, error);
            return;
          }
          // Whatever it is now: no second question.
          checks->availability(locale, [=](VoiceAvailability now) { done(now, nullptr); });
        });
      });
    });
  });
}

LiveVoicePreflight::LiveVoicePreflight(std::filesystem::path modelFolder)
    : modelFolder_(std::move(modelFolder)) {}

bool LiveVoicePreflight::microphoneAvailable() {
  std::shared_ptr<PulseConnection> connection = PulseConnection::connect();
  return connection && connection->defaultInput().has_value();
}

VoiceAvailability LiveVoicePreflight::availabilityNow(const std::string& locale) const {
  if (!microphoneAvailable()) return VoiceAvailability::microphoneDenied();
  const std::optional<std::string> supported = supportedSpeechLocale(locale);
  if (!supported) return VoiceAvailability::unsupportedLocale();
  if (isSpeechModelInstalled(*supported, modelFolder_)) return VoiceAvailability::ready();
  // A missing or incomplete model cannot be downloaded here.
  Log::of("voice").error(std::string("speech model missing: install ") + speechModelPackage);
  return VoiceAvailability::modelNotInstalled(*supported);
}

void LiveVoicePreflight::availability(const std::string& locale,
                                      std::function<void(VoiceAvailability)> done) {
  // Reaching the sound server may take a moment: never on the caller's thread.
  std::thread([self = *this, locale, done = std::move(done)] {
    done(self.availabilityNow(locale));
  }).detach();
}

void LiveVoicePreflight::requestMicrophoneAccess(std::function<void(bool)> done) {
  // Nothing asks permission here: access is there when a real input is.
  std::thread([done = std::move(done)] { done(microphoneAvailable()); }).detach();
}

void LiveVoicePreflight::downloadModel(const std::string&,
                                       std::function<void(std::exception_ptr)> done) {
  done(nullptr);
}

}  // namespace kivo
