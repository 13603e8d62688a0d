#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/snapshot_writing.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "foundation/timestamp.h"
#include "session/note_session.h"

namespace kivo {

// Turns the text of one open note into history snapshots: 15 minutes after the last edit, and
// once more when the session is retired. Main thread only.
class SnapshotRecorder : public std::enable_shared_from_this<SnapshotRecorder> {
 public:
  static constexpr std::chrono::seconds idleDelay{900};

  // Remembers the session's current text as already in the history and starts listening to
  // its edits. The idle wait runs on `clock`'s continuous time and ends on `main`; `now` dates
  // each snapshot.
  static std::shared_ptr<SnapshotRecorder> make(std::shared_ptr<NoteSession> session,
                                                std::shared_ptr<const SnapshotWriting> writer,
                                                Clock& clock, MainExecutor& main,
                                                std::function<Timestamp()> now);

  struct Passkey {
   private:
    Passkey() = default;
    friend class SnapshotRecorder;
  };
  SnapshotRecorder(Passkey, std::shared_ptr<NoteSession> session,
                   std::shared_ptr<const SnapshotWriting> writer, Clock& clock, MainExecutor& main,
                   std::function<Timestamp()> now);
  ~SnapshotRecorder();
  SnapshotRecorder(const SnapshotRecorder&) = delete;
  SnapshotRecorder& operator=(const SnapshotRecorder&) = delete;

  // Records the session's text at once (unless both it and the last recorded text are empty);
  // the writer skips a text its latest snapshot already holds.
  void recordNow();
  // Ends the recorder for good: no more idle waits, activities or recordNow.
  void stop();

  const std::string& lastSeen() const noexcept { return lastSeen_; }
  bool isStopped() const noexcept { return stopped_; }

 private:
  void scheduleIdle();
  void idleEnded();
  void record();

  std::shared_ptr<NoteSession> session_;
  std::shared_ptr<const SnapshotWriting> writer_;
  Clock& clock_;
  MainExecutor& main_;
  std::function<Timestamp()> now_;
  std::optional<NoteSession::ListenerToken> listener_;
  bool stopped_ = false;
  std::string lastSeen_;
  Timer idleTask_;
};

}  // namespace kivo
