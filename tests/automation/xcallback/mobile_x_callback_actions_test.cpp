// The direct x-callback actions on the library.

#include "attachments/attachment_markdown.h"
#include "db/database_error.h"
#include "foundation/base64.h"
#include "mobile_x_callback_fixture.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

using test::FailureKind;
using test::link;
using test::MobileXCallbackTest;
using test::percentEncoded;

constexpr const char* kNow = "2025-12-06T05:48:20Z";  // at(100)

std::optional<FailureKind> kindOf(const std::optional<MobileXCallbackFailure>& failure) {
  return failure ? std::optional(failure->kind()) : std::nullopt;
}

TEST_F(MobileXCallbackTest, OpenNoteHandsBackValuesOnlyWithTheToken) {
  insert("n", "# Plans\nwith #work/a and #home");
  const MobileXCallbackResult plain =
      perform(link("open-note?id=n&header=Next&search=&edit=yes&pin=yes"));
  EXPECT_TRUE(plain.values.empty());
  EXPECT_EQ(plain.noteID, "n");
  EXPECT_EQ(plain.header, "Next");
  EXPECT_EQ(plain.find, "");
  EXPECT_TRUE(plain.edit);
  EXPECT_EQ(scalar<bool>("SELECT isPinnedGlobal FROM note WHERE id = 'n'"), true);

  const MobileXCallbackResult full = performWithToken(link("open-note?title=plans&open_note=no"));
  EXPECT_EQ(full.noteID, std::nullopt);
  EXPECT_EQ(full.header, std::nullopt);
  EXPECT_EQ(full.values,
            (std::map<std::string, std::string>{{"note", "# Plans\nwith #work/a and #home"},
                                                {"identifier", "n"},
                                                {"title", "Plans"},
                                                {"tags", R"(["work\/a","home"])"},
                                                {"is_trashed", "no"},
                                                {"modificationDate", "2025-12-06T05:46:40Z"},
                                                {"creationDate", "2025-12-06T05:46:40Z"}}));
}

TEST_F(MobileXCallbackTest, CreateComposesTheNoteAndRemovesItWhenALaterStepFails) {
  const auto created = [&](const std::string& query) {
    const MobileXCallbackResult result = perform(link("create?" + query));
    EXPECT_EQ(result.noteID, result.values.at("identifier")) << query;
    return text(result.values.at("identifier"));
  };
  EXPECT_EQ(created("timestamp=yes"), std::string(kNow) + "\n");
  EXPECT_EQ(created("title=Plan"), "# Plan");
  EXPECT_EQ(created("title=Plan&text=body"), "# Plan\nbody");
  clipboard_ = "from the clipboard";
  EXPECT_EQ(created("clipboard=yes&text=ignored"), "from the clipboard");
  EXPECT_EQ(created("type=html&text=" + percentEncoded("<p>Hi <a href='x.html'>x</a></p>") +
                    "&url=" + percentEncoded("https://example.com/a/b")),
            "Hi [x](https://example.com/a/x.html)");

  const MobileXCallbackResult withFile =
      perform(link("create?text=see&filename=a.txt&file=aGk%3D&tags=work&pin=yes"));
  const std::string id = withFile.values.at("identifier");
  EXPECT_EQ(withFile.values.at("title"), "see");
  EXPECT_EQ(text(id), "see\n" + AttachmentMarkdown::link("a.txt") + "\n#work");
  EXPECT_EQ(scalar<bool>("SELECT isPinnedGlobal FROM note WHERE id = ?", id), true);

  const std::int64_t before = *scalar<std::int64_t>("SELECT COUNT(*) FROM note");
  clipboard_.reset();
  const struct {
    std::string query;
    FailureKind kind;
  } refusals[] = {
      {"clipboard=yes&text=given", FailureKind::emptyNote},
      {"text=%20%0A", FailureKind::emptyNote},
      {"type=HTML&text=x", FailureKind::invalidRequest},
      {"type=html&text=x&url=" + percentEncoded("ftp://example.com/"), FailureKind::invalidRequest},
      {"text=x&filename=a.txt", FailureKind::missingParameter},
  };
  for (const auto& r : refusals) EXPECT_EQ(kindOf(failureOf(link("create?" + r.query))), r.kind);
  // A tag that cannot be added takes the new note with it.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON note_tag BEGIN SELECT RAISE(ABORT, 'no'); END");
  const auto refused = test::errorOf<DatabaseError>(
      [&] { perform(link("create?text=tagged&tags=work")); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code(), SQLITE_CONSTRAINT);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM note"), before);
}

TEST_F(MobileXCallbackTest, GrabURLMakesANoteOfThePageAfterCheckingAccessAgain) {
  fetcher_->page = "<h1>Page</h1><img src=\"data:image/png;base64,iVBORw0KGgo=\"><p>text</p>";
  const MobileXCallbackResult result =
      perform(link("grab-url?url=" + percentEncoded("https://example.com/p") + "&tags=web"));
  ASSERT_EQ(fetcher_->fetched, std::vector<std::string>{"https://example.com/p"});
  const std::string id = result.values.at("identifier");
  EXPECT_EQ(result.noteID, id);
  EXPECT_NE(text(id).find("# Page"), std::string::npos) << text(id);
  EXPECT_NE(text(id).find("#web"), std::string::npos) << text(id);

  const MobileXCallbackResult quiet =
      perform(link("grab-url?wait=no&url=" + percentEncoded("https://example.com/p")));
  EXPECT_TRUE(quiet.values.empty());
  EXPECT_TRUE(quiet.noteID.has_value());

  // The lock came on during the download: nothing is written.
  const std::int64_t before = *scalar<std::int64_t>("SELECT COUNT(*) FROM note");
  fetcher_->onFetch = [this] { access_ = false; };
  EXPECT_EQ(kindOf(failureOf(link("grab-url?url=" + percentEncoded("https://example.com/p")))),
            FailureKind::locked);
  fetcher_->onFetch = nullptr;
  access_ = true;
  fetcher_->page = "\xff\xfe";
  EXPECT_EQ(kindOf(failureOf(link("grab-url?url=" + percentEncoded("https://example.com/p")))),
            FailureKind::invalidRequest);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM note"), before);
  EXPECT_EQ(kindOf(failureOf(link("grab-url"))), FailureKind::missingParameter);
  EXPECT_THROW(perform(link("grab-url?url=" + percentEncoded("http://example.com/p"))),
               AutomationError);
}

TEST_F(MobileXCallbackTest, AddTextPlacesTheTextByModeAndReplacingTakesTheToken) {
  const struct {
    std::string note;
    std::string query;
    bool token;
    std::string expected;
  } cases[] = {
      {"A", "text=B", false, "AB"},
      {"A", "text=B&new_line=yes", false, "A\nB\n"},
      {"# T\nbody", "text=first&mode=prepend", false, "# T\nfirst\nbody"},
      {"# T\n## S\none\n## U\ntwo", "text=more&header=s", false, "# T\n## S\none\nmore\n## U\ntwo"},
      {"# T\nold", "text=new&mode=replace_all", true, "new"},
      {"---\nk: v\n---\n# T\nold\nlines", "text=new&mode=replace", true,
       "---\nk: v\n---\n# T\nnew"},
      {"# T\n## S\nold\n## U\ntwo", "text=new&mode=replace&header=S", true,
       "# T\n## S\nnew\n## U\ntwo"},
      {"# T", "text=x&tags=extra", false, "# Tx\n#extra"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "n" + std::to_string(++n);
    insert(id, c.note);
    const std::string url = link("add-text?id=" + id + "&" + c.query);
    const MobileXCallbackResult result = c.token ? performWithToken(url) : perform(url);
    EXPECT_EQ(text(id), c.expected) << c.query;
    EXPECT_EQ(result.noteID, id);
    EXPECT_EQ(result.values.empty(), !c.token) << c.query;
    if (c.token) {
      EXPECT_EQ(result.values.at("note"), c.expected);
    }
  }

  insert("kept", "# Kept\nbody");
  makeReadOnly("n1");
  const struct {
    std::string query;
    FailureKind kind;
  } refusals[] = {
      {"id=kept&text=x&mode=replace", FailureKind::unauthorized},
      {"id=kept&text=x&mode=replace_all", FailureKind::unauthorized},
      {"id=kept&text=x&mode=insert", FailureKind::invalidRequest},
      {"id=kept&text=x&header=Missing", FailureKind::missingHeader},
      {"id=n1&text=x", FailureKind::locked},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(kindOf(failureOf(link("add-text?" + r.query))), r.kind) << r.query;
  EXPECT_EQ(text("kept"), "# Kept\nbody");
}

TEST_F(MobileXCallbackTest, AddFileStoresTheFileAndPlacesItsLink) {
  insert("n", "# T\nbody");
  const MobileXCallbackResult result =
      perform(link("add-file?id=n&filename=a.txt&file=aGk%3D&text=dropped"));
  EXPECT_EQ(text("n"), "# T\nbody\n" + AttachmentMarkdown::link("a.txt") + "\n");
  EXPECT_EQ(result.noteID, "n");
  EXPECT_EQ(failureOf(link("add-file?id=n")), MobileXCallbackFailure::missingParameter("file"));
  EXPECT_EQ(kindOf(failureOf(link("add-file?id=n&filename=b.txt&file=aGk%3D&mode=replace"))),
            FailureKind::unauthorized);
}

TEST_F(MobileXCallbackTest, TagsAreListedRenamedAndDeletedWithTheToken) {
  insert("a", "# A\n#work/plans #home/garden");
  insert("b", "# B\n#Work");
  const MobileXCallbackResult listed = performWithToken(link("tags"));
  EXPECT_EQ(listed.values.at("tags"),
            R"([{"name":"home"},{"name":"home\/garden"},{"name":"work"},{"name":"work\/plans"}])");

  // Renaming and deleting rewrite other notes: without the token they are refused.
  EXPECT_EQ(kindOf(failureOf(link("rename-tag?name=work&new_name=job"))),
            FailureKind::unauthorized);
  EXPECT_EQ(kindOf(failureOf(link("delete-tag?name=home"))), FailureKind::unauthorized);
  EXPECT_EQ(failureOf([&] { performWithToken(link("rename-tag?name=work")); }),
            MobileXCallbackFailure::missingParameter("new_name"));

  const MobileXCallbackResult renamed =
      performWithToken(link("rename-tag?name=Work&new_name=" + percentEncoded(" job / now ")));
  EXPECT_EQ(renamed.renamedTagFrom, "Work");
  EXPECT_EQ(renamed.renamedTagTo, "job/now");
  ASSERT_TRUE(renamed.tagRewrite.has_value());
  EXPECT_EQ(text("b"), "# B\n#job/now");
  const MobileXCallbackResult deleted = performWithToken(link("delete-tag?name=home"));
  EXPECT_EQ(deleted.deletedTag, "home");
  EXPECT_EQ(text("a").find("#home"), std::string::npos) << text("a");

  // A locked note keeps its tags: one that carries the tag, or a subtag, even in the trash.
  insert("secret", "# S\n#private/plans");
  insert("near", "# N\n#privateer");
  store_.trash({"secret"}, at(50));
  lock("secret");
  EXPECT_EQ(
      kindOf(failureOf([&] { performWithToken(link("rename-tag?name=PRIVATE&new_name=p")); })),
      FailureKind::locked);
  EXPECT_EQ(kindOf(failureOf([&] { performWithToken(link("delete-tag?name=private/plans")); })),
            FailureKind::locked);
  EXPECT_FALSE(failureOf([&] { performWithToken(link("delete-tag?name=privateer")); }).has_value());
}

TEST_F(MobileXCallbackTest, TrashAndArchiveMoveOneNoteOrEveryUnlockedMatchWithTheToken) {
  insert("m1", "# Meeting one");
  insert("m2", "# Meeting two");
  insert("m3", "# Meeting secret");
  lock("m3");
  insert("other", "# Other");
  EXPECT_EQ(kindOf(failureOf(link("trash?search=meeting"))), FailureKind::unauthorized);
  EXPECT_EQ(kindOf(failureOf(link("trash?id=other"))), FailureKind::unauthorized);
  EXPECT_EQ(failureOf([&] { performWithToken(link("archive?id=")); }),
            MobileXCallbackFailure::missingParameter("search"));
  EXPECT_EQ(kindOf(failureOf([&] { performWithToken(link("trash?id=m3")); })), FailureKind::locked);

  const MobileXCallbackResult trashed = performWithToken(link("trash?search=meeting"));
  EXPECT_EQ(trashed.scope, SidebarScope::trash());
  EXPECT_TRUE(trashed.values.empty());
  EXPECT_EQ(location("m1"), "trash");
  EXPECT_EQ(location("m2"), "trash");
  EXPECT_EQ(location("m3"), "notes");
  EXPECT_EQ(location("other"), "notes");
  EXPECT_EQ(performWithToken(link("trash?search=nothing%20matches")).scope, SidebarScope::trash());

  const MobileXCallbackResult archived = performWithToken(link("archive?id=other"));
  EXPECT_EQ(archived.scope, SidebarScope::archive());
  EXPECT_EQ(location("other"), "archive");
}

TEST_F(MobileXCallbackTest, ScopeAndWorkspaceActionsSayWhatToShow) {
  const struct {
    std::string rest;
    SidebarScope scope;
    std::string query;
  } cases[] = {
      {"open-tag?name=a&search=q", SidebarScope::tag("a"), "q"},
      {"open-tag?name=a,b&search=q", SidebarScope::notes(), "#a# or #b#"},
      {"search?tag=x&term=y", SidebarScope::tag("x"), "y"},
      {"search?term=y", SidebarScope::notes(), "y"},
      {"untagged", SidebarScope::untagged(), ""},
      {"todo?search=t", SidebarScope::todo(), "t"},
      {"today", SidebarScope::today(), ""},
      {"locked?search=s", SidebarScope::locked(), "s"},
  };
  for (const auto& c : cases) {
    const MobileXCallbackResult result = perform(link(c.rest));
    EXPECT_EQ(result.scope, c.scope) << c.rest;
    EXPECT_EQ(result.query, c.query) << c.rest;
    EXPECT_TRUE(result.values.empty()) << c.rest;
  }
  EXPECT_EQ(kindOf(failureOf(link("open-tag?name=,"))), FailureKind::invalidRequest);
  EXPECT_EQ(failureOf(link("open-tag")), MobileXCallbackFailure::missingParameter("name"));

  // With the token the scope's unlocked notes come back.
  insert("p", "# Pinned one\n#a");
  insert("q", "# Second\n#a/b");
  insert("s", "# Secret\n#a");
  lock("s");
  store_.setPinned({"p"}, true);
  EXPECT_EQ(performWithToken(link("search")).values.at("notes"),
            R"([{"creationDate":"2025-12-06T05:46:40Z","identifier":"p","modificationDate":)"
            R"("2025-12-06T05:46:40Z","pin":true,"tags":["a"],"title":"Pinned one"},)"
            R"({"creationDate":"2025-12-06T05:46:40Z","identifier":"q","modificationDate":)"
            R"("2025-12-06T05:46:40Z","pin":false,"tags":["a\/b"],"title":"Second"}])");
  const std::string tagged = performWithToken(link("open-tag?name=a%2Fb")).values.at("notes");
  EXPECT_NE(tagged.find(R"("identifier":"q")"), std::string::npos) << tagged;
  EXPECT_EQ(tagged.find(R"("identifier":"p")"), std::string::npos) << tagged;
  EXPECT_EQ(performWithToken(link("untagged")).values.at("notes"), "[]");
  EXPECT_TRUE(performWithToken(link("locked")).values.empty());

  const MobileXCallbackResult opened = perform(link("open-workspace?name=Work"));
  EXPECT_EQ(opened.workspace, "Work");
  EXPECT_TRUE(opened.changesWorkspace);
  const MobileXCallbackResult closed = perform(link("close-workspace"));
  EXPECT_EQ(closed.workspace, std::nullopt);
  EXPECT_TRUE(closed.changesWorkspace);
  EXPECT_EQ(failureOf(link("open-workspace")), MobileXCallbackFailure::missingParameter("name"));
}

}  // namespace
}  // namespace kivo
