// Capture items whose note is locked: an append goes to a new note of the item's id, and files
// that could only go into a locked note set the item aside with them, so no item fails at
// every drain.
#include <gtest/gtest.h>

#include "attachments/attachment_markdown.h"
#include "attachments/attachment_store.h"
#include "captureinbox/capture_inbox.h"
#include "test_support/attachment_test_support.h"
#include "test_support/store_fixture.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::listNames;
using test::readAll;

constexpr const char* kItem = "0190a1b2-c3d4-7e5f-8a9b-000000000001";
constexpr const char* kTarget = "0190a1b2-c3d4-7e5f-8a9b-00000000aaaa";

void failRemoval(const char* step, const std::string&) {
  if (std::string_view(step) == "removeItem") throw std::runtime_error("folder busy");
}

class CaptureLockedTargetTest : public test::StoreTest {
 protected:
  CaptureLockedTargetTest() : attachments_(paths_, db_) {}
  ~CaptureLockedTargetTest() override { CaptureInbox::setStepHook(nullptr); }

  void enqueue(CaptureRequest::Mode mode, std::optional<std::string> target) {
    const fs::path file = temp_.path() / "src" / "photo.png";
    test::writeFile(file, "PNG");
    inbox_.enqueue(CaptureRequest{1, kItem, mode, std::move(target), "more", {"photo.png"}},
                   {file});
  }
  std::vector<std::string> drain() { return inbox_.drain(store_, attachments_, at(100'000), {}); }
  std::string itemName() const { return std::string(kItem) + ".capture"; }

  AttachmentStore attachments_;
  CaptureInbox inbox_{temp_.path() / "group" / "CaptureInbox"};
};

TEST_F(CaptureLockedTargetTest, NoItemForALockedNoteStaysInTheInbox) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    bool rejected;  // set aside with its files, else applied to a new note of the item's id
  };
  const Case cases[] = {
      {"append to a locked target",
       [this] {
         insert(kTarget, "start");
         lock(kTarget);
         enqueue(CaptureRequest::Mode::append, kTarget);
       },
       false},
      {"save onto a locked note of the item's id",
       [this] {
         insert(kItem, "locked text");
         lock(kItem);
         enqueue(CaptureRequest::Mode::save, std::nullopt);
       },
       true},
      {"applied save whose note was locked before its files went in",
       [this] {
         enqueue(CaptureRequest::Mode::save, std::nullopt);
         CaptureInbox::setStepHook(failRemoval);
         ASSERT_EQ(drain(), std::vector<std::string>{kItem});
         CaptureInbox::setStepHook(nullptr);
         fs::remove_all(paths_.attachmentsURL() / kItem);
         lock(kItem);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM note");
    exec("DELETE FROM capture_receipt");
    fs::remove_all(inbox_.directory);
    c.setUp();
    const auto lockedText = scalar<std::string>("SELECT text FROM note WHERE isLocked = 1");

    for (int round = 0; round < 2; ++round) drain();
    EXPECT_EQ(listNames(inbox_.directory),
              c.rejected ? std::vector<std::string>{"rejected"} : std::vector<std::string>{});
    if (c.rejected) {
      EXPECT_EQ(listNames((inbox_.directory / "rejected")), std::vector<std::string>{itemName()});
      EXPECT_EQ(readAll((inbox_.directory / "rejected") / itemName() / "photo.png"), "PNG");
    } else {
      EXPECT_EQ(text(kItem), "more\n\n" + AttachmentMarkdown::link("photo.png"));
      EXPECT_EQ(readAll(paths_.attachmentsURL() / kItem / "photo.png"), "PNG");
    }
    EXPECT_EQ(scalar<std::string>("SELECT text FROM note WHERE isLocked = 1"), lockedText);
  }
}

}  // namespace
}  // namespace kivo
