#pragma once

#include <optional>
#include <string>

#include "clouddb/cloud_record.h"
#include "clouddb/cloud_sync_state.h"
#include "clouddb/cloud_sync_store.h"
#include "db/connection.h"

namespace kivo {

struct CloudAccountDecision {
  enum class Kind { pause, resume, waitForAccount, firstBind };
  enum class PauseReason { accountChanged, signedOut, restricted };
  Kind kind = Kind::waitForAccount;
  // `pause` only.
  PauseReason reason = PauseReason::accountChanged;

  static CloudAccountDecision pause(PauseReason reason) { return {Kind::pause, reason}; }
  static CloudAccountDecision of(Kind kind) { return {kind, PauseReason::accountChanged}; }
  friend bool operator==(const CloudAccountDecision& a, const CloudAccountDecision& b) noexcept {
    return a.kind == b.kind && (a.kind != Kind::pause || a.reason == b.reason);
  }
};

// What the gateway says of the iCloud account, against the user hash the library was bound to,
// as one decision. Every caller decides by this one table.
struct CloudAccountPolicy {
  CloudAccountPolicy() = delete;

  static CloudAccountDecision decide(const CloudAccountState& state,
                                     const std::optional<std::string>& storedUserHash) noexcept;
  // The state to show, or nullopt when sync may go on (resume, first bind).
  static std::optional<CloudSyncState> syncState(const CloudAccountDecision& decision,
                                                 const std::optional<std::string>& storedUserHash);
  // ck_state.cloudUserHash; nullopt without a row or before the first bind.
  static std::optional<std::string> readStoredUserHash(Connection& connection);
  // A removed zone goes back to unknown (a new account generation) so that uploading again can
  // recreate it; true when it changed something. A read, then a write: not one transaction.
  static bool clearRemovedZone(const CloudSyncStore& store);
};

}  // namespace kivo
