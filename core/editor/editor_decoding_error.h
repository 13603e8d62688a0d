#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "foundation/error.h"

namespace kivo {

// A value of the editor protocol or of the editor's stored settings that does not decode.
class EditorDecodingError : public Error {
 public:
  enum class Kind { keyNotFound, typeMismatch, dataCorrupted };

  EditorDecodingError(Kind kind, std::string key, std::string description)
      : Error(std::move(description)), kind_(kind), key_(std::move(key)) {}

  Kind kind() const noexcept { return kind_; }
  // The key the failure belongs to; empty for the value as a whole.
  const std::string& key() const noexcept { return key_; }

 private:
  Kind kind_;
  std::string key_;
};

}  // namespace kivo

namespace kivo::detail {

// Members of an editor value object. Each throws EditorDecodingError when the key is missing or
// holds another JSON type; integers must fit in 64 bits.
std::int64_t requireIntMember(const nlohmann::json& object, const char* key);
std::string requireStringMember(const nlohmann::json& object, const char* key);
// The JSON integer as a 64-bit integer, or nullopt for any other value.
std::optional<std::int64_t> jsonInt64(const nlohmann::json& value) noexcept;

}  // namespace kivo::detail
