// What the applier asks of the reconciler's bookkeeping while it merges one version: other
// entities' current forms, and checks inside its write that nothing it relied on has moved.

#include "cloudapply/cloud_reconciler.h"
#include "syncapply/sync_materializer.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace {

std::optional<SyncRemoteValue> opened(const CloudRemoteReader& reader, const std::string& sealed,
                                      SyncEntityType type, const std::string& entityId,
                                      const std::optional<std::vector<std::string>>& blobRefs) {
  try {
    return reader.decodeValue(sealed, type, entityId, blobRefs);
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

std::string firstSid(const CloudBasePair& pair) {
  return pair.sids.empty() ? std::string() : pair.sids.front();
}

}  // namespace

std::optional<CloudSibling> CloudReconciler::sibling(SyncEntityType type,
                                                     const std::string& entityId) const {
  const CloudEntityRef entity{std::string(SyncWire::entityTypeName(type)), entityId};
  // Every read problem counts as the less informative answer: no stored version, quarantined,
  // no pair.
  const auto attempt = [](auto&& read, auto fallback) {
    try {
      return read();
    } catch (const Cancelled&) {
      throw;
    } catch (...) {
      return fallback;
    }
  };
  const std::optional<CloudRemoteVersion> stored =
      attempt([&] { return store_.remoteVersion(entity.recordName()); },
              std::optional<CloudRemoteVersion>());
  const auto pairOf = [&] {
    return attempt([&] { return store_.basePair(entity); }, std::optional<CloudBasePair>());
  };
  if (stored && !attempt([&] { return store_.isQuarantined(entity); }, true)) {
    std::optional<std::string> sealed = stored->sealed;
    if (!sealed && stored->sealedPath) {
      try {
        sealed = readPinned(*stored->sealedPath);
      } catch (...) {
        sealed.reset();
      }
    }
    if (!sealed) return std::nullopt;
    std::optional<SyncRemoteValue> value =
        opened(reader_, *sealed, type, entityId, stored->blobRefs);
    if (!value) return std::nullopt;
    bool independent = false;
    if (const std::optional<CloudBasePair> pair = pairOf(); pair && pair->inc != stored->inc) {
      const std::optional<SyncRemoteValue> ancestor =
          opened(reader_, pair->ancestor, type, entityId, std::nullopt);
      independent = !ancestor || !CloudRemoteReader::sameContent(*ancestor, *value);
    }
    return CloudSibling{std::move(*value),  stored->inc, stored->ver, stored->sid,
                        std::move(*sealed), independent, true,        false};
  }
  const std::optional<CloudBasePair> pair = pairOf();
  if (!pair) return std::nullopt;
  std::optional<SyncRemoteValue> value =
      opened(reader_, pair->ancestor, type, entityId, std::nullopt);
  if (!value) return std::nullopt;
  return CloudSibling{std::move(*value), pair->inc, pair->ver, firstSid(*pair),
                      pair->ancestor,    false,     false,     false};
}

void CloudReconciler::precondition(Connection& c, const CloudEntityRef& entity,
                                   const std::optional<PairToken>& token) {
  const std::optional<CloudBasePair> pair = CloudSyncStore::basePair(c, entity);
  if (!pair && !token) return;
  if (pair && token && pair->systemFields == token->systemFields && pair->ver == token->ver &&
      pair->inc == token->inc && pair->ancestor == token->ancestor)
    return;
  throw CloudApplyRetry(std::string(pairMoved));
}

bool CloudReconciler::siblingStillCurrent(Connection& c, SyncEntityType type,
                                          const std::string& entityId,
                                          const CloudSibling& sibling) {
  const std::optional<CloudBasePair> pair =
      CloudSyncStore::basePair(c, {std::string(SyncWire::entityTypeName(type)), entityId});
  return !pair || pair->inc != sibling.lineage || sibling.ver >= pair->ver;
}

void CloudReconciler::consumeSiblings(
    Connection& c, const std::vector<std::pair<std::string, CloudSibling>>& siblings,
    PathBox& box) {
  for (const auto& [id, sibling] : siblings) {
    const CloudEntityRef entity{"attachment", id};
    const std::optional<CloudRemoteVersion> stored =
        CloudSyncStore::remoteVersion(c, entity.recordName());
    if (!stored || stored->inc != sibling.lineage || stored->ver != sibling.ver ||
        stored->sid != sibling.sid)
      throw CloudApplyRetry(std::string(attachmentMoved));
    CloudSyncStore::dropRemote(c, *stored, sibling.sealed);
    settleSends(c, entity);
    if (stored->sealedPath) box.append({*stored->sealedPath});
  }
}

void CloudReconciler::requireUnpublishedProtectedLibrary(Connection& c) {
  if (c.selectOne<bool>("SELECT enabled FROM sync_control WHERE id=1").value_or(false))
    throw CloudVaultConversionError();
  if (c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM note n WHERE n.isLocked=1 AND (\n"
                        "       EXISTS(SELECT 1 FROM ck_record r WHERE r.entityType='note' AND "
                        "r.entityId=n.id)\n"
                        "    OR EXISTS(SELECT 1 FROM ck_inflight f WHERE f.entityType='note' AND "
                        "f.entityId=n.id)\n"
                        "    OR EXISTS(SELECT 1 FROM ck_missing m WHERE m.entityType='note' AND "
                        "m.entityId=n.id)\n"
                        "    OR EXISTS(SELECT 1 FROM ck_remote x WHERE x.entityType='note' AND "
                        "x.entityId=n.id)))")
          .value_or(false))
    throw SyncNotePasswordError::differentVaults();
}

bool CloudReconciler::isUnpublishedNote(Connection& c, const std::string& noteId) {
  return c
      .selectOne<bool>(
          "SELECT NOT EXISTS(SELECT 1 FROM ck_record WHERE entityType='note' AND entityId=?)\n"
          "  AND NOT EXISTS(SELECT 1 FROM ck_inflight WHERE entityType='note' AND entityId=?)",
          noteId, noteId)
      .value_or(false);
}

std::optional<CloudSibling> CloudReconciler::parentHistory(const std::string& noteId) const {
  std::optional<CloudBasePair> pair;
  try {
    pair = store_.basePair({"note", noteId});
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
  if (!pair) return std::nullopt;
  std::optional<SyncRemoteValue> value =
      opened(reader_, pair->ancestor, SyncEntityType::note, noteId, std::nullopt);
  const bool unknown = !value;
  return CloudSibling{value ? std::move(*value) : SyncRemoteValue{SyncRemoteValue::Deleted{}},
                      pair->inc,
                      pair->ver,
                      firstSid(*pair),
                      pair->ancestor,
                      false,
                      false,
                      unknown};
}

bool CloudReconciler::parentHistoryStillCurrent(Connection& c, const std::string& noteId,
                                                const std::optional<CloudSibling>& sibling) {
  const std::optional<CloudBasePair> pair = CloudSyncStore::basePair(c, {"note", noteId});
  if (!pair) return !sibling;
  return sibling && sibling->lineage == pair->inc && sibling->ver == pair->ver &&
         sibling->sealed == pair->ancestor;
}

}  // namespace kivo
