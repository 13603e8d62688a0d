#include "session/snapshot_recorder.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "foundation/log.h"
#include "foundation/text_normalization.h"

namespace kivo {

namespace {

// The unqualified name of the error's type: its message might quote a locked note's text.
std::string typeName(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

std::shared_ptr<SnapshotRecorder> SnapshotRecorder::make(
    std::shared_ptr<NoteSession> session, std::shared_ptr<const SnapshotWriting> writer,
    Clock& clock, MainExecutor& main, std::function<Timestamp()> now) {
  auto recorder = std::make_shared<SnapshotRecorder>(
      Passkey{}, std::move(session), std::move(writer), clock, main, std::move(now));
  std::weak_ptr<SnapshotRecorder> weak = recorder;
  recorder->listener_ =
      recorder->session_->addActivityListener([weak](const NoteSession::Activity& activity) {
        if (activity.kind != NoteSession::Activity::Kind::edited) return;
        if (auto self = weak.lock()) self->scheduleIdle();
      });
  return recorder;
}

SnapshotRecorder::SnapshotRecorder(Passkey, std::shared_ptr<NoteSession> session,
                                   std::shared_ptr<const SnapshotWriting> writer, Clock& clock,
                                   MainExecutor& main, std::function<Timestamp()> now)
    : session_(std::move(session)),
      writer_(std::move(writer)),
      clock_(clock),
      main_(main),
      now_(std::move(now)),
      lastSeen_(session_->text()) {}

SnapshotRecorder::~SnapshotRecorder() {
  idleTask_.cancel();
  if (listener_) session_->removeListener(*listener_);
}

void SnapshotRecorder::scheduleIdle() {
  if (stopped_) return;
  std::weak_ptr<SnapshotRecorder> weak = weak_from_this();
  // Assigning cancels the previous wait, so each edit starts the 15 minutes again.
  idleTask_ = clock_.schedule(idleDelay, main_, [weak] {
    if (auto self = weak.lock()) self->idleEnded();
  });
}

void SnapshotRecorder::idleEnded() {
  idleTask_.detach();
  if (stopped_) return;
  if (!TextNormalization::isIdentical(lastSeen_, session_->text())) record();
}

void SnapshotRecorder::recordNow() {
  if (stopped_) return;
  idleTask_.cancel();
  if (session_->text().empty() && lastSeen_.empty()) return;
  record();
}

void SnapshotRecorder::stop() {
  stopped_ = true;
  idleTask_.cancel();
  if (listener_) {
    session_->removeListener(*listener_);
    listener_.reset();
  }
}

void SnapshotRecorder::record() {
  const std::string noteId = session_->noteId();
  std::string text = session_->text();
  try {
    writer_->writeSnapshot(noteId, text, now_());
    lastSeen_ = std::move(text);
  } catch (const std::exception& error) {
    Log("session").error("note " + noteId + ": snapshot not recorded (" + typeName(error) + ")");
  }
}

}  // namespace kivo
