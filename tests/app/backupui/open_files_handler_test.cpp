#include "backupui/open_files_handler.h"

#include <gtest/gtest.h>

#include <system_error>

#include <mutex>

#include "app/backupui/backup_fixture.h"
#include "foundation/log.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;
using test::pumpUntil;

// Imports one note per file named in `created`, throws for names in `failing`, skips those in
// `skipped`; with `holdEach`, each file waits until the test opens a latch for it.
class FakeFiles final : public ImportService {
 public:
  std::set<std::string> failing;
  std::set<std::string> skipped;
  std::function<void(const fs::path&)> during;

  std::vector<fs::path> imported() {
    std::lock_guard lock(mutex_);
    return imported_;
  }

  BearLibraryPreview bearPreview(const fs::path&) override { return {}; }
  AppleNotesPreview appleNotesPreview() override { return {}; }
  ImportSummary importFromBear(const fs::path&, bool, const Progress&,
                               const CancelCheck&) override {
    return {};
  }
  ImportSummary importFromAppleNotes(const Progress&, const CancelCheck&) override { return {}; }
  ImportSummary importFiles(const std::vector<fs::path>&, const FileImportOptions&, FileImportMode,
                            const Progress&, const CancelCheck&) override {
    return {};
  }
  FileImportReport importFileReport(const std::vector<fs::path>& urls,
                                    const FileImportOptions& options, const CancelCheck&) override {
    EXPECT_TRUE(options.keepDates);
    EXPECT_FALSE(options.titleFromFilename);
    const fs::path& url = urls.at(0);
    if (during) during(url);
    const std::string name = url.filename().string();
    if (failing.count(name)) throw std::runtime_error("unreadable");
    FileImportReport report;
    if (skipped.count(name)) {
      report.skipped = 1;
      return report;
    }
    std::lock_guard lock(mutex_);
    imported_.push_back(url);
    report.created = 1;
    report.createdNoteIds = {"note-" + name};
    return report;
  }

 private:
  std::mutex mutex_;
  std::vector<fs::path> imported_;
};

class OpenFilesHandlerTest : public ::testing::Test {
 protected:
  OpenFilesHandlerTest() { handler_ = std::make_unique<OpenFilesHandler>(main_, clock_); }

  void attach() {
    OpenFilesHandler::Target target;
    target.service = service_;
    target.isLocked = [this] { return locked_; };
    target.isBusy = [this] { return busy_; };
    target.beginOperation = [this] { ++gate_; };
    target.endOperation = [this] { --gate_; };
    target.prepare = [this] { ++prepared_; };
    target.didImport = [this] { ++didImport_; };
    target.show = [this](const std::string& id) {
      shown_.push_back(id);
      return true;
    };
    target.report = [this](const ImportSummary& summary, std::function<void()> closed) {
      reports_.push_back(summary);
      closeReport_ = std::move(closed);
    };
    handler_->setTarget(std::move(target));
  }
  static std::vector<std::string> urls(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names) out.push_back("file:///files/" + name);
    return out;
  }
  bool settled() {
    return pumpUntil(main_, [&] { return !handler_->isRunning(); });
  }
  std::vector<std::string> importedNames() {
    std::vector<std::string> names;
    for (const auto& path : service_->imported()) names.push_back(path.filename().string());
    return names;
  }

  ManualMainExecutor main_;
  ManualClock clock_;
  std::shared_ptr<FakeFiles> service_ = std::make_shared<FakeFiles>();
  std::unique_ptr<OpenFilesHandler> handler_;
  bool locked_ = false;
  bool busy_ = false;
  int gate_ = 0;
  int prepared_ = 0;
  int didImport_ = 0;
  std::vector<std::string> shown_;
  std::vector<ImportSummary> reports_;
  std::function<void()> closeReport_;
};

TEST_F(OpenFilesHandlerTest, FilesQueueUntilAttachedThenImportAndTheLastNoteShows) {
  handler_->open({"file:///files/a.md", "https://example.com/x", "mailto:x@y", "/files/b.txt"});
  EXPECT_EQ(handler_->pending(), (std::vector<fs::path>{"/files/a.md", "/files/b.txt"}));
  attach();
  EXPECT_TRUE(handler_->isRunning());
  EXPECT_EQ(gate_, 1);
  EXPECT_EQ(prepared_, 1);
  ASSERT_TRUE(settled());
  EXPECT_EQ(importedNames(), (std::vector<std::string>{"a.md", "b.txt"}));
  EXPECT_EQ(shown_, std::vector<std::string>{"note-b.txt"});
  EXPECT_EQ(gate_, 0);
  EXPECT_EQ(didImport_, 1);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(OpenFilesHandlerTest, NamesWithANulOrOfAnotherMachineNameNoFile) {
  handler_->open({"file:///files/a.md%00.png", std::string("/files/b.md\0.png", 16),
                  "file://otherhost/files/c.md", "file://localhost/files/d.md",
                  "file://LOCALHOST/files/e.md"});
  EXPECT_EQ(handler_->pending(), (std::vector<fs::path>{"/files/d.md", "/files/e.md"}));
}

TEST_F(OpenFilesHandlerTest, TheSameFileWithinASecondImportsOnce) {
  attach();
  handler_->open(urls({"same.md", "same.md"}));
  ASSERT_TRUE(settled());
  clock_.advance(std::chrono::milliseconds(999));
  handler_->open({"file:///files/./same.md"});
  ASSERT_TRUE(settled());
  EXPECT_EQ(importedNames(), std::vector<std::string>{"same.md"});
  clock_.advance(std::chrono::milliseconds(1));
  handler_->open(urls({"same.md"}));
  ASSERT_TRUE(settled());
  EXPECT_EQ(importedNames(), (std::vector<std::string>{"same.md", "same.md"}));
}

TEST_F(OpenFilesHandlerTest, AtMostTwoHundredWaitAndTheRestIsDroppedWithOneLine) {
  std::vector<std::string> names;
  for (int i = 0; i < 250; ++i) names.push_back("f" + std::to_string(i) + ".md");
  ScopedLogCapture log;
  handler_->open(urls(names));
  EXPECT_EQ(handler_->pending().size(), 200u);
  EXPECT_EQ(handler_->pending().back(), "/files/f199.md");
  EXPECT_EQ(log.count(LogLevel::error, "open files: dropped a file, too many waiting"), 1u);
  // The dropped ones count as seen for a second.
  handler_->open(urls({"f220.md"}));
  EXPECT_EQ(handler_->pending().size(), 200u);
  attach();
  ASSERT_TRUE(settled());
  EXPECT_EQ(service_->imported().size(), 200u);
}

TEST_F(OpenFilesHandlerTest, WaitsForABusyLibraryRetryingEverySecondAndForTheUnlock) {
  attach();
  busy_ = true;
  ScopedLogCapture log;
  handler_->open(urls({"late.md"}));
  const std::string waiting = "open files: 1 waiting for a backup or restore to end";
  EXPECT_EQ(log.count(LogLevel::notice, waiting), 1u);
  for (int second = 0; second < 3; ++second) {
    clock_.advance(std::chrono::seconds(1));
    main_.runUntilIdle();
  }
  EXPECT_EQ(log.count(LogLevel::notice, waiting), 4u);
  EXPECT_TRUE(service_->imported().empty());
  // The restore's sheet is dismissed: the next retry imports.
  busy_ = false;
  clock_.advance(std::chrono::seconds(1));
  main_.runUntilIdle();
  ASSERT_TRUE(settled());
  EXPECT_EQ(importedNames(), std::vector<std::string>{"late.md"});
  EXPECT_EQ(clock_.scheduledCount(), 0u);

  locked_ = true;
  handler_->open(urls({"locked.md"}));
  EXPECT_FALSE(handler_->isRunning());
  clock_.advance(std::chrono::seconds(5));
  main_.runUntilIdle();
  EXPECT_EQ(handler_->pending().size(), 1u);
  locked_ = false;
  handler_->drain();  // the unlock handler
  ASSERT_TRUE(settled());
  EXPECT_EQ(shown_.back(), "note-locked.md");
}

TEST_F(OpenFilesHandlerTest, AWorkerThatCannotStartOpensTheGateAndKeepsTheFilesForTheNextTry) {
  attach();
  const auto threads = handler_->startWorker;
  handler_->startWorker = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  ScopedLogCapture log;
  handler_->open(urls({"a.md", "b.md"}));
  EXPECT_FALSE(handler_->isRunning());
  EXPECT_EQ(gate_, 0);
  EXPECT_EQ(handler_->pending().size(), 2u);
  EXPECT_EQ(log.count(LogLevel::error), 1u);
  handler_->startWorker = threads;
  clock_.advance(std::chrono::seconds(1));
  main_.runUntilIdle();
  ASSERT_TRUE(settled());
  EXPECT_EQ(importedNames(), (std::vector<std::string>{"a.md", "b.md"}));
  EXPECT_EQ(gate_, 0);
}

TEST_F(OpenFilesHandlerTest, AnImportThatEndsAfterQuitPostsToNoExecutor) {
  // The application quits while a batch is still being read: handler and executor go first.
  auto main = std::make_unique<ManualMainExecutor>();
  auto handler = std::make_unique<OpenFilesHandler>(*main, clock_);
  std::function<void()> worker;
  handler->startWorker = [&](std::function<void()> work) { worker = std::move(work); };
  OpenFilesHandler::Target target;
  target.service = service_;
  handler->setTarget(std::move(target));
  handler->open(urls({"late.md"}));
  ASSERT_TRUE(worker);
  handler.reset();
  main.reset();
  // The quit cancelled the batch; what is left of the worker must not reach the gone executor.
  worker();
  EXPECT_TRUE(importedNames().empty());
}

TEST_F(OpenFilesHandlerTest, LockingDuringABatchPutsTheRestBackInFrontAndShowsNothing) {
  attach();
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("n" + std::to_string(i) + ".md");
  int count = 0;
  service_->during = [&](const fs::path&) {
    // The application starts to lock while the fourth file is read.
    if (++count == 4) {
      locked_ = true;
      handler_->cancelRunningBatch();
    }
  };
  ScopedLogCapture log;
  handler_->open(urls(names));
  ASSERT_TRUE(settled());
  EXPECT_EQ(service_->imported().size(), 4u);
  EXPECT_EQ(handler_->pending().size(), 6u);
  EXPECT_EQ(handler_->pending().front(), "/files/n4.md");
  EXPECT_EQ(log.count(LogLevel::notice, "open files: 4 imported, result not shown while locked"),
            1u);
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(gate_, 0);

  service_->during = nullptr;
  locked_ = false;
  handler_->drain();
  ASSERT_TRUE(settled());
  EXPECT_EQ(service_->imported().size(), 10u);
  EXPECT_EQ(shown_, std::vector<std::string>{"note-n9.md"});
}

TEST_F(OpenFilesHandlerTest, SkippedOrFailedFilesAreReportedAndTheNextBatchWaitsForTheAlert) {
  attach();
  service_->failing = {"bad.md"};
  service_->skipped = {"dup.md"};
  handler_->open(urls({"good.md", "bad.md", "dup.md"}));
  ASSERT_TRUE(settled());
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].title, "Import finished");
  EXPECT_EQ(reports_[0].errors, std::vector<std::string>{"bad.md: unreadable"});
  EXPECT_EQ(shown_, std::vector<std::string>{"note-good.md"});

  handler_->open(urls({"next.md"}));
  EXPECT_FALSE(handler_->isRunning());
  closeReport_();
  ASSERT_TRUE(settled());
  EXPECT_EQ(importedNames().back(), "next.md");
}

TEST_F(OpenFilesHandlerTest, ReportTextKeepsSixLinesAndCountsTheRest) {
  ImportSummary summary;
  summary.headline = "1 created, 5 errors.";
  summary.errors = {"e1", "e2", "e3", "e4", "e5"};
  summary.warnings = {"w1", "w2", "w3", "w4"};
  struct Case {
    std::vector<std::string> errors, warnings;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"e1", "e2", "e3", "e4", "e5"},
       {"w1", "w2", "w3", "w4"},
       "1 created, 5 errors.\ne1\ne2\ne3\ne4\ne5\nw1\n… and 3 more."},
      {{"e1"}, {"w1"}, "1 created, 5 errors.\ne1\nw1"},
      {{}, {}, "1 created, 5 errors."},
  };
  for (const auto& c : cases) {
    summary.errors = c.errors;
    summary.warnings = c.warnings;
    EXPECT_EQ(OpenFilesHandler::reportText(summary), c.text);
  }
}

}  // namespace
}  // namespace kivo
