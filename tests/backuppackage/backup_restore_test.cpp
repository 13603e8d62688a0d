/*
 * Builds a note library, writes it to a backup package and restores that package into a second
 * library, then compares rows, attachment bytes, search indexes and leftover files. `Library`
 * makes the source side with raw SQL and small helpers; the `RestoreTest` fixture holds it next to
 * the store under test, and both of their packages work in the same `tmp` folder. Refusal tests
 * take `state()` before the call and need an equal value afterwards. Two tests go below `restore`
 * and call `applyRestore` inside a write transaction of their own. The tests that kill a child
 * process then call `recoverStaging`, because restored files reach their final place only after
 * the commit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "archive/portable_zip.h"
#include "attachments/batch_lock.h"
#include "backup/backup_error.h"
#include "backuppackage/backup_package.h"
#include "crypto/chunked_cipher.h"
#include "crypto/crypto_envelope.h"
#include "crypto/crypto_error.h"
#include "crypto/note_cipher.h"
#include "db/note_privacy.h"
#include "db/note_snapshots.h"
#include "test_support/child_process.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using BK = BackupError::Kind;
using nlohmann::json;
using test::bytesOf;
using test::putBytes;

// Used both as the attachment's id and, with `.mch` added, as its filename on disk. `fillSource`
// and `addLockedNote` share it, and the checks rebuild the same stored name from it.
constexpr const char* kLockedFile = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
// Deriving a key takes longer the higher this count is, and several tests derive keys for two
// passwords, some of them repeatedly.
constexpr std::int64_t kIterations = CryptoEnvelope::minimumIterations;

// For columns that the checks read back as `Bytes`, so that sealed content and envelopes are
// written in the same type as they are compared.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A second library, where backups come from.
struct Library {
  // The comma expression creates the folders before the database is opened in them. With no
  // notifier, what happens in this library does not show in the fixture's `posted()`, which is
  // meant for the library under test.
  Library(const fs::path& root, const fs::path& temporary)
      : paths{root},
        db((paths.createDirectories(), AppDatabase(paths.databaseURL()))),
        package(LibraryBackup{db, paths}, temporary) {
    package.notifier = nullptr;
  }

  template <class... Args>
  void exec(const char* sql, const Args&... args) {
    test::exec(db, sql, args...);
  }
  // Every note gets the same fixed time, so nothing in a package depends on when the test ran.
  void insert(const std::string& id, const std::string& text) {
    db.write([&](Connection& c) {
      NoteRows::insertNote(c, id, text, Timestamp(std::chrono::seconds(1'765'000'000)),
                           std::nullopt);
    });
  }
  // Writes the row first, then the file. If the note already has a row for that filename, the
  // conflict clause keeps that row and only changes its id, so a test can rely on the id it passed
  // whether or not a row was there.
  void addAttachment(const std::string& noteId, const std::string& id, const std::string& name,
                     const std::string& content) {
    exec(
        "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt) "
        "VALUES(?,?,?,?,?,?) ON CONFLICT(noteId,filenameKey) DO UPDATE SET id=excluded.id",
        id, noteId, name, name, Timestamp{}, Timestamp{});
    putBytes(paths.attachmentsURL() / noteId / name, content);
  }
  // A new notes password; returns its vault key.
  SymmetricKey setPassword(const std::string& password) {
    // The database gets only the encoded envelope, so the returned key is what a caller needs to
    // seal content for this library. It goes into row 1, the row that `fillSource` fills too: use
    // one or the other in a test.
    auto [envelope, key] = CryptoEnvelope::create(password, kIterations);
    exec("INSERT INTO crypto_envelope(id,envelope) VALUES(1,?)", bytes(envelope.encode()));
    return key;
  }
  // A locked note sealed under `key`: payload, one sealed snapshot and one encrypted file, or
  // only the file.
  void addLockedNote(const std::string& id, const SymmetricKey& key, bool onlyFile = false) {
    // The text column stays empty: a locked note's words exist only in its sealed payload.
    insert(id, "");
    exec("UPDATE note SET isLocked=1 WHERE id=?", id);
    // This name is also passed to the cipher when the file is sealed, and the checks pass the same
    // one to open it, so the two must agree.
    const std::string stored = std::string(kLockedFile) + ".mch";
    // Makes the attachment row and an empty file; the next call puts the sealed content at that
    // same path.
    addAttachment(id, kLockedFile, stored, "");
    ChunkedCipher::encryptData("file of " + id, paths.attachmentsURL() / id / stored, key, stored);
    if (onlyFile) return;
    // Each seal has its own context: the note's id for the payload, and one built from the
    // snapshot's id for the snapshot. The checks open them with the same contexts, so a restore
    // has to keep both ids or seal again under new ones.
    exec("UPDATE note SET encryptedPayload=? WHERE id=?",
         bytes(NoteCipher::seal("secret of " + id, key, id)), id);
    exec("INSERT INTO note_snapshot(id,noteId,takenAt,sealedText) VALUES(?,?,?,?)", "snap-" + id,
         id, Timestamp{},
         bytes(NoteCipher::seal("old text", key, NoteSnapshots::sealingContext("snap-" + id))));
  }
  // The file lands beside the library's folder, not in it: for a root of `Source` in the temporary
  // folder, `full.kivonotes-backup` becomes a neighbour of `Source`. A package therefore cannot
  // end up among the files it is made from.
  fs::path backup(const std::string& name) {
    const fs::path file = paths.root.parent_path() / name;
    package.create(file);
    return file;
  }

  // The order of these three matters, since members are initialised as declared: `db` opens a path
  // taken from `paths`, and `package` is built from both.
  AppPaths paths;
  AppDatabase db;
  BackupPackage package;
};

// `db_`, `paths_`, `store_` and `notifier_` come from the base fixture and belong to the library
// restored into; `source_` is a separate library with its own database and attachments.
class RestoreTest : public test::StoreTest {
 protected:
  // Both packages are given the same `tmp` folder, so `restoreFolders()` sees what either of them
  // leaves there. Only the target's package gets the notifier.
  RestoreTest()
      : source_(temp_.path() / "Source", temp_.path() / "tmp"),
        package_(LibraryBackup{db_, paths_}, temp_.path() / "tmp") {
    package_.notifier = notifier_;
  }

  // Two plain notes (one with tag, file, editor state, reminder and snapshot, one trashed) and a
  // locked one; the notes password envelope is a stand-in that nothing opens.
  void fillSource() {
    // The text names `photo.png`, so the attachment added next is one the note refers to.
    source_.insert("note-a", "Hello #work\n\n![](photo.png)\n");
    source_.addAttachment("note-a", "att-1", "photo.png", "PNGDATA");
    source_.exec(
        "INSERT INTO note_ui_state(noteId,selection,scrollTop) VALUES('note-a','[1]',3.5)");
    source_.exec("INSERT INTO note_ping(id,noteId,fireAt,createdAt) VALUES('ping-1','note-a',?,?)",
                 at(100), at(1));
    source_.exec("INSERT INTO note_snapshot(id,noteId,takenAt,text) VALUES('snap-1','note-a',?,?)",
                 at(2), "Hello");
    source_.insert("note-b", "Trashed");
    source_.exec("UPDATE note SET location='trash', trashedAt=? WHERE id='note-b'", at(30));
    source_.insert("note-c", "");
    // The payload and the `.mch` file below are plain marker bytes. Tests with this source can
    // check that sealed content is carried over byte for byte, but cannot open it; those that need
    // to open it use `addLockedNote`.
    source_.exec("UPDATE note SET isLocked=1, encryptedPayload=? WHERE id='note-c'",
                 bytes("MNC1sealed"));
    source_.addAttachment("note-c", kLockedFile, std::string(kLockedFile) + ".mch", "MCH1sealed");
    // Filled by hand instead of through `CryptoEnvelope::create`, so no password is derived here.
    // The tests compare the encoded bytes only.
    CryptoEnvelope envelope;
    envelope.salt = std::string(16, 's');
    envelope.iterations = kIterations;
    envelope.wrappedVaultKey = std::string(60, 'w');
    source_.exec("INSERT INTO crypto_envelope(id,envelope) VALUES(1,?)", bytes(envelope.encode()));
    source_.exec("INSERT OR REPLACE INTO setting(key,value) VALUES('hideMarkdown','true')");
  }

  // Everything a failed restore must leave as it was.
  struct State {
    // All notes as one JSON text in id order, so that equal tables give equal strings.
    std::string notes;
    // Relative path to content for everything below the attachments folder; folders have an entry
    // too.
    std::map<std::string, std::string> files;
    // Rows that still promise files to install. A refused restore that left one behind would have
    // files installed at the next launch for notes that were not restored.
    std::int64_t batches;
    bool operator==(const State&) const = default;
  };
  // Covers notes, attachment files and staged batches. Settings, journals, lock transitions and
  // the backup catalogue are outside it, so a test that cares about those checks them on its own.
  State state() {
    nlohmann::ordered_json notes = nlohmann::ordered_json::array();
    db_.read([&](Connection& c) {
      for (const Note& note : Note::fetchAll(c, "SELECT * FROM note ORDER BY id"))
        notes.push_back(toJson(note));
    });
    // The staging folder itself may stay; a batch inside it may not.
    std::map<std::string, std::string> files = test::treeSnapshot(paths_.attachmentsURL());
    // Only the entry with exactly this name goes. Something at `.staging/x` has a key of its own,
    // stays in the map and makes two states differ.
    files.erase(".staging");
    return {notes.dump(), std::move(files),
            *scalar<std::int64_t>("SELECT COUNT(*) FROM staging_batch")};
  }

  // The prefix test also catches a lock file that lies beside a restore folder, so an empty result
  // means that neither was left. The directory iterator throws if `tmp` does not exist; call this
  // once a package has worked there.
  std::vector<std::string> restoreFolders() {
    std::vector<std::string> out;
    for (const auto& item : fs::directory_iterator(temp_.path() / "tmp"))
      if (item.path().filename().string().starts_with("morvelin-restore-"))
        out.push_back(item.path().filename());
    return out;
  }

  // An empty result becomes -1, which no `COUNT(*)` can give, so a query that finds no row is not
  // mistaken for zero. Some callers read a plain integer column through it as well.
  std::int64_t count(const char* sql) { return scalar<std::int64_t>(sql).value_or(-1); }

  Library source_;
  BackupPackage package_;
};

// The first merge finds no ids in the way and takes all three notes; the second finds all three
// present and takes none. The results are therefore {3, 0} and {0, 3}, in the order restored and
// kept, and a merge writes no safety backup.
TEST_F(RestoreTest, MergeIntoAnEmptyLibraryRestoresEveryNoteAndAgainKeepsThem) {
  fillSource();
  const fs::path backup = source_.backup("full.kivonotes-backup");
  int commits = 0;
  // No password is given although `note-c` is locked: this library has no envelope yet, so there
  // is no second key to seal the note for.
  const BackupRestoreResult first = package_.restore(backup, BackupRestoreMode::merge, std::nullopt,
                                                     std::nullopt, [&] { ++commits; });
  EXPECT_EQ(first, (BackupRestoreResult{3, 0, std::nullopt}));
  EXPECT_EQ(commits, 1);
  EXPECT_TRUE(posted());

  // The library takes over the backup's envelope byte for byte. Without it, the sealed content
  // copied below would have no key here.
  EXPECT_EQ(scalar<Bytes>("SELECT envelope FROM crypto_envelope WHERE id=1"),
            test::scalar<Bytes>(source_.db, "SELECT envelope FROM crypto_envelope WHERE id=1"));
  EXPECT_EQ(text("note-a"), "Hello #work\n\n![](photo.png)\n");
  EXPECT_EQ(revision("note-a"), 1);
  EXPECT_TRUE(tagExists("work"));
  // Goes from the index entry through its rowid to the note, which shows that the restored note
  // was indexed and that the entry points to the right one. The other two notes do not contain the
  // word.
  EXPECT_EQ(test::textColumn(db_,
                             "SELECT c.noteId FROM note_fts f JOIN note_search_content c ON "
                             "c.rowid=f.rowid WHERE note_fts MATCH '\"hello\"'"),
            std::vector<std::string>{"note-a"});
  EXPECT_EQ(bytesOf(paths_.attachmentsURL() / "note-a" / "photo.png"), "PNGDATA");
  EXPECT_EQ(bytesOf(paths_.attachmentsURL() / "note-c" / (std::string(kLockedFile) + ".mch")),
            "MCH1sealed");
  EXPECT_EQ(scalar<std::string>("SELECT location FROM note WHERE id='note-b'"), "trash");
  EXPECT_EQ(scalar<std::string>("SELECT selection FROM note_ui_state WHERE noteId='note-a'"),
            "[1]");
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_ui_state WHERE noteId='note-c'"), 0);
  // The attachment of a locked note has to come back in this state, not as one still waiting for
  // its text to be read.
  EXPECT_EQ(scalar<std::string>("SELECT ocrState FROM attachment WHERE noteId='note-c'"), "locked");
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_ping WHERE noteId='note-a'"), 1);
  EXPECT_EQ(scalar<std::string>("SELECT text FROM note_snapshot WHERE id='snap-1'"), "Hello");
  EXPECT_EQ(scalar<std::string>("SELECT value FROM setting WHERE key='hideMarkdown'"), "true");
  // Files installed, lock transitions finished, nothing left behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_batch"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM privacy_transition"), 0);
  EXPECT_TRUE(restoreFolders().empty());

  // Clears the trace of the first restore, so that the `posted()` check further down can be met
  // only by the second one.
  fs::remove(notifier_->channelFile());
  // Makes the local text differ from the backup's. If the merge overwrote existing notes, the
  // original text would be back.
  exec("UPDATE note SET text='Changed here' WHERE id='note-a'");
  const BackupRestoreResult second = package_.restore(backup, BackupRestoreMode::merge);
  EXPECT_EQ(second, (BackupRestoreResult{0, 3, std::nullopt}));
  EXPECT_EQ(text("note-a"), "Changed here");
  EXPECT_EQ(count("SELECT COUNT(*) FROM note"), 3);
  // The signal is sent even though this merge restored no note.
  EXPECT_TRUE(posted());
  EXPECT_TRUE(restoreFolders().empty());
}

// Enough notes with files that several threads share the work (digesting the package's files,
// pruning its bundles, removing its staging, installing the restored files): every file comes
// back whole in its own note, and nothing is left in staging or in the temporary folder.
TEST_F(RestoreTest, ManyNotesWithFilesComeBackWholeWhenThreadsShareTheWork) {
  constexpr int kNotes = 100;
  std::map<std::string, std::string> expected;
  // Every third note has no file: of 0 to 99, the 34 multiples of three go without and 66 get one.
  // The mix shows that files are matched to notes by id and not by position.
  for (int i = 0; i < kNotes; ++i) {
    const std::string id = "many-" + std::to_string(i);
    const bool withFile = i % 3 != 0;
    source_.insert(id, "Note " + std::to_string(i) + (withFile ? "\n![](f.bin)\n" : "\n"));
    if (!withFile) continue;
    source_.addAttachment(id, "att-" + id, "f.bin", "file of " + id);
    // Each file's content names its note, so files swapped between two notes fail the comparison
    // even if the number of files is right.
    expected[id + "/f.bin"] = "file of " + id;
  }
  const fs::path backup = source_.backup("many.kivonotes-backup");
  // The modes run in this order on one library: the merge fills it while it is empty, then
  // replace-all swaps the same hundred notes for themselves. A merge in second place would restore
  // none.
  for (const BackupRestoreMode mode : {BackupRestoreMode::merge, BackupRestoreMode::replaceAll}) {
    EXPECT_EQ(package_.restore(backup, mode).restored, kNotes);
    // Keeps real files only: folder entries and whatever lies under `.staging` are dropped, which
    // leaves keys such as `many-1/f.bin` to match `expected`.
    std::map<std::string, std::string> files;
    for (const auto& [path, content] : test::treeSnapshot(paths_.attachmentsURL()))
      if (content != "<folder>" && !path.starts_with(".staging")) files[path] = content;
    EXPECT_EQ(files, expected);
    EXPECT_EQ(count("SELECT COUNT(*) FROM note"), kNotes);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachment"), static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM staging_batch"), 0);
    EXPECT_TRUE(restoreFolders().empty());
  }
}

// Both libraries have a password and a vault key of their own, so the note has to be opened with
// the backup's key and sealed again with this library's. That takes both passwords, and a missing
// or wrong one must leave the library as it was.
TEST_F(RestoreTest, LockedNotesMergeBetweenTwoPasswordsOnlyWithBoth) {
  const SymmetricKey backupKey = source_.setPassword("alpha");
  source_.addLockedNote("locked-1", backupKey);
  const fs::path backup = source_.backup("locked.kivonotes-backup");

  auto [envelope, libraryKey] = CryptoEnvelope::create("beta", kIterations);
  exec("INSERT INTO crypto_envelope(id,envelope) VALUES(1,?)", bytes(envelope.encode()));
  insert("mine", "My own note");

  // One pair of passwords with the check for the exception it must cause. The check gets the base
  // type because two unrelated error classes are expected.
  struct Refusal {
    std::optional<std::string> backupPassword;
    std::optional<std::string> currentPassword;
    std::function<void(const std::exception&)> check;
  };
  // `ASSERT_NE` returns from this lambda only, so after a wrong type the loop still goes on to the
  // next pair. It also stops the null pointer from being used below.
  auto passwordsRequired = [](const std::exception& e) {
    const auto* error = dynamic_cast<const BackupError*>(&e);
    ASSERT_NE(error, nullptr) << e.what();
    EXPECT_EQ(error->kind(), BK::passwordsRequired);
    EXPECT_STREQ(e.what(),
                 "Enter the backup\u2019s note password and your current note password to merge "
                 "locked notes.");
  };
  auto wrongPassword = [](const std::exception& e) {
    const auto* error = dynamic_cast<const CryptoError*>(&e);
    ASSERT_NE(error, nullptr) << e.what();
    EXPECT_EQ(error->kind(), CryptoError::Kind::wrongPassword);
  };
  // A missing password on either side asks for both. With both given, the fourth row has the wrong
  // one for the backup and the fifth the wrong one for this library, so each side's check is
  // reached separately.
  const std::vector<Refusal> refusals{
      {std::nullopt, std::nullopt, passwordsRequired},
      {"alpha", std::nullopt, passwordsRequired},
      {std::nullopt, "beta", passwordsRequired},
      {"beta", "beta", wrongPassword},
      {"alpha", "alpha", wrongPassword},
  };
  // Taken once before the loop, so each refusal is compared with the untouched library and not
  // with what the refusal before it left.
  const State before = state();
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.backupPassword.value_or("-") + "/" +
                 refusal.currentPassword.value_or("-"));
    try {
      package_.restore(backup, BackupRestoreMode::merge, refusal.backupPassword,
                       refusal.currentPassword);
      ADD_FAILURE() << "restored";
    } catch (const std::exception& e) {
      refusal.check(e);
    }
    EXPECT_EQ(state(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM note"), 1);
  }
  // Holds for all five refusals together; the successful merge comes after it because it would
  // post.
  EXPECT_FALSE(posted());

  const BackupRestoreResult result =
      package_.restore(backup, BackupRestoreMode::merge, "alpha", "beta");
  EXPECT_EQ(result.restored, 1);
  // The library keeps its own password, and everything sealed now opens with it.
  EXPECT_EQ(scalar<Bytes>("SELECT envelope FROM crypto_envelope"), bytes(envelope.encode()));
  // Opening with `libraryKey` is the real proof here: bytes copied as they are would still be
  // sealed under the backup's key and fail. The context is still the note's own id, so the id came
  // over unchanged.
  const Bytes payload = *scalar<Bytes>("SELECT encryptedPayload FROM note WHERE id='locked-1'");
  EXPECT_EQ(NoteCipher::open(std::string(payload.begin(), payload.end()), libraryKey, "locked-1"),
            "secret of locked-1");
  const Bytes sealed =
      *scalar<Bytes>("SELECT sealedText FROM note_snapshot WHERE id='snap-locked-1'");
  EXPECT_EQ(NoteCipher::open(std::string(sealed.begin(), sealed.end()), libraryKey,
                             NoteSnapshots::sealingContext("snap-locked-1")),
            "old text");
  // The encrypted file is sealed under the key as well, with its stored name, so it too must have
  // been written anew and under the same name.
  const std::string stored = std::string(kLockedFile) + ".mch";
  EXPECT_EQ(ChunkedCipher::decryptData(paths_.attachmentsURL() / "locked-1" / stored, libraryKey,
                                       stored, 1 << 20),
            "file of locked-1");
  // A transition still listed would mean that the locking of the note was left for a later launch
  // to finish.
  EXPECT_EQ(count("SELECT COUNT(*) FROM privacy_transition"), 0);
}

// Its file alone is sealed content: copied as it is, it would never open again.
TEST_F(RestoreTest, ALockedNoteWithOnlyAFileIsReKeyedToo) {
  // The inner call stores the envelope and returns the key that the file is then sealed with. With
  // the last argument true, the note has no payload and no snapshot, so the need for the passwords
  // has to be found from the file alone.
  source_.addLockedNote("files-only", source_.setPassword("alpha"), true);
  const fs::path backup = source_.backup("file.kivonotes-backup");
  auto [envelope, libraryKey] = CryptoEnvelope::create("beta", kIterations);
  exec("INSERT INTO crypto_envelope(id,envelope) VALUES(1,?)", bytes(envelope.encode()));

  auto error =
      test::errorOf<BackupError>([&] { package_.restore(backup, BackupRestoreMode::merge); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), BK::passwordsRequired);
  // The same package works once both passwords are given, so the refusal before it used nothing
  // up.
  EXPECT_EQ(package_.restore(backup, BackupRestoreMode::merge, "alpha", "beta").restored, 1);
  const std::string stored = std::string(kLockedFile) + ".mch";
  EXPECT_EQ(ChunkedCipher::decryptData(paths_.attachmentsURL() / "files-only" / stored, libraryKey,
                                       stored, 1 << 20),
            "file of files-only");
}

// `kept` exists on both sides and `dropped` only here, so the test sees one note replaced and one
// removed, each with the files that go with it.
TEST_F(RestoreTest, ReplaceAllWritesASafetyBackupThenDropsTheOldLibrary) {
  source_.insert("kept", "Kept note");
  source_.exec("INSERT OR REPLACE INTO setting(key,value) VALUES('hideMarkdown','true')");
  const fs::path backup = source_.backup("replace.kivonotes-backup");

  insert("kept", "Old text of kept");
  // A revision well above that of a newly inserted note, so the check further down can tell which
  // side the new number was counted from.
  exec("UPDATE note SET revision=7 WHERE id='kept'");
  insert("dropped", "Dropped ![](a.png)");
  writeFile(paths_.attachmentsURL() / "dropped" / "a.png");
  writeFile(paths_.thumbnailsURL() / "dropped" / "a.png");
  writeFile(paths_.journalURL() / "dropped.base", "base");
  // Empty on purpose: a journal with content counts as unsaved edits and makes the restore refuse
  // with `pendingEdits`, as a later test shows.
  writeFile(paths_.journalURL() / "dropped.jsonl", "");
  // One setting of each kind: `hideMarkdown` is in the backup with another value, `showNoteCounts`
  // is not in it and must go, and `window.width` is not in it either but must stay.
  exec(
      "INSERT OR REPLACE INTO setting(key,value) "
      "VALUES('hideMarkdown','false'),('showNoteCounts','true'),"
      "('window.width','800')");
  int commits = 0;

  const BackupRestoreResult result = package_.restore(
      backup, BackupRestoreMode::replaceAll, std::nullopt, std::nullopt, [&] { ++commits; });
  EXPECT_EQ(result.restored, 1);
  EXPECT_EQ(result.keptExisting, 0);
  EXPECT_EQ(commits, 1);
  // Stops the test here if there is no path, since the lines below use the optional's value.
  ASSERT_TRUE(result.safetyBackup);
  EXPECT_EQ(result.safetyBackup->parent_path(), paths_.backupsURL());
  EXPECT_TRUE(result.safetyBackup->filename().string().starts_with("morvelin-safety-"));
  EXPECT_EQ(result.safetyBackup->extension(), ".morvelin-backup");
  // The safety backup holds the library as it was, and is catalogued.
  EXPECT_EQ(package_.inspect(*result.safetyBackup).noteCount, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_catalog"), 1);

  EXPECT_EQ(test::textColumn(db_, "SELECT id FROM note ORDER BY id"),
            std::vector<std::string>{"kept"});
  EXPECT_EQ(text("kept"), "Kept note");
  // Counted on from the local 7, not taken from the backup: 7 + 1 = 8. The number for an id does
  // not go back when its content is replaced.
  EXPECT_EQ(revision("kept"), 8);
  for (const fs::path& gone :
       {paths_.attachmentsURL() / "dropped", paths_.thumbnailsURL() / "dropped",
        paths_.journalURL() / "dropped.base", paths_.journalURL() / "dropped.jsonl"})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  // The three kinds of setting in turn: taken from the backup, removed because the backup lacks
  // it, and kept although the backup lacks it.
  EXPECT_EQ(scalar<std::string>("SELECT value FROM setting WHERE key='hideMarkdown'"), "true");
  EXPECT_EQ(count("SELECT COUNT(*) FROM setting WHERE key='showNoteCounts'"), 0);
  EXPECT_EQ(scalar<std::string>("SELECT value FROM setting WHERE key='window.width'"), "800");
  EXPECT_TRUE(posted());
  EXPECT_TRUE(restoreFolders().empty());
}

// The old notes go out of both full-text indexes at once, not entry by entry, and not one of
// their words stays in them; the backup's notes are found.
TEST_F(RestoreTest, ReplaceAllOfManyNotesLeavesNoWordOfTheOldOnesInTheIndexes) {
  for (int i = 0; i < 3; ++i) source_.insert("new-" + std::to_string(i), "Fresh wombat");
  const fs::path backup = source_.backup("words.kivonotes-backup");
  for (int i = 0; i < 100; ++i)
    insert("old-" + std::to_string(i),
           "Old " + std::to_string(i) + "\nzqformer" + std::to_string(i));
  // Shows that the old words can be found by this probe at all; without it, the same probe coming
  // back false after the restore would prove nothing. The part searched for is common to all
  // hundred words.
  ASSERT_TRUE(indexHolds("note_fts", "qformer"));

  EXPECT_EQ(package_.restore(backup, BackupRestoreMode::replaceAll).restored, 3);
  EXPECT_FALSE(indexHolds("note_fts", "qformer"));
  EXPECT_FALSE(indexHolds("note_fts_trigram", "zqf"));
  for (const char* table : {"note_fts", "note_fts_trigram"}) {
    SCOPED_TRACE(table);
    // In FTS5 the table's own name on the left of MATCH searches all its columns. Three hits are
    // the three restored notes, so the index was filled again and not just emptied.
    EXPECT_EQ(
        count((std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + table + " MATCH 'wombat'")
                  .c_str()),
        3);
    // This is FTS5's command form: inserting into the column named like the table runs a check of
    // the index, and the statement fails if the index is found to be inconsistent.
    EXPECT_NO_THROW(
        exec((std::string("INSERT INTO ") + table + " (" + table + ") VALUES ('integrity-check')")
                 .c_str()));
    // FTS5 keeps its options in the `_config` table next to the index. Emptying an index in one go
    // must not lose this one, because it makes later deletions take the words out of the index
    // instead of only marking them as deleted.
    EXPECT_EQ(
        count((std::string("SELECT v FROM ") + table + "_config WHERE k='secure-delete'").c_str()),
        1);
  }
  // A note deleted later still leaves both indexes.
  store_.deletePermanently({"new-0"});
  // Three restored notes less the one just deleted leave two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_fts WHERE note_fts MATCH 'wombat'"), 2);
  // `mbat` is the end of `wombat`; the trigram index finds parts of words, from three characters
  // on, which the word index would not match here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_fts_trigram WHERE note_fts_trigram MATCH 'mbat'"), 2);
}

// The unpacked package's files become the staged files: linked where the temporary folder lies
// on the library's file system, copied where it does not (a tmpfs). Either way the installed
// files have the backup's bytes, each under one name, and nothing of the package stays.
TEST_F(RestoreTest, FilesComeFromTheUnpackedPackageOnTheSameOrAnotherFileSystem) {
  fillSource();
  const fs::path backup = source_.backup("files.kivonotes-backup");
  // This one is always tried. The shared-memory folder joins it only if it exists, can be written
  // to and has another device number; elsewhere the loop makes a single round.
  std::vector<fs::path> temporaries{temp_.path() / "tmp-here"};
  struct stat shm {
  }, here{};
  // Differing device numbers mean differing file systems, and a hard link cannot cross from one to
  // the other. The process id in the name keeps two test runs on one machine apart.
  if (::stat("/dev/shm", &shm) == 0 && ::stat(temp_.path().c_str(), &here) == 0 &&
      shm.st_dev != here.st_dev && ::access("/dev/shm", W_OK) == 0)
    temporaries.push_back(fs::path("/dev/shm") / ("kivo-restore-" + std::to_string(::getpid())));
  for (const fs::path& temporary : temporaries) {
    // Each round gets a new, empty library, so files installed in the round before cannot satisfy
    // the checks.
    test::TempDir target;
    Library library(target.path() / "Library", temporary);
    library.package.restore(backup, BackupRestoreMode::replaceAll);
    const fs::path photo = library.paths.attachmentsURL() / "note-a" / "photo.png";
    EXPECT_EQ(bytesOf(photo), "PNGDATA") << temporary;
    EXPECT_EQ(
        bytesOf(library.paths.attachmentsURL() / "note-c" / (std::string(kLockedFile) + ".mch")),
        "MCH1sealed")
        << temporary;
    // A file linked out of the package would count 2 as long as the package's own name for it
    // existed, so 1 shows that the other name is gone. `lstat` looks at the entry itself and does
    // not follow a symbolic link.
    struct stat info {};
    ASSERT_EQ(::lstat(photo.c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u) << temporary;
    for (const auto& item : fs::directory_iterator(temporary))
      EXPECT_FALSE(item.path().filename().string().starts_with("morvelin-restore-")) << item;
    // The shared-memory folder lies outside the fixture's temporary folder, so nothing else in
    // this test removes it.
    fs::remove_all(temporary);
  }
}

// `shared` is locked in the backup and plain in this library. Restoring it locks a note whose
// words are also held by backups made earlier, so those have to be dealt with in the same restore.
TEST_F(RestoreTest, ReplaceAllThatLocksANotePlainHereSucceedsAndKeepsNoPlainCopy) {
  source_.addLockedNote("shared", source_.setPassword("backup password"));
  const fs::path backup = source_.backup("locking.kivonotes-backup");
  insert("shared", "plain text of shared");
  insert("dropped", "Only in this library");
  // An older backup holding the note's plain text, as a dated backup or a snapshot does.
  const fs::path older = package_.createRolling();

  // Needs no passwords although a locked note comes in: this library's content is replaced, so
  // nothing is sealed for an older key.
  const BackupRestoreResult result = package_.restore(backup, BackupRestoreMode::replaceAll);
  // Reads the flag itself and not a number of rows: 1 means locked.
  EXPECT_EQ(count("SELECT isLocked FROM note WHERE id='shared'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM privacy_transition"), 0);
  EXPECT_TRUE(posted());
  // No backup keeps the locked note's plain text: the older one was replaced by a new dated
  // backup, and the safety backup left the note out...
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_catalog WHERE EXISTS(SELECT 1 FROM "
                  "json_each(plaintextNoteIds) WHERE value='shared')"),
            0);
  EXPECT_FALSE(fs::exists(older));
  // One row for the new dated backup and one for the safety backup; the older one lost its row
  // along with its file.
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_catalog"), 2);
  // ...which still holds the rest of the library as it was.
  ASSERT_TRUE(result.safetyBackup);
  // The library held two notes before the restore. `shared` was left out, so `dropped` is the one
  // counted.
  EXPECT_EQ(package_.inspect(*result.safetyBackup).noteCount, 1);
  EXPECT_EQ(scalar<std::string>("SELECT filename FROM backup_catalog WHERE EXISTS(SELECT 1 FROM "
                                "json_each(plaintextNoteIds) WHERE value='dropped')"),
            result.safetyBackup->filename().string());
}

// Checks the clash of attachment ids twice: first between the backup and a note that is already
// here, then between two records of the same run.
TEST_F(RestoreTest, AnAttachmentIdInUseCancelsTheRestoreAndKeepsTheLibrary) {
  source_.insert("theirs", "![](photo.png)");
  source_.addAttachment("theirs", "att-1", "photo.png", "THEIRS");
  source_.insert("second", "![](other.png)");
  source_.addAttachment("second", "att-2", "other.png", "SECOND");
  const fs::path backup = source_.backup("collide.kivonotes-backup");

  insert("mine", "![](photo.png)");
  // Gives this library's own attachment the id that `theirs` uses in the backup, whether or not
  // the note already has a row for the file.
  exec(
      "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt) "
      "VALUES('att-1','mine','photo.png','photo.png',?,?) ON CONFLICT(noteId,filenameKey) DO "
      "UPDATE SET id=excluded.id",
      at(1), at(1));
  writeFile(paths_.attachmentsURL() / "mine" / "photo.png", "MINE");
  const State before = state();
  const std::string sentence =
      "An attachment identifier is already used by another note. The restore was cancelled and "
      "your library was kept.";

  auto refused =
      test::errorOf<BackupError>([&] { package_.restore(backup, BackupRestoreMode::merge); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), BK::attachmentIdentityCollision);
  EXPECT_EQ(refused->what(), sentence);
  EXPECT_EQ(state(), before);

  // Inside one run, a record's attachment rows count against the records after it.
  const fs::path folder = temp_.path() / "unpacked";
  // A package with two records sharing an id is refused by `restore` as early as its check of the
  // file, so the records are changed in memory and handed straight to `applyRestore`.
  BackupPackage::unpack(backup, folder);
  std::vector<BackupNoteRecord> records;
  for (const char* id : {"theirs", "second"}) {
    records.push_back(decodeBackupNoteRecord(parseSyncJSON(
        BackupPackage::readPackageFile(folder / (std::string(id) + ".textbundle/record.json")))));
  }
  // The records keep the order of the loop, so this is `second`, whose own id was `att-2`. Both
  // records now claim `att-1`.
  records[1].attachments[0].id = "att-1";
  // Frees the id in this library. What remains is the clash between the two records, so an error
  // below cannot come from the earlier case.
  exec("DELETE FROM attachment WHERE noteId='mine'");
  const State cleared = state();
  const AttachmentFiles files(paths_, db_);
  RestoreProgress progress;
  // The exception leaves the write block, and the comparison with `cleared` below needs every row
  // written so far to be undone.
  auto error = test::errorOf<BackupError>([&] {
    db_.write([&](Connection& c) {
      package_.applyRestore(c, BackupRestoreMode::merge, RestoreNotes::of(records),
                            BackupLibraryMetadata{}, std::nullopt, std::nullopt, folder, files,
                            progress);
    });
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), BK::attachmentIdentityCollision);
  // Rolling back undoes rows but not files on disk. The batches staged before the error are known
  // only from `progress`, so they are removed from there; the state is compared after this.
  BackupPackage::discardUncommittedStaging(false, progress.stagedBatches, files);
  EXPECT_EQ(state(), cleared);
  // Either there is no staging folder or it is empty. `is_empty` throws for a path that does not
  // exist, so `exists` has to come first.
  EXPECT_FALSE(fs::exists(files.stagingRoot()) && !fs::is_empty(files.stagingRoot()));
  EXPECT_FALSE(posted());
}

// The transaction reads each record again after the check: one that is no longer the checked
// note's (its file changed meanwhile) is refused, and nothing is written.
TEST_F(RestoreTest, ARecordReadAgainAsAnotherNoteIsRefusedInsideTheTransaction) {
  source_.insert("theirs", "Their note");
  const fs::path backup = source_.backup("swapped.kivonotes-backup");
  const fs::path folder = temp_.path() / "unpacked";
  BackupPackage::unpack(backup, folder);
  const BackupNoteRecord record = decodeBackupNoteRecord(
      parseSyncJSON(BackupPackage::readPackageFile(folder / "theirs.textbundle/record.json")));
  insert("mine", "My note");
  const State before = state();

  // Built by hand so that the two sides disagree: the list names the note `checked`, while reading
  // any index gives the record of `theirs`. The lambda refers to `record`, which has to outlive
  // the call.
  RestoreNotes notes;
  notes.ids = {"checked"};
  notes.flags = {0};
  notes.read = [&](std::size_t) { return record; };
  const AttachmentFiles files(paths_, db_);
  RestoreProgress progress;
  auto error = test::errorOf<BackupError>([&] {
    db_.write([&](Connection& c) {
      package_.applyRestore(c, BackupRestoreMode::merge, notes, BackupLibraryMetadata{},
                            std::nullopt, std::nullopt, folder, files, progress);
    });
  });
  ASSERT_TRUE(error);
  // The error is the one for a package that contradicts itself, not one about this library.
  EXPECT_EQ(error->kind(), BK::invalidManifest);
  EXPECT_EQ(state(), before);
}

// Each damaged package is tried in both modes, and the error, its message, the library and the
// temporary folder are checked after every attempt.
TEST_F(RestoreTest, RefusedBackupFilesReachTheUserAndChangeNothing) {
  fillSource();
  const fs::path good = source_.backup("good.kivonotes-backup");
  insert("mine", "My note");
  const State before = state();

  // Each case rewrites the good backup's package, or the file itself.
  struct Case {
    const char* name;
    // Changes the unpacked copy it is given. A null function means that there is no package at all
    // and the file is filled with text instead.
    std::function<void(const fs::path& folder)> damage;
    BK expected;
  };
  // The manifest holds a digest for each file but not for itself. Changing `text.md` therefore
  // gives a checksum error, while changing the version in the manifest gets through to the version
  // check.
  const std::vector<Case> cases{
      {"not a ZIP", nullptr, BK::invalidManifest},
      {"a changed byte",
       [](const fs::path& f) { putBytes(f / "note-a.textbundle/text.md", "Jello"); },
       BK::checksumMismatch},
      {"a newer format",
       [](const fs::path& f) {
         json manifest = json::parse(bytesOf(f / "manifest.json"));
         manifest["version"] = 3;
         putBytes(f / "manifest.json", manifest.dump());
       },
       BK::unsupportedVersion},
      {"two notes sharing an attachment id",
       [](const fs::path& f) {
         json record = json::parse(bytesOf(f / "note-b.textbundle/record.json"));
         json attachment =
             json::parse(bytesOf(f / "note-a.textbundle/record.json"))["attachments"][0];
         // Marked as missing and deleted, so the copied entry does not call for a file of its own
         // in `note-b`.
         attachment["isMissing"] = true;
         attachment["deletedAt"] = 1;
         record["attachments"].push_back(attachment);
         putBytes(f / "note-b.textbundle/record.json", record.dump());
         json manifest = json::parse(bytesOf(f / "manifest.json"));
         // Lists all files again after the change, so their digests match. Otherwise this case
         // would end as a checksum error like the one above and the shared id would not be
         // reached. The manifest is left out, since it is not listed in itself.
         manifest["files"] = json::array();
         for (const BackupFile& file : BackupPackage::listPackageFiles(f))
           if (file.path != "manifest.json") manifest["files"].push_back(toJSON(file));
         putBytes(f / "manifest.json", manifest.dump());
       },
       BK::missingAttachment},
  };
  int n = 0;
  for (const Case& c : cases) {
    // `n` goes up here, before the folder is named: the second case writes `bad-1` from
    // `package-2`. Every damaged case starts from a newly unpacked copy, so damage does not add
    // up.
    const fs::path file = temp_.path() / ("bad-" + std::to_string(n++) + ".kivonotes-backup");
    if (c.damage) {
      const fs::path folder = temp_.path() / ("package-" + std::to_string(n));
      BackupPackage::unpack(good, folder);
      c.damage(folder);
      PortableZIP::create(folder, file, PortableZIP::Limits::backups(100'000));
    } else {
      putBytes(file, "PK not really");
    }
    for (BackupRestoreMode mode : {BackupRestoreMode::merge, BackupRestoreMode::replaceAll}) {
      SCOPED_TRACE(c.name);
      auto error = test::errorOf<BackupError>([&] { package_.restore(file, mode); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), c.expected) << error->what();
      // The message must be the plain one of that kind of error, with no path or inner detail
      // added for the case.
      EXPECT_EQ(std::string(error->what()), BackupError(c.expected).what());
      EXPECT_EQ(state(), before);
      EXPECT_TRUE(restoreFolders().empty());
    }
  }
  // A safety backup begun beside the check is gone again, its catalogue row too.
  EXPECT_FALSE(fs::exists(paths_.backupsURL()) && !fs::is_empty(paths_.backupsURL()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_catalog"), 0);
  EXPECT_FALSE(posted());
}

// The safety backup is written while the file is checked, but older safety backups are pruned
// only once the restore goes ahead: a refused file leaves the three kept ones and their rows.
TEST_F(RestoreTest, ARefusedFilePrunesNoSafetyBackupAndAGoodOneKeepsTheNewestThree) {
  // Three good restores bring the safety backups to the number kept, three refused ones must
  // change nothing, and one more good restore must push out the oldest.
  fillSource();
  const fs::path good = source_.backup("good.kivonotes-backup");
  const fs::path folder = temp_.path() / "package";
  BackupPackage::unpack(good, folder);
  putBytes(folder / "note-a.textbundle/text.md", "Jello");
  const fs::path bad = temp_.path() / "bad.kivonotes-backup";
  PortableZIP::create(folder, bad, PortableZIP::Limits::backups(100'000));
  // Lists every entry of the backups folder, so a half-written or temporary file would show up as
  // an extra name too. The folder has to exist, which it does once a first replace-all has run.
  auto safetyFiles = [&] {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(paths_.backupsURL()))
      names.insert(item.path().filename().string());
    return names;
  };

  std::vector<fs::path> written;
  for (int i = 0; i < 3; ++i)
    written.push_back(*package_.restore(good, BackupRestoreMode::replaceAll).safetyBackup);
  const std::set<std::string> three = safetyFiles();
  ASSERT_EQ(three.size(), 3u);
  // Repeated as often as there are kept backups: if each refused restore removed one, none of the
  // old ones would be left at the end.
  for (int i = 0; i < 3; ++i) {
    auto error =
        test::errorOf<BackupError>([&] { package_.restore(bad, BackupRestoreMode::replaceAll); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), BK::checksumMismatch);
    EXPECT_EQ(safetyFiles(), three);
    EXPECT_EQ(count("SELECT COUNT(*) FROM backup_catalog"), 3);
  }

  const fs::path fourth = *package_.restore(good, BackupRestoreMode::replaceAll).safetyBackup;
  // `written[0]` is the oldest and the only one missing here; the fourth has taken its place.
  std::set<std::string> expected{written[1].filename(), written[2].filename(), fourth.filename()};
  EXPECT_EQ(safetyFiles(), expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_catalog"), 3);
  // The fourth was written from the library that the third restore left, which had the three notes
  // of `fillSource`.
  EXPECT_EQ(package_.inspect(fourth).noteCount, 3);
}

// Each case puts one obstacle in place, expects the restore to stop before its commit, then takes
// the obstacle away so that the next case meets only its own.
TEST_F(RestoreTest, PendingWorkOrCancellationStopsBeforeTheCommit) {
  fillSource();
  const fs::path backup = source_.backup("good.kivonotes-backup");
  insert("mine", "My note");
  struct Case {
    const char* name;
    BackupRestoreMode mode;
    std::function<void()> arrange;
    std::function<void()> undo;
    bool cancel;
    std::optional<BK> expected;  // nullopt: Cancelled
  };
  // The journal of `mine`, a note the backup does not contain. Its unsaved edits stop a merge all
  // the same.
  const fs::path journal = paths_.journalURL() / "mine.jsonl";
  const std::vector<Case> cases{
      {"edits in a journal, merge", BackupRestoreMode::merge, [&] { writeFile(journal, "x"); },
       [&] { fs::remove(journal); }, false, BK::pendingEdits},
      {"edits in a journal, replace all", BackupRestoreMode::replaceAll,
       [&] { writeFile(journal, "x"); }, [&] { fs::remove(journal); }, false, BK::pendingEdits},
      {"a lock transition unfinished", BackupRestoreMode::merge,
       [&] {
         exec(
             "INSERT INTO privacy_transition(noteId,targetLocked,filenames) "
             "VALUES('mine',1,'[]')");
       },
       [&] { exec("DELETE FROM privacy_transition"); }, false, BK::pendingFiles},
      {"cancelled", BackupRestoreMode::merge, [] {}, [] {}, true, std::nullopt},
  };
  const State before = state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    std::stop_source stop;
    // Requested before the call, so the restore starts with its token already stopped.
    if (c.cancel) stop.request_stop();
    bool committed = false;
    try {
      package_.restore(
          backup, c.mode, std::nullopt, std::nullopt, [&] { committed = true; }, stop.get_token());
      ADD_FAILURE() << "restored";
    } catch (const BackupError& error) {
      // Compared as optionals: in the cancelled case nothing is expected, so any `BackupError`
      // there fails the check. The handler below does the reverse for the other cases.
      EXPECT_EQ(std::optional<BK>(error.kind()), c.expected) << error.what();
    } catch (const Cancelled&) {
      EXPECT_FALSE(c.expected);
    }
    // Comes before the checks, so a failing one cannot carry the obstacle over into the next case.
    c.undo();
    EXPECT_FALSE(committed);
    EXPECT_EQ(state(), before);
    EXPECT_TRUE(restoreFolders().empty());
  }
  EXPECT_FALSE(posted());
  EXPECT_EQ(count("SELECT COUNT(*) FROM note"), 1);
}

// A replace-all stopped inside its transaction (a quit) rolls back and takes its pages out of the
// log there and then: the quit that waits for it has no log as large as the library left to
// remove as it closes the library.
TEST_F(RestoreTest, AReplaceAllStoppedInItsTransactionEmptiesTheLogOfItsPages) {
  // Writes 2,000 notes of at least 8,000 bytes each, over 16 million bytes of text, so that
  // restoring them puts far more into the log than the threshold used below.
  source_.db.write([&](Connection& c) {
    for (int n = 0; n < 2'000; ++n) {
      std::string text = "Note " + std::to_string(n) + "\n";
      // The word numbers start at `n * 997`: note 1 begins at `w997`, note 2 at `w1994`. Most
      // notes thus bring new words, and the search index grows along with the text.
      for (int w = 0; text.size() < 8'000; ++w) text += "w" + std::to_string(n * 997 + w) + " ";
      NoteRows::insertNote(c, "many-" + std::to_string(n), text,
                           Timestamp(std::chrono::seconds(1'765'000'000)), std::nullopt);
    }
  });
  const fs::path backup = source_.backup("many.kivonotes-backup");
  insert("mine", "My note");
  // SQLite keeps its write-ahead log beside the database, under the same name with `-wal` added.
  const fs::path log = paths_.databaseURL().string() + "-wal";
  // A log that does not exist counts as empty instead of throwing, which matters in the watching
  // thread, where an uncaught exception would end the process.
  const auto logBytes = [&] {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(log, error);
    return error ? 0 : size;
  };
  const std::uintmax_t before = logBytes();
  // The stop comes once the transaction has written well past what the log held before.
  std::stop_source stop;
  // Written by the watching thread alone and read here only after `join()`, so it needs no atomic.
  std::uintmax_t written = 0;
  // Two stop signals are at work: `done` ends this thread, and `stop` cancels the restore. The
  // limit is 8 MiB beyond the size measured above, so the stop falls inside the transaction and
  // not in the check before it.
  std::jthread watch([&](std::stop_token done) {
    while (!done.stop_requested() && written == 0) {
      if (const std::uintmax_t size = logBytes(); size > before + (8u << 20)) {
        written = size;
        stop.request_stop();
      }
      std::this_thread::yield();
    }
  });
  EXPECT_THROW(package_.restore(backup, BackupRestoreMode::replaceAll, std::nullopt, std::nullopt,
                                {}, stop.get_token()),
               Cancelled);
  // Ends the loop even if the log did not reach the limit; otherwise `join()` would wait for ever.
  watch.request_stop();
  watch.join();
  ASSERT_GT(written, 0u) << "the restore ended before its transaction wrote much";

  // A rollback by itself leaves the pages already written in the log file, to be overwritten
  // later. A size of 0 means that the file was also cut back.
  EXPECT_EQ(logBytes(), 0u) << "of " << written;
  EXPECT_EQ(test::textColumn(db_, "SELECT id FROM note ORDER BY id"),
            std::vector<std::string>{"mine"});
  EXPECT_EQ(test::textColumn(db_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(restoreFolders().empty());
}

// A replace-all removes the old notes in a copy of the library beside it: while the restored
// notes are written, the library's log holds none of the removal's zeroed pages (a stop would
// have them to undo and remove), and once it is done not one old word is readable in the
// library's file, its log or its search indexes, nor is the copy left.
TEST_F(RestoreTest, AReplaceAllRemovesTheOldNotesBesideTheLibraryAndLeavesNoneOfTheirWords) {
  // The backup's single note has a picture, because staging it is what the watching thread uses to
  // tell that the old notes are already gone.
  source_.insert("new", "Fresh wombat\n\n![](photo.png)\n");
  source_.addAttachment("new", "att-new", "photo.png", "PNGDATA");
  const fs::path backup = source_.backup("beside.kivonotes-backup");
  db_.write([&](Connection& c) {
    for (int n = 0; n < 2'000; ++n) {
      std::string text = "Old " + std::to_string(n) + "\n";
      while (text.size() < 8'000) text += "zqformerword ";
      NoteRows::insertNote(c, "old-" + std::to_string(n), text,
                           Timestamp(std::chrono::seconds(1'765'000'000)), std::nullopt);
    }
  });
  // Moves the old notes into the database file and cuts the log to nothing, so that what is
  // measured later was written by the restore. SQLite cannot run a checkpoint inside a write
  // transaction, hence the call without one.
  db_.pool()->writeWithoutTransaction(
      [](Connection& c) { c.executeScript("PRAGMA wal_checkpoint(TRUNCATE)"); });
  const fs::path log = paths_.databaseURL().string() + "-wal";
  const auto logBytes = [&] {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(log, error);
    return error ? 0 : size;
  };
  // The restored note's picture is staged once the old notes are gone, before the commit.
  std::optional<std::uintmax_t> logWhileWriting;
  // Takes one measurement, at the first sight of something in the staging folder, and then ends.
  // The calls with an error code do not throw if the folder comes or goes between them.
  std::jthread watch([&](std::stop_token done) {
    while (!done.stop_requested() && !logWhileWriting) {
      std::error_code error;
      if (fs::exists(paths_.attachmentsURL() / ".staging", error) &&
          !fs::is_empty(paths_.attachmentsURL() / ".staging", error))
        logWhileWriting = logBytes();
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(package_.restore(backup, BackupRestoreMode::replaceAll).restored, 1);
  watch.request_stop();
  // The measurement may be read only after this, since the other thread writes it without a lock.
  watch.join();
  ASSERT_TRUE(logWhileWriting) << "the picture was never staged";
  // Below 1 MiB, although the notes removed held over 16 million bytes: their removal did not pass
  // through this log.
  EXPECT_LT(*logWhileWriting, 1u << 20);

  EXPECT_FALSE(indexHolds("note_fts", "zqformerword"));
  EXPECT_FALSE(indexHolds("note_fts_trigram", "zqformerword"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_fts WHERE note_fts MATCH 'wombat'"), 1);
  EXPECT_EQ(test::textColumn(db_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // Searches the raw files, because text in pages that are no longer used is invisible to a query
  // but still readable on disk.
  for (const fs::path& file : {paths_.databaseURL(), log}) {
    SCOPED_TRACE(file.string());
    if (fs::exists(file)) {
      EXPECT_EQ(bytesOf(file).find("zqformer"), std::string::npos);
    }
  }
  for (const auto& entry : fs::directory_iterator(paths_.backupsURL()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".restoring-")) << entry.path();
  EXPECT_EQ(bytesOf(paths_.attachmentsURL() / "new" / "photo.png"), "PNGDATA");
}

// The error here does not mean that nothing happened: the commit has gone through and the notes
// are in, and only the files of one note still have to be installed.
TEST_F(RestoreTest, FilesThatCannotBeInstalledAreReportedAndInstalledAtTheNextLaunch) {
  fillSource();
  const fs::path backup = source_.backup("good.kivonotes-backup");
  // The note's folder leads out of the library: installing refuses to write through it.
  const fs::path outside = temp_.path() / "outside";
  test::linkToOutsideFolder(paths_.attachmentsURL() / "note-a", outside, {"keep.txt"});

  auto error =
      test::errorOf<BackupError>([&] { package_.restore(backup, BackupRestoreMode::merge); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), BK::restoreFilesPending);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note"), 3);
  // The row that stays lets a later run find the staged file again. `note-c` has a file too, but
  // its batch is not held back by this folder.
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_batch WHERE noteId='note-a'"), 1);
  // The folder behind the link still has just its own file, with its own content.
  EXPECT_EQ(test::treeSnapshot(outside),
            (std::map<std::string, std::string>{{"keep.txt", "outside keep.txt"}}));
  EXPECT_FALSE(posted());
  EXPECT_TRUE(restoreFolders().empty());

  // Removes the link itself; the folder it points to is not touched.
  fs::remove(paths_.attachmentsURL() / "note-a");
  const AttachmentFiles files(paths_, db_);
  // One batch was left, that of `note-a`. The result has to be 1 and not 2, since the file of
  // `note-c` was already in place.
  EXPECT_EQ(files.recoverStaging().installed, 1);
  EXPECT_EQ(bytesOf(paths_.attachmentsURL() / "note-a" / "photo.png"), "PNGDATA");
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_batch"), 0);
}

// Restores args[1] into the library at args[0] and stops for good right after the commit.
KIVO_CHILD_ROUTINE(restoreAndStopAfterCommit) {
  // The three arguments are the library's root, the backup file and the temporary folder.
  AppPaths paths{args.at(0)};
  AppDatabase db(paths.databaseURL());
  BackupPackage package(LibraryBackup{db, paths}, args.at(2));
  package.notifier = nullptr;
  package.restore(args.at(1), BackupRestoreMode::merge, std::nullopt, std::nullopt, [&] {
    // The callback runs after the commit and before the files are installed. The byte tells the
    // parent that this point is reached; then the child waits there, so the parent's kill falls
    // exactly between the two steps.
    const char committed = 'c';
    if (::write(reportFd, &committed, 1) != 1) ::_exit(3);
    test::waitForParentToRelease();
  });
  return 0;
}

// Killed between the commit and the installation, a restore leaves its notes in the database and
// its files in staging. The test runs the two recovery steps and then looks at what the child left
// in its temporary folder.
TEST_F(RestoreTest, AProcessKilledAfterTheCommitHasItsFilesInstalledAtTheNextLaunch) {
  fillSource();
  const fs::path backup = source_.backup("good.kivonotes-backup");
  {
    auto child = test::ChildProcess::start(
        "restoreAndStopAfterCommit",
        {paths_.root.string(), backup.string(), (temp_.path() / "child-tmp").string()});
    char committed = 0;
    // Waits for the child's byte, so the kill cannot come before the commit.
    ASSERT_TRUE(child.read(&committed, 1));
    child.kill();
    child.wait();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM note"), 3);
  // Two notes have a file, `note-a` its picture and `note-c` its sealed one; `note-b` has none and
  // so no batch.
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_batch"), 2);
  EXPECT_FALSE(fs::exists(paths_.attachmentsURL() / "note-a" / "photo.png"));

  // What the next launch runs.
  const AttachmentFiles files(paths_, db_);
  EXPECT_EQ(files.recoverStaging().installed, 2);
  // Runs once the staged files are in place, so the locking of `note-c` is finished with its
  // sealed file already installed.
  NotePrivacy(store_).finishPendingTransitions();
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_batch"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM privacy_transition"), 0);
  EXPECT_EQ(bytesOf(paths_.attachmentsURL() / "note-a" / "photo.png"), "PNGDATA");
  EXPECT_EQ(bytesOf(paths_.attachmentsURL() / "note-c" / (std::string(kLockedFile) + ".mch")),
            "MCH1sealed");

  // The unpacked package goes before the commit, so a run killed after it leaves none.
  const fs::path childTemp = temp_.path() / "child-tmp";
  EXPECT_EQ(test::treeSnapshot(childTemp).size(), 0u);
  // A killed run's private folder (its lock free) goes at the next restore in the same place;
  // the folder of a run still going (its lock held) is left alone.
  putBytes(childTemp / "morvelin-restore-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d" / "record.json",
           "{}");
  // Differs from the abandoned folder above only in the last character, and it has a lock beside
  // it that this test holds until it ends. That lock is the only thing that marks it as in use.
  const fs::path running = childTemp / "morvelin-restore-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
  const auto runningLock = BatchLock::acquire(running.string() + ".lock", 1);
  ASSERT_TRUE(runningLock);
  putBytes(running / "manifest.json", "{}");
  BackupPackage next(LibraryBackup{db_, paths_}, childTemp);
  next.notifier = nullptr;
  next.restore(backup, BackupRestoreMode::merge);
  // Left are the running folder, its lock file and its manifest. The abandoned folder is gone, and
  // so is the one this restore made for itself.
  EXPECT_EQ(
      test::treeSnapshot(childTemp),
      (std::map<std::string, std::string>{{running.filename().string(), "<folder>"},
                                          {running.filename().string() + ".lock", ""},
                                          {running.filename().string() + "/manifest.json", "{}"}}));
}

// Restores args[1] over the library at args[0], replacing it, and says when it is done.
KIVO_CHILD_ROUTINE(restoreReplacingAll) {
  AppPaths paths{args.at(0)};
  AppDatabase db(paths.databaseURL());
  BackupPackage package(LibraryBackup{db, paths}, args.at(2));
  package.notifier = nullptr;
  package.restore(args.at(1), BackupRestoreMode::replaceAll);
  // Sent after `restore` has returned, so a parent that receives it knows the files were installed
  // as well. If the byte cannot be written, the exit code is 3.
  const char done = 'd';
  return ::write(reportFd, &done, 1) == 1 ? 0 : 3;
}

// A restore killed anywhere, from the unpacking to the installation of its files, leaves the
// library it found or the one it restores, with every file of the notes it has, once the next
// launch has finished the staged batches: never a mix of the two.
TEST_F(RestoreTest, ARestoreKilledAnywhereLeavesTheOldLibraryOrTheNewOne) {
  std::vector<std::string> restored, old;
  for (int i = 0; i < 60; ++i) {
    const std::string id = "new-" + std::to_string(i);
    source_.insert(id, "Restored " + std::to_string(i) + "\n![](file.png)\n");
    source_.addAttachment(id, "att-" + id, "file.png", "file of " + id);
    restored.push_back(id);
  }
  // The ids are compared with SQL's text order, in which `new-10` comes before `new-2`, and not
  // with the order of insertion.
  std::sort(restored.begin(), restored.end());
  const fs::path backup = source_.backup("many.kivonotes-backup");

  // Kill points spread over the restore; the last one lets it finish.
  const int delays[] = {0, 5, 15, 30, 60, 100, 150, 250, 400, 700, 60'000};
  // Counts how often each outcome came up, so that the end of the test can tell whether both were
  // really tried.
  int reachedOld = 0, reachedNew = 0;
  for (const int delay : delays) {
    const fs::path root = temp_.path() / ("target-" + std::to_string(delay));
    {
      // The braces close this library before the child opens the same files.
      Library target(root, temp_.path() / "tmp");
      target.insert("old-a", "Old A ![](o.png)");
      target.addAttachment("old-a", "att-old", "o.png", "old file");
      target.insert("old-b", "Old B");
    }
    old = {"old-a", "old-b"};
    bool finished = false;
    {
      auto child = test::ChildProcess::start(
          "restoreReplacingAll", {root.string(), backup.string(),
                                  (temp_.path() / ("tmp-" + std::to_string(delay))).string()});
      char done = 0;
      // Waits up to `delay` milliseconds for the final byte and returns false if it does not come
      // in time; the child is killed either way. The delay is therefore the time the restore was
      // given.
      finished = child.read(&done, 1, std::chrono::milliseconds(delay));
      child.kill();
      child.wait();
    }
    const AppPaths paths{root};
    const AppDatabase db(paths.databaseURL());
    // Installs what was staged but not yet in place, as a launch would. Before this, a library
    // killed just after its commit would have the new notes without their files.
    AttachmentFiles(paths, db).recoverStaging();
    const std::vector<std::string> ids = test::textColumn(db, "SELECT id FROM note ORDER BY id");
    // The whole list of ids must equal one of the two sets, so a single old note among the new
    // ones, or one missing, fits neither.
    const bool isNew = ids == restored;
    EXPECT_TRUE(isNew || ids == old)
        << "killed after " << delay << " ms: " << ids.size() << " notes";
    if (isNew) {
      ++reachedNew;
      for (const std::string& id : ids)
        EXPECT_EQ(bytesOf(paths.attachmentsURL() / id / "file.png"), "file of " + id) << delay;
    } else {
      ++reachedOld;
      // If the child reported that it was done, finding the old library would mean that a
      // completed restore was lost.
      EXPECT_FALSE(finished);
      EXPECT_EQ(bytesOf(paths.attachmentsURL() / "old-a" / "o.png"), "old file") << delay;
    }
    EXPECT_EQ(test::scalar<std::int64_t>(db, "SELECT COUNT(*) FROM staging_batch"), 0) << delay;
  }
  // The kill points fell on both sides of the commit.
  EXPECT_GT(reachedOld, 0);
  // Without both counts above zero, the test could pass with every kill on the same side of the
  // commit and show nothing about the other. The 60-second wait is there to give this outcome.
  EXPECT_GT(reachedNew, 0);
}

}  // namespace
}  // namespace kivo
