#include "automation/text/write_checks.h"

#include <gtest/gtest.h>

#include "automation/service/mutation_result.h"
#include "automation/text/text_occurrences.h"
#include "crypto/digest.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

using Target = NoteSections::Target;
using test::errorOf;

TEST(CheckExpectedHash, AcceptsTheTargetOrTheWholeNoteInEitherForm) {
  const std::string text = "# A\na\n# B\nb\n";
  const NoteSections sections = NoteSections::parse(text);
  const std::string sectionA = text.substr(0, 6);
  const std::string accepted[] = {
      contentHash(sectionA),
      " " + contentHash(text) + "\n",
      sha256Hex(sectionA),
      sha256Hex(text),
  };
  for (const std::string& hash : accepted)
    EXPECT_NO_THROW(checkExpectedHash(hash, text, sections, Target::section(0))) << hash;

  const auto stale = errorOf<AutomationError>(
      [&] { checkExpectedHash(contentHash(text.substr(6)), text, sections, Target::section(0)); });
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->code(), ErrorCode::staleHash);
  EXPECT_EQ(stale->message(), "The note changed since it was read. Re-read it and retry.");
  EXPECT_EQ(stale->details()->compactText(false), "{\"hash\":\"" + contentHash(sectionA) + "\"}");
  EXPECT_THROW(checkExpectedHash(sha256Hex(text + "x"), text, sections, std::nullopt),
               AutomationError);
}

TEST(AttachmentDrop, ComparesNamesByKey) {
  const std::string old = "![](Photo.PNG) ![](a.pdf) ![](photo.png) ![](b.txt)";
  EXPECT_EQ(referencedAttachments(old, "![](photo.png) ![](b.txt)"),
            std::vector<std::string>{"a.pdf"});
  EXPECT_EQ(referencedAttachments(old, ""),
            (std::vector<std::string>{"Photo.PNG", "a.pdf", "b.txt"}));

  EXPECT_NO_THROW(checkExpectedRemovals({}, std::nullopt));
  EXPECT_NO_THROW(checkExpectedRemovals({"Photo.PNG"}, std::vector<std::string>{"photo.png"}));

  const auto dropped = errorOf<AutomationError>([] {
    checkExpectedRemovals({"a.pdf", "b.txt"}, {{"a.pdf"}});
  });
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->code(), ErrorCode::attachmentsRemoved);
  EXPECT_EQ(dropped->message(),
            "Attachments would be dropped: a.pdf, b.txt. List them in "
            "expectedRemovedAttachments to confirm.");
  EXPECT_EQ(dropped->details()->compactText(false), R"({"removed":["a.pdf","b.txt"]})");

  // Nothing listed is no confirmation: every drop is refused with the names it would drop.
  const auto unlisted =
      errorOf<AutomationError>([] { checkExpectedRemovals({"a.pdf"}, std::nullopt); });
  ASSERT_TRUE(unlisted);
  EXPECT_EQ(unlisted->code(), ErrorCode::attachmentsRemoved);
  EXPECT_EQ(unlisted->message(),
            "Attachments would be dropped: a.pdf. List them in expectedRemovedAttachments to "
            "confirm.");
  EXPECT_EQ(unlisted->details()->compactText(false), R"({"removed":["a.pdf"]})");

  const auto nothing = errorOf<AutomationError>([] {
    checkExpectedRemovals({}, {{"A.pdf", "b.txt"}});
  });
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->message(),
            "No attachment would be dropped, but expectedRemovedAttachments names: A.pdf, b.txt.");
  EXPECT_EQ(nothing->details()->compactText(false), R"({"removed":[]})");

  EXPECT_EQ(droppedAttachmentsError({"x.png"}, "Pass --force to confirm.").message(),
            "Attachments would be dropped: x.png. Pass --force to confirm.");
}

TEST(MutationResult, ListsChangedMembersSortedWithoutContent) {
  NoteRecord before;
  before.id = "n1";
  before.title = "T";
  before.tags = {"a"};
  before.content = "old";
  NoteRecord after = before;
  after.tags = {"a", "b"};
  after.length = 9;
  after.content = "new text!";
  EXPECT_EQ((MutationResult{before, after}.changes().compactText(false)),
            R"({"length":9,"tags":["a","b"]})");
  EXPECT_EQ(MutationResult::changes(before, before).compactText(false), "{}");
}

}  // namespace
}  // namespace kivo
