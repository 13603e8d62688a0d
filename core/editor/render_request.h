#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "editor/editor_settings.h"

namespace kivo {

// What the export page renders from one note and what it sends back. Exported, printed and
// copied notes all pass through these records.

enum class RenderMode { document, richText };

std::string_view wireName(RenderMode mode) noexcept;
nlohmann::ordered_json toJson(RenderMode mode);
// Throws EditorDecodingError for anything but "document" or "richText".
RenderMode renderModeFromJson(const nlohmann::json& json);

// Where one wiki link of the note leads in the rendered output.
struct RenderWikiLink {
  std::string href;
  bool operator==(const RenderWikiLink&) const = default;
};

nlohmann::ordered_json toJson(const RenderWikiLink& link);
// Strict: the object holds "href" (a string) and nothing else.
RenderWikiLink renderWikiLinkFromJson(const nlohmann::json& json);

struct RenderRequest {
  // The protocol version; every request, built or decoded, is of this one.
  static constexpr std::int64_t v = 1;

  std::string noteId;
  std::string title;
  std::string text;  // the Markdown to render
  RenderMode mode = RenderMode::document;
  // Theme variables: "--mv-" custom property names to colours.
  std::map<std::string, std::string> theme;
  EditorAppearance appearance = EditorAppearance::light;
  EditorTypography typography;
  // Attachment name to the address the page loads it from.
  std::map<std::string, std::string> attachmentSources;
  // Attachment name to its size in bytes, when known.
  std::optional<std::map<std::string, std::int64_t>> attachmentSizes;
  // One element per wiki link of the text, in order; nullopt for a link that leads nowhere.
  std::vector<std::optional<RenderWikiLink>> wikiLinks;

  bool operator==(const RenderRequest&) const = default;

  // Parses and strictly decodes a request (renderRequestFromJson); text that is not JSON throws
  // EditorDecodingError as well.
  static RenderRequest decode(std::string_view jsonText);
};

// The eleven keys in field order; "attachmentSizes" only when present, "wikiLinks" always, an
// absent link as null. Checks nothing: a number that is not finite throws EditorEncodingError.
nlohmann::ordered_json toJson(const RenderRequest& request);
// Strict reading for a request from outside: unknown keys are refused before anything is read,
// the version must be 1, the theme must pass validateThemeVariables unchanged, fonts must be
// ones the editor accepts and sizes must not be negative. Throws EditorDecodingError with the
// coding path of the offending value and returns nothing partial.
RenderRequest renderRequestFromJson(const nlohmann::json& json);

// One heading of the rendered note, with the anchor under which the HTML carries it.
struct RenderedHeading {
  std::int64_t level = 0;
  std::string text;
  std::string anchor;
  bool operator==(const RenderedHeading&) const = default;
};

struct RenderResult {
  std::string html;
  std::vector<RenderedHeading> headings;  // in the page's order
  // The note as a standalone HTML5 document (encoding, title, inlined style), for an HTML file.
  std::optional<std::string> document;

  bool operator==(const RenderResult&) const = default;

  // Parses and decodes the page's answer; throws EditorDecodingError.
  static RenderResult decode(std::string_view jsonText);
};

// Every key is required and of its field's type ("document" of a result may be absent);
// unknown keys are ignored.
nlohmann::ordered_json toJson(const RenderedHeading& heading);
RenderedHeading renderedHeadingFromJson(const nlohmann::json& json);
nlohmann::ordered_json toJson(const RenderResult& result);
RenderResult renderResultFromJson(const nlohmann::json& json);

// Reading helpers of the strict render decoders.
struct RenderDecoding {
  // Throws EditorDecodingError (data corrupted, "Unknown field <key>", no key of its own in the
  // coding path) for the first key of the object, in iteration order, that is not allowed. An
  // object with allowed keys only passes, whatever keys it lacks.
  static void rejectUnknownKeys(const nlohmann::json& object,
                                std::initializer_list<std::string_view> allowed);
};

}  // namespace kivo
