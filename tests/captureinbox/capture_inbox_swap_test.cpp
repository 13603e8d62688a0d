// The inbox folder swapped for a link during a drain: the applied item is removed from the
// inbox the drain opened, and nothing in the link's target is removed; the rejected folder's
// pruning never lists or removes through a link either.
#include <gtest/gtest.h>

#include "attachments/attachment_store.h"
#include "captureinbox/capture_inbox.h"
#include "test_support/attachment_test_support.h"
#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kItem = "0190a1b2-c3d4-7e5f-8a9b-000000000001";

fs::path gInbox;
fs::path gOutside;

void swapInboxForLink(const char* step, const std::string&) {
  if (std::string_view(step) != "removeItem") return;
  fs::rename(gInbox, gInbox.parent_path() / "CaptureInbox.real");
  fs::create_directory_symlink(gOutside, gInbox);
}

class CaptureInboxSwapTest : public test::StoreTest {
 protected:
  CaptureInboxSwapTest() : attachments_(paths_, db_) {
    gInbox = inbox_.directory;
    gOutside = temp_.path() / "outside";
    test::putBytes(gOutside / (std::string(kItem) + ".capture") / "theirs", "theirs");
    test::putBytes(gOutside / "rejected" / "old" / "theirs", "theirs");
  }
  ~CaptureInboxSwapTest() override { CaptureInbox::setStepHook(nullptr); }

  AttachmentStore attachments_;
  CaptureInbox inbox_{temp_.path() / "group" / "CaptureInbox"};
};

TEST_F(CaptureInboxSwapTest, ALinkSwappedInDuringADrainIsNeverFollowed) {
  inbox_.enqueue(CaptureRequest{1, kItem, CaptureRequest::Mode::save, std::nullopt, "hello", {}},
                 {});
  const auto before = test::treeSnapshot(gOutside);
  CaptureInbox::setStepHook(swapInboxForLink);
  EXPECT_EQ(inbox_.drain(store_, attachments_, at(100'000), {}), std::vector<std::string>{kItem});
  EXPECT_EQ(text(kItem), "hello");
  EXPECT_EQ(test::treeSnapshot(gOutside), before);
  EXPECT_FALSE(
      fs::exists(temp_.path() / "group" / "CaptureInbox.real" / (std::string(kItem) + ".capture")));

  // Later drains see the link in the inbox's place and remove nothing through it.
  CaptureInbox::setStepHook(nullptr);
  EXPECT_THROW(inbox_.drain(store_, attachments_, at(100'000) + std::chrono::hours(24 * 30), {}),
               FileError);
  inbox_.pruneRejected(at(100'000) + std::chrono::hours(24 * 30));
  EXPECT_EQ(test::treeSnapshot(gOutside), before);
}

fs::path gPlanted;

void swapItemForLink(const char* step, const std::string&) {
  if (std::string_view(step) != "readItem") return;
  const fs::path item = gInbox / (std::string(kItem) + ".capture");
  fs::rename(item, gInbox.parent_path() / "item.real");
  fs::create_directory_symlink(gPlanted, item);
}

// An item swapped for a link to a look-alike after the drain opened it: what is applied is the
// item the drain opened, and the look-alike is neither read nor removed.
TEST_F(CaptureInboxSwapTest, AnItemSwappedForALinkIsReadFromTheFolderOpened) {
  inbox_.enqueue(CaptureRequest{1, kItem, CaptureRequest::Mode::save, std::nullopt, "hello", {}},
                 {});
  const CaptureInbox lookAlike{temp_.path() / "planted"};
  lookAlike.enqueue(
      CaptureRequest{1, kItem, CaptureRequest::Mode::save, std::nullopt, "planted", {}}, {});
  gPlanted = lookAlike.directory / (std::string(kItem) + ".capture");
  const auto before = test::treeSnapshot(lookAlike.directory);

  CaptureInbox::setStepHook(swapItemForLink);
  EXPECT_EQ(inbox_.drain(store_, attachments_, at(100'000), {}), std::vector<std::string>{kItem});
  EXPECT_EQ(text(kItem), "hello");
  EXPECT_EQ(test::treeSnapshot(lookAlike.directory), before);
}

}  // namespace
}  // namespace kivo
