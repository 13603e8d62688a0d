#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "editor/editor_command.h"

namespace kivo {

// A rectangle in the page's coordinates, where the host places a menu or panel.
struct CaretRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const CaretRect&) const = default;
};

// The page asks for the menu of a heading.
struct HeadingMenuRequest {
  std::string noteId;
  std::string menuId;
  std::int64_t line = 0;
  std::int64_t level = 0;
  bool folded = false;
  CaretRect rect;

  bool operator==(const HeadingMenuRequest&) const = default;
};

// The page asks for the menu of a table cell: row and column of the cell, rows and columns of
// the table.
struct TableMenuRequest {
  std::string noteId;
  std::string menuId;
  std::int64_t row = 0;
  std::int64_t column = 0;
  std::int64_t rows = 0;
  std::int64_t columns = 0;
  CaretRect rect;

  bool operator==(const TableMenuRequest&) const = default;
};

struct CalloutMenuRequest {
  std::string noteId;
  std::string menuId;
  CalloutType calloutType = CalloutType::note;
  CaretRect rect;

  bool operator==(const CalloutMenuRequest&) const = default;
};

// One file dropped into the page, its bytes in base64 (not decoded until the host stores it).
struct AttachmentUpload {
  std::string filename;
  std::string dataBase64;

  bool operator==(const AttachmentUpload&) const = default;
};

// An attachment link inside pasted text: the range it occupies in that text and its file.
struct PastedAttachment {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::string filename;

  bool operator==(const PastedAttachment&) const = default;

  // True when every element has 0 <= from <= to and a file name; true for no elements.
  static bool areValid(const std::vector<PastedAttachment>& attachments) noexcept;
};

struct OpenLinkRequest {
  std::string noteId;
  LinkKind kind = LinkKind::url;
  std::string target;
  std::optional<std::string> heading;
  bool newWindow = false;

  bool operator==(const OpenLinkRequest&) const = default;
};

// The page asks for the link panel over from..<to; `editing` tells an existing link from a new
// one.
struct EditLinkRequest {
  std::string noteId;
  std::string requestId;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::string title;
  std::string url;
  bool editing = false;
  CaretRect caretRect;

  bool operator==(const EditLinkRequest&) const = default;
};

// The formatting at the caret.
struct FormatState {
  std::set<EditorCommandName> active;
  std::optional<std::int64_t> headingLevel;
  bool inTodo = false;
  bool inCode = false;
  bool canIndent = false;

  bool operator==(const FormatState&) const = default;

  // Nothing active, no heading, every flag false: shown when no editor has the focus.
  static const FormatState& empty();
};

// The page's answer to freezeForClose.
struct FrozenForClose {
  std::string requestId;
  std::string noteId;
  bool ok = false;
  bool editedSinceLoad = false;
  std::optional<std::string> sha256;
  std::optional<std::string> lastAckedTxId;
  std::optional<FreezeFailure> reason;

  bool operator==(const FrozenForClose&) const = default;
};

// JSON forms: one key per field, in field order; decoding requires every key with a value of the
// field's type (JSON integers count as numbers), ignores extra keys and throws
// EditorDecodingError. Encoding a rectangle with a number that is not finite throws
// EditorEncodingError.
nlohmann::ordered_json toJson(const CaretRect& rect);
CaretRect caretRectFromJson(const nlohmann::json& json);
nlohmann::ordered_json toJson(const AttachmentUpload& upload);
AttachmentUpload attachmentUploadFromJson(const nlohmann::json& json);
nlohmann::ordered_json toJson(const PastedAttachment& attachment);
PastedAttachment pastedAttachmentFromJson(const nlohmann::json& json);

}  // namespace kivo
