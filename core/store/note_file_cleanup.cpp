#include "store/note_file_cleanup.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/durable_file.h"
#include "foundation/folder_handle.h"
#include "foundation/log.h"

namespace kivo {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNotesAWrite = 256;

// The journal folder's names, read once for many notes.
std::vector<std::string> journalNames(const AppPaths& paths) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(paths.journalURL(), ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

// Whether each of the note's folders and journal files (the live pair and any set aside) is gone
// (a link itself, never its target).
bool removeFilesOf(const AppPaths& paths, const std::string& noteId,
                   const std::vector<std::string>& journal) {
  std::vector<fs::path> items = {paths.attachmentsURL() / noteId, paths.thumbnailsURL() / noteId};
  for (const auto& name : journal)
    if (name.starts_with(noteId + ".")) items.push_back(paths.journalURL() / name);
  return NoteFileCleanup::removeFiles(paths.root, items, noteId);
}

}  // namespace

bool NoteFileCleanup::removeFiles(const fs::path& library, const std::vector<fs::path>& locations,
                                  const std::string& noteId) {
  bool removed = true;
  for (const auto& location : locations) {
    const auto failed = [&](const std::string& why) {
      Log::of("store").error("note " + noteId + ": could not remove " +
                             location.filename().string() + ": " + why);
      removed = false;
    };
    try {
      // The folder holding the item is reached from the library down without following a
      // link, and the item is removed through it: the item itself may be a link (only the link
      // goes), and a link swapped in anywhere on the way is never followed.
      std::optional<FolderHandle> folder =
          FolderHandle::openBelowIfExists(library, location.parent_path());
      if (folder) folder->removeTree(location.filename().string());
    } catch (const FileError& e) {
      auto link = firstSymbolicLink(library, location.parent_path());
      failed(link ? link->string() + " is a symbolic link" : std::string(e.what()));
    } catch (const std::exception& e) {
      failed(e.what());
    }
  }
  return removed;
}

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
  const std::vector<std::string> journal = journalNames(paths);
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
               !removeFilesOf(paths, id, journal)) {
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
