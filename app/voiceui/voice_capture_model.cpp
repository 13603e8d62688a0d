#include "voiceui/voice_capture_model.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <set>
#include <utility>

#include "attachments/attachment_store.h"
#include "environment/app_environment.h"
#include "foundation/log.h"
#include "voice/live_voice_engine.h"
#include "voice/speech_recognizer.h"

namespace kivo {

namespace {

const Log& voiceLog() { return Log::of("voice"); }

}  // namespace

VoiceCaptureModel::VoiceCaptureModel(AppEnvironment& environment)
    : VoiceCaptureModel(environment, Options()) {}

VoiceCaptureModel::VoiceCaptureModel(AppEnvironment& environment, Options options)
    : environment_(environment),
      engineFactory_(std::move(options.engineFactory)),
      preflight_(std::move(options.preflight)),
      locale_(options.locale.empty() ? currentLocale() : std::move(options.locale)),
      pollInterval_(options.pollInterval),
      finishTimeout_(options.finishTimeout) {
  if (!engineFactory_) {
    engineFactory_ = [locale = locale_]() -> std::shared_ptr<VoiceEngine> {
      return std::make_shared<LiveVoiceEngine>(supportedSpeechLocale(locale).value_or(locale));
    };
  }
  if (!preflight_) preflight_ = std::make_shared<LiveVoicePreflight>();
  const Weak weak = self_;
  environment_.appLock().onWillLock([weak] {
    if (auto self = weak.lock()) (*self)->appWillLock();
  });
  environment_.addNoteLockStateHandler([weak] {
    if (auto self = weak.lock()) (*self)->noteLockStateChanged();
  });
}

VoiceCaptureModel::~VoiceCaptureModel() {
  watcher_.reset();
  self_.reset();
}

void VoiceCaptureModel::setState(State state) {
  state_ = std::move(state);
  stateObservers_.notify();
}

void VoiceCaptureModel::setDownloading(bool value) {
  isDownloading_ = value;
  downloadingObservers_.notify();
}

void VoiceCaptureModel::updateBusy() {
  const bool busy = isStarting_ || capture_ != nullptr;
  if (busy == isBusy_) return;
  isBusy_ = busy;
  busyObservers_.notify();
}

// ---- starting

void VoiceCaptureModel::begin(VoiceCapture::Target target) {
  if (environment_.appLock().isLocked() || isBusy_) return;
  const std::int64_t run = ++generation_;
  isStarting_ = true;
  isBusy_ = true;
  busyObservers_.notify();
  target_ = target;
  lockSeen_ = false;
  setState(State::idle());

  // The checks may answer on any thread: every step continues on the main thread.
  const Weak weak = self_;
  MainExecutor* main = &environment_.main();
  VoicePreflight::prepare(
      locale_, preflight_,
      [weak, run, main](const std::string& locale, std::function<void(bool)> answer) {
        main->post([weak, run, locale, answer = std::move(answer)] {
          auto self = weak.lock();
          if (!self) return answer(false);
          (*self)->askAboutModel(locale, run, answer);
        });
      },
      [weak, run, main, target](VoiceAvailability found, std::exception_ptr error) {
        main->post([weak, run, target, found, error] {
          if (auto self = weak.lock()) (*self)->preflightEnded(target, run, found, error);
        });
      });
}

void VoiceCaptureModel::askAboutModel(const std::string& locale, std::int64_t run,
                                      std::function<void(bool)> answer) {
  if (generation_ != run) return answer(false);
  setState(State::askingForModel(locale));
  const Weak weak = self_;
  modelAnswer_ = [weak, run, answer = std::move(answer)](bool yes) {
    bool download = false;
    if (auto self = weak.lock(); self && yes && (*self)->generation_ == run) {
      (*self)->setDownloading(true);
      download = true;
    }
    answer(download);
  };
}

void VoiceCaptureModel::answerModelQuestion(bool answer) {
  if (state_.kind != State::Kind::askingForModel) return;
  auto resume = std::exchange(modelAnswer_, nullptr);
  if (!resume) return;
  if (!answer) setState(State::idle());
  resume(answer);
}

void VoiceCaptureModel::finishStart(std::int64_t run) {
  if (generation_ != run) return;
  isStarting_ = false;
  updateBusy();
}

void VoiceCaptureModel::preflightEnded(const VoiceCapture::Target& target, std::int64_t run,
                                       const VoiceAvailability& found, std::exception_ptr error) {
  // Whoever raised the generation has already reset the model.
  if (generation_ != run) return;
  setDownloading(false);
  if (error) {
    voiceLog().error("the speech model download failed");
    setState(State::unavailable(downloadFailedMessage));
    return finishStart(run);
  }
  switch (found.kind) {
    case VoiceAvailability::Kind::ready: {
      const Weak weak = self_;
      startCapture(target, run, [weak, run] {
        if (auto self = weak.lock()) (*self)->finishStart(run);
      });
      return;
    }
    case VoiceAvailability::Kind::unsupportedLocale:
      setState(State::unavailable(unsupportedLocaleMessage));
      break;
    case VoiceAvailability::Kind::unavailable:
      setState(State::unavailable(unavailableMessage));
      break;
    case VoiceAvailability::Kind::microphoneDenied:
      setState(State::unavailable(microphoneDeniedMessage));
      break;
    case VoiceAvailability::Kind::modelNotInstalled:
      setState(State::unavailable(modelNotInstalledMessage(found.locale)));
      break;
    case VoiceAvailability::Kind::needsModelDownload:  // the user said "Not Now"
      setState(State::idle());
      break;
  }
  finishStart(run);
}

void VoiceCaptureModel::startCapture(const VoiceCapture::Target& target, std::int64_t run,
                                     std::function<void()> then) {
  const Weak weak = self_;
  AppEnvironment* environment = &environment_;
  VoiceCapture::Options options{
      .target = target,
      .store = environment_.store(),
      .attachments = AttachmentStore(environment_.paths(), environment_.database()),
      .sessionProvider =
          [weak, environment](const std::string& noteId) {
            if (auto self = weak.lock()) (*self)->pin(noteId);
            return environment->openSession(noteId);
          },
      .engine = engineFactory_(),
      .recordingsDirectory = environment_.paths().recordingsURL(),
      .now = [environment] { return environment->now(); },
      .finishTimeout = finishTimeout_,
      .mainExecutor = &environment_.main(),
      .clock = &environment_.clock(),
      .timeZone = {}};
  std::shared_ptr<VoiceCapture> capture = VoiceCapture::make(std::move(options));
  capture->start([weak, run, capture, then = std::move(then)](std::exception_ptr error) {
    auto self = weak.lock();
    if (!self) {
      if (!error) capture->cancel();
      return;
    }
    (*self)->captureStarted(capture, run, error);
    then();
  });
}

void VoiceCaptureModel::captureStarted(const std::shared_ptr<VoiceCapture>& capture,
                                       std::int64_t run, std::exception_ptr error) {
  if (error) {
    unpinNoteOf(*capture);
    if (generation_ == run) setState(State::unavailable(startFailureMessage(error)));
    return;
  }
  if (generation_ == run && !environment_.appLock().isLocked()) {
    capture_ = capture;
    updateBusy();
    setState(State::listening(capture->liveText()));
    startWatcher();
    return;
  }
  // Cancelled or locked while it started: the user sees nothing of it.
  const Weak weak = self_;
  capture->cancel([weak, capture] {
    if (auto self = weak.lock()) (*self)->unpinNoteOf(*capture);
  });
}

std::string VoiceCaptureModel::startFailureMessage(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const VoiceCaptureError& failure) {
    switch (failure.kind()) {
      case VoiceCaptureError::Kind::noteUnavailable:
      case VoiceCaptureError::Kind::insertModeUnavailable:
        return noteCannotTakeMessage;
      case VoiceCaptureError::Kind::noteLocked:
        return discardedMessage;
      default:
        return notStartedMessage;
    }
  } catch (...) {
    return notStartedMessage;
  }
}

void VoiceCaptureModel::pin(const std::string& noteId) {
  pinnedNoteId_ = noteId;
  environment_.setOpenNotes({noteId}, this);
}

// A start that was overtaken by a later one must not release the later one's note.
void VoiceCaptureModel::unpinNoteOf(const VoiceCapture& capture) {
  if (!capture_ && pinnedNoteId_ && pinnedNoteId_ == capture.noteId()) unpin();
}

void VoiceCaptureModel::unpin() {
  if (!pinnedNoteId_) return;
  pinnedNoteId_.reset();
  environment_.setOpenNotes({}, this);
}

// ---- watching the capture

void VoiceCaptureModel::startWatcher() {
  watcher_.reset();
  scheduleTick();
}

void VoiceCaptureModel::scheduleTick() {
  const Weak weak = self_;
  watcher_ = environment_.clock().schedule(pollInterval_, environment_.main(), [weak] {
    auto self = weak.lock();
    if (!self) return;
    VoiceCaptureModel& model = **self;
    if (!model.watcher_) return;  // cancelled
    model.scheduleTick();
    model.poll();
  });
}

void VoiceCaptureModel::poll() {
  if (!capture_) return;
  if (capture_->phase().isFinal()) return end(capture_);
  // Only a changed text is assigned, so the panel is not redrawn for nothing.
  if (state_.kind == State::Kind::listening && state_.payload != capture_->liveText())
    setState(State::listening(capture_->liveText()));
}

std::shared_ptr<VoiceCapture> VoiceCaptureModel::takeCapture() {
  watcher_.reset();
  std::shared_ptr<VoiceCapture> taken = std::exchange(capture_, nullptr);
  updateBusy();
  unpin();
  return taken;
}

bool VoiceCaptureModel::noteIsReadableAndUnlocked(const std::string& noteId) const {
  try {
    const std::optional<Note> note = environment_.store().note(noteId);
    return note && !note->isLocked;
  } catch (...) {
    return false;
  }
}

void VoiceCaptureModel::end(const std::shared_ptr<VoiceCapture>& capture) {
  if (!capture || capture != capture_) return;
  const std::shared_ptr<VoiceCapture> ended = takeCapture();
  const bool newNote = target_ && target_->kind == VoiceCapture::Target::Kind::newNote;
  const VoiceCapture::Phase& phase = ended->phase();
  switch (phase.kind) {
    case VoiceCapture::Phase::Kind::finished:
      if (newNote) openCapturedNote(phase.noteId);
      setState(State::done());
      return;
    case VoiceCapture::Phase::Kind::stoppedByInput:
      if (newNote) openCapturedNote(phase.noteId);
      setState(State::stoppedByInput());
      return;
    case VoiceCapture::Phase::Kind::failed:
      if (ended->noteId() && noteIsReadableAndUnlocked(*ended->noteId())) {
        if (newNote) openCapturedNote(*ended->noteId());
        setState(State::unavailable(stoppedUnexpectedlyMessage));
        return;
      }
      // The user already dismissed the lock message.
      if (lockSeen_ && state_.kind == State::Kind::idle) return;
      setState(State::unavailable(discardedMessage));
      return;
    default:
      setState(State::idle());
      return;
  }
}

void VoiceCaptureModel::openCapturedNote(const std::string& noteId) {
  // Showing it in an editor is not the user opening it.
  environment_.markUnrecordedOpen(noteId);
  if (!openNote || !openNote(noteId)) environment_.forgetUnrecordedOpen(noteId);
}

// ---- ending

void VoiceCaptureModel::stop(std::function<void()> done) {
  if (!capture_ || state_.kind != State::Kind::listening) {
    if (done) done();
    return;
  }
  const std::shared_ptr<VoiceCapture> capture = capture_;
  const Weak weak = self_;
  capture->stop([weak, capture, done = std::move(done)](std::optional<std::string>,
                                                        std::exception_ptr error) {
    if (error) voiceLog().error("a voice note ended with an error");
    if (auto self = weak.lock()) (*self)->end(capture);
    if (done) done();
  });
}

void VoiceCaptureModel::cancel(std::function<void()> done) {
  if (state_.kind == State::Kind::askingForModel && modelAnswer_) {
    answerModelQuestion(false);
    if (done) done();
    return;
  }
  if (capture_) {
    const std::shared_ptr<VoiceCapture> capture = takeCapture();
    setState(State::idle());
    capture->cancel([capture, done = std::move(done)] {
      if (done) done();
    });
    return;
  }
  if (isStarting_) {
    // A download already running goes on to its end; its result is ignored.
    ++generation_;
    isStarting_ = false;
    updateBusy();
    setDownloading(false);
    setState(State::idle());
  }
  if (done) done();
}

void VoiceCaptureModel::dismiss() {
  switch (state_.kind) {
    case State::Kind::unavailable:
    case State::Kind::stoppedByInput:
    case State::Kind::done:
      setState(State::idle());
      return;
    default:
      return;
  }
}

void VoiceCaptureModel::noteLockStateChanged() {
  if (!capture_ || state_.kind != State::Kind::listening || !capture_->noteId()) return;
  bool locked = false;
  try {
    const std::optional<Note> note = environment_.store().note(*capture_->noteId());
    locked = note && note->isLocked;
  } catch (...) {
    locked = false;
  }
  if (!locked) return;
  // The capture notices the lock by itself and fails; the watcher then takes it off.
  lockSeen_ = true;
  setState(State::unavailable(discardedMessage));
}

void VoiceCaptureModel::appWillLock() {
  ++generation_;
  isStarting_ = false;
  updateBusy();
  setDownloading(false);
  if (auto resume = std::exchange(modelAnswer_, nullptr)) resume(false);
  setState(State::idle());
  if (!capture_) return;
  // The lock does not wait for the cancellation.
  const std::shared_ptr<VoiceCapture> capture = takeCapture();
  environment_.main().post([capture] { capture->cancel([capture] {}); });
}

namespace {

// The English name of a locale's language ("English (United States)"), else the identifier.
std::string languageName(const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale parsed = icu::Locale::forLanguageTag(locale, status);
  if (U_FAILURE(status)) parsed = icu::Locale(locale.c_str());
  icu::UnicodeString display;
  parsed.getDisplayName(icu::Locale::getEnglish(), display);
  std::string name;
  display.toUTF8String(name);
  if (name.empty()) name = locale;
  return name;
}

}  // namespace

std::string VoiceCaptureModel::modelQuestion(const std::string& locale) {
  return "Voice notes need the speech model for " + languageName(locale) + ". Download it now?";
}

std::string VoiceCaptureModel::modelNotInstalledMessage(const std::string& locale) {
  return "Voice notes need the speech model for " + languageName(locale) + ". Install " +
         speechModelPackage + ", then try again.";
}

}  // namespace kivo
