#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace kivo {

// A value of the editor protocol or of the editor's stored settings that does not decode.
class EditorDecodingError : public Error {
 public:
  enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

  EditorDecodingError(Kind kind, std::string key, std::string description)
      : Error(std::move(description)), kind_(kind) {
    if (!key.empty()) codingPath_.push_back(std::move(key));
  }

  Kind kind() const noexcept { return kind_; }
  // The key the failure belongs to (the last of the coding path); empty for the value as a whole.
  const std::string& key() const noexcept;
  // The keys from the outermost object down to the offending value; array elements appear as
  // their index in decimal.
  const std::vector<std::string>& codingPath() const noexcept { return codingPath_; }
  // Puts the key of the enclosing value in front, as the error travels outwards.
  void prependKey(std::string key) { codingPath_.insert(codingPath_.begin(), std::move(key)); }

 private:
  Kind kind_;
  std::vector<std::string> codingPath_;
};

// A value that cannot be written for the editor page, such as a number that is not finite; the
// message is not sent.
class EditorEncodingError : public Error {
 public:
  EditorEncodingError(std::string key, std::string description)
      : Error(std::move(description)), key_(std::move(key)) {}
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

}  // namespace kivo

namespace kivo::detail {

// Members of an editor value object. Each throws EditorDecodingError when the key is missing,
// null or holds another JSON type; integers must fit in 64 bits.
const nlohmann::json& requireMember(const nlohmann::json& object, const char* key);
std::int64_t requireIntMember(const nlohmann::json& object, const char* key);
std::string requireStringMember(const nlohmann::json& object, const char* key);
const std::string& requireStringRef(const nlohmann::json& object, const char* key);
// A JSON number of any kind, as a double.
double requireNumberMember(const nlohmann::json& object, const char* key);
bool requireBoolMember(const nlohmann::json& object, const char* key);
// An object whose values are all strings; a value of another type fails at its own key.
std::map<std::string, std::string> requireStringTableMember(const nlohmann::json& object,
                                                            const char* key);
// The value itself when finite; otherwise throws EditorEncodingError for `key`, since the page
// must never receive a number the JSON writer would turn into null.
double finiteNumber(std::string_view key, double value);
// The JSON integer as a 64-bit integer, or nullopt for any other value.
std::optional<std::int64_t> jsonInt64(const nlohmann::json& value) noexcept;

// Runs `decode`; an EditorDecodingError leaving it gets `key` in front of its coding path.
template <typename Decode>
auto decodeNested(std::string_view key, Decode&& decode) -> decltype(decode()) {
  try {
    return decode();
  } catch (EditorDecodingError& error) {
    error.prependKey(std::string(key));
    throw;
  }
}

}  // namespace kivo::detail
