#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "syncwire/sync_wire.h"

namespace kivo {

// Reads and writes the keys of one JSON object for the payload and record decoders above it.
class SyncJSONObject {
 public:
  // SyncDecodingError unless `json` is an object.
  explicit SyncJSONObject(const nlohmann::json& json);
  std::int64_t integer(std::string_view key) const;
  std::optional<std::int64_t> optionalInteger(std::string_view key) const;
  double number(std::string_view key) const;
  std::optional<double> optionalNumber(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optionalBoolean(std::string_view key) const;
  std::string text(std::string_view key) const;
  std::optional<std::string> optionalText(std::string_view key) const;
  std::string data(std::string_view key) const;
  std::optional<std::string> optionalData(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  // The value under `key` when present and not null.
  const nlohmann::json* optional(std::string_view key) const;
  const nlohmann::json& required(std::string_view key) const;
  // Every element decoded with `decode`.
  template <class F, class R = std::invoke_result_t<F&, const nlohmann::json&>>
  std::vector<R> array(std::string_view key, F&& decode) const {
    return arrayOf<R>(key, required(key), decode);
  }
  template <class F, class R = std::invoke_result_t<F&, const nlohmann::json&>>
  std::optional<std::vector<R>> optionalArray(std::string_view key, F&& decode) const {
    const nlohmann::json* value = optional(key);
    if (!value) return std::nullopt;
    return arrayOf<R>(key, *value, decode);
  }

 private:
  template <class R, class F>
  static std::vector<R> arrayOf(std::string_view key, const nlohmann::json& value, F& decode) {
    if (!value.is_array()) wrongType(key);
    std::vector<R> out;
    for (const nlohmann::json& element : value) out.push_back(decode(element));
    return out;
  }
  [[noreturn]] static void wrongType(std::string_view key);
  const nlohmann::json& json_;
};

// Optional fields are only written when present.
template <class T>
void putOptional(nlohmann::json& json, const char* key, const std::optional<T>& value) {
  if (value) json[key] = *value;
}
void putOptionalData(nlohmann::json& json, const char* key,
                     const std::optional<std::string>& value);

}  // namespace kivo
