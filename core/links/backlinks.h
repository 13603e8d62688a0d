#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/note.h"
#include "foundation/timestamp.h"
#include "parser/note_parser.h"
#include "parser/scalar_text.h"

namespace kivo {

// One place in a mentioning note. Lines count from 0 as NoteParser::lines splits them; the
// range counts scalars within that line.
struct Mention {
  std::string noteId;
  int line = 0;
  ScalarRange range;
  std::string snippet;

  // noteId ":" line ":" range start
  std::string id() const;
  bool operator==(const Mention&) const = default;
};

struct MentioningNote {
  std::string noteId;
  std::string title;
  NoteLocation location = NoteLocation::notes;
  bool isLocked = false;
  bool isReadOnly = false;
  std::vector<Mention> mentions;  // text order

  // Also the condition under which a mention in it may be linked.
  bool isEditable() const { return location == NoteLocation::notes && !isLocked && !isReadOnly; }
  bool operator==(const MentioningNote&) const = default;
};

// Who refers to a note: wiki links to its title (linked) and the title in plain prose
// (unlinked), newest modification first.
struct Backlinks {
  std::vector<MentioningNote> linked;
  bool linkedTruncated = false;
  std::vector<MentioningNote> unlinked;
  // The unlinked search stopped before it had seen every candidate or every mention.
  bool unlinkedTruncated = false;
  bool canLink = false;

  static constexpr int defaultLinkedLimit = 200;
  static constexpr int defaultUnlinkedLimit = 50;
  static constexpr int scanLimit = 1000;
  static constexpr std::size_t snippetLength = 120;
  static constexpr int pageSize = 250;

  static Backlinks empty() { return Backlinks{}; }

  // Runs inside one read the caller holds, so every page comes from one snapshot.
  static Backlinks load(Connection& connection, const std::string& noteId, int linkedLimit,
                        int unlinkedLimit, Timestamp now);

  struct Match {
    NoteParser::ProseLine line;
    ScalarRange range;
  };
  // Plain-prose occurrences of the title: not in code, links or tags, and on word boundaries
  // unless the title or its neighbour is a CJK scalar. `text` has line feeds only.
  static std::vector<Match> findMentions(std::string_view title, std::string_view text);
  // At most snippetLength characters of the line, around the first occurrence of the needle.
  static std::string snippet(std::string_view line, std::string_view needle);
  // "[[title]]" with "/" escaped, when it parses back to a plain link to exactly this title.
  static std::optional<std::u32string> linkText(std::string_view title);

  bool operator==(const Backlinks&) const = default;
};

}  // namespace kivo
