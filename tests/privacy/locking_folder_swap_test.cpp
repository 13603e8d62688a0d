// A library folder swapped for a link while a note is being locked, after its files were
// installed and before its plain remnants are purged: the purge refuses the link, the transition
// stays for a later run, and nothing in the link's target is listed away or removed.
#include <gtest/gtest.h>

#include "db/note_privacy.h"
#include "privacy/locked_note_access.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNote = "0190a8c0-0000-7000-8000-000000000001";

fs::path gFolder;
fs::path gOutside;

void swapForLink(const char* step, const std::string&) {
  if (std::string_view(step) != "afterInstall") return;
  if (fs::exists(gFolder)) fs::rename(gFolder, gFolder.string() + ".real");
  fs::create_directory_symlink(gOutside, gFolder);
}

class LockingFolderSwapTest : public StoreTest {
 protected:
  LockingFolderSwapTest() {
    NotePrivacy::setLockPause([](std::chrono::milliseconds) {});
  }
  ~LockingFolderSwapTest() override {
    NotePrivacy::setStepHook(nullptr);
    NotePrivacy::setLockPause({});
  }
};

TEST_F(LockingFolderSwapTest, PurgingALockedNotesRemnantsNeverFollowsALink) {
  const struct Case {
    const char* folder;
    std::vector<std::string> theirs;  // what the link's target holds
  } cases[] = {
      {"Thumbnails", {std::string(kNote) + "/thumb.png"}},
      {"Journal", {std::string(kNote) + ".old", std::string(kNote) + ".jsonl.unreplayed"}},
      {"Attachments", {std::string(kNote) + "/a.png", std::string(kNote) + "/other.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    exec("DELETE FROM note");
    exec("DELETE FROM privacy_transition");
    for (const char* name : {"Thumbnails", "Journal", "Attachments"}) {
      const fs::path folder = paths_.root / name;
      if (fs::is_symlink(folder)) fs::remove(folder);
      if (fs::exists(folder.string() + ".real")) fs::rename(folder.string() + ".real", folder);
    }
    gFolder = paths_.root / c.folder;
    gOutside = temp_.path() / (std::string("outside-") + c.folder);
    for (const auto& name : c.theirs) putBytes(gOutside / name, "theirs");
    const auto before = treeSnapshot(gOutside);
    insert(kNote, "plain text\n![a](a.png)\n");
    putBytes(paths_.attachmentsURL() / kNote / "a.png", "png bytes");
    putBytes(paths_.thumbnailsURL() / kNote / "thumb.png", "plain thumbnail");

    const auto access =
        std::make_shared<LockedNoteAccess>(store_, SymmetricKey::random(), CryptoEnvelope{});
    NotePrivacy::setStepHook(swapForLink);
    const auto error = errorOf<NotePrivacyError>([&] { access->lockNote(kNote); });
    NotePrivacy::setStepHook(nullptr);
    EXPECT_TRUE(error && error->kind() == NotePrivacyError::Kind::invalidPayload);
    EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM privacy_transition"), 1);
    EXPECT_EQ(treeSnapshot(gOutside), before);
  }
}


// The listing of a note's files names each through the folder it was listed in: a look-alike
// linked in the folder's place afterwards is never read through the paths it gave.
TEST_F(LockingFolderSwapTest, ListedAttachmentFilesAreReadFromTheFolderListed) {
  const fs::path folder = paths_.attachmentsURL() / kNote;
  putBytes(folder / "a.bin", "ours");
  putBytes(temp_.path() / "lookalike" / "a.bin", "theirs");

  const NoteAttachmentFiles listed = NotePrivacy(store_).attachmentFiles(kNote);
  ASSERT_EQ(listed.files.size(), 1u);
  fs::rename(folder, folder.string() + ".real");
  fs::create_directory_symlink(temp_.path() / "lookalike", folder);
  EXPECT_EQ(bytesOf(listed.files.at("a.bin")), "ours");
}

}  // namespace
}  // namespace kivo::test
