#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/text/note_sections.h"
#include "store/tag_position.h"

namespace kivo {

// What an exact-text edit does at each match.
struct EditAction {
  enum class Kind { replace, insertAfter, insertBefore, delete_ };
  Kind kind = Kind::replace;
  std::string text;  // empty for delete_

  static EditAction replace(std::string text) { return {Kind::replace, std::move(text)}; }
  static EditAction insertAfter(std::string text) { return {Kind::insertAfter, std::move(text)}; }
  static EditAction insertBefore(std::string text) { return {Kind::insertBefore, std::move(text)}; }
  static EditAction delete_() { return {Kind::delete_, {}}; }
  bool operator==(const EditAction&) const = default;
};

struct EditSpec {
  std::string find;
  EditAction action;
  bool all = false;  // every match, not only the first
  bool ignoreCase = false;
  bool word = false;  // whole words only
  bool operator==(const EditSpec&) const = default;
};

// An atomic batch of exact-text edits: each edit sees the text the previous ones left; the
// batch fails as a whole when any edit finds nothing.
struct EditEngine {
  EditEngine() = delete;

  struct Change {
    ByteRange range;     // in the text before the edit
    std::string insert;  // what takes its place
    bool operator==(const Change&) const = default;
  };

  // Where a matched edit's text now begins in the final text.
  struct Applied {
    std::size_t index = 0;
    std::size_t offset = 0;
    bool operator==(const Applied&) const = default;
  };

  struct Result {
    std::string text;
    std::vector<Applied> applied;
    bool operator==(const Result&) const = default;
  };

  // Confined to the target's range (which grows and shrinks with the edits) when one is given.
  // Throws AutomationError not_found, listing which edits matched, when any edit found nothing.
  // Throws usage, before any search, when a find or an edit's text is not valid UTF-8.
  static Result apply(const std::vector<EditSpec>& edits, std::string_view text,
                      const std::optional<NoteSections::Target>& target = std::nullopt);
};

// "\r\n" when the text's first line ends with CR LF, else "\n".
std::string_view lineEnding(std::string_view text, const std::vector<std::size_t>& lineStarts);

// Where text added to the whole note goes: at the beginning below the title and the tag lines
// under it; at the end after the last line that is not blank, tag-only or a footnote.
std::size_t notePrependOffset(bool atEnd, std::string_view text,
                              const std::vector<std::size_t>& lineStarts, TagPosition tags);

// Just after the line ending of the last line starting in lower..upper that is not blank (never
// beyond upper); none when every such line is blank.
std::optional<std::size_t> lastContentLineEnd(std::string_view text,
                                              const std::vector<std::size_t>& lineStarts,
                                              std::size_t lower, std::size_t upper);

struct Insertion {
  std::string text;
  std::size_t offset = 0;  // where the content begins in the new text
  bool operator==(const Insertion&) const = default;
};

// Adds content as lines of its own at the beginning or end of the note or of a target.
Insertion insertIntoNote(std::string_view content, bool atEnd,
                         const std::optional<NoteSections::Target>& target, std::string_view text,
                         TagPosition tags);

// Replaces the target (the whole note without one); empty content removes it. Throws
// AutomationError usage when the content's first heading does not fit the target.
std::string replaceSectionText(std::string_view content, std::string_view text,
                               const std::optional<NoteSections::Target>& target);

}  // namespace kivo
