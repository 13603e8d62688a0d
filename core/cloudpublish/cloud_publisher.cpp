#include "cloudpublish/cloud_publisher.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "clouddb/cloud_incarnation.h"
#include "clouddb/cloud_sync_store_error.h"
#include "db/transaction.h"
#include "foundation/durable_file.h"
#include "foundation/uuid_v7.h"
#include "sync/sync_attachment_preparer.h"
#include "sync/sync_queue_error.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace {

using StoreKind = CloudSyncStoreError::Kind;

void appendAll(std::vector<CloudEntityRef>& into, const std::vector<CloudEntityRef>& from) {
  into.insert(into.end(), from.begin(), from.end());
}

}  // namespace

void CloudPublishReport::merge(const CloudPublishReport& other) {
  prepared += other.prepared;
  submitted += other.submitted;
  saved += other.saved;
  requeued += other.requeued;
  quotaHeld += other.quotaHeld;
  appendAll(needsMerge, other.needsMerge);
  appendAll(paused, other.paused);
  appendAll(blocked, other.blocked);
  discardedStaleResults += other.discardedStaleResults;
  appendAll(advanced, other.advanced);
}

CloudPublisherError::CloudPublisherError(Kind kind, std::string text,
                                         std::vector<std::string> attempts)
    : Error(""), kind_(kind), text_(std::move(text)), attempts_(std::move(attempts)) {
  switch (kind_) {
    case Kind::invalidRecord:
      setMessage("The shared-folder record of " + text_ + " could not be built.");
      break;
    case Kind::unknownNotRecorded:
      setMessage("Sending to the shared folder failed (" + text_ + ") and " +
                 std::to_string(attempts_.size()) + " sends could not be marked unknown.");
      break;
    case Kind::keysNotReady:
      setMessage("The account keys are not ready.");
      break;
  }
}

CloudPublisherError CloudPublisherError::invalidRecord(std::string recordName) {
  return {Kind::invalidRecord, std::move(recordName), {}};
}

CloudPublisherError CloudPublisherError::unknownNotRecorded(std::vector<std::string> attempts,
                                                            std::string cause) {
  return {Kind::unknownNotRecorded, std::move(cause), std::move(attempts)};
}

CloudPublisherError CloudPublisherError::keysNotReady() { return {Kind::keysNotReady, {}, {}}; }

CloudPublisher::CloudPublisher(AppDatabase database, const AppPaths& paths, CloudSyncStore store,
                               CloudGateway& gateway, std::string accountID, SymmetricKey vaultKey,
                               std::shared_ptr<CloudBlobUploading> blobs,
                               std::shared_ptr<CloudRemoteIntake> intake, KeyReadiness keyReadiness,
                               std::shared_ptr<CrashPoint> crash, Clock clock,
                               std::optional<std::filesystem::path> assetDirectory)
    : database_(database),
      store_(std::move(store)),
      gateway_(&gateway),
      sealer_(accountID, vaultKey),
      accountID_(std::move(accountID)),
      vaultKey_(std::move(vaultKey)),
      blobs_(std::move(blobs)),
      intake_(std::move(intake)),
      crash_(crash ? std::move(crash) : CrashPoint::disabled()),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      assetDirectory_(assetDirectory ? std::move(*assetDirectory) : paths.root / stagingFolderName),
      attachments_(std::make_shared<CloudAttachmentPreparer>(
          database,
          std::make_shared<SyncAttachmentPreparer>(database, paths, accountID_, vaultKey_))),
      keyReadiness_(std::move(keyReadiness)),
      held_(database, paths, store_, accountID_, vaultKey_, clock_) {}

std::string CloudPublisher::newIncarnationID() { return kivo::newIncarnationID(); }

// ---- A pass -------------------------------------------------------------------------------

CloudPublishReport CloudPublisher::publish() const {
  CloudPublishReport report = collectResults();
  report.merge(resolveUnknownSends());
  report.prepared += static_cast<std::int64_t>(prepare(passLimit).size());
  report.merge(submit());
  report.merge(collectResults());
  return report;
}

CloudPublishReport CloudPublisher::collectResults() const {
  CloudPublishReport report;
  const auto [generation, sends] = currentSends();
  // Saves are recorded together in one write; the other outcomes one by one.
  std::vector<SavedSend> saved;
  for (const CloudInflight& send : sends) {
    const auto result = store_.sendResult(send.attemptId);
    if (!result) continue;
    if (result->first == generation && generation == send.accountGeneration) {
      crash_->hit("publisher.afterResultStored");
      if (result->second.kind() == CloudSaveOutcome::Kind::saved)
        saved.push_back({&send, result->second.systemFields()});
      else
        handleOutcome(send, result->second, report);
    } else {
      store_.deleteSendResult(send.attemptId);
      ++report.discardedStaleResults;
    }
  }
  recordSaved(saved, report);
  store_.pruneSendResults();
  sweepStagedFiles();
  return report;
}

// ---- Shared checks ------------------------------------------------------------------------

std::pair<std::int64_t, std::vector<CloudInflight>> CloudPublisher::currentSends() const {
  return database_.read([](Connection& c) {
    return std::pair(CloudSyncStore::readGeneration(c), CloudSyncStore::allInflight(c));
  });
}

bool CloudPublisher::canPublish() const {
  return database_.read([&](Connection& c) {
    Statement row = c.prepare("SELECT backend, accountId, enabled FROM sync_control WHERE id=1");
    if (!row.step()) return false;
    const bool bound = row.columnText(0) == "cloudkit" && !row.isNull(1) &&
                       row.columnText(1) == accountID_ && row.columnBool(2);
    return bound && !CloudSyncStore::readFenced(c);
  });
}

bool CloudPublisher::isBlocked(Connection& c, const CloudEntityRef& entity) {
  return CloudSyncStore::isQuarantined(c, entity) || CloudSyncStore::isMissing(c, entity) ||
         CloudSyncStore::hasRemote(c, entity) || CloudSyncStore::isKeptApart(c, entity);
}

bool CloudPublisher::isBlocked(const CloudEntityRef& entity) const {
  return database_.read([&](Connection& c) { return isBlocked(c, entity); });
}

// ---- Preparing ----------------------------------------------------------------------------

std::vector<CloudInflight> CloudPublisher::prepare(std::int64_t limit) const {
  std::vector<CloudInflight> made;
  if (!canPublish()) return made;
  if (keyReadiness_) keyReadiness_();
  attachments_->prepare(limit);
  const auto rows = database_.read([](Connection& c) {
    std::vector<std::pair<std::string, std::string>> dirty;
    Statement rows = c.prepare(
        "SELECT entityType,localId FROM sync_dirty\n"
        "ORDER BY CASE entityType WHEN 'keyBundle' THEN 0 WHEN 'attachment' THEN 1 ELSE 2 "
        "END,entityType,localId");
    while (rows.step()) dirty.emplace_back(rows.columnText(0), rows.columnText(1));
    return dirty;
  });
  // The pass in one write; a failure ends it and keeps the sends prepared before it.
  std::exception_ptr failure;
  database_.write([&](Connection& c) {
    for (const auto& [typeText, localId] : rows) {
      if (static_cast<std::int64_t>(made.size()) >= limit) break;
      try {
        const std::optional<SyncEntityType> type = SyncWire::entityType(typeText);
        if (!type) throw SyncProtocolError::unsupportedVersion();
        Savepoint savepoint(c);
        std::optional<CloudInflight> send = prepareEntity(c, *type, localId);
        savepoint.release();
        if (send) made.push_back(std::move(*send));
      } catch (...) {
        failure = std::current_exception();
        break;
      }
    }
  });
  for (std::size_t i = 0; i < made.size(); ++i) crash_->hit("publisher.afterPrepare");
  if (failure) std::rethrow_exception(failure);
  return made;
}

std::optional<CloudInflight> CloudPublisher::prepareEntity(Connection& c, SyncEntityType type,
                                                           const std::string& localId) const {
  const std::string typeText(SyncWire::entityTypeName(type));
  SyncDirty dirty{type, localId, 0, false};
  {
    Statement row = c.prepare("SELECT * FROM sync_dirty WHERE entityType=? AND localId=?");
    row.bindAll(typeText, localId);
    if (!row.step()) return std::nullopt;
    dirty.generation = row.columnInt64(row.columnIndex("generation"));
    dirty.tombstone = row.columnBool(row.columnIndex("tombstone"));
  }
  const CloudEntityRef entity{typeText, entityID(dirty, vaultKey_, c)};
  if (isBlocked(c, entity) ||
      c.selectOne<bool>(
           "SELECT EXISTS(SELECT 1 FROM ck_inflight WHERE entityType=? AND entityId=?)",
           entity.entityType, entity.entityId)
          .value_or(false))
    return std::nullopt;

  std::optional<SyncLoadedPayload> payload;
  if (!dirty.tombstone) {
    try {
      payload = loadLocalCloudPayload(c, dirty, accountID_, vaultKey_);
    } catch (const SyncQueueError& error) {
      // Not ready yet: the dirty row stays for a later pass.
      if (error.kind() == SyncQueueError::Kind::snapshotUnavailable) return std::nullopt;
      throw;
    }
  }
  const std::optional<CloudBasePair> base = CloudSyncStore::basePair(c, entity);

  CloudInflight send;
  send.entity = entity;
  send.localId = localId;
  send.generation = dirty.generation;
  send.attemptId = newUUIDv7(std::chrono::system_clock::now());
  if (base) {
    send.baseSystemFields = base->systemFields;
    send.baseAncestor = base->ancestor;
    send.baseVer = base->ver;
    send.inc = base->inc;
  } else {
    send.inc = newIncarnationID();
  }
  send.sealed = payload
                    ? sealer_.seal(payload->json, type, entity.entityId)
                    : sealer_.sealDeletion(millisecondsSinceEpoch(clock_()), type, entity.entityId);
  if (payload) send.blobRefs = payload->blobHashes;
  send.accountGeneration = CloudSyncStore::readGeneration(c);
  send.preparedAt = clock_();
  send.sids.push_back(send.attemptId);
  if (base) send.sids.insert(send.sids.end(), base->sids.begin(), base->sids.end());
  if (send.sids.size() > maxSids) send.sids.resize(maxSids);
  send.state = CloudInflight::State::prepared;
  CloudSyncStore::insertInflight(c, send);
  return send;
}

// ---- Submitting ---------------------------------------------------------------------------

CloudPublishReport CloudPublisher::submit() const {
  CloudPublishReport report;
  if (!canPublish()) return report;
  if (keyReadiness_) keyReadiness_();
  const auto [generation, sends] = currentSends();

  std::vector<const CloudInflight*> batch;
  for (const CloudInflight& send : sends) {
    if (send.state != CloudInflight::State::prepared || send.accountGeneration != generation)
      continue;
    if (isBlocked(send.entity)) {
      report.blocked.push_back(send.entity);
      continue;
    }
    if (!send.blobRefs.empty()) {
      try {
        blobs_->upload(send.blobRefs);
      } catch (const Cancelled&) {
        throw;
      } catch (const CrashInjected&) {
        throw;
      } catch (const std::exception&) {
        // Waits, prepared, for a later pass; the other sends go on.
        report.blocked.push_back(send.entity);
        continue;
      }
    }
    batch.push_back(&send);
  }

  std::vector<std::string> attemptIds;
  attemptIds.reserve(batch.size());
  for (const CloudInflight* send : batch) attemptIds.push_back(send->attemptId);
  const std::map<std::string, StoreKind> refused = store_.beginSending(attemptIds);

  std::vector<CloudSave> saves;
  for (const CloudInflight* send : batch) {
    if (const auto found = refused.find(send->attemptId); found != refused.end()) {
      // A dirty row that remains is prepared again against the new pair.
      if (found->second == StoreKind::pairAdvanced) store_.abandonAttempt(send->attemptId);
      report.blocked.push_back(send->entity);
      continue;
    }
    CloudRecord record;
    try {
      record = buildRecord(*send);
    } catch (const CloudPublisherError& error) {
      if (error.kind() != CloudPublisherError::Kind::invalidRecord) throw;
      store_.setInflightState(send->attemptId, CloudInflight::State::prepared);
      report.blocked.push_back(send->entity);
      continue;
    }
    crash_->hit("publisher.afterSending");
    saves.push_back({send->attemptId, send->accountGeneration, std::move(record)});
  }
  if (saves.empty()) return report;

  try {
    gateway_->save(saves);
  } catch (const CrashInjected&) {
    throw;
  } catch (const std::exception& error) {
    // The batch may or may not have reached the cloud: every send is settled from its record.
    const auto recordUnknown = [&](const std::string& attemptId) {
      try {
        store_.setInflightState(attemptId, CloudInflight::State::unknown);
      } catch (const CloudSyncStoreError& failure) {
        if (failure.kind() != StoreKind::unknownAttempt) return false;
      } catch (const CrashInjected&) {
        throw;
      } catch (const std::exception&) {
        return false;
      }
      return true;
    };
    std::vector<std::string> retry;
    for (const CloudSave& save : saves)
      if (!recordUnknown(save.attemptId)) retry.push_back(save.attemptId);
    std::vector<std::string> unmarked;
    for (const std::string& attemptId : retry)
      if (!recordUnknown(attemptId)) unmarked.push_back(attemptId);
    if (!unmarked.empty())
      throw CloudPublisherError::unknownNotRecorded(std::move(unmarked), error.what());
    throw;
  }
  report.submitted = static_cast<std::int64_t>(saves.size());
  crash_->hit("publisher.afterSubmit");
  return report;
}

// ---- Records and staged files -------------------------------------------------------------

std::filesystem::path CloudPublisher::stagedFile(const CloudInflight& send) const {
  return assetDirectory_ / (send.attemptId + std::string(stagedExtension));
}

CloudRecord CloudPublisher::buildRecord(const CloudInflight& send) const {
  const std::string recordName = send.entity.recordName();
  const std::optional<SyncEntityType> type = SyncWire::entityType(send.entity.entityType);
  // The attempt id names the staged file; a version after the largest has no number.
  if (!type || !isSafeFileName(send.attemptId) ||
      send.baseVer == std::numeric_limits<std::int64_t>::max())
    throw CloudPublisherError::invalidRecord(recordName);

  const std::optional<CloudBasePair> base = store_.basePair(send.entity);
  std::vector<std::string> incs;
  if (base && base->inc == send.inc) {
    incs = base->supersededIncs;
  } else if (base) {
    incs.push_back(base->inc);
    incs.insert(incs.end(), base->supersededIncs.begin(), base->supersededIncs.end());
  }
  incs = CloudSyncStore::supersededList(incs, maxIncs, send.inc);

  CloudEntityHeader header;
  header.entityType = *type;
  header.entityId = send.entity.entityId;
  header.inc = send.inc;
  header.incs = std::move(incs);
  header.ver = send.baseVer + 1;
  header.sid = send.attemptId;
  header.sids = send.sids.empty() ? std::vector<std::string>{send.attemptId} : send.sids;
  header.blobs = send.blobRefs;
  if (send.sealed.size() <= static_cast<std::size_t>(CloudRecordCodec::maxInlineCipherBytes)) {
    header.payload = CloudEntityPayload::inlineBytes(send.sealed);
  } else {
    const std::filesystem::path file = stagedFile(send);
    std::filesystem::create_directories(assetDirectory_);
    std::optional<std::string> staged;
    try {
      staged = readFileIfExists(file);
    } catch (const std::exception&) {
      // Unreadable: written again below.
    }
    if (staged != send.sealed) writeFileDurably(file, send.sealed);
    header.payload = CloudEntityPayload::asset(file);
  }

  CloudRecord record = CloudRecordCodec::encodeEntity(header);
  record.systemFields = send.baseSystemFields;
  try {
    CloudRecordCodec::decode(record);
  } catch (const CloudRecordRejection&) {
    throw CloudPublisherError::invalidRecord(recordName);
  }
  return record;
}

void CloudPublisher::sweepStagedFiles() const {
  std::error_code error;
  std::filesystem::directory_iterator files(assetDirectory_, error);
  if (error) return;
  std::vector<std::string> attempts;
  try {
    attempts = store_.inflightAttemptIds();
  } catch (const std::exception&) {
    // Without the list every staged file would look unneeded, those still to be sent too.
    return;
  }
  const std::set<std::string> inFlight(attempts.begin(), attempts.end());
  for (const auto& entry : files) {
    if (entry.is_directory(error)) continue;
    if (inFlight.contains(entry.path().stem().string())) continue;
    std::filesystem::remove(entry.path(), error);
  }
}

}  // namespace kivo
