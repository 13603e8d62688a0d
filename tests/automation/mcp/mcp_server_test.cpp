// The MCP frame: lines, classification, reply envelopes, initialize, the catalogue and the
// tool-call envelope, over a handler that records its calls.
#include "automation/mcp/mcp_server.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "automation/mcp/line_reader.h"
#include "automation/mcp/mcp_tool_catalog.h"

namespace kivo::test {
namespace {

// Hands out the given chunks, then the end of input.
LineReader::Chunk chunksOf(std::vector<std::string> chunks) {
  auto next = std::make_shared<std::size_t>(0);
  return [chunks = std::move(chunks), next]() -> std::optional<std::string> {
    if (*next == chunks.size()) return std::nullopt;
    return chunks[(*next)++];
  };
}

std::vector<std::string> allLines(LineReader& reader) {
  std::vector<std::string> lines;
  while (auto line = reader.nextLine()) lines.push_back(*line);
  EXPECT_FALSE(reader.nextLine());
  return lines;
}

TEST(LineReaderTest, CutsChunksIntoLines) {
  const struct {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r\nb\r\n"}, {"a", "b"}},
      {{"a", "b\r", "\nc"}, {"ab", "c"}},  // CR and LF in different chunks; last line unended
      {{"\n\n"}, {"", ""}},
      {{"\r\n"}, {""}},
      {{"a\r\r\n"}, {"a\r"}},     // only one CR is dropped
      {{"x", "", "y\n"}, {"x"}},  // an empty chunk ends the input
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.chunks));
    LineReader reader(chunksOf(c.chunks));
    EXPECT_EQ(allLines(reader), c.lines);
  }
}

TEST(LineReaderTest, KeepsLongLinesWholeAcrossCompaction) {
  const std::string big(3 << 20, 'x');
  std::vector<std::string> chunks;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    expected.push_back(std::string(70'000 + i, static_cast<char>('a' + i % 26)));
    chunks.push_back(expected.back() + "\n");
  }
  // A long line arriving in small pieces after the buffer was compacted several times.
  for (std::size_t at = 0; at < big.size(); at += 4096) chunks.push_back(big.substr(at, 4096));
  chunks.push_back("\ntail");
  expected.push_back(big);
  expected.push_back("tail");
  LineReader reader(chunksOf(chunks));
  EXPECT_EQ(allLines(reader), expected);
}

// Records the calls it gets and answers with a fixed outcome.
class RecordingHandler : public MCPToolHandler {
 public:
  MCPToolOutcome callTool(const std::string& name, const JSONValue& arguments) override {
    calls.emplace_back(name, arguments.compactText(true));
    if (name == "search_notes")
      return AutomationError(ErrorCode::usage, "missing required field: query");
    return JSONValue::object({{"z", 1}, {"a", JSONValue::array({"x"})}});
  }
  std::vector<std::pair<std::string, std::string>> calls;
};

std::string serve(MCPToolHandler& handler, const std::string& input) {
  LineReader reader(chunksOf({input}));
  std::string output;
  MCPServer server(
      handler, [&] { return reader.nextLine(); }, [&](std::string_view line) { output += line; });
  server.run();
  return output;
}

TEST(MCPServerTest, AnswersEachLineByItsKind) {
  const struct {
    std::string input;
    std::string output;
  } cases[] = {
      {"\n\n   \n", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
       "\n",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"
       "\n"},
      {R"({"id":"a","method":"ping"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"
                                        "\n"},
      {R"({"id":1.50,"method":"ping"})"
       "\r\n",
       R"({"id":1.50,"jsonrpc":"2.0","result":{}})"
       "\n"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"
                                         "\n"},
      {R"({"method":"ping"})"
       "\n"
       R"({"method":"nothing/here"})",
       ""},
      {R"({"id":2,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":2,"jsonrpc":"2.0"})"
       "\n"},
      {R"([{"id":1,"method":"ping"}])",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"
       "\n"},
      {R"({"id":true,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"
       "\n"},
      {R"({"id":2,"method":7})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":2,"jsonrpc":"2.0"})"
       "\n"},
      {R"({"id":3})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":3,"jsonrpc":"2.0"})"
       "\n"},
      {R"({"id":4,"result":{}})", ""},
      {"42", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"
             "\n"},
      // A parse error does not stop the stream: the next request is answered.
      {"not json\n"
       R"({"id":5,"method":"ping"})",
       R"({"error":{"code":-32700,"message":"Parse error: Invalid JSON at byte 0: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    RecordingHandler handler;
    const std::string output = serve(handler, c.input);
    if (c.input.starts_with("not json")) {
      EXPECT_TRUE(output.starts_with(c.output)) << output;
      EXPECT_TRUE(
          output.ends_with("\n"
                           R"({"id":5,"jsonrpc":"2.0","result":{}})"
                           "\n"))
          << output;
      EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 2);
    } else {
      EXPECT_EQ(output, c.output);
    }
    EXPECT_TRUE(handler.calls.empty());
  }
}

TEST(MCPServerTest, StrayCharacterAfterARequestIsAParseError) {
  RecordingHandler handler;
  const std::string output = serve(handler, R"({"id":1,"method":"ping"}x)");
  EXPECT_TRUE(output.starts_with(
      R"({"error":{"code":-32700,"message":"Parse error: Invalid JSON at byte 24: )"))
      << output;
  EXPECT_TRUE(output.ends_with(R"("},"id":null,"jsonrpc":"2.0"})"
                               "\n"))
      << output;
}

TEST(MCPServerTest, NegotiatesTheProtocolVersion) {
  const struct {
    std::optional<std::string> params;
    std::string version;
  } cases[] = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05","capabilities":{}})", "2024-11-05"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":20250326})", "2025-06-18"},
      {R"([])", "2025-06-18"},
      {std::nullopt, "2025-06-18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.value_or("(none)"));
    std::optional<JSONValue> params;
    if (c.params) params = JSONValue::parse(*c.params);
    const JSONValue result = MCPServer::initializeResult(params);
    EXPECT_EQ(result.member("protocolVersion")->stringValue(), c.version);
  }
  const std::string line = JSONRPC::resultLine(1, MCPServer::initializeResult(std::nullopt));
  EXPECT_TRUE(line.starts_with(
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":")"));
  EXPECT_NE(
      line.find(
          R"x("protocolVersion":"2025-06-18","serverInfo":{"name":"kivonotes","title":"Kivo Notes","version":"1.0.0 (2)"}}})x"),
      std::string::npos);
  const std::string& instructions = MCPServer::instructions();
  EXPECT_NE(instructions.find("a shell on the user's computer"), std::string::npos);
  EXPECT_EQ(instructions.find("Mac"), std::string::npos);
  std::size_t paragraphs = 1;
  for (std::size_t at = instructions.find("\n\n"); at != std::string::npos;
       at = instructions.find("\n\n", at + 2))
    ++paragraphs;
  EXPECT_EQ(paragraphs, 8u);
}

TEST(MCPServerTest, CatalogueHoldsTheTwentyEightToolsWithTheirSchemas) {
  const std::vector<std::string> expected = {"create_note",
                                             "get_note",
                                             "app_open_note",
                                             "read_note_content",
                                             "read_note_outline",
                                             "app_get_selection",
                                             "list_notes",
                                             "search_notes",
                                             "search_in_note",
                                             "append_to_note",
                                             "overwrite_note",
                                             "edit_note",
                                             "list_pins",
                                             "add_pins",
                                             "remove_pins",
                                             "archive_note",
                                             "trash_note",
                                             "restore_note",
                                             "list_tags",
                                             "add_tags",
                                             "remove_tags",
                                             "rename_tag",
                                             "delete_tag",
                                             "list_attachments",
                                             "add_attachment_from_url",
                                             "delete_attachment",
                                             "create_note_from_template",
                                             "capture_thought"};
  EXPECT_EQ(MCPToolCatalog::toolNames(), expected);
  const std::set<std::string> members = {"name",        "title",       "description",
                                         "annotations", "inputSchema", "outputSchema"};
  for (const JSONValue& tool : *MCPToolCatalog::tools().arrayValue()) {
    const std::vector<std::string> keys = tool.keys();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), members);
    const JSONValue* input = tool.member("inputSchema");
    EXPECT_EQ(input->member("type")->stringValue(), "object");
    EXPECT_EQ(input->member("additionalProperties")->boolValue(), false);
    // Every required field is a declared property.
    if (const JSONValue* required = input->member("required")) {
      for (const JSONValue& field : *required->arrayValue()) {
        EXPECT_TRUE(input->member("properties")->member(*field.stringValue()))
            << *tool.member("name")->stringValue();
      }
    }
    EXPECT_EQ(tool.member("annotations")->keys().size(), 3u);
  }
  const auto& required = MCPToolCatalog::requiredFields();
  EXPECT_EQ(required.at("overwrite_note"), (std::vector<std::string>{"content", "baseHash"}));
  EXPECT_EQ(required.at("search_notes"), (std::vector<std::string>{"query"}));
  EXPECT_TRUE(required.at("get_note").empty());
  // tools/list ignores a cursor and returns everything in one reply.
  RecordingHandler handler;
  const std::string output =
      serve(handler, R"({"id":9,"method":"tools/list","params":{"cursor":"x"}})");
  const JSONValue reply = JSONValue::parse(output);
  EXPECT_EQ(reply.member("result")->member("tools")->arrayValue()->size(), 28u);
  EXPECT_FALSE(reply.member("result")->member("nextCursor"));
}

TEST(MCPServerTest, WrapsToolOutcomesAndRefusesMalformedCalls) {
  const struct {
    std::string params;
    std::string reply;
  } cases[] = {
      {"",
       R"({"error":{"code":-32602,"message":"Invalid params: missing tool name"},"id":1,"jsonrpc":"2.0"})"},
      {R"(,"params":{"name":3})",
       R"({"error":{"code":-32602,"message":"Invalid params: missing tool name"},"id":1,"jsonrpc":"2.0"})"},
      {R"(,"params":{"name":"no_such_tool"})",
       R"({"error":{"code":-32602,"message":"unknown tool: no_such_tool"},"id":1,"jsonrpc":"2.0"})"},
      {R"(,"params":{"name":"get_note","arguments":[]})",
       R"({"error":{"code":-32602,"message":"Invalid params: arguments must be an object"},"id":1,"jsonrpc":"2.0"})"},
      {R"(,"params":{"name":"get_note","arguments":null})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"a\":[\"x\"],\"z\":1}","type":"text"}],"structuredContent":{"a":["x"],"z":1}}})"},
      {R"(,"params":{"name":"search_notes","arguments":{}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"error\":{\"code\":\"usage\",\"message\":\"missing required field: query\"}}","type":"text"}],"isError":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    RecordingHandler handler;
    EXPECT_EQ(serve(handler, R"({"id":1,"method":"tools/call")" + c.params + "}"), c.reply + "\n");
  }
  RecordingHandler handler;
  serve(handler, R"({"id":1,"method":"tools/call","params":{"name":"get_note"}})");
  ASSERT_EQ(handler.calls.size(), 1u);
  EXPECT_EQ(handler.calls[0], (std::pair<std::string, std::string>{"get_note", "{}"}));
}

// Replies come one per request, in the order of the requests.
TEST(MCPServerTest, AnswersRequestsInOrder) {
  RecordingHandler handler;
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i)
    lines.push_back(R"({"id":)" + std::to_string(i) +
                    R"(,"method":"tools/call","params":{"name":"get_note"}})");
  std::size_t next = 0;
  std::string output;
  MCPServer server(
      handler,
      [&]() -> std::optional<std::string> {
        if (next == lines.size()) return std::nullopt;
        return lines[next++];
      },
      [&](std::string_view line) { output += line; });
  server.run();
  std::size_t at = 0;
  for (int i = 0; i < 50; ++i) {
    const std::size_t end = output.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(output.substr(at).starts_with(R"({"id":)" + std::to_string(i) + ","));
    at = end + 1;
  }
  EXPECT_EQ(handler.calls.size(), 50u);
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

// A read error on the input ends the session like its end: what was read is answered.
TEST(MCPServerTest, BrokenInputEndsTheRunAfterAnsweringWhatWasRead) {
  RecordingHandler handler;
  int reads = 0;
  std::string output;
  MCPServer server(
      handler,
      [&]() -> std::optional<std::string> {
        if (++reads > 2) throw std::runtime_error("read failed");
        return R"({"id":)" + std::to_string(reads) + R"(,"method":"ping"})";
      },
      [&](std::string_view line) { output += line; });
  server.run();
  EXPECT_EQ(output, R"({"id":1,"jsonrpc":"2.0","result":{}})"
                    "\n"
                    R"({"id":2,"jsonrpc":"2.0","result":{}})"
                    "\n");
}

}  // namespace
}  // namespace kivo::test
