#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/note.h"
#include "foundation/timestamp.h"
#include "parser/wiki_link_parser.h"

namespace kivo {

// What wiki links can point at in one note: its title and headings. Taken before and after an
// edit to tell whether links elsewhere must follow.
struct LinkTargetState {
  std::string title;
  std::vector<std::string> headings;
  std::vector<int> headingLevels;  // one per heading, same order
  std::vector<int> emptyHeadingLevels;
  Timestamp modifiedAt;

  // The state of a note text as the parser reads it.
  static LinkTargetState fromText(std::string_view text, Timestamp modifiedAt);
  // A state from fields, every heading at level 1.
  static LinkTargetState fromFields(std::string title, std::vector<std::string> headings,
                                    std::vector<int> emptyHeadingLevels, Timestamp modifiedAt);

  // The title key followed by each heading's key. Only a change here moves links; the other
  // fields merely make states unequal.
  std::vector<std::string> keys() const;

  bool operator==(const LinkTargetState&) const = default;
};

// What a link rewrite wrote and left alone. The text maps make it undoable.
struct LinkRewriteResult {
  std::vector<std::string> changedNoteIds;  // ascending
  std::vector<std::string> skippedLocked;
  std::vector<std::string> skippedReadOnly;
  std::vector<std::string> skippedUnsaved;
  // Nothing was written because a note to change is being edited; all else is empty.
  bool deferred = false;
  std::map<std::string, std::string> previousTexts;
  std::map<std::string, std::string> rewrittenTexts;

  bool hasChanges() const noexcept { return !changedNoteIds.empty(); }
  bool operator==(const LinkRewriteResult&) const = default;
};

// Which links follow a rename, and to what. Keys are title keys.
struct WikiLinkRewriteRule {
  struct HeadingRename {
    std::string oldKey;
    std::string newText;  // as written
    bool operator==(const HeadingRename&) const = default;
  };

  // Links whose target has this key are candidates; absent when links by title must stay.
  std::optional<std::string> targetKey;
  // Present only when the title's key changed.
  std::optional<std::string> newTitle;
  std::optional<HeadingRename> heading;
  // The text being rewritten belongs to the renamed note, so [[/Heading]] links count.
  bool sameNote = false;

  // Whether a link with this target key and heading (as written) follows the rule.
  bool matches(std::string_view linkTargetKey, const std::optional<std::string>& linkHeading) const;

  bool operator==(const WikiLinkRewriteRule&) const = default;
};

class NoteStore;

// Wiki-link rewrites through the store, and their steps inside the store's write.
struct LinkRewrites {
  LinkRewrites() = delete;

  // A rewrite runs after a note's title or a heading changed: every link that reached the old
  // text is pointed at the new one, in place, in one write. Notes open with unsaved edits are
  // skipped; a note in `editing` that would change defers the whole rewrite.
  static LinkRewriteResult rewriteWikiLinks(const NoteStore& store, const std::string& id,
                                            const LinkTargetState& before,
                                            const std::set<std::string>& unsaved,
                                            const std::set<std::string>& editing, Timestamp now);
  // Undo and redo write a recorded text back only into notes still holding the other one; they
  // return the ids written, in the order of changedNoteIds.
  static std::vector<std::string> undoLinkRewrite(const NoteStore& store,
                                                  const LinkRewriteResult& result, Timestamp now);
  static std::vector<std::string> redoLinkRewrite(const NoteStore& store,
                                                  const LinkRewriteResult& result, Timestamp now);

  static std::vector<std::string> replaceUnchangedTexts(
      const std::vector<std::string>& ids, const std::map<std::string, std::string>& expected,
      const std::map<std::string, std::string>& replacements, Timestamp now,
      Connection& connection);
  // The (old, new) texts of the one heading renamed between two lists, if exactly one was.
  static std::optional<std::pair<std::string, std::string>> headingRename(
      const std::vector<std::string>& before, const std::vector<std::string>& after);
  // Whether links with the old title key reached this note before it changed.
  static bool wasResolvedTarget(const std::string& oldKey, const Note& note,
                                Timestamp oldModifiedAt, Connection& connection);
  // The text with every link the rule hits rewritten; absent when no link changed.
  static std::optional<std::string> rewrittenText(std::string_view text,
                                                  const WikiLinkRewriteRule& rule);
  // The scalars of the whole rebuilt link, or absent when the rule misses it or the rebuilt
  // link would not read back as intended. `offset` shifts the link's positions in `line`.
  static std::optional<std::u32string> rewrittenLink(const WikiLinkParser::Link& link,
                                                     std::u32string_view line, std::size_t offset,
                                                     const WikiLinkRewriteRule& rule);
  // `replacement` with the leading and trailing whitespace of `range` kept around it.
  static std::u32string replacingCore(std::u32string_view range, std::u32string_view replacement);
};

}  // namespace kivo
