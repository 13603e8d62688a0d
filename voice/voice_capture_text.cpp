// The dictation's text in the note: settled and provisional results written through the lock
// guard as the user's own edits are, and the note finished with the recording's link.
#include <algorithm>

#include "attachments/attachment_markdown.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/log.h"
#include "foundation/text_offsets.h"
#include "foundation/uuid_text.h"
#include "voice/voice_capture.h"

namespace kivo {
namespace {

const Log& voiceLog() { return Log::of("voice"); }

// Session edits count UTF-16 code units while strings hold UTF-8 bytes, so size() can't serve as
// an offset: "é" is two bytes but one unit, an emoji four bytes and two units.
std::int64_t utf16Length(std::string_view text) {
  return TextOffsets::utf16Offset(static_cast<std::int64_t>(text.size()), text);
}

// White space and line breaks of any script, as a recognizer may put them at either end.
std::string trimmed(std::string_view text) {
  return std::string(kivo::trimmed(text, isWhitespaceScalar));
}

// Rethrows because an exception_ptr reveals its type only that way; null and any other exception
// type answer false.
template <class T>
bool holds(const std::exception_ptr& error, VoiceCaptureError::Kind kind) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const VoiceCaptureError& e) {
    return e.kind() == kind;
  } catch (...) {
  }
  return false;
}

bool isNoteLocked(const std::exception_ptr& error) {
  return holds<VoiceCaptureError>(error, VoiceCaptureError::Kind::noteLocked);
}

}  // namespace

// ---- text into the note

void VoiceCapture::handle(const VoiceEvent& event) {
  // Results are still taken while finishing, since the engine delivers its last settled text then;
  // after a cancel, a lock or a final phase they are dropped.
  if (discarding() || !running()) return;
  if (event.kind != VoiceEvent::Kind::transcript) {
    if (phase_.kind == Phase::Kind::listening && !ending_) beginEnding(Ending::input);
    return;
  }
  const std::string text = trimmed(event.update.text);
  if (event.update.isFinal) {
    // An empty final result leaves volatile_ alone, so the last provisional text can still be
    // settled by commitVolatile.
    if (!text.empty()) {
      volatile_.clear();
      commitFinal(text);
    }
  } else if (!text.empty()) {
    volatile_ = text;
    showProvisional(text);
  }
  liveText_ = joinTranscript(heard_, volatile_);
}

void VoiceCapture::commitFinal(const std::string& text) {
  heard_ = joinTranscript(heard_, text);
  // An insert only gathers heard_ here; finishNote writes it in one piece.
  if (target_.kind == Target::Kind::insert) return;
  // Pieces after the first bring their own separator: "Hello", then " world".
  std::string piece = createdText_.empty() ? text : " " + text;
  if (provisionalDraft_ && session_) {
    // An equal revision proves that nothing was edited since the provisional run was written, so
    // its offset and length still mark exactly that run. Otherwise replacing it could overwrite
    // someone else's text.
    if (provisionalDraft_->revision == session_->revision()) {
      // A run placed after the user's own text carries its separating space; so does the
      // settled text that replaces it.
      if (createdText_.empty() && provisionalDraft_->offset > 0) piece = " " + text;
      try {
        applyText(piece, provisionalDraft_->offset, utf16Length(provisionalDraft_->text));
        provisionalDraft_.reset();
        createdText_ += piece;
        return;
      } catch (...) {
        // Then it goes to the end, as after someone else's edit.
      }
    }
    provisionalDraft_.reset();
    if (createdText_.empty() && !session_->text().empty()) piece = " " + text;
  }
  // createdText_ grows even if the write below fails, so the next piece still gets its space; the
  // unwritten text waits in pendingNoteText_, in order.
  createdText_ += piece;
  pendingNoteText_ += piece;
  flushPendingText();
}

void VoiceCapture::showProvisional(const std::string& text) {
  if (target_.kind != Target::Kind::newNote || !session_) return;
  // Settled text goes first. While some of it is still waiting, nothing provisional is shown, or
  // it would land ahead of words spoken earlier.
  flushPendingText();
  if (!pendingNoteText_.empty()) return;
  std::string piece = createdText_.empty() ? text : " " + text;
  const std::int64_t end = utf16Length(session_->text());
  std::int64_t at = end;
  std::int64_t length = 0;
  if (provisionalDraft_ && provisionalDraft_->revision == session_->revision()) {
    if (provisionalDraft_->text == piece) return;
    at = provisionalDraft_->offset;
    length = utf16Length(provisionalDraft_->text);
  } else if (provisionalDraft_) {
    provisionalDraft_.reset();
    if (createdText_.empty() && !session_->text().empty()) piece = " " + text;
  }
  try {
    applyText(piece, at, length);
    // The revision is read after the write, so the capture's own change doesn't make the draft
    // look stale. With "hel" at 10, a following "hello" replaces 3 units at 10.
    provisionalDraft_ = ProvisionalDraft{at, piece, session_->revision()};
  } catch (...) {
    voiceLog().error("note " + *noteId_ + ": a provisional voice result was not journaled");
    // The first failure is kept, and finishNote ends as failed because of it even when the rest
    // gets written.
    if (!failure_) failure_ = std::current_exception();
    if (phase_.kind == Phase::Kind::listening && (!lockGuard_ || !lockGuard_->lockStarted())) {
      beginEnding(Ending::stop);
    }
  }
}

// Settles the words the engine never finalized, so a provisional tail isn't lost at the end of a
// run.
void VoiceCapture::commitVolatile() {
  if (discarding() || volatile_.empty()) return;
  const std::string text = std::exchange(volatile_, std::string());
  commitFinal(text);
}

// Appends the waiting text at the end of the note and never passes a failure on. A lock discards
// the text; after any other failure it stays for the next flush, so callers check pendingNoteText_
// to learn whether it was written.
void VoiceCapture::flushPendingText() {
  if (pendingNoteText_.empty() || !session_) return;
  try {
    applyText(pendingNoteText_, utf16Length(session_->text()), 0);
    pendingNoteText_.clear();
  } catch (...) {
    if (isNoteLocked(std::current_exception())) {
      pendingNoteText_.clear();
    } else if (!lockGuard_ || !lockGuard_->lockStarted()) {
      voiceLog().error("note " + *noteId_ + ": a voice result was not journaled yet");
    }
  }
}

// Replaces `length` UTF-16 units at `at` with the piece, under the lock guard; returning normally
// means the change was written. If the guard yields no result, or writeChange finds the note
// locked, it completes the lock cleanup and throws noteLocked.
void VoiceCapture::applyText(const std::string& piece, std::int64_t at, std::int64_t length) {
  if (!lockGuard_) throw VoiceCaptureError::noteLocked(session_->noteId());
  const std::string id = session_->noteId();
  auto action = lockGuard_->performWhileActive([&] { return writeChange(piece, at, length); });
  if (action && *action) {
    // The follow-up runs only after performWhileActive has returned.
    if (**action) (**action)();
    return;
  }
  try {
    lockGuard_->completeLockCleanup();
  } catch (...) {
    voiceLog().error("note " + id + ": removing the voice recording after a lock failed");
    throw;
  }
  throw VoiceCaptureError::noteLocked(id);
}

// Answers nullopt only for a locked note and throws for other refusals. The change covers the
// whole text: with 10 units, at 4 and length 3, it is retain 4, replace 3, retain 3; retains of
// zero length are left out.
std::optional<NoteSession::FollowUp> VoiceCapture::writeChange(const std::string& piece,
                                                               std::int64_t at,
                                                               std::int64_t length) {
  const std::string& id = session_->noteId();
  std::optional<Note> note = store_.note(id);
  if (!note) throw VoiceCaptureError::noteUnavailable(id);
  if (note->isLocked) return std::nullopt;
  if (!session_->acceptsEdits()) throw VoiceCaptureError::textNotApplied(id);
  const std::int64_t count = utf16Length(session_->text());
  ChangeSet changes;
  if (at >= 1) changes.sections.push_back(ChangeSet::Retain{at});
  changes.sections.push_back(ChangeSet::Replace{length, piece});
  if (at + length < count) changes.sections.push_back(ChangeSet::Retain{count - at - length});
  auto [result, followUp] = session_->receive(newUUIDText(), session_->revision(), changes);
  if (result.kind != ApplyResult::Kind::acked) throw VoiceCaptureError::textNotApplied(id);
  lockGuard_->markJournalWritten();
  wroteText_ = true;
  // A missing follow-up becomes an empty function, because nullopt already means locked.
  return followUp ? std::move(followUp) : NoteSession::FollowUp([] {});
}

// ---- finishing the note

bool VoiceCapture::lockHandlingBegan() const { return lockGuard_ && lockGuard_->lockStarted(); }

void VoiceCapture::finishNote() {
  commitVolatile();
  volatile_.clear();
  liveText_ = heard_;
  if (!noteId_ || !session_) {
    phase_ = Phase::of(Phase::Kind::failed);
    return;
  }
  const std::string id = *noteId_;
  // The caret stays where the session's edits put it; the capture's own write moves nothing.
  stopTrackingCaret();
  try {
    if (!session_->acceptsEdits() && !lockHandlingBegan()) session_->flush();
    flushPendingText();
    // flushPendingText swallows its errors, so leftover text is the sign that it failed. A lock
    // empties that text instead, hence the separate check that follows.
    if (!pendingNoteText_.empty()) throw VoiceCaptureError::textNotApplied(id);
    if (lockHandlingBegan()) throw VoiceCaptureError::noteLocked(id);
    const bool usable = recording_ && engine_->isUsableRecording(*recording_);
    std::optional<std::string> link;
    if (usable) link = AttachmentMarkdown::link(attachments_.addFile(*recording_, id));
    if (target_.kind == Target::Kind::insert) {
      std::string text = heard_;
      if (link) text = text.empty() ? *link : text + "\n" + *link;
      if (!text.empty()) {
        const std::string& current = session_->text();
        const std::int64_t length = utf16Length(current);
        std::int64_t at = std::clamp<std::int64_t>(caret_, 0, length);
        // Never between the halves of a surrogate pair.
        if (!TextOffsets::isScalarBoundary(at, current)) --at;
        const std::int64_t byte = TextOffsets::utf8Offset(at, current);
        // Keeps the link from running into text that follows on the same line; at < length also
        // keeps the index within the string.
        if (link && at < length && current[byte] != '\n') text += "\n";
        try {
          applyText(text, at, 0);
        } catch (const VoiceCaptureError& error) {
          if (error.kind() != VoiceCaptureError::Kind::textNotApplied) throw;
          // The session refused the change at the caret: the text is not lost, it goes last.
          applyText(text, utf16Length(session_->text()), 0);
        }
      }
    } else if (link) {
      const std::string& current = session_->text();
      const std::string prefix = current.empty() || current.back() == '\n' ? "" : "\n";
      applyText(prefix + *link, utf16Length(current), 0);
    }
    session_->flush();
    // Thrown only after the text is written and flushed: without a usable recording the capture
    // fails, but the words stay in the note.
    if (!usable) throw VoiceCaptureError::recordingUnreadable();
  } catch (...) {
    return finishNoteFailed(std::current_exception());
  }
  removeRecording();
  if (lockGuard_) lockGuard_->end();
  if (failure_) {
    phase_ = Phase::of(Phase::Kind::failed);
  } else if (ending_ == Ending::input) {
    phase_ = Phase::stoppedByInput(id);
  } else {
    phase_ = Phase::finished(id);
  }
}

// Decides between a lock and an ordinary failure. A lock drops the heard text and the recording
// and replaces any earlier failure; otherwise the first failure stands and the recording file is
// left in place.
void VoiceCapture::finishNoteFailed(std::exception_ptr error) {
  const std::string id = *noteId_;
  bool locked = lockHandlingBegan();
  if (!locked) {
    try {
      // The note may be locked without the guard having started its handling, so the store is
      // asked too; if it can't be read, the failure counts as an ordinary one.
      std::optional<Note> note = store_.note(id);
      locked = note && note->isLocked;
    } catch (...) {
    }
  }
  if (locked) {
    failure_ = std::make_exception_ptr(VoiceCaptureError::noteLocked(id));
    if (lockGuard_) {
      try {
        lockGuard_->completeLockCleanup();
      } catch (...) {
        voiceLog().error("note " + id + ": removing the voice recording after a lock failed");
        failure_ = std::current_exception();
      }
    }
    ending_ = Ending::locked;
    heard_.clear();
    liveText_.clear();
    removeRecording();
  } else if (!failure_) {
    failure_ = error;
  }
  voiceLog().error("note " + id + ": finishing the voice note failed");
  if (lockGuard_) lockGuard_->end();
  phase_ = Phase::of(Phase::Kind::failed);
}

}  // namespace kivo
