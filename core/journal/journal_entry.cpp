#include "journal/journal_entry.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "journal/journal_error.h"

namespace kivo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::optional<std::int64_t> integerValue(const json& value);

// The reader stops at a NUL byte as if the input ended there, so a base or line padded with
// zeros (as a crash can leave a file) would read as its prefix. No JSON text holds a raw NUL.
json parseJSON(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return json(json::value_t::discarded);
  return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

json parseObject(std::string_view text, const char* what) {
  json value = parseJSON(text);
  if (value.is_discarded()) throw JournalCodingError(std::string(what) + " is no JSON");
  if (!value.is_object()) throw JournalCodingError(std::string(what) + " is no JSON object");
  return value;
}

std::int64_t requireInteger(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw JournalCodingError(std::string("missing key ") + key);
  auto value = integerValue(*it);
  if (!value) throw JournalCodingError(std::string(key) + " is no integer");
  return *value;
}

std::string requireString(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw JournalCodingError(std::string("missing key ") + key);
  if (!it->is_string()) throw JournalCodingError(std::string(key) + " is no string");
  return it->get<std::string>();
}

std::string dump(const ordered_json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    throw JournalCodingError("the text is not valid UTF-8");
  }
}

std::optional<std::int64_t> integerValue(const json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

JournalVersionProbe JournalVersionProbe::of(std::string_view text) {
  json value = parseJSON(text);
  if (value.is_discarded() || !value.is_object()) return {};
  auto it = value.find("v");
  if (it == value.end() || it->is_null()) return {true, std::nullopt};
  auto v = integerValue(*it);
  if (!v) return {};
  return {true, v};
}

std::string JournalEntry::encode() const {
  ordered_json out = ordered_json::object();
  out["v"] = v;
  out["txId"] = txId;
  out["baseRevision"] = baseRevision;
  out["changeSet"] = ordered_json(changeSet.toJson());
  return dump(out);
}

JournalEntry JournalEntry::decode(std::string_view text) {
  json object = parseObject(text, "the entry");
  JournalEntry entry;
  entry.v = requireInteger(object, "v");
  entry.txId = requireString(object, "txId");
  entry.baseRevision = requireInteger(object, "baseRevision");
  auto it = object.find("changeSet");
  if (it == object.end()) throw JournalCodingError("missing key changeSet");
  entry.changeSet = ChangeSet::fromJson(*it);
  return entry;
}

std::string JournalBase::encode() const {
  ordered_json out = ordered_json::object();
  out["v"] = v;
  out["storeRevision"] = storeRevision;
  out["baseText"] = baseText;
  return dump(out);
}

JournalBase JournalBase::decode(std::string_view text) {
  json object = parseObject(text, "the base");
  JournalVersionProbe probe = JournalVersionProbe::of(text);
  if (!probe.decoded) throw JournalCodingError("the base version is no integer");
  if (probe.v != 1) throw JournalError::unsupportedVersion(probe.v);
  JournalBase base;
  base.v = 1;
  base.storeRevision = requireInteger(object, "storeRevision");
  base.baseText = requireString(object, "baseText");
  return base;
}

}  // namespace kivo
