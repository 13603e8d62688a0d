#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/base/json_value.h"

namespace kivo {

// Typed, optional access to a tool's arguments object. Null counts as missing everywhere; a
// value of another kind fails with usage "Invalid value for <path><key>". Changes nothing.
class MCPArguments {
 public:
  explicit MCPArguments(JSONValue value, std::string path = {})
      : value_(std::move(value)), path_(std::move(path)) {}

  const JSONValue& value() const noexcept { return value_; }
  const std::string& path() const noexcept { return path_; }

  std::optional<std::string> string(std::string_view key) const;
  // A JSON integer, or a finite integral number within ±2^53 (5.0 and 1e2 count).
  std::optional<std::int64_t> integer(std::string_view key) const;
  // As integer; a negative value fails with "<label> must be non-negative".
  std::optional<std::int64_t> nonNegativeInt(std::string_view key, std::string_view label) const;
  std::optional<bool> boolean(std::string_view key) const;
  // A flag: absent or null is false.
  bool flag(std::string_view key) const { return boolean(key).value_or(false); }
  std::optional<std::vector<std::string>> stringArray(std::string_view key) const;
  // Element i carries the path "<path><key>[i].".
  std::optional<std::vector<MCPArguments>> objectArray(std::string_view key) const;
  bool has(std::string_view key) const;
  // Fails with "missing required field: <path><name>" for the first missing or null name.
  void requireFields(const std::vector<std::string>& names) const;

 private:
  // The first member with exactly this key, null treated as missing.
  const JSONValue* find(std::string_view key) const;
  [[noreturn]] void invalid(std::string_view key) const;

  JSONValue value_;
  std::string path_;
};

}  // namespace kivo
