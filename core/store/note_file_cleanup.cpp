#include "store/note_file_cleanup.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/durable_file.h"
#include "foundation/log.h"

namespace kivo {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNotesAWrite = 256;

// Whether each of the note's folders and journal files is gone (a link itself, never its target).
bool removeFilesOf(const AppPaths& paths, const std::string& noteId) {
  bool removed = true;
  for (const fs::path& item :
       {paths.attachmentsURL() / noteId, paths.thumbnailsURL() / noteId,
        paths.journalURL() / (noteId + ".base"), paths.journalURL() / (noteId + ".jsonl")}) {
    if (!pathExistsNoFollow(item)) continue;
    std::error_code error;
    fs::remove_all(item, error);
    if (error) {
      Log::of("store").error("note " + noteId + ": " + item.filename().string() +
                             " not removed: " + error.message());
      removed = false;
    }
  }
  return removed;
}

}  // namespace

void NoteFileCleanup::queue(Connection& c, const std::string& noteId) {
  c.execute("INSERT OR IGNORE INTO sync_import_cleanup(noteId) VALUES(?)", noteId);
}

std::optional<std::int64_t> NoteFileCleanup::runSome(Connection& c, const AppPaths& paths,
                                                     std::int64_t afterRow, std::int64_t limit,
                                                     std::stop_token stop,
                                                     const std::function<void()>& removed) {
  std::vector<std::pair<std::int64_t, std::string>> queued;
  {
    auto rows = c.prepare(
        "SELECT rowid, noteId FROM sync_import_cleanup WHERE rowid > ? ORDER BY rowid LIMIT ?");
    rows.bindAll(afterRow, limit);
    while (rows.step()) queued.emplace_back(rows.columnInt64(0), rows.columnText(1));
  }
  if (queued.empty()) return std::nullopt;
  std::int64_t last = afterRow;
  for (const auto& [row, id] : queued) {
    if (stop.stop_requested()) break;
    last = row;
    // The id becomes a file name: "", ".." or a "/" would reach other notes' files.
    if (!isSafeFileName(id)) {
      Log::of("store").error("note " + id +
                             ": files not removed: the identifier is not a file name");
    } else if (!c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM note WHERE id=?)", id)
                    .value_or(false) &&
               !removeFilesOf(paths, id)) {
      continue;  // tried again by a later run
    }
    c.execute("DELETE FROM sync_import_cleanup WHERE rowid=?", row);
    if (removed) removed();
  }
  return last;
}

bool NoteFileCleanup::run(const AppDatabase& database, const AppPaths& paths, std::stop_token stop,
                          const std::function<void()>& removed) {
  std::optional<std::int64_t> after = 0;
  while (after && !stop.stop_requested())
    after = database.write(
        [&](Connection& c) { return runSome(c, paths, *after, kNotesAWrite, stop, removed); });
  return !after;
}

}  // namespace kivo
