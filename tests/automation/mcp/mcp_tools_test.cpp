// The tools over a small library, in process: scope, locked notes, hashes, captures and the
// argument checks that run before the library opens.
#include "automation/mcp/mcp_tools.h"

#include <gtest/gtest.h>

#include "automation/service/automation_service_fixture.h"
#include "automation/base/library_provider.h"
#include "automation/text/text_occurrences.h"

namespace kivo::test {
namespace {

class MCPToolsTest : public AutomationServiceTest {
 protected:
  MCPTools tools(NoteScope scope = {}) {
    AutomationContext context;
    context.now = [] { return at(100); };
    auto provider = std::make_shared<LibraryProvider>([this] {
      return AutomationLibrary{paths_, db_, store_};
    });
    return MCPTools(std::move(provider), std::move(context), std::move(scope));
  }
  // The tool's result, failing the test on an error outcome.
  JSONValue call(MCPTools&& tools, const std::string& name, const std::string& arguments) {
    return call(tools, name, arguments);
  }
  JSONValue call(MCPTools& tools, const std::string& name, const std::string& arguments) {
    MCPToolOutcome outcome = tools.callTool(name, JSONValue::parse(arguments));
    if (const auto* error = std::get_if<AutomationError>(&outcome)) {
      ADD_FAILURE() << name << ": " << error->what();
      return {};
    }
    return std::get<JSONValue>(outcome);
  }
  AutomationError failure(MCPTools& tools, const std::string& name, const std::string& arguments) {
    MCPToolOutcome outcome = tools.callTool(name, JSONValue::parse(arguments));
    if (const auto* error = std::get_if<AutomationError>(&outcome)) return *error;
    ADD_FAILURE() << name << " succeeded: " << std::get<JSONValue>(outcome).compactText(true);
    return AutomationError(ErrorCode::internal, "");
  }
  std::int64_t noteCount() { return *scalar<std::int64_t>("SELECT COUNT(*) FROM note"); }
};

TEST_F(MCPToolsTest, OverwriteNeedsTheHashOfTheTextItReplaces) {
  insert("n1", "# Plan\nfirst draft\n");
  MCPTools mcp = tools();
  const JSONValue read = call(mcp, "read_note_content", R"({"id":"n1"})");
  EXPECT_EQ(read.member("content")->stringValue(), "# Plan\nfirst draft\n");
  const std::string hash = *read.member("hash")->stringValue();
  EXPECT_EQ(hash, contentHash("# Plan\nfirst draft\n"));

  const JSONValue written =
      call(mcp, "overwrite_note",
           R"({"id":"n1","content":"# Plan\nsecond draft\n","baseHash":")" + hash + R"("})");
  EXPECT_TRUE(written.member("changedMetadata")->member("length"));
  EXPECT_FALSE(written.member("section"));
  EXPECT_EQ(text("n1"), "# Plan\nsecond draft\n");

  // Another writer changes the note after our read: the same kind of overwrite is refused.
  const std::string current =
      *call(mcp, "read_note_content", R"({"id":"n1"})").member("hash")->stringValue();
  otherWriter("n1", "# Plan\ntheirs\n");
  const AutomationError stale =
      failure(mcp, "overwrite_note",
              R"({"id":"n1","content":"# Plan\nmine\n","baseHash":")" + current + R"("})");
  EXPECT_EQ(stale.code(), ErrorCode::staleHash);
  EXPECT_EQ(stale.details(),
            JSONValue::object({{"hash", JSONValue(contentHash("# Plan\ntheirs\n"))}}));
  EXPECT_EQ(text("n1"), "# Plan\ntheirs\n");
}

// An overwrite that would drop an attachment link is refused unless the call lists it.
TEST_F(MCPToolsTest, OverwriteRefusesToDropAnUnlistedAttachment) {
  insert("n1", "# Plan\n![](photo.png)\n[doc](a.pdf)\n");
  writeFile(paths_.attachmentsURL() / "n1" / "photo.png", "png");
  MCPTools mcp = tools();
  const std::string hash = contentHash("# Plan\n![](photo.png)\n[doc](a.pdf)\n");
  const AutomationError dropped =
      failure(mcp, "overwrite_note",
              R"({"id":"n1","content":"# Plan\n[doc](a.pdf)\n","baseHash":")" + hash + R"("})");
  EXPECT_EQ(dropped.code(), ErrorCode::attachmentsRemoved);
  EXPECT_EQ(dropped.details(), JSONValue::object({{"removed", JSONValue::array({"photo.png"})}}));
  EXPECT_EQ(text("n1"), "# Plan\n![](photo.png)\n[doc](a.pdf)\n");

  call(mcp, "overwrite_note",
       R"({"id":"n1","content":"# Plan\n[doc](a.pdf)\n","baseHash":")" + hash +
           R"(","expectedRemovedAttachments":["photo.png"]})");
  EXPECT_EQ(text("n1"), "# Plan\n[doc](a.pdf)\n");
}

TEST_F(MCPToolsTest, ScopeHidesAndRefusesNotesOutsideIt) {
  insert("in", "In\n#work");
  insert("nested", "Nested\n#work/plans");
  insert("out", "Out\n#home");
  MCPTools mcp = tools(scopeOf({"work"}));
  const AutomationError outside = failure(mcp, "get_note", R"({"id":"out"})");
  EXPECT_EQ(outside.code(), ErrorCode::outOfScope);
  EXPECT_STREQ(outside.what(), "Note is outside this server's scope: out");
  EXPECT_EQ(call(mcp, "list_notes", "{}").member("total")->intValue(), 2);
  EXPECT_EQ(call(mcp, "search_notes", R"({"query":"Out"})").member("total")->intValue(), 0);
  EXPECT_EQ(call(mcp, "list_tags", "{}"),
            JSONValue::object({{"tags", JSONValue::array({"work", "work/plans"})}}));
  EXPECT_EQ(failure(mcp, "list_tags", R"({"id":"out"})").code(), ErrorCode::outOfScope);
  EXPECT_EQ(failure(mcp, "list_pins", R"({"title":"Out"})").code(), ErrorCode::noteNotFound);
  EXPECT_EQ(call(tools(), "list_notes", "{}").member("total")->intValue(), 3);
}

TEST_F(MCPToolsTest, LockedTextNeverLeaves) {
  insert("a", "Alpha\nalpha body", at(1));
  insert("b", "Bravo\nbravo body", at(2));
  insert("s", "Secret\nsecret body", at(3));
  lock("s");
  MCPTools mcp = tools();
  const JSONValue listed = call(mcp, "list_notes", R"({"includeContent":true})");
  EXPECT_EQ(listed.member("total")->intValue(), 3);
  ASSERT_EQ(listed.member("notes")->arrayValue()->size(), 2u);
  EXPECT_EQ(listed.compactText(true).find("secret body"), std::string::npos);
  const JSONValue found = call(mcp, "search_notes", R"({"query":"body","includeContent":true})");
  EXPECT_EQ(found.member("resultsWithContent")->arrayValue()->size(), 2u);
  EXPECT_EQ(found.compactText(true).find("secret body"), std::string::npos);

  // Metadata alone is fine; anything that needs the text is refused by id.
  EXPECT_TRUE(call(mcp, "get_note", R"({"title":"Secret"})").member("metadata"));
  for (const char* tool : {"read_note_content", "read_note_outline", "list_attachments"}) {
    SCOPED_TRACE(tool);
    const AutomationError locked = failure(mcp, tool, R"({"title":"Secret"})");
    EXPECT_EQ(locked.code(), ErrorCode::noteLocked);
    EXPECT_STREQ(locked.what(), "Note is locked: s");
  }
  EXPECT_STREQ(failure(mcp, "get_note", R"({"id":"s","includeContent":true})").what(),
               "Note is locked: s");
  EXPECT_STREQ(failure(mcp, "search_in_note", R"({"id":"s","string":"secret"})").what(),
               "Note is locked: s");
}

TEST_F(MCPToolsTest, CaptureKeepsTheTextAndTakesNoOtherArgument) {
  MCPTools mcp = tools();
  const JSONValue created = call(mcp, "capture_thought", R"({"text":"  idea  "})");
  const std::string id = *created.member("id")->stringValue();
  EXPECT_EQ(created.member("content")->stringValue(), "  idea  ");
  EXPECT_EQ(text(id), "  idea  ");
  EXPECT_EQ(scalar<std::string>("SELECT captureSource FROM note WHERE id = ?", id), "mcp");

  const std::int64_t before = noteCount();
  const struct {
    std::string arguments;
    std::string message;
  } refused[] = {
      {R"({"text":"idea","title":"T"})", "Unknown field: title"},
      {R"({"title":"T"})", "missing required field: text"},
      {R"({"text":null})", "missing required field: text"},
      {R"({"text":"\n \t"})", "text must not be empty"},
      {R"({"text":5})", "Invalid value for text"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.arguments);
    const AutomationError error = failure(mcp, "capture_thought", c.arguments);
    EXPECT_EQ(error.code(), ErrorCode::usage);
    EXPECT_EQ(error.what(), c.message);
  }
  EXPECT_EQ(noteCount(), before);
}

TEST_F(MCPToolsTest, ArgumentChecksComeBeforeTheLibrary) {
  // A provider that cannot open anything: every case must fail on its arguments first.
  AutomationContext context;
  context.now = [] { return at(100); };
  MCPTools mcp(std::make_shared<LibraryProvider>([]() -> AutomationLibrary {
                 throw AutomationError(ErrorCode::libraryUnavailable, "no library");
               }),
               context, {});
  const struct {
    const char* tool;
    const char* arguments;
    const char* message;
  } cases[] = {
      {"search_notes", R"({"query":""})", "Query is required"},
      {"search_notes", R"({"query":"x","limit":-1})", "Limit must be non-negative"},
      {"list_notes", R"({"location":"attic"})", "Invalid location: attic"},
      {"list_pins", R"({"id":"a","title":"b"})", "Provide note ID or title, not both"},
      {"get_note", "{}", "Note ID or title is required"},
      {"read_note_content", R"({"id":"a","address":"# A","offset":-3})",
       "Provide address or offset/limit, not both"},
      {"search_in_note", R"({"id":"a","string":"x","context":-1})", "Context must be non-negative"},
      {"append_to_note", R"({"id":"a","content":"x","position":"End"})",
       "Invalid position: End (use beginning or end)"},
      {"overwrite_note", R"({"id":"a","content":"x"})", "missing required field: baseHash"},
      {"edit_note", R"({"id":"a","edits":[]})", "At least one edit is required"},
      {"edit_note", R"({"id":"a","edits":[{"find":"x","delete":false}]})",
       "edits[0] needs exactly one of replace, insertAfter, insertBefore or delete"},
      {"edit_note", R"({"id":"a","edits":[{"find":"x","replace":"","delete":true}]})",
       "edits[0] needs exactly one of replace, insertAfter, insertBefore or delete"},
      {"edit_note", R"({"id":"a","edits":[{"find":3}]})", "Invalid value for edits[0].find"},
      {"edit_note", R"({"id":"a","edits":[{"replace":"y"}]})",
       "missing required field: edits[0].find"},
      {"create_note", R"({"ifNotExists":true,"title":" \n "})", "--if-not-exists requires a title"},
      {"create_note", R"({"tags":["#"]})", "A tag name must not be empty"},
      {"add_tags", R"({"id":"a","tags":[]})", "At least one tag is required"},
      {"add_pins", R"({"id":"a","targets":[]})", "At least one pin target is required"},
      {"add_attachment_from_url", R"({"id":"a","url":"   "})", "missing required field: url"},
      {"add_attachment_from_url", R"({"id":"a","url":"http://example.com/a.png"})",
       "Only https:// URLs are supported"},
      {"delete_attachment", R"({"id":"a","filename":" "})", "missing required field: filename"},
      {"app_open_note", R"({"id":"a","selectionText":"x","selectionOffset":0})",
       "Provide selection text or selection offset, not both"},
      {"app_open_note", R"({"id":"a","selectionText":""})", "Selection text must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const AutomationError error = failure(mcp, c.tool, c.arguments);
    EXPECT_EQ(error.code(), ErrorCode::usage);
    EXPECT_STREQ(error.what(), c.message);
  }
  EXPECT_EQ(failure(mcp, "get_note", R"({"id":"a"})").code(), ErrorCode::libraryUnavailable);
}

TEST_F(MCPToolsTest, ReadsSlicesSectionsAndHits) {
  insert("n", "é# Intro\nhello\n## Usage\nrun it\nline\tend\n");
  MCPTools mcp = tools();
  const struct {
    const char* arguments;
    const char* content;
    bool hashed;
  } reads[] = {
      {R"({"id":"n","offset":1})", "# Intro\nhello\n## Usage\nrun it\nline\tend\n", false},
      {R"({"id":"n","offset":0,"limit":1})", "", false},
      {R"({"id":"n","offset":999})", "", false},
      {R"({"id":"n","address":"## Usage","offset":null})", "## Usage\nrun it\nline\tend\n", true},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.arguments);
    const JSONValue read = call(mcp, "read_note_content", c.arguments);
    EXPECT_EQ(read.member("content")->stringValue(), c.content);
    EXPECT_EQ(read.member("hash") != nullptr, c.hashed);
  }
  const JSONValue section = call(mcp, "read_note_content", R"({"id":"n","address":"## Usage"})");
  EXPECT_EQ(*section.member("hash"), JSONValue(contentHash("## Usage\nrun it\nline\tend\n")));
  EXPECT_EQ(*section.member("section")->member("offset"), JSONValue(std::int64_t{16}));

  const JSONValue hits = call(mcp, "search_in_note", R"({"id":"n","string":"RUN","context":40})");
  ASSERT_EQ(hits.member("matches")->arrayValue()->size(), 1u);
  const JSONValue& hit = hits.member("matches")->arrayValue()->front();
  EXPECT_EQ(hit.member("source")->stringValue(), "body");
  EXPECT_EQ(hit.member("section")->member("address")->stringValue(), "## Usage");
  EXPECT_NE(hit.member("snippet")->stringValue()->find("\\n"), std::string::npos);
  EXPECT_EQ(call(mcp, "search_in_note", R"({"id":"n","string":"e","limit":0})"),
            JSONValue::object({{"matches", JSONValue::array()}}));
}

TEST_F(MCPToolsTest, EditsReportTheirSections) {
  insert("n", "# Guide\nintro\n## Usage\nold text\n## Other\nmore old\n");
  MCPTools mcp = tools();
  const JSONValue edited = call(
      mcp, "edit_note",
      R"({"id":"n","edits":[{"find":"old text","replace":"new text"},{"find":"old","replace":"new","all":true}]})");
  EXPECT_EQ(text("n"), "# Guide\nintro\n## Usage\nnew text\n## Other\nmore new\n");
  const JSONValue::Array& ops = *edited.member("ops")->arrayValue();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].member("index")->intValue(), 0);
  EXPECT_EQ(ops[0].member("section")->member("address")->stringValue(), "## Usage");
  EXPECT_EQ(ops[1].member("index")->intValue(), 1);
  EXPECT_EQ(ops[1].member("section")->member("address")->stringValue(), "## Other");

  const JSONValue appended =
      call(mcp, "append_to_note", R"({"id":"n","content":"added","address":"## Usage"})");
  EXPECT_EQ(appended.member("section")->member("address")->stringValue(), "## Usage");
  EXPECT_FALSE(call(mcp, "append_to_note", R"({"id":"n","content":"tail"})").member("section"));

  // A section's own hash stays good while other sections change.
  const std::string otherHash =
      *call(mcp, "read_note_content", R"({"id":"n","address":"## Other"})")
           .member("hash")
           ->stringValue();
  call(mcp, "append_to_note", R"({"id":"n","content":"more","address":"## Usage"})");
  const JSONValue replaced =
      call(mcp, "overwrite_note",
           R"({"id":"n","address":"## Other","content":"## Other\nfresh\n","baseHash":")" +
               otherHash + R"("})");
  EXPECT_EQ(replaced.member("section")->member("address")->stringValue(), "## Other");
  EXPECT_TRUE(text("n").ends_with("## Other\nfresh\n")) << text("n");
}

}  // namespace
}  // namespace kivo::test
