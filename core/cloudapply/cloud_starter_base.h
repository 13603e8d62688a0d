#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "clouddb/cloud_payload_sealer.h"
#include "db/app_database.h"
#include "syncwire/sync_wire.h"

namespace kivo {

// The common ancestor of a getting-started note that two libraries both seeded before they
// ever met: the note's payload right after seeding, sealed under the account's key on request.
struct CloudStarterBase {
  CloudStarterBase() = delete;

  using FirstContact =
      std::function<std::optional<std::string>(SyncEntityType, const std::string&)>;
  // A fresh, migrated library database.
  using OpenDatabase = std::function<AppDatabase()>;

  // Note id → payload JSON as the upload path encodes it, computed once per process in a
  // throw-away library; empty for the rest of the process when that failed.
  static const std::map<std::string, std::string>& bases();
  static bool isStarterNote(const std::string& noteId);
  // Sealed bases of getting-started notes under `sealer`; nothing for any other entity or
  // when sealing fails.
  static FirstContact firstContactBase(CloudPayloadSealer sealer);

  // The table from a library `open` gives, seeded in a private temporary folder that is
  // removed afterwards; empty on any failure.
  static std::map<std::string, std::string> computeBases(const OpenDatabase& open);
};

}  // namespace kivo
