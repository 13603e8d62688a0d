#include "voice/voice_capture.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "db/store_error.h"
#include "foundation/log.h"
#include "foundation/text_offsets.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

const Log& voiceLog() { return Log::of("voice"); }

std::int64_t utf16Length(std::string_view text) {
  return TextOffsets::utf16Offset(static_cast<std::int64_t>(text.size()), text);
}

// Where a position ends up after a change: moved by every edit before it; inside a replaced run,
// at the end of what replaced it.
std::int64_t mapThrough(std::int64_t offset, const ChangeSet& changes) {
  std::int64_t base = 0;
  std::int64_t shift = 0;
  for (const auto& section : changes.sections) {
    if (const auto* retain = std::get_if<ChangeSet::Retain>(&section)) {
      base += retain->count;
      continue;
    }
    const auto& replace = std::get<ChangeSet::Replace>(section);
    if (base > offset) break;
    const std::int64_t inserted = utf16Length(replace.insert);
    if (base + replace.deleteLength <= offset) {
      shift += inserted - replace.deleteLength;
    } else {
      return base + shift + inserted;
    }
    base += replace.deleteLength;
  }
  return offset + shift;
}

void removeFolderIfEmpty(const fs::path& folder) noexcept {
  std::error_code ec;
  if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
}

}  // namespace

// ---- errors

VoiceCaptureError::VoiceCaptureError(Kind kind, std::string noteId)
    : Error([&] {
        static constexpr const char* kNames[] = {"the note is unavailable",
                                                 "the text could not be written",
                                                 "the note is locked",
                                                 "the voice note has already started",
                                                 "the voice note is not listening",
                                                 "the voice note was cancelled",
                                                 "inserting a voice note is unavailable",
                                                 "the voice engine did not stop in time",
                                                 "the recording is unreadable"};
        std::string message = std::string("Voice note: ") + kNames[static_cast<int>(kind)];
        if (!noteId.empty()) message += " (note " + noteId + ")";
        return message + ".";
      }()),
      kind_(kind),
      noteId_(std::move(noteId)) {}

VoiceCaptureError VoiceCaptureError::noteUnavailable(std::string id) {
  return {Kind::noteUnavailable, std::move(id)};
}
VoiceCaptureError VoiceCaptureError::textNotApplied(std::string id) {
  return {Kind::textNotApplied, std::move(id)};
}
VoiceCaptureError VoiceCaptureError::noteLocked(std::string id) {
  return {Kind::noteLocked, std::move(id)};
}
VoiceCaptureError VoiceCaptureError::alreadyStarted() { return {Kind::alreadyStarted, {}}; }
VoiceCaptureError VoiceCaptureError::notListening() { return {Kind::notListening, {}}; }
VoiceCaptureError VoiceCaptureError::cancelled() { return {Kind::cancelled, {}}; }
VoiceCaptureError VoiceCaptureError::insertModeUnavailable() {
  return {Kind::insertModeUnavailable, {}};
}
VoiceCaptureError VoiceCaptureError::stopTimedOut() { return {Kind::stopTimedOut, {}}; }
VoiceCaptureError VoiceCaptureError::recordingUnreadable() {
  return {Kind::recordingUnreadable, {}};
}

// ---- main-thread tasks

// Work that completes once on the main thread; waiters run after it, each as a task of its own.
class VoiceCapture::Task {
 public:
  explicit Task(MainExecutor& main) : main_(main) {}
  void then(std::function<void()> waiter) {
    if (done_) {
      main_.post(std::move(waiter));
    } else {
      waiters_.push_back(std::move(waiter));
    }
  }
  void complete() {
    if (done_) return;
    done_ = true;
    for (auto& waiter : waiters_) main_.post(std::move(waiter));
    waiters_.clear();
  }

 private:
  MainExecutor& main_;
  bool done_ = false;
  std::vector<std::function<void()>> waiters_;
};

// Reads the engine's stream on the main thread. A cancelled pump reads no further and ends as if
// the stream had ended normally.
class VoiceCapture::Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(std::shared_ptr<VoiceEventStream> stream, MainExecutor& main,
       std::weak_ptr<VoiceCapture> capture)
      : stream_(std::move(stream)),
        main_(main),
        capture_(std::move(capture)),
        done_(std::make_shared<Task>(main)) {}

  void begin() {
    std::weak_ptr<Pump> weak = weak_from_this();
    MainExecutor* main = &main_;
    stream_->onAvailable([weak, main] {
      auto pump = weak.lock();
      if (!pump || pump->posted_.exchange(true)) return;
      main->post([weak] {
        if (auto live = weak.lock()) live->drain();
      });
    });
  }
  void cancel() {
    cancelled_ = true;
    std::weak_ptr<Pump> weak = weak_from_this();
    main_.post([weak] {
      if (auto live = weak.lock()) live->drain();
    });
  }
  const std::shared_ptr<Task>& done() const noexcept { return done_; }

 private:
  void drain() {
    posted_ = false;
    while (!ended_) {
      if (cancelled_) return end(nullptr);
      std::optional<VoiceEventStream::Element> element = stream_->next();
      if (!element) return;
      if (element->isEnd()) return end(element->error);
      if (auto capture = capture_.lock()) capture->handle(*element->event);
    }
  }
  void end(std::exception_ptr error) {
    ended_ = true;
    stream_->onAvailable(nullptr);
    auto done = done_;
    if (auto capture = capture_.lock()) {
      capture->streamEnded(std::move(error), [done] { done->complete(); });
    } else {
      done->complete();
    }
  }

  std::shared_ptr<VoiceEventStream> stream_;
  MainExecutor& main_;
  std::weak_ptr<VoiceCapture> capture_;
  std::shared_ptr<Task> done_;
  std::atomic<bool> posted_{false};
  bool cancelled_ = false;
  bool ended_ = false;
};

// ---- the object

namespace {
// Behind functions: a data member would be copied into an executable apart from the library's.
std::atomic<bool> insertMode{true};
}  // namespace

bool VoiceCapture::insertModeAvailable() noexcept { return insertMode; }
void VoiceCapture::setInsertModeAvailable(bool available) noexcept { insertMode = available; }

std::shared_ptr<VoiceCapture> VoiceCapture::make(Options options) {
  return std::make_shared<VoiceCapture>(Passkey{}, std::move(options));
}

VoiceCapture::VoiceCapture(Passkey, Options options)
    : target_(std::move(options.target)),
      store_(std::move(options.store)),
      attachments_(std::move(options.attachments)),
      sessionProvider_(std::move(options.sessionProvider)),
      engine_(std::move(options.engine)),
      recordingsDirectory_(std::move(options.recordingsDirectory)),
      now_(std::move(options.now)),
      finishTimeout_(options.finishTimeout),
      main_(*options.mainExecutor),
      clock_(options.clock ? *options.clock : SystemClock::shared()),
      timeZone_(std::move(options.timeZone)) {}

VoiceCapture::~VoiceCapture() {
  stopTrackingCaret();
  if (phase_.kind == Phase::Kind::listening && !engineStop_ && lockGuard_) {
    // Dropped while listening: the engine and the recording are cleaned up off the main thread;
    // what fails is left to the launch's recovery.
    lockGuard_->markDropped();
    auto guard = lockGuard_;
    auto engine = engine_;
    std::optional<fs::path> recording = recording_;
    engine_->cancel([engine, guard, recording] {
      try {
        guard->discardDroppedRecording();
      } catch (...) {
        voiceLog().error(
            "a dropped voice capture's recording could not be removed; the launch retries");
      }
      guard->end();
      if (recording) removeFolderIfEmpty(recording->parent_path());
    });
  } else if (lockGuard_) {
    lockGuard_->end();
  }
}

std::string VoiceCapture::joinTranscript(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

std::string VoiceCapture::recordingFileName(Timestamp date, const std::string& timeZone) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale posix("en_US_POSIX");
  icu::SimpleDateFormat format(icu::UnicodeString("yyyy-MM-dd HH.mm"), posix, status);
  std::unique_ptr<icu::TimeZone> zone(
      timeZone.empty() ? icu::TimeZone::createDefault()
                       : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
  auto* calendar = new icu::GregorianCalendar(*zone, posix, status);
  format.adoptCalendar(calendar);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  icu::UnicodeString text;
  format.format(static_cast<UDate>(millis), text);
  std::string out;
  text.toUTF8String(out);
  return "Voice Note " + out + ".m4a";
}

fs::path VoiceCapture::makeRecordingURL(const fs::path& recordingsDirectory,
                                        const std::string& noteId, const std::string& fileName) {
  NoteStore::requireValidNoteId(noteId);
  const fs::path folder = recordingsDirectory / noteId;
  fs::create_directories(folder);
  const fs::path name(fileName);
  fs::path url = folder / name;
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(url, ec)); ++n) {
    url = folder / (name.stem().string() + " " + std::to_string(n) + name.extension().string());
  }
  return url;
}

// ---- starting

void VoiceCapture::start(std::function<void(std::exception_ptr)> done) {
  auto finish = [this, done](std::exception_ptr error) {
    isStarting_ = false;
    main_.post([done, error] {
      if (done) done(error);
    });
  };
  if (phase_.kind != Phase::Kind::idle || isStarting_) {
    main_.post([done] {
      if (done) done(std::make_exception_ptr(VoiceCaptureError::alreadyStarted()));
    });
    return;
  }
  isStarting_ = true;
  const Timestamp date = now_();
  std::string id;
  try {
    if (target_.kind == Target::Kind::insert) {
      if (!insertModeAvailable()) {
        phase_ = Phase::of(Phase::Kind::failed);
        throw VoiceCaptureError::insertModeUnavailable();
      }
      std::optional<Note> note = store_.note(target_.noteId);
      if (!note || note->deletedAt || note->isLocked) {
        phase_ = Phase::of(Phase::Kind::failed);
        throw VoiceCaptureError::noteUnavailable(target_.noteId);
      }
      id = note->id;
    } else {
      id = store_.createNote("", date, CaptureSource::voice).id;
    }
  } catch (...) {
    return finish(std::current_exception());
  }
  noteId_ = id;
  try {
    session_ = sessionProvider_(id);
    if (target_.kind == Target::Kind::insert) {
      caret_ = target_.utf16Offset;
      std::weak_ptr<VoiceCapture> weak = weak_from_this();
      caretListener_ = session_->addTextListener([weak](const std::string&, const ChangeSet& c) {
        if (auto capture = weak.lock()) capture->caret_ = mapThrough(capture->caret_, c);
      });
    }
    recording_ = makeRecordingURL(recordingsDirectory_, id, recordingFileName(date, timeZone_));
    std::weak_ptr<VoiceCapture> weak = weak_from_this();
    MainExecutor* main = &main_;
    try {
      lockGuard_ = CaptureLockGuard::create(id, *recording_, store_,
                                            target_.kind == Target::Kind::newNote, [weak, main] {
                                              main->post([weak] {
                                                if (auto capture = weak.lock())
                                                  capture->noteDidLock();
                                              });
                                            });
    } catch (const StoreError& error) {
      if (error.kind() == StoreError::Kind::noteLocked) throw VoiceCaptureError::noteLocked(id);
      throw;
    }
    std::weak_ptr<VoiceEngine> weakEngine = engine_;
    engine_->start(*recording_,
                   [weak, weakEngine, main, done](std::shared_ptr<VoiceEventStream> stream,
                                                  std::exception_ptr error) {
                     main->post([weak, weakEngine, stream, error, done] {
                       if (auto capture = weak.lock())
                         return capture->engineStarted(stream, error, done);
                       // Released while starting: nobody listens, so the run stops at once.
                       if (auto engine = weakEngine.lock(); engine && stream) engine->cancel([] {});
                     });
                   });
  } catch (...) {
    startFailed(std::current_exception(), done);
  }
}

void VoiceCapture::engineStarted(std::shared_ptr<VoiceEventStream> stream, std::exception_ptr error,
                                 std::function<void(std::exception_ptr)> done) {
  if (error || !stream) {
    return startFailed(error ? error : std::make_exception_ptr(VoiceCaptureError::notListening()),
                       done);
  }
  if (lockGuard_->lockStarted()) {
    // Locked while the engine started: stop it, then fail.
    std::weak_ptr<VoiceCapture> weak = weak_from_this();
    const std::string id = *noteId_;
    engineStopTask()->then([weak, done, id] {
      if (auto capture = weak.lock()) {
        capture->startFailed(std::make_exception_ptr(VoiceCaptureError::noteLocked(id)), done);
      }
    });
    return;
  }
  phase_ = Phase::of(Phase::Kind::listening);
  pump_ = std::make_shared<Pump>(std::move(stream), main_, weak_from_this());
  pump_->begin();
  isStarting_ = false;
  main_.post([done] {
    if (done) done(nullptr);
  });
}

void VoiceCapture::startFailed(std::exception_ptr error,
                               std::function<void(std::exception_ptr)> done) {
  bool lockBegan = false;
  if (lockGuard_) {
    lockBegan = lockGuard_->lockStarted();
    lockGuard_->end();
  }
  stopTrackingCaret();
  if (target_.kind == Target::Kind::newNote && !lockBegan && noteId_) {
    try {
      store_.discardUntouchedCapture(*noteId_, "", now_());
    } catch (...) {
      voiceLog().error("note " + *noteId_ + ": could not trash the unused voice note");
    }
  }
  removeRecording();
  phase_ = Phase::of(Phase::Kind::failed);
  isStarting_ = false;
  main_.post([done, error] {
    if (done) done(error);
  });
}

// ---- the stream and the ending

void VoiceCapture::streamEnded(std::exception_ptr error, std::function<void()> then) {
  if (discarding() || !running()) return then();
  if (error && !failure_) failure_ = error;
  std::weak_ptr<VoiceCapture> weak = weak_from_this();
  engineStopTask()->then([weak, then] {
    if (auto capture = weak.lock()) {
      if (!capture->discarding() && capture->running()) capture->finishNote();
    }
    then();
  });
}

void VoiceCapture::beginEnding(Ending ending) {
  phase_ = Phase::of(Phase::Kind::finishing);
  ending_ = ending;
  if (!engineStop_) engineStop_ = runEngineStop(true);
}

std::shared_ptr<VoiceCapture::Task> VoiceCapture::engineStopTask() {
  if (!engineStop_) engineStop_ = runEngineStop(false);
  return engineStop_;
}

// The graceful finish: the first of the engine's answer and the time-out decides. Only the
// clock's timer holds the race; what the engine holds refers to it weakly, so an engine that
// never answers keeps nothing of the capture alive.
struct VoiceCapture::Race {
  bool decided = false;
  Timer timer;
  std::stop_source finisher;
  std::shared_ptr<Task> task;
  std::weak_ptr<VoiceCapture> capture;
  std::shared_ptr<VoiceEngine> engine;
  MainExecutor* main = nullptr;
  Clock* clock = nullptr;
  Clock::Duration timeout{};
};

std::shared_ptr<VoiceCapture::Task> VoiceCapture::runEngineStop(bool graceful) {
  auto task = std::make_shared<Task>(main_);
  MainExecutor* main = &main_;
  if (!graceful) {
    std::weak_ptr<Task> weakTask = task;
    engine_->cancel([main, weakTask] {
      main->post([weakTask] {
        if (auto live = weakTask.lock()) live->complete();
      });
    });
    return task;
  }
  auto race = std::make_shared<Race>();
  race->task = task;
  race->capture = weak_from_this();
  race->engine = engine_;
  race->main = main;
  race->clock = &clock_;
  race->timeout = finishTimeout_;
  race->timer = clock_.schedule(finishTimeout_, main_, [race] { decide(race, true, nullptr); });
  std::weak_ptr<Race> weakRace = race;
  engine_->finish(race->finisher.get_token(), [main, weakRace](std::exception_ptr error) {
    main->post([weakRace, error] {
      if (auto live = weakRace.lock()) decide(live, false, error);
    });
  });
  return task;
}

void VoiceCapture::decide(const std::shared_ptr<Race>& race, bool timedOut,
                          std::exception_ptr error) {
  if (race->decided) return;
  race->decided = true;
  race->timer.cancel();
  auto capture = race->capture.lock();
  if (!timedOut) {
    if (error && capture && !capture->failure_) capture->failure_ = error;
    return race->task->complete();
  }
  voiceLog().error("voice: the engine did not finish in time; it is stopped");
  if (capture && !capture->failure_) {
    capture->failure_ = std::make_exception_ptr(VoiceCaptureError::stopTimedOut());
  }
  race->finisher.request_stop();
  if (capture) {
    capture->commitVolatile();
    capture->cancelPump();
  }
  // The cancel is bounded by the same time-out; one that never answers is left behind.
  std::shared_ptr<Task> task = race->task;
  std::weak_ptr<Task> weakTask = task;
  auto deadline = std::make_shared<Timer>(
      race->clock->schedule(race->timeout, *race->main, [task] { task->complete(); }));
  MainExecutor* main = race->main;
  race->engine->cancel([main, weakTask, deadline] {
    main->post([weakTask, deadline] {
      deadline->cancel();
      if (auto live = weakTask.lock()) live->complete();
    });
  });
}

void VoiceCapture::cancelPump() {
  if (pump_) pump_->cancel();
}

void VoiceCapture::stop(
    std::function<void(std::optional<std::string> heard, std::exception_ptr)> done) {
  auto answer = [this, done] {
    std::optional<std::string> heard;
    std::exception_ptr error;
    switch (phase_.kind) {
      case Phase::Kind::finished:
      case Phase::Kind::stoppedByInput:
        heard = heard_;
        break;
      case Phase::Kind::cancelled:
        error = std::make_exception_ptr(VoiceCaptureError::cancelled());
        break;
      default:
        error = failure_ ? failure_ : std::make_exception_ptr(VoiceCaptureError::notListening());
    }
    if (done) done(std::move(heard), error);
  };
  switch (phase_.kind) {
    case Phase::Kind::idle:
    case Phase::Kind::cancelled:
    case Phase::Kind::failed:
      return main_.post(answer);
    case Phase::Kind::listening:
      if (!ending_) beginEnding(Ending::stop);
      break;
    default:
      break;
  }
  auto self = shared_from_this();
  auto afterPump = [self, answer] {
    if (self->pump_) {
      self->pump_->done()->then(answer);
    } else {
      answer();
    }
  };
  if (engineStop_) {
    engineStop_->then(afterPump);
  } else {
    afterPump();
  }
}

void VoiceCapture::cancel(std::function<void()> done) {
  if (!running() || discarding()) {
    if (done) main_.post(done);
    return;
  }
  ending_ = Ending::cancel;
  auto self = shared_from_this();
  auto finish = [self, done] {
    if (self->target_.kind == Target::Kind::newNote && self->noteId_ && self->session_) {
      try {
        self->flushPendingText();
        self->session_->flush();
        std::string expected = self->createdText_;
        if (self->provisionalDraft_ &&
            self->provisionalDraft_->revision == self->session_->revision()) {
          expected += self->provisionalDraft_->text;
        }
        self->store_.discardUntouchedCapture(*self->noteId_, expected, self->now_());
      } catch (...) {
        voiceLog().error("note " + *self->noteId_ + ": cancelling the voice note failed");
      }
    }
    self->removeRecording();
    self->stopTrackingCaret();
    if (self->lockGuard_) self->lockGuard_->end();
    self->volatile_.clear();
    self->liveText_ = self->heard_;
    self->phase_ = Phase::of(Phase::Kind::cancelled);
    if (done) done();
  };
  engineStopTask()->then([self, finish] {
    if (self->pump_) {
      self->pump_->cancel();
      self->pump_->done()->then(finish);
    } else {
      finish();
    }
  });
}

void VoiceCapture::noteDidLock() {
  const bool acts = phase_.kind == Phase::Kind::idle || running();
  if (!acts || discarding() || !noteId_) return;
  ending_ = Ending::locked;
  std::exception_ptr cleanup = lockGuard_ ? lockGuard_->cleanupError() : nullptr;
  failure_ = cleanup ? cleanup : std::make_exception_ptr(VoiceCaptureError::noteLocked(*noteId_));
  heard_.clear();
  volatile_.clear();
  liveText_.clear();
  pendingNoteText_.clear();
  createdText_.clear();
  if (phase_.kind == Phase::Kind::idle) return;
  auto self = shared_from_this();
  auto finish = [self] {
    if (self->lockGuard_) {
      if (self->lockGuard_->isCleaned()) self->removeRecording();
      self->lockGuard_->end();
    }
    self->stopTrackingCaret();
    self->phase_ = Phase::of(Phase::Kind::failed);
  };
  engineStopTask()->then([self, finish] {
    if (self->pump_) {
      self->pump_->cancel();
      self->pump_->done()->then(finish);
    } else {
      finish();
    }
  });
}

void VoiceCapture::removeRecording() noexcept {
  if (!recording_) return;
  std::error_code ec;
  fs::remove(*recording_, ec);
  removeFolderIfEmpty(recording_->parent_path());
  recording_.reset();
}

void VoiceCapture::stopTrackingCaret() noexcept {
  if (caretListener_ && session_) session_->removeListener(*caretListener_);
  caretListener_.reset();
}

}  // namespace kivo
