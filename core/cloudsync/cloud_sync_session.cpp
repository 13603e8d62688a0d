#include "cloudsync/cloud_sync_session.h"

#include <chrono>
#include <utility>

#include "cloudapply/cloud_first_run.h"
#include "cloudapply/cloud_starter_base.h"
#include "clouddb/cloud_payload_sealer.h"
#include "clouddb/cloud_quarantine.h"
#include "syncapply/sync_materializer.h"

namespace kivo {

std::shared_ptr<CloudFeedSink> CloudSyncSession::makeFeedSink(
    std::optional<std::int64_t> generation) const {
  CloudFeedSink::Generation readGeneration;
  if (generation) {
    readGeneration = [value = *generation] { return value; };
  } else {
    readGeneration = [store = store] { return store.readGeneration(); };
  }
  // The sink may outlive a cycle inside the publisher; it holds the flag, not the session.
  auto raise = [flag = changed] { flag->raise(); };
  return std::make_shared<CloudFeedSink>(
      store, pinner, crash, std::move(readGeneration),
      [] { return std::chrono::system_clock::now(); }, CloudFeedSink::decodeRecord,
      [raise](const CloudKeyBundleHeader&) { raise(); }, raise);
}

CloudReconciler CloudSyncSession::makeReconciler(std::int64_t generation,
                                                 std::shared_ptr<LockedNoteAccess> noteAccess,
                                                 std::optional<std::string> notePassword) const {
  CloudReconciler::Options options;
  options.blobs = transfer;
  options.coordinator = library->commitCoordinator();
  options.generation = [generation] { return generation; };
  options.noteAccess = [noteAccess] { return noteAccess; };
  options.notePassword = [notePassword] { return notePassword; };
  options.firstContactBase =
      CloudStarterBase::firstContactBase(CloudPayloadSealer(keys.accountID, keys.vaultKey));
  try {
    options.locallyDeletedStarters = CloudFirstRun::readDeletedStarters(library->database());
  } catch (const std::exception&) {
    // Without the record no starter note counts as deleted here, which only costs a merge.
    options.locallyDeletedStarters.clear();
  }
  return CloudReconciler(library->database(), library->paths(), store, keys.accountID,
                         keys.vaultKey, pinner, crash, std::move(options));
}

CloudCycleReport CloudSyncSession::runCycle(bool upload,
                                            std::shared_ptr<LockedNoteAccess> noteAccess,
                                            std::optional<std::string> notePassword) const {
  CloudCycleReport report;
  step("cycle.begin");
  // An apply that failed while it installed an attachment left the file staged; a backup
  // refuses the library until it is settled, and only a launch would settle it otherwise.
  report.unfinishedTransitions =
      unfinished->note(SyncMaterializer::finishInterruptedWork(library->database(), library->paths()));
  for (int round = 1;; ++round) {
    bool headSaved = false;
    bool headQuota = false;
    if (upload) {
      const CloudPublishReport collected = publisher->collectResults();
      if (collected.saved > 0) report.saved += collected.saved;
      headSaved = collected.saved > 0;
      headQuota = collected.quotaHeld > 0;
      if (headQuota) report.quotaHeld = true;
      fence->resolveUnknownSends(*gateway);
    }

    fence->track([&](std::int64_t generation, std::stop_token) {
      const std::shared_ptr<CloudFeedSink> sink = makeFeedSink(generation);
      gateway->fetchChanges(*sink);
    });
    // A key bundle seen by the fetch is checked before anything of this round is applied.
    if (changed->raised()) verifyKeys();
    {
      const std::shared_ptr<CloudFeedSink> sink = makeFeedSink(std::nullopt);
      CloudQuarantine(store, pinner, *sink).retry(appBuild);
    }
    step("cycle.afterFetch");

    const CloudApplyReport applied =
        fence->track([&](std::int64_t generation, std::stop_token stop) {
          return makeReconciler(generation, noteAccess, notePassword)
              .reconcile(maxReconcilePasses, stop);
        });
    const auto roundApplied = static_cast<std::int64_t>(applied.applied.size());
    report.applied += roundApplied;
    report.waitingForUnlock = static_cast<std::int64_t>(applied.waitingForUnlock.size());
    report.waitingForDependency = static_cast<std::int64_t>(applied.waitingForDependency.size());
    step("cycle.afterApply");

    bool progress = roundApplied > 0;
    bool finish = false;
    if (upload) {
      step("cycle.beforeUpload");
      const CloudPublishReport published =
          fence->track([&](std::int64_t, std::stop_token) { return publisher->publish(); });
      step("cycle.afterUpload");
      report.saved += published.saved;
      report.merged += static_cast<std::int64_t>(published.needsMerge.size());
      if (published.quotaHeld > 0) report.quotaHeld = true;
      finish = published.quotaHeld > 0 || headQuota;
      progress = progress || published.saved > 0 || !published.needsMerge.empty() ||
                 !published.advanced.empty() || headSaved;
    }

    report.rounds = round;
    report.fetches = round;
    // Only blobs a stored version still waits for count: one replaced, deleted or taken in
    // another way is no item that could not be read.
    if (transfer)
      report.unreadableAttachments = static_cast<std::int64_t>(
          transfer->diagnostics()->retainUnreadable(store.waitingBlobHashes()).size());
    if (finish || !progress || round == maxRounds) {
      report.moreWork = !(finish || !progress);
      // What an apply of the cycle finished meanwhile.
      UnfinishedTransitionWatch::dropFinished(report.unfinishedTransitions, library->database());
      return report;
    }
  }
}

}  // namespace kivo
