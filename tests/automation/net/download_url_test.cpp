#include "automation/net/download_url.h"

#include <gtest/gtest.h>

#include "automation/base/automation_error.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

AutomationError invalid(const std::string& message) {
  return AutomationError(ErrorCode::invalidURL, message);
}

TEST(ParseAttachmentURL, AcceptsTrimmedHttpsAndRefusesEverythingElse) {
  EXPECT_EQ(parseAttachmentURL("  https://files.example.com/a.pdf\n").absolute,
            "https://files.example.com/a.pdf");
  EXPECT_EQ(parseAttachmentURL("HTTPS://files.example.com/a.pdf").scheme, "https");

  const AutomationError onlyHttps(ErrorCode::usage, "Only https:// URLs are supported");
  const AutomationError refusal = invalid("Refusing to fetch a local or private network address");
  const std::pair<const char*, AutomationError> failures[] = {
      {"http://files.example.com/a.pdf", onlyHttps},
      {"ftp://files.example.com/a.pdf", onlyHttps},
      {" files.example.com/a.pdf", invalid("Invalid URL:  files.example.com/a.pdf")},
      {"not a url", invalid("Invalid URL: not a url")},
      {"https://localhost/a", refusal},
      {"https://127.1/a", refusal},
      {"https://[::1]:8443/a", refusal},
      {"https://192.168.1.10/a", refusal},
  };
  for (const auto& [text, error] : failures)
    EXPECT_EQ(test::errorOf<AutomationError>([&text = text] { parseAttachmentURL(text); }), error)
        << text;
}

TEST(ParseAttachmentURL, LengthIsCheckedBeforeParsingAt2048Bytes) {
  const std::string prefix = "https://files.example.com/";
  const std::string fits = prefix + std::string(2048 - prefix.size(), 'a');
  EXPECT_EQ(parseAttachmentURL(fits).absolute, fits);
  // One byte more fails for its length, also where it would not parse at all.
  EXPECT_EQ(test::errorOf<AutomationError>([&] { parseAttachmentURL(fits + "a"); }),
            invalid("The URL is longer than 2048 bytes (in its encoded form)"));
  EXPECT_EQ(test::errorOf<AutomationError>([&] { parseAttachmentURL("\x01" + fits); }),
            invalid("The URL is longer than 2048 bytes (in its encoded form)"));
}

TEST(DownloadURL, ResolvesRedirectTargetsAgainstTheCurrentURL) {
  const DownloadURL base = *DownloadURL::parse("https://files.example.com:8443/a/b?q=1");
  EXPECT_EQ(base.port, 8443);
  EXPECT_EQ(base.resolving("/c")->absolute, "https://files.example.com:8443/c");
  EXPECT_EQ(base.resolving("d")->absolute, "https://files.example.com:8443/a/d");
  EXPECT_EQ(base.resolving("//other.example/x")->host, "other.example");
  EXPECT_EQ(base.resolving("http://other.example/x")->scheme, "http");
  EXPECT_EQ(DownloadURL::parse("https://files.example.com/")->port, 443);
}

TEST(ContentDispositionFilename, ReadsPlainAndExtendedNames) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"attachment", std::nullopt},
      {"attachment; filename=report.pdf", "report.pdf"},
      {"attachment; FileName = \"a \\\"quoted\\\" name.txt\"", "a \"quoted\" name.txt"},
      {"attachment; filename=\"semi;colon.txt\"; size=3", "semi;colon.txt"},
      {"attachment; filename=plain.txt; filename*=UTF-8''%C3%BCber.txt",
       "\xC3\xBC"
       "ber.txt"},
      {"attachment; filename*=iso-8859-1'en'%E9t%E9.txt", "\xC3\xA9t\xC3\xA9.txt"},
      {"attachment; filename*=UTF-8''broken%2.txt; filename=fallback.txt", "fallback.txt"},
      {"attachment; filename*=UTF-8''%FF.txt; filename=fallback.txt", "fallback.txt"},
      {"attachment; filename*=no-quotes.txt; filename=fallback.txt", "fallback.txt"},
      {"attachment; filename=\"../../etc/passwd\"", "passwd"},
      {"attachment; filename=\"...\"", std::nullopt},
      {"attachment; filename=\".hidden\"", "hidden"},
  };
  for (const auto& [header, name] : cases)
    EXPECT_EQ(contentDispositionFilename(header), name) << header.value_or("(none)");
}

TEST(UrlPathFilename, TakesTheLastDecodedPieceOfThePath) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://files.example.com/docs/My%20Report.pdf", "My Report.pdf"},
      {"https://files.example.com/docs/report.pdf/", "report.pdf"},
      {"https://files.example.com/", std::nullopt},
      {"https://files.example.com/a/%FF.bin", "%FF.bin"},
      {"https://files.example.com/a/..%2F..%2Fsecret", "secret"},
      {"https://files.example.com/a/%2E%2E", std::nullopt},
  };
  for (const auto& [url, name] : cases)
    EXPECT_EQ(urlPathFilename(*DownloadURL::parse(url)), name) << url;
}

TEST(SafeAttachmentFilename, KeepsOneCleanNameOrNone) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"../../x/../notes.txt", "notes.txt"},
      {"C:\\Users\\me\\photo.jpg", "photo.jpg"},
      {". . .", std::nullopt},
      {"\x01\x02\x7F", std::nullopt},
      {"a\tb\x01.txt", "ab.txt"},
      {"  name.txt  ", "name.txt"},
      {"time: 12.txt", "time- 12.txt"},
  };
  for (const auto& [name, safe] : cases)
    EXPECT_EQ(safeAttachmentFilename(name), safe) << name.value_or("(none)");
  const std::string longName = std::string(300, 'n') + ".pdf";
  const std::optional<std::string> shortened = safeAttachmentFilename(longName);
  ASSERT_TRUE(shortened);
  EXPECT_LE(shortened->size(), 200u);
  EXPECT_TRUE(shortened->ends_with(".pdf"));
}

TEST(ByteCountText, WholeMebibytesAreMegabytes) {
  EXPECT_EQ(byteCountText(104'857'600), "100 MB");
  EXPECT_EQ(byteCountText(0), "0 MB");
  EXPECT_EQ(byteCountText(1'048'577), "1048577 bytes");
}

}  // namespace
}  // namespace kivo
