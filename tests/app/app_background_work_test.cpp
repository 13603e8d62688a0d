/*
 * Tests the environment's background work: the daily database copy, the search index purge and the
 * draining of the share inbox. Most tests use a manual clock, a manual main executor and a worker
 * that only stores its tasks, so a test can stop between queuing, running and completing a job and
 * cancel or destroy something there. The exception uses real threads, because it checks a thread's
 * priority. Results are read from the Backups folder, the database, the captured log and the
 * completion callbacks.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "app/unwritable_folder.h"
#include "captureinbox/capture_inbox.h"
#include "foundation/log.h"
#include "foundation/serial_queue.h"
#include "store/search_purge.h"
#include "test_support/waiting_executor.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

constexpr std::chrono::seconds kDay{86'400};

std::vector<std::string> snapshotNames(const AppPaths& paths) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(paths.backupsURL()))
    if (entry.path().extension() == ".sqlite") names.push_back(entry.path().filename().string());
  return names;
}

// Adds helpers that carry copies through to completion and count the catalogue rows, so a test can
// compare the files on disk with what the database records.
class DailyCopyTest : public EnvironmentTest {
 protected:
  // Runs the main thread, then the copies waiting on the worker, until nothing is left.
  int settle() {
    int copies = 0;
    main_.runUntilIdle();
    while (!worker_.tasks.empty()) {
      // Empties the queue before running anything, so a task that queues another adds it to the
      // next round and does not alter the vector being walked.
      auto tasks = std::exchange(worker_.tasks, {});
      for (auto& task : tasks) task();
      // Counts tasks run, not files written: a copy that was cancelled or failed still counts as
      // one.
      copies += static_cast<int>(tasks.size());
      // A copy's completion is handled on main and may lead to more work, so the loop repeats
      // until the worker has nothing left.
      main_.runUntilIdle();
    }
    return copies;
  }
  std::int64_t catalogued() {
    return *scalar<std::int64_t>(environment_->database(),
                                 "SELECT COUNT(*) FROM backup_catalog WHERE filename LIKE "
                                 "'%.sqlite'");
  }
};

TEST_F(DailyCopyTest, TheLoopCopiesAtOnceThenEveryIntervalUntilItIsCancelled) {
  ScopedLogCapture log;
  AppEnvironment& environment = make();
  environment.startDailyBackups(kDay);
  environment.startDailyBackups(kDay);  // one loop only
  EXPECT_EQ(settle(), 1);
  ASSERT_EQ(snapshotNames(paths_).size(), 1u);
  EXPECT_EQ(catalogued(), 1);
  EXPECT_EQ(log.count(LogLevel::notice, "daily snapshot saved: " + snapshotNames(paths_)[0]), 1u);

  // Within the interval the loop sleeps; after it the next copy is made.
  clock_.advance(hours(23));
  EXPECT_EQ(settle(), 0);
  // 23 hours plus 1 reaches the 24-hour interval exactly, which is enough for the next copy.
  clock_.advance(hours(1));
  EXPECT_EQ(settle(), 1);
  EXPECT_EQ(snapshotNames(paths_).size(), 2u);

  environment.cancelDailyBackups();
  clock_.advance(kDay * 2);
  EXPECT_EQ(settle(), 0);
  EXPECT_EQ(snapshotNames(paths_).size(), 2u);
}

TEST_F(DailyCopyTest, ACopyUnderWayWhenTheLoopIsCancelledStopsAndLeavesNoFileAndNoFailure) {
  ScopedLogCapture log;
  AppEnvironment& environment = make();
  environment.startDailyBackups(kDay);
  // Runs main only, which leaves the copy queued on the worker and not started, so the
  // cancellation below arrives before it runs.
  main_.runUntilIdle();
  ASSERT_EQ(worker_.tasks.size(), 1u) << "the copy waits on the worker";
  // Quitting cancels the loop while its copy is on the worker.
  environment.cancelDailyBackups();
  // The queued task still runs, hence the 1, but it must notice the cancellation and end without a
  // file, a catalogue row or a recorded failure.
  EXPECT_EQ(settle(), 1);
  EXPECT_TRUE(snapshotNames(paths_).empty());
  EXPECT_EQ(catalogued(), 0);
  EXPECT_EQ(environment.dailyBackupFailure(), std::nullopt);
  EXPECT_EQ(log.count(LogLevel::notice, "daily snapshot stopped"), 1u);
  EXPECT_EQ(log.count(LogLevel::error, "daily snapshot failed"), 0u);

  // A copy asked for afterwards is made as usual.
  std::optional<std::optional<fs::path>> answered;
  // The outer optional tells whether the callback came at all; the inner one is empty when no file
  // was written.
  environment.saveDailySnapshot([&](std::optional<fs::path> file) { answered = file; });
  settle();
  ASSERT_TRUE(answered.has_value() && answered->has_value());
  EXPECT_EQ(snapshotNames(paths_).size(), 1u);
}

TEST_F(DailyCopyTest, AFailedCopyIsRecordedUntilTheNextOneSucceedsAndAFreshCopyWritesNothing) {
  ScopedLogCapture log;
  AppEnvironment& environment = make();
  std::optional<std::optional<fs::path>> answered;
  const auto save = [&] {
    answered.reset();
    environment.saveDailySnapshot([&](std::optional<fs::path> file) { answered = file; });
    settle();
  };
  {
    // The inner block limits the unwritable state to the first save, so the later ones can write
    // again.
    UnwritableFolder backups(paths_.backupsURL());
    if (!backups.held()) GTEST_SKIP() << "this file system cannot make a folder unwritable";
    save();
  }
  ASSERT_TRUE(answered.has_value());
  // An empty answer alone does not mean failure, since a copy that was not yet due gives the same.
  // The recorded failure tells the two apart.
  EXPECT_EQ(*answered, std::nullopt);
  ASSERT_TRUE(environment.dailyBackupFailure().has_value());
  EXPECT_NE(environment.dailyBackupFailure()->find(paths_.backupsURL().string()), std::string::npos)
      << *environment.dailyBackupFailure();
  EXPECT_EQ(
      log.count(LogLevel::error, "daily snapshot failed: " + *environment.dailyBackupFailure()),
      1u);
  EXPECT_TRUE(snapshotNames(paths_).empty());
  EXPECT_EQ(catalogued(), 0);

  save();
  ASSERT_TRUE(answered.has_value() && answered->has_value());
  EXPECT_EQ(environment.dailyBackupFailure(), std::nullopt);

  // Less than a day later nothing is written and nothing is logged; the failure stays cleared.
  inside().dailyBackupFailure() = "an older failure";
  // 20 hours is less than a day, so the existing copy is still fresh and the save writes nothing,
  // yet it must clear the failure planted above.
  clock_.advance(hours(20));
  const std::size_t savedLines = log.count(LogLevel::notice, "daily snapshot saved: ");
  save();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, std::nullopt);
  EXPECT_EQ(environment.dailyBackupFailure(), std::nullopt);
  EXPECT_EQ(log.count(LogLevel::notice, "daily snapshot saved: "), savedLines);
  EXPECT_EQ(snapshotNames(paths_).size(), 1u);
}

// Every task on one long-lived thread, as a pool's thread serves task after task.
class OneThreadWorker final : public BackgroundWorker {
 public:
  // Tasks share one thread, so a priority lowered by one task and not restored would be visible to
  // the next.
  void run(std::function<void()> task) override { thread_.post(std::move(task)); }

 private:
  SerialQueue thread_;
};

TEST_F(DailyCopyTest, ACopyOnItsOwnThreadLeavesTheSharedWorkerAtTheProcesssPriority) {
  WaitingExecutor main;
  OneThreadWorker shared;
  AppEnvironment::Inputs in = inputs();
  // main and shared are declared before the environment, so they outlive the pointers it is given
  // here.
  in.main = &main;
  in.worker = &shared;
  // With no copy worker supplied, the environment has to provide the thread for the copy itself.
  in.copyWorker = nullptr;
  const auto environment = std::make_unique<AppEnvironment>(in);

  std::optional<std::optional<fs::path>> answered;
  environment->saveDailySnapshot([&](std::optional<fs::path> file) { answered = file; });
  while (!answered) ASSERT_TRUE(main.runAfter(main.posted() + 1)) << "the copy never ended";
  ASSERT_TRUE(answered->has_value()) << environment->dailyBackupFailure().value_or("");

  // A search or any later task on the shared worker runs as the rest of the process does.
  std::promise<int> seen;
  // On Linux the nice value belongs to a thread, and getpriority accepts a thread id. The worker's
  // value is read on the worker and compared with the test thread's, which has stayed at the
  // process's priority.
  shared.run([&] { seen.set_value(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))); });
  EXPECT_EQ(seen.get_future().get(), ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
}

using SearchPurgeHookTest = EnvironmentTest;

TEST_F(SearchPurgeHookTest, AnOwedPurgeRunsOnTheWorkerOneAtATimeAndStopsWithTheEnvironment) {
  AppEnvironment& environment = make();
  // A handle of the test's own, so the owed state can still be read after the environment is
  // destroyed.
  const AppDatabase db = environment.database();
  const auto owe = [&] {
    db.write([](Connection& c) { SearchPurge::withoutSecureDelete(c, [] {}); });
  };
  // A task is queued even when nothing is owed; whether there is work is found out on the worker.
  environment.purgeSearchIndexWhenOwed();
  ASSERT_EQ(worker_.tasks.size(), 1u);
  std::exchange(worker_.tasks, {}).front()();  // nothing owed: nothing done

  owe();
  environment.purgeSearchIndexWhenOwed();
  // The second request finds one already waiting and must not queue another, so the queue still
  // holds one task.
  environment.purgeSearchIndexWhenOwed();
  ASSERT_EQ(worker_.tasks.size(), 1u);
  std::exchange(worker_.tasks, {}).front()();
  EXPECT_FALSE(SearchPurge::isOwed(db));

  // A purge still waiting when the environment goes leaves its work owed for the next launch.
  owe();
  environment.purgeSearchIndexWhenOwed();
  ASSERT_EQ(worker_.tasks.size(), 1u);
  // The task is kept outside the queue so that it can run after the environment is gone. It then
  // has to return without purging.
  auto task = std::exchange(worker_.tasks, {}).front();
  environment_.reset();
  task();
  EXPECT_TRUE(SearchPurge::isOwed(db));
}

class ShareInboxDrainTest : public EnvironmentTest {
 protected:
  fs::path container() const { return temp_.path() / "container"; }
  // Builds the environment with a share container, which the inputs otherwise leave out.
  AppEnvironment& start() {
    AppEnvironment::Inputs in = inputs();
    in.shareContainer = container();
    environment_ = std::make_unique<AppEnvironment>(std::move(in));
    return *environment_;
  }
  void capture(const std::string& itemId, CaptureRequest::Mode mode,
               std::optional<std::string> target, const std::string& text) {
    CaptureRequest request;
    request.itemId = itemId;
    request.mode = mode;
    request.targetNoteId = std::move(target);
    request.text = text;
    CaptureInbox::inContainer(container()).enqueue(request, {});
  }
  std::int64_t receipts(const std::string& itemId) {
    return *scalar<std::int64_t>(environment_->database(),
                                 "SELECT COUNT(*) FROM capture_receipt WHERE itemId = ?", itemId);
  }
};

constexpr const char* kSaved = "0190a1b2-c3d4-7e5f-8a9b-000000000101";
constexpr const char* kAppend = "0190a1b2-c3d4-7e5f-8a9b-000000000102";

TEST_F(ShareInboxDrainTest, AnAppendToANoteWhoseTextCannotBeCommittedWaitsForTheNextDrain) {
  AppEnvironment& environment = start();
  const std::string open = insert("Open note");
  TestEditor editor(environment);
  editor.show(open);
  // Typed into the session but not yet committed, so the stored text is still "Open note" when the
  // first drain begins.
  type(*editor.session(), " typed");
  capture(kSaved, CaptureRequest::Mode::save, std::nullopt, "Captured elsewhere");
  capture(kAppend, CaptureRequest::Mode::append, open, "appended");
  int changes = 0;
  // Counts library-wide change notices. A drain that applies something gives one, and a drain that
  // applies nothing gives none.
  inside().noteLockStateHandlers().push_back([&] { ++changes; });

  // Only the open note's commit fails. The other capture must still be applied in the same drain,
  // while the append keeps its place in the inbox and gets no receipt.
  faults_->sessionFlushFault = [&](const std::string& id) -> std::exception_ptr {
    if (id != open) return nullptr;
    return std::make_exception_ptr(StoreError::noteLocked(id));
  };
  const std::vector<std::string> first = environment.drainShareInbox();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(storedText(first[0]), "Captured elsewhere");
  EXPECT_EQ(receipts(kSaved), 1);
  EXPECT_EQ(receipts(kAppend), 0);
  EXPECT_EQ(storedText(open), "Open note");
  EXPECT_EQ(changes, 1);

  // The next activation: the typed words are committed first, then the capture follows them.
  faults_->sessionFlushFault = nullptr;
  // The drain returns the ids of the notes it changed: here the existing note, in the first drain
  // the newly created one.
  EXPECT_EQ(environment.drainShareInbox(), std::vector<std::string>{open});
  EXPECT_EQ(storedText(open), "Open note typed\n\nappended");
  EXPECT_EQ(receipts(kAppend), 1);
  EXPECT_EQ(changes, 2);

  // Nothing waiting: nothing applied and no library-wide change.
  EXPECT_TRUE(environment.drainShareInbox().empty());
  EXPECT_EQ(changes, 2);
}

// Without a container there is no inbox, and draining returns an empty list instead of failing.
TEST_F(ShareInboxDrainTest, WithoutAUsableContainerTheDrainDoesNothing) {
  AppEnvironment& environment = make();  // no share container
  EXPECT_FALSE(environment.shareInbox().has_value());
  EXPECT_TRUE(environment.drainShareInbox().empty());
}

}  // namespace
}  // namespace kivo::test
