/*
 * Converts note metadata to and from ordered JSON and hashes the three reference types. nlohmann's
 * library finds the to_json and from_json overloads by argument type, so the NoteMetadata pair
 * handles its vectors of references through the overloads above it. Each writer and its reader
 * share key names and must change together. The hashes build on combine, which folds one value at
 * a time into a running seed.
 */
#include "parser/note_metadata.h"

namespace kivo {

namespace {

using Json = nlohmann::ordered_json;

void combine(std::size_t& seed, std::size_t h) {
  seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

void combineOptional(std::size_t& seed, const std::optional<std::string>& v) {
  // Presence is mixed in before the text, so an absent value and an empty string feed different
  // input, and a lone heading differs from a lone alias with the same text.
  combine(seed, v.has_value() ? 1 : 0);
  if (v) combine(seed, std::hash<std::string>{}(*v));
}

// The coded integers are whole JSON numbers; a fraction is a wrong type, not a value to round.
int readInt(const Json& j, const char* key) {
  const Json& v = j.at(key);
  // get<int> alone would quietly turn 3.5 into 3. A value written 3.0 is refused too, since it is
  // parsed as floating point.
  if (!v.is_number_integer())
    throw Json::type_error::create(302, std::string("\"") + key + "\" is not an integer", &v);
  return v.get<int>();
}

std::optional<std::string> readOptionalString(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void to_json(Json& j, const WikiLinkRef& v) {
  j = Json::object();
  j["target"] = v.target;
  // An absent optional writes no key at all, not a null; readOptionalString accepts both forms.
  if (v.heading) j["heading"] = *v.heading;
  if (v.alias) j["alias"] = *v.alias;
}

void from_json(const Json& j, WikiLinkRef& v) {
  v.target = j.at("target").get<std::string>();
  v.heading = readOptionalString(j, "heading");
  v.alias = readOptionalString(j, "alias");
}

void to_json(Json& j, const HeadingRef& v) {
  j = Json::object();
  j["level"] = v.level;
  j["text"] = v.text;
  j["line"] = v.line;
}

void from_json(const Json& j, HeadingRef& v) {
  v.level = readInt(j, "level");
  v.text = j.at("text").get<std::string>();
  v.line = readInt(j, "line");
}

void to_json(Json& j, const AttachmentRef& v) {
  j = Json::object();
  j["filename"] = v.filename;
  j["isImage"] = v.isImage;
  // Starting from an object makes an empty map come out as {}; a default Json is null, which
  // from_json would reject.
  Json metadata = Json::object();
  for (const auto& [key, value] : v.metadata) metadata[key] = value;
  j["metadata"] = std::move(metadata);
}

void from_json(const Json& j, AttachmentRef& v) {
  v.filename = j.at("filename").get<std::string>();
  v.isImage = j.at("isImage").get<bool>();
  const Json& metadata = j.at("metadata");
  if (!metadata.is_object())
    throw Json::type_error::create(302, "\"metadata\" is not an object", &metadata);
  // The loop only adds or overwrites keys, so entries already in `v` would survive without this.
  v.metadata.clear();
  for (auto it = metadata.begin(); it != metadata.end(); ++it)
    v.metadata[it.key()] = it.value().get<std::string>();
}

void to_json(Json& j, const NoteMetadata& v) {
  j = Json::object();
  j["title"] = v.title;
  j["subtitle"] = v.subtitle;
  j["tags"] = v.tags;
  j["openTodos"] = v.openTodos;
  j["doneTodos"] = v.doneTodos;
  j["wikiLinks"] = v.wikiLinks;
  j["headings"] = v.headings;
  j["attachments"] = v.attachments;
  j["hasCode"] = v.hasCode;
  j["hasInlineCode"] = v.hasInlineCode;
  j["isEmpty"] = v.isEmpty;
}

// Fields are assigned as they are read, so when a later key throws, `v` is left partly
// overwritten.
void from_json(const Json& j, NoteMetadata& v) {
  v.title = j.at("title").get<std::string>();
  v.subtitle = j.at("subtitle").get<std::string>();
  v.tags = j.at("tags").get<std::vector<std::string>>();
  v.openTodos = readInt(j, "openTodos");
  v.doneTodos = readInt(j, "doneTodos");
  v.wikiLinks = j.at("wikiLinks").get<std::vector<WikiLinkRef>>();
  v.headings = j.at("headings").get<std::vector<HeadingRef>>();
  v.attachments = j.at("attachments").get<std::vector<AttachmentRef>>();
  v.hasCode = j.at("hasCode").get<bool>();
  v.hasInlineCode = j.at("hasInlineCode").get<bool>();
  v.isEmpty = j.at("isEmpty").get<bool>();
}

// Equal values must hash equally, so a hash may use only fields that operator== compares.
// std::hash results may differ between program runs and should not be stored.
std::size_t hashValue(const WikiLinkRef& v) {
  std::size_t seed = 0;
  combine(seed, std::hash<std::string>{}(v.target));
  combineOptional(seed, v.heading);
  combineOptional(seed, v.alias);
  return seed;
}

std::size_t hashValue(const HeadingRef& v) {
  std::size_t seed = 0;
  combine(seed, std::hash<int>{}(v.level));
  combine(seed, std::hash<std::string>{}(v.text));
  combine(seed, std::hash<int>{}(v.line));
  return seed;
}

std::size_t hashValue(const AttachmentRef& v) {
  std::size_t seed = 0;
  combine(seed, std::hash<std::string>{}(v.filename));
  combine(seed, std::hash<bool>{}(v.isImage));
  // std::map iterates in key order, so equal dictionaries combine equally.
  std::size_t pairs = 0;
  for (const auto& [key, value] : v.metadata) {
    // Key and value are mixed into one hash before summing, which ties each value to its key:
    // {a:1, b:2} and {a:2, b:1} feed different pairs into the sum.
    std::size_t pair = std::hash<std::string>{}(key);
    combine(pair, std::hash<std::string>{}(value));
    pairs += pair;
  }
  combine(seed, pairs);
  return seed;
}

}  // namespace kivo
