// The order in which guarded writes refuse, and what a crash at each durable step leaves.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>

#include "cloud_store_fixture.h"
#include "clouddb/cloud_sync_store.h"
#include "test_support/child_process.h"
#include "test_support/error_of.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

using test::CloudStoreTest;
using test::noteRef;
using test::scalar;
using test::sendOf;
using test::versionOf;
using Error = CloudSyncStoreError;
using Kind = CloudSyncStoreError::Kind;
using Recorded = CloudSaveRecorded;
using Paths = std::vector<std::string>;

enum Block { quarantined = 1, stale = 2, fenced = 4 };

// A bound library (generation 1) with a prepared send of "saved", a fetched version of
// "applied", and nothing yet for "prepared" and "fetched".
void prepareGuardLibrary(const CloudSyncStore& store) {
  store.bindAccount("A", "iCloud.test", "KivoNotes", "hash-A");
  store.insertInflight(sendOf(noteRef("saved"), "s1", 1));
  store.storeRemote(std::nullopt, versionOf(noteRef("applied"), "i1", 1, "v1", "x"),
                    CloudDelivery::incremental);
}

TEST(CloudSyncStoreGuards, TheFirstFailingCheckOfEachWriteWins) {
  const Error staleError = Error::staleAccountGeneration(2, 1);
  const Error fence = Error::accountFenced();
  // The checks of each write in the order they run.
  struct Operation {
    const char* name;
    std::vector<std::pair<Block, Error>> order;
    std::function<void(const CloudSyncStore&)> run;
  };
  const std::vector<Operation> operations = {
      {"insertInflight",
       {{quarantined, Error::of(Kind::entityFenced, "e.note.prepared")},
        {stale, staleError},
        {fenced, fence}},
       [](const CloudSyncStore& s) { s.insertInflight(sendOf(noteRef("prepared"), "p1", 1)); }},
      {"storeRemote",
       {{fenced, fence}, {stale, staleError}},
       [](const CloudSyncStore& s) {
         s.storeRemote(1, versionOf(noteRef("fetched"), "i1", 1, "f1", "y"),
                       CloudDelivery::incremental);
       }},
      {"recordSaved",
       {{fenced, fence},
        {quarantined, Error::of(Kind::entityFenced, "e.note.saved")},
        {stale, staleError}},
       [](const CloudSyncStore& s) { s.recordSaved("s1", std::nullopt, "sys"); }},
      {"recordApplied",
       {{stale, staleError},
        {fenced, fence},
        {quarantined, Error::of(Kind::entityFenced, "e.note.applied")}},
       [](const CloudSyncStore& s) {
         s.recordApplied(
             1, versionOf(noteRef("applied"), "i1", 1, "v1", "x"), false, std::nullopt,
             [](Connection&) {}, "x");
       }},
  };
  for (const Operation& operation : operations) {
    for (int blocks = 0; blocks < 8; ++blocks) {
      AppDatabase db = AppDatabase::inMemory();
      const CloudSyncStore store(db);
      prepareGuardLibrary(store);
      if (blocks & quarantined)
        for (const char* id : {"prepared", "fetched", "saved", "applied"})
          store.quarantineRecord(std::nullopt, {noteRef(id).recordName(), "r", 1, "raw"}, {});
      if (blocks & stale) store.bumpGeneration();
      if (blocks & fenced) store.setFenced(true);
      const std::string before = test::dumpDatabase(db);

      std::optional<Error> expected;
      for (const auto& [block, error] : operation.order)
        if (blocks & block) {
          expected = error;
          break;
        }
      const std::string what =
          std::string(operation.name) + " with blocks " + std::to_string(blocks);
      if (expected) {
        EXPECT_EQ(test::errorOf<Error>([&] { operation.run(store); }), *expected) << what;
        EXPECT_EQ(test::dumpDatabase(db), before) << what;
      } else {
        EXPECT_NO_THROW(operation.run(store)) << what;
      }
    }
  }
}

// A send recorded over a lost incarnation with its dirty mark and result, and a fetched
// version whose quarantine the apply resolves: every step of both writes has rows to change.
void prepareCrashLibrary(const CloudSyncStore& store) {
  store.bindAccount("A", "iCloud.test", "KivoNotes", "hash-A");
  const CloudEntityRef saved = noteRef("saved"), applied = noteRef("applied");
  store.database().write([&](Connection& c) {
    CloudSyncStore::upsertBasePair(c, test::pairOf(saved, "O", 2, "old"));
    c.execute("INSERT INTO sync_dirty(entityType,localId,generation) VALUES('note','saved',1)");
  });
  store.recordMissing(std::nullopt, saved, "notReturnedByFullRefetch");
  store.insertInflight(sendOf(saved, "s1", 1, std::nullopt, "N"));
  store.recordSendResult("s1", 1, CloudSaveOutcome::saved("sys-new"));
  store.storeRemote(std::nullopt, versionOf(applied, "i1", 1, "v1", "x"),
                    CloudDelivery::incremental);
  store.quarantineRecord(std::nullopt, {applied.recordName(), "r", 1, "raw"},
                         {{"cipherAsset", "/pins/q", 1, "h"}});
}

const CloudRemoteVersion& appliedVersion() {
  static const CloudRemoteVersion version = versionOf(noteRef("applied"), "i1", 1, "v1", "x");
  return version;
}

// The operation a crash label belongs to, run once; its result as text.
std::string runOperation(const CloudSyncStore& store, const std::string& label) {
  if (label.starts_with("recordSaved.")) {
    const Recorded result = store.recordSaved("s1", CloudWriteGuard{1, "hash-A"}, "sys-new");
    return result == Recorded::recorded(true) ? "recorded, cleared" : "other";
  }
  const Paths freed = store.recordApplied(
      1, appliedVersion(), true, std::string("raw"),
      [](Connection& c) { c.execute("UPDATE sync_control SET applying=0, enabled=1"); }, "x");
  std::string text = "applied";
  for (const std::string& path : freed) text += " " + path;
  return text;
}

const std::vector<std::string>& crashLabels() {
  static const std::vector<std::string> labels = {
      "recordSaved.afterPair", "recordSaved.afterInflightDelete", "recordSaved.afterDirtyDelete",
      "recordApplied.afterLibraryWrite", "recordApplied.afterPair"};
  return labels;
}

TEST_F(CloudStoreTest, AThrowAtAnyDurableStepLeavesEveryTableAsItWas) {
  prepareCrashLibrary(store);
  const std::string before = test::dumpDatabase(db);
  for (const std::string& label : crashLabels()) {
    armed = label;
    const auto crash = test::errorOf<CrashInjected>([&] { runOperation(store, label); });
    EXPECT_EQ(crash, CrashInjected(label));
    EXPECT_EQ(test::dumpDatabase(db), before) << label;
  }
  armed.clear();
  EXPECT_EQ(runOperation(store, "recordSaved.afterPair"), "recorded, cleared");
  EXPECT_EQ(runOperation(store, "recordApplied.afterPair"), "applied /pins/q");
  EXPECT_EQ(count("ck_inflight") + count("ck_remote") + count("ck_quarantine") +
                count("ck_missing") + count("ck_send_result") + count("sync_dirty"),
            0);
}

TEST_F(CloudStoreTest, AFailedApplyInsideALargerWriteUndoesOnlyItself) {
  prepareCrashLibrary(store);
  const std::string before = test::dumpDatabase(db);
  db.write([&](Connection& c) {
    EXPECT_THROW(store.recordApplied(
                     c, 1, appliedVersion(), true, std::string("raw"),
                     [](Connection& w) {
                       w.execute("UPDATE sync_control SET enabled=1");
                       throw std::runtime_error("the library write failed");
                     },
                     "x"),
                 std::runtime_error);
    c.execute("INSERT INTO sync_dirty(entityType,localId,generation) VALUES('note','caller',1)");
  });
  EXPECT_EQ(count("ck_quarantine"), 1);
  EXPECT_EQ(scalar<bool>(db, "SELECT enabled FROM sync_control"), false);
  test::exec(db, "DELETE FROM sync_dirty WHERE localId='caller'");
  EXPECT_EQ(test::dumpDatabase(db), before);
}

// Runs the operation of `args[1]` on the library at `args[0]`, killed at that label.
KIVO_CHILD_ROUTINE(storeOperationUntilKilled) {
  const AppDatabase db(args.at(0));
  auto point = std::make_shared<CrashPoint>();
  point->arm(args.at(1), 0, CrashPoint::Mode::kill);
  const CloudSyncStore store(
      db, [point](std::string_view label) { point->hit(label); }, [] { return test::storeTime(); });
  runOperation(store, args.at(1));
  return 0;
}

std::string integrity(const AppDatabase& db) {
  return *scalar<std::string>(db, "PRAGMA integrity_check");
}

TEST(CloudSyncStoreCrash, AProcessKilledAtADurableStepLeavesTheWriteUndoneAndRepeatable) {
  for (const std::string& label : crashLabels()) {
    test::TempDir dir;
    const std::filesystem::path file = dir.path() / "library.db";
    const std::filesystem::path reference = dir.path() / "reference.db";
    std::string before;
    {
      const AppDatabase db(file);
      prepareCrashLibrary(CloudSyncStore(
          db, [](std::string_view) {}, [] { return test::storeTime(); }));
      before = test::dumpDatabase(db);
    }
    std::filesystem::copy_file(file, reference);
    if (std::filesystem::exists(file.string() + "-wal"))
      std::filesystem::copy_file(file.string() + "-wal", reference.string() + "-wal");

    test::ChildProcess child =
        test::ChildProcess::start("storeOperationUntilKilled", {file.string(), label});
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << label << " " << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL) << label;

    const auto runAgain = [&](const std::filesystem::path& path, std::string& dump) {
      const AppDatabase db(path);
      EXPECT_EQ(integrity(db), "ok") << label;
      const std::string result =
          runOperation(CloudSyncStore(
                           db, [](std::string_view) {}, [] { return test::storeTime(); }),
                       label);
      dump = test::dumpDatabase(db);
      return result;
    };
    {
      const AppDatabase db(file);
      EXPECT_EQ(integrity(db), "ok") << label;
      EXPECT_EQ(test::dumpDatabase(db), before) << label;
    }
    std::string crashedDump, referenceDump;
    EXPECT_EQ(runAgain(file, crashedDump), runAgain(reference, referenceDump)) << label;
    EXPECT_EQ(crashedDump, referenceDump) << label;
  }
}

}  // namespace
}  // namespace kivo
