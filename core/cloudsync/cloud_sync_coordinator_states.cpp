#include <string>

#include "clouddb/cloud_account_policy.h"
#include "clouddb/cloud_quarantine.h"
#include "clouddb/cloud_record_codec.h"
#include "cloudkeys/cloud_key_error.h"
#include "cloudsync/cloud_sync_coordinator.h"
#include "db/vault_intake_locked_notes_mismatch.h"

namespace kivo {

std::optional<CloudSyncState> CloudSyncCoordinator::checkAccount(bool allowFirstBind) {
  const CloudAccountState account = gateway_.accountState();
  const std::optional<std::string> stored = library_.database().read(
      [](Connection& c) { return CloudAccountPolicy::readStoredUserHash(c); });

  const auto fenceStep = [&](CloudAccountDecision::PauseReason reason) {
    if (!fence_->gated()) fence_->fenceForAccountChange();
    return CloudAccountPolicy::syncState(CloudAccountDecision::pause(reason), stored);
  };
  using Kind = CloudAccountState::Kind;
  using Reason = CloudAccountDecision::PauseReason;
  switch (account.kind) {
    case Kind::noAccount:
      if (stored) return fenceStep(Reason::signedOut);
      return CloudSyncState::of(CloudSyncState::Kind::signedOutOfICloud);
    case Kind::restricted:
      if (stored) return fenceStep(Reason::restricted);
      return CloudSyncState::of(CloudSyncState::Kind::restricted);
    case Kind::temporarilyUnavailable:
    case Kind::couldNotDetermine:
      return CloudSyncState::of(CloudSyncState::Kind::waitingForICloud);
    case Kind::available:
      break;
  }
  if (!stored) {
    if (allowFirstBind) {
      gateway_.prepare();
      // The gate a pause or a stop left closed holds no account's sends: left closed, the key
      // bundle saved next would lose its outcome and be waited for in vain. A run that a stop
      // has overtaken never opens it.
      checkCancellation();
      fence_->openForFirstBind();
    }
    return std::nullopt;
  }
  if (*stored != account.userHash) return fenceStep(Reason::accountChanged);
  checkCancellation();
  fence_->evaluateAccount(gateway_);
  if (fence_->gated()) return CloudSyncState::of(CloudSyncState::Kind::waitingForICloud);
  return std::nullopt;
}

CloudSyncState CloudSyncCoordinator::restingState() {
  const CloudZoneState zone = store_.zoneState();
  if (zone.kind == CloudZoneState::Kind::removed) return CloudSyncState::zoneRemoved(zone.reason);

  std::int64_t kept = 0;
  bool needsUpdate = false;
  for (const CloudQuarantineRow& row : store_.allQuarantined()) {
    if (row.ignoredByUser) continue;
    ++kept;
    if (row.reason.starts_with("version:") || row.reason == "payload:unsupported")
      needsUpdate = true;
  }
  if (needsUpdate) return CloudSyncState::of(CloudSyncState::Kind::needsAppUpdate);
  if (kept > 0) return CloudSyncState::itemsUnreadable(kept);

  const auto missing = static_cast<std::int64_t>(store_.allMissing().size());
  if (missing > 0) return CloudSyncState::itemsMissingInCloud(missing);

  const std::int64_t unopenable = queue_.sync([&] { return unopenableLockedNotes_; });
  if (unopenable > 0) return CloudSyncState::failed("vaultPartial:" + std::to_string(unopenable));
  return CloudSyncState::upToDate(clock_.now());
}

CloudSyncState CloudSyncCoordinator::stateForError(const std::exception_ptr& error) {
  using State = CloudSyncState;
  const auto policyState = [&](const std::exception& failure) {
    const CloudErrorDecision decision =
        queue_.sync([&] { return errorPolicy_.decision(CloudErrorPolicy::classify(failure)); });
    queue_.sync([&] { retry_ = decision.retry; });
    return decision.state;
  };
  try {
    std::rethrow_exception(error);
  } catch (const CrashInjected&) {
    tearDown();
    throw;
  } catch (const CloudKeyHold& hold) {
    return hold.state();
  } catch (const VaultIntakeLockedNotesMismatch& mismatch) {
    return State::failed("vaultMismatch:" + std::to_string(mismatch.count()));
  } catch (const Cancelled&) {
    return State::of(State::Kind::paused);
  } catch (const CloudSyncStoreError& failure) {
    if (failure.kind() == CloudSyncStoreError::Kind::staleAccountGeneration ||
        failure.kind() == CloudSyncStoreError::Kind::accountFenced)
      return State::of(State::Kind::paused);
    throw;
  } catch (const CloudKeySeedStoreError& failure) {
    if (failure.kind() == CloudKeySeedStoreError::Kind::unavailable)
      return State::of(State::Kind::keychainUnavailable);
    throw;
  } catch (const CloudKeyError& failure) {
    if (failure.kind() == CloudKeyError::Kind::keychainUnavailable)
      return State::of(State::Kind::keychainUnavailable);
    if (failure.kind() == CloudKeyError::Kind::creationIncomplete) return State::failed("keys");
    throw;
  } catch (const CloudSyncError& failure) {
    return policyState(failure);
  } catch (const CloudPolicyError& failure) {
    return policyState(failure);
  } catch (const CloudRecordRejection& failure) {
    return policyState(failure);
  } catch (const CurlError& failure) {
    return policyState(failure);
  }
}

}  // namespace kivo
