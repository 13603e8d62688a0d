#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "db/app_database.h"
#include "db/connection.h"
#include "foundation/app_paths.h"

namespace kivo {

// Files owed removal: a write that takes notes away queues their ids in its own transaction, and
// their attachment and thumbnail folders and journal files go after it commits, once the note has
// no row. A kill or a stop in between leaves the queue to the next launch, which empties it before
// its journal recovery: a dropped note's journal left behind would come back as a recovered note.
// The queue is the table sync_import_cleanup, named after its first user.
struct NoteFileCleanup {
  NoteFileCleanup() = delete;

  // Removes each of the note's `locations` below `library`, reached without following a link
  // (a location that is a link loses only the link); false when one could not go, logged.
  static bool removeFiles(const std::filesystem::path& library,
                          const std::vector<std::filesystem::path>& locations,
                          const std::string& noteId);
  // Inside the write that removes the note's row.
  static void queue(Connection& c, const std::string& noteId);
  // Inside a write: the queued notes after `afterRow`, at most `limit` of them (-1: all), lose
  // their files unless the note exists again, looking at `stop` between notes. A note whose files
  // cannot be removed keeps its place in the queue for a later run; an id that is no file name
  // leaves it. The last queue row looked at, or nothing when none is left after `afterRow`.
  static std::optional<std::int64_t> runSome(Connection& c, const AppPaths& paths,
                                             std::int64_t afterRow, std::int64_t limit,
                                             std::stop_token stop = {},
                                             const std::function<void()>& removed = {});
  // The whole queue in short writes, so that no other writer waits long; false when stopped
  // (what is left stays queued). `removed` is told after each note.
  static bool run(const AppDatabase& database, const AppPaths& paths, std::stop_token stop = {},
                  const std::function<void()>& removed = {});
};

}  // namespace kivo
