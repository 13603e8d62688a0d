#include "automation/socket/app_socket_messages.h"

#include <utility>

namespace kivo {

namespace {

// Reads the members of one object; any fault clears `ok` and the message is dropped.
class MemberReader {
 public:
  explicit MemberReader(const JSONValue& value) : object_(value), ok_(value.objectValue()) {}

  bool ok() const { return ok_; }

  const JSONValue* present(std::string_view key) const {
    const JSONValue* member = object_.member(key);
    return member && !member->isNull() ? member : nullptr;
  }
  std::optional<std::string> optionalString(std::string_view key) {
    const JSONValue* member = present(key);
    if (!member) return std::nullopt;
    auto text = member->stringValue();
    if (!text) ok_ = false;
    return text;
  }
  std::optional<std::int64_t> optionalInt(std::string_view key) {
    const JSONValue* member = present(key);
    if (!member) return std::nullopt;
    auto value = member->intValue();
    if (!value) ok_ = false;
    return value;
  }
  std::string string(std::string_view key) {
    if (!present(key)) ok_ = false;
    return optionalString(key).value_or(std::string());
  }
  std::int64_t integer(std::string_view key) {
    if (!present(key)) ok_ = false;
    return optionalInt(key).value_or(0);
  }
  bool flag(std::string_view key) {
    const JSONValue* member = present(key);
    const auto value = member ? member->boolValue() : std::nullopt;
    if (!value) ok_ = false;
    return value.value_or(false);
  }
  // A member that must be an object when present.
  const JSONValue* optionalObject(std::string_view key) {
    const JSONValue* member = present(key);
    if (member && !member->objectValue()) ok_ = false;
    return member && member->objectValue() ? member : nullptr;
  }

 private:
  const JSONValue& object_;
  bool ok_;
};

std::optional<JSONValue> parsedLine(std::string_view line) {
  try {
    return JSONValue::parse(line);
  } catch (const JSONValue::ParseError&) {
    return std::nullopt;
  }
}

void addString(JSONValue::Object& object, const char* key,
               const std::optional<std::string>& value) {
  if (value) object.emplace_back(key, *value);
}

void addInt(JSONValue::Object& object, const char* key, const std::optional<std::int64_t>& value) {
  if (value) object.emplace_back(key, *value);
}

std::optional<OpenParams> readParams(const JSONValue& value) {
  MemberReader reader(value);
  OpenParams params;
  params.noteId = reader.string("noteId");
  params.header = reader.optionalString("header");
  params.edit = reader.flag("edit");
  params.newWindow = reader.flag("newWindow");
  params.floating = reader.flag("float");
  params.selectionText = reader.optionalString("selectionText");
  params.selectionOffset = reader.optionalInt("selectionOffset");
  params.selectionLength = reader.optionalInt("selectionLength");
  if (!reader.ok()) return std::nullopt;
  return params;
}

std::optional<SelectionResult> readResult(const JSONValue& value) {
  MemberReader reader(value);
  SelectionResult result;
  result.noteId = reader.optionalString("noteId");
  result.selectionOffset = reader.optionalInt("selectionOffset");
  result.selectionLength = reader.optionalInt("selectionLength");
  result.selectionText = reader.optionalString("selectionText");
  if (!reader.ok()) return std::nullopt;
  return result;
}

std::optional<AppSocketError> readError(const JSONValue& value) {
  MemberReader reader(value);
  AppSocketError error;
  error.code = reader.string("code");
  error.message = reader.string("message");
  if (!reader.ok()) return std::nullopt;
  return error;
}

JSONValue paramsJSON(const OpenParams& params) {
  JSONValue::Object object;
  object.emplace_back("noteId", params.noteId);
  addString(object, "header", params.header);
  object.emplace_back("edit", params.edit);
  object.emplace_back("newWindow", params.newWindow);
  object.emplace_back("float", params.floating);
  addString(object, "selectionText", params.selectionText);
  addInt(object, "selectionOffset", params.selectionOffset);
  addInt(object, "selectionLength", params.selectionLength);
  return JSONValue(std::move(object));
}

JSONValue resultJSON(const SelectionResult& result) {
  JSONValue::Object object;
  addString(object, "noteId", result.noteId);
  addInt(object, "selectionOffset", result.selectionOffset);
  addInt(object, "selectionLength", result.selectionLength);
  addString(object, "selectionText", result.selectionText);
  return JSONValue(std::move(object));
}

}  // namespace

JSONValue AppSocketRequest::jsonValue() const {
  JSONValue::Object object;
  object.emplace_back("id", id);
  object.emplace_back("method", method);
  if (params) object.emplace_back("params", paramsJSON(*params));
  if (paths) {
    JSONValue::Array elements;
    for (const auto& path : *paths) elements.emplace_back(path);
    object.emplace_back("paths", JSONValue(std::move(elements)));
  }
  return JSONValue(std::move(object));
}

std::optional<AppSocketRequest> AppSocketRequest::decode(std::string_view line) {
  const auto value = parsedLine(line);
  if (!value) return std::nullopt;
  MemberReader reader(*value);
  AppSocketRequest request;
  request.id = reader.integer("id");
  request.method = reader.string("method");
  if (const JSONValue* params = reader.optionalObject("params")) {
    request.params = readParams(*params);
    if (!request.params) return std::nullopt;
  }
  if (const JSONValue* paths = reader.present("paths")) {
    const auto* elements = paths->arrayValue();
    if (!elements) return std::nullopt;
    request.paths.emplace();
    for (const JSONValue& element : *elements) {
      auto text = element.stringValue();
      if (!text) return std::nullopt;
      request.paths->push_back(std::move(*text));
    }
  }
  if (!reader.ok()) return std::nullopt;
  return request;
}

AppSocketError AppSocketError::from(const AutomationError& error) {
  return {std::string(rawValue(error.code())), error.message()};
}

AutomationError AppSocketError::automationError() const {
  return AutomationError(errorCodeFromReply(code), message);
}

AppSocketResponse AppSocketResponse::success(std::int64_t id, SelectionResult result) {
  return {id, std::move(result), std::nullopt};
}

AppSocketResponse AppSocketResponse::failure(std::int64_t id, AppSocketError error) {
  return {id, std::nullopt, std::move(error)};
}

AppSocketResponse AppSocketResponse::unreadableRequest() {
  return failure(0, {"usage", "The request could not be read"});
}

JSONValue AppSocketResponse::jsonValue() const {
  JSONValue::Object object;
  object.emplace_back("id", id);
  if (result) object.emplace_back("result", resultJSON(*result));
  if (error) {
    object.emplace_back(
        "error", JSONValue(JSONValue::Object{{"code", error->code}, {"message", error->message}}));
  }
  return JSONValue(std::move(object));
}

std::optional<AppSocketResponse> AppSocketResponse::decode(std::string_view line) {
  const auto value = parsedLine(line);
  if (!value) return std::nullopt;
  MemberReader reader(*value);
  AppSocketResponse response;
  response.id = reader.integer("id");
  if (const JSONValue* result = reader.optionalObject("result")) {
    response.result = readResult(*result);
    if (!response.result) return std::nullopt;
  }
  if (const JSONValue* error = reader.optionalObject("error")) {
    response.error = readError(*error);
    if (!response.error) return std::nullopt;
  }
  if (!reader.ok()) return std::nullopt;
  return response;
}

SelectionResult AppSocketResponse::resultOrThrow() const {
  if (error) throw error->automationError();
  return result.value_or(SelectionResult{});
}

std::string appSocketLine(const JSONValue& message) {
  std::string line = message.compactText(false);
  line.push_back('\n');
  return line;
}

}  // namespace kivo
