// kivonotes mcp-server run as an assistant's client runs it: the scope checked before any
// input, bad lines answered without ending the server, tools confined to the scope.
#include <gtest/gtest.h>

#include "automation/cli/cli_test_io.h"
#include "automation/cli/kivonotes_cli.h"
#include "automation/cli/tool_library_fixture.h"
#include "automation/base/json_value.h"

namespace kivo::test {
namespace {

class MCPServerCommandTest : public ToolLibraryTest {
 protected:
  ProcessResult serve(const std::string& input, std::vector<std::string> arguments = {},
                      std::map<std::string, std::string> environment = {}) const {
    arguments.insert(arguments.begin(), "mcp-server");
    arguments.push_back("--data-dir");
    arguments.push_back(paths_.root.string());
    ProcessOptions options = toolProcessOptions(temp_.path() / "user", input);
    for (auto& [name, value] : environment) options.environment[name] = value;
    return runProcess(KIVONOTES_EXECUTABLE, arguments, options);
  }
  static std::vector<JSONValue> replies(const std::string& out) {
    std::vector<JSONValue> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(JSONValue::parse(std::string_view(out).substr(at, end - at)));
    EXPECT_EQ(at, out.size()) << "unterminated output";
    return lines;
  }
};

TEST_F(MCPServerCommandTest, RefusesAScopeThatNamesNoTagBeforeReadingInput) {
  const std::string ping = R"({"id":1,"method":"ping"})"
                           "\n";
  const struct {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string err;
  } cases[] = {
      {{"--only-tags", ""},
       {},
       "Error: --only-tags names no tag; name at least one tag or leave it out\n"},
      {{},
       {{"MORVELIN_MCP_ONLY_TAGS", " , # "}},
       "Error: MORVELIN_MCP_ONLY_TAGS names no tag; name at least one tag or leave it out\n"},
      {{"--exclude-tags", ","},
       {},
       "Error: --exclude-tags names no tag; name at least one tag or leave it out\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ProcessResult result = serve(ping, c.arguments, c.environment);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  // Input already at its end: nothing written, success.
  const ProcessResult empty = serve("");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
}

TEST_F(MCPServerCommandTest, SurvivesBadLinesAndKeepsToItsScope) {
  add("in", "Inside\n#work", 1);
  add("out", "Outside\n#home", 2);
  const std::string input =
      "this is not json\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
      "\n"
      "{\"id\":2,\"method\":\"tools/"
      "call\",\"params\":{\"name\":\"get_note\",\"arguments\":{\"id\":\"out\"}}}\r\n"
      "\x80\xff\n"
      R"({"id":3,"method":"tools/call","params":{"name":"list_notes","arguments":{}}})"
      "\n"
      R"([])"
      "\n"
      R"({"id":4,"method":"ping"})";
  const ProcessResult result = serve(input, {}, {{"MORVELIN_MCP_ONLY_TAGS", "work"}});
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::vector<JSONValue> lines = replies(result.out);
  ASSERT_EQ(lines.size(), 7u) << result.out;

  EXPECT_EQ(*lines[0].member("error")->member("code"), JSONValue(-32700));
  EXPECT_TRUE(lines[0].member("id")->isNull());
  EXPECT_EQ(lines[1].member("result")->member("protocolVersion")->stringValue(), "2025-03-26");
  const JSONValue* outside = lines[2].member("result");
  EXPECT_EQ(*outside->member("isError"), JSONValue(true));
  EXPECT_EQ(
      JSONValue::parse(
          *outside->member("content")->arrayValue()->at(0).member("text")->stringValue()),
      JSONValue::parse(
          R"({"error":{"code":"out_of_scope","message":"Note is outside this server's scope: out"}})"));
  EXPECT_EQ(*lines[3].member("error")->member("code"), JSONValue(-32700));
  const JSONValue* listed = lines[4].member("result")->member("structuredContent");
  EXPECT_EQ(*listed->member("total"), JSONValue(1));
  EXPECT_EQ(*lines[5].member("error")->member("code"), JSONValue(-32600));
  EXPECT_EQ(*lines[6].member("id"), JSONValue(4));
}

// Without a line reader in the streams, all of standard input is read at once; the replies
// still come one line per request, in order.
TEST(MCPServerCommandInProcessTest, ServesWholeInputWithoutALineReader) {
  RecordedIO recorded;
  for (int i = 0; i < 5; ++i)
    recorded.input += R"({"id":)" + std::to_string(i) +
                      R"(,"method":"ping"})"
                      "\n";
  const int status = KivoNotesCLI::run({"kivonotes", "mcp-server"},
                                       AutomationContext::isolated(Timestamp{}), recorded.io());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(recorded.stdinReads, 1);
  std::string expected;
  for (int i = 0; i < 5; ++i)
    expected += R"({"id":)" + std::to_string(i) +
                R"(,"jsonrpc":"2.0","result":{}})"
                "\n";
  EXPECT_EQ(recorded.out, expected);
}

}  // namespace
}  // namespace kivo::test
