#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo {

// The constants of the message protocol between the editor host and the editor page.
struct EditorBridge {
  // The page announces its version in "ready"; another value is logged, the page used anyway.
  static constexpr std::int64_t protocolVersion = 5;
  // Largest single file, and largest total, of one drop or paste into the page.
  static constexpr std::int64_t maxAttachmentBytes = 50 * 1'048'576;
  static constexpr std::int64_t maxAttachmentTotalBytes = 100 * 1'048'576;
  // Most fold entries a loadNote carries and a decoded fold list keeps.
  static constexpr std::size_t maxFoldEntries = 10'000;

  // Length of the padded base64 text of `bytes` bytes: the page's uploads are measured on the
  // text as received, never decoded for the check.
  static constexpr std::int64_t base64Length(std::int64_t bytes) { return (bytes + 2) / 3 * 4; }
};

// Every key of every message in either direction; its JSON text is the enumerator's name.
enum class MessageKeys {
  type,
  noteId,
  text,
  revision,
  readOnly,
  selection,
  scrollTop,
  changeSet,
  requestId,
  version,
  txId,
  baseRevision,
  anchor,
  head,
  sha256,
  message,
  stack,
  line,
  level,
  status,
  currentRevision,
  name,
  args,
  active,
  headingLevel,
  inTodo,
  inCode,
  canIndent,
  query,
  terms,
  kind,
  target,
  heading,
  newWindow,
  from,
  to,
  title,
  url,
  caretRect,
  index,
  editing,
  insertId,
  items,
  filename,
  source,
  sourceNoteId,
  reason,
  filenames,
  noteTitle,
  icons,
  autocomplete,
  hideMarkdown,
  autoSortTodos,
  showHeadingLevels,
  typography,
  theme,
  menuId,
  folded,
  rect,
  row,
  column,
  rows,
  columns,
  calloutType,
  folds,
  foldState,
  html,
  typewriterMode,
  appearance,
  reduceMotion,
  ok,
  editedSinceLoad,
  lastAckedTxId,
};

inline constexpr std::size_t kMessageKeyCount = 73;

// The key's JSON text; it views a string literal, so data() is null-terminated.
std::string_view keyName(MessageKeys key) noexcept;
// The key whose JSON text is exactly `name`, or nullopt.
std::optional<MessageKeys> messageKeyFromName(std::string_view name) noexcept;

}  // namespace kivo
