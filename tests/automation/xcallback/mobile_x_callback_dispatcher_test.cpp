// The direct x-callback dispatcher: links, callbacks, the token rule, the access check and the
// readers every action shares.

#include "foundation/base64.h"
#include "mobile_x_callback_fixture.h"

namespace kivo {
namespace {

using test::FailureKind;
using test::link;
using test::MobileXCallbackTest;

std::optional<FailureKind> parseFailure(const std::string& url) {
  try {
    MobileXCallbackRequest::parse(url);
  } catch (const MobileXCallbackFailure& failure) {
    return failure.kind();
  }
  return std::nullopt;
}

TEST(MobileXCallbackRequestTest, OnlyWellFormedLinksOfThisApplicationParse) {
  const struct {
    std::string url;
    bool parses;
  } cases[] = {
      {"kivonotes://x-callback-url/open-note?id=a", true},
      {"KIVONOTES://x-callback-url/open-note?id=a", true},
      {"morvelin-dev://x-callback-url/open-note", true},
      {"kivonotes://X-callback-url/open-note", false},
      {"other://x-callback-url/open-note", false},
      {"kivonotes://x-callback-url/open-note?id=a&id=b", false},
      {"kivonotes://x-callback-url:80/open-note", false},
      {"kivonotes://me@x-callback-url/open-note", false},
      {"kivonotes://x-callback-url/open-note#top", false},
      {"kivonotes://x-callback-url/open-note?selected=YES", false},
      {"kivonotes://x-callback-url/open-note?wait=maybe", false},
      {"kivonotes://x-callback-url/open-note?x-success=", false},
      {"kivonotes://x-callback-url/open-note?x-success=javascript%3Aalert(1)", false},
      {"kivonotes://x-callback-url/open-note?x-success=app%3A%2F%2Fu%3Ap%40host", false},
      {"kivonotes://x-callback-url/open-note?x-error=kivonotes%3A%2F%2Fx", false},
      {"kivonotes://x-callback-url/open-note?x-success=bear%3A%2F%2Fx", false},
      // A web page would learn the values: the executor's rule keeps callbacks off the web.
      {"kivonotes://x-callback-url/open-note?x-success=https%3A%2F%2Fexample.com", false},
      {"kivonotes://x-callback-url/open-note?x-success=shortcuts%3A%2F%2Fdone", true},
  };
  for (const auto& c : cases) {
    const std::optional<FailureKind> failure = parseFailure(c.url);
    if (c.parses) {
      EXPECT_EQ(failure, std::nullopt) << c.url;
    } else {
      EXPECT_EQ(failure, FailureKind::invalidRequest) << c.url;
    }
  }
  const MobileXCallbackRequest request = MobileXCallbackRequest::parse(
      "kivonotes://x-callback-url/Open%20Note/x/?a=1+2&b&x-success=shortcuts%3A%2F%2Fok");
  EXPECT_EQ(request.action, "Open Note/x/");
  EXPECT_EQ(request.parameters, (MobileXCallbackRequest::Parameters{
                                    {"a", "1+2"}, {"b", ""}, {"x-success", "shortcuts://ok"}}));
  EXPECT_EQ(request.success, "shortcuts://ok");
  EXPECT_EQ(request.failure, std::nullopt);
  EXPECT_TRUE(MobileXCallbackRequest::parse(link("x?pin=yes")).flag("pin"));
  EXPECT_FALSE(MobileXCallbackRequest::parse(link("x?pin=no")).flag("pin"));
  EXPECT_FALSE(MobileXCallbackRequest::parse(link("x?other=yes")).flag("pin"));
}

TEST(MobileXCallbackRequestTest, CallbackURLsReplaceTheItemsOfTheirValuesInKeyOrder) {
  EXPECT_EQ(MobileXCallbackDispatcher::callbackURL("app://done?a=1&b=2", {{"c", "y"}, {"a", "x"}}),
            "app://done?b=2&a=x&c=y");
  EXPECT_EQ(MobileXCallbackDispatcher::callbackURL("app://done", {{"note", "a b&c"}}),
            "app://done?note=a%20b%26c");
  EXPECT_EQ(MobileXCallbackDispatcher::callbackURL("app://done?keep=%20", {}),
            "app://done?keep=%20");
  EXPECT_EQ(MobileXCallbackDispatcher::callbackURL(std::nullopt, {{"a", "x"}}), std::nullopt);
  EXPECT_EQ(MobileXCallbackDispatcher::callbackURL("not a url", {{"a", "x"}}), std::nullopt);
}

TEST(MobileXCallbackRequestTest, JSONTextSortsKeysAndEscapesSlashes) {
  EXPECT_EQ(MobileXCallbackDispatcher::jsonText(
                JSONValue(JSONValue::Object{{"b", JSONValue(true)}, {"a", JSONValue("x/y")}})),
            R"({"a":"x\/y","b":true})");
}

TEST_F(MobileXCallbackTest, TheTokenRuleAndTheAccessCheckComeBeforeTheAction) {
  const std::string tokenLink = link("open-note?title=T&token=");
  const struct {
    std::string url;
    std::optional<std::string> expected;
    bool access;
    std::optional<FailureKind> failure;
  } cases[] = {
      // A given token needs an expected, non-empty one that it equals.
      {tokenLink + "anything", std::nullopt, true, FailureKind::unauthorized},
      {tokenLink, std::nullopt, true, FailureKind::unauthorized},
      {tokenLink, std::string(), true, FailureKind::unauthorized},
      {tokenLink + "wrong", std::string(kToken), true, FailureKind::unauthorized},
      // A wrong token is refused before the access check.
      {tokenLink + "wrong", std::string(kToken), false, FailureKind::unauthorized},
      {link("tags"), std::string(kToken), true, FailureKind::unauthorized},
      {link("open-note?selected=yes"), std::string(kToken), true, FailureKind::unauthorized},
      // Without access even a word outside the table is refused as locked.
      {link("no-such-action"), std::string(kToken), false, FailureKind::locked},
      {link("tags?token=") + kToken, std::string(kToken), false, FailureKind::locked},
      {link("no-such-action"), std::string(kToken), true, FailureKind::invalidRequest},
      {link("open-note/?title=T"), std::string(kToken), true, FailureKind::invalidRequest},
      {link("tags?token=") + kToken, std::string(kToken), true, std::nullopt},
      {link("open-note?title=T"), std::nullopt, true, std::nullopt},
  };
  insert("t", "# T");
  for (const auto& c : cases) {
    expected_ = c.expected;
    access_ = c.access;
    const auto failure = failureOf(c.url);
    EXPECT_EQ(failure ? std::optional(failure->kind()) : std::nullopt, c.failure) << c.url;
  }
  EXPECT_TRUE(MobileXCallbackDispatcher::authorize(
      MobileXCallbackRequest::parse(link("tags?token=") + kToken), std::string(kToken)));
  EXPECT_FALSE(MobileXCallbackDispatcher::authorize(MobileXCallbackRequest::parse(link("create")),
                                                    std::string(kToken)));
}

TEST_F(MobileXCallbackTest, NotesAreFoundBySelectionIdentifierOrTitle) {
  insert("old", "# Plans", at(10));
  insert("new", "# plans", at(20));
  exec("UPDATE note SET modifiedAt = ? WHERE id = 'old'", at(10));
  exec("UPDATE note SET modifiedAt = ? WHERE id = 'new'", at(20));
  store_.trash({"new"}, at(30));
  exec("UPDATE note SET modifiedAt = ? WHERE id = 'new'", at(20));
  insert("locked", "# Secret");
  lock("locked");
  const auto resolved = [&](const std::string& query) {
    return dispatcher().resolveNote(MobileXCallbackRequest::parse(link("open-note?" + query)),
                                    selected_);
  };
  // The newest note of the title wins, trashed or not, unless trashed notes are left out.
  EXPECT_EQ(resolved("title=PLANS").id, "new");
  EXPECT_EQ(resolved("title=Plans&exclude_trashed=yes").id, "old");
  EXPECT_EQ(resolved("id=new").id, "new");
  EXPECT_EQ(resolved("id=&title=Plans&exclude_trashed=yes").id, "old");
  selected_ = "old";
  EXPECT_EQ(resolved("selected=yes&id=new").id, "old");

  const struct {
    std::string query;
    std::optional<std::string> selected;
    FailureKind kind;
    std::string parameter;
  } refusals[] = {
      {"id=new&exclude_trashed=yes", std::nullopt, FailureKind::missingNote, ""},
      {"title=Nothing", std::nullopt, FailureKind::missingNote, ""},
      {"title=", std::nullopt, FailureKind::missingParameter, "title"},
      {"", std::nullopt, FailureKind::missingParameter, "title"},
      {"selected=yes", std::nullopt, FailureKind::missingNote, ""},
      {"id=locked", std::nullopt, FailureKind::locked, ""},
      {"title=Secret", std::nullopt, FailureKind::locked, ""},
  };
  for (const auto& r : refusals) {
    selected_ = r.selected;
    const auto failure = failureOf([&] { resolved(r.query); });
    ASSERT_TRUE(failure) << r.query;
    EXPECT_EQ(failure->kind(), r.kind) << r.query;
    EXPECT_EQ(failure->parameter(), r.parameter) << r.query;
  }
  // A missing identifier is the automation lookup's own error.
  EXPECT_THROW(resolved("id=missing"), AutomationError);
}

TEST(MobileXCallbackReadersTest, FileTagAndHeadingParameters) {
  using P = MobileXCallbackRequest::Parameters;
  const auto fileFailure = [](const P& p) -> std::optional<MobileXCallbackFailure> {
    try {
      MobileXCallbackDispatcher::fileParameter(p);
    } catch (const MobileXCallbackFailure& failure) {
      return failure;
    }
    return std::nullopt;
  };
  EXPECT_EQ(MobileXCallbackDispatcher::fileParameter({}), std::nullopt);
  const auto file =
      MobileXCallbackDispatcher::fileParameter({{"file", "aGk="}, {"filename", "a b.txt"}});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content, "hi");
  EXPECT_EQ(file->name, "a b.txt");
  EXPECT_EQ(fileFailure({{"file", "aGk="}}), MobileXCallbackFailure::missingParameter("filename"));
  EXPECT_EQ(fileFailure({{"filename", "a.txt"}}), MobileXCallbackFailure::missingParameter("file"));
  for (const P& p :
       {P{{"file", "aGk="}, {"filename", "a/b"}}, P{{"file", "aGk="}, {"filename", "a\\b"}},
        P{{"file", "aGk="}, {"filename", "."}}, P{{"file", "aGk="}, {"filename", ".."}},
        P{{"file", "aGk=\n"}, {"filename", "a"}}, P{{"file", "a*k="}, {"filename", "a"}}})
    EXPECT_EQ(fileFailure(p), MobileXCallbackFailure(FailureKind::invalidRequest))
        << p.at("filename");
  // 50 MiB is the most a link may carry.
  const std::string limit(MobileXCallbackDispatcher::maxFileBytes, 'x');
  EXPECT_EQ(
      MobileXCallbackDispatcher::fileParameter({{"file", base64Encode(limit)}, {"filename", "big"}})
          ->content.size(),
      limit.size());
  EXPECT_EQ(fileFailure({{"file", base64Encode(limit + "x")}, {"filename", "big"}}),
            MobileXCallbackFailure(FailureKind::invalidRequest));

  EXPECT_EQ(MobileXCallbackDispatcher::tagList({{"tags", "work,,Home/ Garden ,"}}),
            (std::vector<std::string>{"work", "Home/Garden"}));
  EXPECT_THROW(MobileXCallbackDispatcher::tagList({{"tags", "ok, "}}), StoreError);

  const NoteSections sections = NoteSections::parse("# Title\ntext\n## Next Steps ##\nmore\n");
  EXPECT_EQ(MobileXCallbackDispatcher::headerIndex("next  steps", sections), 1u);
  EXPECT_EQ(MobileXCallbackDispatcher::headerIndex("TITLE", sections), 0u);
  try {
    MobileXCallbackDispatcher::headerIndex("Missing", sections);
    ADD_FAILURE() << "found a missing heading";
  } catch (const MobileXCallbackFailure& failure) {
    EXPECT_EQ(failure.kind(), FailureKind::missingHeader);
  }
}

TEST(MobileXCallbackReadersTest, RelativeLinksOfAPageBecomeAbsolute) {
  const std::string html =
      "<a href='#top'>t</a><img src='img.png'><a HREF = \"https://other.org/x\">o</a>"
      "<link href=\"/style.css\"><a xsrc='keep'>k</a><img src=\"mixed'>";
  EXPECT_EQ(MobileXCallbackDispatcher::absolutizeHTML(html, "https://example.com/b/c.html"),
            "<a href='#top'>t</a><img src='https://example.com/b/img.png'>"
            "<a HREF = \"https://other.org/x\">o</a><link href=\"https://example.com/style.css\">"
            "<a xsrc='keep'>k</a><img src=\"mixed'>");
  EXPECT_EQ(MobileXCallbackDispatcher::absolutizeHTML(html, std::nullopt), html);
  for (const char* base : {"ftp://example.com/", "file:///tmp/page.html", "not a url"}) {
    try {
      MobileXCallbackDispatcher::absolutizeHTML(html, std::string(base));
      ADD_FAILURE() << base;
    } catch (const MobileXCallbackFailure& failure) {
      EXPECT_EQ(failure.kind(), FailureKind::invalidRequest) << base;
    }
  }
}

}  // namespace
}  // namespace kivo
