/*
 * Kills a child process in the middle of a dictation and checks what the next launch makes of the
 * library it left behind. A child routine builds a ChildDictation on the library folder, writes
 * the note id to the parent and then blocks; crash reads that id and kills the child, so nothing
 * in the child gets to shut down in order. The test then builds the app environment on the same
 * folder and compares the stored note text and the files on disk. Parent and child share only that
 * folder and the reported bytes.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app_test_support.h"
#include "attachments/attachment_markdown.h"
#include "db/change_notifier.h"
#include "focus/capture_lock_guard.h"
#include "session/note_store_session_store.h"
#include "test_support/child_process.h"
#include "test_support/file_bytes.h"
#include "tests/voice/recording_writer.h"
#include "tests/voice/voice_fixture.h"
#include "voice/voice_capture.h"

namespace fs = std::filesystem;

namespace kivo::test {
namespace {

const Timestamp kStarted(std::chrono::seconds(1'741'338'300));  // 2025-03-07 09:05 UTC

// A dictation into a new note of the library at args[0], listening with its recording written;
// `heard` settled segments go in before `then` runs.
struct ChildDictation {
  AppPaths paths;
  AppDatabase db;
  NoteStore store;
  ManualClock clock{kStarted};
  ManualMainExecutor main;
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<NoteSession> session;
  std::shared_ptr<VoiceCapture> capture;

  explicit ChildDictation(const std::string& root, std::vector<VoiceEvent> heard)
      : paths{root},
        db(paths.databaseURL()),
        store(db, std::make_shared<ChangeNotifier>("voice-test", paths.root / "notify"), paths) {
    engine->atStart = std::move(heard);
    engine->writeRecording = [](const fs::path& file) { writeRecording(file, 1.0); };
    VoiceCapture::Options options{.target = VoiceCapture::Target::newNote(),
                                  .store = store,
                                  .attachments = AttachmentStore(paths, db),
                                  .sessionProvider =
                                      [this](const std::string& id) {
                                        // Kept in the member as well as returned, so that a
                                        // routine can read the text of the session the capture was
                                        // given.
                                        session = NoteSession::open(sessionOptions(
                                            id, std::make_shared<NoteStoreSessionStore>(store),
                                            paths.journalURL(), clock, main));
                                        return session;
                                      },
                                  .engine = engine,
                                  .recordingsDirectory = paths.recordingsURL(),
                                  .now = [this] { return clock.now(); },
                                  .mainExecutor = &main,
                                  .clock = &clock,
                                  .timeZone = "UTC"};
    capture = VoiceCapture::make(std::move(options));
    capture->start([](std::exception_ptr) {});
    main.runUntilIdle();
  }
  // Writes the id as 36 bare bytes with no length or terminator, because crash reads exactly that
  // many. False when the capture has no note id or the write came up short.
  bool report(int fd) const {
    const std::string id = capture->noteId().value_or("");
    return id.size() == 36 && ::write(fd, id.data(), id.size()) == 36;
  }
};

// Three settled segments are acknowledged (journaled, not committed); then it waits to be killed.
KIVO_CHILD_ROUTINE(dictateThenDie) {
  ChildDictation dictation(
      args.at(0), {VoiceEvent::transcript("One.", true), VoiceEvent::transcript("Two.", true),
                   VoiceEvent::transcript("Three.", true)});
  // Each way out has its own exit code: 3 for a wrong text, 4 for a failed report, 5 when the wait
  // ends without a kill. crash expects a signal, so each of them fails the test.
  if (dictation.session->text() != "One. Two. Three.") return 3;
  if (!dictation.report(reportFd)) return 4;
  waitForParentToRelease();
  return 5;
}

// The file calls of a lock handling that stop for good before the first deletion.
class StopBeforeDeleting : public CaptureFiles {
 public:
  explicit StopBeforeDeleting(int reportFd) : reportFd_(reportFd) {}
  std::vector<std::string> list(const fs::path& f) override { return live_->list(f); }
  bool exists(const fs::path& p) override { return live_->exists(p); }
  std::optional<std::uintmax_t> size(const fs::path& p) override { return live_->size(p); }
  void rename(const fs::path& f, const std::string& a, const std::string& b) override {
    live_->rename(f, a, b);
  }
  // Reports one byte and blocks instead of deleting, so the parent's kill lands with the file
  // still on disk. _exit ends the process without running destructors, should the write fail or
  // the wait return.
  void remove(const fs::path&, const std::string&) override {
    const char renamed = 'r';
    if (::write(reportFd_, &renamed, 1) == 1) waitForParentToRelease();
    ::_exit(6);
  }
  std::optional<std::string> read(const fs::path& p) override { return live_->read(p); }
  void writeDurably(const fs::path& p, std::string_view b) override { live_->writeDurably(p, b); }
  void removeFolder(const fs::path& f) override { live_->removeFolder(f); }

 private:
  int reportFd_;
  std::shared_ptr<CaptureFiles> live_ = CaptureFiles::live();
};

// Listening, then the note's lock handling sets the recording aside and is killed before it
// deletes it.
KIVO_CHILD_ROUTINE(lockDiesBetweenRenameAndDelete) {
  ChildDictation dictation(args.at(0), {VoiceEvent::transcript("Private.", true)});
  if (!dictation.report(reportFd)) return 4;
  auto files = std::make_shared<StopBeforeDeleting>(reportFd);
  CaptureLockGuard::removeInTwoPhases(*dictation.capture->noteId(),
                                      {*dictation.engine->startedWith}, *files);
  return 5;
}

class VoiceLaunchTest : public EnvironmentTest {
 protected:
  // Runs the routine on a new library until it reports the note id (and `extra` bytes more),
  // then kills it.
  std::string crash(const std::string& routine, std::size_t extra = 0) {
    // The library is created and its database closed again by the inner scope before the child
    // opens the same file.
    paths_.createDirectories();
    { AppDatabase created(paths_.databaseURL()); }
    auto child = ChildProcess::start(routine, {paths_.root.string()});
    // With extra = 1 the read covers 37 bytes, the id and the byte from StopBeforeDeleting, so it
    // succeeds only after the child has reached the deletion.
    std::string id(36 + extra, '\0');
    EXPECT_TRUE(child.read(id.data(), id.size()));
    child.kill();
    EXPECT_TRUE(WIFSIGNALED(child.wait()));
    id.resize(36);
    return id;
  }
};

TEST_F(VoiceLaunchTest, AfterACrashMidDictationTheLaunchReplaysTheTextAndAttachesTheRecording) {
  const std::string id = crash("dictateThenDie");
  // The folder must be there before the launch, or its absence further down would prove nothing.
  ASSERT_TRUE(fs::exists(paths_.recordingsURL() / id));
  make(/*createsLibraryFolder=*/false);
  runUntilIdle();
  // The child's clock is fixed at kStarted, so the name can be worked out here without asking the
  // child.
  const std::string name = VoiceCapture::recordingFileName(kStarted, "UTC");
  EXPECT_EQ(storedText(id), "One. Two. Three.\n" + AttachmentMarkdown::link(name));
  EXPECT_TRUE(isUsableRecordingFile(paths_.attachmentsURL() / id / name));
  EXPECT_FALSE(fs::exists(paths_.recordingsURL() / id));
  EXPECT_EQ(environment_->voiceRecordings().runs, 1);
}

TEST_F(VoiceLaunchTest, ALockKilledBetweenRenameAndDeleteLeavesEntriesTheLaunchRemoves) {
  const std::string id = crash("lockDiesBetweenRenameAndDelete", 1);
  const auto left = namesIn(paths_.recordingsURL() / id);
  ASSERT_EQ(left.size(), 1u);
  // rfind with position 0 matches only at the start, so this asks for a name that begins with the
  // prefix.
  EXPECT_EQ(left.begin()->rfind(".locking-", 0), 0u);
  make(/*createsLibraryFolder=*/false);
  runUntilIdle();
  EXPECT_FALSE(fs::exists(paths_.recordingsURL() / id));
  EXPECT_EQ(storedText(id).rfind("Private.", 0), 0u);  // the note itself is untouched by this
}

}  // namespace
}  // namespace kivo::test
