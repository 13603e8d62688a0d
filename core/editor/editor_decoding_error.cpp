/*
 * Reads typed members out of JSON objects and reports failures with the key they belong to. The
 * typed readers go through requireMember, which settles missing and null values, and then check
 * only the type. Errors start with the innermost key, and enclosing decoders put theirs in front.
 * The finite-number check serves the opposite direction, before a value is written.
 */
#include "editor/editor_decoding_error.h"

#include <cmath>
#include <limits>

namespace kivo {

// For the path "rect", "x" this is "x". The static string gives the returned reference something
// to refer to when the path is empty.
const std::string& EditorDecodingError::key() const noexcept {
  static const std::string none;
  return codingPath_.empty() ? none : codingPath_.back();
}

}  // namespace kivo

namespace kivo::detail {

// The result refers into `object`, so it is valid only while that object lives unchanged. A
// missing key and an explicit null are reported as different kinds.
const nlohmann::json& requireMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) {
    throw EditorDecodingError(EditorDecodingError::Kind::typeMismatch, "", "expected an object");
  }
  auto it = object.find(key);
  if (it == object.end()) {
    throw EditorDecodingError(EditorDecodingError::Kind::keyNotFound, key,
                              std::string("missing key ") + key);
  }
  if (it->is_null()) {
    throw EditorDecodingError(EditorDecodingError::Kind::valueNotFound, key,
                              std::string(key) + " is null");
  }
  return *it;
}

// The unsigned test comes first because is_number_integer is also true for unsigned values.
// 9223372036854775807 passes, while one more would turn negative in a signed read and yields
// nullopt instead. Floating-point values such as 3.0 are refused too.
std::optional<std::int64_t> jsonInt64(const nlohmann::json& value) noexcept {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::int64_t requireIntMember(const nlohmann::json& object, const char* key) {
  auto value = jsonInt64(requireMember(object, key));
  if (!value) {
    throw EditorDecodingError(EditorDecodingError::Kind::typeMismatch, key,
                              std::string(key) + " is not an integer");
  }
  return *value;
}

// Avoids copying a long text; the reference shares the lifetime of the JSON value, whereas
// requireStringMember returns a copy that outlives it.
const std::string& requireStringRef(const nlohmann::json& object, const char* key) {
  const auto& value = requireMember(object, key);
  if (!value.is_string()) {
    throw EditorDecodingError(EditorDecodingError::Kind::typeMismatch, key,
                              std::string(key) + " is not a string");
  }
  return value.get_ref<const std::string&>();
}

std::string requireStringMember(const nlohmann::json& object, const char* key) {
  return requireStringRef(object, key);
}

// Integers are accepted and converted, so those beyond 2^53 in magnitude may be rounded.
double requireNumberMember(const nlohmann::json& object, const char* key) {
  const auto& value = requireMember(object, key);
  if (!value.is_number()) {
    throw EditorDecodingError(EditorDecodingError::Kind::typeMismatch, key,
                              std::string(key) + " is not a number");
  }
  return value.get<double>();
}

bool requireBoolMember(const nlohmann::json& object, const char* key) {
  const auto& value = requireMember(object, key);
  if (!value.is_boolean()) {
    throw EditorDecodingError(EditorDecodingError::Kind::typeMismatch, key,
                              std::string(key) + " is not a boolean");
  }
  return value.get<bool>();
}

std::map<std::string, std::string> requireStringTableMember(const nlohmann::json& object,
                                                            const char* key) {
  const auto& value = requireMember(object, key);
  if (!value.is_object()) {
    throw EditorDecodingError(EditorDecodingError::Kind::typeMismatch, key,
                              std::string(key) + " is not an object");
  }
  std::map<std::string, std::string> table;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it->is_string()) {
      EditorDecodingError error(EditorDecodingError::Kind::typeMismatch, it.key(),
                                it.key() + " is not a string");
      // The error already holds the entry's key, so the table's key goes in front: a number at "a"
      // inside "icons" gives the path "icons", "a".
      error.prependKey(key);
      throw error;
    }
    // nlohmann::json iterates its object keys in sorted order, so each new entry belongs at the
    // end and the hint spares a search.
    table.emplace_hint(table.end(), it.key(), it->get<std::string>());
  }
  return table;
}

// Refuses NaN and both infinities.
double finiteNumber(std::string_view key, double value) {
  if (!std::isfinite(value)) {
    throw EditorEncodingError(std::string(key),
                              std::string(key) + " is not a finite number and cannot be sent");
  }
  return value;
}

}  // namespace kivo::detail
