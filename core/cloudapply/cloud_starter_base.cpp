#include "cloudapply/cloud_starter_base.h"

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
#include "sync/sync_payloads.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// Encodes the plaintext starter payloads only: no attachment snapshot, hence nothing, is ever
// sealed with it, and it goes to no sealer, store or log.
SymmetricKey placeholderKey() { return SymmetricKey(std::string(SymmetricKey::kSize, '\x5a')); }
constexpr std::string_view kPlaceholderAccount = "starter-base";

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

std::map<std::string, std::string> CloudStarterBase::computeBases(const OpenDatabase& open) {
  try {
    const AppDatabase database = open();
    const RemovedAtEnd folder{makePrivateRoot()};
    const NoteStore store(database, nullptr, AppPaths{folder.root});
    const std::vector<GettingStartedNote> notes = GettingStartedNotes::load();
    const std::vector<std::string> ids =
        store.write([&](Connection& c) { return GettingStartedNotes::insert(c, notes); });
    const SymmetricKey key = placeholderKey();
    return database.read([&](Connection& c) {
      std::map<std::string, std::string> table;
      for (const std::string& id : ids) {
        const SyncDirty dirty{SyncEntityType::note, id, 1, false};
        if (auto loaded = SyncRemoteValue::loadEncoded(dirty, kPlaceholderAccount, key, c))
          table.emplace(id, std::move(loaded->json));
      }
      return table;
    });
  } catch (...) {
    // Without bases the notes merge as strangers would: a conflict copy at worst.
    return {};
  }
}

const std::map<std::string, std::string>& CloudStarterBase::bases() {
  static const std::map<std::string, std::string> table = computeBases(&AppDatabase::inMemory);
  return table;
}

bool CloudStarterBase::isStarterNote(const std::string& noteId) {
  const std::vector<std::string> ids = GettingStartedNotes::noteIds();
  return std::find(ids.begin(), ids.end(), noteId) != ids.end();
}

CloudStarterBase::FirstContact CloudStarterBase::firstContactBase(CloudPayloadSealer sealer) {
  return [sealer = std::move(sealer)](SyncEntityType type,
                                      const std::string& entityId) -> std::optional<std::string> {
    if (type != SyncEntityType::note) return std::nullopt;
    const auto& table = bases();
    const auto found = table.find(entityId);
    if (found == table.end()) return std::nullopt;
    try {
      return sealer.seal(found->second, SyncEntityType::note, entityId);
    } catch (...) {
      return std::nullopt;
    }
  };
}

}  // namespace kivo
