/*
 * Checks what recovery does with recordings left in the recordings folder, which holds one
 * subfolder per note id. The larger tests insert notes into a temporary store, lay out files under
 * recordings() and the attachments folder, call recover, and then compare note texts, revisions
 * and directory listings. The number recover returns counts the recordings newly linked to a note,
 * so one that was linked before does not count. File calls go through CaptureFiles, which lets
 * FailingRemovals make chosen deletions fail while the rest reaches the real disk.
 */
#include "voice/voice_recording_recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "attachments/attachment_markdown.h"
#include "foundation/file_operation_error.h"
#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"
#include "tests/voice/recording_writer.h"
#include "voice/usable_recording.h"

namespace fs = std::filesystem;

namespace kivo::test {
namespace {

constexpr const char* kActive = "0190a8c0-0000-7000-8000-000000000501";
constexpr const char* kArchived = "0190a8c0-0000-7000-8000-000000000502";
constexpr const char* kTrashed = "0190a8c0-0000-7000-8000-000000000503";
constexpr const char* kLocked = "0190a8c0-0000-7000-8000-000000000504";
constexpr const char* kDeleted = "0190a8c0-0000-7000-8000-000000000505";
constexpr const char* kEmpty = "0190a8c0-0000-7000-8000-000000000506";
constexpr const char* kLinked = "0190a8c0-0000-7000-8000-000000000507";
constexpr const char* kCopied = "0190a8c0-0000-7000-8000-000000000508";
constexpr const char* kMissing = "0190a8c0-0000-7000-8000-000000000509";

// The live file calls, with removals of chosen names failing.
class FailingRemovals : public CaptureFiles {
 public:
  explicit FailingRemovals(std::set<std::string> names) : names_(std::move(names)) {}
  std::vector<std::string> list(const fs::path& f) override { return live_->list(f); }
  bool exists(const fs::path& p) override { return live_->exists(p); }
  std::optional<std::uintmax_t> size(const fs::path& p) override { return live_->size(p); }
  void rename(const fs::path& f, const std::string& a, const std::string& b) override {
    live_->rename(f, a, b);
  }
  void remove(const fs::path& folder, const std::string& name) override {
    // Throws before the live call, so the entry stays on disk as it would after a refused
    // deletion.
    if (names_.count(name)) throw FileError("delete", folder / name, EACCES);
    live_->remove(folder, name);
  }
  std::optional<std::string> read(const fs::path& p) override { return live_->read(p); }
  void writeDurably(const fs::path& p, std::string_view b) override { live_->writeDurably(p, b); }
  void removeFolder(const fs::path& f) override { live_->removeFolder(f); }

 private:
  std::shared_ptr<CaptureFiles> live_ = CaptureFiles::live();
  std::set<std::string> names_;
};

class VoiceRecordingRecoveryTest : public StoreTest {
 protected:
  VoiceRecordingRecoveryTest() : attachments_(paths_, db_) { paths_.createDirectories(); }

  fs::path recordings() const { return paths_.recordingsURL(); }
  // Creates the note's folder as a side effect, so the path can be written to straight away;
  // recordings() alone creates nothing.
  fs::path recording(const std::string& id, const std::string& name) const {
    fs::create_directories(recordings() / id);
    return recordings() / id / name;
  }
  std::int64_t recover(std::shared_ptr<CaptureFiles> files = CaptureFiles::live()) {
    return VoiceRecordingRecovery::recover(store_, attachments_, recordings(),
                                           VoiceRecordingRecovery::isUsableRecording, files);
  }

  AttachmentStore attachments_;
};

TEST_F(VoiceRecordingRecoveryTest, UsableMeansAudioWithSamples) {
  const fs::path folder = temp_.path() / "audio";
  fs::create_directories(folder);
  writeRecording(folder / "one second.m4a", 1.0);
  writeRecording(folder / "no frames.m4a", 0);
  putBytes(folder / "empty.m4a", "");
  putBytes(folder / "text.m4a", "This is a note about audio, not audio.\n");
  // The link points to a usable recording and is still refused: the file itself has to be the
  // recording, not what it leads to.
  fs::create_symlink(folder / "one second.m4a", folder / "link.m4a");
  EXPECT_TRUE(isUsableRecordingFile(folder / "one second.m4a"));
  for (const char* name : {"no frames.m4a", "empty.m4a", "text.m4a", "missing.m4a", "link.m4a"}) {
    EXPECT_FALSE(isUsableRecordingFile(folder / name)) << name;
  }
}

TEST_F(VoiceRecordingRecoveryTest, AttachesToNotesThatCanTakeThemAndRemovesEverythingElse) {
  insert(kActive, "Memo");
  insert(kArchived, "Archived\n");
  insert(kTrashed, "Trashed");
  insert(kLocked, "Locked");
  insert(kDeleted, "Deleted");
  insert(kEmpty, "");
  store_.archive({kArchived}, at(1));
  store_.trash({kTrashed}, at(1));
  lock(kLocked);
  // Set in the database directly rather than through the store, so the revision stays at 1, which
  // the check below relies on.
  exec("UPDATE note SET deletedAt = '2025-01-01 00:00:00.000' WHERE id = ?", kDeleted);

  writeRecording(recording(kActive, "Voice Note 1.m4a"), 1.0);
  writeRecording(recording(kArchived, "Voice Note 2.m4a"), 1.0);
  writeRecording(recording(kEmpty, "Voice Note 3.m4a"), 1.0);
  for (const char* id : {kTrashed, kLocked, kDeleted, kMissing}) {
    writeRecording(recording(id, "Voice Note.m4a"), 1.0);
  }
  // Kept where they are for the next launch: not usable (yet).
  writeRecording(recording(kActive, "no frames.m4a"), 0);
  putBytes(recording(kActive, "empty.m4a"), "");
  putBytes(recording(kActive, "text.m4a"), "plain text\n");
  // Stray entries, a link to a folder outside among them.
  putBytes(recordings() / "stray.m4a", "x");
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside);
  putBytes(outside / "keep.m4a", "keep");
  fs::create_symlink(outside, recordings() / kMissing / "linked folder");
  // The name has the shape of a note id, but the entry is a link, so removal must take the link
  // and leave the folder it leads to alone; the listing of outside at the end checks that.
  fs::create_symlink(outside, recordings() / "0190a8c0-0000-7000-8000-000000000510");
  // A folder whose name is no note id.
  writeRecording(recording(".not an id", "Voice Note.m4a"), 1.0);

  // Three links: kActive, kArchived and kEmpty. The recordings of the trashed, locked, deleted and
  // missing notes are removed without being counted.
  EXPECT_EQ(recover(), 3);

  // The link goes on a line of its own: "Memo" gets a newline first, "Archived" already ends in
  // one, and the empty note starts with the link.
  EXPECT_EQ(text(kActive), "Memo\n" + AttachmentMarkdown::link("Voice Note 1.m4a"));
  EXPECT_EQ(text(kArchived), "Archived\n" + AttachmentMarkdown::link("Voice Note 2.m4a"));
  EXPECT_EQ(text(kEmpty), AttachmentMarkdown::link("Voice Note 3.m4a"));
  EXPECT_TRUE(fs::exists(paths_.attachmentsURL() / kArchived / "Voice Note 2.m4a"));
  for (const char* id : {kTrashed, kLocked, kDeleted}) {
    // An inserted note has revision 1 and trashing adds one, so 2 is expected for kTrashed and 1
    // for the other two; a higher number would mean that recovery wrote to the note.
    EXPECT_EQ(revision(id), 1 + (id == std::string(kTrashed))) << id;
    EXPECT_FALSE(fs::exists(paths_.attachmentsURL() / id)) << id;
  }
  EXPECT_EQ(namesIn(recordings()), std::set<std::string>{kActive});
  EXPECT_EQ(namesIn(recordings() / kActive),
            (std::set<std::string>{"no frames.m4a", "empty.m4a", "text.m4a"}));
  EXPECT_EQ(namesIn(outside), std::set<std::string>{"keep.m4a"});
  EXPECT_EQ(bytesOf(outside / "keep.m4a"), "keep");
}

TEST_F(VoiceRecordingRecoveryTest, ACopyAlreadyStoredIsReusedAndOneAlreadyLinkedChangesNothing) {
  // Recorded once and copied, so the stored copy and the leftover recording are equal byte for
  // byte, which recovery has to recognise even under another name.
  writeRecording(temp_.path() / "take.m4a", 1.0);
  const std::string bytes = bytesOf(temp_.path() / "take.m4a");
  insert(kLinked, "Linked\n" + AttachmentMarkdown::link("Other name.m4a"));
  insert(kCopied, "Copied\n");
  putBytes(paths_.attachmentsURL() / kLinked / "Other name.m4a", bytes);
  // The recording's own name is taken by other content here, so a match by name alone would link
  // the wrong take; the equal bytes are under "Voice Note 2.m4a".
  putBytes(paths_.attachmentsURL() / kCopied / "Voice Note.m4a", "a different take");
  putBytes(paths_.attachmentsURL() / kCopied / "Voice Note 2.m4a", bytes);
  putBytes(recording(kLinked, "Voice Note.m4a"), bytes);
  putBytes(recording(kCopied, "Voice Note.m4a"), bytes);
  const std::int64_t linkedRevision = revision(kLinked);

  // Only kCopied gains a link; kLinked already links to equal bytes.
  EXPECT_EQ(recover(), 1);

  EXPECT_EQ(revision(kLinked), linkedRevision);
  EXPECT_EQ(namesIn(paths_.attachmentsURL() / kLinked), std::set<std::string>{"Other name.m4a"});
  EXPECT_EQ(text(kCopied), "Copied\n" + AttachmentMarkdown::link("Voice Note 2.m4a"));
  EXPECT_EQ(namesIn(paths_.attachmentsURL() / kCopied),
            (std::set<std::string>{"Voice Note.m4a", "Voice Note 2.m4a"}));
  EXPECT_FALSE(fs::exists(recordings() / kLinked));
  EXPECT_FALSE(fs::exists(recordings() / kCopied));
}

TEST_F(VoiceRecordingRecoveryTest, FailedRemovalsAreCountedAndThrownTogetherAfterTheRest) {
  insert(kActive, "Memo");
  putBytes(recordings() / "first stray", "x");
  putBytes(recordings() / "second stray", "x");
  writeRecording(recording(kActive, "Voice Note.m4a"), 1.0);
  try {
    recover(
        std::make_shared<FailingRemovals>(std::set<std::string>{"first stray", "second stray"}));
    // FAIL returns from the test, so the checks after the catch run only when recover threw.
    FAIL() << "no error";
  } catch (const VoiceRecoveryError& error) {
    EXPECT_EQ(error.kind(), VoiceRecoveryError::Kind::notRemoved);
    // Both failures are counted, but underlying carries a single error, the one for "first stray".
    EXPECT_EQ(error.count(), 2);
    try {
      std::rethrow_exception(error.underlying());
    } catch (const FileError& first) {
      EXPECT_NE(std::string(first.what()).find("first stray"), std::string::npos);
    }
  }
  // The recording was still attached; the strays wait for the next launch.
  EXPECT_EQ(text(kActive), "Memo\n" + AttachmentMarkdown::link("Voice Note.m4a"));
  EXPECT_EQ(namesIn(recordings()), (std::set<std::string>{"first stray", "second stray"}));
}

TEST_F(VoiceRecordingRecoveryTest, NoRecordingsFolderMeansNothingToDo) {
  // The fixture's constructor created the folder, so it has to be taken away first; recovery must
  // not bring it back.
  fs::remove_all(recordings());
  EXPECT_EQ(recover(), 0);
  EXPECT_FALSE(fs::exists(recordings()));
}

}  // namespace
}  // namespace kivo::test
