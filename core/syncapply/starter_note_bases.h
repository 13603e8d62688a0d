#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/app_database.h"
#include "sync/sync_payloads.h"

namespace kivo {

// The getting-started notes as every library holds them right after seeding: the common
// ancestor of a starter note that two libraries both seeded before they ever met, so that an
// untouched one yields to the account's version instead of meeting it as a stranger.
struct StarterNoteBases {
  StarterNoteBases() = delete;

  // A fresh, migrated library database.
  using OpenDatabase = std::function<AppDatabase()>;
  using Read = std::function<void(Connection&, const std::vector<std::string>& noteIds)>;

  // Seeds a throw-away library from `open`, its files in a private folder removed afterwards,
  // and hands its connection and the seeded ids to `read`; throws what seeding throws.
  static void readSeeded(const OpenDatabase& open, const Read& read);
  // Note id → payload right after seeding, computed once per process in an in-memory library;
  // empty for the rest of the process when that failed.
  static const std::map<std::string, SyncNotePayload>& payloads();
  // The base of a starter note, none for any other note.
  static std::optional<SyncNotePayload> base(const std::string& noteId);
};

}  // namespace kivo
