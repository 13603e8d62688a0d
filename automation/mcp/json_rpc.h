#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "automation/base/json_value.h"

namespace kivo {

// JSON-RPC 2.0 messages as the MCP server reads and writes them, one per line.
struct JSONRPC {
  JSONRPC() = delete;

  struct Request {
    JSONValue id;
    std::string method;
    std::optional<JSONValue> params;
    bool operator==(const Request&) const = default;
  };
  struct Notification {
    std::string method;
    bool operator==(const Notification&) const = default;
  };
  // Answered with -32600; the id is null when none was usable.
  struct Invalid {
    JSONValue id;
    bool operator==(const Invalid&) const = default;
  };
  // Answered with -32700; the reader's description of the failure.
  struct Unparsable {
    std::string detail;
    bool operator==(const Unparsable&) const = default;
  };
  // A reply sent to the server; ignored.
  struct Response {
    bool operator==(const Response&) const = default;
  };
  using Incoming = std::variant<Request, Notification, Invalid, Unparsable, Response>;

  // Classifies one line. The "jsonrpc" member is not looked at.
  static Incoming parse(std::string_view line);

  // The value compact, every object's keys sorted, and a line feed.
  static std::string encodeLine(const JSONValue& value);
  static std::string resultLine(const JSONValue& id, JSONValue result);
  // Never carries a "data" member.
  static std::string errorLine(const JSONValue& id, std::int64_t code, std::string message);

  static constexpr std::int64_t kParseError = -32700;
  static constexpr std::int64_t kInvalidRequest = -32600;
  static constexpr std::int64_t kMethodNotFound = -32601;
  static constexpr std::int64_t kInvalidParams = -32602;
  static constexpr std::int64_t kInternalError = -32603;
};

}  // namespace kivo
