#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <filesystem>

#include "db/app_database.h"
#include "sync/sync_queue.h"
#include "test_support/child_process.h"
#include "test_support/db_test_support.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

const SymmetricKey& vaultKey() {
  static const SymmetricKey key(std::string(32, '\x2a'));
  return key;
}

// Kills this process when the writer starts its `killAt`-th statement from now on.
int statementsLeft = -1;
int killAtStatement(unsigned, void*, void*, void*) {
  if (statementsLeft > 0 && --statementsLeft == 0) ::raise(SIGKILL);
  return 0;
}

void armKill(const AppDatabase& db, int killAt) {
  db.write([](Connection& c) {
    sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, killAtStatement, nullptr);
  });
  statementsLeft = killAt;
}

// args: library file, statement to die at, then "enqueue", "fill" or "record" and the entity's
// JSON.
KIVO_CHILD_ROUTINE(runQueueStep) {
  AppDatabase db{fs::path(args.at(0))};
  SyncQueue queue(db);
  armKill(db, std::stoi(args.at(1)));
  if (args.at(2) == "enqueue")
    queue.enqueueNext(vaultKey());
  else if (args.at(2) == "fill")
    queue.enqueueUpTo(vaultKey(), 10);
  else
    queue.recordAccepted(SyncEntity::fromJSON(nlohmann::json::parse(args.at(3))));
  return 0;
}

// The outbox and the dirty rows as the project's own layer reads them; mutation ids and
// ciphertexts are random, so an outbox row is told by what it stands for.
std::string state(const fs::path& file) {
  AppDatabase db(file);
  const auto rows = [&](const char* sql) {
    std::string out;
    for (const std::string& row : test::textColumn(db, sql)) out += row + "\n";
    return out;
  };
  return rows(
             "SELECT entityType||'/'||localId||'/'||generation FROM sync_outbox ORDER BY "
             "ordinal") +
         "--\n" +
         rows(
             "SELECT entityType||'/'||localId||'/'||generation||'/'||tombstone FROM sync_dirty "
             "ORDER BY 1") +
         "--\n" +
         rows(
             "SELECT entityType||'/'||localId||'/'||serverRevision FROM sync_entity_state ORDER "
             "BY 1") +
         "--\n" + rows("SELECT mutationId FROM sync_receipt ORDER BY 1");
}

void copyLibrary(const fs::path& from, const fs::path& to) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to.string() + suffix);
  fs::copy_file(from, to);
}

class SyncQueueCrashTest : public ::testing::Test {
 protected:
  SyncQueueCrashTest() : base_(temp_.path() / "base.sqlite"), work_(temp_.path() / "work.sqlite") {
    AppDatabase db(base_);
    SyncQueue(db).enable("acct-1");
    test::exec(db, "INSERT INTO crypto_envelope VALUES(1, x'7b7d')");
    test::exec(db, "INSERT INTO setting VALUES('hideMarkdown','true')");
    test::exec(db,
               "INSERT INTO note(id,text,title,createdAt,modifiedAt) VALUES('n1','text','t',"
               "'2026-01-01 00:00:00.000','2026-01-01 00:00:00.000')");
  }

  // Kills the step at each of its statements in turn on a fresh copy of the base library, then
  // lets it finish; every crash must leave exactly the state before or the state after.
  void crashAtEveryStatement(const std::vector<std::string>& step) {
    const std::string before = state(base_);
    copyLibrary(base_, work_);
    std::vector<std::string> finish{work_.string(), "0"};
    finish.insert(finish.end(), step.begin(), step.end());
    auto clean = test::ChildProcess::start("runQueueStep", finish);
    const int status = clean.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string after = state(work_);
    ASSERT_NE(before, after);

    int kills = 0;
    for (int killAt = 1;; ++killAt) {
      ASSERT_LT(killAt, 200) << "the step never finished";
      copyLibrary(base_, work_);
      std::vector<std::string> args{work_.string(), std::to_string(killAt)};
      args.insert(args.end(), step.begin(), step.end());
      auto child = test::ChildProcess::start("runQueueStep", args);
      const int result = child.wait();
      if (WIFEXITED(result)) {
        ASSERT_EQ(WEXITSTATUS(result), 0);
        break;
      }
      ASSERT_TRUE(WIFSIGNALED(result) && WTERMSIG(result) == SIGKILL);
      ++kills;
      const std::string crashed = state(work_);
      EXPECT_TRUE(crashed == before || crashed == after)
          << "killed at statement " << killAt << ":\n"
          << crashed;
    }
    EXPECT_GT(kills, 3);
  }

  test::TempDir temp_;
  fs::path base_;
  fs::path work_;
};

TEST_F(SyncQueueCrashTest, BuildingAMutationIsAllOrNothing) { crashAtEveryStatement({"enqueue"}); }

TEST_F(SyncQueueCrashTest, FillingTheOutboxIsAllOrNothing) { crashAtEveryStatement({"fill"}); }

TEST_F(SyncQueueCrashTest, RecordingAnAcceptanceIsAllOrNothing) {
  std::string entity;
  {
    AppDatabase db(base_);
    const auto mutation = SyncQueue(db).enqueueNext(vaultKey());
    ASSERT_TRUE(mutation);
    entity = SyncEntity{*mutation, 1, 3, 1'765'000'000'000}.toJSON().dump();
  }
  crashAtEveryStatement({"record", entity});
}

}  // namespace
}  // namespace kivo
