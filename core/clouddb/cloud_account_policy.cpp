#include "clouddb/cloud_account_policy.h"

namespace kivo {

CloudAccountDecision CloudAccountPolicy::decide(
    const CloudAccountState& state, const std::optional<std::string>& storedUserHash) noexcept {
  using Kind = CloudAccountState::Kind;
  using Reason = CloudAccountDecision::PauseReason;
  switch (state.kind) {
    case Kind::noAccount:
      return CloudAccountDecision::pause(Reason::signedOut);
    case Kind::restricted:
      return CloudAccountDecision::pause(Reason::restricted);
    case Kind::temporarilyUnavailable:
    case Kind::couldNotDetermine:
      return CloudAccountDecision::of(CloudAccountDecision::Kind::waitForAccount);
    case Kind::available:
      break;
  }
  if (!storedUserHash) return CloudAccountDecision::of(CloudAccountDecision::Kind::firstBind);
  if (*storedUserHash == state.userHash)
    return CloudAccountDecision::of(CloudAccountDecision::Kind::resume);
  return CloudAccountDecision::pause(Reason::accountChanged);
}

std::optional<CloudSyncState> CloudAccountPolicy::syncState(
    const CloudAccountDecision& decision, const std::optional<std::string>& storedUserHash) {
  switch (decision.kind) {
    case CloudAccountDecision::Kind::pause:
      switch (decision.reason) {
        case CloudAccountDecision::PauseReason::accountChanged:
          return CloudSyncState::accountChanged(storedUserHash.value_or(""));
        case CloudAccountDecision::PauseReason::signedOut:
          return CloudSyncState::of(CloudSyncState::Kind::signedOutOfICloud);
        case CloudAccountDecision::PauseReason::restricted:
          return CloudSyncState::of(CloudSyncState::Kind::restricted);
      }
      break;
    case CloudAccountDecision::Kind::waitForAccount:
      return CloudSyncState::of(CloudSyncState::Kind::waitingForICloud);
    case CloudAccountDecision::Kind::resume:
    case CloudAccountDecision::Kind::firstBind:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> CloudAccountPolicy::readStoredUserHash(Connection& connection) {
  return connection.selectOne<std::string>("SELECT cloudUserHash FROM ck_state WHERE id=1");
}

bool CloudAccountPolicy::clearRemovedZone(const CloudSyncStore& store) {
  if (store.zoneState().kind != CloudZoneState::Kind::removed) return false;
  store.database().write(
      [](Connection& c) { CloudSyncStore::writeZoneState(c, "unknown", std::nullopt); });
  return true;
}

}  // namespace kivo
