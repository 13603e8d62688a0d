/*
 * Drives an import model on the test's own thread while a scripted service stands in for the real
 * import tools. Model calls start work that ends in the service; its answers come back as tasks on
 * a manual executor and change the model only when a test pumps that executor. Tests can therefore
 * stop a run between two steps, look at the phase, sheet and alert, and then let it go on.
 * Counters in the fixture record how often the model's two callbacks ran.
 */
#include "importui/import_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/main_executor.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;

// A service whose runs and previews answer what the test sets; a file import takes one step
// per `release`, so a test can act while it runs.
class ScriptedService final : public ImportService {
 public:
  std::optional<ImportSummary> bearAnswer;  // none: the tool fails
  BearLibraryPreview bearPreviewAnswer{3, 1};
  bool holdPreview = false;
  std::int64_t fileCount = 10;

  // Steps add up as credits, so a release made before the worker starts waiting is not lost.
  // `release(3)` lets a file import take three steps and then parks it at the fourth.
  void release(int steps = 1) {
    std::lock_guard lock(mutex_);
    released_ += steps;
    wake_.notify_all();
  }
  void releasePreview() {
    std::lock_guard lock(mutex_);
    holdPreview = false;
    wake_.notify_all();
  }

  BearLibraryPreview bearPreview(const fs::path&) override {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return !holdPreview; });
    return bearPreviewAnswer;
  }
  AppleNotesPreview appleNotesPreview() override { throw std::runtime_error("no Notes here"); }
  ImportSummary importFromBear(const fs::path&, bool pull, const Progress& progress,
                               const CancelCheck&) override {
    // Progress is reported before the answer is looked at, so the failing pull also fails after an
    // event has gone out.
    progress(1, 1);
    if (!bearAnswer) throw BearCLIError::notInstalled();
    ImportSummary summary = *bearAnswer;
    summary.title = pull ? "Pull from Bear finished" : "Import from Bear finished";
    return summary;
  }
  ImportSummary importFromAppleNotes(const Progress&, const CancelCheck&) override {
    throw std::runtime_error("no Notes here");
  }
  ImportSummary importFiles(const std::vector<fs::path>&, const FileImportOptions&, FileImportMode,
                            const Progress& progress, const CancelCheck& isCancelled) override {
    FileImportReport report;
    for (std::int64_t i = 0; i < fileCount; ++i) {
      {
        std::unique_lock lock(mutex_);
        // The lock lives only in this inner block, so `isCancelled` and `progress` are called
        // without holding the mutex that `release` needs.
        wake_.wait(lock, [&] { return released_ > 0; });
        --released_;
      }
      // Cancelling is checked after a credit is used and before the file counts. A run cancelled
      // while parked thus needs one more `release` to notice, and that step adds nothing to
      // `created`.
      if (isCancelled()) {
        report.wasCancelled = true;
        break;
      }
      ++report.created;
      progress(i + 1, fileCount);
    }
    return ImportSummary::files(report);
  }
  FileImportReport importFileReport(const std::vector<fs::path>&, const FileImportOptions&,
                                    const CancelCheck&) override {
    return {};
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  // Steps granted but not yet taken; read and written under `mutex_`.
  int released_ = 0;
};

// Owns the executor, the service and the model under test. Members go in reverse order, so the
// model is destroyed before the service and executor it was given.
class ImportModelTest : public ::testing::Test {
 protected:
  ImportModelTest()
      : service_(std::make_shared<ScriptedService>()),
        model_(
            main_, service_, [] { return std::string("/usr/bin/bearcli"); },
            [this] { ++prepared_; }, [this] { ++imported_; }) {
    model_.isBlocked = [this] { return blocked_; };
  }
  ~ImportModelTest() override {
    // Let every worker end before the executor goes.
    service_->release(1000);
    // A held preview waits on its own flag, which step credits do not clear, so it needs its own
    // release.
    service_->releasePreview();
    // Gives the woken workers time to post their last events, which the next line runs while the
    // model and the counters still exist.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    main_.runUntilIdle();
  }

  template <class Predicate>
  void pumpUntil(Predicate done) {
    // The limit turns an event that never comes into a failed assertion instead of a hang.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      main_.runUntilIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A failed ASSERT leaves only this helper; the calling test body continues.
    ASSERT_TRUE(done());
  }
  void pumpUntilIdleRun() {
    pumpUntil([&] { return !model_.phase().isRunning(); });
  }
  // Builds an answer for four notes: `pulled(1)` gives 1 updated and 3 unchanged. Errors do not
  // alter these counts, so `pulled(0, {"a: broken"})` still has 4 unchanged.
  static ImportSummary pulled(std::int64_t updated, std::vector<std::string> errors = {}) {
    BearImportReport report;
    report.total = 4;
    report.updated = updated;
    report.unchanged = 4 - updated;
    report.errors = std::move(errors);
    return ImportSummary::bear(report, true);
  }

  ManualMainExecutor main_;
  std::shared_ptr<ScriptedService> service_;
  ImportModel model_;
  bool blocked_ = false;
  int prepared_ = 0;
  int imported_ = 0;
};

TEST_F(ImportModelTest, PullsAlertOnlyWhenTheyMatterOrWereAskedFor) {
  struct Case {
    std::string name;
    bool quiet;
    std::optional<ImportSummary> answer;
    std::optional<std::string> alertTitle;
  };
  const std::vector<Case> cases = {
      {"quiet, nothing changed", true, pulled(0), std::nullopt},
      {"quiet, one updated", true, pulled(1), "Pull from Bear finished"},
      {"quiet, an error", true, pulled(0, {"a: broken"}), "Pull from Bear finished"},
      {"visible, nothing changed", false, pulled(0), "Pull from Bear finished"},
      {"quiet, the tool fails", true, std::nullopt, "Pull from Bear failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the alert of the case before, so a title seen below can only come from this pull.
    model_.setPullAlert(std::nullopt);
    service_->bearAnswer = c.answer;
    model_.pullFromBear(c.quiet);
    // Holds however fast the worker is, because its result waits in the executor until the next
    // line pumps.
    EXPECT_TRUE(model_.phase().isRunning());
    pumpUntilIdleRun();
    EXPECT_EQ(model_.kind(), ImportKind::bearPull);
    EXPECT_EQ(model_.pullAlert() ? std::optional(model_.pullAlert()->title) : std::nullopt,
              c.alertTitle);
    EXPECT_FALSE(model_.isQuietPull());
    EXPECT_FALSE(model_.hasCancelFlag());
  }
  // Relies on the failing case being last in the table, since its alert is the one still set.
  const ImportSummary& failure = *model_.pullAlert();
  EXPECT_EQ(failure.headline, "bearcli is not installed or not executable");
  EXPECT_EQ(failure.errors, std::vector<std::string>{failure.headline});
  EXPECT_EQ(model_.phase(), ImportPhase::failed(failure.headline));
  // Both callbacks ran once per pull, also for the one that changed nothing and the one that
  // failed.
  EXPECT_EQ(imported_, 5);
  EXPECT_EQ(prepared_, 5);
}

TEST_F(ImportModelTest, NothingStartsWhileBlockedOrWhileARunGoesOn) {
  blocked_ = true;
  service_->bearAnswer = pulled(1);
  // Declared before `unobserve`, so it is still alive when the observer that writes to it is
  // removed.
  int told = 0;
  // The fixture runs the file import's last events after this body, when `told` is gone.
  struct Unobserve {
    ImportModel& model;
    ImportModel::Token token;
    ~Unobserve() { model.stopObserving(token); }
  } unobserve{model_, model_.observe([&] { ++told; })};
  model_.pullFromBear(false);
  model_.presentBear();
  model_.presentFiles({"a.md"}, FileImportMode::files);
  EXPECT_EQ(model_.phase(), ImportPhase::idle());
  EXPECT_FALSE(model_.sheet());
  EXPECT_EQ(told, 0);
  EXPECT_EQ(prepared_, 0);

  blocked_ = false;
  model_.presentFiles({}, FileImportMode::files);
  EXPECT_FALSE(model_.sheet());
  model_.cancel();  // idle: nothing to stop
  EXPECT_EQ(model_.phase(), ImportPhase::idle());

  model_.presentFiles({"a.md", "b.md"}, FileImportMode::files);
  // No step is released in this body, so the import stays parked at its first file until the
  // fixture's destructor.
  model_.startFileImport();
  ASSERT_TRUE(model_.phase().isRunning());
  model_.pullFromBear(false);
  // Closing is refused during a run: the files sheet is still there afterwards.
  model_.close();
  EXPECT_EQ(model_.kind(), ImportKind::files);
  EXPECT_EQ(model_.sheet()->id(), "files");
  // A file import runs: the Bear sheet opens over it; the Apple Notes one does not.
  model_.presentBear();
  EXPECT_EQ(model_.sheet()->id(), "bear");
  model_.presentAppleNotes();
  EXPECT_EQ(model_.sheet()->id(), "bear");
  // The one count is the file import; the refused pulls and the opened Bear sheet added none.
  EXPECT_EQ(prepared_, 1);
}

TEST_F(ImportModelTest, CancellingShowsAtOnceAndKeepsWhatCameIn) {
  model_.presentFiles({"a.md"}, FileImportMode::files);
  model_.startFileImport();
  service_->release(3);
  pumpUntil([&] { return model_.phase().done == 3; });
  EXPECT_EQ(model_.phase(), ImportPhase::running(3, 10, false));
  model_.cancel();
  EXPECT_EQ(model_.phase(), ImportPhase::running(3, 10, true));
  // The parked worker needs this credit to wake and see the cancel flag. It stops there, so
  // `changedCount` stays 3, not 4.
  service_->release(1);
  pumpUntilIdleRun();
  ASSERT_EQ(model_.phase().kind, ImportPhase::Kind::finished);
  EXPECT_TRUE(model_.phase().summary->wasCancelled);
  EXPECT_EQ(model_.phase().summary->changedCount, 3);
  EXPECT_EQ(imported_, 1);
  model_.close();
  EXPECT_EQ(model_.phase(), ImportPhase::idle());
  EXPECT_FALSE(model_.sheet());
}

TEST_F(ImportModelTest, LockingDuringARunClearsTheSheetAtOnceAndTheRunStillEnds) {
  model_.presentFiles({"a.md"}, FileImportMode::files);
  model_.startFileImport();
  service_->release(2);
  pumpUntil([&] { return model_.phase().done == 2; });
  // Unlike `close`, this takes the sheet away during a run and asks the run to cancel. The run
  // then ends in idle instead of a finished summary, yet the imported callback still fires.
  model_.dismiss();
  EXPECT_FALSE(model_.sheet());
  EXPECT_TRUE(model_.phase().cancelling);
  service_->release(1);
  pumpUntilIdleRun();
  EXPECT_EQ(model_.phase(), ImportPhase::idle());
  EXPECT_FALSE(model_.kind());
  EXPECT_FALSE(model_.pullAlert());
  EXPECT_EQ(imported_, 1);
}

TEST_F(ImportModelTest, APreviewAnsweringAfterTheSheetClosedIsDropped) {
  // Set before the sheet opens, so the worker finds the preview held from the start.
  service_->holdPreview = true;
  model_.presentBear();
  EXPECT_EQ(model_.preview(), BearPreviewState::loading());
  model_.close();
  // Empties the queue while the preview is still held, so the task counted below can only be its
  // answer.
  main_.runUntilIdle();
  service_->releasePreview();
  // The preview's answer reaches the main thread as a task of its own.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (main_.pendingCount() == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(main_.pendingCount(), 1u);
  // Delivers the late answer; the state must stay idle rather than turn to loaded.
  main_.runUntilIdle();
  EXPECT_EQ(model_.preview(), BearPreviewState::idle());

  // The hold is now off, so a fresh preview loads: the scripted `{3, 1}` reads as 3 notes with 1
  // in trash.
  model_.presentBear();
  pumpUntil([&] { return model_.preview().kind == BearPreviewState::Kind::loaded; });
  EXPECT_EQ(model_.preview().preview->summary(), "3 notes incl. 1 in trash");
  model_.presentAppleNotes();
  pumpUntil(
      [&] { return model_.appleNotesPreview().kind == AppleNotesPreviewState::Kind::failed; });
  EXPECT_EQ(model_.appleNotesPreview().message, "no Notes here");
}

}  // namespace
}  // namespace kivo
