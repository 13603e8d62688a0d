#include "cloudapply/cloud_starter_base.h"

#include <algorithm>

#include "gettingstarted/getting_started_notes.h"
#include "sync/sync_payloads.h"
#include "syncapply/starter_note_bases.h"

namespace kivo {

namespace {

// Encodes the plaintext starter payloads only: no attachment snapshot, hence nothing, is ever
// sealed with it, and it goes to no sealer, store or log.
SymmetricKey placeholderKey() { return SymmetricKey(std::string(SymmetricKey::kSize, '\x5a')); }
constexpr std::string_view kPlaceholderAccount = "starter-base";

}  // namespace

std::map<std::string, std::string> CloudStarterBase::computeBases(const OpenDatabase& open) {
  try {
    std::map<std::string, std::string> table;
    const SymmetricKey key = placeholderKey();
    StarterNoteBases::readSeeded(open, [&](Connection& c, const std::vector<std::string>& ids) {
      for (const std::string& id : ids) {
        const SyncDirty dirty{SyncEntityType::note, id, 1, false};
        if (auto loaded = SyncRemoteValue::loadEncoded(dirty, kPlaceholderAccount, key, c))
          table.emplace(id, std::move(loaded->json));
      }
    });
    return table;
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
