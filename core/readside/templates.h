#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "db/note.h"
#include "foundation/timestamp.h"
#include "store/tag_position.h"
#include "store/tag_text.h"

namespace kivo {

class NoteStore;

// One template as offered for choice.
struct TemplateInfo {
  std::string id;
  std::string title;
  std::string tagPath;  // the deepest template tag the note carries directly, else "template"
  Timestamp modifiedAt;
  bool operator==(const TemplateInfo&) const = default;
};

// The inputs of one expansion.
struct TemplateContext {
  Timestamp now;
  // IANA name of the user's time zone: every date value is taken in it.
  std::string timeZone;
  // ICU locale identifier of the user (its calendar keyword, if any, is the user's calendar);
  // names the weekday.
  std::string locale;
  std::optional<std::string> clipboard;
  std::optional<std::string> title;
};

struct TemplateResult {
  std::string text;
  // UTF-16 offset in `text` where the caret goes; absent without a cursor placeholder.
  std::optional<std::int64_t> caretOffset;
  // The template uses the title placeholder and the context had no title.
  bool needsTitle = false;
  bool operator==(const TemplateResult&) const = default;
};

// A note made from a template, with where its caret goes (UTF-16 offset), if anywhere.
struct TemplateNote {
  Note note;
  std::optional<std::int64_t> caretOffset;
};

// Template notes: notes tagged "template" or a tag below it, expanded with double-brace
// placeholders into new notes.
struct Templates {
  Templates() = delete;

  static constexpr const char* tagPath = "template";

  // All templates, newest modification first (ties by id).
  static std::vector<TemplateInfo> list(Connection& connection);
  // The condition that a row of the note table aliased `alias` is a template, with its argument.
  static std::pair<std::string, std::vector<DatabaseValue>> sqlCondition(std::string_view alias);
  static bool isTemplateTag(std::string_view path);
  // Expands the placeholders of a template text. Never fails: unknown placeholders stay.
  static TemplateResult expand(std::string_view templateText, const TemplateContext& context);

  // Expands a template text and creates a note from it, adding the requested tags it lacks and
  // the required tag (a workspace) unless it or a tag below it is present, at `position`.
  // Throws the store's errors; nothing is written when it fails.
  static TemplateNote newNoteText(std::string_view templateText, const TemplateContext& context,
                                  const std::optional<RequiredTag>& required, TagPosition position,
                                  const std::vector<std::string>& requestedTags,
                                  const NoteStore& store);
  // newNoteText with the text of the template note `templateId`. Throws
  // StoreError::noteNotFound or StoreError::noteLocked for a missing or locked template.
  static TemplateNote createTaggedNote(const std::string& templateId,
                                       const TemplateContext& context,
                                       const std::optional<RequiredTag>& required,
                                       TagPosition position,
                                       const std::vector<std::string>& requestedTags,
                                       const NoteStore& store);
  // A note of the expanded template alone, no tags added.
  static TemplateNote createNote(const std::string& templateId, const TemplateContext& context,
                                 const NoteStore& store);
};

}  // namespace kivo
