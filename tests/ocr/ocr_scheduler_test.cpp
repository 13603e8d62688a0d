#include "ocr/ocr_scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ocr/ocr_library.h"

using namespace kivo;
using namespace kivo::test;
using namespace std::chrono_literals;

namespace {

using Activity = NoteSession::Activity;
using Calls = std::vector<std::string>;

// Records the calls that reach it, in order.
class RecordingWorker final : public OCRWorking {
 public:
  Calls calls;
  void enqueue(const std::vector<OCRJob>& jobs) override {
    std::string call = "enqueue";
    for (const auto& job : jobs) call += " " + job.noteId + "/" + job.filename;
    calls.push_back(call);
  }
  void startBacklog() override { calls.push_back("start"); }
  void pauseBacklog() override { calls.push_back("pause"); }
  void stop() override { calls.push_back("stop"); }
};

class OCRSchedulerTest : public OCRLibraryTest {
 protected:
  OCRSchedulerTest() : scheduler(worker, store, activation, clock, main) {}

  // The calls that reached the worker since the last look.
  Calls sent() {
    main.runUntilIdle();
    return std::exchange(worker->calls, {});
  }
  void advance(Clock::Duration by) {
    clock.advance(by);
    main.runUntilIdle();
  }
  void stage(const std::string& noteId) {
    sql("INSERT INTO staging_batch (id, noteId, replacing, filenames, createdAt) VALUES (?, ?, 0, "
        "'[]', ?)",
        "batch-" + noteId, noteId, clock.now());
  }

  std::shared_ptr<RecordingWorker> worker = std::make_shared<RecordingWorker>();
  ManualApplicationActivation activation;
  ManualMainExecutor main;
  OCRScheduler scheduler;
};

TEST_F(OCRSchedulerTest, BacklogStartsThirtySecondsAfterTheLastEdit) {
  scheduler.start();
  advance(29'900ms);
  EXPECT_EQ(sent(), Calls{});
  advance(100ms);
  EXPECT_EQ(sent(), Calls{"start"});
  EXPECT_TRUE(scheduler.backlogStarted());

  // An edit pauses the run and pushes the timer 30 s on; a second edit sends nothing more.
  scheduler.noteActivity("N", Activity::edited());
  advance(20s);
  scheduler.noteActivity("N", Activity::edited());
  EXPECT_EQ(sent(), Calls{"pause"});
  advance(29'900ms);
  EXPECT_EQ(sent(), Calls{});
  advance(100ms);
  EXPECT_EQ(sent(), Calls{"start"});
}

TEST_F(OCRSchedulerTest, ActivationStartsAndPausesTheBacklog) {
  scheduler.start();
  scheduler.start();
  EXPECT_EQ(activation.observerCount(), 2u);

  activation.setActive(false);
  activation.setActive(true);
  EXPECT_EQ(sent(), (Calls{"start", "pause"}));
  EXPECT_TRUE(scheduler.idleTimerPending());
  // Becoming active without a started backlog sends nothing but re-arms the timer.
  activation.setActive(false);
  scheduler.noteActivity("N", Activity::edited());
  activation.setActive(true);
  EXPECT_EQ(sent(), (Calls{"start", "pause"}));
  EXPECT_TRUE(scheduler.idleTimerPending());
  activation.setActive(false);
  EXPECT_FALSE(scheduler.idleTimerPending());  // resigning cancels the idle timer
  EXPECT_EQ(sent(), Calls{"start"});
  advance(60s);
  EXPECT_EQ(sent(), Calls{});

  // A change from outside starts the backlog only while another application is active.
  scheduler.noteActivity("N", Activity::externalChange("a", "b", clock.now()));
  EXPECT_EQ(sent(), Calls{"start"});
  activation.setActive(true);
  EXPECT_EQ(sent(), Calls{"pause"});
  activation.setActive(true);
  scheduler.noteActivity("N", Activity::externalChange("a", "b", clock.now()));
  EXPECT_EQ(sent(), Calls{});

  scheduler.stop();
  EXPECT_EQ(activation.observerCount(), 0u);
  activation.setActive(false);
  advance(60s);
  EXPECT_EQ(sent(), Calls{"stop"});
}

TEST_F(OCRSchedulerTest, StopReachesTheWorkerAfterTheCallsAlreadySent) {
  addNote("N", {"a.png"});
  scheduler.start();
  activation.setActive(false);
  scheduler.attachmentsInserted("N", {"a.png"});
  scheduler.noteActivity("N", Activity::edited());
  scheduler.stop();
  EXPECT_EQ(worker->calls, Calls{});  // nothing reached the worker yet
  EXPECT_EQ(sent(), (Calls{"start", "enqueue N/a.png", "pause", "stop"}));
  EXPECT_FALSE(scheduler.idleTimerPending());
}

TEST_F(OCRSchedulerTest, InsertedFilesInAStagingBatchWaitForTheNextCommits) {
  addNote("N", {"a.png", "B.png"});
  stage("N");
  scheduler.attachmentsInserted("N", {"a.png", "B.png"});
  EXPECT_EQ(sent(), Calls{});
  EXPECT_EQ(scheduler.awaiting("N"), std::pair(std::set<std::string>{"a.png", "b.png"}, 3));

  // Commits while the batch is unfinished use up the retries; a new insertion renews them.
  scheduler.noteActivity("N", Activity::committed("t", clock.now()));
  scheduler.noteActivity("N", Activity::committed("t", clock.now()));
  EXPECT_EQ(scheduler.awaiting("N")->second, 1);
  scheduler.attachmentsInserted("N", {});
  EXPECT_EQ(scheduler.awaiting("N")->second, 3);

  // The first commit after the batch finished queues every due file of the note.
  sql("DELETE FROM staging_batch");
  scheduler.noteActivity("N", Activity::committed("t", clock.now()));
  EXPECT_EQ(sent(), Calls{"enqueue N/a.png N/B.png"});
  EXPECT_EQ(scheduler.awaiting("N"), std::nullopt);

  // Three commits without success drop the entry.
  addNote("M", {"c.png"});
  stage("M");
  scheduler.attachmentsInserted("M", {"c.png"});
  for (int i = 0; i < 3; ++i) scheduler.noteActivity("M", Activity::committed("t", clock.now()));
  EXPECT_EQ(scheduler.awaiting("M"), std::nullopt);
  sql("DELETE FROM staging_batch");
  scheduler.noteActivity("M", Activity::committed("t", clock.now()));
  EXPECT_EQ(sent(), Calls{});
}

TEST_F(OCRSchedulerTest, NothingReachesAGoneScheduler) {
  auto other = std::make_unique<OCRScheduler>(worker, store, activation, clock, main);
  other->start();
  other.reset();
  EXPECT_EQ(activation.observerCount(), 0u);
  activation.setActive(false);
  advance(60s);
  EXPECT_EQ(sent(), Calls{});
}

}  // namespace
