#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/note_store.h"

namespace kivo {

// "recent-notes.json" in the shared container: the notes most recently changed, for the
// capture surfaces to offer as append targets. Absent while the application lock is on.
struct RecentNotesFile {
  struct Entry {
    std::string id;
    std::string title;  // "Untitled" for an empty title

    bool operator==(const Entry&) const = default;
  };

  std::vector<Entry> notes;

  bool operator==(const RecentNotesFile&) const = default;

  static constexpr std::string_view fileName = "recent-notes.json";
  static constexpr std::size_t limit = 20;
  // The read behind recentNotes; its one parameter is the limit.
  static constexpr const char* sql =
      "SELECT id, title FROM note\n"
      "WHERE location = 'notes' AND deletedAt IS NULL AND isLocked = 0 AND isReadOnly = 0\n"
      "ORDER BY modifiedAt DESC, id DESC LIMIT ?";

  // Nothing while the application lock is on (the database is not read); otherwise the
  // unlocked, editable, undeleted notes of the notes location, newest first, ties by the
  // greater id. Throws database errors.
  static std::optional<RecentNotesFile> recentNotes(const NoteStore& store, bool applicationLockOn);
  // Compact JSON with sorted keys.
  std::string json() const;
  // Replaces the container's file atomically, or removes it when there is no list (a file
  // already gone is no error). Throws.
  static void write(const std::optional<RecentNotesFile>& file,
                    const std::filesystem::path& container);
};

}  // namespace kivo
