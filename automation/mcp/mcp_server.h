#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "automation/base/automation_error.h"
#include "automation/base/json_value.h"
#include "automation/mcp/json_rpc.h"

namespace kivo {

// What a tool call gives back: the tool's result or its failure. Never thrown.
using MCPToolOutcome = std::variant<JSONValue, AutomationError>;

// Runs the tools by name; `arguments` is an object.
class MCPToolHandler {
 public:
  virtual ~MCPToolHandler() = default;
  virtual MCPToolOutcome callTool(const std::string& name, const JSONValue& arguments) = 0;
};

// The next line of input without its line ending; nothing once the input is exhausted.
using LineSource = std::function<std::optional<std::string>()>;
// One encoded message, ending in a line feed.
using Sink = std::function<void(std::string_view)>;

// The MCP server over one line source and one sink: strictly one line at a time, each reply
// written before the next line is taken. Keeps no state between messages and sends nothing
// but replies.
class MCPServer {
 public:
  MCPServer(MCPToolHandler& handler, LineSource source, Sink sink)
      : handler_(handler), source_(std::move(source)), sink_(std::move(sink)) {}

  // Reads ahead on a thread named "mcp-stdin" and answers every line until the input ends.
  // Called once.
  void run();
  // Handles one line, its reply included.
  void handleLine(std::string_view line);
  // The encoded reply to one request.
  std::string handleRequest(const JSONRPC::Request& request);

  static constexpr const char* kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
  // The answer to "initialize"; never fails.
  static JSONValue initializeResult(const std::optional<JSONValue>& params);
  // The "content" array of a tool result: the value as one text item.
  static JSONValue toolText(const JSONValue& value);
  // The reply to "tools/call": a tool result, or one of the -32602 errors.
  std::string handleToolCall(const JSONValue& id, const std::optional<JSONValue>& params);

  // The guidance the assistant receives with "initialize".
  static const std::string& instructions();

 private:
  MCPToolHandler& handler_;
  LineSource source_;
  Sink sink_;
};

}  // namespace kivo
