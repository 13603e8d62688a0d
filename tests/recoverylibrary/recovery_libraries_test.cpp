/*
 * Tests building a recovery library from a backup, checking it, and switching between it and its
 * origin. Creation restores into a sibling folder, compares the copy with the backup, and then
 * names it in the origin's prepared selection; selecting it writes a separate active selection.
 * Those small JSON files, plus a marker inside the copy, are the state that ties the folders
 * together. The failure tests damage one piece at a time and check that no selection or half-made
 * copy is left behind.
 */
#include "recoverylibrary/recovery_libraries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "archive/portable_zip.h"
#include "backuppackage/backup_records.h"
#include "db/database_error.h"
#include "foundation/durable_file.h"
#include "foundation/uuid_text.h"
#include "recoverylibrary/recovery_library_fixture.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using Kind = RecoveryLibraryError::Kind;
using nlohmann::json;
using test::bytesOf;
using test::putBytes;

// Uses lstat, so a symbolic link would report its own mode instead of its target's. The mask drops
// the file type bits. A failed call is recorded as a test failure and yields 0, because the struct
// starts zeroed.
unsigned modeOf(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_mode & 0777;
}

// An empty result means that the body returned normally. Exceptions of other types pass through
// and fail the calling test.
std::optional<Kind> kindOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const RecoveryLibraryError& error) {
    return error.kind();
  }
  return std::nullopt;
}

class RecoveryLibrariesTest : public test::RecoveryLibraryTest {
 protected:
  // The hook receives the restored copy before it is verified, which lets a test damage the copy
  // at the point where verification must notice. Without a hook the copy is left as restored.
  RecoveryLibraries::CreateOptions options(
      std::function<void(const AppDatabase&)> afterRestore = {}) const {
    return {tmp(), std::move(afterRestore)};
  }
  PreparedRecoveryLibrary create() {
    return RecoveryLibraries::create(origin_, backup_, options());
  }
  std::vector<std::string> copies() const {
    return entriesStartingWith(temp_.path(), "Lib-Recovery-");
  }
  // Working folders of the verification; a finished call, successful or not, must leave none.
  std::vector<std::string> verifyFolders() const {
    return entriesStartingWith(tmp(), "recovery-verify-");
  }
};

TEST_F(RecoveryLibrariesTest, CreateMakesAVerifiedSiblingAndNamesItAsThePreparedLibrary) {
  // Read before the copy is made, for the byte comparison further down.
  const std::string backupBytes = bytesOf(backup_);
  const PreparedRecoveryLibrary prepared = create();

  EXPECT_EQ(prepared.base.root, origin_.root);
  EXPECT_EQ(prepared.paths.root.parent_path(), temp_.path());
  EXPECT_EQ(prepared.paths.root.filename().string(), "Lib-Recovery-" + prepared.id);
  EXPECT_TRUE(isUUIDText(prepared.id));
  // isupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (char c : prepared.id) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(copies().size(), 1u);

  // The marker inside the copy points back to the origin by folder name, and the selection in the
  // origin points forward the same way. Neither holds a full path.
  const fs::path marker = prepared.paths.root / ".sync-recovery-library.json";
  EXPECT_EQ(json::parse(bytesOf(marker)),
            (json{{"version", 1}, {"id", prepared.id}, {"origin", "Lib"}}));
  EXPECT_EQ(modeOf(marker), 0600u);
  const fs::path selection = origin_.root / ".prepared-recovery-library.json";
  EXPECT_EQ(json::parse(bytesOf(selection)),
            (json{{"version", 1}, {"name", prepared.paths.root.filename().string()}}));
  EXPECT_EQ(modeOf(selection), 0600u);
  // Preparing a copy does not switch to it; that takes a separate select.
  EXPECT_FALSE(fs::exists(origin_.root / ".active-recovery-library.json"));

  EXPECT_TRUE(fs::is_regular_file(prepared.paths.databaseURL()));
  for (const fs::path& folder : {prepared.paths.attachmentsURL(), prepared.paths.journalURL(),
                                 prepared.paths.backupsURL(), prepared.paths.logsURL()})
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  EXPECT_EQ(entriesStartingWith(prepared.paths.backupsURL(), "morvelin-").size(), 1u);
  EXPECT_EQ(noteCount(prepared.paths), 3);
  EXPECT_EQ(bytesOf(prepared.paths.attachmentsURL() / "22222222-2222-4222-8222-222222222222" /
                    "photo.png"),
            "DATA of photo.png");
  EXPECT_EQ(bytesOf(backup_), backupBytes) << "the caller's backup stays as it was";
  EXPECT_TRUE(verifyFolders().empty());

  EXPECT_EQ(SyncRecoveryLibrary::preparedLibrary(origin_), prepared);
  EXPECT_EQ(SyncRecoveryLibrary::preparedLibrary(prepared.paths), std::nullopt)
      << "the open library is the prepared one";
  EXPECT_EQ(SyncRecoveryLibrary::recoveryID(prepared.paths), prepared.id);
  EXPECT_EQ(SyncRecoveryLibrary::recoveryID(origin_), std::nullopt);

  // Made while the copy is open: beside and after the origin, which now names the newer one.
  const PreparedRecoveryLibrary second =
      RecoveryLibraries::create(prepared.paths, backup_, options());
  EXPECT_EQ(second.base.root, origin_.root);
  EXPECT_EQ(second.paths.root.parent_path(), temp_.path());
  EXPECT_EQ(SyncRecoveryLibrary::preparedLibrary(origin_), second);
  EXPECT_TRUE(fs::exists(prepared.paths.root)) << "an earlier copy stays";
}

TEST_F(RecoveryLibrariesTest, AFailedCopyIsRemovedAndTheOriginStaysByteIdentical) {
  // Builds a hook that runs one statement on the copy. It keeps just the pointer, which is fine
  // for string literals because they live as long as the program.
  const auto sql = [](const char* statement) {
    return [statement](const AppDatabase& copy) {
      copy.write([&](Connection& c) { c.execute(statement); });
    };
  };
  // An empty kind means that the failure must come as some other exception type than
  // RecoveryLibraryError.
  struct Case {
    const char* name;
    std::function<void(const AppDatabase&)> afterRestore;
    std::function<void()> setUp;
    std::optional<Kind> kind;
  } cases[] = {
      {"a note more in the copy than in the backup",
       [](const AppDatabase& copy) {
         addNote(copy, "44444444-4444-4444-8444-444444444444", "# Extra");
       },
       {},
       Kind::verificationFailed},
      {"a note's text changed in the copy",
       sql("UPDATE note SET text='# First\n\nchanged' "
           "WHERE id='11111111-1111-4111-8111-111111111111'"),
       {},
       Kind::verificationFailed},
      {"the copy syncs",
       sql("UPDATE sync_control SET enabled=1 WHERE id=1"),
       {},
       Kind::verificationFailed},
      {"the copy has pulled entities",
       sql("INSERT INTO sync_inbox(sequence,entityType,entityId,serverRevision,wireEntity) "
           "VALUES(1,'note','n',1,'{}')"),
       {},
       Kind::verificationFailed},
      {"the prepared selection cannot be written",
       {},
       [this] { fs::create_directory(origin_.root / ".prepared-recovery-library.json"); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before the snapshot, so a directory placed in the way counts as part of the state that
    // must be preserved.
    if (c.setUp) c.setUp();
    const auto before = test::treeSnapshot(origin_.root);
    bool threw = false;
    try {
      RecoveryLibraries::create(origin_, backup_, options(c.afterRestore));
    } catch (const RecoveryLibraryError& error) {
      threw = true;
      EXPECT_EQ(std::optional(error.kind()), c.kind);
      EXPECT_STREQ(error.what(),
                   "The recovery copy failed verification. Your original library has been kept.");
    } catch (const std::exception& error) {
      // Reaching this with a kind set means that the right failure arrived as the wrong type.
      threw = true;
      EXPECT_EQ(c.kind, std::nullopt) << error.what();
    }
    EXPECT_TRUE(threw);
    // Compares the whole origin folder, so a selection file written too early would show up here.
    EXPECT_EQ(test::treeSnapshot(origin_.root), before);
    EXPECT_TRUE(copies().empty());
    EXPECT_TRUE(verifyFolders().empty());
    // Removes the obstacle a case may have put there, so that the cases do not affect one another.
    fs::remove_all(origin_.root / ".prepared-recovery-library.json");
  }
}

TEST_F(RecoveryLibrariesTest, ARecoveryFolderThatDoesNotCheckOutRefusesACopy) {
  // The open library says it is a copy, but its name is not the one its marker gives.
  const fs::path odd = temp_.path() / "Odd";
  fs::copy(origin_.root, odd, fs::copy_options::recursive);
  // This marker calls for the name "Lib-Recovery-" plus the id, but the folder is called "Odd".
  putBytes(odd / ".sync-recovery-library.json",
           R"({"version":1,"id":"0f8fad5b-d9cb-469f-a165-70867728950e","origin":"Lib"})");
  EXPECT_EQ(kindOf([&] { RecoveryLibraries::create(AppPaths{odd}, backup_, options()); }),
            Kind::invalidSelection);
  // A wrongly accepted copy could be named after the origin or after the open folder, so both
  // prefixes are searched.
  EXPECT_TRUE(copies().empty());
  EXPECT_TRUE(entriesStartingWith(temp_.path(), "Odd-Recovery-").empty());
}

// The two backups of a copy may differ in the key order of records and in the order of a note's
// attachments; anything else counts.
TEST_F(RecoveryLibrariesTest, TheFingerprintSeesContentButNotKeyOrAttachmentOrder) {
  const fs::path unpacked = temp_.path() / "unpacked";
  BackupPackage::unpack(backup_, unpacked);
  const std::string record = "22222222-2222-4222-8222-222222222222.textbundle/record.json";
  ASSERT_TRUE(fs::exists(unpacked / record)) << test::treeSnapshot(unpacked).size();

  // Rewrites one file of the package and its manifest, then packs it again.
  int packed = 0;
  // The edit returns text instead of a JSON value, since key order and padding would be lost if
  // the result were serialized again here.
  const auto repack = [&](const std::string& path, const std::function<std::string(json)>& edit) {
    const fs::path folder = temp_.path() / ("edit" + std::to_string(packed));
    fs::copy(unpacked, folder, fs::copy_options::recursive);
    putBytes(folder / path, edit(json::parse(bytesOf(folder / path))));
    json manifest = json::parse(bytesOf(folder / "manifest.json"));
    // The file list is rebuilt after the edit so that it describes the changed package. The
    // manifest cannot list itself and is left out.
    manifest["files"] = json::array();
    for (const BackupFile& file : BackupPackage::listPackageFiles(folder))
      if (file.path != "manifest.json") manifest["files"].push_back(toJSON(file));
    putBytes(folder / "manifest.json", manifest.dump());
    // The counter goes up here, after the folder has used it, so "edit0" and "edit0.zip" belong
    // together.
    const fs::path archive = temp_.path() / ("edit" + std::to_string(packed++) + ".zip");
    PortableZIP::create(folder, archive, PortableZIP::Limits::backups(100'000));
    return RecoveryLibraries::backupFingerprint(archive, tmp());
  };
  const auto original = RecoveryLibraries::backupFingerprint(backup_, tmp());
  // The fingerprint has one entry for each file the manifest lists.
  EXPECT_EQ(original.size(), json::parse(bytesOf(unpacked / "manifest.json"))["files"].size());

  const auto reordered = repack(record, [](json value) {
    // Keys written in reverse order, and the note's attachments too.
    EXPECT_EQ(value["attachments"].size(), 2u);
    std::reverse(value["attachments"].begin(), value["attachments"].end());
    std::vector<std::pair<std::string, json>> entries;
    for (const auto& item : value.items()) entries.emplace_back(item.key(), item.value());
    // The default json type sorts its keys, which would undo the reversal; ordered_json keeps them
    // as inserted.
    nlohmann::ordered_json backwards = nlohmann::ordered_json::object();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) backwards[it->first] = it->second;
    return backwards.dump();
  });
  EXPECT_EQ(reordered, original);

  const auto changed = repack(record, [](json value) {
    // A single field inside one attachment must show. The number of files is the same, so the
    // fingerprints differ in content, not in size.
    value["attachments"].at(0)["ocrText"] = "seen";
    return value.dump();
  });
  EXPECT_NE(changed, original);
  EXPECT_EQ(changed.size(), original.size());

  // A library description over 16 MiB is refused, not read.
  const auto large = [&] {
    repack("library.json", [](json value) {
      // Whitespace of all four kinds, since a run of one kind packs to almost nothing.
      std::string padding(16'777'217, ' ');
      std::uint32_t state = 1;
      for (char& c : padding) {
        // Unsigned arithmetic wraps, and the fixed start value makes the padding the same on each
        // run. The first step gives 1,103,527,590; shifted right by 16 that is 16,838, whose low
        // two bits are 2, which picks the tab.
        state = state * 1'103'515'245u + 12'345u;
        c = " \n\t\r"[(state >> 16) & 3];
      }
      return value.dump() + padding;
    });
  };
  EXPECT_EQ(kindOf(large), Kind::verificationFailed);
  // The refused package must not leave its working folder behind either.
  EXPECT_TRUE(verifyFolders().empty());
}

TEST_F(RecoveryLibrariesTest, SelectingAndReturningMoveOnlyTheActiveSelection) {
  const PreparedRecoveryLibrary prepared = create();
  const fs::path active = origin_.root / ".active-recovery-library.json";

  RecoveryLibraries::select(prepared);
  EXPECT_EQ(json::parse(bytesOf(active)),
            (json{{"version", 1}, {"name", prepared.paths.root.filename().string()}}));
  EXPECT_EQ(modeOf(active), 0600u);
  EXPECT_EQ(SyncRecoveryLibrary::activeLibrary(origin_).root, prepared.paths.root);
  // Asked from inside the copy, the answer is the copy itself.
  EXPECT_EQ(SyncRecoveryLibrary::activeLibrary(prepared.paths).root, prepared.paths.root);

  // Called with the copy's paths, it removes the selection from the origin's folder. The prepared
  // selection stays, so the copy can be selected again.
  RecoveryLibraries::returnToOrigin(prepared.paths);
  EXPECT_FALSE(fs::exists(active));
  EXPECT_EQ(SyncRecoveryLibrary::activeLibrary(origin_).root, origin_.root);
  EXPECT_EQ(SyncRecoveryLibrary::preparedLibrary(origin_), prepared) << "the copy can come back";
  RecoveryLibraries::returnToOrigin(origin_);  // nothing selected: nothing to do

  // Refused selections write nothing.
  struct Case {
    const char* name;
    std::function<PreparedRecoveryLibrary()> setUp;
    // Empty stands for a FileError, which is what a missing database file gives.
    std::optional<Kind> kind;
  } cases[] = {
      {"another id",
       [&] {
         // Changes a value in memory only. The cases after it damage the prepared library on disk
         // and build on each other, so their order matters.
         PreparedRecoveryLibrary other = prepared;
         other.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
         return other;
       },
       Kind::invalidSelection},
      {"an empty database",
       [&] {
         putBytes(prepared.paths.databaseURL(), "");
         return prepared;
       },
       Kind::invalidSelection},
      {"no database",
       [&] {
         fs::remove(prepared.paths.databaseURL());
         return prepared;
       },
       std::nullopt},
      {"a database without its migrations",
       [&] {
         // The case before has already removed the file; remove does not fail when there is
         // nothing to delete.
         fs::remove(prepared.paths.databaseURL());
         // The temporary connection closes at the end of this statement, so select finds a
         // finished database that has a note table but no migrations.
         Connection(prepared.paths.databaseURL().string(), Connection::OpenMode::readWriteCreate)
             .execute("CREATE TABLE note(id TEXT)");
         return prepared;
       },
       Kind::invalidSelection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreparedRecoveryLibrary target = c.setUp();
    bool threw = false;
    try {
      RecoveryLibraries::select(target);
    } catch (const RecoveryLibraryError& error) {
      threw = true;
      EXPECT_EQ(std::optional(error.kind()), c.kind);
    } catch (const FileError& error) {
      threw = true;
      EXPECT_EQ(c.kind, std::nullopt) << error.what();
    }
    EXPECT_TRUE(threw);
    EXPECT_FALSE(fs::exists(active));
  }
}

TEST_F(RecoveryLibrariesTest, CheckingALibraryProvesItOpensAndStartsANewWatchEpoch) {
  // Opens the database anew for each reading and closes it again, so no connection is held while
  // checkLibrary runs.
  const auto epoch = [&] {
    return AppDatabase(origin_.databaseURL()).read([](Connection& c) {
      return c.selectOne<std::string>("SELECT value FROM setting WHERE key='watch.epoch'");
    });
  };
  RecoveryLibraries::checkLibrary(origin_);
  const auto first = epoch();
  ASSERT_TRUE(first);
  RecoveryLibraries::checkLibrary(origin_);
  EXPECT_NE(epoch(), first);

  // A page of the note table overwritten: the database opens, the check finds the damage.
  const std::int64_t pageSize = AppDatabase(origin_.databaseURL()).read([](Connection& c) {
    // Moves the write-ahead log into the main file. Otherwise a newer copy of the page in the log
    // could hide the bytes overwritten below.
    c.executeScript("PRAGMA wal_checkpoint(TRUNCATE)");
    return *c.selectOne<std::int64_t>("PRAGMA page_size");
  });
  const std::int64_t notePage = AppDatabase(origin_.databaseURL()).read([](Connection& c) {
    return *c.selectOne<std::int64_t>("SELECT rootpage FROM sqlite_schema WHERE name='note'");
  });
  std::string bytes = bytesOf(origin_.databaseURL());
  // SQLite numbers pages from 1, so with 4,096-byte pages a root page of 5 would start at 16,384.
  const std::size_t offset = static_cast<std::size_t>((notePage - 1) * pageSize);
  ASSERT_LT(offset + 64, bytes.size());
  // The start of the page holds its b-tree header, and 0xff is not a valid page type. The file
  // header and the schema are on page 1 and stay whole, so the database still opens.
  for (std::size_t i = 0; i < 64; ++i) bytes[offset + i] = '\xff';
  putBytes(origin_.databaseURL(), bytes);
  std::optional<Kind> kind;
  try {
    RecoveryLibraries::checkLibrary(origin_);
  } catch (const RecoveryLibraryError& error) {
    kind = error.kind();
  } catch (const DatabaseError& error) {
    // A damaged note table may already fail the count after the check.
    ADD_FAILURE() << "the damage was not found by the check: " << error.what();
  }
  EXPECT_EQ(kind, Kind::invalidSelection);
}

}  // namespace
}  // namespace kivo
