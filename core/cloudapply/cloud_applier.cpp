// The frame every remote version goes through: dispatch by entity type, one write, the mapping
// of its errors to outcomes, and the steps that may only follow a commit.

#include "cloudapply/cloud_applier.h"

#include <system_error>

#include "backuppackage/backup_package.h"
#include "focus/capture_lock_guard.h"
#include "foundation/log.h"
#include "sync/sync_queue_error.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

const Log& applierLog() { return Log::of("sync"); }

}  // namespace

CloudApplier::CloudApplier(AppDatabase database, AppPaths paths, std::string accountID,
                           SymmetricKey vaultKey, SyncMaterializer materializer,
                           std::shared_ptr<SyncCommitCoordinator> coordinator,
                           std::shared_ptr<const ChangeNotifier> notifier)
    : database_(std::move(database)),
      paths_(std::move(paths)),
      accountID_(std::move(accountID)),
      vaultKey_(std::move(vaultKey)),
      materializer_(std::move(materializer)),
      coordinator_(std::move(coordinator)),
      notifier_(std::move(notifier)) {}

CloudApplyOutcome CloudApplier::apply(const CloudApplyInput& input, const Write& write,
                                      std::stop_token stop) const {
  switch (input.version.entityType) {
    case SyncEntityType::note:
      return applyNoteVersion(input, write, stop);
    case SyncEntityType::attachment:
      return applyAttachmentVersion(input, write, stop);
    case SyncEntityType::tagPreference:
    case SyncEntityType::setting:
    case SyncEntityType::externalRef:
    case SyncEntityType::keyBundle:
      break;
  }
  throwIfCancelled(stop);
  const std::optional<PasswordAuthorization> authorization = authorizePasswordChange(input, stop);
  throwIfCancelled(stop);
  const auto scope = [&] {
    switch (input.version.entityType) {
      case SyncEntityType::externalRef:
        return SyncCommitScope::unknown();
      case SyncEntityType::keyBundle:
        return SyncCommitScope::globalPrivacy();
      default:
        return SyncCommitScope::unrelated();
    }
  }();
  if (!coordinator_) return commitEntity(input, authorization, write, stop);
  std::optional<CloudApplyOutcome> box;
  coordinator_->commitInScope(scope,
                              [&] { box = commitEntity(input, authorization, write, stop); });
  return box.value_or(CloudApplyOutcome::waitingForDependencies());
}

void CloudApplier::requireAccount(Connection& c) const {
  const std::optional<std::string> account =
      c.selectOne<std::string>("SELECT accountId FROM sync_control WHERE id=1");
  if (!account || *account != accountID_) throw SyncQueueError::accountMismatch();
}

bool CloudApplier::isDirty(std::string_view entityType, const std::string& localId, Connection& c) {
  return c
      .selectOne<bool>("SELECT EXISTS(SELECT 1 FROM sync_dirty WHERE entityType=? AND localId=?)",
                       std::string(entityType), localId)
      .value_or(false);
}

void CloudApplier::bindEntity(SyncEntityType type, const std::string& localId,
                              const std::string& entityId, Connection& c) {
  const int changed = c.execute(
      "INSERT INTO sync_entity_state(entityType,localId,entityId,serverRevision) "
      "VALUES(?,?,?,0)\n"
      "ON CONFLICT(entityType,localId) DO UPDATE SET serverRevision=serverRevision "
      "WHERE entityId=excluded.entityId",
      std::string(SyncWire::entityTypeName(type)), localId, entityId);
  if (changed == 0) throw SyncApplyError::identityCollision();
}

void CloudApplier::discardUncommitted(CloudApplyScratch& scratch,
                                      const AttachmentFiles& files) noexcept {
  if (scratch.committed) return;
  SyncMaterializer::discardStagedBatches(false, scratch.staged, files);
}

CloudApplyOutcome CloudApplier::runWrite(
    const SyncCommitScope& scope, bool forNote, const Write& write,
    const std::function<void(Connection&, const AttachmentFiles&, CloudApplyScratch&)>& body,
    std::stop_token stop) const {
  const AttachmentFiles files(paths_, database_);
  CloudApplyScratch scratch;
  throwIfCancelled(stop);

  const auto run = [&]() -> CloudApplyOutcome {
    try {
      write([&](Connection& c) { body(c, files, scratch); });
    } catch (const CloudApplyWait& wait) {
      discardUncommitted(scratch, files);
      return wait.outcome();
    } catch (const SyncQueueError& error) {
      discardUncommitted(scratch, files);
      if (error.kind() == SyncQueueError::Kind::snapshotUnavailable)
        return CloudApplyOutcome::waitingForDependencies();
      throw;
    } catch (const SyncApplyError& error) {
      discardUncommitted(scratch, files);
      if (forNote && error.kind() == SyncApplyError::Kind::waitingForCapture)
        return CloudApplyOutcome::waitingForDependencies();
      throw;
    } catch (...) {
      discardUncommitted(scratch, files);
      throw;
    }
    scratch.committed = true;
    // The write is committed whatever a later step says: other windows hear of it first.
    try {
      for (const AttachmentFiles::Staged& batch : scratch.staged) files.finishStaged(batch);
      // Only after the lock committed may a capture's files go: a rollback would not bring
      // them back.
      for (const std::string& noteId : scratch.locking) {
        try {
          CaptureLockGuard::noteWillLock(noteId);
        } catch (const std::exception& error) {
          applierLog().error("note " + noteId +
                             ": its capture could not be stopped for the lock: " + error.what());
        }
      }
      // A backup here may hold the text of a note the other computer locked. One that waits
      // costs only its note (it is logged there): what was just applied stays applied.
      BackupPackage(LibraryBackup{database_, paths_}).finishEachPendingTransition();
    } catch (...) {
      post();
      throw;
    }
    post();
    return CloudApplyOutcome::applied();
  };

  if (!coordinator_) return run();
  std::optional<CloudApplyOutcome> box;
  coordinator_->commitInScope(scope, [&] { box = run(); });
  return box.value_or(CloudApplyOutcome::waitingForDependencies());
}

void CloudApplier::post() const {
  if (notifier_) {
    notifier_->post();
    return;
  }
  ChangeNotifier(ChangeNotifier::defaultChannel).post();
}

}  // namespace kivo
