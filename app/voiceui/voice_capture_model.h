#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/observation_token.h"
#include "foundation/clock.h"
#include "vault/handler_list.h"
#include "voice/voice_capture.h"
#include "voice/voice_engine.h"
#include "voice/voice_preflight.h"

namespace kivo {

class AppEnvironment;

// The application's one owner of voice notes: checks the microphone and the speech model, runs
// one dictation at a time and turns how it ended into what the voice panel shows. Main thread
// only; every asynchronous step re-checks the attempt it belongs to, so cancelling, locking the
// application or a later start silences steps still in flight.
class VoiceCaptureModel final {
 public:
  struct State {
    enum class Kind { askingForModel, listening, unavailable, idle, stoppedByInput, done };
    Kind kind = Kind::idle;
    // askingForModel: the locale whose model is missing; listening: the live text;
    // unavailable: the message.
    std::string payload;

    static State askingForModel(std::string locale) { return {Kind::askingForModel, locale}; }
    static State listening(std::string text) { return {Kind::listening, std::move(text)}; }
    static State unavailable(std::string message) {
      return {Kind::unavailable, std::move(message)};
    }
    static State idle() { return {}; }
    static State stoppedByInput() { return {Kind::stoppedByInput, {}}; }
    static State done() { return {Kind::done, {}}; }
    bool operator==(const State&) const = default;
  };

  // What people read.
  static constexpr const char* downloadFailedMessage =
      "The speech model could not be downloaded. Check your connection and try again.";
  static constexpr const char* unsupportedLocaleMessage =
      "Voice notes are not available for your language yet.";
  static constexpr const char* unavailableMessage =
      "Voice notes are not available on this computer.";
  static constexpr const char* microphoneDeniedMessage =
      "Kivo Notes cannot use the microphone. Allow it in the system settings, then try again.";
  static constexpr const char* noteCannotTakeMessage = "That note cannot take a voice note.";
  static constexpr const char* discardedMessage =
      "The note was locked, so the voice note was discarded.";
  static constexpr const char* notStartedMessage = "The voice note could not be started.";
  static constexpr const char* stoppedUnexpectedlyMessage =
      "Recording stopped unexpectedly. What was heard so far is kept.";

  struct Options {
    // The engine of one capture; a live engine for the locale when empty.
    std::function<std::shared_ptr<VoiceEngine>()> engineFactory;
    // The live checks when null.
    std::shared_ptr<VoicePreflighting> preflight;
    // The user's locale when empty.
    std::string locale;
    Clock::Duration pollInterval = std::chrono::milliseconds(100);
    Clock::Duration finishTimeout = std::chrono::seconds(15);
  };

  // Registers itself for the application lock's will-lock handlers and the environment's
  // note-lock handlers; both reach it only while it lives.
  explicit VoiceCaptureModel(AppEnvironment& environment);
  VoiceCaptureModel(AppEnvironment& environment, Options options);
  ~VoiceCaptureModel();
  VoiceCaptureModel(const VoiceCaptureModel&) = delete;
  VoiceCaptureModel& operator=(const VoiceCaptureModel&) = delete;

  // ---- observable
  const State& state() const noexcept { return state_; }
  bool isDownloading() const noexcept { return isDownloading_; }
  bool isBusy() const noexcept { return isBusy_; }
  // Told after every assignment of the field.
  ObservationToken observeState(std::function<void()> onChange) {
    return stateObservers_.observe(std::move(onChange));
  }
  ObservationToken observeIsDownloading(std::function<void()> onChange) {
    return downloadingObservers_.observe(std::move(onChange));
  }
  ObservationToken observeIsBusy(std::function<void()> onChange) {
    return busyObservers_.observe(std::move(onChange));
  }

  // Opens a note in a window; true when it did. Answers false until the owner installs one.
  std::function<bool(const std::string& noteId)> openNote;

  // ---- operations
  // Ignored while the application is locked or a voice note starts or runs.
  void begin(VoiceCapture::Target target);
  // Puts the speech-model question and hands the answer on: true only for "Download" while the
  // attempt is still current.
  void askAboutModel(const std::string& locale, std::int64_t run, std::function<void(bool)> answer);
  // true for "Download", false for "Not Now".
  void answerModelQuestion(bool answer);
  // Ends the running capture normally; `done` once it was taken off.
  void stop(std::function<void()> done = {});
  // Abandons the question, the start or the running capture; `done` once it is over.
  void cancel(std::function<void()> done = {});
  // A final state back to idle.
  void dismiss();
  void noteLockStateChanged();
  void appWillLock();
  static std::string modelQuestion(const std::string& locale);
  // What the panel says when the model is missing and only its package can bring it.
  static std::string modelNotInstalledMessage(const std::string& locale);

  // ---- read by the panel and the tests
  const std::string& locale() const noexcept { return locale_; }
  const std::shared_ptr<VoiceCapture>& capture() const noexcept { return capture_; }
  const std::optional<VoiceCapture::Target>& target() const noexcept { return target_; }
  const std::optional<std::string>& pinnedNoteId() const noexcept { return pinnedNoteId_; }
  bool isWatching() const noexcept { return watcher_.has_value(); }
  std::int64_t generation() const noexcept { return generation_; }

 private:
  using Weak = std::weak_ptr<VoiceCaptureModel*>;

  void preflightEnded(const VoiceCapture::Target& target, std::int64_t run,
                      const VoiceAvailability& found, std::exception_ptr error);
  void finishStart(std::int64_t run);
  void startCapture(const VoiceCapture::Target& target, std::int64_t run,
                    std::function<void()> then);
  void captureStarted(const std::shared_ptr<VoiceCapture>& capture, std::int64_t run,
                      std::exception_ptr error);
  void startWatcher();
  void scheduleTick();
  void poll();
  void end(const std::shared_ptr<VoiceCapture>& capture);
  // Takes the running capture off the model without looking at how it ended.
  std::shared_ptr<VoiceCapture> takeCapture();
  void openCapturedNote(const std::string& noteId);
  void pin(const std::string& noteId);
  void unpin();
  void unpinNoteOf(const VoiceCapture& capture);
  void updateBusy();
  bool noteIsReadableAndUnlocked(const std::string& noteId) const;
  static std::string startFailureMessage(std::exception_ptr error);

  void setState(State state);
  void setDownloading(bool value);

  AppEnvironment& environment_;
  State state_;
  bool isDownloading_ = false;
  std::function<std::shared_ptr<VoiceEngine>()> engineFactory_;
  std::shared_ptr<VoicePreflighting> preflight_;
  std::string locale_;
  Clock::Duration pollInterval_;
  Clock::Duration finishTimeout_;
  std::shared_ptr<VoiceCapture> capture_;
  std::optional<VoiceCapture::Target> target_;
  std::optional<Timer> watcher_;
  std::function<void(bool)> modelAnswer_;
  std::int64_t generation_ = 0;
  bool isStarting_ = false;
  bool lockSeen_ = false;
  std::optional<std::string> pinnedNoteId_;
  bool isBusy_ = false;

  ChangeObservers stateObservers_;
  ChangeObservers downloadingObservers_;
  ChangeObservers busyObservers_;
  std::shared_ptr<VoiceCaptureModel*> self_ = std::make_shared<VoiceCaptureModel*>(this);
};

}  // namespace kivo
