#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "links/mention_link_error.h"

namespace kivo {

// The banner over a window's note list: one case per kind of outcome, equal by case and payload.
struct LibraryBanner {
  struct ConflictCopiesCreated {
    std::vector<std::string> noteIds;
    bool operator==(const ConflictCopiesCreated&) const = default;
  };
  // Launch recovery left this many journals or recovery items needing attention.
  struct JournalsMovedAside {
    std::int64_t count = 0;
    bool operator==(const JournalsMovedAside&) const = default;
  };
  struct NotesSkipped {
    std::int64_t locked = 0;
    std::int64_t readOnly = 0;
    std::int64_t unsaved = 0;
    bool operator==(const NotesSkipped&) const = default;
  };
  struct TagOperationFailed {
    std::string message;
    bool operator==(const TagOperationFailed&) const = default;
  };
  // `rewriteId` keys the undoable record of the rewrite.
  struct LinksUpdated {
    std::int64_t noteCount = 0;
    std::string rewriteId;
    bool operator==(const LinksUpdated&) const = default;
  };
  // `action` is the command's label, such as "link mention".
  struct CommandFailed {
    std::string action;
    bool operator==(const CommandFailed&) const = default;
  };
  struct MentionNotLinked {
    MentionLinkError::Kind error = MentionLinkError::Kind::stale;
    bool operator==(const MentionNotLinked&) const = default;
  };
  struct NotesNotCopied {
    std::int64_t locked = 0;
    bool operator==(const NotesNotCopied&) const = default;
  };
  struct NotesNotLocked {
    std::int64_t inTrash = 0;
    std::int64_t other = 0;
    bool operator==(const NotesNotLocked&) const = default;
  };

  using Case =
      std::variant<ConflictCopiesCreated, JournalsMovedAside, NotesSkipped, TagOperationFailed,
                   LinksUpdated, CommandFailed, MentionNotLinked, NotesNotCopied, NotesNotLocked>;
  Case value;

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(value);
  }
  bool operator==(const LibraryBanner&) const = default;
};

}  // namespace kivo
