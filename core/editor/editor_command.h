#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kivo {

// The commands the host asks the editor page to run and the page reports as active. The wire
// name of each is its enumerator's name.
enum class EditorCommandName {
  bold,
  italic,
  underline,
  strike,
  highlight,
  inlineCode,
  codeBlock,
  heading,
  bulletList,
  orderedList,
  todo,
  toggleTodo,
  moveCheckedToBottom,
  quote,
  link,
  setLink,
  horizontalRule,
  insertDate,
  indent,
  outdent,
  moveLineUp,
  moveLineDown,
  toggleFold,
  selectAll,
  insertText,
  findNext,
  findPrevious,
  find,
  findAndReplace,
  wikiLink,
  footnote,
  openLink,
  insertFile,
  replaceRange,
  pasteCode,
  createTable,
  tableAddRow,
  tableAddColumn,
  tableDeleteRow,
  tableDeleteColumn,
  tableMoveRow,
  tableMoveColumn,
  copyTable,
  callout,
  setCalloutType,
  insertMath,
  foldAll,
  unfoldAll,
  // The shown note's own undo history in the page.
  undo,
  redo,
};

enum class CalloutType { note, tip, important, warning, caution };

// Kinds of link the page asks the host to follow; bearURL opens a note imported from Bear.
enum class LinkKind { url, wiki, tag, attachment, bearURL };

// Why the page could not freeze a note for closing.
enum class FreezeFailure { timeout, halted, notShown, composing, superseded, reloaded, unfrozen };

namespace detail {

inline constexpr std::array<std::string_view, 50> kEditorCommandWireNames{"bold",
                                                                          "italic",
                                                                          "underline",
                                                                          "strike",
                                                                          "highlight",
                                                                          "inlineCode",
                                                                          "codeBlock",
                                                                          "heading",
                                                                          "bulletList",
                                                                          "orderedList",
                                                                          "todo",
                                                                          "toggleTodo",
                                                                          "moveCheckedToBottom",
                                                                          "quote",
                                                                          "link",
                                                                          "setLink",
                                                                          "horizontalRule",
                                                                          "insertDate",
                                                                          "indent",
                                                                          "outdent",
                                                                          "moveLineUp",
                                                                          "moveLineDown",
                                                                          "toggleFold",
                                                                          "selectAll",
                                                                          "insertText",
                                                                          "findNext",
                                                                          "findPrevious",
                                                                          "find",
                                                                          "findAndReplace",
                                                                          "wikiLink",
                                                                          "footnote",
                                                                          "openLink",
                                                                          "insertFile",
                                                                          "replaceRange",
                                                                          "pasteCode",
                                                                          "createTable",
                                                                          "tableAddRow",
                                                                          "tableAddColumn",
                                                                          "tableDeleteRow",
                                                                          "tableDeleteColumn",
                                                                          "tableMoveRow",
                                                                          "tableMoveColumn",
                                                                          "copyTable",
                                                                          "callout",
                                                                          "setCalloutType",
                                                                          "insertMath",
                                                                          "foldAll",
                                                                          "unfoldAll",
                                                                          "undo",
                                                                          "redo"};
inline constexpr std::array<std::string_view, 5> kCalloutTypeWireNames{"note", "tip", "important",
                                                                       "warning", "caution"};
inline constexpr std::array<std::string_view, 5> kLinkKindWireNames{"url", "wiki", "tag",
                                                                    "attachment", "bearURL"};
inline constexpr std::array<std::string_view, 7> kFreezeFailureWireNames{
    "timeout", "halted", "notShown", "composing", "superseded", "reloaded", "unfrozen"};

template <typename Enum, std::size_t N>
constexpr std::array<Enum, N> allCases() {
  std::array<Enum, N> cases{};
  for (std::size_t i = 0; i < N; ++i) cases[i] = static_cast<Enum>(i);
  return cases;
}

// The position of `name` among `names`, or nullopt.
template <std::size_t N>
std::optional<std::size_t> wireIndex(const std::array<std::string_view, N>& names,
                                     std::string_view name) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// Reads a wire string; a non-string or an unknown name throws EditorDecodingError naming `what`.
std::size_t wireIndexFromJson(const nlohmann::json& json, const std::string_view* names,
                              std::size_t count, std::string_view what);

}  // namespace detail

inline constexpr auto kAllEditorCommands =
    detail::allCases<EditorCommandName, detail::kEditorCommandWireNames.size()>();
inline constexpr auto kAllCalloutTypes =
    detail::allCases<CalloutType, detail::kCalloutTypeWireNames.size()>();
inline constexpr auto kAllLinkKinds =
    detail::allCases<LinkKind, detail::kLinkKindWireNames.size()>();

std::string_view wireName(EditorCommandName command) noexcept;
std::string_view wireName(CalloutType type) noexcept;
std::string_view wireName(LinkKind kind) noexcept;
std::string_view wireName(FreezeFailure failure) noexcept;

// The command with exactly this wire name (case-sensitive), or nullopt.
std::optional<EditorCommandName> editorCommandFromWire(std::string_view name) noexcept;

// JSON form of each enumeration: its wire string. Decoding throws EditorDecodingError for a
// value that is not a string or names no case.
nlohmann::ordered_json toJson(EditorCommandName command);
nlohmann::ordered_json toJson(CalloutType type);
nlohmann::ordered_json toJson(LinkKind kind);
nlohmann::ordered_json toJson(FreezeFailure failure);
EditorCommandName editorCommandFromJson(const nlohmann::json& json);
CalloutType calloutTypeFromJson(const nlohmann::json& json);
LinkKind linkKindFromJson(const nlohmann::json& json);
FreezeFailure freezeFailureFromJson(const nlohmann::json& json);

// One argument of an editor command: an integer, a string or a boolean, written as the bare
// JSON value.
struct CommandArgument {
  std::variant<std::int64_t, std::string, bool> value;

  static CommandArgument ofInt(std::int64_t v) { return {v}; }
  static CommandArgument ofString(std::string v) { return {std::move(v)}; }
  static CommandArgument ofBool(bool v) { return {v}; }

  bool operator==(const CommandArgument&) const = default;
};

// Argument name to value, as an applyCommand message carries them.
using CommandArguments = std::map<std::string, CommandArgument>;

nlohmann::ordered_json toJson(const CommandArgument& argument);
// Tries a boolean, then an integer that fits in 64 bits, then a string; anything else (a
// fraction, null, an array) throws EditorDecodingError.
CommandArgument commandArgumentFromJson(const nlohmann::json& json);

}  // namespace kivo

template <>
struct std::hash<kivo::CommandArgument> {
  std::size_t operator()(const kivo::CommandArgument& argument) const noexcept {
    return std::hash<decltype(argument.value)>()(argument.value);
  }
};
