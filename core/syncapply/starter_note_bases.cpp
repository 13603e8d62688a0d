#include "syncapply/starter_note_bases.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "foundation/durable_file.h"
#include "foundation/environment_path.h"
#include "foundation/uuid_text.h"
#include "gettingstarted/getting_started_notes.h"
#include "store/note_store.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// A folder of our own that no other user can enter.
fs::path makePrivateRoot() {
  fs::path parent = environmentPath("XDG_RUNTIME_DIR");
  if (parent.empty()) parent = environmentPath("TMPDIR");
  if (parent.empty()) parent = fs::temp_directory_path();
  const fs::path root = parent / ("starter-base-" + newUUIDText());
  if (::mkdir(root.c_str(), 0700) != 0) throw FileError("create folder", root, errno);
  return root;
}

struct RemovedAtEnd {
  fs::path root;
  ~RemovedAtEnd() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

}  // namespace

void StarterNoteBases::readSeeded(const OpenDatabase& open, const Read& read) {
  const AppDatabase database = open();
  const RemovedAtEnd folder{makePrivateRoot()};
  const NoteStore store(database, nullptr, AppPaths{folder.root});
  const std::vector<GettingStartedNote> notes = GettingStartedNotes::load();
  const std::vector<std::string> ids =
      store.write([&](Connection& c) { return GettingStartedNotes::insert(c, notes); });
  database.read([&](Connection& c) { read(c, ids); });
}

const std::map<std::string, SyncNotePayload>& StarterNoteBases::payloads() {
  static const std::map<std::string, SyncNotePayload> table = [] {
    std::map<std::string, SyncNotePayload> out;
    try {
      readSeeded(&AppDatabase::inMemory, [&](Connection& c, const std::vector<std::string>& ids) {
        for (const std::string& id : ids)
          if (auto payload = SyncNotePayload::load(id, true, c)) out.emplace(id, *payload);
      });
    } catch (...) {
      // Without bases the notes merge as strangers would: a conflict copy at worst.
      out.clear();
    }
    return out;
  }();
  return table;
}

std::optional<SyncNotePayload> StarterNoteBases::base(const std::string& noteId) {
  // The throw-away library is seeded only once a starter note comes by.
  const std::vector<std::string> ids = GettingStartedNotes::noteIds();
  if (std::find(ids.begin(), ids.end(), noteId) == ids.end()) return std::nullopt;
  const auto& table = payloads();
  const auto found = table.find(noteId);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

}  // namespace kivo
