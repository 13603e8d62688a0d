#include "automation/mcp/json_rpc.h"

#include <exception>

namespace kivo {

JSONRPC::Incoming JSONRPC::parse(std::string_view line) {
  JSONValue message;
  try {
    message = JSONValue::parse(line);
  } catch (const JSONValue::ParseError& error) {
    return Unparsable{error.description()};
  } catch (const std::exception& error) {
    return Unparsable{error.what()};
  }
  if (!message.objectValue()) return Invalid{nullptr};

  const JSONValue* id = message.exactMember("id");
  if (id) {
    const JSONValue::Kind kind = id->kind();
    if (kind == JSONValue::Kind::boolean || kind == JSONValue::Kind::array ||
        kind == JSONValue::Kind::object)
      return Invalid{nullptr};
  }
  const JSONValue noId;
  if (const JSONValue* method = message.exactMember("method")) {
    std::optional<std::string> name = method->stringValue();
    if (!name) return Invalid{id ? *id : noId};
    if (!id) return Notification{std::move(*name)};
    std::optional<JSONValue> params;
    if (const JSONValue* given = message.exactMember("params")) params = *given;
    return Request{*id, std::move(*name), std::move(params)};
  }
  if (message.exactMember("result") || message.exactMember("error")) return Response{};
  return Invalid{id ? *id : noId};
}

std::string JSONRPC::encodeLine(const JSONValue& value) {
  std::string line;
  value.write(line, /*sortKeys=*/true);
  line.push_back('\n');
  return line;
}

std::string JSONRPC::resultLine(const JSONValue& id, JSONValue result) {
  return encodeLine(JSONValue::object(
      {{"id", id}, {"jsonrpc", JSONValue("2.0")}, {"result", std::move(result)}}));
}

std::string JSONRPC::errorLine(const JSONValue& id, std::int64_t code, std::string message) {
  return encodeLine(JSONValue::object(
      {{"error", JSONValue::object({{"code", JSONValue(code)}, {"message", std::move(message)}})},
       {"id", id},
       {"jsonrpc", JSONValue("2.0")}}));
}

}  // namespace kivo
