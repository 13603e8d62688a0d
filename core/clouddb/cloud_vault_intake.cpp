#include "clouddb/cloud_vault_intake.h"

#include <algorithm>

#include "clouddb/cloud_coordinator_error.h"
#include "clouddb/cloud_payload_sealer.h"
#include "crypto/crypto_envelope.h"
#include "db/note_privacy.h"
#include "db/sync_schema.h"
#include "db/vault_intake_locked_notes_mismatch.h"
#include "sync/sync_payloads.h"
#include "sync/sync_queue_error.h"

namespace kivo {
namespace {

struct Snapshot {
  std::string entityID;
  std::int64_t generation = 0;
  std::int64_t bundleRevision = 0;
  std::optional<std::string> boundAccount;
  std::optional<std::string> syncAccount;
  std::optional<std::string> cloudUser;
};

CloudCoordinatorError accountNotCurrent() {
  return CloudCoordinatorError(CloudCoordinatorError::Kind::accountNotCurrent);
}

std::string bytesText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The user hash of an available account; accountNotCurrent otherwise.
std::string availableUser(const CloudAccountState& state) {
  if (state.kind != CloudAccountState::Kind::available || state.userHash.empty())
    throw accountNotCurrent();
  return state.userHash;
}

}  // namespace

CloudVaultIntake::CloudVaultIntake(AppDatabase database, CloudGateway& gateway,
                                   std::string accountID, SymmetricKey vaultKey)
    : database_(std::move(database)),
      gateway_(gateway),
      accountID_(std::move(accountID)),
      vaultKey_(std::move(vaultKey)) {}

std::optional<CloudVaultIntake::Fetched> CloudVaultIntake::fetch() const {
  const Snapshot local = database_.read([&](Connection& c) {
    Snapshot s;
    s.entityID = c.selectOne<std::string>(
                      "SELECT entityId FROM sync_entity_state WHERE entityType='keyBundle' AND "
                      "localId='lock-vault'")
                     .value_or(CloudPayloadSealer::semanticID(SyncEntityType::keyBundle,
                                                              lockVaultID, vaultKey_));
    Statement state = c.prepare(
        "SELECT generation, bundleRevision, accountId, cloudUserHash FROM ck_state WHERE id=1");
    if (!state.step()) throw SyncQueueError::snapshotUnavailable();
    s.generation = state.columnInt64(0);
    s.bundleRevision = state.columnInt64(1);
    if (!state.isNull(2)) s.boundAccount = state.columnText(2);
    if (!state.isNull(3)) s.cloudUser = state.columnText(3);
    s.syncAccount = c.selectOne<std::string>("SELECT accountId FROM sync_control WHERE id=1");
    return s;
  });
  if ((local.boundAccount && *local.boundAccount != accountID_) ||
      (local.syncAccount && *local.syncAccount != accountID_))
    throw accountNotCurrent();
  const std::string user = availableUser(gateway_.accountState());
  if (local.cloudUser && *local.cloudUser != user) throw accountNotCurrent();

  const std::string name =
      CloudRecordCodec::entityRecordName(SyncEntityType::keyBundle, local.entityID);
  const std::map<std::string, CloudRecord> records = gateway_.fetchRecords({name}, std::nullopt);
  // Asked again whether or not a record came: one fetched while the account switched is unused.
  if (availableUser(gateway_.accountState()) != user) throw accountNotCurrent();
  const auto found = records.find(name);
  if (found == records.end()) return std::nullopt;
  const CloudRecord& record = found->second;

  CloudRecordCodec::checkVersion(record.fields);
  if (record.type != CloudRecordType::entity) {
    if (record.type == CloudRecordType::blobPart)
      CloudRecordCodec::decodeBlobPart(record);
    else
      CloudRecordCodec::decodeKeyBundle(record);
    throw SyncProtocolError::invalidPayload("the lock vault is not an entity record");
  }
  CloudEntityHeader header = CloudRecordCodec::decodeEntity(record);
  if (header.entityType != SyncEntityType::keyBundle || header.entityId != local.entityID ||
      !header.blobs.empty() || header.payload.kind != CloudEntityPayload::Kind::inlineBytes)
    throw SyncProtocolError::invalidPayload("the record is not the lock vault");

  const CloudPayloadSealer sealer(accountID_, vaultKey_);
  const OpenedPayload opened =
      sealer.open(header.payload.bytes, SyncEntityType::keyBundle, header.entityId);
  const auto* live = std::get_if<OpenedPayload::Live>(&opened.value);
  if (!live) return std::nullopt;
  SyncLockEnvelopePayload payload =
      syncPayloadFromJSON<SyncLockEnvelopePayload>(parseSyncJSON(live->bytes));
  SyncLockEnvelopePayload::validate(payload);

  Fetched fetched;
  fetched.sealed = header.payload.bytes;
  fetched.header = std::move(header);
  fetched.bytes = std::move(payload.envelope);
  fetched.generation = local.generation;
  fetched.bundleRevision = local.bundleRevision;
  fetched.boundAccount = local.boundAccount;
  fetched.syncAccount = local.syncAccount;
  fetched.cloudUser = local.cloudUser;
  fetched.observedUser = user;
  return fetched;
}

std::optional<CloudVaultIntake::Candidate> CloudVaultIntake::candidate(
    std::string_view password) const {
  std::optional<Fetched> fetched = fetch();
  if (!fetched) return std::nullopt;
  const CryptoEnvelope envelope = CryptoEnvelope::decode(fetched->bytes);
  SymmetricKey key = CryptoEnvelope::openVaultKey(
      envelope, password, CryptoEnvelope::minimumIterations, CryptoEnvelope::maximumIterations);
  return Candidate{std::move(fetched->header), std::move(fetched->bytes),
                   std::move(fetched->sealed), std::move(key),
                   fetched->generation,        fetched->bundleRevision,
                   fetched->boundAccount,      fetched->syncAccount,
                   fetched->cloudUser,         fetched->observedUser};
}

std::int64_t CloudVaultIntake::lockedNoteMismatches(const Candidate& candidate, Connection& c) {
  return VaultIntakeLockedNotesMismatch::check(candidate.noteKey, c).first;
}

bool CloudVaultIntake::adopt(const Candidate& candidate) const {
  const CloudEntityHeader& header = candidate.header;
  return database_.write([&](Connection& c) {
    const auto unavailable = [] { return SyncQueueError::snapshotUnavailable(); };
    {
      Statement state = c.prepare(
          "SELECT generation, bundleRevision, accountId, cloudUserHash, fenced FROM ck_state "
          "WHERE id=1");
      if (!state.step()) throw unavailable();
      const auto text = [&](int column) -> std::optional<std::string> {
        if (state.isNull(column)) return std::nullopt;
        return state.columnText(column);
      };
      if (state.columnInt64(0) != candidate.generation ||
          state.columnInt64(1) != candidate.bundleRevision || text(2) != candidate.boundAccount ||
          text(3) != candidate.cloudUser || state.columnInt64(4) != 0)
        throw unavailable();
    }
    if (c.selectOne<std::string>("SELECT accountId FROM sync_control WHERE id=1") !=
        candidate.syncAccount)
      throw unavailable();
    const std::optional<bool> busy = c.selectOne<bool>(
        "SELECT EXISTS(SELECT 1 FROM crypto_envelope)\n"
        "  OR EXISTS(SELECT 1 FROM privacy_transition)\n"
        "  OR EXISTS(SELECT 1 FROM sync_dirty WHERE entityType='keyBundle')\n"
        "  OR EXISTS(SELECT 1 FROM ck_inflight WHERE entityType='keyBundle')\n"
        "  OR EXISTS(SELECT 1 FROM ck_missing WHERE entityType='keyBundle')\n"
        "  OR EXISTS(SELECT 1 FROM ck_quarantine WHERE entityType='keyBundle' AND "
        "ignoredByUser=0)");
    if (busy.value_or(true)) throw unavailable();

    const auto [unopened, tried] = VaultIntakeLockedNotesMismatch::check(candidate.noteKey, c);
    if (tried > 0 && unopened == tried) throw VaultIntakeLockedNotesMismatch(unopened);

    {
      Statement known = c.prepare(
          "SELECT entityId,serverRevision FROM sync_entity_state WHERE "
          "entityType='keyBundle'");
      while (known.step()) {
        if (known.columnText(0) != header.entityId) throw unavailable();
        if (known.columnInt64(1) > header.ver) return false;
      }
    }
    for (const char* sql : {"SELECT entityId,inc,ver,ancestor AS sealed FROM ck_record WHERE "
                            "entityType='keyBundle'",
                            "SELECT entityId,inc,ver,sealed FROM ck_remote WHERE "
                            "entityType='keyBundle'"}) {
      Statement rows = c.prepare(sql);
      while (rows.step()) {
        if (rows.columnText(0) != header.entityId) throw unavailable();
        const std::string inc = rows.columnText(1);
        if (inc != header.inc) {
          if (std::find(header.incs.begin(), header.incs.end(), inc) != header.incs.end()) continue;
          return false;
        }
        const std::int64_t ver = rows.columnInt64(2);
        if (ver > header.ver) return false;
        if (ver < header.ver) continue;
        if (rows.isNull(3) || bytesText(rows.columnBytes(3)) != candidate.sealed)
          throw unavailable();
      }
    }
    SyncApplying applying(c);
    c.execute("INSERT INTO crypto_envelope(id,envelope) VALUES(1,?)",
              Bytes(candidate.bytes.begin(), candidate.bytes.end()));
    NotePrivacy::recordPasswordArrivedBySync(c);
    applying.end();
    return true;
  });
}

}  // namespace kivo
