#include "copyas/rich_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/copyas/rtf_text.h"
#include "foundation/log.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using Kind = RichText::Failure::Kind;

// Restores the converter's settings after a test changed them.
class RichTextTest : public ::testing::Test {
 protected:
  void TearDown() override { RichText::converter() = RichText::Converter{}; }

  static std::optional<Kind> failureOf(const std::string& html, std::string* rtf = nullptr) {
    try {
      std::string result = RichText::rtf(html);
      if (rtf) *rtf = std::move(result);
      return std::nullopt;
    } catch (const RichText::Failure& failure) {
      return failure.kind();
    }
  }
};

TEST_F(RichTextTest, FailuresHaveTheirSentences) {
  EXPECT_STREQ(RichText::Failure(Kind::notHTML).what(),
               "the note could not be converted to rich text");
  EXPECT_STREQ(RichText::Failure(Kind::rtfFailed).what(),
               "the rich text could not be written as RTF");
  EXPECT_STREQ(RichText::Failure(Kind::converterMissing).what(),
               "rich text needs pandoc, which is not installed");
  EXPECT_EQ(RichText::Failure(Kind::notHTML), RichText::Failure(Kind::notHTML));
  EXPECT_FALSE(RichText::Failure(Kind::notHTML) == RichText::Failure(Kind::rtfFailed));
}

TEST_F(RichTextTest, PageWrapsTheFragmentUnchanged) {
  EXPECT_EQ(RichText::page("  <p>a &amp; b</p>\n"),
            "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
            "  <p>a &amp; b</p>\n</body></html>");
}

TEST_F(RichTextTest, JoinedNotesBecomeOneDocumentWithAccentsAndBold) {
  std::string rtf;
  ASSERT_EQ(failureOf("<p>Caf\xC3\xA9s first</p>\n<hr>\n<p>second <strong>loud</strong></p>", &rtf),
            std::nullopt);
  EXPECT_EQ(rtf.rfind("{\\rtf1", 0), 0u);
  const std::string plain = testing::rtfAsPlainText(rtf);
  // pandoc's own reader drops the character after an escaped one, so the words are found apart.
  EXPECT_NE(plain.find("Caf\xC3\xA9"), std::string::npos) << plain;
  EXPECT_NE(plain.find("first"), std::string::npos) << plain;
  EXPECT_NE(plain.find("second loud"), std::string::npos) << plain;
  EXPECT_NE(testing::rtfAsMarkdown(rtf).find("**loud**"), std::string::npos);
}

// How the converter's end maps to the two failures, and what is logged of it.
TEST_F(RichTextTest, ConverterEndsMapToFailuresAndLogNoNoteText) {
  struct Case {
    const char* name;
    QString program;
    QStringList arguments;
    Kind expected;
    const char* logged;
    // Long enough for a busy machine to start and end the others: only the time-out runs into it.
    std::chrono::milliseconds limit = 120s;
  };
  const std::vector<Case> cases = {
      {"parse error", "sh", {"-c", "cat >/dev/null; exit 64"}, Kind::notHTML, "exit status 64"},
      {"other error", "sh", {"-c", "cat >/dev/null; exit 1"}, Kind::rtfFailed, "exit status 1"},
      {"crash", "sh", {"-c", "cat >/dev/null; kill -9 $$"}, Kind::rtfFailed, "crashed"},
      {"missing", "/nonexistent/pandoc", {}, Kind::converterMissing, "could not start"},
      {"not on the PATH", "kivo-no-such-converter", {}, Kind::converterMissing,
       "could not start"},
      // A converter that never ends by itself: the call returns only by its limit.
      {"time-out", "sh", {"-c", "cat >/dev/null; exec sleep 100000"}, Kind::rtfFailed,
       "longer than", 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RichText::converter() = {c.program, c.arguments, c.limit};
    ScopedLogCapture log;
    EXPECT_EQ(failureOf("<p>secret-words</p>"), c.expected);
    EXPECT_EQ(log.count(LogLevel::error, c.logged), 1u);
    for (const auto& entry : log.entries())
      EXPECT_EQ(entry.message.find("secret-words"), std::string::npos) << entry.message;
  }
}

// Rendered HTML comes from notes; whatever it holds gives RTF or a failure within the limit.
TEST_F(RichTextTest, OutsideInputGivesRTFOrAFailureWithinTheLimit) {
  struct Case {
    const char* name;
    std::string html;
    std::optional<std::string> words;  // the RTF must read back to these; none: it may fail
  };
  std::string nested;
  while (nested.size() < 1024 * 1024) nested += "<ul><li>deeper";
  std::string wide = "<ul>";
  while (wide.size() < 64 * 1024) wide += "<li>item</li>";
  const std::vector<Case> cases = {
      {"unclosed tags", "<p><b>bold <i>slanted <ul><li>open item", "open item"},
      {"stray closing tags", "</p></div></li>text after</b>", "text after"},
      {"control characters", std::string("<p>a\x01\x02\x1b\x7f") + '\0' + "b end</p>", "end"},
      {"not UTF-8", "<p>\xFF\xFE latin</p>", "latin"},
      {"script and comments", "<script>alert(1)</script><!-- <p>x --><p>kept</p>", "kept"},
      {"file and network images",
       "<img src=\"file:///etc/passwd\"><img src=\"http://127.0.0.1/x\">"
       "<img src=\"morvelin-asset://a/b.png\"><p>pictures</p>",
       "pictures"},
      {"a wide list", wide, "item"},
      {"1 MiB of nested lists", nested, std::nullopt},
  };
  RichText::converter().timeLimit = 10s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rtf;
    const auto start = std::chrono::steady_clock::now();
    const std::optional<Kind> failure = failureOf(c.html, &rtf);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    if (c.words) {
      ASSERT_EQ(failure, std::nullopt);
      EXPECT_NE(testing::rtfAsPlainText(rtf).find(*c.words), std::string::npos);
      EXPECT_EQ(rtf.find("root:"), std::string::npos);
    } else if (!failure) {
      EXPECT_EQ(rtf.rfind("{\\rtf1", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace kivo
