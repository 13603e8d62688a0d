// The text write path: retries, unchanged texts, scope, locks, committed failures and the
// attachment gate.

#include <filesystem>

#include "automation/text/text_occurrences.h"
#include "automation_service_fixture.h"
#include "db/store_error.h"
#include "foundation/log.h"

namespace kivo {
namespace {

using test::AutomationServiceTest;

const NoteSelector kNote = NoteSelector::id("n");

class AutomationTextWriteTest : public AutomationServiceTest {
 protected:
  AutomationService::TextWrite append(const AutomationService& service, const std::string& content,
                                      const std::optional<std::string>& address = {}) {
    return service.appendText(kNote, content, InsertPosition::end, address, false);
  }
};

TEST_F(AutomationTextWriteTest, AWriterThatAlwaysWinsEndsTheAppendAfterEightAttempts) {
  insert("n", "Title\nbody");
  std::vector<std::int64_t> attempts;
  const auto racing = service({}, [&](std::int64_t attempt) {
    attempts.push_back(attempt);
    otherWriter("n", "Title\nother writer " + std::to_string(attempt));
  });
  const auto error = failure([&] { append(racing, "ours"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, AutomationError(ErrorCode::busy, "The note kept changing; try again"));
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(text("n"), "Title\nother writer 7");
}

TEST_F(AutomationTextWriteTest, AWriterThatWinsOnceIsFollowedEvenWhenItRenamesTheNote) {
  insert("n", "Title\nbody");
  const auto racing = service({}, [&](std::int64_t attempt) {
    if (attempt == 0) otherWriter("n", "Renamed\nnew body");
  });
  const auto write = racing.appendText(NoteSelector::title("Title"), "ours", InsertPosition::end,
                                       std::nullopt, false);
  EXPECT_EQ(text("n"), "Renamed\nnew body\nours\n");
  EXPECT_EQ(write.result.before.title, "Renamed");
  EXPECT_EQ(write.result.after.content, "Renamed\nnew body\nours\n");
}

TEST_F(AutomationTextWriteTest, ATransformGivingTheStoredTextBackWritesNothing) {
  insert("n", "Title\nline one\nline two\n");
  const std::string storedModified = modifiedAt("n");
  for (const char* returned : {"Title\nline one\nline two\n", "Title\r\nline one\r\nline two\r\n",
                               "Title\rline one\rline two\r"}) {
    int committed = 0;
    const auto watched = service(
        {}, [&](std::int64_t) { ++committed; }, [&] { ++committed; });
    bool onCommit = false;
    const MutationResult result = watched.updateText(
        kNote, false, {}, [&] { onCommit = true; },
        [&](const Note&, const NoteSections&) { return returned; });
    EXPECT_EQ(result.before, result.after);
    EXPECT_EQ(revision("n"), 1);
    EXPECT_EQ(modifiedAt("n"), storedModified);
    EXPECT_EQ(committed, 0);
    EXPECT_FALSE(onCommit);
  }
}

TEST_F(AutomationTextWriteTest, NotesThatCannotBeChangedAreRefusedAfterTheAddressCheck) {
  insert("locked", "Locked\nbody");
  lock("locked");
  insert("readonly", "Read only\nbody");
  makeReadOnly("readonly");
  struct Case {
    std::string id;
    std::optional<std::string> address;
    AutomationError expected;
  };
  const std::vector<Case> cases{
      {"locked", std::nullopt, {ErrorCode::noteLocked, "Note is locked: locked"}},
      {"readonly", std::nullopt, {ErrorCode::readOnly, "Note is read-only: readonly"}},
      {"locked", "  ", {ErrorCode::usage, "Address must not be empty"}},
      {"missing", "  ", {ErrorCode::noteNotFound, "Note not found: missing"}},
  };
  for (const Case& c : cases) {
    const auto error = failure([&] {
      service().appendText(NoteSelector::id(c.id), "x", InsertPosition::end, c.address, false);
    });
    ASSERT_TRUE(error) << c.id;
    EXPECT_EQ(*error, c.expected) << c.id;
  }
  EXPECT_EQ(text("locked"), "Locked\nbody");
  EXPECT_EQ(text("readonly"), "Read only\nbody");
}

TEST_F(AutomationTextWriteTest, AScopedChangeCannotTakeTheNoteOutOfTheScope) {
  insert("n", "Title #work\nbody");
  const auto scoped = service(scopeOf({"work"}));
  const auto error = failure([&] {
    scoped.editText(kNote, {EditSpec{"#work", EditAction::delete_()}}, std::nullopt,
                    AttachmentConfirmation::forced(false), false);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, AutomationError(ErrorCode::outOfScope,
                                    "The change would move the note out of this server's scope"));
  EXPECT_EQ(text("n"), "Title #work\nbody");
  EXPECT_EQ(revision("n"), 1);

  // A change that keeps the tag goes through the same guard.
  append(scoped, "more");
  EXPECT_EQ(text("n"), "Title #work\nbody\nmore\n");
}

TEST_F(AutomationTextWriteTest, AFailureAfterTheCommitSaysTheChangeIsSaved) {
  insert("n", "Title #work\nbody");
  const auto failing = service({}, {}, [] { throw std::runtime_error("disk gone"); });
  auto error = failure([&] { append(failing, "first"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, AutomationError(ErrorCode::internal, "The library could not be read: disk gone",
                                    JSONValue(JSONValue::Object{{"committed", JSONValue(true)}})));
  EXPECT_EQ(text("n"), "Title #work\nbody\nfirst\n");

  // The note left the scope between the commit and the read-back.
  const auto leaving =
      service(scopeOf({"work"}), {}, [&] { exec("DELETE FROM note_tag WHERE noteId = 'n'"); });
  error = failure([&] { append(leaving, "second"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error,
            AutomationError(ErrorCode::outOfScope,
                            "The change was saved, but the note is now outside this server's scope",
                            JSONValue(JSONValue::Object{{"committed", JSONValue(true)}})));
  EXPECT_EQ(text("n"), "Title #work\nbody\nfirst\nsecond\n");
}

TEST_F(AutomationTextWriteTest, CommittedErrorsKeepTheirDetailsAndEndWithCommitted) {
  const JSONValue details(
      JSONValue::Object{{"committed", JSONValue(false)}, {"hash", JSONValue("abc1234")}});
  EXPECT_EQ(AutomationService::committedError(AutomationError(ErrorCode::staleHash, "m", details)),
            AutomationError(ErrorCode::staleHash, "m",
                            JSONValue(JSONValue::Object{{"hash", JSONValue("abc1234")},
                                                        {"committed", JSONValue(true)}})));
  EXPECT_EQ(AutomationService::committedError(
                AutomationError(ErrorCode::busy, "m", JSONValue(JSONValue::Array{}))),
            AutomationError(ErrorCode::busy, "m",
                            JSONValue(JSONValue::Object{{"committed", JSONValue(true)}})));
}

TEST_F(AutomationTextWriteTest, EditsAndOverwritesWriteNothingWhenTheyFail) {
  insert("n", "Title\n## A\none\n## B\ntwo\n");
  const std::string stored = text("n");
  // The second find has no match: the first is not written either.
  auto error = failure([&] {
    service().editText(
        kNote,
        {EditSpec{"one", EditAction::replace("1")}, EditSpec{"three", EditAction::replace("3")}},
        std::nullopt, AttachmentConfirmation::forced(false), false);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ErrorCode::notFound);
  // The hash of another section is stale; the section's own hash or the note's is not.
  const NoteSections sections = NoteSections::parse(stored);
  const auto sectionB = sections.targetRange(sections.resolve(SectionAddress::parse("## B")));
  const std::string hashOfB =
      contentHash(std::string_view(stored).substr(sectionB.lower, sectionB.upper - sectionB.lower));
  error = failure([&] {
    service().overwriteText(kNote, "## A\nuno\n", hashOfB, "## A",
                            AttachmentConfirmation::forced(false), false);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ErrorCode::staleHash);
  EXPECT_EQ(text("n"), stored);

  const auto write = service().overwriteText(kNote, "## A\nuno\n", " " + contentHash(stored) + "\n",
                                             "## A", AttachmentConfirmation::forced(false), false);
  EXPECT_EQ(text("n"), "Title\n## A\nuno\n## B\ntwo\n");
  EXPECT_EQ(AutomationService::sectionAfterWrite(write.target, text("n")),
            (OutlineEntry{"## A", 6, 9}));
}

TEST_F(AutomationTextWriteTest, DroppingAnAttachmentLinkNeedsConfirmation) {
  insert("n", "Title\n![](photo.jpg)\n[elsewhere](other.pdf)\n");
  writeFile(paths_.attachmentsURL() / "n" / "photo.jpg", "jpeg");
  const std::string stored = text("n");
  const std::string without = "Title\n";

  auto error = failure([&] {
    service().overwriteText(kNote, without, std::nullopt, std::nullopt,
                            AttachmentConfirmation::forced(false), false);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(
      *error,
      AutomationError(
          ErrorCode::attachmentsRemoved,
          "Attachments would be dropped: photo.jpg. Pass --force to confirm.",
          JSONValue(JSONValue::Object{{"removed", JSONValue(JSONValue::Array{"photo.jpg"})}})));
  EXPECT_EQ(text("n"), stored);
  EXPECT_TRUE(std::filesystem::exists(paths_.attachmentsURL() / "n" / "photo.jpg"));

  // Listing the wrong names is refused too; other.pdf is no attachment of this note.
  error = failure([&] {
    service().overwriteText(kNote, without, std::nullopt, std::nullopt,
                            AttachmentConfirmation::expecting({{"photo.jpg", "other.pdf"}}), false);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ErrorCode::attachmentsRemoved);
  EXPECT_EQ(text("n"), stored);

  service().overwriteText(kNote, without, std::nullopt, std::nullopt,
                          AttachmentConfirmation::expecting({{"PHOTO.JPG"}}), false);
  EXPECT_EQ(text("n"), without);
}

TEST_F(AutomationTextWriteTest, AppendsLandInTheAddressedSection) {
  insert("n", "Title\n## A\none\n## B\ntwo\n");
  const auto write = append(service(), "added", "## A");
  EXPECT_EQ(text("n"), "Title\n## A\none\nadded\n## B\ntwo\n");
  EXPECT_EQ(write.target, NoteSections::Target::section(0));
  EXPECT_NE(write.result.before, write.result.after);
  EXPECT_EQ(write.result.after.modified, at(100));
}

TEST_F(AutomationTextWriteTest, AFailedCleanupLogsTheNoteButNotTheFile) {
  ScopedLogCapture capture;
  AutomationService::logCleanupFailure("diary scan.png", "n-1", "Permission denied");
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, LogLevel::error);
  EXPECT_EQ(entries[0].category, "automation");
  EXPECT_NE(entries[0].message.find("of note n-1 after a failed write"), std::string::npos);
  EXPECT_EQ(entries[0].message.find("diary"), std::string::npos);
}

}  // namespace
}  // namespace kivo
