/*
 * Reads the list of third-party components with their licence texts from a JSON resource, and
 * answers searches and text lookups on it. load fetches the bytes and decode checks and converts
 * them, throwing instead of returning part of a catalog. Entries refer to licence and notice texts
 * by id in a shared map, so several entries can use one text. Decoding does not check those
 * references; the lookups return nothing for an unknown id, and entriesMissingText lists the
 * entries whose licence text is absent.
 */
#include "foundation/acknowledgements_catalog.h"

#include <nlohmann/json.hpp>

#include "foundation/collapse_whitespace.h"
#include "foundation/durable_file.h"
#include "foundation/search_fold.h"
#include "foundation/utf8.h"

namespace kivo {

namespace {

using Json = nlohmann::json;
using Entry = AcknowledgementsCatalog::Entry;
using DecodeError = AcknowledgementsCatalog::DecodeError;

const Json& required(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw DecodeError(std::string("the key \"") + key + "\" is missing");
  return *it;
}

// An empty string is accepted; a null is not. An entry may therefore have an empty version, which
// title allows for.
std::string requiredString(const Json& object, const char* key) {
  const Json& value = required(object, key);
  if (!value.is_string()) throw DecodeError(std::string("\"") + key + "\" is not a string");
  return value.get<std::string>();
}

// A missing key and an explicit null both mean no value, while any other type is an error and not
// silently dropped.
std::optional<std::string> optionalString(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw DecodeError(std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

// Goes through rawValue so that each spelling is written once. A new kind must be added to this
// list too, or decoding rejects it as unknown.
Entry::Kind kindFromRaw(const std::string& raw) {
  for (Entry::Kind kind : {Entry::Kind::npm, Entry::Kind::native, Entry::Kind::asset})
    if (rawValue(kind) == raw) return kind;
  throw DecodeError("the kind \"" + raw + "\" is unknown");
}

// Stops at the first bad field, so the order of these lines decides which error is reported when
// there are several.
Entry decodeEntry(const Json& object) {
  if (!object.is_object()) throw DecodeError("an entry is not an object");
  Entry entry;
  entry.name = requiredString(object, "name");
  entry.version = requiredString(object, "version");
  entry.kind = kindFromRaw(requiredString(object, "kind"));
  entry.licence = requiredString(object, "licence");
  entry.licenceExpression = optionalString(object, "licenceExpression");
  entry.copyright = requiredString(object, "copyright");
  entry.copyrightBlock = optionalString(object, "copyrightBlock");
  entry.textId = requiredString(object, "textId");
  entry.noticeId = optionalString(object, "noticeId");
  entry.source = requiredString(object, "source");
  entry.sourceCode = optionalString(object, "sourceCode");
  entry.usedIn = requiredString(object, "usedIn");
  entry.note = optionalString(object, "note");
  return entry;
}

// Pieces between whitespace scalars, empty ones dropped.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> result;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = detail::decodeUtf8(text, i);
    if (isWhitespaceScalar(scalar.value)) {
      if (!current.empty()) result.push_back(std::move(current));
      // A string that was moved from has unspecified content, so it must be cleared before the
      // next word is collected.
      current.clear();
    } else {
      current.append(text.substr(i, scalar.length));
    }
    i += scalar.length;
  }
  // The last word has no whitespace after it to trigger the push in the loop.
  if (!current.empty()) result.push_back(std::move(current));
  return result;
}

}  // namespace

std::string_view rawValue(Entry::Kind kind) noexcept {
  switch (kind) {
    case Entry::Kind::npm:
      return "npm";
    case Entry::Kind::native:
      return AcknowledgementsCatalog::kNativeKindRawValue;
    case Entry::Kind::asset:
      return "asset";
  }
  return "";
}

std::string Entry::id() const { return std::string(rawValue(kind)) + ":" + name + "@" + version; }

std::string Entry::title() const { return version.empty() ? name : name + " " + version; }

AcknowledgementsCatalog::LoadError::LoadError(Kind kind, std::int64_t version)
    : Error("The Acknowledgements list has format " + std::to_string(version) +
            ", which this version cannot read."),
      kind_(kind),
      version_(version) {}

AcknowledgementsCatalog::LoadError AcknowledgementsCatalog::LoadError::unsupportedSchema(
    std::int64_t version) {
  return LoadError(Kind::unsupportedSchema, version);
}

// An absent file has its own error, so callers can tell it from a file that is there but does not
// decode.
AcknowledgementsCatalog AcknowledgementsCatalog::load(const ResourceBundle& bundle) {
  std::optional<std::string> bytes = readFileIfExists(bundle.folder / kResourceName);
  if (!bytes) throw MissingResourceError();
  return decode(*bytes);
}

AcknowledgementsCatalog AcknowledgementsCatalog::decode(std::string_view bytes) {
  Json document;
  try {
    document = Json::parse(bytes);
  } catch (const Json::exception& error) {
    throw DecodeError("the document is not valid JSON");
  }
  if (!document.is_object()) throw DecodeError("the document is not an object");

  // The whole document decodes before its format is judged.
  const Json& version = required(document, "schemaVersion");
  // The three references point into the parsed document, which therefore has to stay alive and
  // unchanged until the end of the function.
  if (!version.is_number_integer()) throw DecodeError("\"schemaVersion\" is not an integer");
  const Json& texts = required(document, "texts");
  if (!texts.is_object()) throw DecodeError("\"texts\" is not an object");
  const Json& entries = required(document, "entries");
  if (!entries.is_array()) throw DecodeError("\"entries\" is not an array");

  AcknowledgementsCatalog catalog;
  for (const auto& [key, value] : texts.items()) {
    if (!value.is_string()) throw DecodeError("the text \"" + key + "\" is not a string");
    catalog.texts.emplace(key, value.get<std::string>());
  }
  for (const Json& entry : entries) catalog.entries.push_back(decodeEntry(entry));

  std::int64_t schemaVersion = 0;
  // Values above the signed maximum are caught before the conversion, which would turn them
  // negative and let them pass the test for newer formats.
  if (version.is_number_unsigned() &&
      version.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    throw DecodeError("\"schemaVersion\" is out of range");
  schemaVersion = version.get<std::int64_t>();
  // Format 1 is accepted and 2 is refused. A format 2 document that also lacks a required field
  // has already failed above with a DecodeError, so LoadError means that everything else could be
  // read.
  if (schemaVersion >= 2) throw LoadError::unsupportedSchema(schemaVersion);
  return catalog;
}

// An entry matches when every word of the query occurs somewhere in its joined fields, in any
// order and also inside longer words. "mit 1.2" finds version 1.2.3 under the MIT licence. Query
// and fields go through the same folding, without which they could not be compared. A query
// without words returns all entries, and results keep the catalog's order.
std::vector<Entry> AcknowledgementsCatalog::filter(const AcknowledgementsCatalog& catalog,
                                                   std::string_view query) {
  const std::vector<std::string> queryWords = words(searchFold(query));
  if (queryWords.empty()) return catalog.entries;
  std::vector<Entry> result;
  for (const Entry& entry : catalog.entries) {
    // The spaces keep the end of one field and the start of the next from reading as a single
    // word.
    const std::string haystack = searchFold(entry.name + " " + entry.version + " " + entry.licence +
                                            " " + entry.licenceExpression.value_or("") + " " +
                                            entry.copyright + " " + entry.usedIn);
    bool all = true;
    for (const std::string& word : queryWords)
      if (haystack.find(word) == std::string::npos) {
        all = false;
        break;
      }
    if (all) result.push_back(entry);
  }
  return result;
}

std::optional<std::string> AcknowledgementsCatalog::licenceText(
    const Entry& entry, const std::map<std::string, std::string>& texts) {
  auto it = texts.find(entry.textId);
  if (it == texts.end()) return std::nullopt;
  static constexpr std::string_view kPlaceholder = "{{copyright}}";
  const std::string& copyright = entry.copyrightBlock ? *entry.copyrightBlock : entry.copyright;
  std::string result;
  std::string_view text = it->second;
  for (std::size_t at; (at = text.find(kPlaceholder)) != std::string_view::npos;) {
    result.append(text.substr(0, at));
    result.append(copyright);
    text.remove_prefix(at + kPlaceholder.size());
  }
  result.append(text);
  return result;
}

// Returns nothing both for an entry without a notice and for a notice id that has no text; callers
// cannot tell the two apart. Unlike licence texts, notices are returned as stored, with no
// placeholder filled in.
std::optional<std::string> AcknowledgementsCatalog::noticeText(
    const Entry& entry, const std::map<std::string, std::string>& texts) {
  if (!entry.noticeId) return std::nullopt;
  auto it = texts.find(*entry.noticeId);
  if (it == texts.end()) return std::nullopt;
  return it->second;
}

// Looks at the licence text id only; a notice id without a text is not reported here.
std::vector<Entry> AcknowledgementsCatalog::entriesMissingText(
    const AcknowledgementsCatalog& catalog) {
  std::vector<Entry> result;
  for (const Entry& entry : catalog.entries)
    if (!catalog.texts.contains(entry.textId)) result.push_back(entry);
  return result;
}

}  // namespace kivo
