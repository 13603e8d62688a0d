/*
 * Checks what SyncMaterializer does when another device's notes password envelope arrives at a
 * library that has locked notes under its own key. The base fixture builds that library and keeps
 * both envelopes and both keys; the tests wrap an envelope in a remote entity, apply it with or
 * without a typed password, then compare the stored envelope, note revisions, backups and queue
 * tables. Derived fixtures vary what earlier syncing left behind, which key sealed a planted item,
 * and the step at which a child process is killed. Two tests and the child steer the conversion
 * through the process-wide step hook.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/chunked_cipher.h"
#include "crypto/crypto_error.h"
#include "db/note.h"
#include "db/note_privacy.h"
#include "privacy/locked_note_payload.h"
#include "sync/sync_inbox.h"
#include "syncapply/apply_fixture.h"
#include "test_support/child_process.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// Each test's fixture creates two envelopes before its body runs, so the lowest permitted count
// keeps the repeated key derivation short.
constexpr std::int64_t kIterations = CryptoEnvelope::minimumIterations;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string hex(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Read as unsigned, so that a byte of 0x80 or more can't give a negative index: 0xe9 gives
  // digits[14] and digits[9], "e9".
  for (const unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The statement queuing `mutation` in this library's outbox.
std::string queued(const SyncMutation& mutation) {
  const std::string text = mutation.wireText();
  // The wire text goes in as a blob literal, so quotes inside it need no escaping. The two ids are
  // pasted in as they are and must not contain a single quote.
  return "INSERT INTO sync_outbox(mutationId,entityType,localId,generation,wireMutation) "
         "VALUES('" + mutation.mutationId + "','note','" + mutation.entityId + "',1,x'" +
         hex(bytesOf(text)) + "')";
}

// Two locked notes (one with an attachment) and a plain one under the notes password "old
// words"; the other device changed it to "new words", with a new vault key.
class PasswordChangeTest : public test::ApplyTest {
 protected:
  PasswordChangeTest() {
    auto [envelope, key] = CryptoEnvelope::create("old words", kIterations);
    // Row 1 is the one storedEnvelope() reads back, so this is the envelope a test expects to find
    // kept or replaced.
    exec("INSERT INTO crypto_envelope(id,envelope) VALUES(1,?)", bytesOf(envelope.encode()));
    oldEnvelope_ = envelope.encode();
    oldKey_ = key;
    access_ = std::make_shared<LockedNoteAccess>(store_, key, envelope);
    insert("n-a", "# Alpha\nsecret");
    insert("n-b", "# Beta\nsecret too");
    insert("n-c", "# Plain");
    access_->lockNote("n-a");
    access_->lockNote("n-b");
    // Added once n-a is locked and through the same access, so its file is among those
    // lockedNotesOpenWith() has to decrypt.
    access_->addAttachmentData("picture bytes", "photo.png", "n-a");
    // Created separately, so it has a vault key of its own and not just another password around
    // the first. Nothing of it is stored here; a test delivers it through envelopeEntity().
    auto [remoteEnvelope, remoteKey] = CryptoEnvelope::create("new words", kIterations);
    newEnvelope_ = remoteEnvelope.encode();
    newKey_ = remoteKey;
  }

  SyncEntity envelopeEntity(const std::string& envelope) const {
    return remote_.entity(SyncEntityType::keyBundle, "lock-vault",
                          toJSON(SyncLockEnvelopePayload{1, envelope}), 1, 1);
  }
  // A note that doesn't exist reads as -1, so a check for an increased revision fails instead of
  // throwing.
  std::int64_t revision(const std::string& id) {
    return scalar<std::int64_t>("SELECT revision FROM note WHERE id=?", id).value_or(-1);
  }
  std::size_t backupCount() {
    // directory_iterator throws on a folder that doesn't exist, and a library without a backup may
    // not have one yet.
    if (!fs::exists(paths_.backupsURL())) return 0;
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(paths_.backupsURL()))
      n += entry.path().extension() == ".morvelin-backup";
    return n;
  }
  std::string storedEnvelope() {
    return scalar<std::string>("SELECT envelope FROM crypto_envelope WHERE id=1").value_or("");
  }

  std::string oldEnvelope_;
  std::string newEnvelope_;
  // Optional because the keys are assigned in the constructor's body, once create() has returned
  // them.
  std::optional<SymmetricKey> oldKey_;
  std::optional<SymmetricKey> newKey_;
  // Unlocked with the old key for the whole test; passing it to apply() stands for a library whose
  // notes are open, passing null for one still locked.
  std::shared_ptr<LockedNoteAccess> access_;
};

// Whether every locked note and every file of theirs opens with `key`.
bool lockedNotesOpenWith(const AppDatabase& db, const AppPaths& paths, const SymmetricKey& key) {
  const std::vector<Note> notes = db.read(
      [](Connection& c) { return Note::fetchAll(c, "SELECT * FROM note WHERE isLocked=1"); });
  // A wrong key shows as an exception from open() or decryptData(), so the decrypted results are
  // dropped and reaching the end is the answer.
  try {
    for (const Note& note : notes) {
      LockedNotePayload::open(note, key);
      const fs::path folder = paths.attachmentsURL() / note.id;
      // A locked note without attachments, such as n-b, may have no folder.
      if (!fs::exists(folder)) continue;
      for (const auto& file : fs::directory_iterator(folder))
        ChunkedCipher::decryptData(file.path(), key, file.path().filename().string(), 1 << 20);
    }
  } catch (const std::exception&) {
    return false;
  }
  // With no locked note the loop would pass without having opened anything, so that counts as
  // false: a conversion that lost the isLocked flags can't look like a success.
  return !notes.empty();
}

TEST_F(PasswordChangeTest, LockedNotesWithoutThePasswordWaitForUnlock) {
  const SyncEntity entity = envelopeEntity(newEnvelope_);
  inboxRow(entity);
  // First with no access, then with the notes unlocked under the old key. The second round meets
  // the inbox row already marked as waiting, so it also shows that applying again changes nothing.
  for (const auto& access : {std::shared_ptr<LockedNoteAccess>(), access_}) {
    EXPECT_EQ(materializer_.apply(entity, std::nullopt, access, std::nullopt),
              SyncApplyResult::waitingForUnlock);
    EXPECT_EQ(scalar<std::int64_t>("SELECT waitingForUnlock FROM sync_inbox"), 1);
    EXPECT_EQ(storedEnvelope(), oldEnvelope_);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_shadow"), 0);
  }
  EXPECT_EQ(SyncInbox(db_).waitingForUnlockCount(), 1);
  // The waiting row is still stored and counted, but pending(false, ...) leaves it out.
  EXPECT_TRUE(SyncInbox(db_).pending(false, 10).empty());
}

TEST_F(PasswordChangeTest, TypedPasswordOnANeverSyncedLibraryResealsEveryLockedNote) {
  const SyncEntity entity = envelopeEntity(newEnvelope_);
  inboxRow(entity);
  // Taken before the change, so that each locked note can be shown to move by exactly one revision
  // and the plain n-c not at all.
  const std::int64_t a = revision("n-a"), b = revision("n-b"), c = revision("n-c");
  EXPECT_EQ(materializer_.apply(entity, std::nullopt, access_, std::string("new words")),
            SyncApplyResult::passwordChanged);
  EXPECT_EQ(backupCount(), 1u);
  EXPECT_EQ(revision("n-a"), a + 1);
  EXPECT_EQ(revision("n-b"), b + 1);
  EXPECT_EQ(revision("n-c"), c);
  EXPECT_EQ(storedEnvelope(), newEnvelope_);
  EXPECT_TRUE(lockedNotesOpenWith(db_, paths_, *newKey_));
  // Counts can't be negative, so a sum of zero means both tables are empty: the files are
  // installed and the inbox entry is used up.
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_batch") + count("SELECT COUNT(*) FROM sync_inbox"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE noteId='n-a' AND sha256 IS NULL"), 1);
}

// What of a synced library sealed under its own key left, as the library records it.
enum class Left { password, takenLockedVersion, queuedLockedVersion, queuedUnreadableChange };

class KeyChangeAfterSyncTest : public PasswordChangeTest,
                               public ::testing::WithParamInterface<Left> {
 protected:
  // Type and id are joined as in "note n-a" and sorted, so a test can compare the whole list. The
  // key bundle is left out and checked on its own.
  std::vector<std::string> dirtyItems() {
    return db_.read([](Connection& c) {
      std::vector<std::string> items;
      auto rows = c.prepare(
          "SELECT entityType||' '||localId FROM sync_dirty WHERE entityType IN "
          "('note','attachment') ORDER BY entityType,localId");
      while (rows.step()) items.push_back(rows.column<std::string>(0));
      return items;
    });
  }
};

// A synced library whose own notes password lost to another device's takes that one's key for
// its locked notes once both passwords are typed here, whatever sealed under its own key left,
// and sends every locked note and picture again under the account's key.
TEST_P(KeyChangeAfterSyncTest, TakesTheAccountsKeyAndSendsItsLockedNotesAgain) {
  exec("UPDATE sync_control SET enabled=1");
  // Marks this library's own envelope as still to be sent, the change that loses to the account's.
  // The mark may exist already, hence OR IGNORE.
  exec("INSERT OR IGNORE INTO sync_dirty(entityType,localId) VALUES('keyBundle','lock-vault')");
  // Cleared so that whatever dirtyItems() reports afterwards was marked by the password change and
  // not by the fixture's inserts and locking.
  exec("DELETE FROM sync_dirty WHERE entityType IN ('note','attachment')");
  // Loaded before the change is applied, so the copy carries n-a's payload as sealed under the old
  // key.
  const SyncNotePayload locked =
      *db_.read([](Connection& c) { return SyncNotePayload::load("n-a", false, c); });
  ASSERT_TRUE(locked.isLocked);
  const SyncEntity lockedCopy = remote_.entity(SyncEntityType::note, "n-a", toJSON(locked), 1, 5);
  switch (GetParam()) {
    case Left::password:
      // Without the mark, neither a dirty entry, a shadow nor an outbox row tells of the old key;
      // only the stored envelope and the locked notes do.
      exec("DELETE FROM sync_dirty WHERE entityType='keyBundle'");
      break;
    case Left::takenLockedVersion:
      // Revision 1 and sequence 5 repeat the numbers lockedCopy was built with, so the row agrees
      // with the entity it holds.
      exec("INSERT INTO sync_shadow(entityType,entityId,serverRevision,sequence,wireEntity) "
           "VALUES('note','n-a',1,5,?)",
           wire(lockedCopy));
      break;
    case Left::queuedLockedVersion:
      exec(queued(lockedCopy.mutation).c_str());
      break;
    case Left::queuedUnreadableChange:
      // Written by hand, since queued() can only store the wire text of a real mutation.
      exec("INSERT INTO sync_outbox(mutationId,entityType,localId,generation,wireMutation) "
           "VALUES('m-local','note','n-a',1,x'7b7d')");
      break;
  }
  EXPECT_EQ(materializer_.apply(envelopeEntity(newEnvelope_), std::nullopt, access_,
                                std::string("new words")),
            SyncApplyResult::passwordChanged);
  EXPECT_EQ(storedEnvelope(), newEnvelope_);
  EXPECT_EQ(backupCount(), 1u);
  EXPECT_TRUE(lockedNotesOpenWith(db_, paths_, *newKey_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty WHERE entityType='keyBundle'"), 0);
  // The comparison is exact, so it also shows that n-a's picture gets no attachment entry of its
  // own.
  EXPECT_EQ(dirtyItems(), (std::vector<std::string>{"note n-a", "note n-b"}))
      << "every locked note goes out again, the open note not";
}

// No name generator is given, so the cases appear as 0 to 3 in this order.
INSTANTIATE_TEST_SUITE_P(Left, KeyChangeAfterSyncTest,
                         ::testing::Values(Left::password, Left::takenLockedVersion,
                                           Left::queuedLockedVersion,
                                           Left::queuedUnreadableChange));

// What a locked note here may hold sealed under another key than this library's own: a picture
// of another device's locked version taken ahead of that version, or a version itself.
struct Planted {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  bool picture;         // else the note's version
  bool underAccountKey;  // else under a key no password here opens
};

class SealedElsewhereTest : public PasswordChangeTest,
                            public ::testing::WithParamInterface<Planted> {};

// The password change takes what the account's key sealed already as it is. What opens under
// neither key holds the change with its cause (the engine then keeps the account's password
// instead of sending this library's over it) and leaves every note as it was.
TEST_P(SealedElsewhereTest, ThePasswordChangeTakesWhatTheAccountsKeySealedAndNothingElse) {
  const Planted planted = GetParam();
  // A third envelope yields a key that is neither oldKey_ nor newKey_; its password is never
  // typed.
  const SymmetricKey key = planted.underAccountKey
                               ? *newKey_
                               : CryptoEnvelope::create("other words", kIterations).second;
  if (planted.picture) {
    // The name goes both into the path and to the cipher, because decrypting passes the file's own
    // name again. No attachment row is added: the picture lies in n-a's folder before any version
    // that mentions it.
    const std::string name = "01a2dc82-fd79-7b13-95fe-a41d02eea7fb.mch";
    ChunkedCipher::encryptData("their picture", paths_.attachmentsURL() / "n-a" / name, key, name);
  } else {
    const Note note = *db_.read([](Connection& c) { return Note::fetchOne(c, "n-b"); });
    // Opened with the old key and sealed again for the same note, so only the key differs from
    // what n-b held.
    exec("UPDATE note SET encryptedPayload=? WHERE id='n-b'",
         LockedNotePayload::open(note, *oldKey_).sealed(key, "n-b"));
  }
  const auto change = [&] {
    return materializer_.apply(envelopeEntity(newEnvelope_), std::nullopt, access_,
                               std::string("new words"));
  };
  if (planted.underAccountKey) {
    EXPECT_EQ(change(), SyncApplyResult::passwordChanged);
    EXPECT_EQ(storedEnvelope(), newEnvelope_);
    // The helper walks n-a's whole folder, so a planted picture is covered too and must still open
    // under the new key.
    EXPECT_TRUE(lockedNotesOpenWith(db_, paths_, *newKey_));
    return;
  }
  EXPECT_EQ(test::errorOf<SyncNotePasswordError>(change)->kind(),
            SyncNotePasswordError::Kind::differentVaults);
  EXPECT_EQ(storedEnvelope(), oldEnvelope_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_batch"), 0);
  // lockedNotesOpenWith() would fail here because of the planted item itself. The payload of n-a
  // is untouched in both cases, so it shows that the old key still applies.
  const Note note = *db_.read([](Connection& c) { return Note::fetchOne(c, "n-a"); });
  EXPECT_NO_THROW(LockedNotePayload::open(note, *oldKey_));
}

INSTANTIATE_TEST_SUITE_P(
    Planted, SealedElsewhereTest,
    ::testing::Values(Planted{"pictureUnderTheAccountsKey", true, true},
                      Planted{"versionUnderTheAccountsKey", false, true},
                      Planted{"pictureUnderNeitherKey", true, false},
                      Planted{"versionUnderNeitherKey", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PasswordChangeTest, SameVaultKeyUnderAnotherPasswordIsTakenWithoutConversion) {
  // wrap() puts the same vault key under another password: the envelope's text changes while what
  // the notes are sealed with doesn't, hence the result applied, no new revision and no backup.
  const std::string rewrapped = CryptoEnvelope::wrap(*oldKey_, "new words", kIterations).encode();
  exec("INSERT OR REPLACE INTO sync_dirty(entityType,localId) VALUES('keyBundle','lock-vault')");
  const std::int64_t a = revision("n-a");
  EXPECT_EQ(materializer_.apply(envelopeEntity(rewrapped), std::nullopt, access_,
                                std::string("new words")),
            SyncApplyResult::applied);
  EXPECT_EQ(storedEnvelope(), rewrapped);
  EXPECT_EQ(revision("n-a"), a);
  EXPECT_EQ(backupCount(), 0u);
  // The local change still waiting to be sent is superseded.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty WHERE entityType='keyBundle'"), 0);
}

TEST_F(PasswordChangeTest, WrongPasswordChangesNothing) {
  // Only this library's own password typed: the envelope waits for the one that changed.
  const SyncEntity entity = envelopeEntity(newEnvelope_);
  inboxRow(entity);
  // The text opens neither envelope, while access_ still holds the old key: having the notes
  // unlocked is not enough to take the change.
  EXPECT_EQ(materializer_.apply(entity, std::nullopt, access_, std::string("not the words")),
            SyncApplyResult::waitingForUnlock);
  EXPECT_EQ(scalar<std::int64_t>("SELECT waitingForUnlock FROM sync_inbox"), 1);
  EXPECT_EQ(storedEnvelope(), oldEnvelope_);
  EXPECT_TRUE(lockedNotesOpenWith(db_, paths_, *oldKey_));
}

TEST_F(PasswordChangeTest, KeyBundleDeletionWhileNotesAreLockedPublishesTheEnvelopeAgain) {
  EXPECT_EQ(materializer_.apply(remote_.tombstone(SyncEntityType::keyBundle, "lock-vault", 1, 1)),
            SyncApplyResult::applied);
  EXPECT_EQ(storedEnvelope(), oldEnvelope_);
  // The tombstone=0 condition matters: the mark has to send the envelope, not pass the deletion
  // on.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty WHERE entityType='keyBundle' AND "
                  "localId='lock-vault' AND tombstone=0"),
            1);
}

TEST_F(PasswordChangeTest, ConversionRefusesPendingWorkBeforeTouchingANote) {
  const AttachmentFiles files(paths_, db_);
  const std::int64_t a = revision("n-a");
  // The open batch belongs to n-c, which isn't locked and wouldn't be converted, yet it is enough
  // to refuse the whole change.
  exec(
      "INSERT INTO staging_batch(id,noteId,replacing,filenames,createdAt) "
      "VALUES('b-1','n-c',0,'[]','2026-01-01 00:00:00.000')");
  std::vector<AttachmentFiles::Staged> staged;
  EXPECT_EQ(test::errorOf<NotePrivacyError>([&] {
              db_.write([&](Connection& c) {
                materializer_.applyVaultChange(*oldKey_, *newKey_, files, staged, c);
              });
            })->kind(),
            NotePrivacyError::Kind::pendingAttachments);
  // Undoing the transaction could restore the revisions but not this vector, which lives outside
  // it. Its being empty shows that the refusal came before any file was staged.
  EXPECT_TRUE(staged.empty());
  EXPECT_EQ(revision("n-a"), a);
}

// The step hook is a plain function pointer and can't capture, so the test hands it the folder
// through this variable.
fs::path swappedFolder;

// Puts a link where the note's attachment folder was, so installing its batch is refused.
void linkInPlaceOfTheFolder(const char* step, const std::string&) {
  // The hook is called at other steps too; the swap has to wait until the database part is
  // committed.
  if (std::string_view(step) != "afterCommit") return;
  fs::rename(swappedFolder, swappedFolder.string() + ".moved");
  // The target is relative to the link's own directory: n-a points to its sibling n-a.moved, so
  // the files can still be reached, only through a link.
  fs::create_directory_symlink(swappedFolder.filename().string() + ".moved", swappedFolder);
}

TEST_F(PasswordChangeTest, FilesNotInstalledAfterTheCommitSayTheChangesAreSaved) {
  swappedFolder = paths_.attachmentsURL() / "n-a";
  SyncMaterializer::setStepHook(&linkInPlaceOfTheFolder);
  const auto error = test::errorOf<SyncFilesPendingError>([&] {
    materializer_.apply(envelopeEntity(newEnvelope_), std::nullopt, access_,
                        std::string("new words"));
  });
  // Reset before the ASSERT, which may leave the test early; the hook would otherwise stay set for
  // later tests in this process.
  SyncMaterializer::setStepHook(nullptr);
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(),
               "The synced changes are saved, but some attachment files are not in place yet. "
               "They are installed the next time Kivo Notes starts.");
  // The transaction stayed committed; the staging repair at the next launch finishes it.
  EXPECT_EQ(storedEnvelope(), newEnvelope_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_batch WHERE noteId='n-a'"), 1);
}

// ---- a crash in the middle of the conversion

std::string stopStep;

void stopHere(const char* step, const std::string&) {
  if (stopStep != step) return;
  const char byte = 1;
  // The byte tells the parent that the step is reached. _exit runs no destructors, so even this
  // failure path closes nothing in an orderly way.
  if (::write(test::child_detail::kReportFd, &byte, 1) != 1) ::_exit(3);
  test::waitForParentToRelease();
  ::_exit(4);
}

// args: library root, account vault key, notes key (base64url), the step to stop at.
KIVO_CHILD_ROUTINE(applyVaultChangeChild) {
  // The child opens the same library from disk; apart from its arguments, it knows only what the
  // parent has stored there.
  const AppPaths paths{args.at(0)};
  const AppDatabase db(paths.databaseURL());
  const NoteStore store(db, nullptr, paths);
  const SymmetricKey vaultKey(SyncWire::base64URLDecode(args.at(1)));
  const SymmetricKey notesKey(SyncWire::base64URLDecode(args.at(2)));
  stopStep = args.at(3);
  SyncMaterializer::setStepHook(&stopHere);
  const auto envelope = db.read([](Connection& c) { return NotePrivacy::storedEnvelope(c); });
  // Gives the child an access under the old key, as access_ is in the parent; the new password is
  // typed in apply().
  const auto access = NotePrivacy(store).unlockWithKey(notesKey, *envelope);
  const SyncMaterializer materializer(db, paths,
                                      SyncPayloadReader(test::kApplyAccount, vaultKey, nullptr));
  // The entity comes from the inbox row the parent wrote, so that row has to be there before the
  // child starts.
  for (const SyncEntity& entity : SyncInbox(db).pending(true, 10))
    materializer.apply(entity, std::nullopt, access, std::string("new words"));
  return 0;
}

class VaultChangeCrashTest : public PasswordChangeTest,
                             public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(VaultChangeCrashTest, KilledChildLeavesAllNotesUnderOneKey) {
  // For noteConverted, committed is false: the old key must open everything and the new one must
  // fail. For afterCommit both expectations turn round.
  const auto [step, committed] = GetParam();
  inboxRow(envelopeEntity(newEnvelope_));
  auto child = test::ChildProcess::start(
      "applyVaultChangeChild",
      {paths_.root.string(), SyncWire::base64URLEncode(remote_.vaultKey().bytes()),
       SyncWire::base64URLEncode(oldKey_->bytes()), step});
  char byte = 0;
  // Waits for the byte from stopHere(). A child that ended without reaching the step sends none,
  // and the test stops here instead of checking a finished or failed run.
  ASSERT_TRUE(child.read(&byte, 1));
  child.kill();
  child.wait();

  // What the next launch does first.
  const AppDatabase reopened(paths_.databaseURL());
  // Has to run before the checks: after the commit, converted files may still be staged, and the
  // new key opens them all only once they are installed.
  AttachmentFiles(paths_, reopened).recoverStaging();
  EXPECT_EQ(lockedNotesOpenWith(reopened, paths_, *oldKey_), !committed);
  EXPECT_EQ(lockedNotesOpenWith(reopened, paths_, *newKey_), committed);
  EXPECT_EQ(storedEnvelope() == newEnvelope_, committed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_batch"), 0);
}

// One step on each side of the commit, which decides which key the library ends up with.
INSTANTIATE_TEST_SUITE_P(Steps, VaultChangeCrashTest,
                         ::testing::Values(std::pair{"noteConverted", false},
                                           std::pair{"afterCommit", true}),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace
}  // namespace kivo
