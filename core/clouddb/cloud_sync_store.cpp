#include "clouddb/cloud_sync_store.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "clouddb/cloud_sync_store_sql.h"
#include "crypto/digest.h"
#include "db/statement.h"
#include "db/transaction.h"
#include "foundation/utf8.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using namespace cloud_store_detail;

namespace {

using Kind = CloudSyncStoreError::Kind;

std::pair<std::string_view, std::optional<std::string_view>> zoneTexts(
    const CloudZoneState& state) {
  switch (state.kind) {
    case CloudZoneState::Kind::created:
      return {"created", std::nullopt};
    case CloudZoneState::Kind::removed:
      return {"removed", zoneRemovalName(state.reason)};
    case CloudZoneState::Kind::unknown:
      break;
  }
  return {"unknown", std::nullopt};
}

CloudInflight::State inflightState(std::string_view text) {
  if (text == "prepared") return CloudInflight::State::prepared;
  if (text == "sending") return CloudInflight::State::sending;
  return CloudInflight::State::unknown;
}

CloudInflight inflightRow(const Statement& row) {
  CloudInflight send;
  send.entity = {row.column<std::string>("entityType"), row.column<std::string>("entityId")};
  send.localId = row.column<std::string>("localId");
  send.generation = row.column<std::int64_t>("generation");
  send.attemptId = row.column<std::string>("attemptId");
  send.baseSystemFields = optionalBytesColumn(row, "baseSystemFields");
  send.baseAncestor = optionalBytesColumn(row, "baseAncestor");
  send.baseVer = row.column<std::int64_t>("baseVer");
  send.inc = row.column<std::string>("inc");
  send.sealed = bytesColumn(row, "sealed");
  send.blobRefs = listColumn(row, "blobRefs");
  send.state = inflightState(row.column<std::string>("state"));
  send.accountGeneration = row.column<std::int64_t>("generationOfAccount");
  send.preparedAt = row.column<Timestamp>("preparedAt");
  send.sids = listColumn(row, "sids");
  return send;
}

// Whether the entity's pair moved past the base the send was prepared against.
bool pairHasAdvanced(const CloudBasePair& pair, const CloudInflight& send) {
  // A first save of its incarnation only clashes with a save of the same incarnation.
  if (!send.baseSystemFields) return pair.inc == send.inc;
  return pair.systemFields != *send.baseSystemFields || pair.ver != send.baseVer ||
         pair.inc != send.inc || !send.baseAncestor || pair.ancestor != *send.baseAncestor;
}

}  // namespace

namespace cloud_store_detail {

Bytes blob(std::string_view bytes) { return Bytes(bytes.begin(), bytes.end()); }

std::optional<Bytes> optionalBlob(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return blob(*bytes);
}

std::string bytesColumn(const Statement& row, std::string_view name) {
  const Bytes bytes = row.column<Bytes>(name);
  return std::string(bytes.begin(), bytes.end());
}

std::optional<std::string> optionalBytesColumn(const Statement& row, std::string_view name) {
  if (row.isNull(row.columnIndex(name))) return std::nullopt;
  return bytesColumn(row, name);
}

std::vector<std::string> listColumn(const Statement& row, std::string_view name) {
  const int index = row.columnIndex(name);
  if (row.isNull(index)) return {};
  return CloudSyncStore::decodeStringList(row.columnTextView(index));
}

void requireUnfenced(Connection& db) {
  if (CloudSyncStore::readFenced(db)) throw CloudSyncStoreError::accountFenced();
}

void requireGeneration(Connection& db, std::int64_t given) {
  const std::int64_t stored = CloudSyncStore::readGeneration(db);
  if (stored != given) throw CloudSyncStoreError::staleAccountGeneration(stored, given);
}

}  // namespace cloud_store_detail

std::string_view cloudInflightStateName(CloudInflight::State state) noexcept {
  switch (state) {
    case CloudInflight::State::prepared:
      return "prepared";
    case CloudInflight::State::sending:
      return "sending";
    case CloudInflight::State::unknown:
      break;
  }
  return "unknown";
}

std::string_view cloudWaitingName(CloudRemoteVersion::Waiting waiting) noexcept {
  return waiting == CloudRemoteVersion::Waiting::unlock ? "unlock" : "dependency";
}

CloudSyncStore::CloudSyncStore(AppDatabase database)
    : CloudSyncStore(
          std::move(database), [](std::string_view) {},
          [] { return std::chrono::system_clock::now(); }) {}

CloudSyncStore::CloudSyncStore(AppDatabase database, Boundary boundary, Clock clock)
    : database_(std::move(database)), boundary_(std::move(boundary)), clock_(std::move(clock)) {}

// ---- Codecs and names ---------------------------------------------------------------------

std::string CloudSyncStore::encodeStringList(const std::vector<std::string>& list) {
  try {
    return makeSyncJSONEncoder().encode(nlohmann::json(list));
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

std::vector<std::string> CloudSyncStore::decodeStringList(std::optional<std::string_view> text) {
  if (!text) return {};
  const nlohmann::json json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_array()) return {};
  std::vector<std::string> list;
  list.reserve(json.size());
  for (const nlohmann::json& element : json) {
    if (!element.is_string()) return {};
    list.push_back(element.get<std::string>());
  }
  return list;
}

std::string CloudSyncStore::encodePinnedAssets(const std::vector<CloudPinnedAsset>& assets) {
  nlohmann::json list = nlohmann::json::array();
  for (const CloudPinnedAsset& asset : assets)
    list.push_back({{"field", asset.field},
                    {"path", asset.path},
                    {"sha256", asset.sha256},
                    {"size", asset.size}});
  try {
    return makeSyncJSONEncoder().encode(list);
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

std::vector<CloudPinnedAsset> CloudSyncStore::decodePinnedAssets(
    std::optional<std::string_view> text) {
  if (!text) return {};
  const nlohmann::json json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_array()) return {};
  std::vector<CloudPinnedAsset> assets;
  for (const nlohmann::json& element : json) {
    if (!element.is_object()) return {};
    const auto field = element.find("field");
    const auto path = element.find("path");
    const auto size = element.find("size");
    const auto sha = element.find("sha256");
    if (field == element.end() || !field->is_string() || path == element.end() ||
        !path->is_string() || size == element.end() || !size->is_number_integer() ||
        sha == element.end() || !sha->is_string())
      return {};
    assets.push_back({field->get<std::string>(), path->get<std::string>(),
                      size->get<std::int64_t>(), sha->get<std::string>()});
  }
  return assets;
}

std::optional<CloudEntityRef> CloudSyncStore::parseEntityRecordName(std::string_view name) {
  if (!name.starts_with("e.")) return std::nullopt;
  const std::string_view rest = name.substr(2);
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  return CloudEntityRef{std::string(rest.substr(0, dot)), std::string(rest.substr(dot + 1))};
}

std::vector<std::string> CloudSyncStore::supersededList(const std::vector<std::string>& list,
                                                        std::size_t limit,
                                                        const std::optional<std::string>& exclude) {
  std::vector<std::string> kept;
  for (const std::string& id : list) {
    if (kept.size() >= limit) break;
    if (exclude && id == *exclude) continue;
    if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    kept.push_back(id);
  }
  return kept;
}

std::string CloudSyncStore::sanitizeFileComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const detail::Utf8Scalar scalar = detail::decodeUtf8(text, i);
    const bool valid =
        scalar.value != 0xFFFD || (scalar.length == 3 && text.substr(i, 3) == "\xEF\xBF\xBD");
    if (valid && (scalar.value == '.' || scalar.value == '-' ||
                  u_isalnum(static_cast<UChar32>(scalar.value))))
      out.append(text.substr(i, scalar.length));
    else
      out.push_back('_');
    i += scalar.length;
  }
  // Kept as it is, "", "." or ".." would name the pin folder itself or the one above it.
  if (out.find_first_not_of('.') == std::string::npos) return "_";
  return out;
}

std::optional<std::string> CloudSyncStore::contentDigest(const CloudRemoteVersion& version) {
  std::string payload;
  if (version.sealedSha256)
    payload = *version.sealedSha256;
  else if (version.sealed)
    payload = kivo::sha256Hex(*version.sealed);
  else
    return std::nullopt;
  const nlohmann::json envelope = {{"payload", payload},  {"blobRefs", version.blobRefs},
                                   {"inc", version.inc},  {"incs", version.incs},
                                   {"ver", version.ver},  {"sid", version.sid},
                                   {"sids", version.sids}};
  return kivo::sha256Hex(makeSyncJSONEncoder().encode(envelope));
}

std::string CloudSyncStore::sha256Hex(std::string_view bytes) { return kivo::sha256Hex(bytes); }

// ---- State row, binding, fence and engine state --------------------------------------------

std::int64_t CloudSyncStore::readGeneration(Connection& db) {
  return db.selectOne<std::int64_t>("SELECT generation FROM ck_state WHERE id=1").value_or(0);
}

SyncBackend CloudSyncStore::readBackend(Connection& db) {
  const auto name = db.selectOne<std::string>("SELECT backend FROM sync_control WHERE id=1");
  if (!name) return SyncBackend::none;
  return syncBackend(*name).value_or(SyncBackend::none);
}

bool CloudSyncStore::readFenced(Connection& db) {
  return db.selectOne<bool>("SELECT fenced FROM ck_state WHERE id=1").value_or(false);
}

void CloudSyncStore::writeFenced(Connection& db) { setFenced(db, true); }

void CloudSyncStore::setFenced(Connection& db, bool value) {
  db.execute("UPDATE ck_state SET fenced=? WHERE id=1", value);
}

std::int64_t CloudSyncStore::bumpGeneration(Connection& db) {
  db.execute("UPDATE ck_state SET generation=generation+1 WHERE id=1");
  return readGeneration(db);
}

std::int64_t CloudSyncStore::bindAccount(Connection& db, const std::string& accountId,
                                         const std::string& containerId,
                                         const std::string& zoneName,
                                         const std::string& cloudUserHash) {
  std::optional<std::string> backend;
  std::optional<std::string> storedAccount;
  {
    Statement row = db.prepare("SELECT backend, accountId FROM sync_control WHERE id=1");
    if (row.step()) {
      backend = row.column<std::optional<std::string>>(0);
      storedAccount = row.column<std::optional<std::string>>(1);
    }
  }
  const SyncBackend bound =
      backend ? syncBackend(*backend).value_or(SyncBackend::none) : SyncBackend::none;
  if (bound == SyncBackend::cloudkit) {
    if (storedAccount == accountId) return readGeneration(db);
    throw CloudSyncStoreError::accountConflict();
  }
  // An account id without a backend is the sync service's enrollment.
  if (bound == SyncBackend::cloudflare || storedAccount)
    throw CloudSyncStoreError::backendConflict(SyncBackend::cloudflare);
  Savepoint savepoint(db);
  db.execute("UPDATE sync_control SET backend='cloudkit', accountId=? WHERE id=1", accountId);
  db.execute(
      "UPDATE ck_state SET containerId=?, zoneName=?, accountId=?, cloudUserHash=?, "
      "generation=generation+1 WHERE id=1",
      containerId, zoneName, accountId, cloudUserHash);
  savepoint.release();
  return readGeneration(db);
}

void CloudSyncStore::saveEngineState(Connection& db, std::int64_t accountGeneration,
                                     const std::string& state) {
  requireGeneration(db, accountGeneration);
  requireUnfenced(db);
  db.execute("UPDATE ck_state SET engineState=? WHERE id=1", blob(state));
}

void CloudSyncStore::clearEngineState(Connection& db) {
  db.execute("UPDATE ck_state SET engineState=NULL WHERE id=1");
}

SyncBackend CloudSyncStore::readBackend() const {
  return database_.read([](Connection& db) { return readBackend(db); });
}

std::int64_t CloudSyncStore::readGeneration() const {
  return database_.read([](Connection& db) { return readGeneration(db); });
}

bool CloudSyncStore::readFenced() const {
  return database_.read([](Connection& db) { return readFenced(db); });
}

void CloudSyncStore::setFenced(bool value) const {
  database_.write([&](Connection& db) { setFenced(db, value); });
}

std::int64_t CloudSyncStore::bumpGeneration() const {
  return database_.write([](Connection& db) { return bumpGeneration(db); });
}

void CloudSyncStore::saveEngineState(std::int64_t accountGeneration,
                                     const std::string& state) const {
  database_.write([&](Connection& db) { saveEngineState(db, accountGeneration, state); });
}

void CloudSyncStore::clearEngineState() const {
  database_.write([](Connection& db) { clearEngineState(db); });
}

std::int64_t CloudSyncStore::bindAccount(const std::string& accountId,
                                         const std::string& containerId,
                                         const std::string& zoneName,
                                         const std::string& cloudUserHash) const {
  return database_.write([&](Connection& db) {
    return bindAccount(db, accountId, containerId, zoneName, cloudUserHash);
  });
}

std::optional<std::string> CloudSyncStore::loadEngineState() const {
  return database_.read([](Connection& db) -> std::optional<std::string> {
    Statement row = db.prepare("SELECT engineState FROM ck_state WHERE id=1");
    if (!row.step() || row.isNull(0)) return std::nullopt;
    return bytesColumn(row, "engineState");
  });
}

// ---- Zone state and send results -------------------------------------------------------------

CloudZoneState CloudSyncStore::readZoneState(Connection& connection) {
  Statement row =
      connection.prepare("SELECT zoneState, zoneRemovedReason FROM ck_state WHERE id=1");
  if (!row.step() || row.isNull(0)) return CloudZoneState::unknown();
  const std::string state = row.columnText(0);
  if (state == "created") return CloudZoneState::created();
  if (state != "removed") return CloudZoneState::unknown();
  std::optional<ZoneRemoval> reason;
  if (!row.isNull(1)) reason = zoneRemoval(row.columnText(1));
  return CloudZoneState::removed(reason.value_or(ZoneRemoval::deleted));
}

void CloudSyncStore::writeZoneState(Connection& connection, std::string_view zoneState,
                                    std::optional<std::string_view> removalReason) {
  Statement row =
      connection.prepare("SELECT zoneState, zoneRemovedReason FROM ck_state WHERE id=1");
  if (row.step()) {
    const std::optional<std::string> storedState =
        row.isNull(0) ? std::nullopt : std::optional(row.columnText(0));
    const std::optional<std::string> storedReason =
        row.isNull(1) ? std::nullopt : std::optional(row.columnText(1));
    if (storedState == zoneState && storedReason == removalReason) return;
  }
  std::optional<std::string> reason;
  if (removalReason) reason = std::string(*removalReason);
  connection.execute(
      "UPDATE ck_state SET zoneState=?, zoneRemovedReason=?, generation=generation+1 WHERE id=1",
      std::string(zoneState), reason);
}

CloudZoneState CloudSyncStore::zoneState() const {
  return database_.read([](Connection& c) { return readZoneState(c); });
}

void CloudSyncStore::setZoneState(const CloudZoneState& state) const {
  const auto [text, reason] = zoneTexts(state);
  database_.write(
      [&, text = text, reason = reason](Connection& c) { writeZoneState(c, text, reason); });
}

namespace {

void insertSendResult(Connection& db, const CloudSendResult& result, Timestamp recordedAt) {
  db.execute(
      "INSERT OR IGNORE INTO ck_send_result(attemptId,accountGeneration,outcome,recordedAt) "
      "VALUES(?,?,?,?)",
      result.attemptId, result.accountGeneration, blob(result.outcome.encodedJSON()), recordedAt);
}

}  // namespace

void CloudSyncStore::recordSendResult(const std::string& attemptId, std::int64_t accountGeneration,
                                      const CloudSaveOutcome& outcome) const {
  const CloudSendResult result{attemptId, accountGeneration, outcome};
  database_.write([&](Connection& db) {
    requireUnfenced(db);
    requireGeneration(db, accountGeneration);
    insertSendResult(db, result, clock_());
  });
}

void CloudSyncStore::recordSendResults(const std::vector<CloudSendResult>& results) const {
  if (results.empty()) return;
  database_.write([&](Connection& db) {
    requireUnfenced(db);
    const std::int64_t generation = readGeneration(db);
    const Timestamp now = clock_();
    for (const CloudSendResult& result : results)
      if (result.accountGeneration == generation) insertSendResult(db, result, now);
  });
}

std::optional<std::pair<std::int64_t, CloudSaveOutcome>> CloudSyncStore::readSendResult(
    Connection& db, const std::string& attemptId) {
  Statement row =
      db.prepare("SELECT accountGeneration, outcome FROM ck_send_result WHERE attemptId=?");
  row.bindAll(attemptId);
  if (!row.step()) return std::nullopt;
  const std::int64_t generation = row.columnInt64(0);
  const std::string bytes = bytesColumn(row, "outcome");
  return std::pair{generation, CloudSaveOutcome::decodeJSON(bytes)};
}

std::optional<std::pair<std::int64_t, CloudSaveOutcome>> CloudSyncStore::sendResult(
    const std::string& attemptId) const {
  return database_.read([&](Connection& db) { return readSendResult(db, attemptId); });
}

void CloudSyncStore::deleteSendResult(const std::string& attemptId) const {
  database_.write([&](Connection& db) {
    db.execute("DELETE FROM ck_send_result WHERE attemptId=?", attemptId);
  });
}

std::int64_t CloudSyncStore::pruneSendResults() const {
  const Timestamp cutoff = clock_() - std::chrono::hours(24);
  return database_.write([&](Connection& db) {
    return db.execute(
        "DELETE FROM ck_send_result WHERE attemptId NOT IN (SELECT attemptId FROM ck_inflight)\n"
        "AND (attemptId NOT LIKE ? OR recordedAt < ?)",
        std::string(blobAttemptPrefix) + "%", cutoff);
  });
}

void CloudWriteGuard::verify(Connection& db) const {
  const std::int64_t stored = CloudSyncStore::readGeneration(db);
  if (stored != generation) throw CloudSyncStoreError::staleAccountGeneration(stored, generation);
  const auto hash = db.selectOne<std::string>("SELECT cloudUserHash FROM ck_state WHERE id=1");
  if (!hash || *hash != accountHash) throw CloudSyncStoreError::accountMismatch();
}

// ---- Sends ------------------------------------------------------------------------------------

void CloudSyncStore::insertInflight(Connection& db, const CloudInflight& send) {
  const std::string name = send.entity.recordName();
  if (isQuarantined(db, send.entity)) throw CloudSyncStoreError::of(Kind::entityFenced, name);
  const std::int64_t generation = readGeneration(db);
  if (generation != send.accountGeneration)
    throw CloudSyncStoreError::staleAccountGeneration(generation, send.accountGeneration);
  requireUnfenced(db);
  if (const auto pair = basePair(db, send.entity)) {
    if (pair->inc != send.inc && std::find(pair->supersededIncs.begin(), pair->supersededIncs.end(),
                                           send.inc) != pair->supersededIncs.end())
      throw CloudSyncStoreError::of(Kind::incarnationReused, send.inc);
  }
  if (const auto missing = missingRow(db, send.entity); missing && missing->lastInc == send.inc)
    throw CloudSyncStoreError::of(Kind::entityPaused, name);
  if (db.selectOne<bool>(
            "SELECT EXISTS(SELECT 1 FROM ck_inflight WHERE entityType=? AND entityId=?)",
            send.entity.entityType, send.entity.entityId)
          .value_or(false))
    throw CloudSyncStoreError::of(Kind::inflightExists, name);
  const std::vector<std::string> sids =
      send.sids.empty() ? std::vector<std::string>{send.attemptId} : send.sids;
  db.execute(
      "INSERT INTO ck_inflight(entityType,entityId,localId,generation,attemptId,baseSystemFields,"
      "baseAncestor,baseVer, inc,sealed,blobRefs,state,generationOfAccount,preparedAt,sids) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      send.entity.entityType, send.entity.entityId, send.localId, send.generation, send.attemptId,
      optionalBlob(send.baseSystemFields), optionalBlob(send.baseAncestor), send.baseVer, send.inc,
      blob(send.sealed), encodeStringList(send.blobRefs), cloudInflightStateName(send.state),
      generation, send.preparedAt, encodeStringList(sids));
}

void CloudSyncStore::insertInflight(const CloudInflight& send) const {
  database_.write([&](Connection& db) { insertInflight(db, send); });
}

void CloudSyncStore::setInflightState(Connection& db, const std::string& attemptId,
                                      CloudInflight::State state) {
  std::optional<CloudEntityRef> entity;
  {
    Statement row = db.prepare("SELECT entityType, entityId FROM ck_inflight WHERE attemptId=?");
    row.bindAll(attemptId);
    if (row.step()) entity = CloudEntityRef{row.columnText(0), row.columnText(1)};
  }
  if (!entity) throw CloudSyncStoreError::of(Kind::unknownAttempt, attemptId);
  if (state == CloudInflight::State::sending) {
    if (isQuarantined(db, *entity))
      throw CloudSyncStoreError::of(Kind::entityFenced, entity->recordName());
    requireUnfenced(db);
  }
  db.execute("UPDATE ck_inflight SET state=? WHERE attemptId=?", cloudInflightStateName(state),
             attemptId);
}

void CloudSyncStore::setInflightState(const std::string& attemptId,
                                      CloudInflight::State state) const {
  database_.write([&](Connection& db) { setInflightState(db, attemptId, state); });
}

void CloudSyncStore::beginSending(Connection& db, const std::string& attemptId) {
  const std::vector<CloudInflight> rows = fetchInflight(db, "WHERE attemptId=?", {attemptId});
  if (rows.empty()) throw CloudSyncStoreError::of(Kind::unknownAttempt, attemptId);
  const CloudInflight& send = rows.front();
  const std::string name = send.entity.recordName();
  if (isQuarantined(db, send.entity)) throw CloudSyncStoreError::of(Kind::entityFenced, name);
  if (isMissing(db, send.entity)) throw CloudSyncStoreError::of(Kind::entityPaused, name);
  if (hasRemote(db, send.entity)) throw CloudSyncStoreError::of(Kind::entityMergePending, name);
  const std::int64_t generation = readGeneration(db);
  if (generation != send.accountGeneration)
    throw CloudSyncStoreError::staleAccountGeneration(generation, send.accountGeneration);
  requireUnfenced(db);
  if (const auto pair = basePair(db, send.entity); pair && pairHasAdvanced(*pair, send))
    throw CloudSyncStoreError::of(Kind::pairAdvanced, name);
  db.execute("UPDATE ck_inflight SET state='sending' WHERE attemptId=?", attemptId);
}

void CloudSyncStore::beginSending(const std::string& attemptId) const {
  database_.write([&](Connection& db) { beginSending(db, attemptId); });
}

std::map<std::string, CloudSyncStoreError::Kind> CloudSyncStore::beginSending(
    const std::vector<std::string>& attemptIds) const {
  return database_.write([&](Connection& db) {
    std::map<std::string, Kind> refused;
    for (const std::string& attemptId : attemptIds) {
      try {
        // Every check comes before the one update, so a refusal changes nothing.
        beginSending(db, attemptId);
      } catch (const CloudSyncStoreError& error) {
        switch (error.kind()) {
          case Kind::entityFenced:
          case Kind::entityPaused:
          case Kind::entityMergePending:
          case Kind::pairAdvanced:
            refused.emplace(attemptId, error.kind());
            break;
          default:
            throw;
        }
      }
    }
    return refused;
  });
}

std::int64_t CloudSyncStore::markSendingUnknown() const {
  return database_.write([](Connection& db) {
    return db.execute("UPDATE ck_inflight SET state='unknown' WHERE state='sending'");
  });
}

CloudSaveRecorded CloudSyncStore::recordSaved(Connection& db, const std::string& attemptId,
                                              const std::optional<CloudWriteGuard>& guard,
                                              const std::string& systemFields) const {
  const std::vector<CloudInflight> rows = fetchInflight(db, "WHERE attemptId=?", {attemptId});
  // Recorded once already, or discarded meanwhile: settled either way.
  if (rows.empty()) return CloudSaveRecorded::of(CloudSaveRecorded::Kind::alreadyRecorded);
  const CloudInflight& send = rows.front();
  requireUnfenced(db);
  if (guard) guard->verify(db);
  if (isQuarantined(db, send.entity))
    throw CloudSyncStoreError::of(Kind::entityFenced, send.entity.recordName());
  const std::int64_t generation = readGeneration(db);
  if (generation != send.accountGeneration)
    throw CloudSyncStoreError::staleAccountGeneration(generation, send.accountGeneration);
  const std::optional<CloudBasePair> pair = basePair(db, send.entity);
  if (pair && pairHasAdvanced(*pair, send))
    return CloudSaveRecorded::of(CloudSaveRecorded::Kind::pairAdvanced);

  std::vector<std::string> retired;
  if (pair && pair->inc == send.inc) {
    retired = pair->supersededIncs;
  } else if (pair) {
    // The incarnation just replaced comes first.
    retired.push_back(pair->inc);
    retired.insert(retired.end(), pair->supersededIncs.begin(), pair->supersededIncs.end());
  }
  Savepoint savepoint(db);
  upsertBasePair(db, {send.entity, systemFields, send.sealed, send.baseVer + 1, send.inc,
                      supersededList(retired, 8, send.inc), send.sids});
  boundary_("recordSaved.afterPair");
  db.execute("DELETE FROM ck_inflight WHERE attemptId=?", attemptId);
  boundary_("recordSaved.afterInflightDelete");
  // A local change after the send was prepared raised the generation: that mark stays.
  const bool clearedDirty =
      db.execute("DELETE FROM sync_dirty WHERE entityType=? AND localId=? AND generation=?",
                 send.entity.entityType, send.localId, send.generation) > 0;
  boundary_("recordSaved.afterDirtyDelete");
  db.execute("DELETE FROM ck_send_result WHERE attemptId=?", attemptId);
  db.execute("DELETE FROM ck_missing WHERE entityType=? AND entityId=?", send.entity.entityType,
             send.entity.entityId);
  // The record the person chose to send this computer's version over is replaced now.
  db.execute(
      "DELETE FROM ck_quarantine WHERE entityType=? AND entityId=? AND ignoredByUser=1 AND "
      "reason IN (?,?)",
      send.entity.entityType, send.entity.entityId, std::string(localVersionChosen),
      std::string(localVersionResent));
  savepoint.release();
  return CloudSaveRecorded::recorded(clearedDirty);
}

CloudSaveRecorded CloudSyncStore::recordSaved(const std::string& attemptId,
                                              const std::optional<CloudWriteGuard>& guard,
                                              const std::string& systemFields) const {
  return database_.write(
      [&](Connection& db) { return recordSaved(db, attemptId, guard, systemFields); });
}

std::vector<std::optional<CloudSaveRecorded>> CloudSyncStore::recordSaved(
    const SavedSends& saves) const {
  if (saves.empty()) return {};
  return database_.write([&](Connection& db) {
    std::vector<std::optional<CloudSaveRecorded>> recorded;
    recorded.reserve(saves.size());
    for (const auto& [attemptId, systemFields] : saves) {
      try {
        recorded.emplace_back(recordSaved(db, attemptId, std::nullopt, systemFields));
      } catch (const CloudSyncStoreError& error) {
        // Refused before it wrote anything; the other saves go on.
        if (error.kind() != Kind::entityFenced) throw;
        recorded.emplace_back(std::nullopt);
      }
    }
    return recorded;
  });
}

void CloudSyncStore::abandonAttempt(Connection& db, const std::string& attemptId) {
  Savepoint savepoint(db);
  db.execute("DELETE FROM ck_inflight WHERE attemptId=?", attemptId);
  db.execute("DELETE FROM ck_send_result WHERE attemptId=?", attemptId);
  savepoint.release();
}

void CloudSyncStore::abandonSendsOf(Connection& db, const CloudEntityRef& entity) {
  for (const CloudInflight& send : fetchInflight(db, "WHERE entityType=? AND entityId=?",
                                                 {entity.entityType, entity.entityId}))
    abandonAttempt(db, send.attemptId);
}

void CloudSyncStore::abandonAttempt(const std::string& attemptId) const {
  database_.write([&](Connection& db) { abandonAttempt(db, attemptId); });
}

std::vector<CloudInflight> CloudSyncStore::fetchInflight(
    Connection& db, std::string_view clause, const std::vector<DatabaseValue>& arguments) {
  std::string sql = "SELECT * FROM ck_inflight ";
  sql += clause;
  Statement rows = db.prepare(sql);
  rows.bindValues(arguments);
  std::vector<CloudInflight> sends;
  while (rows.step()) sends.push_back(inflightRow(rows));
  return sends;
}

std::optional<CloudInflight> CloudSyncStore::inflight(const std::string& attemptId) const {
  return database_.read([&](Connection& db) -> std::optional<CloudInflight> {
    auto rows = fetchInflight(db, "WHERE attemptId=?", {attemptId});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
  });
}

std::optional<CloudInflight> CloudSyncStore::inflightForEntity(Connection& db,
                                                               const CloudEntityRef& entity) {
  auto rows =
      fetchInflight(db, "WHERE entityType=? AND entityId=?", {entity.entityType, entity.entityId});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::optional<CloudInflight> CloudSyncStore::inflightForEntity(const CloudEntityRef& entity) const {
  return database_.read([&](Connection& db) { return inflightForEntity(db, entity); });
}

std::vector<CloudInflight> CloudSyncStore::allInflight(Connection& db) {
  return fetchInflight(db, "ORDER BY preparedAt, attemptId", {});
}

std::vector<CloudInflight> CloudSyncStore::allInflight() const {
  return database_.read([](Connection& db) { return allInflight(db); });
}

std::vector<std::string> CloudSyncStore::inflightAttemptIds() const {
  return database_.read([](Connection& db) {
    std::vector<std::string> ids;
    Statement rows = db.prepare("SELECT attemptId FROM ck_inflight ORDER BY preparedAt, attemptId");
    while (rows.step()) ids.push_back(rows.columnText(0));
    return ids;
  });
}

// ---- Base pairs ---------------------------------------------------------------------------

std::optional<CloudBasePair> CloudSyncStore::basePair(Connection& db,
                                                      const CloudEntityRef& entity) {
  Statement row = db.prepare("SELECT * FROM ck_record WHERE entityType=? AND entityId=?");
  row.bindAll(entity.entityType, entity.entityId);
  if (!row.step()) return std::nullopt;
  return CloudBasePair{entity,
                       bytesColumn(row, "systemFields"),
                       bytesColumn(row, "ancestor"),
                       row.column<std::int64_t>("ver"),
                       row.column<std::string>("inc"),
                       listColumn(row, "supersededIncs"),
                       listColumn(row, "sids")};
}

std::optional<CloudBasePair> CloudSyncStore::basePair(const CloudEntityRef& entity) const {
  return database_.read([&](Connection& db) { return basePair(db, entity); });
}

void CloudSyncStore::upsertBasePair(Connection& db, const CloudBasePair& pair) {
  db.execute(
      "INSERT INTO "
      "ck_record(entityType,entityId,systemFields,ancestor,ver,inc,supersededIncs,sids) "
      "VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(entityType,entityId) DO UPDATE SET "
      "systemFields=excluded.systemFields, ancestor=excluded.ancestor, ver=excluded.ver, "
      "inc=excluded.inc, supersededIncs=excluded.supersededIncs, sids=excluded.sids",
      pair.entity.entityType, pair.entity.entityId, blob(pair.systemFields), blob(pair.ancestor),
      pair.ver, pair.inc, encodeStringList(pair.supersededIncs), encodeStringList(pair.sids));
}

std::vector<CloudEntityRef> CloudSyncStore::allRecordKeys(Connection& db) {
  std::vector<CloudEntityRef> keys;
  Statement rows =
      db.prepare("SELECT entityType, entityId FROM ck_record ORDER BY entityType, entityId");
  while (rows.step()) keys.push_back({rows.columnText(0), rows.columnText(1)});
  return keys;
}

}  // namespace kivo
