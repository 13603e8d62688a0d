#include <chrono>
#include <filesystem>
#include <utility>

#include "cloudapply/cloud_first_run.h"
#include "clouddb/cloud_blob_cache.h"
#include "clouddb/cloud_coordinator_error.h"
#include "cloudsync/cloud_sync_coordinator.h"
#include "db/note_privacy.h"
#include "store/note_store.h"

namespace kivo {
namespace {

constexpr const char* kMarkSendingUnknown =
    "UPDATE ck_inflight SET state='unknown' WHERE state='sending'";

}  // namespace

CloudSyncSession CloudSyncCoordinator::makeSession(const AccountKeys& keys) {
  const AppPaths paths = library_.paths();
  const AppDatabase database = library_.database();

  std::shared_ptr<KeyCreationParts> readiness;
  try {
    readiness = makeKeyCreation();
  } catch (const std::exception&) {
    // The generation is read at each bundle write instead.
    readiness = std::make_shared<KeyCreationParts>();
    readiness->bundles =
        std::make_unique<CloudKeyBundleStore>(gateway_, keyState_, 0, std::chrono::seconds(20),
                                              [store = store_] { return store.readGeneration(); });
    readiness->creation = std::make_unique<CloudKeyCreation>(
        seeds_, probe_, *readiness->bundles, keyState_, CrashPoint::disabled(),
        [] { return std::chrono::system_clock::now(); });
  }
  auto keyReadiness = [readiness, keys] { readiness->creation->requireComplete(keys); };

  CloudDatabaseBlobTransfer::Options transfer{
      .database = database,
      .paths = paths,
      .gateway = gateway_,
      .store = store_,
      .fence = *fence_,
      .keyReadiness = keyReadiness,
      .partBytes = CloudDatabaseBlobTransfer::effectivePartBytes(blobSettings_.partBytes),
      .timing = blobSettings_.timing,
      .crash = crash_,
      .clock = [&clock = clock_] { return clock.now(); },
      .freeBytes = blobSettings_.freeBytes,
      .diagnostics = blobSettings_.diagnostics,
      .assetFolder = {},
  };
  CloudSyncSession session{
      .library = &library_,
      .store = store_,
      .gateway = &gateway_,
      .fence = fence_.get(),
      .keys = keys,
      .pinner = CloudAssetPinner(paths.root / CloudAssetPinner::folderName),
      .transfer = std::make_shared<CloudDatabaseBlobTransfer>(std::move(transfer)),
      .publisher = nullptr,
      .changed = std::make_shared<CloudChangeFlag>(),
      .appBuild = appBuild_,
      .step = {},
      .crash = crash_,
      .verifyKeys = {},
  };
  session.publisher = std::make_shared<CloudPublisher>(
      database, paths, store_, gateway_, keys.accountID, keys.vaultKey, session.transfer,
      session.makeFeedSink(std::nullopt), keyReadiness, crash_,
      [&clock = clock_] { return clock.now(); }, paths.root / CloudPublisher::stagingFolderName);

  const std::weak_ptr<Link> link = link_;
  session.step = [link](std::string_view label) {
    const std::shared_ptr<Link> held = link.lock();
    if (!held) return;
    CloudSyncCoordinator* coordinator = nullptr;
    {
      const std::scoped_lock guard(held->mutex);
      coordinator = held->coordinator;
    }
    if (!coordinator) return;
    coordinator->crash_->hit(label);
    if (coordinator->checkpoint_) coordinator->checkpoint_(label);
    coordinator->checkCancellation();
  };
  session.verifyKeys = [link, changed = session.changed] {
    const std::shared_ptr<Link> held = link.lock();
    if (!held) return;
    CloudSyncCoordinator* coordinator = nullptr;
    {
      const std::scoped_lock guard(held->mutex);
      coordinator = held->coordinator;
    }
    if (coordinator) coordinator->verifyKeys(*changed);
  };
  return session;
}

std::shared_ptr<LockedNoteAccess> CloudSyncCoordinator::openLockedNotes(
    const std::optional<std::string>& password) {
  if (!password) return nullptr;
  const NoteStore store(library_.database(), nullptr, library_.paths());
  return NotePrivacy(store).unlock(*password);
}

// ---- Runs inside the gate --------------------------------------------------------------------

CloudSyncState CloudSyncCoordinator::cycleOutcome(const CloudCycleReport& report,
                                                  const std::optional<std::string>& notePassword) {
  queue_.sync([&] {
    ++completedCycles_;
    unfinishedTransitions_ = report.unfinishedTransitions;
    errorPolicy_.reset();
  });
  if (report.quotaHeld) {
    queue_.sync([&] {
      retry_ = CloudErrorDecision::Retry::onForegroundOrEvery(CloudErrorPolicy::quotaRetryInterval);
    });
    return CloudSyncState::of(CloudSyncState::Kind::quotaFull);
  }
  queue_.sync([&] {
    retry_ =
        report.moreWork ? CloudErrorDecision::Retry::after(0) : CloudErrorDecision::Retry::none();
  });
  if (report.moreWork) requestCycle();
  if (report.waitingForUnlock >= 1 && !notePassword)
    return CloudSyncState::of(CloudSyncState::Kind::needsNotePassword);
  const CloudSyncState resting = restingState();
  // An attachment that never verifies is kept in ck_remote, not in quarantine: it still counts
  // as an item that could not be read.
  if (report.unreadableAttachments < 1) return resting;
  if (resting.kind() == CloudSyncState::Kind::upToDate)
    return CloudSyncState::itemsUnreadable(report.unreadableAttachments);
  if (resting.kind() == CloudSyncState::Kind::itemsUnreadable)
    return CloudSyncState::itemsUnreadable(resting.count() + report.unreadableAttachments);
  return resting;
}

namespace {

// Revokes the unlocked notes on every way out of a run.
struct Wipe {
  std::shared_ptr<LockedNoteAccess> access;
  ~Wipe() {
    if (access) access->revoke();
  }
};

}  // namespace

CloudSyncState CloudSyncCoordinator::resumeEnabled(const std::optional<std::string>& notePassword) {
  if (std::optional<CloudSyncState> state = journalRecoveryGate(notePassword)) return *state;
  library_.database().write([](Connection& c) { c.execute(kMarkSendingUnknown); });
  checkCancellation();

  std::exception_ptr offline;
  try {
    if (std::optional<CloudSyncState> state = checkAccount(false)) return *state;
  } catch (const std::exception& error) {
    const CloudErrorClass::Kind kind = CloudErrorPolicy::classify(error).kind;
    if (kind != CloudErrorClass::Kind::offline && kind != CloudErrorClass::Kind::unauthenticated)
      throw;
    offline = std::current_exception();
  }

  KeyResolution keys = resolveKeys(std::nullopt, false);
  if (keys.blocked) return *keys.blocked;
  checkCancellation();

  CloudSyncSession session = makeSession(*keys.keys);
  queue_.sync([&] {
    session_ = session;
    resumeAfterJournalRecovery_ = false;
  });
  session.store.database().write([](Connection& c) { c.execute(kMarkSendingUnknown); });
  try {
    session.pinner.sweep(library_.database(), clock_.now(), cacheSweepAgeSeconds);
  } catch (const std::exception&) {
    // Old pinned files only cost space until the next sweep.
  }
  // A library that never held a blob has no cache folder to prune.
  const CloudBlobCache cache(library_.paths());
  if (std::filesystem::exists(cache.blobsDirectory()))
    cache.prune(clock_.now(), cacheSweepAgeSeconds);
  enableCleanup(*keys.keys);
  if (offline) std::rethrow_exception(offline);

  const Wipe wipe{openLockedNotes(notePassword)};
  checkCancellation();
  library_.commitOpenSessions();
  if (std::optional<CloudSyncState> state = journalRecoveryGate(notePassword)) return *state;
  return cycleOutcome(session.runCycle(true, wipe.access, notePassword), notePassword);
}

CloudSyncState CloudSyncCoordinator::syncRunning(const std::optional<std::string>& notePassword) {
  if (std::optional<CloudSyncState> state = journalRecoveryGate(notePassword)) return *state;
  const std::optional<CloudSyncSession> session = queue_.sync([&] { return session_; });
  if (!session) throw CloudCoordinatorError(CloudCoordinatorError::Kind::notRunning);
  checkCancellation();
  if (std::optional<CloudSyncState> state = checkAccount(false)) return *state;
  checkCancellation();
  const Wipe wipe{openLockedNotes(notePassword)};
  const bool upload = CloudFirstRun::readSyncEnabled(library_.database());
  checkCancellation();
  library_.commitOpenSessions();
  if (std::optional<CloudSyncState> state = journalRecoveryGate(notePassword)) return *state;
  return cycleOutcome(session->runCycle(upload, wipe.access, notePassword), notePassword);
}

}  // namespace kivo
