// The automation token and the rule that guards reading notes back and changing them.

#include <regex>

#include "attachments/attachment_markdown.h"
#include "attachments/attachment_store.h"
#include "x_callback_fixture.h"

namespace kivo {
namespace {

using test::XCallbackTest;

TEST_F(XCallbackTest, CurrentMakesOneTokenAndKeepsIt) {
  const std::string first = token();
  EXPECT_TRUE(std::regex_match(first, std::regex("^[0-9A-F]{6}-[0-9A-F]{6}-[0-9A-F]{6}$")))
      << first;
  EXPECT_EQ(*scalar<std::string>("SELECT value FROM setting WHERE key='automationToken'"),
            "\"" + first + "\"");
  EXPECT_EQ(token(), first);

  const std::string second = AutomationToken::regenerate(Settings(db_));
  EXPECT_NE(second, first);
  EXPECT_EQ(token(), second);
  EXPECT_EQ(code(run("kivonotes://x-callback-url/tags?token=" + first)), 4);
  EXPECT_EQ(code(run("kivonotes://x-callback-url/tags?token=" + second)), 0);

  // A value written by hand is kept and compared as it stands.
  Settings(db_).set(SettingKeys::automationToken, std::string("by hand"));
  EXPECT_EQ(token(), "by hand");
  EXPECT_EQ(code(run("kivonotes://x-callback-url/tags?token=by%20hand")), 0);
}

TEST(AutomationToken, MatchesOnlyTheSameBytes) {
  const std::string stored = "0A1B2C-3D4E5F-607182";
  EXPECT_TRUE(AutomationToken::matches(stored, stored));
  for (const std::optional<std::string>& presented : std::vector<std::optional<std::string>>{
           "0a1b2c-3d4e5f-607182", " " + stored, stored + " ", stored.substr(0, 19), stored + "0",
           std::string(""), std::nullopt, std::string(stored.size(), '\0')})
    EXPECT_FALSE(AutomationToken::matches(presented, stored)) << presented.value_or("<none>");
  EXPECT_FALSE(AutomationToken::matches(std::string(""), ""));
  EXPECT_FALSE(AutomationToken::matches(std::string("x"), ""));
  EXPECT_EQ(AutomationToken::GenerationError(-1).message(),
            "Could not generate a random token (status -1)");
}

TEST_F(XCallbackTest, WithoutAStoredTokenEveryTokenFails) {
  for (const std::string url :
       {"kivonotes://x-callback-url/locked?token=", "kivonotes://x-callback-url/locked?token=x",
        "kivonotes://x-callback-url/tags"}) {
    const XCallbackOutcome outcome = run(url);
    EXPECT_EQ(code(outcome), 4) << url;
    EXPECT_FALSE(outcome.detailedErrors) << url;
  }
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM setting WHERE key='automationToken'"), 0);
  // No token at all: the action runs in its reduced form.
  EXPECT_EQ(run("kivonotes://x-callback-url/locked").success, XCallbackOutcome::Values{});
}

TEST_F(XCallbackTest, ReplacingNeedsTheTokenAndKeepsAttachments) {
  insert("n1", "# Title\n");
  const std::string stored = AttachmentStore(paths_, db_).addData("png bytes", "photo.png", "n1");
  store_.commitText("n1", "# Title\n\nBody\n\n" + AttachmentMarkdown::link(stored) + "\n",
                    revision("n1"), at(1), false);
  const auto revisionAndText = [&] { return std::make_pair(revision("n1"), text("n1")); };
  const auto before = revisionAndText();
  const std::filesystem::path file = *AttachmentStore(paths_, db_).fileURL(stored, "n1");

  for (const std::string mode : {"replace", "replace_all", "REPLACE"}) {
    const XCallbackOutcome outcome =
        run("kivonotes://x-callback-url/add-text?id=n1&text=new&mode=" + mode);
    EXPECT_EQ(code(outcome), 4) << mode;
    EXPECT_EQ(revisionAndText(), before) << mode;
  }
  const std::string t = token();
  const XCallbackOutcome dropped =
      run("kivonotes://x-callback-url/add-text?id=n1&text=new&mode=replace&token=" + t);
  EXPECT_EQ(code(dropped), 6);
  EXPECT_EQ(dropped.failure->message(),
            "Attachments would be dropped: " + stored + ". Pass --force to confirm.");
  EXPECT_EQ(revisionAndText(), before);
  EXPECT_TRUE(std::filesystem::exists(file));

  // Append and prepend need no token and answer with the identifier only.
  const XCallbackOutcome appended =
      run("kivonotes://x-callback-url/add-text?id=n1&text=more&new_line=yes");
  EXPECT_EQ(appended.success, (XCallbackOutcome::Values{{"identifier", "n1"}}));
  EXPECT_NE(text("n1").find("more"), std::string::npos);
}

TEST_F(XCallbackTest, MovingANamedNoteNeedsTheToken) {
  insert("n1", "# One\n");
  insert("n2", "# Two\n");
  for (const std::string action : {"trash", "archive"}) {
    EXPECT_EQ(code(run("kivonotes://x-callback-url/" + action + "?id=n1")), 4);
    EXPECT_EQ(location("n1"), "notes");
  }
  const std::string t = token();
  const XCallbackOutcome trashed = run("kivonotes://x-callback-url/trash?id=n1&token=" + t);
  EXPECT_EQ(code(trashed), 0);
  EXPECT_EQ(location("n1"), "trash");
  EXPECT_EQ(trashed.ui.value, decltype(trashed.ui.value)(XCallbackUIIntent::Select{
                                  SidebarScope::trash(), std::nullopt, true}));
  EXPECT_EQ(code(run("kivonotes://x-callback-url/archive?id=n2&show_window=no&token=" + t)), 0);
  EXPECT_EQ(location("n2"), "archive");

  // Without an id only the list is shown; a wrong token still fails.
  const XCallbackOutcome shown = run("kivonotes://x-callback-url/trash?search=abc");
  EXPECT_EQ(shown.success, XCallbackOutcome::Values{});
  EXPECT_EQ(shown.ui.value, decltype(shown.ui.value)(
                                XCallbackUIIntent::Select{SidebarScope::trash(), "abc", true}));
  EXPECT_EQ(code(run("kivonotes://x-callback-url/trash?search=abc&token=wrong")), 4);
  EXPECT_EQ(run("kivonotes://x-callback-url/trash").failure,
            XCallbackFailure(1, "id or search is required"));
}

TEST_F(XCallbackTest, CallersWithoutTheTokenLearnOnlyStandardTexts) {
  insert("n1", "# Secret\n");
  lock("n1");
  const std::string link =
      "kivonotes://x-callback-url/open-note?id=n1&x-error=kntest://err&x-success=kntest://ok";
  const XCallbackRequest request = XCallbackRequest::parse(link);
  const XCallbackOutcome plain = executor().run(request);
  EXPECT_EQ(plain.callbackURL(request),
            "kntest://err?errorCode=3&errorMessage=Note%20is%20locked%20or%20read-only");
  // The note still opens.
  EXPECT_TRUE(std::holds_alternative<XCallbackUIIntent::OpenNote>(plain.ui.value));

  const XCallbackRequest withToken = XCallbackRequest::parse(link + "&token=" + token());
  const XCallbackOutcome detailed = executor().run(withToken);
  EXPECT_EQ(detailed.failure, XCallbackFailure(3, "Note is locked: n1"));
  EXPECT_TRUE(detailed.detailedErrors);
  const std::string url = *detailed.callbackURL(withToken);
  EXPECT_EQ(url, "kntest://err?errorCode=3&errorMessage=Note%20is%20locked%3A%20n1");
  EXPECT_EQ(url.find(token()), std::string::npos);

  const XCallbackOutcome grab = run("kivonotes://x-callback-url/grab-url?token=" + token());
  EXPECT_EQ(grab.failure, XCallbackFailure(5,
                                           "grab-url is not supported: Kivo Notes does not "
                                           "fetch web pages"));
}

TEST_F(XCallbackTest, SelectedNoteNeedsTheToken) {
  insert("n1", "# One\nbody\n");
  selected_ = "n1";
  EXPECT_EQ(code(run("kivonotes://x-callback-url/open-note?selected=yes&id=n1")), 4);
  EXPECT_EQ(code(run("kivonotes://x-callback-url/add-text?selected=yes&text=x")), 4);
  const XCallbackOutcome opened =
      run("kivonotes://x-callback-url/open-note?selected=YES&token=" + token());
  EXPECT_EQ(value(opened, "identifier"), "n1");
  selected_.reset();
  EXPECT_EQ(run("kivonotes://x-callback-url/open-note?selected=yes&token=" + token()).failure,
            XCallbackFailure(2, "Note not found: no note is selected"));
}

}  // namespace
}  // namespace kivo
