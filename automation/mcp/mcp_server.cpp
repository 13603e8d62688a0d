#include "automation/mcp/mcp_server.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "automation/base/automation_library.h"
#include "automation/mcp/mcp_tool_catalog.h"
#include "foundation/log.h"

namespace kivo {

namespace {

// Lines handed from the reader thread to the server, without bound; nothing marks the end.
class LineQueue {
 public:
  void push(std::optional<std::string> line) {
    {
      std::lock_guard lock(lock_);
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
  }
  std::optional<std::string> pop() {
    std::unique_lock lock(lock_);
    ready_.wait(lock, [&] { return !lines_.empty(); });
    std::optional<std::string> line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::optional<std::string>> lines_;
};

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

void MCPServer::run() {
  LineQueue queue;
  std::thread reader([&] {
    ::pthread_setname_np(::pthread_self(), "mcp-stdin");
    for (;;) {
      std::optional<std::string> line;
      try {
        line = source_();
      } catch (const std::exception& error) {
        // A broken input ends the session like the end of input; the lines read are answered.
        Log::of("automation").error(std::string("MCP input failed: ") + error.what());
      }
      const bool end = !line;
      queue.push(std::move(line));
      if (end) return;
    }
  });
  while (std::optional<std::string> line = queue.pop()) handleLine(*line);
  reader.join();
}

void MCPServer::handleLine(std::string_view line) {
  if (isBlank(line)) return;
  const JSONRPC::Incoming incoming = JSONRPC::parse(line);
  if (const auto* request = std::get_if<JSONRPC::Request>(&incoming)) {
    std::string reply;
    try {
      reply = handleRequest(*request);
    } catch (const std::exception& error) {
      // Tool failures are results; this is a fault of the server, answered so that the client
      // is not left waiting.
      Log::of("automation").error(std::string("MCP request failed: ") + error.what());
      reply = JSONRPC::errorLine(request->id, JSONRPC::kInternalError, "Internal error");
    }
    sink_(reply);
  } else if (const auto* invalid = std::get_if<JSONRPC::Invalid>(&incoming)) {
    sink_(JSONRPC::errorLine(invalid->id, JSONRPC::kInvalidRequest, "Invalid Request"));
  } else if (const auto* unparsable = std::get_if<JSONRPC::Unparsable>(&incoming)) {
    sink_(JSONRPC::errorLine(nullptr, JSONRPC::kParseError, "Parse error: " + unparsable->detail));
  }
  // Notifications and responses get no reply.
}

std::string MCPServer::handleRequest(const JSONRPC::Request& request) {
  const std::string& method = request.method;
  if (method == "initialize")
    return JSONRPC::resultLine(request.id, initializeResult(request.params));
  if (method == "ping") return JSONRPC::resultLine(request.id, JSONValue::object());
  if (method == "tools/list")
    return JSONRPC::resultLine(request.id, JSONValue::object({{"tools", MCPToolCatalog::tools()}}));
  if (method == "tools/call") return handleToolCall(request.id, request.params);
  return JSONRPC::errorLine(request.id, JSONRPC::kMethodNotFound, "method not found: " + method);
}

JSONValue MCPServer::initializeResult(const std::optional<JSONValue>& params) {
  std::string version = kProtocolVersions[0];
  if (params) {
    if (const JSONValue* asked = params->member("protocolVersion")) {
      if (const std::optional<std::string> text = asked->stringValue()) {
        for (const char* supported : kProtocolVersions)
          if (*text == supported) version = *text;
      }
    }
  }
  return JSONValue::object(
      {{"protocolVersion", JSONValue(version)},
       {"capabilities", JSONValue::object({{"tools", JSONValue::object()}})},
       {"serverInfo",
        JSONValue::object({{"name", JSONValue("kivonotes")},
                           {"title", JSONValue("Kivo Notes")},
                           {"version", JSONValue(std::string(AutomationVersion::display))}})},
       {"instructions", JSONValue(instructions())}});
}

JSONValue MCPServer::toolText(const JSONValue& value) {
  return JSONValue::array({JSONValue::object(
      {{"type", JSONValue("text")}, {"text", JSONValue(value.compactText(/*sortKeys=*/true))}})});
}

std::string MCPServer::handleToolCall(const JSONValue& id, const std::optional<JSONValue>& params) {
  const JSONValue* nameValue = params ? params->member("name") : nullptr;
  const std::optional<std::string> name = nameValue ? nameValue->stringValue() : std::nullopt;
  if (!params || !params->objectValue() || !name)
    return JSONRPC::errorLine(id, JSONRPC::kInvalidParams, "Invalid params: missing tool name");
  if (!MCPToolCatalog::contains(*name))
    return JSONRPC::errorLine(id, JSONRPC::kInvalidParams, "unknown tool: " + *name);
  JSONValue arguments = JSONValue::object();
  if (const JSONValue* given = params->member("arguments"); given && !given->isNull()) {
    if (!given->objectValue())
      return JSONRPC::errorLine(id, JSONRPC::kInvalidParams,
                                "Invalid params: arguments must be an object");
    arguments = *given;
  }
  MCPToolOutcome outcome = handler_.callTool(*name, arguments);
  if (JSONValue* value = std::get_if<JSONValue>(&outcome)) {
    JSONValue content = toolText(*value);
    return JSONRPC::resultLine(
        id, JSONValue::object({{"content", std::move(content)}, {"structuredContent", std::move(*value)}}));
  }
  const AutomationError& error = std::get<AutomationError>(outcome);
  return JSONRPC::resultLine(
      id, JSONValue::object({{"content", toolText(error.jsonValue())}, {"isError", true}}));
}

}  // namespace kivo
