/*
 * Translates message keys between enumerator and JSON text through one table indexed by enumerator
 * value. Both directions read that table, so its order decides what each key means on the wire.
 * Compile-time checks pin the enumeration's size and the base64 lengths of the attachment limits.
 */
#include "editor/editor_bridge.h"

#include <array>

namespace kivo {

namespace {

// Entries must stand in the order of MessageKeys, since keyName uses the enumerator as an index;
// swapping two would write each key under the other's name.
constexpr std::array<std::string_view, kMessageKeyCount> kKeyNames{
    "type",
    "noteId",
    "text",
    "revision",
    "readOnly",
    "selection",
    "scrollTop",
    "changeSet",
    "requestId",
    "version",
    "txId",
    "baseRevision",
    "anchor",
    "head",
    "sha256",
    "message",
    "stack",
    "line",
    "level",
    "status",
    "currentRevision",
    "name",
    "args",
    "active",
    "headingLevel",
    "inTodo",
    "inCode",
    "canIndent",
    "query",
    "terms",
    "kind",
    "target",
    "heading",
    "newWindow",
    "from",
    "to",
    "title",
    "url",
    "caretRect",
    "index",
    "editing",
    "insertId",
    "items",
    "filename",
    "source",
    "sourceNoteId",
    "reason",
    "filenames",
    "noteTitle",
    "icons",
    "autocomplete",
    "hideMarkdown",
    "autoSortTodos",
    "showHeadingLevels",
    "typography",
    "theme",
    "menuId",
    "folded",
    "rect",
    "row",
    "column",
    "rows",
    "columns",
    "calloutType",
    "folds",
    "foldState",
    "html",
    "typewriterMode",
    "appearance",
    "reduceMotion",
    "ok",
    "editedSinceLoad",
    "lastAckedTxId",
};

// A key inserted before lastAckedTxId raises its value, so compilation stops until
// kMessageKeyCount follows.
static_assert(static_cast<std::size_t>(MessageKeys::lastAckedTxId) + 1 == kMessageKeyCount);
// For 50 MiB, (52'428'800 + 2) / 3 truncates to 17'476'267 groups of four characters.
static_assert(EditorBridge::base64Length(EditorBridge::maxAttachmentBytes) == 69'905'068);
static_assert(EditorBridge::base64Length(EditorBridge::maxAttachmentTotalBytes) == 139'810'136);

}  // namespace

std::string_view keyName(MessageKeys key) noexcept {
  return kKeyNames[static_cast<std::size_t>(key)];
}

std::optional<MessageKeys> messageKeyFromName(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
    if (kKeyNames[i] == name) return static_cast<MessageKeys>(i);
  }
  return std::nullopt;
}

}  // namespace kivo
