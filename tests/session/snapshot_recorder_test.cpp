#include "session/snapshot_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/main_executor.h"
#include "journal/three_way_merge.h"
#include "session/note_store_session_store.h"
#include "test_support/session_test_support.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

// The store's writer, counting calls; it can be told to fail.
class CountingWriter : public SnapshotWriting {
 public:
  explicit CountingWriter(NoteStore store) : store_(std::move(store)) {}
  std::optional<NoteSnapshot> writeSnapshot(const std::string& noteId, const std::string& text,
                                            Timestamp takenAt) const override {
    ++calls;
    if (fail) throw StoreError::noteLocked(noteId);
    return store_.writeSnapshot(noteId, text, takenAt);
  }
  mutable int calls = 0;
  bool fail = false;

 private:
  NoteStore store_;
};

// A recorder over a live session of the real store, on a manual clock.
class SnapshotRecorderTest : public StoreTest {
 protected:
  SnapshotRecorderTest() : writer_(std::make_shared<CountingWriter>(store_)) {}

  std::shared_ptr<SnapshotRecorder> start(const std::string& id, const std::string& text) {
    insert(id, text);
    session_ = NoteSession::open(sessionOptions(id, std::make_shared<NoteStoreSessionStore>(store_),
                                                paths_.journalURL(), clock_, main_));
    return SnapshotRecorder::make(session_, writer_, clock_, main_,
                                  [this] { return clock_.now(); });
  }
  void edit(const std::string& after) {
    ChangeSet changes = ThreeWayMerge::changeSet(session_->text(), after);
    ASSERT_EQ(
        session_->apply("tx-" + std::to_string(session_->revision()), session_->revision(), changes)
            .kind,
        ApplyResult::Kind::acked);
  }
  void wait(std::chrono::nanoseconds span) {
    clock_.advance(span);
    main_.runUntilIdle();
  }
  // The note's snapshots, oldest first, as (text, minutes since the start).
  std::vector<std::pair<std::string, std::int64_t>> history(const std::string& id) {
    std::vector<std::pair<std::string, std::int64_t>> list;
    for (const auto& s : store_.snapshots(id)) {
      auto minutes = std::chrono::duration_cast<std::chrono::minutes>(s.takenAt - start_);
      list.insert(list.begin(), {store_.snapshotText(s.id), minutes.count()});
    }
    return list;
  }

  ManualClock clock_;
  ManualMainExecutor main_;
  Timestamp start_ = roundToMilliseconds(clock_.now());
  std::shared_ptr<CountingWriter> writer_;
  std::shared_ptr<NoteSession> session_;
};

TEST_F(SnapshotRecorderTest, OneSnapshotFifteenMinutesAfterTheLastEdit) {
  auto recorder = start("n", "a");
  edit("ab");
  wait(5min);
  edit("abc");
  wait(9min);
  edit("abcd");
  wait(14min + 59s);  // minute 28:59
  EXPECT_EQ(writer_->calls, 0);
  wait(1s);  // minute 29
  EXPECT_EQ(history("n"), (std::vector<std::pair<std::string, std::int64_t>>{{"abcd", 29}}));
  EXPECT_EQ(recorder->lastSeen(), "abcd");
  wait(24h);
  EXPECT_EQ(writer_->calls, 1);
}

TEST_F(SnapshotRecorderTest, EditsBackToTheStartingTextRecordNothing) {
  auto recorder = start("n", "start");
  edit("start and more");
  wait(2min);
  edit("start");
  wait(20min);
  EXPECT_EQ(writer_->calls, 0);
  // Another activity than an edit starts no wait.
  store_.commitText("n", "from elsewhere", session_->committedStoreRevision(), at(5), false);
  session_->libraryDidChange();
  wait(20min);
  EXPECT_EQ(writer_->calls, 0);
}

TEST_F(SnapshotRecorderTest, RecordNowWritesTheFirstSnapshotOfANote) {
  auto recorder = start("n", "never snapshotted");
  recorder->recordNow();
  EXPECT_EQ(history("n"),
            (std::vector<std::pair<std::string, std::int64_t>>{{"never snapshotted", 0}}));
  // Again: the writer finds the text already there.
  recorder->recordNow();
  EXPECT_EQ(writer_->calls, 2);
  EXPECT_EQ(history("n").size(), 1u);

  auto empty = start("e", "");
  empty->recordNow();
  EXPECT_EQ(writer_->calls, 2);
}

TEST_F(SnapshotRecorderTest, RecordNowReplacesThePendingWait) {
  auto recorder = start("n", "a");
  edit("ab");
  wait(1min);
  recorder->recordNow();
  wait(30min);
  EXPECT_EQ(history("n"), (std::vector<std::pair<std::string, std::int64_t>>{{"ab", 1}}));
}

TEST_F(SnapshotRecorderTest, AfterStopNothingIsRecorded) {
  auto recorder = start("n", "a");
  edit("ab");
  recorder->stop();
  recorder->stop();
  wait(30min);
  edit("abc");
  wait(30min);
  recorder->recordNow();
  EXPECT_EQ(writer_->calls, 0);
  EXPECT_TRUE(recorder->isStopped());
  EXPECT_EQ(clock_.scheduledCount(), 0u);
}

TEST_F(SnapshotRecorderTest, AReleasedRecorderRecordsNothing) {
  auto recorder = start("n", "a");
  edit("ab");
  recorder.reset();
  wait(30min);
  edit("abc");
  wait(30min);
  EXPECT_EQ(writer_->calls, 0);
}

TEST_F(SnapshotRecorderTest, AFailedWriteIsLoggedAndTriedAgainLater) {
  auto recorder = start("n", "a");
  writer_->fail = true;
  edit("ab");
  ScopedLogCapture log;
  wait(15min);
  EXPECT_EQ(log.count(LogLevel::error, "note n: snapshot not recorded (StoreError)"), 1u);
  EXPECT_EQ(recorder->lastSeen(), "a");
  EXPECT_TRUE(history("n").empty());

  writer_->fail = false;
  recorder->recordNow();
  EXPECT_EQ(history("n"), (std::vector<std::pair<std::string, std::int64_t>>{{"ab", 15}}));
  EXPECT_EQ(recorder->lastSeen(), "ab");
}

}  // namespace
}  // namespace kivo::test
