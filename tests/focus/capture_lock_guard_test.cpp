/*
 * Exercises the guard that stops a capture and removes its recording and journal files before the
 * note is locked. Tests register guards, put real files in the recordings and journal folders,
 * start a lock or the capture's own cleanup, and look at what is left on disk. A file layer with
 * chosen failures stops a removal midway, and recoverInterrupted plays the next launch. Guards
 * live in a process-wide registry that outlasts a test's own pointers, so the fixture has to empty
 * it at the end.
 */
#include "focus/capture_lock_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "crypto/crypto_envelope.h"
#include "crypto/note_privacy_error.h"
#include "crypto/symmetric_key.h"
#include "foundation/durable_file.h"
#include "privacy/locked_note_access.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"

namespace fs = std::filesystem;

namespace kivo::test {
namespace {

constexpr const char* kNote = "0190a8c0-0000-7000-8000-00000000000a";
constexpr const char* kOther = "0190a8c0-0000-7000-8000-00000000000b";

// The real file calls, with chosen ones made to fail. After `dieAfter` calls every call fails,
// as if the process had stopped there: nothing more reaches the disk, the rollback included.
class FailingFiles : public CaptureFiles {
 public:
  // Operation ("rename", "remove" or "write") -> its failing call, from 1.
  std::map<std::string, int> failOn;
  // The default of -1 never equals the rename count, which starts from 1, so nothing dies unless a
  // test asks for it.
  int dieAfterRenames = -1;        // every call fails from the first one after this many renames
  std::function<void()> onRename;  // runs before each rename

  std::vector<std::string> list(const fs::path& folder) override {
    alive();
    return live_->list(folder);
  }
  // Once dead this answers false rather than throwing.
  bool exists(const fs::path& path) override { return !dead_ && live_->exists(path); }
  std::optional<std::uintmax_t> size(const fs::path& path) override {
    alive();
    return live_->size(path);
  }
  void rename(const fs::path& folder, const std::string& from, const std::string& to) override {
    alive();
    // Runs before the failure check and the real rename, so a test can act while a removal is
    // under way.
    if (onRename) onRename();
    maybeFail("rename", folder / from);
    live_->rename(folder, from, to);
    // Counted after the rename has reached the disk: with 3, the third rename still happens and
    // the next call is the first to fail.
    if (++renames_ == dieAfterRenames) dead_ = true;
  }
  void remove(const fs::path& folder, const std::string& name) override {
    alive();
    maybeFail("remove", folder / name);
    live_->remove(folder, name);
  }
  std::optional<std::string> read(const fs::path& path) override { return live_->read(path); }
  void writeDurably(const fs::path& path, std::string_view bytes) override {
    alive();
    maybeFail("write", path);
    live_->writeDurably(path, bytes);
  }
  void removeFolder(const fs::path& folder) override {
    alive();
    live_->removeFolder(folder);
  }
  // The process runs again.
  void revive() { dead_ = false; }

 private:
  void alive() const {
    if (dead_) throw FileError("stopped", "", EIO);
  }
  // Counts calls only for operations listed in failOn, and fails on the exact number. With
  // "rename" set to 3, the third rename throws but the fourth goes through, which is what lets a
  // rollback do its work after the failure.
  void maybeFail(const std::string& operation, const fs::path& path) {
    auto found = failOn.find(operation);
    if (found != failOn.end() && ++counts_[operation] == found->second)
      throw FileError(operation, path, EIO);
  }
  std::shared_ptr<CaptureFiles> live_ = CaptureFiles::live();
  std::map<std::string, int> counts_;
  int renames_ = 0;
  bool dead_ = false;
};

// Counts the names carrying the prefix that a removal gives to files it has renamed but not yet
// deleted.
std::size_t setAside(const std::set<std::string>& names) {
  std::size_t count = 0;
  for (const auto& name : names) count += name.starts_with(".locking-");
  return count;
}

class CaptureLockGuardTest : public StoreTest {
 protected:
  // Both notes must be there before any guard is made, because creating one for a missing or
  // locked note throws.
  CaptureLockGuardTest() {
    insert(kNote, "Voice memo\n");
    insert(kOther, "Other\n");
  }

  fs::path recordingOf(const std::string& id) const {
    return paths_.recordingsURL() / id / "capture.m4a";
  }
  fs::path journal(const std::string& name) const { return paths_.journalURL() / name; }
  // Markers are files beside the per-note recording folders, not inside them.
  fs::path marker(const std::string& rest) const {
    return paths_.recordingsURL() / (".pending-cleanup-" + rest);
  }

  // A recording of the note and two journal files of it, beside one of another note.
  void captureFiles(const std::string& id) {
    fs::create_directories(recordingOf(id).parent_path());
    putBytes(recordingOf(id), "audio");
    putBytes(journal(id + ".jsonl"), "{\"edit\":1}\n");
    // A second journal file with a suffix shows that a removal must take more than the exact name.
    putBytes(journal(id + ".jsonl.unreplayed.2"), "{\"edit\":0}\n");
    putBytes(journal(std::string(kOther) + ".jsonl"), "{\"edit\":2}\n");
  }

  // Keeps each guard so the destructor can release it. A test that calls create directly has to
  // add its guard to guards_ or see to its release itself.
  std::shared_ptr<CaptureLockGuard> guard(bool discardsJournal,
                                          std::shared_ptr<CaptureFiles> files = nullptr) {
    auto made = CaptureLockGuard::create(
        kNote, recordingOf(kNote), store_, discardsJournal, [this] { ++stops_; }, std::move(files));
    guards_.push_back(made);
    return made;
  }

  ~CaptureLockGuardTest() override {
    // Guards are process-wide: leave none registered for the next test.
    for (auto& g : guards_) {
      // An emptied journal holds no edits, so a guard that refused because of them can now finish.
      putBytes(journal(std::string(kNote) + ".jsonl"), "");
      // A handling that failed in the test gets one more try before end(). Whatever it throws is
      // swallowed, since an exception leaving a destructor would terminate the whole test run.
      try {
        CaptureLockGuard::noteWillLock(g->noteId());
      } catch (...) {
      }
      g->end();
    }
  }

  // Counts calls of the stop callback, so a test can tell that a retry does not stop the capture
  // twice.
  int stops_ = 0;
  std::vector<std::shared_ptr<CaptureLockGuard>> guards_;
};

TEST_F(CaptureLockGuardTest, LockingANoteACaptureMadeRemovesItsRecordingAndJournalFirst) {
  captureFiles(kNote);
  auto capture = guard(true);
  LockedNoteAccess access(store_, SymmetricKey::random(), CryptoEnvelope{});
  // The lock itself has to set off the handling: nothing here has called noteWillLock yet.
  access.lockNote(kNote);

  EXPECT_EQ(*scalar<bool>("SELECT isLocked FROM note WHERE id = ?", kNote), true);
  EXPECT_EQ(stops_, 1);
  EXPECT_TRUE(capture->isCleaned());
  EXPECT_TRUE(namesIn(recordingOf(kNote).parent_path()).empty());
  EXPECT_EQ(namesIn(paths_.journalURL()), std::set<std::string>{std::string(kOther) + ".jsonl"});
  // Handled once: a later lock of the note finds nothing to do.
  CaptureLockGuard::noteWillLock(kNote);
  EXPECT_EQ(stops_, 1);
}

TEST_F(CaptureLockGuardTest, RemovalRunsInsideTheLockingTransaction) {
  captureFiles(kNote);
  guard(true);
  // The lock's transaction rolls back after the handling: the files are already gone.
  EXPECT_THROW(db_.write([&](Connection&) {
    CaptureLockGuard::noteWillLock(kNote);
    // Checked while the transaction is still open, so the removal cannot have been put off until
    // the commit.
    EXPECT_FALSE(fs::exists(recordingOf(kNote)));
    throw std::runtime_error("lock stopped");
  }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(journal(std::string(kNote) + ".jsonl")));
}

TEST_F(CaptureLockGuardTest, ACaptureIntoAnExistingNoteKeepsItsJournalAndStopsOnEdits) {
  // A lock is refused only when both hold: this capture wrote to the journal, and the journal
  // still has content. Each of the other cases lacks one of the two.
  const struct {
    const char* name;
    bool wroteJournal;
    std::optional<std::string> journalText;
    bool refused;
  } cases[] = {
      {"edits in the journal", true, "{\"edit\":1}\n", true},
      {"empty journal", true, "", false},
      {"no journal file", true, std::nullopt, false},
      {"the capture wrote no journal", false, "{\"edit\":1}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with no journal at all, so the "no journal file" case does not see one left by the
    // case before.
    fs::remove_all(paths_.journalURL());
    fs::create_directories(paths_.journalURL());
    fs::create_directories(recordingOf(kNote).parent_path());
    putBytes(recordingOf(kNote), "audio");
    if (c.journalText) putBytes(journal(std::string(kNote) + ".jsonl"), *c.journalText);
    stops_ = 0;
    // With false the guard may delete the recording but not the journal, which can hold edits of a
    // note that was there before the capture.
    auto capture = guard(false);
    // The callback's result comes back in an optional; the 7 proves that it ran, and an empty
    // optional would mean that a lock had already begun.
    EXPECT_EQ(capture->performWhileActive([&] {
      if (c.wroteJournal) capture->markJournalWritten();
      return 7;
    }),
              std::optional<int>(7));

    std::optional<NotePrivacyError::Kind> refusal;
    try {
      CaptureLockGuard::noteWillLock(kNote);
    } catch (const NotePrivacyError& error) {
      refusal = error.kind();
    }
    EXPECT_EQ(refusal,
              c.refused ? std::optional(NotePrivacyError::Kind::pendingEdits) : std::nullopt);
    // A refusal comes before anything is deleted, so the recording is still there to go with the
    // pending edits.
    EXPECT_EQ(fs::exists(recordingOf(kNote)), c.refused);
    EXPECT_EQ(stops_, 1);
    EXPECT_TRUE(capture->lockStarted());
    // No capture write once a lock has begun.
    EXPECT_FALSE(capture->performWhileActive([] {}));
    if (c.refused) {
      EXPECT_TRUE(capture->cleanupError());
      // A later attempt retries without stopping the capture again.
      EXPECT_EQ(test::errorOf<NotePrivacyError>([] { CaptureLockGuard::noteWillLock(kNote); }),
                NotePrivacyError(NotePrivacyError::Kind::pendingEdits));
      EXPECT_EQ(stops_, 1);
      // Emptying the journal takes away the reason for the refusal, so the next attempt can go
      // through to the removal.
      putBytes(journal(std::string(kNote) + ".jsonl"), "");
      CaptureLockGuard::noteWillLock(kNote);
      EXPECT_EQ(stops_, 1);
      EXPECT_FALSE(fs::exists(recordingOf(kNote)));
    }
    // The lock leaves the journal file in place even when it is empty; the guard was told not to
    // discard it.
    EXPECT_TRUE(fs::exists(journal(std::string(kNote) + ".jsonl")) == c.journalText.has_value());
    // A guard left registered would also run at the next case's noteWillLock and disturb its
    // counts.
    capture->end();
  }
}

TEST_F(CaptureLockGuardTest, GuardsRunInRegistrationOrderAndAFailureStopsTheRest) {
  CaptureLockGuard::noteWillLock(kNote);  // none registered: nothing to do
  fs::create_directories(recordingOf(kNote).parent_path());
  putBytes(journal(std::string(kNote) + ".jsonl"), "{\"edit\":1}\n");
  std::vector<std::string> order;
  // Both guards belong to one note. The first keeps the journal and refuses while it has edits;
  // the second would discard it, so running the second after that refusal would lose the very
  // edits the first protects.
  auto first = CaptureLockGuard::create(kNote, recordingOf(kNote), store_, false,
                                        [&] { order.push_back("first"); });
  auto second = CaptureLockGuard::create(kNote, recordingOf(kNote), store_, true,
                                         [&] { order.push_back("second"); });
  guards_ = {first, second};
  first->performWhileActive([&] { first->markJournalWritten(); });
  EXPECT_EQ(test::errorOf<NotePrivacyError>([] { CaptureLockGuard::noteWillLock(kNote); }),
            NotePrivacyError(NotePrivacyError::Kind::pendingEdits));
  EXPECT_EQ(order, std::vector<std::string>{"first"});
  EXPECT_FALSE(second->lockStarted());

  putBytes(journal(std::string(kNote) + ".jsonl"), "");
  // The first guard is handled again but its capture is already stopped, so only "second" is added
  // to the order.
  CaptureLockGuard::noteWillLock(kNote);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

TEST_F(CaptureLockGuardTest, EndDuringAHandlingLeavesTheRegistryOnlyOnSuccess) {
  // end() is called here from inside a rename, in the middle of a handling. The guard must then
  // leave the registry if the handling succeeds, and stay if it fails, because its files still
  // need removing.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing removal" : "removal succeeds");
    captureFiles(kNote);
    auto files = std::make_shared<FailingFiles>();
    if (fails) files->failOn["remove"] = 1;
    auto capture =
        CaptureLockGuard::create(kNote, recordingOf(kNote), store_, true, nullptr, files);
    std::weak_ptr<CaptureLockGuard> registered = capture;
    files->onRename = [&] {
      files->onRename = nullptr;
      capture->end();
    };
    if (fails) {
      EXPECT_THROW(CaptureLockGuard::noteWillLock(kNote), FileError);
    } else {
      CaptureLockGuard::noteWillLock(kNote);
    }
    capture.reset();
    // The test's own pointer is gone, so a guard that is still alive can only be held by the
    // registry.
    EXPECT_EQ(registered.expired(), !fails);
    // The failure was set for the first removal and is used up by now.
    if (fails) {
      // The next attempt succeeds and releases it.
      CaptureLockGuard::noteWillLock(kNote);
      EXPECT_TRUE(registered.expired());
    }
  }
}

TEST_F(CaptureLockGuardTest, AGuardNeedsAPresentUnlockedNote) {
  // The note is checked when the guard is made, not when the lock comes. This id is well formed
  // but has no row.
  EXPECT_EQ(errorOf<StoreError>([&] {
              CaptureLockGuard::create("0190a8c0-0000-7000-8000-0000000000ff", "x", store_, true,
                                       nullptr);
            })->kind(),
            StoreError::Kind::noteNotFound);
  lock(kOther);
  EXPECT_EQ(errorOf<StoreError>([&] {
              CaptureLockGuard::create(kOther, "x", store_, true, nullptr);
            })->kind(),
            StoreError::Kind::noteLocked);
}

TEST_F(CaptureLockGuardTest, AFailedDeletionGivesTheRemainingItemsTheirNamesBack) {
  // The items are first all renamed aside, then deleted one by one; a failure renames the
  // remaining ones back. If the second deletion fails, a is gone while b and c return. If the
  // third rename fails, nothing has been deleted yet: a and b get their names back and c never
  // lost its own.
  const struct {
    const char* name;
    const char* operation;
    int failOn;
    std::set<std::string> left;  // of the three items
  } cases[] = {
      {"second deletion", "remove", 2, {"b", "c"}},
      {"first deletion", "remove", 1, {"a", "b", "c"}},
      {"third rename", "rename", 3, {"a", "b", "c"}},
  };
  const fs::path folder = temp_.path() / "items";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Each file holds its own name, so a rollback that gave an item the wrong name would show in
    // the contents.
    for (const char* name : {"a", "b", "c"}) putBytes(folder / name, name);
    FailingFiles files;
    files.failOn[c.operation] = c.failOn;
    EXPECT_THROW(CaptureLockGuard::removeInTwoPhases(
                     kNote, {folder / "a", folder / "b", folder / "c"}, files),
                 FileError);
    EXPECT_EQ(namesIn(folder), c.left);
    for (const auto& name : c.left) EXPECT_EQ(bytesOf(folder / name), name);
  }
}

TEST_F(CaptureLockGuardTest, ItemsLeftSetAsideByACrashGoAtTheNextLaunch) {
  captureFiles(kNote);
  auto files = std::make_shared<FailingFiles>();
  files->dieAfterRenames = 3;  // the recording and both journal files renamed, then the stop
  auto capture = guard(true, files);
  // The first deletion fails and so does the rollback, which leaves all three files under their
  // set-aside names.
  EXPECT_THROW(CaptureLockGuard::noteWillLock(kNote), FileError);
  EXPECT_EQ(setAside(namesIn(recordingOf(kNote).parent_path())), 1u);
  EXPECT_EQ(setAside(namesIn(paths_.journalURL())), 2u);
  EXPECT_EQ(namesIn(recordingOf(kNote).parent_path()).size(), 1u);

  // The result counts finished markers, and there is none here, so it is 0 although three files
  // go. They go even though the note was never locked.
  EXPECT_EQ(CaptureLockGuard::recoverInterrupted(store_, paths_.recordingsURL()), 0u);
  EXPECT_TRUE(namesIn(recordingOf(kNote).parent_path()).empty());
  EXPECT_EQ(namesIn(paths_.journalURL()), std::set<std::string>{std::string(kOther) + ".jsonl"});
  // The guard still counts its handling as failed. Its retry finds no files left and ends as
  // cleaned.
  files->revive();
  CaptureLockGuard::noteWillLock(kNote);
  EXPECT_TRUE(capture->isCleaned());
}

TEST_F(CaptureLockGuardTest, TheNextRemovalForTheNoteTakesItsSetAsideItemsAlong) {
  captureFiles(kNote);
  const fs::path folder = recordingOf(kNote).parent_path();
  // A set-aside name holds the note's id followed by a unique part. In the journal folder, which
  // notes share, the id is what tells whose leftover it is.
  putBytes(folder / (".locking-" + std::string(kNote) + "-0C2E52A4-71C4-4B0E-9C1B-2C1A3E1D4F5A"),
           "old");
  putBytes(journal(".locking-" + std::string(kNote) + "-1C2E52A4-71C4-4B0E-9C1B-2C1A3E1D4F5A"),
           "old");
  guard(true);
  CaptureLockGuard::noteWillLock(kNote);
  EXPECT_TRUE(namesIn(folder).empty());
  EXPECT_EQ(namesIn(paths_.journalURL()), std::set<std::string>{std::string(kOther) + ".jsonl"});
}

TEST_F(CaptureLockGuardTest, ACaptureSideFailureLeavesAMarkerForTheLaunch) {
  // The marker's content tells the launch how far it may go: "journal" covers the recording and
  // the journal files, "recording" the recording alone.
  const struct {
    const char* name;
    bool dropped;
    const char* content;
  } cases[] = {
      {"capture into a new note", false, "journal"},
      {"dropped capture", true, "recording"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    captureFiles(kNote);
    auto files = std::make_shared<FailingFiles>();
    // The first deletion fails after the renames, so the rollback puts the recording back; that is
    // why it exists below beside the marker.
    files->failOn["remove"] = 1;
    auto capture = guard(true, files);
    if (c.dropped) {
      capture->markDropped();
      EXPECT_THROW(capture->discardDroppedRecording(), FileError);
    } else {
      EXPECT_THROW(capture->completeLockCleanup(), FileError);
    }
    EXPECT_EQ(bytesOf(marker(kNote)), c.content);
    EXPECT_TRUE(fs::exists(recordingOf(kNote)));

    // The note got locked meanwhile; the launch finishes the removal.
    lock(kNote);
    EXPECT_EQ(CaptureLockGuard::recoverInterrupted(store_, paths_.recordingsURL()), 1u);
    EXPECT_FALSE(fs::exists(marker(kNote)));
    EXPECT_FALSE(fs::exists(recordingOf(kNote).parent_path()));
    // A dropped capture gives up its recording only, so the note's journal has to survive the
    // recovery.
    EXPECT_EQ(fs::exists(journal(std::string(kNote) + ".jsonl")), c.dropped);
    // The next case makes a new guard for this note, which would throw if it were still locked.
    exec("UPDATE note SET isLocked = 0 WHERE id = ?", kNote);
    capture->end();
  }
}

TEST_F(CaptureLockGuardTest, AMarkerThatCannotBeWrittenIsReported) {
  captureFiles(kNote);
  auto files = std::make_shared<FailingFiles>();
  // The removal fails first, then the attempt to leave a marker for it. The error must carry both
  // causes, as nothing on disk now tells the next launch about the unfinished removal.
  files->failOn = {{"remove", 1}, {"write", 1}};
  auto capture = guard(true, files);
  auto error = errorOf<CleanupError>([&] { capture->completeLockCleanup(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), CleanupError::Kind::markerNotWritten);
  EXPECT_THROW(std::rethrow_exception(error->cleanup()), FileError);
  EXPECT_THROW(std::rethrow_exception(error->marker()), FileError);
  EXPECT_FALSE(fs::exists(marker(kNote)));
  EXPECT_TRUE(fs::exists(recordingOf(kNote)));
  EXPECT_EQ(stops_, 1);
}

TEST_F(CaptureLockGuardTest, LaunchRecoveryFinishesMarkersByTheStateOfTheirNote) {
  // The removal is finished when the note is gone or locked. For a note that is present and
  // unlocked the marker is dropped, the files stay and nothing is counted. Content that cannot be
  // read falls back to the smaller removal, so a damaged marker does not cost a journal.
  const struct {
    const char* name;
    const char* content;
    bool noteExists;
    bool locked;
    std::size_t completed;
    bool recordingStays;
    bool journalStays;
  } cases[] = {
      {"journal marker, note gone", "journal", false, false, 1, false, false},
      {"recording marker, note gone", "recording", false, false, 1, false, true},
      {"unreadable content counts as recording", "\xff\xfe", false, false, 1, false, true},
      {"journal marker, note locked", "journal", true, true, 1, false, false},
      {"note present and unlocked", "journal", true, false, 0, true, true},
  };
  // An id apart from the fixture's two notes, since its row is deleted and made again for each
  // case.
  const std::string id = "0190a8c0-0000-7000-8000-0000000000c1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM note WHERE id = ?", id);
    if (c.noteExists) insert(id, "Memo\n");
    if (c.locked) lock(id);
    captureFiles(id);
    putBytes(marker(id), c.content);
    EXPECT_EQ(CaptureLockGuard::recoverInterrupted(store_, paths_.recordingsURL()), c.completed);
    EXPECT_FALSE(fs::exists(marker(id)));
    EXPECT_EQ(fs::exists(recordingOf(id)), c.recordingStays);
    // The note's recording folder goes together with the recording.
    EXPECT_EQ(fs::exists(recordingOf(id).parent_path()), c.recordingStays);
    EXPECT_EQ(fs::exists(journal(id + ".jsonl")), c.journalStays);
    EXPECT_EQ(fs::exists(journal(id + ".jsonl.unreplayed.2")), c.journalStays);
    EXPECT_TRUE(fs::exists(journal(std::string(kOther) + ".jsonl")));
    fs::remove_all(recordingOf(id).parent_path());
  }
}

TEST_F(CaptureLockGuardTest, AMarkerWhoseRestIsNoNoteIdIsLeftAlone) {
  // Sentinels where a path-like rest would lead: the library folder and the recordings folder.
  putBytes(paths_.root / "sentinel", "keep");
  putBytes(paths_.recordingsURL() / "sentinel", "keep");
  fs::create_directories(recordingOf(kNote).parent_path());
  putBytes(recordingOf(kNote), "audio");
  // Joined to the recordings folder, ".." would lead to the library folder, and "" and "." to the
  // recordings folder itself. The last is kNote in capitals: no valid id here, yet on a file
  // system that ignores case it would reach that note's recording.
  const std::vector<std::string> rests = {"..", "", ".", "0190A8C0-0000-7000-8000-00000000000A"};
  for (const auto& rest : rests) putBytes(marker(rest), "journal");

  EXPECT_EQ(CaptureLockGuard::recoverInterrupted(store_, paths_.recordingsURL()), 0u);
  EXPECT_EQ(bytesOf(paths_.root / "sentinel"), "keep");
  EXPECT_EQ(bytesOf(paths_.recordingsURL() / "sentinel"), "keep");
  EXPECT_TRUE(fs::exists(recordingOf(kNote)));
  EXPECT_TRUE(fs::exists(paths_.databaseURL()));
  for (const auto& rest : rests) EXPECT_TRUE(fs::exists(marker(rest))) << rest;
}

TEST(CaptureLockGuardNames, PendingCleanupMarkersAreKnownByTheirPrefix) {
  // The bare prefix counts as a marker by name, although recovery leaves such a file alone for
  // want of a note id.
  EXPECT_TRUE(CaptureLockGuard::isPendingCleanupMarker(".pending-cleanup-"));
  EXPECT_TRUE(CaptureLockGuard::isPendingCleanupMarker(".pending-cleanup-x"));
  EXPECT_FALSE(CaptureLockGuard::isPendingCleanupMarker("pending-cleanup-x"));
  EXPECT_FALSE(CaptureLockGuard::isPendingCleanupMarker(".pending-cleanu"));
}

}  // namespace
}  // namespace kivo::test
