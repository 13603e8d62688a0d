/*
 * Converts the editor's enumerations and command arguments to and from JSON. Enumerations go
 * through the wire-name tables of the header: encoding indexes a table by enumerator value,
 * decoding searches it and casts the position back. The tables must therefore keep the order of
 * their enumerations. Command arguments carry no type tag, so decoding picks the alternative from
 * the JSON type alone.
 */
#include "editor/editor_command.h"

#include "editor/editor_decoding_error.h"

namespace kivo {

namespace detail {

// Takes a pointer and a count rather than an array, so tables of different lengths share this one
// function. Both errors leave the key empty because the value doesn't know where it sits; a caller
// can add the key with prependKey or decodeNested.
std::size_t wireIndexFromJson(const nlohmann::json& json, const std::string_view* names,
                              std::size_t count, std::string_view what) {
  if (!json.is_string()) {
    throw EditorDecodingError(EditorDecodingError::Kind::typeMismatch, "",
                              std::string(what) + " is not a string");
  }
  // Borrows the string inside `json` without a copy; the type check above must come first, as
  // get_ref throws the library's own error on a mismatch.
  const auto& name = json.get_ref<const std::string&>();
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == name) return i;
  }
  throw EditorDecodingError(EditorDecodingError::Kind::dataCorrupted, "",
                            "unknown " + std::string(what) + " " + name);
}

}  // namespace detail

namespace {

// The cast is valid because N comes from the table itself, so the index found is always below its
// length.
template <typename Enum, std::size_t N>
Enum enumFromJson(const nlohmann::json& json, const std::array<std::string_view, N>& names,
                  std::string_view what) {
  return static_cast<Enum>(detail::wireIndexFromJson(json, names.data(), N, what));
}

}  // namespace

std::string_view wireName(EditorCommandName command) noexcept {
  return detail::kEditorCommandWireNames[static_cast<std::size_t>(command)];
}
std::string_view wireName(CalloutType type) noexcept {
  return detail::kCalloutTypeWireNames[static_cast<std::size_t>(type)];
}
std::string_view wireName(LinkKind kind) noexcept {
  return detail::kLinkKindWireNames[static_cast<std::size_t>(kind)];
}
std::string_view wireName(FreezeFailure failure) noexcept {
  return detail::kFreezeFailureWireNames[static_cast<std::size_t>(failure)];
}

// Unlike editorCommandFromJson, an unknown name is an ordinary result here and not an exception.
std::optional<EditorCommandName> editorCommandFromWire(std::string_view name) noexcept {
  auto index = detail::wireIndex(detail::kEditorCommandWireNames, name);
  if (!index) return std::nullopt;
  return static_cast<EditorCommandName>(*index);
}

nlohmann::ordered_json toJson(EditorCommandName command) { return std::string(wireName(command)); }
nlohmann::ordered_json toJson(CalloutType type) { return std::string(wireName(type)); }
nlohmann::ordered_json toJson(LinkKind kind) { return std::string(wireName(kind)); }
nlohmann::ordered_json toJson(FreezeFailure failure) { return std::string(wireName(failure)); }

EditorCommandName editorCommandFromJson(const nlohmann::json& json) {
  return enumFromJson<EditorCommandName>(json, detail::kEditorCommandWireNames, "editor command");
}
CalloutType calloutTypeFromJson(const nlohmann::json& json) {
  return enumFromJson<CalloutType>(json, detail::kCalloutTypeWireNames, "callout type");
}
LinkKind linkKindFromJson(const nlohmann::json& json) {
  return enumFromJson<LinkKind>(json, detail::kLinkKindWireNames, "link kind");
}
FreezeFailure freezeFailureFromJson(const nlohmann::json& json) {
  return enumFromJson<FreezeFailure>(json, detail::kFreezeFailureWireNames, "freeze failure");
}

// Each alternative becomes its own JSON type: 3 is written as 3, "3" keeps its quotes and true
// stays a boolean, which lets decoding restore the same alternative.
nlohmann::ordered_json toJson(const CommandArgument& argument) {
  return std::visit([](const auto& v) { return nlohmann::ordered_json(v); }, argument.value);
}

// 7 gives an integer and "7" a string, while 7.5 or 9223372036854775808 passes none of the tests
// and throws.
CommandArgument commandArgumentFromJson(const nlohmann::json& json) {
  if (json.is_boolean()) return CommandArgument::ofBool(json.get<bool>());
  if (auto integer = detail::jsonInt64(json)) return CommandArgument::ofInt(*integer);
  if (json.is_string()) return CommandArgument::ofString(json.get<std::string>());
  throw EditorDecodingError(EditorDecodingError::Kind::typeMismatch, "",
                            "command argument is not a string");
}

}  // namespace kivo
