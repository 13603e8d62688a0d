#include "automation/mcp/mcp_arguments.h"

#include "automation/base/automation_error.h"

namespace kivo {

const JSONValue* MCPArguments::find(std::string_view key) const {
  const JSONValue* member = value_.exactMember(key);
  return member && !member->isNull() ? member : nullptr;
}

void MCPArguments::invalid(std::string_view key) const {
  throw AutomationError(ErrorCode::usage, "Invalid value for " + path_ + std::string(key));
}

std::optional<std::string> MCPArguments::string(std::string_view key) const {
  const JSONValue* member = find(key);
  if (!member) return std::nullopt;
  std::optional<std::string> text = member->stringValue();
  if (!text) invalid(key);
  return text;
}

std::optional<std::int64_t> MCPArguments::integer(std::string_view key) const {
  const JSONValue* member = find(key);
  if (!member) return std::nullopt;
  const JSONValue::Kind kind = member->kind();
  if (kind != JSONValue::Kind::integer && kind != JSONValue::Kind::number) invalid(key);
  const std::optional<std::int64_t> number = member->intValue();
  if (!number) invalid(key);
  return number;
}

std::optional<std::int64_t> MCPArguments::nonNegativeInt(std::string_view key,
                                                         std::string_view label) const {
  const std::optional<std::int64_t> number = integer(key);
  if (number && *number < 0)
    throw AutomationError(ErrorCode::usage, std::string(label) + " must be non-negative");
  return number;
}

std::optional<bool> MCPArguments::boolean(std::string_view key) const {
  const JSONValue* member = find(key);
  if (!member) return std::nullopt;
  const std::optional<bool> flag = member->boolValue();
  if (!flag) invalid(key);
  return flag;
}

std::optional<std::vector<std::string>> MCPArguments::stringArray(std::string_view key) const {
  const JSONValue* member = find(key);
  if (!member) return std::nullopt;
  const JSONValue::Array* elements = member->arrayValue();
  if (!elements) invalid(key);
  std::vector<std::string> texts;
  texts.reserve(elements->size());
  for (const JSONValue& element : *elements) {
    std::optional<std::string> text = element.stringValue();
    if (!text) invalid(key);
    texts.push_back(std::move(*text));
  }
  return texts;
}

std::optional<std::vector<MCPArguments>> MCPArguments::objectArray(std::string_view key) const {
  const JSONValue* member = find(key);
  if (!member) return std::nullopt;
  const JSONValue::Array* elements = member->arrayValue();
  if (!elements) invalid(key);
  std::vector<MCPArguments> objects;
  objects.reserve(elements->size());
  for (std::size_t i = 0; i < elements->size(); ++i) {
    if (!(*elements)[i].objectValue()) invalid(key);
    objects.emplace_back((*elements)[i], path_ + std::string(key) + "[" + std::to_string(i) + "].");
  }
  return objects;
}

bool MCPArguments::has(std::string_view key) const { return find(key) != nullptr; }

void MCPArguments::requireFields(const std::vector<std::string>& names) const {
  for (const std::string& name : names)
    if (!has(name))
      throw AutomationError(ErrorCode::usage, "missing required field: " + path_ + name);
}

}  // namespace kivo
