/*
 * Tests the update check from its separate rules up to whole requests. The rule tests call the
 * static functions for versions, addresses, decoding and notes directly. The request tests set an
 * answer on UpdateFeed, run check() with an installed version and compare the outcome, and they
 * count the requests the server recorded to show when nothing was sent. An answer stays in place
 * until the next one replaces it, so the order of the steps in a test matters.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/about/update_feed.h"
#include "parser/url_reference.h"
#include "updates/update_checker.h"
#include "updates/updates_controller.h"

namespace kivo::test {
namespace {

// Has a build but no notes, so decoding it gives notes without a value.
const std::string kRelease =
    R"({"version":"1.2.1","build":346,"url":"https://kivonotes.test/download"})";

// Builds a feed body by joining text, without escaping. The extra part goes in after the url
// value, so it has to bring its own leading comma: ("1", "u", R"(,"notes":7)") gives
// {"version":"1","url":"u","notes":7}.
std::string feedWith(const std::string& version, const std::string& url,
                     const std::string& extra = "") {
  return R"({"version":")" + version + R"(","url":")" + url + "\"" + extra + "}";
}

TEST(UpdateRulesTest, VersionsAreReadAndComparedAsFourComponents) {
  using V = std::vector<std::int64_t>;
  // One to four components of one to six ASCII digits are read: "999999" passes and "1234567" does
  // not. Empty components, prefixes, suffixes, spaces and digits of other scripts refuse the whole
  // text, not just the part concerned. Empty braces stand for no value.
  const std::vector<std::pair<std::string, std::optional<V>>> texts = {{"26", V{26}},
                                                                       {"1.2.3", V{1, 2, 3}},
                                                                       {"1.0.0.1", V{1, 0, 0, 1}},
                                                                       {"999999", V{999999}},
                                                                       {"1.2.3.4.5", {}},
                                                                       {"1..2", {}},
                                                                       {"v1.2", {}},
                                                                       {"1.2-beta", {}},
                                                                       {" 1.2", {}},
                                                                       {"1234567", {}},
                                                                       {"", {}},
                                                                       {"1.2.", {}},
                                                                       {"1.2 (beta)", {}},
                                                                       {"١.٢", {}}};
  for (const auto& [text, expected] : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(UpdateChecker::versionComponents(text), expected);
  }
  // The installed version comes first, the offered one second. Missing components count as zero,
  // so 1.2 equals 1.2.0.0. Components compare as numbers, which puts 1.10 after 1.9, and the first
  // difference decides, so 1.9.9 is not newer than 2.0.
  EXPECT_FALSE(UpdateChecker::isNewer({1, 2}, {1, 2, 0, 0}));
  EXPECT_TRUE(UpdateChecker::isNewer({1, 9}, {1, 10}));
  EXPECT_TRUE(UpdateChecker::isNewer({1, 2}, {1, 2, 1}));
  EXPECT_FALSE(UpdateChecker::isNewer({2, 0}, {1, 9, 9}));
}

TEST(UpdateRulesTest, DownloadPagesAndRedirectsStayOnTheProductsSiteOverHTTPS) {
  // The host must be the domain itself or end in a dot and the domain, in either case of letters;
  // sharing its last or first characters is not enough. The scheme has to be written in lower
  // case, and a port is refused even when it is the default 443, as are a user name, a trailing
  // dot on the host, an empty host and a space.
  const std::vector<std::pair<std::string, bool>> pages = {
      {"https://kivonotes.test/download", true},
      {"https://get.KivoNotes.test/d?x=1#y", true},
      {"https://kivonotes.test:443/download", false},
      {"http://kivonotes.test/download", false},
      {"HTTPS://kivonotes.test/download", false},
      {"https://user@kivonotes.test/download", false},
      {"https://user:pw@kivonotes.test/download", false},
      {"https://evilkivonotes.test/download", false},
      {"https://kivonotes.test.evil.example/", false},
      {"https://kivonotes.test./download", false},
      {"https:///download", false},
      {"kivonotes.test/download", false},
      {"https://kivonotes.test/do wnload", false},
  };
  for (const auto& [url, accepted] : pages) {
    SCOPED_TRACE(url);
    EXPECT_EQ(UpdateChecker::downloadPage(url, kDomain).has_value(), accepted);
  }
  // The feed address is held to more than the domain: another path on the same host is refused,
  // and so is plain http.
  EXPECT_TRUE(UpdateChecker::isFeedAddress(kFeedURL, kDomain));
  EXPECT_FALSE(UpdateChecker::isFeedAddress("https://updates.kivonotes.test/feed.json", kDomain));
  EXPECT_FALSE(UpdateChecker::isFeedAddress("http://updates.kivonotes.test/latest.json", kDomain));

  const std::string from = "https://updates.kivonotes.test/latest.json";
  // A redirect has to stay on the very host it came from, compared without regard to case. This is
  // narrower than the rule for download pages: another subdomain and the bare domain are both
  // refused. If either address is missing, the answer is no.
  EXPECT_TRUE(RedirectGuard::allows(from, "https://UPDATES.kivonotes.test/moved.json"));
  EXPECT_FALSE(RedirectGuard::allows(from, "http://updates.kivonotes.test/moved.json"));
  EXPECT_FALSE(RedirectGuard::allows(from, "https://www.kivonotes.test/latest.json"));
  EXPECT_FALSE(RedirectGuard::allows(from, "https://kivonotes.test/latest.json"));
  EXPECT_FALSE(RedirectGuard::allows(std::nullopt, from));
  EXPECT_FALSE(RedirectGuard::allows(from, std::nullopt));
}

TEST(UpdateRulesTest, TheFeedIsDecodedStrictlyAndItsNotesAreTrimmedAndCut) {
  EXPECT_EQ(LatestRelease::decode(kRelease),
            (LatestRelease{"1.2.1", 346, "https://kivonotes.test/download", std::nullopt}));
  // For the optional build and notes, null means the same as leaving them out, and a key the
  // decoder doesn't know is ignored.
  EXPECT_EQ(LatestRelease::decode(feedWith("1", "u", R"(,"build":null,"notes":null,"x":[1])")),
            (LatestRelease{"1", std::nullopt, "u", std::nullopt}));
  // A wrong type refuses the whole feed even in an optional field. The large build is 2^64 - 1,
  // which does not fit a signed 64-bit integer. The last body is given an explicit length because
  // a string made from the pointer alone would end at the NUL inside the version.
  const std::vector<std::string> refused = {
      feedWith("1", "u", R"(,"build":"346")"),
      feedWith("1", "u", R"(,"build":3.5)"),
      feedWith("1", "u", R"(,"build":18446744073709551615)"),
      feedWith("1", "u", R"(,"notes":7)"),
      R"({"url":"u"})",
      R"({"version":1,"url":"u"})",
      R"({"version":"1"})",
      "[]",
      "not json",
      "",
      std::string("{\"version\":\"1\0\",\"url\":\"u\"}", 27),
  };
  for (const std::string& body : refused) {
    SCOPED_TRACE(body);
    EXPECT_THROW(LatestRelease::decode(body), LatestRelease::DecodeError);
  }

  // The no-break space is trimmed like other white space, and notes with nothing left count as no
  // notes.
  EXPECT_EQ(UpdateChecker::shownNotes(" \n\t\u00a0 "), std::nullopt);
  EXPECT_EQ(UpdateChecker::shownNotes(std::nullopt), std::nullopt);
  EXPECT_EQ(UpdateChecker::shownNotes("\n  Fixes.\n"), "Fixes.");
  std::string long_;
  for (int i = 0; i < 1000; ++i) long_ += "e\u0301";  // one character, two scalars
  const std::optional<std::string> cut = UpdateChecker::shownNotes(long_);
  ASSERT_TRUE(cut);
  // The limit is 400 characters as a reader sees them. Each pair takes 3 bytes in UTF-8, so 1200
  // bytes remain; counting scalars would leave 600, and counting bytes could split a pair.
  EXPECT_EQ(cut->size(), 400 * std::string("e\u0301").size());
}

// Hands the checker a body as if the network had.
class BodyFetcher final : public UpdateFetching {
 public:
  explicit BodyFetcher(std::string body) : body_(std::move(body)) {}
  // Gives the same body for any address and applies no size limit, which lets a body far above
  // maxBodyBytes reach the checker.
  std::string fetch(const std::string&) override { return body_; }

 private:
  std::string body_;
};

TEST(UpdateRulesTest, HugeNotesAreCutWithoutReadingThemWhole) {
  // The \n sits in a raw string, so it reaches the decoder as a JSON escape; a real line break
  // inside a JSON string would be refused.
  const std::string body = feedWith("1.3", "https://kivonotes.test/d",
                                    R"(,"notes":"\n )" + std::string(10'000'000, 'x') + "\"");
  const UpdateChecker checker{std::make_shared<BodyFetcher>(body), kFeedURL, kDomain};
  const UpdateOutcome outcome = checker.check("1.2");
  EXPECT_EQ(outcome.kind, UpdateOutcome::Kind::updateAvailable);
  // The leading line break and space are dropped before counting, so they take nothing from the
  // 400.
  EXPECT_EQ(outcome.notes, std::string(400, 'x'));
  // One character, then only white space: the white space goes, nothing else.
  EXPECT_EQ(UpdateChecker::shownNotes("a" + std::string(5000, ' ')), "a");
}

TEST(UpdateCheckTest, TheLoopbackFeedGivesEachOutcomeWithOneCleanRequest) {
  // Owns the server, so it has to outlive the requests made by the checker.
  UpdateFeed feed;
  const UpdateChecker checker = feed.checker();
  feed.answer(kRelease);
  // The outcome carries the offered version, the installed one, the page and the notes. The build
  // in the feed is not part of it.
  EXPECT_EQ(checker.check("1.2"),
            UpdateOutcome::updateAvailable("1.2.1", "1.2", "https://kivonotes.test/download", {}));
  ASSERT_EQ(feed.server().requests().size(), 1u);
  const std::string head = feed.server().requests().front();
  EXPECT_TRUE(head.starts_with("GET /latest.json HTTP/1.1\r\n")) << head;
  // Header names may be written in either case, so the request is lowercased before the search.
  for (const char* header : {"cookie:", "authorization:"})
    EXPECT_EQ(asciiLowercased(head).find(header), std::string::npos) << head;

  // Equal once padded with zeros, so there is no update, and the outcome names the installed
  // version as it was passed in.
  feed.answer(feedWith("1.2.0", "https://kivonotes.test/download"));
  EXPECT_EQ(checker.check("1.2"), UpdateOutcome::upToDate("1.2"));
  feed.answer(feedWith("1.9.9", "https://kivonotes.test/download"));
  EXPECT_EQ(checker.check("2.0"), UpdateOutcome::upToDate("2.0"));
  feed.answer(feedWith("1.3", "https://kivonotes.test/d", R"(,"notes":"  Faster.\n")"));
  EXPECT_EQ(checker.check("1.2").notes, "Faster.");

  // A same-host redirect is followed.
  feed.moved(kRelease);
  // The relative address resolves against the feed's own, giving "/moved.json" on the same host,
  // which the redirect rule allows. The body for it has to be set beforehand.
  feed.answer({302, {{"Location", "/moved.json"}}, "", 0, true, false, false});
  EXPECT_EQ(checker.check("1.2").kind, UpdateOutcome::Kind::updateAvailable);
}

TEST(UpdateCheckTest, EveryUnusableAnswerEndsUnreadableAndTheRestAsTheirCause) {
  UpdateFeed feed;
  const UpdateChecker checker = feed.checker();
  std::string exact = R"({"version":"1.2.1","url":"https://kivonotes.test/d"})";
  // Pads the body to the exact limit with spaces, which JSON permits after the closing brace, so
  // the size grows while the content stays valid.
  exact.append(UpdateFetching::maxBodyBytes - exact.size(), ' ');
  feed.answer(exact);
  EXPECT_EQ(checker.check("1.2").kind, UpdateOutcome::Kind::updateAvailable)
      << "65,536 bytes are read";

  using Response = TLSTestServer::Response;
  // Each row differs from a usable answer in the way its label says. The page is judged even when
  // the version is not newer: 1.0 with an http page ends unreadable and not up to date. One space
  // more than the limit refuses a body that was read above. In the loop, the target is the address
  // that gives this same redirect, so no body is ever reached.
  const std::vector<std::pair<const char*, Response>> refused = {
      {"port", {200, {}, feedWith("1.2.1", "https://kivonotes.test:443/d"), 0, true}},
      {"http", {200, {}, feedWith("1.2.1", "http://kivonotes.test/d"), 0, true}},
      {"user name", {200, {}, feedWith("1.2.1", "https://me@kivonotes.test/d"), 0, true}},
      {"other host", {200, {}, feedWith("1.2.1", "https://evilkivonotes.test/d"), 0, true}},
      {"old version, bad page", {200, {}, feedWith("1.0", "http://kivonotes.test/d"), 0, true}},
      {"build as text",
       {200, {}, feedWith("1.2.1", "https://kivonotes.test/d", R"(,"build":"3")"), 0, true}},
      {"five components", {200, {}, feedWith("1.2.1.0.1", "https://kivonotes.test/d"), 0, true}},
      {"one byte too many", {200, {}, exact + " ", 0, true}},
      {"too many without a length", {200, {}, exact, 1, false}},
      {"status", {404, {}, "", 0, true}},
      {"to http", {302, {{"Location", "http://updates.kivonotes.test/moved.json"}}, "", 0, true}},
      {"to another host",
       {301, {{"Location", "https://www.kivonotes.test/moved.json"}}, "", 0, true}},
      {"redirect loop", {302, {{"Location", "/latest.json"}}, "", 0, true}},
  };
  for (const auto& [what, response] : refused) {
    SCOPED_TRACE(what);
    feed.answer(response);
    EXPECT_EQ(checker.check("1.2"), UpdateOutcome::couldNotCheck(UpdateFailure::unreadableAnswer));
  }

  // Taken after the requests above, so an unchanged count later proves that nothing further
  // reached the server.
  const std::size_t before = feed.server().requests().size();
  // An installed version that can't be read, or isn't known, ends the check before the feed is
  // asked, as there would be nothing to compare with.
  for (const std::optional<std::string>& installed :
       {std::optional<std::string>("1.2 (beta)"), std::optional<std::string>()})
    EXPECT_EQ(checker.check(installed),
              UpdateOutcome::couldNotCheck(UpdateFailure::installedVersionUnknown));
  // These break one rule apiece: the scheme, the domain and the path. They are refused before a
  // request, yet reported like an unusable answer.
  for (const char* endpoint :
       {"http://updates.kivonotes.test/latest.json", "https://updates.elsewhere.test/latest.json",
        "https://updates.kivonotes.test/other.json"})
    EXPECT_EQ((UpdateChecker{feed.fetcher(), endpoint, kDomain}.check("1.2")),
              UpdateOutcome::couldNotCheck(UpdateFailure::unreadableAnswer));
  EXPECT_EQ(feed.server().requests().size(), before) << "none of these asks anything";

  // A port nothing listens on.
  const int closed = [] {
    // Binding reserves a port without listen() being called, and closing the socket gives it up,
    // so a connection there is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname() then writes the
    // chosen number back into this structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network byte order and has to be turned round before use as a number.
    return static_cast<int>(ntohs(address.sin_port));
  }();
  // The fetcher goes to this port instead of the server's, with the rest of its set-up unchanged.
  const UpdateOutcome unreachable = feed.checker(closed).check("1.2");
  EXPECT_EQ(unreachable, UpdateOutcome::couldNotCheck(UpdateFailure::unreachable));
  // The message names the product's domain, not the feed's host that was asked.
  EXPECT_EQ(UpdateAlertContent(unreachable, kDomain).message,
            "Kivo Notes could not reach kivonotes.test. Check your internet connection and try "
            "again.");

  // Production refuses the loopback address the name resolves to.
  auto production = feed.fetcher();
  production->loopback.reset();
  EXPECT_EQ((UpdateChecker{production, kFeedURL, kDomain}.check("1.2")),
            UpdateOutcome::couldNotCheck(UpdateFailure::unreachable));
  // Still the earlier count, so the refusal comes without a request to the server, though it is
  // running.
  EXPECT_EQ(feed.server().requests().size(), before);
}

}  // namespace
}  // namespace kivo::test
