#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "attachments/attachment_store.h"
#include "focus/capture_lock_guard.h"
#include "foundation/clock.h"
#include "foundation/error.h"
#include "foundation/main_executor.h"
#include "session/note_session.h"
#include "store/note_store.h"
#include "voice/voice_engine.h"

namespace kivo {

// Why a dictation did not end as finished. No sentence of its own for people: the application
// words its messages.
class VoiceCaptureError : public Error {
 public:
  enum class Kind {
    noteUnavailable,
    textNotApplied,
    noteLocked,
    alreadyStarted,
    notListening,
    cancelled,
    insertModeUnavailable,
    stopTimedOut,
    recordingUnreadable,
  };

  static VoiceCaptureError noteUnavailable(std::string noteId);
  static VoiceCaptureError textNotApplied(std::string noteId);
  static VoiceCaptureError noteLocked(std::string noteId);
  static VoiceCaptureError alreadyStarted();
  static VoiceCaptureError notListening();
  static VoiceCaptureError cancelled();
  static VoiceCaptureError insertModeUnavailable();
  static VoiceCaptureError stopTimedOut();
  static VoiceCaptureError recordingUnreadable();

  Kind kind() const noexcept { return kind_; }
  // The note of noteUnavailable, textNotApplied and noteLocked; empty otherwise.
  const std::string& noteId() const noexcept { return noteId_; }
  bool operator==(const VoiceCaptureError& other) const noexcept {
    return kind_ == other.kind_ && noteId_ == other.noteId_;
  }

 private:
  VoiceCaptureError(Kind kind, std::string noteId);
  Kind kind_;
  std::string noteId_;
};

// One voice dictation into one note: drives its engine, writes what is heard into the note
// through the note's session while the user speaks (a new note) or all at once at the end (an
// insert into an existing note), and attaches the recording. Main thread only; the
// asynchronous operations complete through continuations on the main executor.
class VoiceCapture : public std::enable_shared_from_this<VoiceCapture> {
 public:
  struct Target {
    enum class Kind { insert, newNote };
    Kind kind = Kind::newNote;
    std::string noteId;            // insert
    std::int64_t utf16Offset = 0;  // insert: where in the note's text the dictation goes

    static Target insert(std::string noteId, std::int64_t utf16Offset) {
      return {Kind::insert, std::move(noteId), utf16Offset};
    }
    static Target newNote() { return {}; }
    bool operator==(const Target&) const = default;
  };

  struct Phase {
    enum class Kind { finished, stoppedByInput, idle, listening, finishing, cancelled, failed };
    Kind kind = Kind::idle;
    std::string noteId;  // finished, stoppedByInput

    static Phase finished(std::string id) { return {Kind::finished, std::move(id)}; }
    static Phase stoppedByInput(std::string id) { return {Kind::stoppedByInput, std::move(id)}; }
    static Phase of(Kind kind) { return {kind, {}}; }
    bool isFinal() const noexcept {
      return kind == Kind::finished || kind == Kind::stoppedByInput || kind == Kind::cancelled ||
             kind == Kind::failed;
    }
    bool operator==(const Phase&) const = default;
  };

  using SessionProvider = std::function<std::shared_ptr<NoteSession>(const std::string& noteId)>;
  using Now = std::function<Timestamp()>;

  struct Options {
    Target target;
    NoteStore store;
    AttachmentStore attachments;
    SessionProvider sessionProvider;
    std::shared_ptr<VoiceEngine> engine;
    std::filesystem::path recordingsDirectory;  // the library's "Recordings" folder
    Now now;                                    // wall time: the note's date, the file's name
    Clock::Duration finishTimeout = std::chrono::seconds(15);
    MainExecutor* mainExecutor = nullptr;  // required
    Clock* clock = nullptr;                // time-outs; SystemClock::shared() when null
    // The user's time zone for the recording's name; ICU's default zone when empty.
    std::string timeZone;
  };

  static std::shared_ptr<VoiceCapture> make(Options options);
  ~VoiceCapture();
  VoiceCapture(const VoiceCapture&) = delete;
  VoiceCapture& operator=(const VoiceCapture&) = delete;

  // While false, an insert capture fails at start (the application's insert button reads it).
  static bool insertModeAvailable() noexcept;
  static void setInsertModeAvailable(bool available) noexcept;

  const Phase& phase() const noexcept { return phase_; }
  const std::string& liveText() const noexcept { return liveText_; }
  const std::optional<std::string>& noteId() const noexcept { return noteId_; }
  const Target& target() const noexcept { return target_; }
  // Whether any text of this capture was journaled into the note (the recording's link
  // included): a failed capture keeps that text.
  bool wroteText() const noexcept { return wroteText_; }

  // Chooses or creates the note, opens its session, prepares the recording and its lock guard,
  // starts the engine; completes with null once listening, else with the error.
  void start(std::function<void(std::exception_ptr)> done);
  // Asks the engine to finish and completes once the capture has ended: with the settled text
  // when it ended finished or stopped by its input, else with the error.
  void stop(std::function<void(std::optional<std::string> heard, std::exception_ptr)> done);
  // Stops the engine at once and ends the capture as cancelled; a new note that still holds
  // only what the capture wrote goes to the trash. Never fails.
  void cancel(std::function<void()> done = {});

  // "Voice Note yyyy-MM-dd HH.mm.m4a" of the date in the time zone (ICU's default when empty).
  static std::string recordingFileName(Timestamp date, const std::string& timeZone = {});
  // recordingsDirectory/<noteId>/fileName, the folder made; " 2", " 3", … before the extension
  // until the name is free. The note id is validated first (StoreError::invalidNoteId).
  static std::filesystem::path makeRecordingURL(const std::filesystem::path& recordingsDirectory,
                                                const std::string& noteId,
                                                const std::string& fileName);
  static std::string joinTranscript(const std::string& a, const std::string& b);

 private:
  enum class Ending { stop, input, cancel, locked };
  struct ProvisionalDraft {
    std::int64_t offset = 0;
    std::string text;
    std::int64_t revision = 0;
  };
  class Task;
  class Pump;
  struct Passkey {};

 public:
  VoiceCapture(Passkey, Options options);

 private:
  bool discarding() const noexcept {
    return ending_ == Ending::cancel || ending_ == Ending::locked;
  }
  bool running() const noexcept {
    return phase_.kind == Phase::Kind::listening || phase_.kind == Phase::Kind::finishing;
  }

  void engineStarted(std::shared_ptr<VoiceEventStream> stream, std::exception_ptr error,
                     std::function<void(std::exception_ptr)> done);
  void startFailed(std::exception_ptr error, std::function<void(std::exception_ptr)> done);
  void handle(const VoiceEvent& event);
  void streamEnded(std::exception_ptr error, std::function<void()> then);
  void beginEnding(Ending ending);
  std::shared_ptr<Task> engineStopTask();
  std::shared_ptr<Task> runEngineStop(bool graceful);
  struct Race;
  static void decide(const std::shared_ptr<Race>& race, bool timedOut, std::exception_ptr error);
  void cancelPump();
  void noteDidLock();
  void removeRecording() noexcept;
  void stopTrackingCaret() noexcept;

  // The text into the note and its finish (voice_capture_text.cpp); `handle` too.
  void commitFinal(const std::string& text);
  void showProvisional(const std::string& text);
  void commitVolatile();
  void flushPendingText();
  void applyText(const std::string& piece, std::int64_t at, std::int64_t length);
  std::optional<NoteSession::FollowUp> writeChange(const std::string& piece, std::int64_t at,
                                                   std::int64_t length);
  void finishNote();
  void finishNoteFailed(std::exception_ptr error);
  bool lockHandlingBegan() const;

  Phase phase_;
  std::string liveText_;
  std::optional<std::string> noteId_;
  const Target target_;
  const NoteStore store_;
  const AttachmentStore attachments_;
  const SessionProvider sessionProvider_;
  const std::shared_ptr<VoiceEngine> engine_;
  const std::filesystem::path recordingsDirectory_;
  const Now now_;
  const Clock::Duration finishTimeout_;
  MainExecutor& main_;
  Clock& clock_;
  const std::string timeZone_;
  std::optional<Ending> ending_;
  bool isStarting_ = false;
  std::shared_ptr<CaptureLockGuard> lockGuard_;
  std::exception_ptr failure_;
  std::shared_ptr<NoteSession> session_;
  std::optional<std::filesystem::path> recording_;
  std::string heard_;
  std::string volatile_;
  std::optional<ProvisionalDraft> provisionalDraft_;
  std::string pendingNoteText_;
  std::string createdText_;
  std::shared_ptr<Pump> pump_;
  std::shared_ptr<Task> engineStop_;
  // Insert target: the caret offset, moved along by the session's other edits meanwhile.
  std::int64_t caret_ = 0;
  std::optional<NoteSession::ListenerToken> caretListener_;
  bool wroteText_ = false;
};

}  // namespace kivo
