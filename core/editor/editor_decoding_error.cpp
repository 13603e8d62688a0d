#include "editor/editor_decoding_error.h"

#include <limits>

namespace kivo::detail {

namespace {

const nlohmann::json& requireMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) {
    throw EditorDecodingError(EditorDecodingError::Kind::typeMismatch, "", "expected an object");
  }
  auto it = object.find(key);
  if (it == object.end()) {
    throw EditorDecodingError(EditorDecodingError::Kind::keyNotFound, key,
                              std::string("missing key ") + key);
  }
  return *it;
}

}  // namespace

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

std::string requireStringMember(const nlohmann::json& object, const char* key) {
  const auto& value = requireMember(object, key);
  if (!value.is_string()) {
    throw EditorDecodingError(EditorDecodingError::Kind::typeMismatch, key,
                              std::string(key) + " is not a string");
  }
  return value.get<std::string>();
}

}  // namespace kivo::detail
