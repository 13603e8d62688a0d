#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "automation/base/json_value.h"

namespace kivo {

// The 28 tools the MCP server offers, authored as JSON (mcp_tools.json) and compiled in; each
// value is built once, on first use, and never changes.
struct MCPToolCatalog {
  MCPToolCatalog() = delete;

  // The catalogue text: an array of one object per tool, in catalogue order.
  static std::string_view toolsJSON();
  // The text parsed; a text that is no array stops the process (a fault of the build).
  static const JSONValue& tools();
  static const std::vector<std::string>& toolNames();
  static bool contains(std::string_view name);
  // Tool name to the "required" list of its input schema.
  static const std::map<std::string, std::vector<std::string>, std::less<>>& requiredFields();
};

}  // namespace kivo
