// Parsing x-callback links, the failure codes, and the callback URLs sent back.

#include <gtest/gtest.h>

#include "automation/xcallback/x_callback_executor.h"
#include "foundation/log.h"
#include "x_callback_fixture.h"

namespace kivo {
namespace {

using Params = std::map<std::string, std::string>;

TEST(XCallbackRequest, ParsesLinksOfEveryAcceptedForm) {
  struct Case {
    std::string url;
    XCallbackAction action;
    Params params;
    std::optional<std::string> success, error, cancel;
  };
  const std::vector<Case> cases{
      {"morvelin://x-callback-url//create/extra?title=Idea&title=Other&x-cancel=kntest://c",
       XCallbackAction::create,
       {{"title", "Idea"}},
       std::nullopt,
       std::nullopt,
       "kntest://c"},
      {"kivonotes://x-callback-url/Tags", XCallbackAction::tags, {}, {}, {}, {}},
      {"KIVONOTES://X-Callback-Url/Open-Note?id=A",
       XCallbackAction::openNote,
       {{"id", "A"}},
       {},
       {},
       {}},
      {"morvelin-dev://x-callback-url/locked", XCallbackAction::locked, {}, {}, {}, {}},
      {"kivonotes-dev://x-callback-url/grab-url", XCallbackAction::grabURL, {}, {}, {}, {}},
      // "+" stays a plus sign; escapes decode to UTF-8; an item without "=" is empty.
      {"kivonotes://x-callback-url/add-text?text=a+b%20c%C3%A4&flag&id=a&id=b",
       XCallbackAction::addText,
       {{"text", "a+b cä"}, {"flag", ""}, {"id", "a"}},
       {},
       {},
       {}},
      // Callback names are exact: capitals stay an ordinary parameter; empty gives no URL.
      {"kivonotes://x-callback-url/search?X-Success=a://b&x-success=&x-error=err://e%3Fq%3D1",
       XCallbackAction::search,
       {{"X-Success", "a://b"}},
       std::nullopt,
       "err://e?q=1",
       {}},
      // A callback value that is no URL is dropped silently.
      {"kivonotes://x-callback-url/today?x-success=a%20b", XCallbackAction::today, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    const XCallbackRequest request = XCallbackRequest::parse(c.url);
    EXPECT_EQ(request.action, c.action) << c.url;
    EXPECT_EQ(request.params, c.params) << c.url;
    EXPECT_EQ(request.success, c.success) << c.url;
    EXPECT_EQ(request.error, c.error) << c.url;
    EXPECT_EQ(request.cancel, c.cancel) << c.url;
  }
}

TEST(XCallbackRequest, RefusesLinksThatAreNotOurs) {
  const std::string notOurs = "Not a kivonotes://x-callback-url/ URL";
  const std::vector<std::pair<std::string, XCallbackFailure>> cases{
      {"https://x-callback-url/create", {1, notOurs}},
      {"kivonotes://elsewhere/create", {1, notOurs}},
      {"kivonotes:x-callback-url/create", {1, notOurs}},
      {"x-callback-url/create", {1, notOurs}},
      {"kivonotes://x-callback-url/create?text=a b", {1, notOurs}},
      {"kivonotes://x-callback-url/create?text=%E2%28", {1, notOurs}},
      {"kivonotes://x-callback-url/create?text=%G1", {1, notOurs}},
      {"", {1, notOurs}},
      {"kivonotes://x-callback-url", {5, "Action not supported: "}},
      {"kivonotes://x-callback-url/", {5, "Action not supported: "}},
      {"kivonotes://x-callback-url/Frobnicate?a=b", {5, "Action not supported: Frobnicate"}},
  };
  for (const auto& [url, expected] : cases) {
    try {
      XCallbackRequest::parse(url);
      ADD_FAILURE() << "parsed: " << url;
    } catch (const XCallbackFailure& failure) {
      EXPECT_EQ(failure, expected) << url;
    }
  }
}

TEST(XCallbackRequest, ActionWordsRoundTripInTableOrder) {
  ASSERT_EQ(allXCallbackActions.size(), 18u);
  EXPECT_EQ(rawValue(allXCallbackActions.front()), "open-note");
  EXPECT_EQ(rawValue(allXCallbackActions.back()), "close-workspace");
  for (XCallbackAction action : allXCallbackActions)
    EXPECT_EQ(xCallbackActionFromRaw(rawValue(action)), action);
  EXPECT_EQ(xCallbackActionFromRaw("Tags"), std::nullopt);
}

TEST(XCallbackFailure, AutomationErrorsMapOntoTheSixCodes) {
  const std::vector<std::pair<ErrorCode, int>> cases{
      {ErrorCode::usage, 1},      {ErrorCode::tagExists, 1},
      {ErrorCode::invalidURL, 1}, {ErrorCode::noteNotFound, 2},
      {ErrorCode::notFound, 2},   {ErrorCode::noteLocked, 3},
      {ErrorCode::readOnly, 3},   {ErrorCode::lockedNotes, 3},
      {ErrorCode::outOfScope, 6}, {ErrorCode::attachmentsRemoved, 6},
      {ErrorCode::busy, 6},       {ErrorCode::internal, 6}};
  for (const auto& [errorCode, expected] : cases) {
    const XCallbackFailure failure(
        AutomationError(errorCode, "words", JSONValue(JSONValue::Object{{"x", JSONValue(1)}})));
    EXPECT_EQ(failure, XCallbackFailure(expected, "words")) << rawValue(errorCode);
  }
  EXPECT_EQ(XCallbackFailure::standardMessage(3), "Note is locked or read-only");
  EXPECT_EQ(XCallbackFailure::standardMessage(5), "Action not supported");
  EXPECT_EQ(XCallbackFailure::standardMessage(0), "The action failed");
  EXPECT_EQ(XCallbackFailure::standardMessage(42), "The action failed");
}

XCallbackRequest withCallbacks(std::optional<std::string> success,
                               std::optional<std::string> error) {
  XCallbackRequest request;
  request.success = std::move(success);
  request.error = std::move(error);
  return request;
}

TEST(XCallbackCallbacks, ValuesAreAppendedPercentEncoded) {
  XCallbackOutcome outcome;
  outcome.success = XCallbackOutcome::Values{{"identifier", "N1"}, {"title", "Ideen & Pläne"}};
  EXPECT_EQ(outcome.callbackURL(withCallbacks("kntest://cb?from=a", std::nullopt)),
            "kntest://cb?from=a&identifier=N1&title=Ideen%20%26%20Pl%C3%A4ne");
  outcome.success = XCallbackOutcome::Values{{"identifier", "ABC"}, {"v", "-._~/+é"}};
  EXPECT_EQ(outcome.callbackURL(withCallbacks("myapp://done", std::nullopt)),
            "myapp://done?identifier=ABC&v=-._~%2F%2B%C3%A9");

  // An empty list opens the URL unchanged; no list sends nothing.
  outcome.success = XCallbackOutcome::Values{};
  EXPECT_EQ(outcome.callbackURL(withCallbacks("myapp://done?src=x#f", std::nullopt)),
            "myapp://done?src=x#f");
  outcome.success.reset();
  EXPECT_EQ(outcome.callbackURL(withCallbacks("myapp://done", "myapp://err")), std::nullopt);
}

TEST(XCallbackCallbacks, ErrorsCarryTheirOwnMessageOnlyWithTheToken) {
  XCallbackOutcome outcome;
  outcome.failure = XCallbackFailure(2, "Note not found: secret title");
  outcome.success = XCallbackOutcome::Values{{"ignored", "x"}};
  const XCallbackRequest request = withCallbacks("app://ok", "app://err");
  EXPECT_EQ(outcome.callbackURL(request), "app://err?errorCode=2&errorMessage=Note%20not%20found");
  outcome.detailedErrors = true;
  EXPECT_EQ(outcome.callbackURL(request),
            "app://err?errorCode=2&errorMessage=Note%20not%20found%3A%20secret%20title");
  // A failure without x-error sends nothing.
  EXPECT_EQ(outcome.callbackURL(withCallbacks("app://ok", std::nullopt)), std::nullopt);
}

TEST(XCallbackCallbacks, RefusedSchemesAreDroppedAndLogged) {
  for (const std::string scheme :
       {"sms", "ftp", "braveapp", "https", "kivonotes", "morvelin-dev", "javascript",
        "x-apple-reminderkit", "itms-apps", "ms-word", "googlechromes", "FaceTime"}) {
    ScopedLogCapture log;
    XCallbackOutcome outcome;
    outcome.success = XCallbackOutcome::Values{{"a", "b"}};
    EXPECT_EQ(outcome.callbackURL(withCallbacks(scheme + "://x", std::nullopt)), std::nullopt)
        << scheme;
    std::string lowered = scheme;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(log.count(LogLevel::error, "callback dropped: scheme " + lowered + " is not allowed"),
              1u)
        << scheme;
  }
  for (const std::string scheme : {"my.app-2", "MyApp+Beta", "kntest"})
    EXPECT_TRUE(isAllowedCallbackScheme(scheme)) << scheme;
  for (const std::string scheme : {"", "2app", "my_app", "äpp", "-app"})
    EXPECT_FALSE(isAllowedCallbackScheme(scheme)) << scheme;
  EXPECT_TRUE(hasInvalidSchemeCharacter("a b"));
  EXPECT_FALSE(hasInvalidSchemeCharacter("a+b-c.d9"));
}

}  // namespace
}  // namespace kivo
