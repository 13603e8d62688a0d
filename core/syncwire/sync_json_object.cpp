#include "syncwire/sync_json_object.h"

#include <limits>

#include "syncwire/sync_wire.h"

namespace kivo {

using nlohmann::json;

SyncJSONObject::SyncJSONObject(const json& value) : json_(value) {
  if (!value.is_object()) throw SyncDecodingError("expected an object");
}

void SyncJSONObject::wrongType(std::string_view key) {
  throw SyncDecodingError("wrong type for \"" + std::string(key) + "\"");
}

const json* SyncJSONObject::optional(std::string_view key) const {
  auto found = json_.find(key);
  if (found == json_.end() || found->is_null()) return nullptr;
  return &*found;
}

const json& SyncJSONObject::required(std::string_view key) const {
  auto found = json_.find(key);
  if (found == json_.end()) throw SyncDecodingError("missing \"" + std::string(key) + "\"");
  return *found;
}

namespace {
std::int64_t asInteger(const json& v, std::string_view key) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw SyncDecodingError("number out of range for \"" + std::string(key) + "\"");
    return v.get<std::int64_t>();
  }
  throw SyncDecodingError("wrong type for \"" + std::string(key) + "\"");
}
}  // namespace

std::int64_t SyncJSONObject::integer(std::string_view key) const {
  return asInteger(required(key), key);
}
std::optional<std::int64_t> SyncJSONObject::optionalInteger(std::string_view key) const {
  const json* v = optional(key);
  if (!v) return std::nullopt;
  return asInteger(*v, key);
}
double SyncJSONObject::number(std::string_view key) const {
  const json& v = required(key);
  if (!v.is_number()) wrongType(key);
  return v.get<double>();
}
std::optional<double> SyncJSONObject::optionalNumber(std::string_view key) const {
  const json* v = optional(key);
  if (!v) return std::nullopt;
  if (!v->is_number()) wrongType(key);
  return v->get<double>();
}
bool SyncJSONObject::boolean(std::string_view key) const {
  const json& v = required(key);
  if (!v.is_boolean()) wrongType(key);
  return v.get<bool>();
}
std::optional<bool> SyncJSONObject::optionalBoolean(std::string_view key) const {
  const json* v = optional(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) wrongType(key);
  return v->get<bool>();
}
std::string SyncJSONObject::text(std::string_view key) const {
  const json& v = required(key);
  if (!v.is_string()) wrongType(key);
  return v.get<std::string>();
}
std::optional<std::string> SyncJSONObject::optionalText(std::string_view key) const {
  const json* v = optional(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrongType(key);
  return v->get<std::string>();
}
std::string SyncJSONObject::data(std::string_view key) const {
  return SyncWire::base64URLDecode(text(key));
}
std::optional<std::string> SyncJSONObject::optionalData(std::string_view key) const {
  auto value = optionalText(key);
  if (!value) return std::nullopt;
  return SyncWire::base64URLDecode(*value);
}
std::vector<std::string> SyncJSONObject::texts(std::string_view key) const {
  return array(key, [key](const json& v) {
    if (!v.is_string()) wrongType(key);
    return v.get<std::string>();
  });
}

void putOptionalData(json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = SyncWire::base64URLEncode(*value);
}

}  // namespace kivo
