/*
 * Converts render requests and render results between JSON text and records. Both static decode
 * functions parse the text through decodeText and then pass the value to the decoder of their
 * record. The request decoder is strict and works in a fixed order: unknown keys, then the
 * version, then the fields one after another, stopping at the first error. The result decoder
 * ignores extra keys. Nested values are read inside decodeNested, so that an error names the path
 * to the value and not just its last key.
 */
#include "editor/render_request.h"

#include <array>

#include "editor/editor_command.h"
#include "editor/editor_decoding_error.h"
#include "editor/theme.h"

namespace kivo {

namespace {

using Kind = EditorDecodingError::Kind;

// Must keep the order of the RenderMode enumerators: wireName indexes it by the enum's value, and
// renderModeFromJson casts the found index back.
constexpr std::array<std::string_view, 2> kRenderModeNames{"document", "richText"};

// A refusal of the value under `key` of the object being read.
[[noreturn]] void refuse(const char* key, std::string description) {
  throw EditorDecodingError(Kind::dataCorrupted, key, std::move(description));
}

std::map<std::string, std::int64_t> sizeTable(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) {
    throw EditorDecodingError(Kind::typeMismatch, key, std::string(key) + " is not an object");
  }
  std::map<std::string, std::int64_t> sizes;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto size = detail::jsonInt64(*it);
    if (!size) {
      EditorDecodingError error(Kind::typeMismatch, it.key(), it.key() + " is not an integer");
      // Puts the table's key in front of the entry's own, so the path leads through
      // "attachmentSizes" to the attachment name.
      error.prependKey(key);
      throw error;
    }
    // Zero is accepted. Unlike the type error above, this one names only the table in its path.
    if (*size < 0) refuse(key, "Negative size");
    // nlohmann::json iterates an object in key order, so each new key belongs at the end and the
    // hint spares a search.
    sizes.emplace_hint(sizes.end(), it.key(), *size);
  }
  return sizes;
}

std::vector<std::optional<RenderWikiLink>> wikiLinkList(const nlohmann::json& object,
                                                        const char* key) {
  const auto& value = detail::requireMember(object, key);
  if (!value.is_array()) {
    throw EditorDecodingError(Kind::typeMismatch, key, std::string(key) + " is not an array");
  }
  std::vector<std::optional<RenderWikiLink>> links;
  links.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto& element = value[i];
    // A null keeps its place as an empty element, because links are matched to the text by
    // position. A list of one link, null and another link gives three elements, the second one
    // empty.
    if (element.is_null()) {
      links.emplace_back();
      continue;
    }
    // The inner call adds the index and the outer one the list's key, so an error in the third
    // link is reported under wikiLinks, then 2.
    links.emplace_back(detail::decodeNested(key, [&] {
      return detail::decodeNested(std::to_string(i),
                                  [&] { return renderWikiLinkFromJson(element); });
    }));
  }
  return links;
}

template <typename Decode>
auto decodeText(std::string_view jsonText, std::string_view what, Decode&& decode) {
  // The parsed value lives only until this function returns, so decode has to return something
  // that owns its data.
  nlohmann::json json;
  try {
    // Only parsing is inside the try block; errors thrown by decode pass through with their own
    // path and kind.
    json = nlohmann::json::parse(jsonText);
  } catch (const nlohmann::json::exception& error) {
    throw EditorDecodingError(Kind::dataCorrupted, "",
                              std::string(what) + " is not valid JSON: " + error.what());
  }
  return decode(json);
}

}  // namespace

std::string_view wireName(RenderMode mode) noexcept {
  return kRenderModeNames[static_cast<std::size_t>(mode)];
}

nlohmann::ordered_json toJson(RenderMode mode) { return std::string(wireName(mode)); }

RenderMode renderModeFromJson(const nlohmann::json& json) {
  return static_cast<RenderMode>(detail::wireIndexFromJson(json, kRenderModeNames.data(),
                                                           kRenderModeNames.size(), "render mode"));
}

nlohmann::ordered_json toJson(const RenderWikiLink& link) { return {{"href", link.href}}; }

RenderWikiLink renderWikiLinkFromJson(const nlohmann::json& json) {
  // This also proves that the value is an object before "href" is read.
  RenderDecoding::rejectUnknownKeys(json, {"href"});
  return {detail::requireStringMember(json, "href")};
}

void RenderDecoding::rejectUnknownKeys(const nlohmann::json& object,
                                       std::initializer_list<std::string_view> allowed) {
  // Must come before the loop, since it.key() on an array iterator throws the library's own
  // exception instead of an EditorDecodingError.
  if (!object.is_object()) throw EditorDecodingError(Kind::typeMismatch, "", "expected an object");
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (auto name : allowed) known = known || name == it.key();
    if (!known) throw EditorDecodingError(Kind::dataCorrupted, "", "Unknown field " + it.key());
  }
}

nlohmann::ordered_json toJson(const RenderRequest& request) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["v"] = RenderRequest::v;
  json["noteId"] = request.noteId;
  json["title"] = request.title;
  json["text"] = request.text;
  json["mode"] = toJson(request.mode);
  json["theme"] = request.theme;
  json["appearance"] = toJson(request.appearance);
  json["typography"] = toJson(request.typography);
  json["attachmentSources"] = request.attachmentSources;
  // Left out when unknown; the decoder reads a missing key and a null alike.
  if (request.attachmentSizes) json["attachmentSizes"] = *request.attachmentSizes;
  nlohmann::ordered_json links = nlohmann::ordered_json::array();
  for (const auto& link : request.wikiLinks) {
    // The explicit null value gives both branches of the conditional the same type.
    links.push_back(link ? toJson(*link) : nlohmann::ordered_json(nullptr));
  }
  json["wikiLinks"] = std::move(links);
  return json;
}

RenderRequest renderRequestFromJson(const nlohmann::json& json) {
  // Runs before the version check, so a request with version 2 and an extra key is refused for the
  // key, not for the version.
  RenderDecoding::rejectUnknownKeys(
      json, {"v", "noteId", "title", "text", "mode", "theme", "appearance", "typography",
             "attachmentSources", "attachmentSizes", "wikiLinks"});
  if (const auto version = detail::requireIntMember(json, "v"); version != RenderRequest::v) {
    refuse("v", "Unsupported render protocol version " + std::to_string(version));
  }
  RenderRequest request;
  request.noteId = detail::requireStringMember(json, "noteId");
  request.title = detail::requireStringMember(json, "title");
  request.text = detail::requireStringMember(json, "text");
  request.mode = detail::decodeNested(
      "mode", [&] { return renderModeFromJson(detail::requireMember(json, "mode")); });
  request.theme = detail::requireStringTableMember(json, "theme");
  // The validator returns only the variables it accepts, so a difference means that at least one
  // was dropped. Missing variables are no error, and an empty theme passes.
  if (validateThemeVariables(request.theme) != request.theme) {
    refuse("theme", "Not a theme token map");
  }
  request.appearance = detail::decodeNested("appearance", [&] {
    return editorAppearanceFromJson(detail::requireMember(json, "appearance"));
  });
  request.typography = detail::decodeNested("typography", [&] {
    const auto& typography = detail::requireMember(json, "typography");
    // The outer key check does not look inside typography, so the nested object needs a list of
    // its own.
    RenderDecoding::rejectUnknownKeys(
        typography, {"fontSize", "lineHeight", "lineWidth", "paragraphSpacing", "paragraphIndent",
                     "fontText", "fontHeading", "fontCode"});
    return editorTypographyFromJson(typography);
  });
  // A font that would be rejected fails the whole request here instead of being replaced.
  if (!request.typography.rejectedFonts().empty()) {
    refuse("typography", "A font the editor would reject");
  }
  request.attachmentSources = detail::requireStringTableMember(json, "attachmentSources");
  // Null counts as absent here, so the sizes stay unset; an empty object gives a present but empty
  // table.
  if (auto it = json.find("attachmentSizes"); it != json.end() && !it->is_null()) {
    request.attachmentSizes = sizeTable(*it, "attachmentSizes");
  }
  request.wikiLinks = wikiLinkList(json, "wikiLinks");
  return request;
}

RenderRequest RenderRequest::decode(std::string_view jsonText) {
  return decodeText(jsonText, "a render request", renderRequestFromJson);
}

nlohmann::ordered_json toJson(const RenderedHeading& heading) {
  return {{"level", heading.level}, {"text", heading.text}, {"anchor", heading.anchor}};
}

RenderedHeading renderedHeadingFromJson(const nlohmann::json& json) {
  // Braced initialisers are evaluated from left to right, so with several bad members the error is
  // about the first in this order.
  return {detail::requireIntMember(json, "level"), detail::requireStringMember(json, "text"),
          detail::requireStringMember(json, "anchor")};
}

nlohmann::ordered_json toJson(const RenderResult& result) {
  nlohmann::ordered_json headings = nlohmann::ordered_json::array();
  for (const auto& heading : result.headings) headings.push_back(toJson(heading));
  nlohmann::ordered_json json{{"html", result.html}, {"headings", std::move(headings)}};
  if (result.document) json["document"] = *result.document;
  return json;
}

RenderResult renderResultFromJson(const nlohmann::json& json) {
  RenderResult result;
  result.html = detail::requireStringMember(json, "html");
  const auto& headings = detail::requireMember(json, "headings");
  if (!headings.is_array()) {
    throw EditorDecodingError(Kind::typeMismatch, "headings", "headings is not an array");
  }
  result.headings.reserve(headings.size());
  for (std::size_t i = 0; i < headings.size(); ++i) {
    // Adds the list key and the index to the path: a bad level in the first heading is reported
    // under headings, 0, level.
    result.headings.push_back(detail::decodeNested("headings", [&] {
      return detail::decodeNested(std::to_string(i),
                                  [&] { return renderedHeadingFromJson(headings[i]); });
    }));
  }
  // Only a missing key counts as absent. A null goes on to requireStringMember, unlike
  // "attachmentSizes" in a request.
  if (json.contains("document")) result.document = detail::requireStringMember(json, "document");
  return result;
}

RenderResult RenderResult::decode(std::string_view jsonText) {
  return decodeText(jsonText, "a render result", renderResultFromJson);
}

}  // namespace kivo
