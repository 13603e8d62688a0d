#include "clouddb/cloud_incarnation.h"

#include <algorithm>
#include <optional>

#include "foundation/uuid_v7.h"
#include "sync/sync_attachment_preparer.h"
#include "sync/sync_payloads.h"
#include "sync/sync_queue_error.h"

namespace kivo {

std::optional<SyncLoadedPayload> loadLocalCloudPayload(Connection& c, const SyncDirty& dirty,
                                                       const std::string& accountID,
                                                       const SymmetricKey& vaultKey) {
  switch (dirty.type) {
    case SyncEntityType::note:
      return SyncRemoteValue::loadEncoded(dirty, accountID, vaultKey, c);
    case SyncEntityType::attachment:
      return SyncAttachmentPreparer::cachedPayload(dirty.localID, c, accountID, vaultKey,
                                                   dirty.generation);
    default:
      return SyncRemoteValue::loadLocal(dirty, c);
  }
}

CloudIncarnation::CloudIncarnation(AppDatabase database, CloudSyncStore store,
                                   std::string accountID, SymmetricKey vaultKey, DateSource clock,
                                   IncarnationSource newIncarnation)
    : database_(std::move(database)),
      store_(std::move(store)),
      accountID_(std::move(accountID)),
      vaultKey_(std::move(vaultKey)),
      sealer_(accountID_, vaultKey_),
      clock_(std::move(clock)),
      newIncarnation_(newIncarnation ? std::move(newIncarnation)
                                     : IncarnationSource(newIncarnationID)) {}

std::vector<std::pair<CloudEntityRef, CloudRecoveryOutcome>> CloudIncarnation::prepareAllMissing()
    const {
  const std::vector<CloudMissingRow> missing =
      store_.database().read([](Connection& c) { return CloudSyncStore::allMissing(c); });
  std::vector<std::pair<CloudEntityRef, CloudRecoveryOutcome>> outcomes;
  for (const CloudMissingRow& row : missing) {
    const std::optional<SyncEntityType> type = SyncWire::entityType(row.entity.entityType);
    if (!type) {
      outcomes.emplace_back(row.entity,
                            CloudRecoveryOutcome::of(CloudRecoveryOutcome::Kind::unavailable));
      continue;
    }
    outcomes.emplace_back(row.entity, database_.write([&](Connection& c) {
      return prepareEntity(c, row.entity, *type);
    }));
  }
  return outcomes;
}

std::string CloudIncarnation::freshIncarnation(const CloudBasePair& base,
                                               const CloudMissingRow& missing) const {
  const auto used = [&](const std::string& candidate) {
    return candidate == base.inc || candidate == missing.lastInc ||
           std::find(base.supersededIncs.begin(), base.supersededIncs.end(), candidate) !=
               base.supersededIncs.end();
  };
  std::string candidate;
  for (int draw = 0; draw < maxIncarnationDraws; ++draw) {
    candidate = newIncarnation_();
    if (!used(candidate)) return candidate;
  }
  throw CloudSyncStoreError::of(CloudSyncStoreError::Kind::incarnationReused, candidate);
}

CloudRecoveryOutcome CloudIncarnation::prepareEntity(Connection& c, const CloudEntityRef& entity,
                                                     SyncEntityType type) const {
  using Kind = CloudRecoveryOutcome::Kind;
  const std::optional<CloudMissingRow> missing = CloudSyncStore::missingRow(c, entity);
  if (!missing) return CloudRecoveryOutcome::of(Kind::notPaused);
  const std::optional<CloudBasePair> base = CloudSyncStore::basePair(c, entity);
  if (!base) return CloudRecoveryOutcome::of(Kind::notPaused);
  if (CloudSyncStore::isQuarantined(c, entity)) return CloudRecoveryOutcome::of(Kind::fenced);
  if (CloudSyncStore::hasRemote(c, entity)) return CloudRecoveryOutcome::of(Kind::mergePending);

  const std::string localId =
      c.selectOne<std::string>(
           "SELECT localId FROM sync_entity_state WHERE entityType=? AND entityId=?",
           entity.entityType, entity.entityId)
          .value_or(entity.entityId);
  std::optional<std::int64_t> generation;
  bool tombstone = false;
  {
    Statement dirty =
        c.prepare("SELECT generation, tombstone FROM sync_dirty WHERE entityType=? AND localId=?");
    dirty.bindAll(entity.entityType, localId);
    if (dirty.step()) {
      if (!dirty.isNull(0)) generation = dirty.columnInt64(0);
      tombstone = dirty.columnInt64(1) != 0;
    } else if (type == SyncEntityType::attachment) {
      generation = c.selectOne<std::int64_t>(
          "SELECT generation FROM sync_attachment_cache WHERE attachmentId=?", localId);
    }
  }

  std::optional<SyncLoadedPayload> payload;
  if (!tombstone) {
    const SyncDirty dirty{type, localId, generation.value_or(0), false};
    try {
      payload = loadLocalCloudPayload(c, dirty, accountID_, vaultKey_);
    } catch (const SyncQueueError& error) {
      if (error.kind() != SyncQueueError::Kind::snapshotUnavailable) throw;
      return CloudRecoveryOutcome::of(Kind::unavailable);
    }
  }

  CloudSyncStore::abandonSendsOf(c, entity);
  const std::string inc = freshIncarnation(*base, *missing);
  const std::string attemptId = newUUIDv7(std::chrono::system_clock::now());

  const Timestamp sealedAt = clock_();
  const std::string sealed =
      payload ? sealer_.seal(payload->json, type, entity.entityId)
              : sealer_.sealTombstone(millisecondsSinceEpoch(sealedAt), type, entity.entityId);
  const std::int64_t accountGeneration = CloudSyncStore::readGeneration(c);

  CloudInflight send;
  send.entity = entity;
  send.localId = localId;
  send.generation = generation.value_or(0);
  send.attemptId = attemptId;
  send.baseAncestor = base->ancestor;
  send.baseVer = 0;
  send.inc = inc;
  send.sealed = sealed;
  if (payload) send.blobRefs = payload->blobHashes;
  send.state = CloudInflight::State::prepared;
  send.accountGeneration = accountGeneration;
  send.preparedAt = clock_();
  send.sids = {attemptId};

  c.execute("DELETE FROM ck_missing WHERE entityType=? AND entityId=?", entity.entityType,
            entity.entityId);
  CloudSyncStore::insertInflight(c, send);
  return CloudRecoveryOutcome::prepared(attemptId, inc);
}

}  // namespace kivo
