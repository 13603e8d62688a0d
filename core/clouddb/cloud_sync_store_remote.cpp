// Fetched versions, their application, quarantine and missing records.

#include <algorithm>

#include "clouddb/cloud_sync_store.h"
#include "clouddb/cloud_sync_store_sql.h"
#include "db/statement.h"
#include "db/transaction.h"

namespace kivo {

using namespace cloud_store_detail;

namespace {

using Kind = CloudSyncStoreError::Kind;
using Paths = CloudSyncStore::Paths;
using Outcome = CloudStoreRemoteOutcome;

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::optional<std::string_view> waitingText(std::optional<CloudRemoteVersion::Waiting> waiting) {
  if (!waiting) return std::nullopt;
  return cloudWaitingName(*waiting);
}

CloudRemoteVersion remoteRow(const Statement& row) {
  CloudRemoteVersion version;
  version.recordName = row.column<std::string>("recordName");
  version.entity = {row.column<std::string>("entityType"), row.column<std::string>("entityId")};
  version.inc = row.column<std::string>("inc");
  version.incs = listColumn(row, "incs");
  version.ver = row.column<std::int64_t>("ver");
  version.sid = row.column<std::string>("sid");
  version.sids = listColumn(row, "sids");
  version.systemFields = bytesColumn(row, "systemFields");
  version.sealed = optionalBytesColumn(row, "sealed");
  version.sealedPath = row.column<std::optional<std::string>>("sealedPath");
  version.sealedSha256 = row.column<std::optional<std::string>>("sealedSha256");
  version.blobRefs = listColumn(row, "blobRefs");
  version.receivedAt = row.column<Timestamp>("receivedAt");
  const auto waiting = row.column<std::optional<std::string>>("waitingFor");
  if (waiting == "unlock")
    version.waitingFor = CloudRemoteVersion::Waiting::unlock;
  else if (waiting == "dependency")
    version.waitingFor = CloudRemoteVersion::Waiting::dependency;
  return version;
}

CloudQuarantineRow quarantineRowOf(const Statement& row) {
  CloudQuarantineRow entry;
  entry.recordName = row.column<std::string>("recordName");
  const auto type = row.column<std::optional<std::string>>("entityType");
  const auto id = row.column<std::optional<std::string>>("entityId");
  if (type && id) entry.entity = CloudEntityRef{*type, *id};
  entry.reason = row.column<std::string>("reason");
  entry.v = row.column<std::optional<std::int64_t>>("v");
  entry.rawFields = bytesColumn(row, "rawFields");
  const int assets = row.columnIndex("pinnedAssets");
  if (!row.isNull(assets))
    entry.pinnedAssets = CloudSyncStore::decodePinnedAssets(row.columnTextView(assets));
  entry.ignoredByUser = row.column<bool>("ignoredByUser");
  entry.attempts = row.column<std::int64_t>("attempts");
  return entry;
}

CloudMissingRow missingRowOf(const Statement& row) {
  return {{row.column<std::string>("entityType"), row.column<std::string>("entityId")},
          row.column<std::int64_t>("lastVer"),
          row.column<std::string>("lastInc"),
          row.column<std::string>("reason")};
}

// The paths a quarantine row pins; nullopt without a row.
std::optional<Paths> heldPaths(Connection& db, const std::string& recordName) {
  Statement row = db.prepare("SELECT pinnedAssets FROM ck_quarantine WHERE recordName=?");
  row.bindAll(recordName);
  if (!row.step()) return std::nullopt;
  Paths paths;
  if (!row.isNull(0))
    for (const CloudPinnedAsset& asset : CloudSyncStore::decodePinnedAssets(row.columnTextView(0)))
      paths.push_back(asset.path);
  return paths;
}

std::vector<std::string> quarantineNamesOf(Connection& db, const CloudEntityRef& entity) {
  std::vector<std::string> names;
  Statement rows =
      db.prepare("SELECT recordName FROM ck_quarantine WHERE entityType=? AND entityId=?");
  rows.bindAll(entity.entityType, entity.entityId);
  while (rows.step()) names.push_back(rows.columnText(0));
  return names;
}

void requireNoRegress(const CloudRemoteVersion& version, const std::optional<CloudBasePair>& pair) {
  if (pair && pair->inc == version.inc && pair->ver > version.ver)
    throw CloudSyncStoreError::of(Kind::wouldRegressPair, version.recordName);
}

// Writes the version as the entity's pair, with the incarnations it retires, and removes the
// stored row of exactly that version: a newer one that replaced it stays.
void adoptAsPair(Connection& db, const CloudRemoteVersion& version,
                 const std::optional<CloudBasePair>& pair, const std::string& ancestor,
                 const CloudSyncStore::Boundary* boundary) {
  std::vector<std::string> retired;
  if (pair && pair->inc != version.inc) {
    retired.push_back(pair->inc);
    retired.insert(retired.end(), pair->supersededIncs.begin(), pair->supersededIncs.end());
    retired.insert(retired.end(), version.incs.begin(), version.incs.end());
  } else if (pair) {
    retired = pair->supersededIncs;
  } else {
    retired = version.incs;
  }
  CloudSyncStore::upsertBasePair(
      db, {version.entity, version.systemFields, ancestor, version.ver, version.inc,
           CloudSyncStore::supersededList(retired, 8, version.inc), version.sids});
  if (boundary) (*boundary)("recordApplied.afterPair");
  db.execute("DELETE FROM ck_remote WHERE recordName=? AND inc=? AND ver=? AND sid=?",
             version.recordName, version.inc, version.ver, version.sid);
}

}  // namespace

// ---- Fetched versions -------------------------------------------------------------------------

CloudStoreRemoteOutcome CloudSyncStore::storeRemote(Connection& db,
                                                    std::optional<std::int64_t> accountGeneration,
                                                    const CloudRemoteVersion& version,
                                                    CloudDelivery delivery) const {
  requireUnfenced(db);
  if (accountGeneration) requireGeneration(db, *accountGeneration);
  const bool incremental = delivery == CloudDelivery::incremental;
  const std::optional<CloudBasePair> pair = basePair(db, version.entity);
  const std::optional<CloudRemoteVersion> stored = remoteVersion(db, version.recordName);

  bool divergent = false;
  if (pair) {
    if (pair->inc != version.inc) {
      if (incremental && contains(pair->supersededIncs, version.inc))
        return Outcome::of(Outcome::Kind::ignoredSupersededIncarnation);
    } else if (version.ver < pair->ver) {
      return Outcome::of(Outcome::Kind::ignoredStale);
    } else if (version.ver == pair->ver) {
      const bool sameContent =
          version.sealed
              ? *version.sealed == pair->ancestor
              : version.sealedSha256 && *version.sealedSha256 == sha256Hex(pair->ancestor);
      if (sameContent && version.systemFields == pair->systemFields)
        return Outcome::of(Outcome::Kind::echo);
      divergent = !sameContent;
    }
  }
  if (!divergent && stored) {
    if (stored->inc == version.inc) {
      if (version.ver < stored->ver) return Outcome::of(Outcome::Kind::ignoredStale);
      if (version.ver == stored->ver) {
        const auto mine = contentDigest(version);
        const auto theirs = contentDigest(*stored);
        if (version.sid == stored->sid && mine && theirs && *mine == *theirs)
          return Outcome::of(Outcome::Kind::echo);
        divergent = true;
      }
    } else if (incremental && contains(stored->incs, version.inc)) {
      return Outcome::of(Outcome::Kind::ignoredSupersededIncarnation);
    }
  }
  if (divergent) {
    Outcome outcome = Outcome::of(Outcome::Kind::quarantinedDivergent);
    outcome.obsoletePinnedPaths = upsertQuarantine(
        db, {version.recordName, "divergent-version", std::nullopt, version.rawFields},
        version.pinnedAssets, clock_());
    return outcome;
  }
  if (version.sealedPath) requirePathsUnused(db, {*version.sealedPath}, version.recordName);
  db.execute(
      "INSERT INTO ck_remote(recordName,entityType,entityId,inc,incs,ver,sid,sids,systemFields,"
      "sealed,sealedPath,sealedSha256,blobRefs,receivedAt,waitingFor) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(recordName) DO UPDATE SET "
      "entityType=excluded.entityType, entityId=excluded.entityId, inc=excluded.inc, "
      "incs=excluded.incs, ver=excluded.ver, sid=excluded.sid, sids=excluded.sids, "
      "systemFields=excluded.systemFields, sealed=excluded.sealed, sealedPath=excluded.sealedPath, "
      "sealedSha256=excluded.sealedSha256, blobRefs=excluded.blobRefs, "
      "receivedAt=excluded.receivedAt, waitingFor=excluded.waitingFor",
      version.recordName, version.entity.entityType, version.entity.entityId, version.inc,
      encodeStringList(version.incs), version.ver, version.sid, encodeStringList(version.sids),
      blob(version.systemFields), optionalBlob(version.sealed), version.sealedPath,
      version.sealedSha256, encodeStringList(version.blobRefs), version.receivedAt,
      waitingText(version.waitingFor));
  return Outcome::of(Outcome::Kind::stored);
}

CloudStoreRemoteOutcome CloudSyncStore::storeRemote(std::optional<std::int64_t> accountGeneration,
                                                    const CloudRemoteVersion& version,
                                                    CloudDelivery delivery) const {
  return database_.write(
      [&](Connection& db) { return storeRemote(db, accountGeneration, version, delivery); });
}

std::vector<CloudRemoteVersion> CloudSyncStore::allRemote(Connection& db) {
  std::vector<CloudRemoteVersion> versions;
  Statement rows = db.prepare("SELECT * FROM ck_remote ORDER BY recordName");
  while (rows.step()) versions.push_back(remoteRow(rows));
  return versions;
}

std::vector<CloudRemoteVersion> CloudSyncStore::allRemote() const {
  return database_.read([](Connection& db) { return allRemote(db); });
}

std::optional<CloudRemoteVersion> CloudSyncStore::remoteVersion(Connection& db,
                                                                const std::string& recordName) {
  Statement row = db.prepare("SELECT * FROM ck_remote WHERE recordName=?");
  row.bindAll(recordName);
  if (!row.step()) return std::nullopt;
  return remoteRow(row);
}

std::optional<CloudRemoteVersion> CloudSyncStore::remoteVersion(
    const std::string& recordName) const {
  return database_.read([&](Connection& db) { return remoteVersion(db, recordName); });
}

bool CloudSyncStore::hasRemote(Connection& db, const CloudEntityRef& entity) {
  return db
      .selectOne<bool>("SELECT EXISTS(SELECT 1 FROM ck_remote WHERE entityType=? AND entityId=?)",
                       entity.entityType, entity.entityId)
      .value_or(false);
}

bool CloudSyncStore::hasRemote(const CloudEntityRef& entity) const {
  return database_.read([&](Connection& db) { return hasRemote(db, entity); });
}

std::set<std::string> CloudSyncStore::waitingBlobHashes() const {
  return database_.read([](Connection& db) {
    std::set<std::string> hashes;
    Statement rows =
        db.prepare("SELECT DISTINCT b.value FROM ck_remote r, json_each(r.blobRefs) b");
    while (rows.step()) hashes.insert(rows.columnText(0));
    return hashes;
  });
}

void CloudSyncStore::setRemoteWaiting(std::optional<CloudRemoteVersion::Waiting> waiting,
                                      const std::string& recordName) const {
  database_.write([&](Connection& db) {
    db.execute("UPDATE ck_remote SET waitingFor=? WHERE recordName=?", waitingText(waiting),
               recordName);
  });
}

Paths CloudSyncStore::recordApplied(Connection& db, std::int64_t accountGeneration,
                                    const CloudRemoteVersion& version, bool resolvingQuarantine,
                                    const std::optional<std::string>& expectedRawFields,
                                    const LibraryWrite& applyToLibrary,
                                    const std::string& ancestor) const {
  requireGeneration(db, accountGeneration);
  requireUnfenced(db);
  // A caller that catches a failure and goes on in its write finds nothing of this apply.
  Savepoint savepoint(db);
  Paths candidates;
  if (isQuarantined(db, version.entity)) {
    if (!resolvingQuarantine) throw CloudSyncStoreError::of(Kind::entityFenced, version.recordName);
    if (expectedRawFields) {
      Statement row = db.prepare("SELECT rawFields FROM ck_quarantine WHERE recordName=?");
      row.bindAll(version.recordName);
      if (!row.step() || bytesColumn(row, "rawFields") != *expectedRawFields)
        throw CloudSyncStoreError::of(Kind::quarantineChanged, version.recordName);
    }
    // Candidates are judged once the version's own row is gone too.
    for (const std::string& name : quarantineNamesOf(db, version.entity)) {
      const Paths held = heldPaths(db, name).value_or(Paths{});
      candidates.insert(candidates.end(), held.begin(), held.end());
      db.execute("DELETE FROM ck_quarantine WHERE recordName=?", name);
    }
  }
  const std::optional<CloudBasePair> pair = basePair(db, version.entity);
  requireNoRegress(version, pair);
  applyToLibrary(db);
  boundary_("recordApplied.afterLibraryWrite");
  adoptAsPair(db, version, pair, ancestor, &boundary_);
  Paths freed = unreferencedPaths(db, candidates);
  savepoint.release();
  return freed;
}

Paths CloudSyncStore::recordApplied(std::int64_t accountGeneration,
                                    const CloudRemoteVersion& version, bool resolvingQuarantine,
                                    const std::optional<std::string>& expectedRawFields,
                                    const LibraryWrite& applyToLibrary,
                                    const std::string& ancestor) const {
  return database_.write([&](Connection& db) {
    return recordApplied(db, accountGeneration, version, resolvingQuarantine, expectedRawFields,
                         applyToLibrary, ancestor);
  });
}

void CloudSyncStore::dropRemote(Connection& db, const CloudRemoteVersion& version,
                                const std::string& ancestor) {
  requireUnfenced(db);
  if (isQuarantined(db, version.entity))
    throw CloudSyncStoreError::of(Kind::entityFenced, version.recordName);
  const std::optional<CloudBasePair> pair = basePair(db, version.entity);
  requireNoRegress(version, pair);
  Savepoint savepoint(db);
  adoptAsPair(db, version, pair, ancestor, nullptr);
  savepoint.release();
}

void CloudSyncStore::setWaitingFor(Connection& db, std::int64_t accountGeneration,
                                   std::optional<CloudRemoteVersion::Waiting> waiting,
                                   const CloudRemoteVersion& version) {
  requireUnfenced(db);
  requireGeneration(db, accountGeneration);
  db.execute("UPDATE ck_remote SET waitingFor=? WHERE recordName=? AND inc=? AND ver=? AND sid=?",
             waitingText(waiting), version.recordName, version.inc, version.ver, version.sid);
}

Paths CloudSyncStore::deleteRemoteRow(Connection& db, std::int64_t accountGeneration,
                                      const CloudRemoteVersion& version) {
  requireUnfenced(db);
  requireGeneration(db, accountGeneration);
  std::optional<std::string> sealedPath;
  {
    Statement row = db.prepare(
        "SELECT sealedPath FROM ck_remote WHERE recordName=? AND inc=? AND ver=? AND sid=?");
    row.bindAll(version.recordName, version.inc, version.ver, version.sid);
    if (!row.step()) return {};
    sealedPath = row.column<std::optional<std::string>>(0);
  }
  db.execute("DELETE FROM ck_remote WHERE recordName=? AND inc=? AND ver=? AND sid=?",
             version.recordName, version.inc, version.ver, version.sid);
  if (!sealedPath) return {};
  return unreferencedPaths(db, {*sealedPath});
}

Paths CloudSyncStore::settleRemote(Connection& db, std::int64_t accountGeneration,
                                   const CloudRemoteVersion& version, std::int64_t sealedSize,
                                   const std::string& reason) const {
  requireUnfenced(db);
  requireGeneration(db, accountGeneration);
  const std::optional<CloudRemoteVersion> stored = remoteVersion(db, version.recordName);
  if (!stored || stored->inc != version.inc || stored->ver != version.ver ||
      stored->sid != version.sid)
    return {};
  CloudRecord record;
  record.name = stored->recordName;
  record.type = CloudRecordType::entity;
  record.systemFields = stored->systemFields;
  record.fields = {{"v", CloudValue::integer(1)},
                   {"etype", CloudValue::string(stored->entity.entityType)},
                   {"eid", CloudValue::string(stored->entity.entityId)},
                   {"inc", CloudValue::string(stored->inc)},
                   {"incs", CloudValue::strings(stored->incs)},
                   {"ver", CloudValue::integer(stored->ver)},
                   {"sid", CloudValue::string(stored->sid)},
                   {"sids", CloudValue::strings(stored->sids)},
                   {"blobs", CloudValue::strings(stored->blobRefs)}};
  if (stored->sealed) record.fields["cipher"] = CloudValue::bytes(*stored->sealed);
  const std::string rawFields = CloudRecord::rawFieldsJSON(record);
  std::vector<CloudPinnedAsset> assets;
  if (stored->sealedPath && stored->sealedSha256)
    assets.push_back({"cipherAsset", *stored->sealedPath, sealedSize, *stored->sealedSha256});
  Savepoint savepoint(db);
  Paths freed = upsertQuarantine(db, {stored->recordName, reason, 1, rawFields}, assets, clock_());
  db.execute("DELETE FROM ck_remote WHERE recordName=? AND inc=? AND ver=? AND sid=?",
             stored->recordName, stored->inc, stored->ver, stored->sid);
  savepoint.release();
  return freed;
}

Paths CloudSyncStore::quarantinedFields(Connection& db, std::int64_t accountGeneration,
                                        const std::string& recordName,
                                        const std::string& rawFields) {
  requireUnfenced(db);
  requireGeneration(db, accountGeneration);
  {
    Statement row = db.prepare("SELECT rawFields FROM ck_quarantine WHERE recordName=?");
    row.bindAll(recordName);
    if (!row.step() || bytesColumn(row, "rawFields") != rawFields) return {};
  }
  return releaseQuarantine(db, recordName);
}

// ---- Quarantine ---------------------------------------------------------------------------------

bool CloudSyncStore::isKeptApart(Connection& db, const CloudEntityRef& entity) {
  return db
      .selectOne<bool>(
          "SELECT EXISTS(SELECT 1 FROM ck_quarantine WHERE entityType=? AND entityId=? AND "
          "ignoredByUser=1 AND reason=?)",
          entity.entityType, entity.entityId, std::string(keptApart))
      .value_or(false);
}

std::optional<std::string> CloudSyncStore::setAsideReason(Connection& db,
                                                          const std::string& recordName) {
  return db.selectOne<std::string>(
      "SELECT reason FROM ck_quarantine WHERE recordName=? AND ignoredByUser=1", recordName);
}

std::optional<std::string> CloudSyncStore::setAsideReason(const std::string& recordName) const {
  return database_.read([&](Connection& db) { return setAsideReason(db, recordName); });
}

bool CloudSyncStore::isQuarantined(Connection& db, const CloudEntityRef& entity) {
  return db
      .selectOne<bool>(
          "SELECT EXISTS(SELECT 1 FROM ck_quarantine WHERE entityType=? AND entityId=? AND "
          "ignoredByUser=0)",
          entity.entityType, entity.entityId)
      .value_or(false);
}

bool CloudSyncStore::isQuarantined(const CloudEntityRef& entity) const {
  return database_.read([&](Connection& db) { return isQuarantined(db, entity); });
}

std::set<std::string> CloudSyncStore::quarantinedRecordNames(Connection& db) {
  std::set<std::string> names;
  Statement rows = db.prepare("SELECT recordName FROM ck_quarantine");
  while (rows.step()) names.insert(rows.columnText(0));
  return names;
}

std::optional<CloudQuarantineRow> CloudSyncStore::quarantineRow(Connection& db,
                                                                const std::string& recordName) {
  Statement row = db.prepare("SELECT * FROM ck_quarantine WHERE recordName=?");
  row.bindAll(recordName);
  if (!row.step()) return std::nullopt;
  return quarantineRowOf(row);
}

Paths CloudSyncStore::quarantineRecord(Connection& db,
                                       std::optional<std::int64_t> accountGeneration,
                                       const CloudQuarantineRecord& record,
                                       const std::vector<CloudPinnedAsset>& pinnedAssets) const {
  requireUnfenced(db);
  if (accountGeneration) requireGeneration(db, *accountGeneration);
  return upsertQuarantine(db, record, pinnedAssets, clock_());
}

Paths CloudSyncStore::quarantineRecord(std::optional<std::int64_t> accountGeneration,
                                       const CloudQuarantineRecord& record,
                                       const std::vector<CloudPinnedAsset>& pinnedAssets) const {
  return database_.write([&](Connection& db) {
    return quarantineRecord(db, accountGeneration, record, pinnedAssets);
  });
}

Paths CloudSyncStore::upsertQuarantine(Connection& db, const CloudQuarantineRecord& record,
                                       const std::vector<CloudPinnedAsset>& pinnedAssets,
                                       Timestamp firstSeen) {
  const std::optional<CloudEntityRef> entity = parseEntityRecordName(record.recordName);
  Paths claimed;
  for (const CloudPinnedAsset& asset : pinnedAssets) claimed.push_back(asset.path);
  requirePathsUnused(db, claimed, record.recordName);
  const Paths before = heldPaths(db, record.recordName).value_or(Paths{});
  std::optional<std::string> type, id;
  if (entity) {
    type = entity->entityType;
    id = entity->entityId;
  }
  // The same raw fields again keep the user's choice and count one more attempt; other raw
  // fields make the row active again.
  db.execute(
      "INSERT INTO ck_quarantine(recordName,entityType,entityId,reason,v,rawFields,pinnedAssets,"
      "ignoredByUser,firstSeen,attempts) VALUES(?,?,?,?,?,?,?,0,?,0) ON CONFLICT(recordName) DO "
      "UPDATE SET ignoredByUser = CASE WHEN ck_quarantine.rawFields = excluded.rawFields THEN "
      "ck_quarantine.ignoredByUser ELSE 0 END, attempts = CASE WHEN ck_quarantine.rawFields = "
      "excluded.rawFields THEN ck_quarantine.attempts + 1 ELSE 0 END, reason=excluded.reason, "
      "v=excluded.v, rawFields=excluded.rawFields, pinnedAssets=excluded.pinnedAssets",
      record.recordName, type, id, record.reason, record.v, blob(record.rawFields),
      encodePinnedAssets(pinnedAssets), firstSeen);
  Paths dropped;
  for (const std::string& path : before)
    if (!contains(claimed, path)) dropped.push_back(path);
  return unreferencedPaths(db, dropped);
}

std::vector<CloudQuarantineRow> CloudSyncStore::allQuarantined(Connection& db) {
  std::vector<CloudQuarantineRow> rows;
  Statement statement = db.prepare("SELECT * FROM ck_quarantine ORDER BY recordName");
  while (statement.step()) rows.push_back(quarantineRowOf(statement));
  return rows;
}

std::vector<CloudQuarantineRow> CloudSyncStore::allQuarantined() const {
  return database_.read([](Connection& db) { return allQuarantined(db); });
}

Paths CloudSyncStore::ignoreQuarantined(Connection& db, const std::string& recordName) {
  const std::optional<Paths> held = heldPaths(db, recordName);
  if (!held) return {};
  db.execute("UPDATE ck_quarantine SET ignoredByUser=1, pinnedAssets='[]' WHERE recordName=?",
             recordName);
  return unreferencedPaths(db, *held);
}

Paths CloudSyncStore::ignoreQuarantined(const std::string& recordName) const {
  return database_.write([&](Connection& db) { return ignoreQuarantined(db, recordName); });
}

Paths CloudSyncStore::releaseQuarantine(Connection& db, const std::string& recordName) {
  const Paths held = heldPaths(db, recordName).value_or(Paths{});
  db.execute("DELETE FROM ck_quarantine WHERE recordName=?", recordName);
  return unreferencedPaths(db, held);
}

Paths CloudSyncStore::releaseQuarantine(const std::string& recordName) const {
  return database_.write([&](Connection& db) { return releaseQuarantine(db, recordName); });
}

Paths CloudSyncStore::releaseQuarantineOfEntity(Connection& db, const CloudEntityRef& entity) {
  Savepoint savepoint(db);
  Paths freed;
  for (const std::string& name : quarantineNamesOf(db, entity)) {
    const Paths paths = releaseQuarantine(db, name);
    freed.insert(freed.end(), paths.begin(), paths.end());
  }
  savepoint.release();
  return freed;
}

void CloudSyncStore::requirePathsUnused(Connection& db, const Paths& paths,
                                        const std::string& recordName) {
  for (const std::string& path : paths) {
    if (db.selectOne<bool>(
              "SELECT EXISTS(SELECT 1 FROM ck_remote WHERE sealedPath=? AND recordName<>?) OR "
              "EXISTS(SELECT 1 FROM ck_quarantine q, json_each(q.pinnedAssets) j WHERE "
              "json_extract(j.value,'$.path')=? AND q.recordName<>?)",
              path, recordName, path, recordName)
            .value_or(false))
      throw CloudSyncStoreError::of(Kind::pinnedPathReused, path);
  }
}

Paths CloudSyncStore::unreferencedPaths(Connection& db, const Paths& paths) {
  Paths free;
  for (const std::string& path : paths)
    if (!isPathReferenced(db, path)) free.push_back(path);
  return free;
}

bool CloudSyncStore::isPathReferenced(Connection& db, const std::string& path) {
  return db
      .selectOne<bool>(
          "SELECT EXISTS(SELECT 1 FROM ck_remote WHERE sealedPath=?) OR EXISTS(SELECT 1 FROM "
          "ck_quarantine q, json_each(q.pinnedAssets) j WHERE "
          "json_extract(j.value,'$.path')=?)",
          path, path)
      .value_or(false);
}

// ---- Missing records ----------------------------------------------------------------------------

std::optional<CloudMissingRow> CloudSyncStore::missingRow(Connection& db,
                                                          const CloudEntityRef& entity) {
  Statement row = db.prepare("SELECT * FROM ck_missing WHERE entityType=? AND entityId=?");
  row.bindAll(entity.entityType, entity.entityId);
  if (!row.step()) return std::nullopt;
  return missingRowOf(row);
}

std::optional<CloudMissingRow> CloudSyncStore::missingRow(const CloudEntityRef& entity) const {
  return database_.read([&](Connection& db) { return missingRow(db, entity); });
}

bool CloudSyncStore::isMissing(Connection& db, const CloudEntityRef& entity) {
  return missingRow(db, entity).has_value();
}

void CloudSyncStore::recordMissing(Connection& db, std::optional<std::int64_t> accountGeneration,
                                   const CloudEntityRef& entity, const std::string& reason) const {
  requireUnfenced(db);
  if (accountGeneration) requireGeneration(db, *accountGeneration);
  const std::optional<CloudBasePair> pair = basePair(db, entity);
  // An entity this library never agreed on with the cloud cannot go missing from it.
  if (!pair) throw CloudSyncStoreError::of(Kind::noBasePair, entity.recordName());
  db.execute(
      "INSERT INTO ck_missing(entityType,entityId,lastVer,lastInc,detectedAt,reason) "
      "VALUES(?,?,?,?,?,?) ON CONFLICT(entityType,entityId) DO UPDATE SET reason=excluded.reason",
      entity.entityType, entity.entityId, pair->ver, pair->inc, clock_(), reason);
}

void CloudSyncStore::recordMissing(std::optional<std::int64_t> accountGeneration,
                                   const CloudEntityRef& entity, const std::string& reason) const {
  database_.write([&](Connection& db) { recordMissing(db, accountGeneration, entity, reason); });
}

std::vector<CloudMissingRow> CloudSyncStore::allMissing(Connection& db) {
  std::vector<CloudMissingRow> rows;
  Statement statement = db.prepare("SELECT * FROM ck_missing ORDER BY entityType, entityId");
  while (statement.step()) rows.push_back(missingRowOf(statement));
  return rows;
}

std::vector<CloudMissingRow> CloudSyncStore::allMissing() const {
  return database_.read([](Connection& db) { return allMissing(db); });
}

void CloudSyncStore::clearMissing(const CloudEntityRef& entity) const {
  database_.write([&](Connection& db) {
    db.execute("DELETE FROM ck_missing WHERE entityType=? AND entityId=?", entity.entityType,
               entity.entityId);
  });
}

CloudIncarnationPlan CloudSyncStore::planIncarnation(const CloudEntityRef& entity,
                                                     const std::string& newInc) const {
  return database_.read([&](Connection& db) {
    if (isQuarantined(db, entity))
      throw CloudSyncStoreError::of(Kind::entityFenced, entity.recordName());
    const std::optional<CloudMissingRow> missing = missingRow(db, entity);
    const std::optional<CloudBasePair> pair = basePair(db, entity);
    if (!missing || !pair) throw CloudSyncStoreError::of(Kind::noBasePair, entity.recordName());
    if (newInc == missing->lastInc || newInc == pair->inc || contains(pair->supersededIncs, newInc))
      throw CloudSyncStoreError::of(Kind::incarnationReused, newInc);
    std::vector<std::string> retired{pair->inc};
    retired.insert(retired.end(), pair->supersededIncs.begin(), pair->supersededIncs.end());
    return CloudIncarnationPlan{newInc, supersededList(retired, 4, newInc)};
  });
}

bool CloudSyncStore::hasFreshIncarnationSend(Connection& db, const CloudEntityRef& entity) {
  return db
      .selectOne<bool>(
          "SELECT EXISTS(SELECT 1 FROM ck_inflight f JOIN ck_record r ON "
          "r.entityType=f.entityType AND r.entityId=f.entityId WHERE f.entityType=? AND "
          "f.entityId=? AND f.inc<>r.inc AND f.baseSystemFields IS NULL)",
          entity.entityType, entity.entityId)
      .value_or(false);
}

}  // namespace kivo
