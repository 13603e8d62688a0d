#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "syncwire/sync_account_proof.h"

namespace kivo {

// What the server reads from requests, checked as strictly as the client writes it.

// A request body that must be one JSON object, without a repeated key: 400 "invalid_json"
// otherwise.
nlohmann::ordered_json parseRequestObject(std::string_view body);

// Members of one request object, each checked for its JSON type; a missing, null or mistyped
// member is 400 with the given code. An optional member may be absent or null.
class RequestFields {
 public:
  explicit RequestFields(const nlohmann::ordered_json& object,
                         std::string code = "invalid_request");
  // 400 with `code` unless `value` is an object.
  static RequestFields of(const nlohmann::ordered_json& value, std::string code);

  std::string text(std::string_view key) const;
  std::optional<std::string> optionalText(std::string_view key) const;
  // A JSON integer within signed 64 bits.
  std::int64_t integer(std::string_view key) const;
  bool boolean(std::string_view key) const;
  const nlohmann::ordered_json& object(std::string_view key) const;
  const nlohmann::ordered_json& array(std::string_view key) const;
  const std::string& code() const { return code_; }

 private:
  const nlohmann::ordered_json* present(std::string_view key) const;
  [[noreturn]] void refuse() const;
  const nlohmann::ordered_json& object_;
  std::string code_;
};

// Canonical decimal digits (no sign, no leading zero) within signed 64 bits, or nullopt.
std::optional<std::int64_t> parseDecimal(std::string_view text);
// The length of the bytes of canonical unpadded base64url text, or nullopt for anything else.
std::optional<std::size_t> decodedLength(std::string_view text);
// A lower-case version 7 UUID: 8-4-4-4-12 hexadecimal digits, version 7, variant 10.
bool isUUIDv7(std::string_view text);

// A key wrapped with AES-256-GCM as clients send it: nonce, 32 key bytes and tag.
inline constexpr std::size_t kWrappedKeyBytes = SyncAccountProof::wrappedKeyBytes;

}  // namespace kivo
