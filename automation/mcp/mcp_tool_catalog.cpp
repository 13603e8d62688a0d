#include "automation/mcp/mcp_tool_catalog.h"

#include <algorithm>
#include <cstdlib>

#include "foundation/log.h"

namespace kivo {

namespace detail {
extern const char* const kMCPToolsJSON;
}

std::string_view MCPToolCatalog::toolsJSON() { return detail::kMCPToolsJSON; }

const JSONValue& MCPToolCatalog::tools() {
  static const JSONValue parsed = [] {
    JSONValue value;
    try {
      value = JSONValue::parse(toolsJSON());
    } catch (const JSONValue::ParseError&) {
    }
    if (!value.arrayValue()) {
      Log::of("automation").fault("MCPToolCatalog.toolsJSON is not a JSON array");
      std::abort();
    }
    return value;
  }();
  return parsed;
}

const std::vector<std::string>& MCPToolCatalog::toolNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const JSONValue& entry : *tools().arrayValue()) {
      if (!entry.objectValue()) continue;
      if (const JSONValue* name = entry.member("name"))
        if (auto text = name->stringValue()) list.push_back(std::move(*text));
    }
    return list;
  }();
  return names;
}

bool MCPToolCatalog::contains(std::string_view name) {
  const std::vector<std::string>& names = toolNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

const std::map<std::string, std::vector<std::string>, std::less<>>&
MCPToolCatalog::requiredFields() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> fields = [] {
    std::map<std::string, std::vector<std::string>, std::less<>> table;
    for (const JSONValue& entry : *tools().arrayValue()) {
      if (!entry.objectValue()) continue;
      const JSONValue* name = entry.member("name");
      const std::optional<std::string> text = name ? name->stringValue() : std::nullopt;
      if (!text) continue;
      std::vector<std::string> required;
      const JSONValue* schema = entry.member("inputSchema");
      const JSONValue* list =
          schema && schema->objectValue() ? schema->member("required") : nullptr;
      if (list && list->arrayValue())
        for (const JSONValue& field : *list->arrayValue())
          if (auto fieldName = field.stringValue()) required.push_back(std::move(*fieldName));
      table[*text] = std::move(required);
    }
    return table;
  }();
  return fields;
}

}  // namespace kivo
