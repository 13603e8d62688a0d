#include "store/attachment_sweep.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "attachments/attachment_files.h"
#include "attachments/attachment_markdown.h"
#include "db/note_privacy.h"
#include "foundation/durable_file.h"
#include "foundation/text_normalization.h"
#include "store/note_store.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDeletedKeysSQL =
    "SELECT filenameKey FROM attachment WHERE noteId = ? AND deletedAt IS NOT NULL";
constexpr const char* kDeleteRowSQL = "DELETE FROM attachment WHERE noteId = ? AND filenameKey = ?";
constexpr const char* kSoftDeletedNotesSQL =
    "SELECT DISTINCT noteId FROM attachment WHERE deletedAt IS NOT NULL";

// Names in a folder; a folder that cannot be listed counts as empty.
std::vector<std::string> listNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) names.clear();
  return names;
}

std::optional<Timestamp> modificationDate(const fs::path& file) {
  std::error_code ec;
  auto time = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<Timestamp::duration>(std::chrono::file_clock::to_sys(time));
}

}  // namespace

bool AttachmentSweep::isPendingJournalFile(const fs::path& journalFolder, std::string_view name,
                                           std::string_view id) {
  const std::string journal = std::string(id) + ".jsonl";
  if (name != journal && !name.starts_with(journal + ".unreplayed")) return false;
  std::error_code ec;
  auto size = fs::file_size(journalFolder / name, ec);
  // An empty journal holds nothing to replay.
  return !ec && size > 0;
}

bool AttachmentSweep::hasPendingJournal(const NoteStore& store, const std::string& id) {
  const fs::path folder = store.paths().journalURL();
  // A journal folder that is a link cannot be read; assume it holds something.
  if (firstSymbolicLink(store.paths().root, folder)) return true;
  for (const auto& name : listNames(folder))
    if (AttachmentSweep::isPendingJournalFile(folder, name, id)) return true;
  return false;
}

void AttachmentSweep::purgeDeletedAttachmentRows(Connection& connection, const std::string& id,
                                                 const std::set<std::string>& presentKeys) {
  std::vector<std::string> gone;
  {
    auto statement = connection.prepare(kDeletedKeysSQL);
    statement.bindAll(id);
    while (statement.step()) {
      std::string key = statement.columnText(0);
      if (!presentKeys.contains(key)) gone.push_back(std::move(key));
    }
  }
  for (const auto& key : gone) connection.execute(kDeleteRowSQL, id, key);
}

std::vector<std::string> AttachmentSweep::sweepNoteAttachments(const NoteStore& store,
                                                               const std::string& id,
                                                               const std::vector<std::string>& keep,
                                                               Timestamp now) {
  // The id names a folder whose files get removed: "..", "" or a "/" would reach other folders.
  if (!isSafeFileName(id)) {
    Log::of("store").error("note " + id +
                           ": attachments not swept: the identifier is not a file name");
    return {};
  }
  try {
    AttachmentFiles files(store.paths(), store.db());
    return store.db().write([&](Connection& connection) -> std::vector<std::string> {
      NotePrivacy::requireNoPendingTransition(id, connection);
      if (store.retention().isRetained(id)) return {};
      if (hasPendingJournal(store, id) || files.hasForeignStaging(id) ||
          files.hasStagingEntries(id))
        return {};
      auto note = Note::fetchOne(connection, id);
      // A locked note's text is sealed: what it references cannot be told here.
      if (!note || note->isLocked) return {};

      const fs::path folder = files.noteFolder(id);
      if (auto link = firstSymbolicLink(store.paths().root, folder)) {
        Log::of("store").error("note " + id + ": attachments not swept: " + link->string() +
                               " is a symbolic link");
        return {};
      }
      std::vector<std::string> listing = listNames(folder);
      if (listing.empty()) {
        AttachmentSweep::purgeDeletedAttachmentRows(connection, id, {});
        return {};
      }
      const auto index = AttachmentMarkdown::referenceIndex(note->text);
      std::set<std::string> keepKeys;
      for (const auto& name : keep) keepKeys.insert(AttachmentFiles::filenameKey(name));
      const Timestamp cutoff = now - unreferencedAttachmentGrace;
      std::vector<std::pair<std::string, std::string>> sorted;  // composed name, name
      for (auto& name : listing) sorted.emplace_back(TextNormalization::composed(name), name);
      std::sort(sorted.begin(), sorted.end());

      // Removals go through the folder held open: a link swapped in after the check above is
      // not followed.
      const std::optional<FolderHandle> opened = files.openNoteFolder(id, /*create=*/false);
      if (!opened) return {};
      std::vector<std::string> removed;
      std::set<std::string> presentKeys;
      for (const auto& [composed, name] : sorted) {
        auto keepFile = [&, &name = name] {
          if (name.starts_with('.')) return true;
          if (keepKeys.contains(AttachmentFiles::filenameKey(name))) return true;
          if (AttachmentMarkdown::isReferenced(name, index)) return true;
          if (store.retention().isHeld(name, id, now)) return true;
          auto modified = modificationDate(folder / name);
          return !modified || *modified >= cutoff;
        };
        bool gone = false;
        if (!keepFile()) {
          int code = 0;
          if (::unlinkat(opened->fd(), name.c_str(), 0) != 0) {
            code = errno;
            if (code == EISDIR && ::unlinkat(opened->fd(), name.c_str(), AT_REMOVEDIR) == 0)
              code = 0;
          }
          if (code != 0 && code != ENOENT) {
            Log::of("store").error("note " + id + ": unreferenced attachment not removed: " +
                                   std::error_code(code, std::generic_category()).message());
          } else {
            removed.push_back(name);
            gone = true;
          }
        }
        if (!gone) presentKeys.insert(AttachmentFiles::filenameKey(name));
      }
      if (!removed.empty())
        Log::of("store").notice("note " + id + ": " + std::to_string(removed.size()) +
                                " unreferenced attachment(s) removed");
      AttachmentSweep::purgeDeletedAttachmentRows(connection, id, presentKeys);
      return removed;
    });
  } catch (const NotePrivacyError&) {
    return {};
  } catch (const std::exception&) {
    Log::of("store").error("unreferenced attachment cleanup failed");
    return {};
  }
}

std::size_t AttachmentSweep::sweepUnreferencedAttachments(const NoteStore& store) {
  if (auto link = firstSymbolicLink(store.paths().root, store.paths().attachmentsURL())) {
    Log::of("store").error("attachments not swept: " + link->string() + " is a symbolic link");
    return 0;
  }
  std::vector<std::string> folders;
  for (auto& name : listNames(store.paths().attachmentsURL()))
    if (!name.starts_with('.')) folders.push_back(std::move(name));
  std::set<std::string> softDeleted;
  try {
    store.db().read([&](Connection& connection) {
      auto statement = connection.prepare(kSoftDeletedNotesSQL);
      while (statement.step()) softDeleted.insert(statement.columnText(0));
    });
  } catch (const std::exception&) {
    softDeleted.clear();
  }
  const std::set<std::string> withFolder(folders.begin(), folders.end());
  for (const auto& id : softDeleted) {
    if (!withFolder.contains(id))
      sweepNoteAttachments(store, id, {}, std::chrono::system_clock::now());
  }
  std::size_t total = 0;
  for (const auto& id : folders)
    total += sweepNoteAttachments(store, id, {}, std::chrono::system_clock::now()).size();
  return total;
}

}  // namespace kivo
