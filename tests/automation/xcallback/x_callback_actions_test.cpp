// The x-callback actions on the library: open, create, add text and files, lists and tags, and
// the text routines they share.

#include <cctype>
#include <filesystem>
#include <string_view>

#include "attachments/attachment_store.h"
#include "foundation/base64.h"
#include "x_callback_fixture.h"

namespace kivo {
namespace {

using test::percentEncoded;
using test::XCallbackTest;

TEST(XCallbackExecutor, ReadersAndModes) {
  EXPECT_EQ(XCallbackExecutor::parseMode("APPEND"), XCallbackMode::append);
  EXPECT_EQ(XCallbackExecutor::parseMode("Replace_All"), XCallbackMode::replaceAll);
  EXPECT_EQ(XCallbackExecutor::parseMode(""), std::nullopt);
  EXPECT_EQ(XCallbackExecutor::parseMode(std::nullopt), std::nullopt);
  try {
    XCallbackExecutor::parseMode("insert");
    ADD_FAILURE() << "insert accepted";
  } catch (const XCallbackFailure& failure) {
    EXPECT_EQ(failure, XCallbackFailure(1,
                                        "Invalid mode: insert (use prepend, append, replace_all or "
                                        "replace)"));
  }

  XCallbackRequest request;
  request.params = {{"a", "Yes"}, {"b", "NO"}, {"c", "true"}, {"d", ""}, {"show_window", "maybe"}};
  EXPECT_EQ(XCallbackExecutor::flagParameter(request, "a"), true);
  EXPECT_EQ(XCallbackExecutor::flagParameter(request, "b"), false);
  EXPECT_EQ(XCallbackExecutor::flagParameter(request, "c"), std::nullopt);
  EXPECT_EQ(XCallbackExecutor::flagParameter(request, "d"), std::nullopt);
  EXPECT_EQ(XCallbackExecutor::stringParameter(request, "d"), std::nullopt);
  EXPECT_EQ(XCallbackExecutor::stringParameter(request, "a"), "Yes");
  EXPECT_EQ(XCallbackExecutor::selectIntent(request, SidebarScope::locked(), "").value,
            decltype(XCallbackUIIntent::value)(
                XCallbackUIIntent::Select{SidebarScope::locked(), std::nullopt, true}));
}

TEST(XCallbackExecutor, HeadingKeysAndSections) {
  const std::vector<std::pair<std::string, std::string>> keys{
      {"## Plans ##", "plans"},       {"#Plans", "plans"}, {"  plans  ", "plans"},
      {"# Plans#2", "plans#2"},       {"# ##", "##"},      {"# Big   Plans  #", "big plans"},
      {"## Ünïcode ÄB", "ünïcode äb"}};
  for (const auto& [line, key] : keys) EXPECT_EQ(XCallbackExecutor::headingKey(line), key) << line;

  const std::string text = "# Title\n\n## plans ##\nA\n## Plans\nB\n";
  EXPECT_EQ(XCallbackExecutor::sectionIndex(" PLANS ", text), 1u);
  try {
    XCallbackExecutor::sectionIndex("Plan", text);
    ADD_FAILURE() << "Plan found";
  } catch (const AutomationError& error) {
    EXPECT_EQ(error, AutomationError(ErrorCode::usage, "Header not found: Plan"));
  }
}

TEST(XCallbackExecutor, TextRoutines) {
  using E = XCallbackExecutor;
  EXPECT_EQ(E::appendingInline(" more", std::nullopt, "Title\nLine\n", TagPosition::bottom),
            "Title\nLine more\n");
  EXPECT_EQ(E::appendingInline(" more", std::nullopt, "Title\r\nLine\r\n", TagPosition::bottom),
            "Title\r\nLine more\r\n");
  EXPECT_EQ(E::appendingInline("x", std::nullopt, "Title\n", TagPosition::bottom), std::nullopt);
  EXPECT_EQ(E::appendingInline("x", std::nullopt, "Title", TagPosition::bottom), std::nullopt);
  EXPECT_EQ(E::appendingInline("x", std::nullopt, "", TagPosition::bottom), std::nullopt);
  const std::string sections = "# T\n## A\nbody\n\n## B\n";
  EXPECT_EQ(E::appendingInline("!", 1, sections, TagPosition::bottom),
            "# T\n## A\nbody!\n\n## B\n");
  EXPECT_EQ(E::appendingInline("!", 2, sections, TagPosition::bottom), std::nullopt);

  EXPECT_EQ(E::replacingBelowTitle("new", "Title"), "Title\nnew");
  EXPECT_EQ(E::replacingBelowTitle("new", "Title\r\nold\r\n"), "Title\r\nnew");
  EXPECT_EQ(E::replacingBelowTitle("new", ""), "new");
  EXPECT_EQ(E::replacingBelowTitle("new", "---\na: 1\n---\n# T\nold\n"),
            "---\na: 1\n---\n# T\nnew");
}

TEST_F(XCallbackTest, OpenNoteFindsTheNoteAndAnswersWithItsValues) {
  insert("n1", "# Ideas\nbody #work\n", at(10));
  insert("n2", "# Archived\n", at(20));
  exec("UPDATE note SET location = 'archive' WHERE id = 'n2'");
  const XCallbackOutcome plain = run(
      "kivonotes://x-callback-url/open-note?title=ideas&header=H&search=f&new_window=yes&edit=yes");
  EXPECT_EQ(plain.success, XCallbackOutcome::Values{});
  EXPECT_EQ(plain.ui.value, decltype(plain.ui.value)(XCallbackUIIntent::OpenNote{
                                "n1", "H", true, false, true, "f", true}));

  const XCallbackOutcome full =
      run("kivonotes://x-callback-url/open-note?id=n1&title=none&open_note=no&token=" + token());
  EXPECT_EQ(full.ui, XCallbackUIIntent{});
  EXPECT_EQ(full.success, (XCallbackOutcome::Values{{"note", "# Ideas\nbody #work\n"},
                                                    {"identifier", "n1"},
                                                    {"title", "Ideas"},
                                                    {"tags", "[\"work\"]"},
                                                    {"is_trashed", "no"},
                                                    {"modificationDate", "2025-12-06T05:46:50Z"},
                                                    {"creationDate", "2025-12-06T05:46:50Z"}}));

  const std::vector<std::pair<std::string, XCallbackFailure>> failures{
      {"id=nope&title=Ideas", {2, "Note not found: nope"}},
      {"title=Archived", {2, "Note not found: Archived"}},
      {"", {1, "Note ID or title is required"}},
  };
  for (const auto& [query, expected] : failures)
    EXPECT_EQ(run("kivonotes://x-callback-url/open-note?" + query).failure, expected) << query;
  EXPECT_EQ(code(run("kivonotes://x-callback-url/open-note?id=n2")), 0);
  exec("UPDATE note SET location = 'trash' WHERE id = 'n2'");
  EXPECT_EQ(run("kivonotes://x-callback-url/open-note?id=n2&exclude_trashed=yes").failure,
            XCallbackFailure(2, "Note not found: n2"));

  // Pinning works without the token.
  EXPECT_EQ(code(run("kivonotes://x-callback-url/open-note?id=n1&pin=yes")), 0);
  EXPECT_EQ(scalar<bool>("SELECT isPinnedGlobal FROM note WHERE id = 'n1'"), true);
}

TEST_F(XCallbackTest, CreateMakesANoteOrNothing) {
  const XCallbackOutcome titled = run("kivonotes://x-callback-url/create?title=Only%20a%20title");
  ASSERT_EQ(code(titled), 0);
  const std::string id = value(titled, "identifier");
  EXPECT_EQ(text(id), "# Only a title");
  EXPECT_EQ(titled.success->size(), 1u);

  clipboard_ = "from the clipboard";
  const XCallbackOutcome clipped =
      run("kivonotes://x-callback-url/create?text=ignored&clipboard=yes&timestamp=yes&tags=a,%23b&"
          "open_note=no&token=" +
          token());
  ASSERT_EQ(code(clipped), 0);
  EXPECT_EQ(value(clipped, "title"), "2025-12-06 05:48");
  const std::string body = text(value(clipped, "identifier"));
  EXPECT_EQ(body.rfind("2025-12-06 05:48\nfrom the clipboard", 0), 0u) << body;
  EXPECT_NE(body.find("#a"), std::string::npos);
  EXPECT_NE(body.find("#b"), std::string::npos);

  const std::int64_t notes = *scalar<std::int64_t>("SELECT COUNT(*) FROM note");
  const std::string big = base64Encode(std::string(1025, 'x'));
  const std::vector<std::pair<std::string, XCallbackFailure>> refusals{
      {"text=%20%0A", {1, "Empty notes are not allowed"}},
      {"text=x&file=eA==", {1, "file and filename must be given together"}},
      {"text=x&file=eA==&filename=..", {1, "Invalid filename: .."}},
      {"text=x&file=eA%3D&filename=a.txt", {1, "file is not valid base64"}},
      {"text=x&file=" + big + "&filename=a.txt", {1, "Attachment is larger than 1024 bytes"}},
      {"text=x&tags=ok,%60b%60", {1, "Invalid tag name: `b`"}},
      {"type=html&text=%3Cimg%20src%3D%22data%3Aimage%2Fpng%3Bbase64%2C" + big + "%22%3E",
       {1, "The HTML images are larger than 1024 bytes"}},
  };
  for (const auto& [query, expected] : refusals) {
    const XCallbackOutcome outcome = run("kivonotes://x-callback-url/create?" + query);
    EXPECT_EQ(outcome.failure, expected) << query;
  }
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM note"), notes);
}

TEST_F(XCallbackTest, CreateFromHTMLConvertsTextLinksAndImages) {
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(16, 'p');
  const std::string html =
      "<h1>Trip</h1><p><b>Go</b> <a href=\"https://example.com/map\">map</a></p>"
      "<img src=\"pic.png\"><img src=\"data:image/png;base64," +
      base64Encode(png) + "\">";
  const XCallbackOutcome outcome =
      run("kivonotes://x-callback-url/create?type=HTML&url=%20https://example.com/a/b%0A&text=" +
          percentEncoded(html));
  ASSERT_EQ(code(outcome), 0) << outcome.failure->message();
  const std::string id = value(outcome, "identifier");
  const std::string body = text(id);
  EXPECT_EQ(body.rfind("# Trip\n", 0), 0u) << body;
  EXPECT_NE(body.find("**Go** [map](https://example.com/map)"), std::string::npos) << body;
  EXPECT_NE(body.find("(https://example.com/a/pic.png)"), std::string::npos) << body;
  std::vector<std::string> stored;
  for (const auto& entry : std::filesystem::directory_iterator(paths_.root / "Attachments" / id))
    stored.push_back(entry.path().filename().string());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(body.find("(" + stored[0] + ")"), std::string::npos) << body;

  // Without a usable base a relative image is not made a web address; "markdown" keeps the text.
  const std::string plain =
      text(value(run("kivonotes://x-callback-url/create?type=html&url=not%20a%20url&text=" +
                     percentEncoded("<p>x<img src=\"pic.png\"></p>")),
                 "identifier"));
  EXPECT_EQ(plain, "x");
  EXPECT_EQ(text(value(run("kivonotes://x-callback-url/create?type=markdown&text=%3Cb%3E"),
                       "identifier")),
            "<b>");
}

TEST_F(XCallbackTest, CreateAttachesAFileBrokenAcrossLines) {
  const std::string data = base64Encode("hello file");
  const std::string wrapped = data.substr(0, 4) + "%0A" + data.substr(4);
  const XCallbackOutcome outcome =
      run("kivonotes://x-callback-url/create?text=Notes&file=" + wrapped + "&filename=hello.txt");
  ASSERT_EQ(code(outcome), 0) << outcome.failure->message();
  const std::string id = value(outcome, "identifier");
  EXPECT_EQ(text(id), "Notes\n[hello.txt](hello.txt)<!-- {\"embed\":\"true\"} -->\n");
  const auto file = AttachmentStore(paths_, db_).fileURL("hello.txt", id);
  ASSERT_TRUE(file);
  EXPECT_TRUE(std::filesystem::exists(*file));
}

TEST_F(XCallbackTest, AddTextPlacesTextByMode) {
  struct Case {
    std::string query;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases{
      {"text=%20more", "# T\nline\n", "# T\nline more\n"},
      {"text=more&new_line=yes", "# T\nline\n", "# T\nline\nmore\n"},
      {"text=more", "# T\n", "# T\nmore\n"},
      {"text=first&mode=prepend", "# T\nline\n", "# T\nfirst\nline\n"},
      {"text=%20x&header=A", "# T\n## A\nbody\n\n## B\nb\n", "# T\n## A\nbody x\n\n## B\nb\n"},
      {"text=x&header=B", "# T\n## A\na\n## B\n", "# T\n## A\na\n## B\nx\n"},
      {"text=new&mode=replace", "---\nk: v\n---\n# T\nold\n", "---\nk: v\n---\n# T\nnew"},
      {"text=new&mode=replace_all", "---\nk: v\n---\n# T\nold\n", "new"},
      {"text=new&mode=replace&header=A", "# T\n## A\nold\n## B\nb\n", "# T\n## A\nnew\n## B\nb\n"},
      {"tags=added", "# T\nline\n", "# T\nline\n\n#added"},
  };
  const std::string t = token();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "n" + std::to_string(i);
    insert(id, cases[i].before);
    const XCallbackOutcome outcome =
        run("kivonotes://x-callback-url/add-text?id=" + id + "&" + cases[i].query + "&token=" + t);
    ASSERT_EQ(code(outcome), 0) << cases[i].query << ": " << outcome.failure->message();
    EXPECT_EQ(text(id), cases[i].after) << cases[i].query;
    EXPECT_EQ(value(outcome, "note"), cases[i].after) << cases[i].query;
  }
}

TEST_F(XCallbackTest, AddTextAndFileRefuseWithoutWriting) {
  insert("n1", "# T\nline\n");
  insert("n2", "# Locked\n");
  lock("n2");
  const std::int64_t before = revision("n1");
  const std::string file = "&file=" + base64Encode("data") + "&filename=d.txt";
  const std::vector<std::pair<std::string, XCallbackFailure>> cases{
      {"add-text?id=n1", {1, "Nothing to add: text is required"}},
      {"add-text?id=n1&text=x&header=Nope", {1, "Header not found: Nope"}},
      {"add-text?id=n1&text=x&mode=insert",
       {1, "Invalid mode: insert (use prepend, append, replace_all or replace)"}},
      {"add-text?id=n2&text=x", {3, "Note is locked: n2"}},
      {"add-file?id=n1", {1, "file and filename are required"}},
      {"add-file?id=n2" + file, {3, "Note is locked: n2"}},
      {"add-file?id=n1&header=Nope" + file, {1, "Header not found: Nope"}},
  };
  const std::string t = token();
  for (const auto& [query, expected] : cases) {
    const XCallbackOutcome outcome = run("kivonotes://x-callback-url/" + query + "&token=" + t);
    EXPECT_EQ(outcome.failure, expected) << query;
    EXPECT_EQ(outcome.ui, XCallbackUIIntent{}) << query;
  }
  EXPECT_EQ(revision("n1"), before);
  EXPECT_FALSE(std::filesystem::exists(paths_.root / "Attachments" / "n1"));
}

TEST_F(XCallbackTest, AddFileStoresEachFileAndRemovesOneWhoseWriteFailed) {
  insert("n1", "# T\nline\n");
  const std::string file = "&file=" + base64Encode("data") + "&filename=d.txt";
  const XCallbackOutcome first = run("kivonotes://x-callback-url/add-file?id=n1" + file);
  ASSERT_EQ(code(first), 0) << first.failure->message();
  EXPECT_EQ(first.success, (XCallbackOutcome::Values{{"identifier", "n1"}}));
  const XCallbackOutcome second =
      run("kivonotes://x-callback-url/add-file?id=n1&token=" + token() + file);
  ASSERT_EQ(code(second), 0);
  const std::string twice = text("n1");
  EXPECT_EQ(value(second, "note"), twice);
  EXPECT_NE(twice.find("[d.txt](d.txt)"), std::string::npos) << twice;
  EXPECT_NE(twice.find("[d 2.txt](d%202.txt)"), std::string::npos) << twice;

  // Replacing would drop both links: refused, and the file stored for it is removed again.
  const XCallbackOutcome replaced =
      run("kivonotes://x-callback-url/add-file?id=n1&mode=replace&"
          "token=" +
          token() + "&file=" + base64Encode("z") + "&filename=z.txt");
  EXPECT_EQ(code(replaced), 6);
  EXPECT_EQ(text("n1"), twice);
  EXPECT_FALSE(AttachmentStore(paths_, db_).fileURL("z.txt", "n1").has_value());
}

TEST_F(XCallbackTest, ListsAndTags) {
  insert("a", "# Alpha\n#work #home\n", at(1));
  insert("b", "# Beta\n#work\n", at(2));
  insert("c", "# Gamma\nuntagged\n", at(3));
  insert("d", "# Delta\nalso untagged\n", at(4));
  lock("d");
  const std::string t = token();

  EXPECT_EQ(code(run("kivonotes://x-callback-url/tags")), 4);
  EXPECT_EQ(value(run("kivonotes://x-callback-url/tags?token=" + t), "tags"),
            "[{\"name\":\"home\"},{\"name\":\"work\"}]");

  const XCallbackOutcome opened =
      run("kivonotes://x-callback-url/open-tag?name=work,home&token=" + t);
  EXPECT_EQ(opened.ui.value, decltype(opened.ui.value)(XCallbackUIIntent::Select{
                                 SidebarScope::tag("work"), std::nullopt, true}));
  EXPECT_EQ(
      value(opened, "notes"),
      "[{\"title\":\"Beta\",\"identifier\":\"b\",\"modificationDate\":\"2025-12-06T05:46:42Z\","
      "\"creationDate\":\"2025-12-06T05:46:42Z\",\"pin\":\"no\"},"
      "{\"title\":\"Alpha\",\"identifier\":\"a\",\"modificationDate\":\"2025-12-06T05:46:41Z\","
      "\"creationDate\":\"2025-12-06T05:46:41Z\",\"pin\":\"no\"}]");
  EXPECT_EQ(run("kivonotes://x-callback-url/open-tag?name=,%20,").failure,
            XCallbackFailure(1, "name is required"));
  EXPECT_EQ(run("kivonotes://x-callback-url/open-tag?name=work").success,
            XCallbackOutcome::Values{});

  const XCallbackOutcome untagged = run("kivonotes://x-callback-url/untagged?token=" + t);
  EXPECT_EQ(
      value(untagged, "notes"),
      "[{\"title\":\"Gamma\",\"identifier\":\"c\",\"modificationDate\":\"2025-12-06T05:46:43Z\","
      "\"creationDate\":\"2025-12-06T05:46:43Z\",\"pin\":\"no\",\"tags\":[]}]");

  const XCallbackOutcome searched =
      run("kivonotes://x-callback-url/search?term=alpha&tag=home,work&token=" + t);
  EXPECT_EQ(searched.ui.value, decltype(searched.ui.value)(XCallbackUIIntent::Select{
                                   SidebarScope::tag("home"), "alpha", true}));
  EXPECT_NE(value(searched, "notes").find("\"identifier\":\"a\""), std::string::npos);
  EXPECT_NE(value(searched, "notes").find("\"tags\":[\"work\",\"home\"]"), std::string::npos)
      << value(searched, "notes");
  EXPECT_EQ(
      value(run("kivonotes://x-callback-url/search?term=nothing-matches&token=" + t), "notes"),
      "[]");

  EXPECT_EQ(code(run("kivonotes://x-callback-url/rename-tag?name=home&new_name=place")), 4);
  EXPECT_EQ(code(run("kivonotes://x-callback-url/rename-tag?name=home&new_name=work&token=" + t)),
            1);
  EXPECT_EQ(code(run("kivonotes://x-callback-url/rename-tag?name=home&new_name=place&token=" + t)),
            0);
  EXPECT_NE(text("a").find("#place"), std::string::npos);
  EXPECT_EQ(code(run("kivonotes://x-callback-url/delete-tag?name=place")), 4);
  EXPECT_EQ(code(run("kivonotes://x-callback-url/delete-tag?name=place&token=" + t)), 0);
  EXPECT_EQ(text("a").find("#place"), std::string::npos);
}

TEST_F(XCallbackTest, WindowOnlyActions) {
  EXPECT_EQ(run("kivonotes://x-callback-url/locked?search=abc&show_window=no").ui.value,
            decltype(XCallbackUIIntent::value)(
                XCallbackUIIntent::Select{SidebarScope::locked(), "abc", false}));
  EXPECT_EQ(run("kivonotes://x-callback-url/open-workspace?name=").failure,
            XCallbackFailure(1, "name is required"));
  EXPECT_EQ(run("kivonotes://x-callback-url/open-workspace?name=Work").ui.value,
            decltype(XCallbackUIIntent::value)(XCallbackUIIntent::OpenWorkspace{"Work"}));
  EXPECT_EQ(run("kivonotes://x-callback-url/close-workspace").ui.value,
            decltype(XCallbackUIIntent::value)(XCallbackUIIntent::CloseWorkspace{}));
}

}  // namespace
}  // namespace kivo
