#include <utility>

#include "cloudapply/cloud_first_run.h"
#include "clouddb/cloud_coordinator_error.h"
#include "clouddb/cloud_vault_intake.h"
#include "cloudsync/cloud_sync_coordinator.h"
#include "crypto/crypto_error.h"
#include "db/vault_intake_locked_notes_mismatch.h"
#include "syncapply/sync_materializer.h"

namespace kivo {
namespace {

constexpr int kMaxDownloadCycles = 3;
constexpr double kUndrainedRetrySeconds = 5;

// Revokes the unlocked notes on every way out of a run.
struct Wipe {
  std::shared_ptr<LockedNoteAccess> access;
  ~Wipe() {
    if (access) access->revoke();
  }
};

}  // namespace

void CloudSyncCoordinator::passStep(std::string_view label) {
  crash_->hit(label);
  if (checkpoint_) checkpoint_(label);
  checkCancellation();
}

// ---- Journal recovery ------------------------------------------------------------------------

std::optional<CloudSyncState> CloudSyncCoordinator::journalRecoveryGate(
    const std::optional<std::string>& notePassword) {
  const CloudJournalRecoveryState recovery = library_.journalRecoveryState();
  if (recovery == CloudJournalRecoveryState::ready) return std::nullopt;
  // A start held back here is taken up again by the next sync now.
  queue_.sync([&] {
    if (!session_) resumeAfterJournalRecovery_ = true;
  });
  if (recovery == CloudJournalRecoveryState::blocked)
    return CloudSyncState::failed("journalRecoveryBlocked");

  const CloudSyncState unavailable = CloudSyncState::failed("journalKeyUnavailable");
  const CloudKeyJoinEvaluation evaluation = join_->evaluate();
  using State = CloudKeyJoinState::Kind;
  switch (evaluation.state.kind) {
    case State::waitingForKeychain:
    case State::keychainUnavailable:
    case State::needsRecoveryKey:
      return seedHoldState(evaluation.state.kind);
    case State::keyMismatch:
      return CloudSyncState::failed("keyMismatch");
    case State::noBundle:
      library_.allowSealedJournalMoveAside();
      return unavailable;
    case State::ready:
      break;
  }
  if (!evaluation.keys || !evaluation.verifiedBundle) return unavailable;

  const CloudVaultIntake intake(library_.database(), gateway_, evaluation.keys->accountID,
                                evaluation.keys->vaultKey);
  if (!notePassword) {
    if (intake.fetch()) return CloudSyncState::of(CloudSyncState::Kind::needsNotePassword);
    library_.allowSealedJournalMoveAside();
    return unavailable;
  }
  std::optional<CloudVaultIntake::Candidate> candidate;
  try {
    candidate = intake.candidate(*notePassword);
  } catch (const CryptoError& error) {
    // A password that does not open the vault is a vault this library cannot take in.
    if (error.kind() != CryptoError::Kind::wrongPassword) throw;
  }
  if (!candidate) {
    library_.allowSealedJournalMoveAside();
    return unavailable;
  }
  checkCancellation();
  const CloudAccountState account = gateway_.accountState();
  if (account.kind != CloudAccountState::Kind::available ||
      account.userHash != candidate->observedUser)
    throw CloudCoordinatorError(CloudCoordinatorError::Kind::accountNotCurrent);

  const CloudKeyBundle bundle = *evaluation.verifiedBundle;
  const bool adopted = library_.runAwaitingSyncKey([&] {
    checkCancellation();
    const CloudKeyLocalState local = keyState_.loadKeyState();
    CloudKeyBundle::checkRevision(bundle, local.accountId, local.bundleRevision, seeds_);
    return intake.adopt(*candidate);
  });
  if (!adopted) return unavailable;

  const std::int64_t unopened = library_.database().read([&](Connection& c) {
    return VaultIntakeLockedNotesMismatch::check(candidate->noteKey, c).first;
  });
  queue_.sync([&] { unopenableLockedNotes_ = unopened; });
  library_.unlockNotes(*notePassword);
  if (library_.journalRecoveryState() == CloudJournalRecoveryState::ready) return std::nullopt;
  return CloudSyncState::failed("journalRecoveryBlocked");
}

// ---- Enabling ----------------------------------------------------------------------------------

void CloudSyncCoordinator::enableCleanup(const AccountKeys& keys) {
  if (CloudFirstRun::countInitialMarks(library_.database()) < 1) return;
  const std::shared_ptr<CrashPoint> crash = crash_;
  CloudFirstRun::cleanupAfterEnable(library_.database(), keys.accountID, keys.vaultKey,
                                    [crash](std::string_view label) { crash->hit(label); });
}

CloudSyncState CloudSyncCoordinator::firstRun(const std::optional<RecoveryChoice>& recovery,
                                              const std::optional<std::string>& notePassword) {
  if (std::optional<CloudSyncState> state = journalRecoveryGate(notePassword)) return *state;
  if (!configuration_) return CloudSyncState::of(CloudSyncState::Kind::notAvailableInThisBuild);
  passStep("firstRun.begin");
  if (std::optional<CloudSyncState> state = checkAccount(true)) return *state;

  const AppDatabase database = library_.database();
  const bool enabledAtStart = CloudFirstRun::readSyncEnabled(database);
  if (!enabledAtStart) {
    // Asked before any backup or key work, so a person is not made to wait twice.
    if (library_.hasNotePassword()) {
      if (!notePassword) return CloudSyncState::of(CloudSyncState::Kind::needsNotePassword);
      library_.checkNotePassword(*notePassword);
    }
    if (store_.readBackend() != SyncBackend::cloudkit) {
      if (!queue_.sync([&] { return firstSyncBackup_.has_value(); })) {
        library_.commitOpenSessions();
        // The backup refuses a library with an attachment still staged.
        SyncMaterializer::finishInterruptedWork(database, library_.paths());
        std::string backup = library_.makeBackup();
        if (backup.empty())
          throw CloudCoordinatorError(CloudCoordinatorError::Kind::backupNotVerified);
        queue_.sync([&] { firstSyncBackup_ = std::move(backup); });
      }
      passStep("firstRun.afterBackup");
    }
  }

  if (std::optional<CloudSyncState> state = journalRecoveryGate(notePassword)) return *state;
  KeyResolution resolution = resolveKeys(recovery, true);
  if (resolution.blocked) return *resolution.blocked;
  const AccountKeys keys = std::move(*resolution.keys);
  passStep("firstRun.afterKeys");

  const CloudAccountState account = gateway_.accountState();
  if (account.kind != CloudAccountState::Kind::available)
    return CloudSyncState::of(CloudSyncState::Kind::waitingForICloud);
  store_.bindAccount(keys.accountID, configuration_->containerIdentifier, configuration_->zoneName,
                     account.userHash);
  passStep("firstRun.afterConfigure");
  fence_->evaluateAccount(gateway_);

  CloudSyncSession session = makeSession(keys);
  queue_.sync([&] {
    session_ = session;
    resumeAfterJournalRecovery_ = false;
  });
  const Wipe wipe{openLockedNotes(notePassword)};

  if (!enabledAtStart) {
    CloudFirstRun::recordDeletedStarters(database);
    CloudCycleReport last;
    // A version that waits for a blob whose download never verifies is held back as a
    // quarantined one is: it is shown as unreadable, and the library is enabled without it.
    const auto drained = [&] {
      return CloudFirstRun::onlyQuarantinedRemain(
          database, session.transfer->diagnostics()->retainUnreadable(store_.waitingBlobHashes()));
    };
    for (int round = 0;;) {
      if (std::optional<CloudSyncState> state = journalRecoveryGate(notePassword)) return *state;
      last = session.runCycle(false, wipe.access, notePassword);
      queue_.sync([&] { ++completedCycles_; });
      ++round;
      if (round == kMaxDownloadCycles || last.applied == 0 || drained()) break;
    }
    passStep("firstRun.afterDownload");
    if (!drained()) {
      // Enabling now would upload a library that has not taken in the cloud's copy yet.
      queue_.sync([&] { retry_ = CloudErrorDecision::Retry::after(kUndrainedRetrySeconds); });
      if (last.waitingForUnlock >= 1)
        return CloudSyncState::of(CloudSyncState::Kind::needsNotePassword);
      return CloudSyncState::of(CloudSyncState::Kind::syncing);
    }
    CloudFirstRun::enableAndMarkAll(database);
    passStep("firstRun.afterEnable");
  }

  enableCleanup(keys);
  passStep("firstRun.afterCleanup");

  library_.commitOpenSessions();
  CloudSyncState state = CloudSyncState::of(CloudSyncState::Kind::syncing);
  if (std::optional<CloudSyncState> held = journalRecoveryGate(notePassword)) {
    state = *held;
  } else {
    state = cycleOutcome(session.runCycle(true, wipe.access, notePassword), notePassword);
  }
  passStep("firstRun.afterUpload");
  queue_.sync([&] {
    pendingRecovery_.reset();
    firstSyncBackup_.reset();
  });
  return state;
}

}  // namespace kivo
