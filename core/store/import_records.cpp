#include "store/import_records.h"

#include <nlohmann/json.hpp>
#include <set>

#include "crypto/digest.h"
#include "foundation/text_normalization.h"
#include "store/note_store.h"
#include "store/tag_text.h"

namespace kivo {

std::string SourceMetadata::jsonText() const {
  nlohmann::json json;  // std::map-backed: keys come out sorted
  json["location"] = std::string(rawValue(location));
  json["isPinnedGlobal"] = isPinnedGlobal;
  json["tagPins"] = tagPins;
  json["isReadOnly"] = isReadOnly;
  std::string compact = json.dump();
  // The stored form writes "/" as "\/"; rows written elsewhere compare byte for byte.
  std::string text;
  text.reserve(compact.size());
  for (char c : compact) {
    if (c == '/') text.push_back('\\');
    text.push_back(c);
  }
  return text;
}

SourceMetadata SourceMetadata::fromJson(std::string_view text) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    throw SourceMetadataDecodingError("not a JSON object");
  auto member = [&](const char* key) -> const nlohmann::json& {
    auto it = json.find(key);
    if (it == json.end()) throw SourceMetadataDecodingError(std::string("no ") + key);
    return *it;
  };
  SourceMetadata meta;
  const auto& location = member("location");
  if (!location.is_string()) throw SourceMetadataDecodingError("location is not a string");
  auto parsed = noteLocationFromRaw(location.get_ref<const std::string&>());
  if (!parsed) throw SourceMetadataDecodingError("unknown location");
  meta.location = *parsed;
  const auto& pinned = member("isPinnedGlobal");
  const auto& readOnly = member("isReadOnly");
  if (!pinned.is_boolean() || !readOnly.is_boolean())
    throw SourceMetadataDecodingError("a flag is not a Boolean");
  meta.isPinnedGlobal = pinned.get<bool>();
  meta.isReadOnly = readOnly.get<bool>();
  const auto& pins = member("tagPins");
  if (!pins.is_array()) throw SourceMetadataDecodingError("tagPins is not an array");
  for (const auto& pin : pins) {
    if (!pin.is_string()) throw SourceMetadataDecodingError("a tag pin is not a string");
    meta.tagPins.push_back(pin.get<std::string>());
  }
  return meta;
}

SourceMetadata SourceMetadata::merged(const SourceMetadata& source,
                                      const std::optional<SourceMetadata>& lastSeen,
                                      const SourceMetadata& local) {
  if (!lastSeen) return source;
  auto pick = [](const auto& fromSource, const auto& seen, const auto& fromLocal) {
    return fromSource != seen ? fromSource : fromLocal;
  };
  auto keys = [](const std::vector<std::string>& pins) {
    std::set<std::string> set;
    for (const auto& pin : pins) set.insert(tagPinKey(pin));
    return set;
  };
  SourceMetadata result;
  result.location = pick(source.location, lastSeen->location, local.location);
  result.isPinnedGlobal =
      pick(source.isPinnedGlobal, lastSeen->isPinnedGlobal, local.isPinnedGlobal);
  result.isReadOnly = pick(source.isReadOnly, lastSeen->isReadOnly, local.isReadOnly);
  // Re-ordered, re-cased or re-marked pins are the same pins.
  result.tagPins = keys(source.tagPins) == keys(lastSeen->tagPins) ? local.tagPins : source.tagPins;
  return result;
}

std::string ExternalRef::textHash(std::string_view text) {
  return sha256Hex(TextNormalization::normalizeLineEndings(std::string(text)));
}

}  // namespace kivo
