#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "editor/completion_item.h"
#include "editor/editor_payloads.h"
#include "editor/fold_entry.h"
#include "foundation/change_set.h"

namespace kivo {

// A message the editor page posts to the host. The page is outside input: decoding checks
// every range, identifier and size the host acts on, so a decoded message is safe to dispatch.
struct EditorToHostMessage {
  struct Ready {
    std::int64_t version = 0;
    bool operator==(const Ready&) const = default;
  };
  struct Changes {
    std::string noteId;
    std::string txId;
    std::int64_t baseRevision = 0;
    std::int64_t revision = 0;
    ChangeSet changeSet;
    bool operator==(const Changes&) const = default;
  };
  struct RecoveryText {
    std::string noteId;
    std::int64_t baseRevision = 0;
    std::string text;
    bool operator==(const RecoveryText&) const = default;
  };
  struct ScrollChanged {
    std::string noteId;
    double scrollTop = 0;
    bool operator==(const ScrollChanged&) const = default;
  };
  // Kept as the page sent it: a backwards or negative selection is clamped by whoever applies
  // it to a text.
  struct SelectionChanged {
    std::string noteId;
    std::int64_t anchor = 0;
    std::int64_t head = 0;
    bool operator==(const SelectionChanged&) const = default;
  };
  struct Checksum {
    std::string requestId;
    std::string noteId;
    std::string sha256;
    bool operator==(const Checksum&) const = default;
  };
  // A script error inside the page.
  struct Error {
    std::string message;
    std::optional<std::string> stack;
    bool operator==(const Error&) const = default;
  };
  struct FoldState {
    std::string noteId;
    std::vector<FoldEntry> folds;
    bool operator==(const FoldState&) const = default;
  };
  struct FormatStateChanged {
    std::string noteId;
    FormatState state;
    bool operator==(const FormatStateChanged&) const = default;
  };
  struct InsertAttachments {
    std::string noteId;
    std::string insertId;
    std::vector<AttachmentUpload> items;
    bool operator==(const InsertAttachments&) const = default;
  };
  struct PasteAttachments {
    std::string noteId;
    std::string insertId;
    std::string sourceNoteId;
    std::string text;
    std::vector<PastedAttachment> items;
    bool operator==(const PasteAttachments&) const = default;
  };
  // The page refused dropped files itself because they were too large.
  struct AttachmentsRefused {
    std::string noteId;
    std::vector<std::string> filenames;
    bool operator==(const AttachmentsRefused&) const = default;
  };
  struct CutAttachments {
    std::string noteId;
    std::vector<std::string> filenames;
    bool operator==(const CutAttachments&) const = default;
  };
  struct QuickLook {
    std::string noteId;
    std::string filename;
    bool operator==(const QuickLook&) const = default;
  };
  struct AttachmentTap {
    std::string noteId;
    std::string filename;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::string source;
    bool operator==(const AttachmentTap&) const = default;
  };
  struct AttachmentMenu {
    std::string noteId;
    std::string filename;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::string source;
    bool operator==(const AttachmentMenu&) const = default;
  };
  struct CopyText {
    std::string text;
    std::optional<std::string> html;
    bool operator==(const CopyText&) const = default;
  };

  // In the order of the message types; type() names the case.
  using Payload =
      std::variant<Ready, Changes, RecoveryText, ScrollChanged, SelectionChanged, Checksum, Error,
                   FrozenForClose, HeadingMenuRequest, TableMenuRequest, CalloutMenuRequest,
                   FoldState, FormatStateChanged, OpenLinkRequest, EditLinkRequest,
                   InsertAttachments, PasteAttachments, AttachmentsRefused, CutAttachments,
                   QuickLook, AttachmentTap, AttachmentMenu, CopyText, CompletionRequest>;
  Payload payload;

  bool operator==(const EditorToHostMessage&) const = default;

  // The message's "type": "ready", "changes", ...
  std::string_view type() const noexcept;

  // Strict decoding of one message object. Keys are read in a fixed order per type and the first
  // failure ends it: an EditorDecodingError whose coding path leads to the offending value and
  // whose what() is the refusal's fixed text. Keys not read for the type are ignored. A change
  // set that does not decode fails the same way, under "changeSet".
  static EditorToHostMessage fromJson(const nlohmann::json& object);
  // The same from JSON text; text that is not JSON is refused as corrupted data.
  static EditorToHostMessage decode(std::string_view jsonText);
};

}  // namespace kivo
