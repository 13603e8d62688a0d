// Backups of libraries larger than a fixed entry count allows, and the archives whose entries go
// beyond what their own manifest lists.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <regex>

#include "archive/portable_zip.h"
#include "attachments/locked_work_folder.h"
#include "backup/backup_error.h"
#include "backuppackage/backup_package.h"
#include "backuppackage/manifest_stream.h"
#include "foundation/uuid_text.h"
#include "store/note_rows.h"
#include "syncwire/sync_wire.h"
#include "test_support/child_process.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"
#include "test_support/zip_builder.h"

// The C++ heap of this process, counted: what is allocated at once, and its high-water since the
// last reset. A restore's records, texts and search content all live there.
namespace {
std::atomic<std::int64_t> heapLive{0};
std::atomic<std::int64_t> heapPeak{0};

void* countedNew(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const auto now = heapLive.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  for (auto peak = heapPeak.load(); now > peak && !heapPeak.compare_exchange_weak(peak, now);) {
  }
  return p;
}

void countedDelete(void* p) noexcept {
  if (p == nullptr) return;
  heapLive.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return countedNew(size); }
void* operator new[](std::size_t size) { return countedNew(size); }
void operator delete(void* p) noexcept { countedDelete(p); }
void operator delete[](void* p) noexcept { countedDelete(p); }
void operator delete(void* p, std::size_t) noexcept { countedDelete(p); }
void operator delete[](void* p, std::size_t) noexcept { countedDelete(p); }
// The library's temporary buffers come from the nothrow forms: they must meet the same delete.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return countedNew(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { countedDelete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedDelete(p); }

namespace kivo {
namespace {

namespace fs = std::filesystem;
using BK = BackupError::Kind;
using nlohmann::json;

// args: a library's root. Backs it up, and once the backup has begun to write (when the
// manifest takes its time, every bundle written) reports 'M' and waits to be killed.
KIVO_CHILD_ROUTINE(backUpUntilKilled) {
  const AppPaths paths{fs::path(args.at(0))};
  const AppDatabase db(paths.databaseURL());
  BackupPackage package(LibraryBackup{db, paths}, paths.root / "tmp");
  package.notifier = nullptr;
  package.now = [&] {
    if (fs::exists(paths.backupsURL()) && !fs::is_empty(paths.backupsURL())) {
      const char byte = 'M';
      if (::write(reportFd, &byte, 1) == 1) test::waitForParentToRelease();
    }
    return std::chrono::system_clock::now();
  };
  package.createRolling();
  return 0;
}

class LargeBackupTest : public test::StoreTest {
 protected:
  LargeBackupTest() : package_(LibraryBackup{db_, paths_}, temp_.path() / "tmp") {
    package_.notifier = nullptr;
  }

  // `count` notes of a few bytes each, in one transaction.
  void fill(int count) {
    db_.write([&](Connection& c) {
      for (int i = 0; i < count; ++i)
        NoteRows::insertNote(c, "n" + std::to_string(i), "n" + std::to_string(i), at(i),
                             std::nullopt);
    });
  }

  std::vector<std::string> hiddenInBackups() {
    std::vector<std::string> out;
    if (!fs::exists(paths_.backupsURL())) return out;
    for (const auto& item : fs::directory_iterator(paths_.backupsURL()))
      if (item.path().filename().string().starts_with(".")) out.push_back(item.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  BackupPackage package_;
};

// Five entries a note: 25,000 notes are past what a fixed bound of 100,000 entries let through.
// The backup is restored into a library of its own, which takes every note.
TEST_F(LargeBackupTest, ALibraryPastAHundredThousandEntriesBacksUpAndRestores) {
  constexpr int kNotes = 25'000;
  fill(kNotes);
  const fs::path backup = package_.createRolling();
  EXPECT_GT(ZipReader(backup).entries().size(), 100'000u);
  EXPECT_EQ(hiddenInBackups(), std::vector<std::string>{});

  const AppPaths other{temp_.path() / "Other"};
  other.createDirectories();
  const AppDatabase db(other.databaseURL());
  BackupPackage restoring(LibraryBackup{db, other}, temp_.path() / "tmp");
  restoring.notifier = nullptr;
  EXPECT_EQ(restoring.restore(backup, BackupRestoreMode::merge).restored, kNotes);
  EXPECT_EQ(test::scalar<std::int64_t>(db, "SELECT COUNT(*) FROM note"), kNotes);
  EXPECT_EQ(test::scalar<std::string>(db, "SELECT text FROM note WHERE id='n24999'"), "n24999");
}

// A restore reads the notes' records one at a time inside its transaction: its heap never holds
// the library's text at once (holding every record, and every note's search content until the
// end, took twice the text). Counted in bytes allocated at once, not timed.
TEST_F(LargeBackupTest, ARestoreHoldsAFewNotesAtOnceWhateverTheLibrarysSize) {
  constexpr int kNotes = 2'000;
  constexpr std::size_t kTextBytes = 24'000;
  db_.write([&](Connection& c) {
    for (int i = 0; i < kNotes; ++i) {
      std::string text = "n" + std::to_string(i) + "\n";
      while (text.size() < kTextBytes) text += "word" + std::to_string(text.size() % 97) + " ";
      NoteRows::insertNote(c, "n" + std::to_string(i), text, at(i), std::nullopt);
    }
  });
  const fs::path backup = package_.createRolling();

  for (const BackupRestoreMode mode : {BackupRestoreMode::merge, BackupRestoreMode::replaceAll}) {
    SCOPED_TRACE(mode == BackupRestoreMode::merge ? "merge" : "replace all");
    const AppPaths other{temp_.path() / "Other"};
    fs::remove_all(other.root);
    other.createDirectories();
    const AppDatabase db(other.databaseURL());
    BackupPackage restoring(LibraryBackup{db, other}, temp_.path() / "tmp");
    restoring.notifier = nullptr;
    if (mode == BackupRestoreMode::replaceAll) {
      ASSERT_EQ(restoring.restore(backup, BackupRestoreMode::merge).restored, kNotes);
    }

    const std::int64_t before = heapLive.load();
    heapPeak.store(before);
    const BackupRestoreResult result = restoring.restore(backup, mode);
    const std::int64_t held = heapPeak.load() - before;
    EXPECT_EQ(result.restored, kNotes);
    EXPECT_EQ(test::scalar<std::int64_t>(db, "SELECT COUNT(*) FROM note"), kNotes);
    EXPECT_EQ(test::scalar<std::int64_t>(db, "SELECT COUNT(*) FROM note_search_content"), kNotes);
    // The library's text is 48 MB. A few hundred notes' worth (a run of search content, or the
    // safety backup's queue of bundles) and the listing stay below a third; all of it took 100.
    EXPECT_LT(held, static_cast<std::int64_t>(kNotes * kTextBytes / 3)) << held << " bytes";
  }
}

// Unpacking checks the archive's entries against its manifest's records, and the check of the
// unpacked package (the restore's and the inspection's) walks the folder against them: the
// folder's listing is never held beside them, and a record is its folder's and name's numbers,
// its size and its digest, not its path as text. Counted in bytes allocated at once.
TEST_F(LargeBackupTest, TheCheckOfAnUnpackedPackageHoldsAFewHundredBytesANote) {
  constexpr int kNotes = 5'000;
  db_.write([&](Connection& c) {
    char id[40];
    for (int i = 0; i < kNotes; ++i) {
      std::snprintf(id, sizeof id, "0190a1b2-c3d4-7e5f-8a9b-%012d", i);
      NoteRows::insertNote(c, std::string(id), "n", at(i), std::nullopt);
    }
  });
  const fs::path backup = package_.createRolling();
  const fs::path folder = temp_.path() / "unpacked";
  const auto heldBy = [](const std::function<void()>& check) {
    const std::int64_t before = heapLive.load();
    heapPeak.store(before);
    check();
    return heapPeak.load() - before;
  };
  const std::int64_t unpacking = heldBy([&] { BackupPackage::unpack(backup, folder); });
  std::size_t restored = 0;
  const std::int64_t restoring = heldBy([&] {
    restored = BackupPackage::readPackageNotes(folder, {}, [](const BackupNoteRecord&) {}).size();
  });
  EXPECT_EQ(restored, static_cast<std::size_t>(kNotes));
  std::int64_t inspected = 0;
  const std::int64_t inspecting =
      heldBy([&] { inspected = BackupPackage::readPackage(folder).noteCount; });
  EXPECT_EQ(inspected, kNotes);
  // Bytes a note at most. Unpacking also holds the archive's central directory. Holding the
  // records as text took 1,400 bytes a note to unpack, and 1,200 with the listing to check.
  const std::vector<std::pair<std::int64_t, std::int64_t>> limits{
      {unpacking, 1'100}, {restoring, 600}, {inspecting, 600}};
  for (const auto& [held, limit] : limits)
    EXPECT_LT(held, std::int64_t{kNotes} * limit) << held / kNotes << " bytes a note";
}

// The bound comes from the archive's own manifest: its files, the manifest itself and two
// folders a note. Anything beyond it is refused before a file is written.
TEST_F(LargeBackupTest, AnArchiveHoldingMoreThanItsManifestListsIsRefusedUnopened) {
  fill(3);
  const fs::path backup = temp_.path() / "good.kivonotes-backup";
  package_.create(backup);
  const fs::path folder = temp_.path() / "package";
  BackupPackage::unpack(backup, folder);
  const BackupManifest manifest = BackupPackage::readManifest(folder);
  EXPECT_EQ(BackupPackage::archiveLimits(manifest).entries,
            static_cast<std::int64_t>(ZipReader(backup).entries().size()))
      << "a package's archive holds exactly what its manifest accounts for";

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    BK expected;
  };
  const std::vector<Case> cases{
      // Empty folders are no files: the package check alone would never see them.
      {"one folder more",
       [](const fs::path& f) { fs::create_directories(f / "n1.textbundle/assets/more"); },
       BK::invalidManifest},
      {"many folders more",
       [](const fs::path& f) {
         for (int i = 0; i < 50; ++i) fs::create_directories(f / ("x" + std::to_string(i)));
       },
       BK::invalidManifest},
      {"no manifest", [](const fs::path& f) { fs::remove(f / "manifest.json"); },
       BK::invalidManifest},
      {"a manifest that is no JSON",
       [](const fs::path& f) { test::putBytes(f / "manifest.json", "{"); }, BK::invalidManifest},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = temp_.path() / ("copy" + std::to_string(n));
    fs::copy(folder, copy, fs::copy_options::recursive);
    c.damage(copy);
    const fs::path file = temp_.path() / ("bad" + std::to_string(n++) + ".kivonotes-backup");
    PortableZIP::create(copy, file, PortableZIP::Limits::backups(1'000));
    const fs::path out = temp_.path() / "out";
    auto error = test::errorOf<BackupError>([&] { BackupPackage::unpack(file, out); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.expected) << error->what();
    EXPECT_FALSE(fs::exists(out));
  }
}

// The entries of an archive, data included, to be written again with some of them changed.
std::vector<test::ZipItem> itemsOf(const fs::path& archive) {
  std::vector<test::ZipItem> items;
  const ZipReader reader(archive);
  reader.forEachEntry([&](const ZipEntry& entry) {
    test::ZipItem item{.name = entry.path};
    if (entry.kind == ZipEntry::Kind::file)
      reader.extract(entry, [&](std::string_view chunk) { item.data += chunk; });
    items.push_back(std::move(item));
  });
  return items;
}

test::ZipItem& itemNamed(std::vector<test::ZipItem>& items, const std::string& name) {
  return *std::find_if(items.begin(), items.end(),
                       [&](const test::ZipItem& item) { return item.name == name; });
}

// The manifest is read before anything is unpacked, under a bound that its archive's entries
// set (a record each), and every entry must be one it lists: an archive that claims more than
// it holds, or holds what its manifest does not list, is refused with nothing written.
TEST_F(LargeBackupTest, AnArchiveIsRefusedWhenItsManifestAndEntriesDisagree) {
  fill(3);
  const fs::path backup = temp_.path() / "good.kivonotes-backup";
  package_.create(backup);
  std::vector<test::ZipItem> good = itemsOf(backup);
  const std::string manifest = itemNamed(good, "manifest.json").data;
  const auto withManifest = [](const std::function<void(json&)>& edit) {
    return [edit](std::vector<test::ZipItem>& items) {
      json value = json::parse(itemNamed(items, "manifest.json").data);
      edit(value);
      itemNamed(items, "manifest.json").data = value.dump();
    };
  };

  struct Case {
    const char* name;
    std::function<void(std::vector<test::ZipItem>&)> damage;
    BK expected;
  };
  const std::vector<Case> cases{
      {"a manifest padded far past what its entries take",
       [](std::vector<test::ZipItem>& items) {
         itemNamed(items, "manifest.json").data += std::string(200'000, ' ');
       },
       BK::invalidManifest},
      {"a manifest whose data goes on past its size",
       [&](std::vector<test::ZipItem>& items) {
         test::ZipItem& item = itemNamed(items, "manifest.json");
         item.size = static_cast<std::uint32_t>(item.data.size());
         item.data += "trailing bytes";
         item.crc = test::crcOf(item.data);
       },
       BK::checksumMismatch},
      // The count kept, as for the same rename in an unpacked folder: the integrity sentence.
      {"a file the manifest does not list, in place of one it lists",
       [](std::vector<test::ZipItem>& items) {
         itemNamed(items, "n1.textbundle/info.json").name = "n1.textbundle/other.json";
       },
       BK::checksumMismatch},
      {"a folder of no listed note, in place of one",
       [](std::vector<test::ZipItem>& items) {
         itemNamed(items, "n1.textbundle/assets/").name = "elsewhere/";
       },
       BK::invalidManifest},
      {"a file of another size than listed",
       [](std::vector<test::ZipItem>& items) {
         itemNamed(items, "n1.textbundle/info.json").data += " ";
       },
       BK::checksumMismatch},
      {"a manifest listing more files than the archive has", withManifest([](json& m) {
         for (int i = 0; i < 5; ++i)
           m["files"].push_back(
               {{"path", "x" + std::to_string(i)}, {"bytes", 1}, {"sha256", std::string(64, 'a')}});
       }),
       BK::invalidManifest},
      {"a manifest listing more notes than the archive has folders for", withManifest([](json& m) {
         for (int i = 0; i < 5; ++i) m["noteIds"].push_back("x" + std::to_string(i));
       }),
       BK::invalidManifest},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<test::ZipItem> items = good;
    c.damage(items);
    const fs::path file = temp_.path() / ("bad" + std::to_string(n++) + ".kivonotes-backup");
    test::putBytes(file, test::zipArchive(items));
    const fs::path out = temp_.path() / "out";
    auto error = test::errorOf<BackupError>([&] { BackupPackage::unpack(file, out); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.expected) << error->what();
    EXPECT_FALSE(fs::exists(out));
  }
  // The same entries written again unpack: the refusals are the damage's.
  test::putBytes(temp_.path() / "again.kivonotes-backup", test::zipArchive(good));
  BackupPackage::unpack(temp_.path() / "again.kivonotes-backup", temp_.path() / "again");
  EXPECT_EQ(test::bytesOf(temp_.path() / "again" / "manifest.json"), manifest);
}

// The manifest is written and read one record at a time: written, it is the sync encoder's JSON
// byte for byte; read, it is held to the same types as every record.
TEST_F(LargeBackupTest, TheManifestIsWrittenAsEncodedJSONAndReadStrictly) {
  BackupManifest manifest;
  manifest.createdAt = 1'765'000'000'000;
  manifest.noteIds = {"n1", "n\"2"};
  manifest.files = {{"a/b \"c\".json", 12, *Sha256Digest::fromHex(std::string(64, 'f'))},
                    {"é/d", 0, Sha256Digest{}}};
  const fs::path folder = temp_.path() / "manifest";
  fs::create_directories(folder);
  ManifestStream::write(folder / "manifest.json", manifest);
  EXPECT_EQ(test::bytesOf(folder / "manifest.json"),
            makeSyncJSONEncoder().encode(toJSON(manifest)));
  EXPECT_EQ(BackupPackage::readManifest(folder), manifest);

  struct Case {
    const char* name;
    std::string text;
    std::optional<BK> expected;  // none: read as `manifest`
  };
  const std::string files = R"("files":[{"bytes":12,"path":"a/b \"c\".json","sha256":")" +
                            std::string(64, 'f') +
                            R"(","other":[1,{"x":2}]},{"bytes":0,"path":"é/d","sha256":")" +
                            std::string(64, '0') + R"("}])";
  const std::string ids = R"("noteIds":["n1","n\"2"])";
  const auto digestCase = [&](const std::string& digest) {
    return R"({"version":2,"files":[{"bytes":1,"path":"a","sha256":")" + digest + "\"}]," + ids +
           ",\"createdAt\":1}";
  };
  const std::vector<Case> cases{
      {"unknown keys passed over",
       "{\"extra\":{\"files\":1}," + files + ",\"createdAt\":1765000000000," + ids +
           ",\"version\":2}",
       std::nullopt},
      {"a later version", "{\"version\":3," + files + "," + ids + ",\"createdAt\":1}",
       BK::unsupportedVersion},
      {"a later version with a bad record",
       "{\"version\":3,\"files\":[1]," + ids + ",\"createdAt\":1}", BK::unsupportedVersion},
      {"a version as text", "{\"version\":\"2\"," + files + "," + ids + ",\"createdAt\":1}",
       BK::invalidManifest},
      {"no version", "{" + files + "," + ids + ",\"createdAt\":1}", BK::invalidManifest},
      {"a file without its digest",
       "{\"version\":2,\"files\":[{\"bytes\":1,\"path\":\"a\"}]," + ids + ",\"createdAt\":1}",
       BK::invalidManifest},
      // A digest is held as its 32 bytes: text that is no lower-case SHA-256 is refused.
      {"a digest one digit short", digestCase(std::string(63, 'a')), BK::invalidManifest},
      {"a digest in capitals", digestCase(std::string(64, 'A')), BK::invalidManifest},
      {"a digest with a letter beyond f", digestCase(std::string(63, '0') + "g"),
       BK::invalidManifest},
      {"a size beyond 64 bits",
       "{\"version\":2,\"files\":[{\"bytes\":18446744073709551615,\"path\":\"a\",\"sha256\":"
       "\"b\"}]," +
           ids + ",\"createdAt\":1}",
       BK::invalidManifest},
      {"a note id that is a number",
       "{\"version\":2," + files + ",\"noteIds\":[1],\"createdAt\":1}", BK::invalidManifest},
      {"no note ids", "{\"version\":2," + files + ",\"createdAt\":1}", BK::invalidManifest},
      {"a key twice", "{\"version\":2," + files + "," + files + "," + ids + ",\"createdAt\":1}",
       BK::invalidManifest},
      {"an array", "[]", BK::invalidManifest},
      {"cut short", "{\"version\":2," + files, BK::invalidManifest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::putBytes(folder / "manifest.json", c.text);
    if (!c.expected) {
      EXPECT_EQ(BackupPackage::readManifest(folder), manifest);
      continue;
    }
    auto error = test::errorOf<BackupError>([&] { BackupPackage::readManifest(folder); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), *c.expected) << error->what();
  }
}

// An archive that cannot be written on (here: past the file size limit, as a full disk refuses
// the next block) ends the backup there with the system's error, and leaves nothing behind.
TEST_F(LargeBackupTest, AnArchiveThatCannotBeWrittenEndsTheBackupThere) {
  constexpr int kNotes = 2'000;
  db_.write([&](Connection& c) {
    NoteRows::insertNote(c, "a0", std::string(400'000, 'x'), at(0), std::nullopt);
  });
  fill(kNotes);
  {
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit kept = limit;
    limit.rlim_cur = 256 << 10;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto error = test::errorOf<FileError>([&] {
      package_.writeBackupFile(temp_.path() / "full.kivonotes-backup", false, std::nullopt);
    });
    ::setrlimit(RLIMIT_FSIZE, &kept);
    ::signal(SIGXFSZ, previous);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EFBIG) << error->what();
  }
  EXPECT_FALSE(fs::exists(temp_.path() / "full.kivonotes-backup"));
  for (const auto& entry : fs::directory_iterator(temp_.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".archive-")) << entry.path();
  EXPECT_EQ(hiddenInBackups(), std::vector<std::string>{});
}

// A backup killed while it staged its package leaves the staging folder: the next one removes
// it, but not the folder of a backup still being written.
TEST_F(LargeBackupTest, TheNextBackupRemovesTheStagingFoldersOfKilledOnesOnly) {
  fill(3);
  LockedWorkFolder inUse(paths_.backupsURL(), ".snapshot-");
  const fs::path killed = paths_.backupsURL() / (".snapshot-" + newUUIDText());
  test::putBytes(killed / "n1.textbundle/text.md", "n1");
  const fs::path backup = package_.createRolling();
  EXPECT_EQ(hiddenInBackups(),
            (std::vector<std::string>{inUse.path().filename().string(),
                                      inUse.path().filename().string() + ".lock"}));
  inUse.remove();
  EXPECT_EQ(hiddenInBackups(), std::vector<std::string>{});
  EXPECT_EQ(package_.inspect(backup).noteCount, 3);

  // A backup stopped on the way leaves nothing either.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(package_.createRolling(stop.get_token()), Cancelled);
  EXPECT_EQ(hiddenInBackups(), std::vector<std::string>{});
}

// A backup killed with its archive half written: while it ran, "Backups" held only its locked
// work folder with the archive in it, never a staged package; after the kill the next backup
// removes that folder, and no partial archive is ever taken for a backup.
TEST_F(LargeBackupTest, ABackupKilledWhileWritingItsArchiveLeavesOnlyWhatTheNextOneRemoves) {
  constexpr int kNotes = 300;
  fill(kNotes);
  auto child = test::ChildProcess::start("backUpUntilKilled", {paths_.root.string()});
  char byte = 0;
  ASSERT_TRUE(child.read(&byte, 1));
  const std::regex work(
      R"(\.archive-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\.tmp)"
      R"((\.lock|/archive\.zip|/held\.zip)?)");
  const auto running = test::treeSnapshot(paths_.backupsURL());
  ASSERT_GE(running.size(), 3u);
  for (const auto& [path, bytes] : running) EXPECT_TRUE(std::regex_match(path, work)) << path;
  EXPECT_TRUE(running.contains(running.begin()->first + "/archive.zip")) << "no archive yet";
  child.kill();
  child.wait();
  EXPECT_EQ(hiddenInBackups().size(), 2u) << "the killed backup's work folder and its lock";

  const fs::path backup = package_.createRolling();
  EXPECT_EQ(hiddenInBackups(), std::vector<std::string>{});
  EXPECT_EQ(test::treeSnapshot(paths_.backupsURL()).size(), 1u);
  EXPECT_EQ(package_.inspect(backup).noteCount, kNotes);
}

}  // namespace
}  // namespace kivo
