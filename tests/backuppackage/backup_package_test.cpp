#include "backuppackage/backup_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <set>

#include "archive/portable_zip.h"
#include "attachments/batch_lock.h"
#include "backup/backup_error.h"
#include "backuppackage/backup_leftovers.h"
#include "backuppackage/staging_file.h"
#include "crypto/crypto_envelope.h"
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

constexpr const char* kLockedAttachment = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

class BackupPackageTest : public test::StoreTest {
 protected:
  BackupPackageTest() : package_(LibraryBackup{db_, paths_}, temp_.path() / "tmp") {
    package_.now = [] { return at(5'000); };
    // Unlocked note with a tag, an attachment and editor state.
    insert("note-a", "Hello #work\n\n![](photo.png)\n", at(10));
    addAttachment("note-a", "att-1", "photo.png", "PNGDATA");
    exec("INSERT INTO note_ui_state(noteId,selection,scrollTop) VALUES('note-a','{\"a\":1}',12.5)");
    // A trashed note, and a locked one with its sealed attachment.
    insert("note-b", "Trashed", at(20));
    exec("UPDATE note SET location='trash', trashedAt=? WHERE id='note-b'", at(30));
    insert("note-c", "", at(40));
    exec("UPDATE note SET isLocked=1, encryptedPayload=? WHERE id='note-c'",
         Bytes{'M', 'N', 'C', '1', 1, 2, 3});
    addAttachment("note-c", kLockedAttachment, std::string(kLockedAttachment) + ".mch",
                  "MCH1sealed");
    CryptoEnvelope envelope;
    envelope.salt = std::string(16, 's');
    envelope.iterations = 100'000;
    envelope.wrappedVaultKey = std::string(60, 'w');
    const std::string stored = envelope.encode();
    exec("INSERT INTO crypto_envelope(id,envelope) VALUES(1,?)",
         Bytes(stored.begin(), stored.end()));
  }

  void addAttachment(const std::string& noteId, const std::string& id, const std::string& name,
                     const std::string& bytes) {
    // A link in the text may have made the row already.
    exec(
        "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt) "
        "VALUES(?,?,?,?,?,?) ON CONFLICT(noteId,filenameKey) DO UPDATE SET id=excluded.id",
        id, noteId, name, name, at(1), at(2));
    putBytes(paths_.attachmentsURL() / noteId / name, bytes);
  }

  fs::path unpacked(const fs::path& backup) {
    const fs::path folder = temp_.path() / "unpacked";
    fs::remove_all(folder);
    BackupPackage::unpack(backup, folder);
    return folder;
  }

  // Rewrites a package file as JSON, then the manifest so that the files still match it.
  static void editJSON(const fs::path& folder, const std::string& path,
                       const std::function<void(json&)>& edit) {
    json value = json::parse(bytesOf(folder / path));
    edit(value);
    putBytes(folder / path, value.dump());
    if (path != "manifest.json") relist(folder);
  }
  static void relist(const fs::path& folder) {
    json manifest = json::parse(bytesOf(folder / "manifest.json"));
    manifest["files"] = json::array();
    for (const BackupFile& file : BackupPackage::listPackageFiles(folder))
      if (file.path != "manifest.json") manifest["files"].push_back(toJSON(file));
    putBytes(folder / "manifest.json", manifest.dump());
  }

  std::vector<std::string> stagingLeftovers() {
    std::vector<std::string> out;
    if (!fs::exists(paths_.backupsURL())) return out;
    for (const auto& item : fs::directory_iterator(paths_.backupsURL()))
      if (item.path().filename().string().starts_with(".")) out.push_back(item.path().filename());
    return out;
  }

  BackupPackage package_;
};

// A backup writes the package's files straight into its archive: while it runs, the folder it
// writes to holds only the archive's locked work folder, never a staged package (an inode and a
// block a file took 20 GB at a million notes). Stopped with the archive half written, in
// "Backups" or in a folder of the user's, it leaves nothing there.
TEST_F(BackupPackageTest, ABackupStagesNoPackageOnDiskAndAStoppedOneLeavesNothing) {
  const fs::path chosen = temp_.path() / "chosen";
  fs::create_directories(chosen);
  fs::path watched;
  std::set<std::string> seen;  // every item of the watched folders when the backup took the time
  std::optional<std::stop_source> stopping;
  package_.now = [&] {
    bool archiving = false;
    for (const fs::path& folder : {paths_.backupsURL(), chosen}) {
      if (!fs::exists(folder)) continue;
      for (const auto& [path, bytes] : test::treeSnapshot(folder)) {
        seen.insert(path);
        archiving = archiving || (folder == watched && path.ends_with("/archive.zip"));
      }
    }
    if (stopping && archiving) stopping->request_stop();
    return at(5'000);
  };
  const auto workItem = [](const std::string& path) {
    static const std::regex work(
        R"(\.archive-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\.tmp)"
        R"((\.lock|/archive\.zip|/held\.zip)?)");
    return std::regex_match(path, work);
  };

  watched = paths_.backupsURL();
  const fs::path backup = package_.createRolling();
  EXPECT_EQ(package_.inspect(backup).noteCount, 3);
  for (const std::string& path : seen)
    EXPECT_TRUE(workItem(path) || path == backup.filename().string()) << path;
  ASSERT_TRUE(std::any_of(seen.begin(), seen.end(),
                          [](const std::string& p) { return p.ends_with("/archive.zip"); }));

  for (const fs::path& folder : {paths_.backupsURL(), chosen}) {
    SCOPED_TRACE(folder.filename().string());
    watched = folder;
    const auto before = test::treeSnapshot(folder);
    stopping.emplace();
    EXPECT_THROW(package_.create(folder / "stopped.kivonotes-backup", stopping->get_token()),
                 Cancelled);
    EXPECT_TRUE(stopping->stop_requested()) << "stopped before its archive was written";
    EXPECT_EQ(test::treeSnapshot(folder), before);
  }
  for (const std::string& path : seen)
    EXPECT_TRUE(workItem(path) || path == backup.filename().string()) << path;
}

// The archive's entries are those zipping the package's folder gives, in the same order (a
// folder before its content, a folder's items by name) and with the same data: bundles named
// before "library.json", between it and "manifest.json" and after it, one named as another's
// prefix, attachments out of their names' order.
TEST_F(BackupPackageTest, TheArchiveHoldsWhatZippingThePackageFolderGives) {
  for (const char* id : {"a", "a-1", "lz", "m", "zz"})
    insert(id, std::string("Note ") + id, at(50));
  addAttachment("lz", "att-z", "z.bin", "zzz");
  addAttachment("lz", "att-b", "b.bin", std::string(70'000, 'b'));
  const fs::path backup = temp_.path() / "mine.kivonotes-backup";
  package_.create(backup);
  const fs::path zipped = temp_.path() / "zipped.zip";
  PortableZIP::create(unpacked(backup), zipped, PortableZIP::Limits::backups(100));
  const auto entriesOf = [](const fs::path& archive) {
    std::vector<std::string> out;
    ZipReader(archive).forEachEntry([&](const ZipEntry& e) {
      out.push_back(e.path + " " + std::to_string(e.size) + " " + std::to_string(e.crc) + " " +
                    std::to_string(e.compressedSize) + " " + std::to_string(e.method));
    });
    return out;
  };
  const std::vector<std::string> entries = entriesOf(backup);
  EXPECT_EQ(entries, entriesOf(zipped));
  ASSERT_GE(entries.size(), 2u);
  EXPECT_TRUE(entries.front().starts_with("a-1.textbundle/ ")) << entries.front();
}

// The read-back of a written archive refuses one whose content is not its manifest's, or
// whose records break the package's rules, as unpacking and reading it would.
TEST_F(BackupPackageTest, TheReadBackOfAnArchiveRefusesWhatAReadOfItsPackageWould) {
  const fs::path backup = temp_.path() / "mine.kivonotes-backup";
  package_.create(backup);
  const fs::path folder = unpacked(backup);
  BackupPackage::checkWrittenArchive(backup, BackupPackage::readManifest(folder));

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> tamper;  // the unpacked folder, zipped again after
    std::function<void(BackupManifest&)> given;   // the manifest the writer holds
    BK expected;
  };
  const std::vector<Case> cases{
      {"a file's data differs from its listed digest, its size kept",
       [](const fs::path& f) { putBytes(f / "note-a.textbundle/assets/photo.png", "PNGDATB"); },
       {},
       BK::checksumMismatch},
      {"a record that is not its note's, listed anew",
       [](const fs::path& f) {
         editJSON(f, "note-b.textbundle/record.json", [](json& r) { r["note"]["id"] = "note-x"; });
       },
       {},
       BK::invalidManifest},
      {"a text that is not its record's, listed anew",
       [](const fs::path& f) {
         putBytes(f / "note-a.textbundle/text.md", "Other");
         relist(f);
       },
       {},
       BK::invalidManifest},
      {"a manifest other than the one written",
       {},
       [](BackupManifest& m) { m.createdAt += 1; },
       BK::invalidManifest},
      {"a file the archive lacks",
       {},
       [](BackupManifest& m) {
         m.files.push_back({"zz.textbundle/text.md", 1, {}});
       },
       BK::invalidManifest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = temp_.path() / "tampered";
    fs::remove_all(copy);
    fs::copy(folder, copy, fs::copy_options::recursive);
    if (c.tamper) c.tamper(copy);
    // The copy's own manifest, relisted or not as the case leaves it.
    BackupManifest manifest = BackupPackage::readManifest(copy);
    if (c.given) c.given(manifest);
    const fs::path archive = temp_.path() / "tampered.zip";
    fs::remove(archive);
    PortableZIP::create(copy, archive, BackupPackage::archiveLimits(manifest));
    auto error =
        test::errorOf<BackupError>([&] { BackupPackage::checkWrittenArchive(archive, manifest); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.expected) << error->what();
  }
}

// A killed check leaves its unpacked backup behind: the next check in the same place removes
// the folders whose lock nobody holds, keeps one still in use, and leaves nothing of its own.
TEST_F(BackupPackageTest, CheckingRemovesTheFoldersOfKilledChecksAndLeavesNoneOfItsOwn) {
  const fs::path backup = temp_.path() / "mine.kivonotes-backup";
  package_.create(backup);
  const fs::path tmp = temp_.path() / "tmp";
  const fs::path killed = tmp / "morvelin-verify-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
  putBytes(killed / "note-a.textbundle" / "text.md", "Hello #work");
  putBytes(killed.string() + ".lock", "");
  const fs::path lockless = tmp / "morvelin-verify-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d";
  putBytes(lockless / "manifest.json", "{}");
  const fs::path running = tmp / "morvelin-verify-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5e";
  const auto runningLock = BatchLock::acquire(running.string() + ".lock", 1);
  ASSERT_TRUE(runningLock);
  putBytes(running / "manifest.json", "{}");
  putBytes(tmp / "morvelin-verify-not-a-uuid" / "keep", "mine");

  EXPECT_EQ(package_.inspect(backup).noteCount, 3);
  EXPECT_EQ(test::treeSnapshot(tmp), (std::map<std::string, std::string>{
                                         {running.filename().string(), "<folder>"},
                                         {running.filename().string() + ".lock", ""},
                                         {running.filename().string() + "/manifest.json", "{}"},
                                         {"morvelin-verify-not-a-uuid", "<folder>"},
                                         {"morvelin-verify-not-a-uuid/keep", "mine"}}));
}

// A backup killed while writing its archive leaves ".archive-<UUID>.tmp" beside the destination:
// the next backup into that folder, one the user chose included, removes it, but not the work of
// a backup still running there (its lock held) nor names that are not ours.
TEST_F(BackupPackageTest, TheNextBackupRemovesTheArchivesOfKilledOnes) {
  const fs::path chosen = temp_.path() / "chosen";
  const fs::path killedFile = chosen / ".archive-0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5C.tmp";
  const fs::path killedFolder = chosen / ".archive-0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5D.tmp";
  const fs::path running = chosen / ".archive-0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5E.tmp";
  putBytes(killedFile, "PK half");
  putBytes(killedFolder / "archive.zip", "PK half");
  putBytes(killedFolder.string() + ".lock", "");
  putBytes(running / "archive.zip", "PK writing");
  const auto runningLock = BatchLock::acquire(running.string() + ".lock", 1);
  ASSERT_TRUE(runningLock);
  putBytes(chosen / ".archive-mine.tmp", "mine");
  // The hidden partial files the application publishes from: a killed one with its lock, one of
  // an earlier build without, one still being published, and names that are not ours.
  const std::string saved = ".Kivo Notes Backup 2026-03-02 09.05.kivonotes-backup.";
  const fs::path killedPartial = chosen / (saved + "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5F.partial");
  const fs::path lockless = chosen / (saved + "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A60.partial");
  const fs::path publishing = chosen / (saved + "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A61.partial");
  putBytes(killedPartial, "PK whole library");
  putBytes(killedPartial.string() + ".lock", "");
  putBytes(lockless, "PK whole library");
  putBytes(publishing, "PK checked");
  const auto publishingLock = BatchLock::acquire(publishing.string() + ".lock", 1);
  ASSERT_TRUE(publishingLock);
  for (const char* name : {"mine.partial", ".mine.0190A1B2.partial",
                           "Backup.0190A1B2-C3D4-7E5F-"
                           "8A9B-0C1D2E3F4A62.partial"})
    putBytes(chosen / name, "mine");

  package_.create(chosen / "mine.kivonotes-backup");
  EXPECT_EQ(package_.inspect(chosen / "mine.kivonotes-backup").noteCount, 3);
  auto entries = test::treeSnapshot(chosen);
  entries.erase("mine.kivonotes-backup");
  EXPECT_EQ(entries, (std::map<std::string, std::string>{
                         {".archive-mine.tmp", "mine"},
                         {running.filename().string(), "<folder>"},
                         {running.filename().string() + ".lock", ""},
                         {running.filename().string() + "/archive.zip", "PK writing"},
                         {publishing.filename().string(), "PK checked"},
                         {publishing.filename().string() + ".lock", ""},
                         {"mine.partial", "mine"},
                         {".mine.0190A1B2.partial", "mine"},
                         {"Backup.0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A62.partial", "mine"}}));

  // In "Backups" the launch sweep leaves a running backup's work folder alone too.
  const fs::path inBackups = paths_.backupsURL() / running.filename();
  putBytes(inBackups / "archive.zip", "PK writing");
  const auto backupsLock = BatchLock::acquire(inBackups.string() + ".lock", 1);
  ASSERT_TRUE(backupsLock);
  LibraryBackup{db_, paths_}.recoverAbandonedCopies();
  EXPECT_EQ(bytesOf(inBackups / "archive.zip"), "PK writing");
}

// A folder a person once saved a backup into may hold anything under the leftovers' names, and
// the application may run as root: the launch removes only the user's own regular files and
// work folders holding nothing but the writer's files, and follows no link. Each kept case would
// go without the check it names.
TEST_F(BackupPackageTest, TheLaunchRemovesOnlyTheUsersOwnLeftoversFromTheFoldersBackupsWentTo) {
  const fs::path outside = temp_.path() / "outside";
  putBytes(outside / "kept.txt", "mine");
  const std::string uuid = "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5C";
  const auto work = [&](const fs::path& in) { return in / (".archive-" + uuid + ".tmp"); };
  const auto partial = [&](const fs::path& in) {
    return in / (".Saved.kivonotes-backup." + uuid + ".partial");
  };
  const auto lockOf = [](const fs::path& path) { return fs::path(path.string() + ".lock"); };
  const auto theirs = test::giveToAnotherUser;
  const std::vector<test::KeptCase> kept = {
      {"a regular file: a folder of the person's",
       [&](const fs::path& in) { return putBytes(partial(in) / "mine.txt", "mine"), true; }},
      {"a regular file: a link",
       [&](const fs::path& in) {
         fs::create_symlink(outside / "kept.txt", partial(in));
         return true;
       }},
      {"the owner of the file",
       [&](const fs::path& in) { return putBytes(partial(in), "theirs"), theirs(partial(in)); }},
      {"the owner of the lock",
       [&](const fs::path& in) {
         putBytes(partial(in), "PK");
         putBytes(lockOf(partial(in)), "");
         return theirs(lockOf(partial(in)));
       }},
      {"what the work folder holds: a file of the person's",
       [&](const fs::path& in) {
         putBytes(work(in) / "archive.zip", "PK");
         return putBytes(work(in) / "notes.txt", "mine"), true;
       }},
      {"what the work folder holds: a folder",
       [&](const fs::path& in) {
         return putBytes(work(in) / "held.zip" / "mine.txt", "mine"), true;
       }},
      {"what the work folder holds: a link",
       [&](const fs::path& in) {
         fs::create_directories(work(in));
         fs::create_symlink(outside / "kept.txt", work(in) / "archive.zip");
         return true;
       }},
      {"the owner of the work folder",
       [&](const fs::path& in) {
         return putBytes(work(in) / "archive.zip", "PK"), theirs(work(in));
       }},
      {"the owner of what the work folder holds",
       [&](const fs::path& in) {
         putBytes(work(in) / "held.zip", "PK");
         return theirs(work(in) / "held.zip");
       }},
  };
  const std::vector<test::KeptFolder> folders =
      test::makeKept(kept, temp_.path(), [](const fs::path& in) { return in; });
  for (const test::KeptFolder& folder : folders)
    BackupLeftovers::recordFolder(paths_, folder.folder);
  // What a killed backup leaves there, all of it the user's, goes.
  const fs::path killed = temp_.path() / "killed";
  putBytes(work(killed) / "archive.zip", "PK half");
  putBytes(work(killed) / "held.zip", "PK held");
  putBytes(lockOf(work(killed)), "");
  putBytes(partial(killed), "PK whole library");
  putBytes(lockOf(partial(killed)), "");
  BackupLeftovers::recordFolder(paths_, killed);

  BackupLeftovers::removeFromWrittenFolders(paths_);
  EXPECT_TRUE(fs::is_empty(killed));
  for (const test::KeptFolder& folder : folders)
    EXPECT_EQ(test::treeSnapshot(folder.folder), folder.tree) << folder.check;
  EXPECT_EQ(bytesOf(outside / "kept.txt"), "mine");
}

TEST_F(BackupPackageTest, WritesAPackageThatReadsBackWithItsCounts) {
  const fs::path backup = temp_.path() / "mine.kivonotes-backup";
  package_.create(backup);
  const BackupSummary summary = package_.inspect(backup);
  EXPECT_EQ(summary, (BackupSummary{at(5'000), 3, 1, 1, 0, 2, 0}));

  std::vector<std::string> paths;
  const ZipReader reader(backup);
  for (const ZipEntry& entry : reader.entries()) paths.push_back(entry.path);
  const std::string locked = std::string("note-c.textbundle/assets/") + kLockedAttachment + ".mch";
  EXPECT_EQ(paths,
            (std::vector<std::string>{
                "library.json", "manifest.json", "note-a.textbundle/", "note-a.textbundle/assets/",
                "note-a.textbundle/assets/photo.png", "note-a.textbundle/info.json",
                "note-a.textbundle/record.json", "note-a.textbundle/text.md", "note-b.textbundle/",
                "note-b.textbundle/assets/", "note-b.textbundle/info.json",
                "note-b.textbundle/record.json", "note-b.textbundle/text.md", "note-c.textbundle/",
                "note-c.textbundle/assets/", locked, "note-c.textbundle/info.json",
                "note-c.textbundle/record.json"}));

  const fs::path folder = unpacked(backup);
  EXPECT_EQ(bytesOf(folder / "note-a.textbundle/text.md"),
            "Hello #work\n\n![](assets/photo.png)\n");
  const json info = json::parse(bytesOf(folder / "note-c.textbundle/info.json"));
  EXPECT_EQ(info["morvelinLocked"], true);
  EXPECT_EQ(info["creationDate"], "2025-12-06T05:47:20Z");
  EXPECT_EQ(bytesOf(folder / locked), "MCH1sealed");
  // Sorted keys, "/" as it is, unpadded base64url.
  const std::string record = bytesOf(folder / "note-c.textbundle/record.json");
  EXPECT_NE(record.find("\"encryptedPayload\":\"TU5DMQECAw\""), std::string::npos) << record;
  const std::string manifest = bytesOf(folder / "manifest.json");
  EXPECT_NE(manifest.find("\"path\":\"note-a.textbundle/assets/photo.png\""), std::string::npos);
  EXPECT_TRUE(manifest.starts_with("{\"createdAt\":1765005000000,\"files\":[")) << manifest;
  const json a = json::parse(bytesOf(folder / "note-a.textbundle/record.json"));
  EXPECT_EQ(a["selection"], "{\"a\":1}");
  EXPECT_EQ(a["note"]["directTags"], json::array({"work"}));
  EXPECT_FALSE(a.contains("captureSource"));
  EXPECT_FALSE(json::parse(record).contains("selection"));
}

// The staging folder takes the library's attachment files as second names, not copies: the
// archive has their bytes, and afterwards the library's files are the only names left, unchanged.
// A file replaced in the library after the backup (installs rename over it) leaves the archive
// as it was.
TEST_F(BackupPackageTest, AttachmentFilesGoIntoTheArchiveAndStayInTheLibraryAsTheyWere) {
  const fs::path photo = paths_.attachmentsURL() / "note-a" / "photo.png";
  const fs::path backup = temp_.path() / "mine.kivonotes-backup";
  package_.create(backup);
  struct stat info {};
  ASSERT_EQ(::lstat(photo.c_str(), &info), 0);
  EXPECT_EQ(info.st_nlink, 1u);
  EXPECT_EQ(bytesOf(photo), "PNGDATA");
  const fs::path sealed =
      paths_.attachmentsURL() / "note-c" / (std::string(kLockedAttachment) + ".mch");
  EXPECT_EQ(bytesOf(sealed), "MCH1sealed");
  EXPECT_EQ(test::treeSnapshot(paths_.backupsURL()).size(), 0u);

  putBytes(photo.string() + ".new", "NEWDATA");
  fs::rename(photo.string() + ".new", photo);
  const fs::path folder = unpacked(backup);
  EXPECT_EQ(bytesOf(folder / "note-a.textbundle/assets/photo.png"), "PNGDATA");
}

// A library large enough for the bundles to be written by several threads: every note's text,
// record and files are in the archive, the same as one by one.
TEST_F(BackupPackageTest, ALargeLibraryIsWrittenWholeBySeveralThreads) {
  for (int i = 0; i < 120; ++i) {
    const std::string id = "many-" + std::to_string(i);
    insert(id, "Note " + std::to_string(i) + (i % 10 == 0 ? "\n![](f.bin)\n" : "\n"), at(100 + i));
    if (i % 10 == 0) addAttachment(id, "att-" + id, "f.bin", "file of " + id);
  }
  const fs::path backup = temp_.path() / "many.kivonotes-backup";
  package_.create(backup);
  const BackupSummary summary = package_.inspect(backup);
  EXPECT_EQ(summary.noteCount, 123);
  EXPECT_EQ(summary.attachmentCount, 14);
  const fs::path folder = unpacked(backup);
  for (int i = 0; i < 120; ++i) {
    const std::string bundle = "many-" + std::to_string(i) + ".textbundle/";
    EXPECT_EQ(bytesOf(folder / (bundle + "text.md")),
              "Note " + std::to_string(i) + (i % 10 == 0 ? "\n![](assets/f.bin)\n" : "\n"));
    EXPECT_EQ(json::parse(bytesOf(folder / (bundle + "record.json")))["note"]["id"],
              "many-" + std::to_string(i));
    if (i % 10 == 0) {
      EXPECT_EQ(bytesOf(folder / (bundle + "assets/f.bin")), "file of many-" + std::to_string(i));
    }
  }
  EXPECT_EQ(test::treeSnapshot(paths_.backupsURL()).size(), 0u);
}

// A folder read back with the listing just taken for its manifest is checked against that
// listing: a digest or a file it does not have is refused as when the folder is listed again.
TEST_F(BackupPackageTest, APackageReadWithItsListingIsCheckedAgainstIt) {
  const fs::path backup = temp_.path() / "mine.kivonotes-backup";
  package_.create(backup);
  const fs::path folder = unpacked(backup);
  std::vector<BackupFile> listing = BackupPackage::listPackageFiles(folder);
  std::erase_if(listing, [](const BackupFile& f) { return f.path == "manifest.json"; });
  EXPECT_EQ(BackupPackage::readPackage(folder, {}, listing), BackupPackage::readPackage(folder));

  std::vector<BackupFile> changed = listing;
  changed.front().sha256.bytes[0] ^= 1;
  std::vector<BackupFile> shorter(listing.begin() + 1, listing.end());
  for (const auto& [files, expected] :
       {std::pair{changed, BK::checksumMismatch}, std::pair{shorter, BK::invalidManifest}}) {
    auto error = test::errorOf<BackupError>([&] { BackupPackage::readPackage(folder, {}, files); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), expected);
  }
}

// A large package is digested by several threads: every file still gets its own size and
// digest, in path order, and one file that cannot be read fails the listing.
TEST(PackageListingTest, ManyFilesAreListedInPathOrderWithTheirOwnDigests) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "package";
  std::vector<BackupFile> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string path = "n" + std::to_string(i) + ".textbundle/record.json";
    putBytes(folder / path, std::string(static_cast<std::size_t>(i), 'r') + std::to_string(i));
    auto [sha, size] = sha256OfFile(folder / path);
    expected.push_back({path, static_cast<std::int64_t>(size), *Sha256Digest::fromHex(sha)});
  }
  std::sort(expected.begin(), expected.end(),
            [](const BackupFile& a, const BackupFile& b) { return a.path < b.path; });
  EXPECT_EQ(BackupPackage::listPackageFiles(folder), expected);

  if (::geteuid() != 0) {
    fs::permissions(folder / "n150.textbundle/record.json", fs::perms::none);
    EXPECT_TRUE(test::errorOf<FileError>([&] { BackupPackage::listPackageFiles(folder); }));
  }
}

// A staging folder goes with everything in it, several threads sharing its entries; a link
// inside is removed, never followed.
TEST(StagingTreeTest, RemovingAStagingFolderTakesAllOfItAndNothingOutside) {
  test::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  putBytes(outside / "keep.txt", "keep");
  for (const int entries : {0, 3, 300}) {
    const fs::path staging = dir.path() / ("staging-" + std::to_string(entries));
    fs::create_directories(staging);
    for (int i = 0; i < entries; ++i) {
      const fs::path bundle = staging / (std::to_string(i) + ".textbundle");
      putBytes(bundle / "record.json", "{}");
      putBytes(bundle / "assets" / "file.bin", std::string(100, 'x'));
    }
    fs::create_directory_symlink(outside, staging / "link");
    removeStagingTree(staging);
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging))) << entries;
    EXPECT_EQ(bytesOf(outside / "keep.txt"), "keep") << entries;
  }
  removeStagingTree(dir.path() / "missing");  // nothing there: nothing happens
}

TEST_F(BackupPackageTest, TamperedPackagesAreRefusedWithTheirSentences) {
  const fs::path backup = temp_.path() / "mine.kivonotes-backup";
  package_.create(backup);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    BK expected;
  };
  const std::vector<Case> cases{
      {"one changed byte",
       [](const fs::path& f) {
         std::string text = bytesOf(f / "note-a.textbundle/text.md");
         text[0] = 'J';
         putBytes(f / "note-a.textbundle/text.md", text);
       },
       BK::checksumMismatch},
      {"changed library.json", [](const fs::path& f) { putBytes(f / "library.json", "{}"); },
       BK::checksumMismatch},
      {"stray hidden file", [](const fs::path& f) { putBytes(f / ".DS_Store", ""); },
       BK::invalidManifest},
      {"a listed file missing",
       [](const fs::path& f) { fs::remove(f / "note-a.textbundle/info.json"); },
       BK::invalidManifest},
      {"a file listed twice",
       [](const fs::path& f) {
         editJSON(f, "manifest.json", [](json& m) { m["files"].push_back(m["files"][0]); });
       },
       BK::invalidManifest},
      {"a listed file renamed",
       [](const fs::path& f) {
         fs::rename(f / "note-a.textbundle/info.json", f / "note-a.textbundle/info2.json");
       },
       BK::checksumMismatch},
      // The same bytes, but outside the package.
      {"a link to a listed file's copy outside",
       [](const fs::path& f) {
         const fs::path outside = f.parent_path() / "outside-info.json";
         fs::rename(f / "note-a.textbundle/info.json", outside);
         fs::create_symlink(outside, f / "note-a.textbundle/info.json");
       },
       BK::invalidManifest},
      {"version 3",
       [](const fs::path& f) { editJSON(f, "manifest.json", [](json& m) { m["version"] = 3; }); },
       BK::unsupportedVersion},
      {"version as text",
       [](const fs::path& f) { editJSON(f, "manifest.json", [](json& m) { m["version"] = "2"; }); },
       BK::invalidManifest},
      {"photo and Photo",
       [](const fs::path& f) {
         putBytes(f / "note-a.textbundle/assets/Photo.png", "other");
         editJSON(f, "note-a.textbundle/record.json", [](json& r) {
           json second = r["attachments"][0];
           second["id"] = "att-2";
           second["filename"] = "Photo.png";
           second["deletedAt"] = 1;
           r["attachments"].push_back(second);
         });
       },
       BK::missingAttachment},
      {"text.md in a locked note",
       [](const fs::path& f) {
         putBytes(f / "note-c.textbundle/text.md", "");
         relist(f);
       },
       BK::invalidManifest},
      {"padded base64",
       [](const fs::path& f) {
         editJSON(f, "note-c.textbundle/record.json",
                  [](json& r) { r["note"]["encryptedPayload"] = "TU5DMQECAw=="; });
       },
       BK::invalidManifest},
      {"version-1 package with a version-2 key",
       [](const fs::path& f) {
         editJSON(f, "note-a.textbundle/record.json", [](json& r) { r["pings"] = nullptr; });
         editJSON(f, "library.json", [](json& l) { l["version"] = 1; });
         editJSON(f, "manifest.json", [](json& m) { m["version"] = 1; });
       },
       BK::invalidManifest},
      // A locked note keeps at most one reminder, and never one anchored to a line of its text.
      {"two reminders on a locked note",
       [](const fs::path& f) {
         editJSON(f, "note-c.textbundle/record.json", [](json& r) {
           r["pings"] = json::array({{{"id", "p1"}, {"fireAt", 1}, {"createdAt", 1}},
                                     {{"id", "p2"}, {"fireAt", 2}, {"createdAt", 1}}});
         });
       },
       BK::invalidManifest},
      {"an anchored reminder on a locked note",
       [](const fs::path& f) {
         editJSON(f, "note-c.textbundle/record.json", [](json& r) {
           r["pings"] = json::array({{{"id", "p1"},
                                      {"anchorLine", 1},
                                      {"anchorHash", "0123abcd"},
                                      {"fireAt", 1},
                                      {"createdAt", 1}}});
         });
       },
       BK::invalidManifest},
      {"a note listed twice",
       [](const fs::path& f) {
         editJSON(f, "manifest.json", [](json& m) { m["noteIds"].push_back("note-a"); });
       },
       BK::invalidManifest},
      {"manifest lists itself",
       [](const fs::path& f) {
         editJSON(f, "manifest.json", [](json& m) {
           m["files"].push_back({{"path", "manifest.json"}, {"bytes", 1}, {"sha256", "00"}});
         });
       },
       BK::invalidManifest},
  };
  // The same reminders on a note without a lock are fine: only the lock refuses them.
  {
    const fs::path folder = unpacked(backup);
    editJSON(folder, "note-a.textbundle/record.json", [](json& r) {
      r["pings"] = json::array({{{"id", "p1"}, {"fireAt", 1}, {"createdAt", 1}},
                                {{"id", "p2"},
                                 {"anchorLine", 1},
                                 {"anchorHash", "0123abcd"},
                                 {"fireAt", 2},
                                 {"createdAt", 1}}});
    });
    EXPECT_EQ(BackupPackage::readPackage(folder).noteCount, 3);
  }
  // Each damage gives its sentence in an unpacked folder and in the archive zipped from it (a
  // link cannot be zipped), whether the archive is checked or restored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = unpacked(backup);
    c.damage(folder);
    auto error = test::errorOf<BackupError>([&] { BackupPackage::readPackage(folder); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.expected) << "folder: " << error->what();
    const fs::path archive = temp_.path() / "damaged.kivonotes-backup";
    fs::remove(archive);
    try {
      PortableZIP::create(folder, archive, PortableZIP::Limits::backups(1'000));
    } catch (const PortableZIP::Failure&) {
      continue;
    }
    for (const bool restoring : {false, true}) {
      error = test::errorOf<BackupError>([&] {
        if (restoring) {
          package_.restore(archive, BackupRestoreMode::merge);
        } else {
          package_.inspect(archive);
        }
      });
      ASSERT_TRUE(error) << (restoring ? "restored" : "checked");
      EXPECT_EQ(error->kind(), c.expected)
          << (restoring ? "restored: " : "checked: ") << error->what();
    }
  }
  EXPECT_EQ(BackupError(BK::checksumMismatch).what(),
            std::string("The backup failed its integrity check. Choose another copy."));
}

TEST_F(BackupPackageTest, RefusalsChangeNothing) {
  const fs::path backups = paths_.backupsURL();
  const fs::path dated = backups / "morvelin-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.morvelin-backup";
  auto catalogued = [&] { return *scalar<std::int64_t>("SELECT COUNT(*) FROM backup_catalog"); };

  // One byte in a journal means edits that are not in the database yet.
  putBytes(paths_.journalURL() / "note-a.jsonl", "x");
  auto pending = test::errorOf<BackupError>([&] { package_.create(dated); });
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->kind(), BK::pendingEdits);
  putBytes(paths_.journalURL() / "note-a.jsonl", "");

  // Another unlock still being finished.
  exec("INSERT INTO privacy_transition(noteId,targetLocked,filenames) VALUES('note-a',0,'[]')");
  auto files = test::errorOf<BackupError>([&] { package_.create(dated); });
  ASSERT_TRUE(files);
  EXPECT_EQ(files->kind(), BK::pendingFiles);
  exec("DELETE FROM privacy_transition");

  // A destination that exists stays as it was.
  putBytes(dated, "existing");
  auto taken = test::errorOf<FileError>([&] { package_.create(dated); });
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->code(), EEXIST);
  EXPECT_EQ(bytesOf(dated), "existing");
  fs::remove(dated);

  // Cancelled during the notes.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(package_.create(dated, stop.get_token()), Cancelled);

  // A safety-backup name is the restore's own.
  auto reserved = test::errorOf<FileError>([&] {
    package_.create(backups /
                    "morvelin-safety-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.morvelin-backup");
  });
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->code(), EINVAL);

  EXPECT_FALSE(fs::exists(dated));
  EXPECT_TRUE(stagingLeftovers().empty());
  EXPECT_EQ(catalogued(), 0);
}

TEST_F(BackupPackageTest, LibraryBackupsAreCataloguedWithTheirPlainNotes) {
  const fs::path rolling = package_.createRolling();
  EXPECT_EQ(rolling.parent_path(), paths_.backupsURL());
  EXPECT_EQ(scalar<std::string>("SELECT plaintextNoteIds FROM backup_catalog WHERE filename=?",
                                rolling.filename().string()),
            "[\"note-a\",\"note-b\"]");
  EXPECT_EQ(package_.library.localBackups().size(), 1u);
  // Saved elsewhere: no row.
  package_.create(temp_.path() / "elsewhere.kivonotes-backup");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM backup_catalog"), 1);

  // Once note-a is locked, the backup holding its text is replaced by one that does not.
  exec("UPDATE note SET isLocked=1, text='', encryptedPayload=? WHERE id='note-a'",
       Bytes{'M', 'N', 'C', '1'});
  exec("DELETE FROM attachment WHERE noteId='note-a'");
  fs::remove_all(paths_.attachmentsURL() / "note-a");
  exec("DELETE FROM note_ui_state");
  package_.replacePlaintextBackups("note-a");
  EXPECT_FALSE(fs::exists(rolling));
  EXPECT_EQ(scalar<std::string>("SELECT plaintextNoteIds FROM backup_catalog"), "[\"note-b\"]");
  EXPECT_TRUE(stagingLeftovers().empty());
}

// A lock waiting on a backup that holds the note's text, beside an unlock a crash left
// unfinished: the backup that replaces that one is refused while an unlock is pending, so the
// unlock goes first and both finish in one call, whichever of their rows is read first.
TEST_F(BackupPackageTest, FinishingALockPastABackupWaitsOnNoUnfinishedUnlock) {
  struct Case {
    const char* locking;
    const char* unlocking;
  };
  for (const Case& k : {Case{"note-m1", "note-a1"}, Case{"note-m2", "note-z2"}}) {
    SCOPED_TRACE(k.unlocking);
    insert(k.locking, "The door code is 4711.", at(50));
    insert(k.unlocking, "Opened on the other computer", at(60));
    const fs::path older = package_.createRolling();
    ASSERT_TRUE(package_.library.holdsNotePlaintext(k.locking));
    exec("UPDATE note SET isLocked=1, text='', encryptedPayload=? WHERE id=?",
         Bytes{'M', 'N', 'C', '1'}, std::string(k.locking));
    exec(
        "INSERT INTO privacy_transition(noteId,targetLocked,filenames) VALUES(?,1,'[]'),(?,0,'[]')",
        std::string(k.locking), std::string(k.unlocking));

    EXPECT_NO_THROW(package_.finishPendingTransitions());
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM privacy_transition"), 0);
    EXPECT_FALSE(package_.library.holdsNotePlaintext(k.locking));
    EXPECT_FALSE(fs::exists(older));
  }
}

}  // namespace
}  // namespace kivo
