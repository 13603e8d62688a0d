// Adding, deleting and finding attachments through the service: one stored file per add however
// often the write is retried, none left behind by a failed write, and downloads checked before
// and after the fetch.

#include <filesystem>

#include "automation_service_fixture.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::AutomationServiceTest;

const NoteSelector kNote = NoteSelector::id("n");

// Answers every fetch with the body and name it was given, counting the calls.
class ScriptedFetcher final : public URLFetcher {
 public:
  Result result;
  int calls = 0;
  Result fetch(const std::string&) override {
    ++calls;
    return result;
  }
};

class AutomationAttachmentTest : public AutomationServiceTest {
 protected:
  AutomationAttachmentTest() { insert("n", "Title\nbody\n"); }

  AutomationService attachmentService(AutomationService::BeforeCommit before = {}) {
    AutomationContext context;
    context.now = [] { return at(100); };
    context.maxAttachmentBytes = 8;
    context.fetcher = fetcher_;
    return AutomationService(AutomationLibrary{paths_, db_, store_}, std::move(context), {},
                             std::move(before));
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(paths_.attachmentsURL() / "n", error))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static DownloadURL url(const char* text) { return *DownloadURL::parse(text); }

  std::shared_ptr<ScriptedFetcher> fetcher_ = std::make_shared<ScriptedFetcher>();
};

TEST_F(AutomationAttachmentTest, ALostRevisionRaceStoresAndLinksTheFileOnce) {
  const auto racing = attachmentService([&](std::int64_t attempt) {
    if (attempt == 0) otherWriter("n", "Title\nbody\nother\n");
  });
  racing.addAttachment(kNote, "bytes", "photo.jpg", false);
  EXPECT_EQ(files(), std::vector<std::string>{"photo.jpg"});
  EXPECT_EQ(text("n"), "Title\nbody\nother\n![](photo.jpg)\n");
}

TEST_F(AutomationAttachmentTest, AWriteThatFailsBeforeItsCommitTakesTheFileAway) {
  const auto failing = attachmentService(
      [](std::int64_t) { throw AutomationError(ErrorCode::busy, "refused for the test"); });
  const auto error = failure([&] { failing.addAttachment(kNote, "bytes", "photo.jpg", false); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "refused for the test");
  EXPECT_EQ(files(), std::vector<std::string>{});
  EXPECT_EQ(text("n"), "Title\nbody\n");
  // Nothing is stored for data above the limit either.
  const auto tooLarge =
      failure([&] { attachmentService().addAttachment(kNote, "123456789", "a.bin", false); });
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(tooLarge->message(), "Attachment is larger than 8 bytes");
  EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(AutomationAttachmentTest, DownloadsAreCheckedBeforeAndAfterTheFetch) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> suggested;
    std::optional<std::string> filename;
    std::optional<AutomationError> error;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", "12345678", "a.bin", std::nullopt, std::nullopt},
      {"one byte more", "123456789", "b.bin", std::nullopt,
       AutomationError(ErrorCode::fetchFailed, "Could not fetch the URL (larger than 8 bytes)")},
      {"empty", "", "c.bin", std::nullopt,
       AutomationError(ErrorCode::fetchFailed, "Could not fetch the URL (empty response)")},
      {"no name anywhere", "x", std::nullopt, std::nullopt,
       AutomationError(ErrorCode::invalidURL,
                       "Could not tell a filename from the URL; use --filename")},
      {"the caller's name wins", "y", "ignored.bin", "chosen.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fetcher_->result = {std::vector<std::uint8_t>(c.body.begin(), c.body.end()), c.suggested};
    std::optional<AutomationError> error;
    try {
      attachmentService().addAttachmentFromURL(kNote, url("https://example.com/"), c.filename,
                                               false);
    } catch (const AutomationError& thrown) {
      error = thrown;
    }
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"a.bin", "chosen.txt"}));
  EXPECT_EQ(text("n"),
            "Title\nbody\n[a.bin](a.bin)<!-- {\"embed\":\"true\"} -->\n"
            "[chosen.txt](chosen.txt)<!-- {\"embed\":\"true\"} -->\n");

  // A note that cannot take the file is refused before anything is downloaded.
  makeReadOnly("n");
  const int calls = fetcher_->calls;
  const auto readOnly = failure([&] {
    attachmentService().addAttachmentFromURL(kNote, url("https://example.com/d.bin"), {}, false);
  });
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(readOnly->code(), ErrorCode::readOnly);
  EXPECT_EQ(fetcher_->calls, calls);
}

TEST_F(AutomationAttachmentTest, ListsAndFindsOnlyLinkedFilesOfTheNote) {
  const auto service = attachmentService();
  service.addAttachment(kNote, "one", "a.png", false);
  service.addAttachment(kNote, "three", "b.pdf", false);
  exec("UPDATE note SET text = text || '![](A.PNG)\n![](missing.png)\n' WHERE id = 'n'");
  EXPECT_EQ(service.attachmentFiles(kNote),
            (std::vector<AutomationService::AttachmentFile>{{"a.png", 3}, {"b.pdf", 5}}));
  EXPECT_EQ(service.attachmentFileURL(kNote, "B.PDF"), paths_.attachmentsURL() / "n" / "b.pdf");
  const auto missing = failure([&] { service.attachmentFileURL(kNote, "missing.png"); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing,
            AutomationError(ErrorCode::attachmentNotFound, "Attachment not found: missing.png"));
  lock("n");
  const auto locked = failure([&] { service.attachmentFiles(kNote); });
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->code(), ErrorCode::noteLocked);
}

}  // namespace
}  // namespace kivo
