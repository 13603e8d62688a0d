#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "parser/note_metadata.h"

namespace kivo {

// Turns a wiki link's title and heading into a note and a heading position. Links name notes
// by title key, never by id. Reads only, inside an access the caller holds.
struct WikiLinkResolver {
  struct Target {
    std::string noteId;
    // Absent when the link names no heading or no heading of the note matches.
    std::optional<std::int64_t> headingOrdinal;
    bool operator==(const Target&) const = default;
  };

  // Which notes a title key can reach: live or archived, never trashed or deleted. Shared with
  // the check of whether a renamed note was what its old title reached.
  static constexpr const char* kReachableTitleCondition =
      "titleKey = ? AND titleKey != '' AND location != 'trash' AND deletedAt IS NULL";

  // Absent when the title reaches no note. A same-note link ([[/Heading]]) resolves to
  // `containingNoteId` without a lookup. A heading that matches nothing still gives the note.
  static std::optional<Target> resolve(const WikiLinkRef& ref, const std::string& containingNoteId,
                                       Connection& connection);
  // Among notes with the key, the latest modified; equal times go to the greater id.
  static std::optional<std::string> noteId(std::string_view titleKey, Connection& connection);
  // The ordinal of the note's first heading whose key is the heading's key.
  static std::optional<std::int64_t> headingOrdinal(std::string_view heading,
                                                    const std::string& noteId,
                                                    Connection& connection);
  static std::string key(std::string_view text);

  WikiLinkResolver() = delete;
};

}  // namespace kivo
