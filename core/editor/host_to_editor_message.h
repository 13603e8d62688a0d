#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "editor/completion_item.h"
#include "editor/editor_command.h"
#include "editor/editor_settings.h"
#include "editor/fold_entry.h"
#include "editor/selection_range.h"
#include "foundation/change_set.h"

namespace kivo {

// A message from the host to the editor page. Its JSON object holds "type" (the case name)
// and the payload's keys beside it; absent optional values are left out.
struct HostToEditorMessage {
  // Shows a note; later changes of the page are based on `revision`.
  struct LoadNote {
    std::string noteId;
    std::string text;
    std::int64_t revision = 0;
    bool readOnly = false;
    std::optional<SelectionRange> selection;
    std::optional<double> scrollTop;
    // Only the first EditorBridge::maxFoldEntries are sent.
    std::optional<std::vector<FoldEntry>> foldState;
    bool operator==(const LoadNote&) const = default;
  };
  // A change made outside the page; `revision` is the note's revision with it applied.
  struct ApplyExternalChange {
    std::string noteId;
    std::int64_t revision = 0;
    ChangeSet changeSet;
    bool operator==(const ApplyExternalChange&) const = default;
  };
  struct SetRevision {
    std::string noteId;
    std::int64_t revision = 0;
    bool operator==(const SetRevision&) const = default;
  };
  struct RequestChecksum {
    std::string requestId;
    bool operator==(const RequestChecksum&) const = default;
  };
  struct SearchHighlight {
    std::string noteId;
    std::string query;
    std::vector<std::string> terms;
    bool operator==(const SearchHighlight&) const = default;
  };
  struct ApplyCommand {
    EditorCommandName name = EditorCommandName::bold;
    std::optional<CommandArguments> args;
    bool operator==(const ApplyCommand&) const = default;
  };
  struct ScrollToHeading {
    std::string noteId;
    std::int64_t index = 0;
    bool operator==(const ScrollToHeading&) const = default;
  };
  struct CompletionResults {
    std::string requestId;
    std::vector<CompletionItem> items;
    bool operator==(const CompletionResults&) const = default;
  };
  // The tag icon table, keyed by tag.
  struct TagIcons {
    std::map<std::string, std::string> icons;
    bool operator==(const TagIcons&) const = default;
  };
  // Fonts pass EditorTypography::sanitized and theme variables validateThemeVariables on the
  // way out.
  struct SetSettings {
    EditorSettings settings;
    bool operator==(const SetSettings&) const = default;
  };
  struct SelectRange {
    std::string noteId;
    std::int64_t anchor = 0;
    std::int64_t head = 0;
    bool operator==(const SelectRange&) const = default;
  };
  struct FreezeForClose {
    std::string requestId;
    std::string noteId;
    bool operator==(const FreezeForClose&) const = default;
  };
  struct Unfreeze {
    std::string requestId;
    std::string noteId;
    bool operator==(const Unfreeze&) const = default;
  };
  struct Focus {
    bool operator==(const Focus&) const = default;
  };

  using Payload = std::variant<LoadNote, ApplyExternalChange, SetRevision, RequestChecksum,
                               SearchHighlight, ApplyCommand, ScrollToHeading, CompletionResults,
                               TagIcons, SetSettings, SelectRange, FreezeForClose, Unfreeze, Focus>;
  Payload payload;

  bool operator==(const HostToEditorMessage&) const = default;

  // The case name, which is the message's "type".
  std::string_view type() const noexcept;
};

// Throws EditorEncodingError for a number that is not finite ("scrollTop", typography values):
// such a message must not reach the page.
nlohmann::ordered_json toJson(const HostToEditorMessage& message);

// The host's direct reply to a page's "changes" message (no "type").
struct ChangesReply {
  enum class Status { acked, duplicate, needsFullText };

  Status status = Status::acked;
  // The note's revision; for needsFullText the current one.
  std::int64_t revision = 0;

  static ChangesReply acked(std::int64_t revision) { return {Status::acked, revision}; }
  static ChangesReply duplicate(std::int64_t revision) { return {Status::duplicate, revision}; }
  static ChangesReply needsFullText(std::int64_t currentRevision) {
    return {Status::needsFullText, currentRevision};
  }

  bool operator==(const ChangesReply&) const = default;
};

// {"status": ..., "revision": n}, or "currentRevision" for needsFullText.
nlohmann::ordered_json toJson(const ChangesReply& reply);

}  // namespace kivo
