/*
 * Translates completion items and requests to and from JSON. Writing leaves out optional fields
 * without a value; reading takes absent and null alike for these, but throws CompletionDecodeError
 * when a required field is missing or has the wrong type. Unknown keys are ignored.
 */
#include "editor/completion_item.h"

namespace kivo {

namespace {

const nlohmann::ordered_json& requireMember(const nlohmann::ordered_json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end()) throw CompletionDecodeError(std::string("missing key \"") + key + "\"");
  return *it;
}

std::string requireString(const nlohmann::ordered_json& json, const char* key) {
  const auto& value = requireMember(json, key);
  if (!value.is_string())
    throw CompletionDecodeError(std::string("\"") + key + "\" is not a string");
  return value.get<std::string>();
}

// Only absence and null mean no value; another type is an error and is not dropped silently, so
// null gives nullopt while 5 throws.
std::optional<std::string> optionalString(const nlohmann::ordered_json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw CompletionDecodeError(std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

// Checked before any key is looked up, because find() on an array or a string finds nothing, and
// the error would then name a missing key instead of the real cause.
void requireObject(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw CompletionDecodeError("not an object");
}

}  // namespace

std::string_view completionKindRawValue(CompletionKind kind) noexcept {
  switch (kind) {
    case CompletionKind::tag:
      return "tag";
    case CompletionKind::note:
      return "note";
    case CompletionKind::heading:
      return "heading";
    case CompletionKind::emoji:
      return "emoji";
  }
  return "tag";
}

// The comparison is exact, so "Tag" gives nullopt. A kind left out of kAllCompletionKinds could be
// written but not read back.
std::optional<CompletionKind> completionKindFromRawValue(std::string_view raw) noexcept {
  for (CompletionKind kind : kAllCompletionKinds)
    if (completionKindRawValue(kind) == raw) return kind;
  return std::nullopt;
}

void to_json(nlohmann::ordered_json& json, const CompletionItem& item) {
  json = nlohmann::ordered_json::object();
  json["label"] = item.label;
  json["insert"] = item.insert;
  // Only an unset optional is left out; an empty string is still written.
  if (item.detail) json["detail"] = *item.detail;
  if (item.icon) json["icon"] = *item.icon;
}

// Fields are assigned one by one, so an exception leaves the item partly changed: when "insert" is
// missing, label already has its new value.
void from_json(const nlohmann::ordered_json& json, CompletionItem& item) {
  requireObject(json);
  item.label = requireString(json, "label");
  item.insert = requireString(json, "insert");
  item.detail = optionalString(json, "detail");
  item.icon = optionalString(json, "icon");
}

nlohmann::ordered_json completionRequestToJson(const CompletionRequest& request) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["noteId"] = request.noteId;
  json["requestId"] = request.requestId;
  json["kind"] = std::string(completionKindRawValue(request.kind));
  json["query"] = request.query;
  if (request.noteTitle) json["noteTitle"] = *request.noteTitle;
  return json;
}

CompletionRequest completionRequestFromJson(const nlohmann::ordered_json& json) {
  requireObject(json);
  CompletionRequest request;
  request.noteId = requireString(json, "noteId");
  request.requestId = requireString(json, "requestId");
  std::string kind = requireString(json, "kind");
  auto parsed = completionKindFromRawValue(kind);
  if (!parsed) throw CompletionDecodeError("unknown completion kind \"" + kind + "\"");
  request.kind = *parsed;
  request.query = requireString(json, "query");
  request.noteTitle = optionalString(json, "noteTitle");
  return request;
}

}  // namespace kivo
