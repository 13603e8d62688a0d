/*
 * Checks when the note password, stored as a row of crypto_envelope, may be deleted and which
 * error refuses it otherwise. The tests create the envelope through setPassword(), add rows or
 * journal files, and then call load() or deletePassword(). The row count of crypto_envelope shows
 * whether a deletion took effect, so a refusal has to leave it at 1.
 */
#include "privacy/note_password_reset.h"

#include <filesystem>
#include <functional>

#include "crypto/crypto_envelope.h"
#include "crypto/note_privacy_error.h"
#include "foundation/durable_file.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/locked_access.h"
#include "test_support/store_fixture.h"

namespace fs = std::filesystem;

namespace kivo::test {
namespace {

class NotePasswordResetTest : public StoreTest {
 public:
  // The folder has to exist beforehand: journalFile() writes straight into it, and
  // deletePassword() throws a FileError once it is gone, as the last test shows.
  NotePasswordResetTest() { fs::create_directories(paths_.journalURL()); }

  void setPassword() { accessWithStoredEnvelope(store_); }
  void journalFile(const std::string& name, const std::string& bytes) {
    putBytes(paths_.journalURL() / name, bytes);
  }
  // COUNT(*) yields a row even for an empty table, so there is a value to dereference after a
  // deletion too.
  std::int64_t envelopes() { return *scalar<std::int64_t>("SELECT COUNT(*) FROM crypto_envelope"); }
};

TEST_F(NotePasswordResetTest, StatusCountsLockedAndTrashedNotes) {
  EXPECT_EQ(NotePasswordResetStatus::load(store_), (NotePasswordResetStatus{false, 0, 0}));
  // With no password set there is nothing to delete, so zero counts alone do not make this true.
  EXPECT_FALSE(NotePasswordResetStatus::load(store_).canDeletePassword());
  setPassword();
  insert("a", "a");
  EXPECT_TRUE(NotePasswordResetStatus::load(store_).canDeletePassword());
  insert("b", "b");
  // Note b is both locked and in the Trash and so counts once in either field, giving 1 and 1;
  // note a adds to neither.
  exec("UPDATE note SET isLocked = 1, location = 'trash' WHERE id = 'b'");
  const auto status = NotePasswordResetStatus::load(store_);
  EXPECT_EQ(status, (NotePasswordResetStatus{true, 1, 1}));
  EXPECT_FALSE(status.canDeletePassword());
}

TEST_F(NotePasswordResetTest, DeletionIsRefusedWhileAnythingStillNeedsTheKey) {
  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::function<bool(const std::exception&)> expected;
  };
  auto resetError = [](NotePasswordResetError::Kind kind) {
    // The kind is captured by value because the returned check outlives the call that built it.
    return [kind](const std::exception& e) {
      auto* error = dynamic_cast<const NotePasswordResetError*>(&e);
      return error && error->kind() == kind;
    };
  };
  auto privacyError = [](NotePrivacyError::Kind kind) {
    return [kind](const std::exception& e) {
      auto* error = dynamic_cast<const NotePrivacyError*>(&e);
      return error && error->kind() == kind;
    };
  };
  const std::vector<Case> cases{
      {"a locked note in the Trash",
       [&] {
         // Two refusals apply to this note at once; the expected kind shows that locked notes are
         // reported ahead of the Trash.
         insert("n", "t");
         exec("UPDATE note SET isLocked = 1, location = 'trash'");
       },
       resetError(NotePasswordResetError::Kind::lockedNotesRemain)},
      {"an unlocked note in the Trash",
       [&] {
         insert("n", "t");
         exec("UPDATE note SET location = 'trash'");
       },
       resetError(NotePasswordResetError::Kind::trashNotEmpty)},
      {"a pending privacy transition",
       [&] {
         // The note itself is unlocked and outside the Trash, which leaves the transition row as
         // the cause of the refusal.
         insert("n", "t");
         exec(
             "INSERT INTO privacy_transition(noteId, targetLocked, filenames) "
             "VALUES('n', 0, '[]')");
       },
       privacyError(NotePrivacyError::Kind::pendingAttachments)},
      {"a staged attachment batch",
       [&] {
         // No note row is inserted here: the batch alone is enough to refuse.
         exec(
             "INSERT INTO staging_batch(id, noteId, replacing, filenames, createdAt) "
             "VALUES('s', 'n', 0, '[]', '2026-01-01 00:00:00.000')");
       },
       privacyError(NotePrivacyError::Kind::pendingAttachments)},
      {"a journal with one byte", [&] { journalFile("n.jsonl", "x"); },
       privacyError(NotePrivacyError::Kind::pendingEdits)},
      {"an empty journal set aside unreplayed", [&] { journalFile("x.jsonl.unreplayed", ""); },
       privacyError(NotePrivacyError::Kind::pendingEdits)},
      {"a base set aside unreplayed", [&] { journalFile("x.base.unreplayed.2", ""); },
       privacyError(NotePrivacyError::Kind::pendingEdits)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store and one journal folder, so leftovers of the previous case could
    // cause the wrong refusal. The envelope is replaced as well, which makes the expected count
    // exactly 1.
    exec("DELETE FROM privacy_transition");
    exec("DELETE FROM staging_batch");
    exec("DELETE FROM note");
    for (const auto& entry : fs::directory_iterator(paths_.journalURL())) fs::remove(entry.path());
    exec("DELETE FROM crypto_envelope");
    setPassword();
    c.setUp();
    try {
      NotePasswordReset::deletePassword(store_);
      ADD_FAILURE() << "deleted";
    } catch (const std::exception& e) {
      EXPECT_TRUE(c.expected(e)) << e.what();
    }
    // A refusal must come before the envelope is touched, or the notes and edits that need it
    // would lose their key.
    EXPECT_EQ(envelopes(), 1);
  }
}

TEST_F(NotePasswordResetTest, TheEnvelopeGoesOnceNothingDependsOnIt) {
  setPassword();
  insert("a", "kept");
  journalFile("a.jsonl", "");  // an empty journal holds no edits
  // A live base does not block even with text in it, whereas the set-aside x.base.unreplayed.2
  // above blocks although it is empty.
  journalFile("a.base", "base text");
  NotePasswordReset::deletePassword(store_);
  EXPECT_EQ(envelopes(), 0);
  EXPECT_EQ(text("a"), "kept");
  EXPECT_EQ(errorOf<NotePrivacyError>([&] { NotePasswordReset::deletePassword(store_); })->kind(),
            NotePrivacyError::Kind::passwordNotSet);

  // Without a Journal folder nothing can be told about pending edits: refused.
  setPassword();
  fs::remove_all(paths_.journalURL());
  EXPECT_TRUE(errorOf<FileError>([&] { NotePasswordReset::deletePassword(store_); }));
  EXPECT_EQ(envelopes(), 1);
}

}  // namespace
}  // namespace kivo::test
