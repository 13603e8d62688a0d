/*
 * Saves text recovered from an editor as a note of its own, under an id derived from the source
 * id, the base revision and the normalized text. Repeating a recovery therefore finds the earlier
 * note rather than adding a second. One write checks the source, picks a generation, and inserts
 * or reuses the note; a read after it confirms the result. A missing source passes only if
 * canRecreateMissingNote allows it, and a locked one is refused.
 */
#include "store/recovered_editor_text.h"

#include <limits>

#include "foundation/file_operation_error.h"
#include "foundation/text_normalization.h"
#include "store/note_rows.h"
#include "store/note_store.h"
#include "sync/lacks_account_key_bundle.h"

namespace kivo {

namespace {

constexpr const char* kAnyPrivacyTransitionSQL = "SELECT EXISTS(SELECT 1 FROM privacy_transition)";
// The search stops here, since incrementing past it would overflow a signed integer.
constexpr std::int64_t kLastGeneration = std::numeric_limits<std::int64_t>::max();

// Generation 0 keeps the plain source id, so recoveries without a context and first journal
// recoveries land on the same note.
std::string recoverySeed(const std::string& sourceId, std::int64_t generation) {
  if (generation == 0) return sourceId;
  std::string seed = sourceId;
  // The zero byte keeps id and suffix apart: source "a" at generation 2 gives "a", a zero byte,
  // then "orphan-generation:2". The seed must travel with its length, as a C string would end at
  // that byte.
  seed.push_back('\0');
  seed += "orphan-generation:" + std::to_string(generation);
  return seed;
}

[[noreturn]] void fail(FileOperationError::Kind kind) { throw FileOperationError(kind); }

}  // namespace

bool RecoveredEditorText::canRecreateMissingNote(Connection& connection) {
  if (!lacksAccountKeyBundle(connection, false)) return false;
  if (!lacksAccountKeyBundle(connection, true)) return false;
  // A query without a result counts as a transition in progress, so the answer is then no.
  return !connection.selectOne<bool>(kAnyPrivacyTransitionSQL).value_or(true);
}

bool NoteStore::canRecreateMissingNote() const {
  return db_.read([](Connection& connection) {
    return RecoveredEditorText::canRecreateMissingNote(connection);
  });
}

BrowserRecoveryResult NoteStore::saveRecoveredText(
    const std::string& sourceId, const std::string& text, std::int64_t baseRevision, Timestamp date,
    const std::optional<JournalRecoveryContext>& context) const {
  const std::string normalized = TextNormalization::normalizeLineEndings(text);
  struct Outcome {
    std::string id;
    bool created;
  };
  auto outcome = write([&](Connection& connection) -> Outcome {
    auto source = Note::fetchOne(connection, sourceId);
    if (!source) {
      if (!RecoveredEditorText::canRecreateMissingNote(connection))
        fail(FileOperationError::Kind::fileWriteNoPermission);
    } else if (source->isLocked) {
      fail(FileOperationError::Kind::fileWriteNoPermission);
    }

    std::int64_t generation = context ? JournalRecoveryGeneration::load(*context, connection) : 0;
    for (;;) {
      std::string id = JournalRecoveryContext::recoveryNoteID(recoverySeed(sourceId, generation),
                                                              baseRevision, normalized);
      auto existing = Note::fetchOne(connection, id);
      if (!existing) {
        NoteRows::insertNote(connection, id, normalized, date);
        if (context) JournalRecoveryGeneration::save(*context, generation, id, connection);
        return {id, true};
      }
      bool recorded =
          context && JournalRecoveryGeneration::matches(*context, generation, id, connection);
      // A recorded note stays usable after its text or location changed; an unrecorded one must
      // still hold this very text among the notes.
      bool usable = !existing->isLocked && !existing->deletedAt &&
                    (recorded || (existing->location == NoteLocation::notes &&
                                  TextNormalization::isIdentical(existing->text, normalized)));
      if (usable) {
        if (context) JournalRecoveryGeneration::save(*context, generation, id, connection);
        return {id, false};
      }
      // Without a context there is only the one id to try.
      if (!context || generation == kLastGeneration) {
        fail(FileOperationError::Kind::fileWriteFileExists);
      }
      // If generation 0's note was deleted, for example, generation 1 gives another seed and the
      // deleted note stays untouched.
      ++generation;
    }
  });

  // Another writer may have changed the note since the commit; the caller must not take the
  // text as saved then.
  auto stored = note(outcome.id);
  if (!stored || stored->isLocked || stored->deletedAt) {
    fail(FileOperationError::Kind::fileWriteUnknown);
  }
  // With a context, differing text is accepted, because a recorded note may have been edited
  // since.
  if (!context && (stored->location != NoteLocation::notes ||
                   !TextNormalization::isIdentical(stored->text, normalized))) {
    fail(FileOperationError::Kind::fileWriteUnknown);
  }
  return {*stored, outcome.created};
}

}  // namespace kivo
