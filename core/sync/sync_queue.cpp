#include "sync/sync_queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <initializer_list>

#include "crypto/digest.h"
#include "crypto/note_cipher.h"
#include "crypto/protocol_labels.h"
#include "db/sync_schema.h"
#include "db/transaction.h"
#include "foundation/uuid_v7.h"
#include "sync/sync_attachment_preparer.h"
#include "sync/sync_blob_files.h"
#include "sync/sync_payload_reader.h"
#include "sync/sync_queue_error.h"
#include "syncwire/sync_deletion_proof.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace {

constexpr std::size_t kMaxPayloadBytes = 4'194'304;

std::atomic<SyncQueue::FillHook> fillHook{nullptr};

std::string enabledAccount(Connection& c) {
  std::optional<std::string> account =
      c.selectOne<std::string>("SELECT accountId FROM sync_control WHERE enabled=1");
  if (!account) throw SyncQueueError::notEnabled();
  return *account;
}

void checkBinding(Connection& c, std::string_view accountID) {
  if (auto bound = c.selectOne<std::string>("SELECT accountId FROM sync_control WHERE id=1");
      bound && *bound != accountID)
    throw SyncQueueError::accountMismatch();
  if (c.selectOne<std::string>("SELECT backend FROM sync_control WHERE id=1") ==
      std::optional<std::string>("cloudkit"))
    throw SyncQueueError::accountMismatch();
}

// The receipt of an acceptance: SHA-256 of the entity's JSON with sorted keys.
std::string receiptHash(const SyncEntity& entity) { return sha256Hex(entity.sortedText()); }

// Whether the version of the note that a deletion from here deletes, the last one this device
// took, was locked: a device that never saw the lock learns it from the deletion, so that an
// open edit of its own that brings the note back comes back locked. A deletion taken last (the
// note kept here sealed in its trash over a deletion of its locked version) passes on the lock
// its proof says. A version pulled from another device says what it was as it was taken (its
// box, sent out of line, is not kept here); one of this device's own whose box is no longer
// here, or that does not open, counts as open.
bool deletesLockedNote(Connection& c, const std::string& account, const std::string& noteId,
                       const SymmetricKey& vaultKey) {
  if (const std::optional<bool> taken = c.selectOne<bool>(
          "SELECT takenLocked FROM sync_shadow WHERE entityType='note' AND entityId=? AND "
          "takenLocked IS NOT NULL",
          noteId))
    return *taken;
  const std::optional<Bytes> wire = c.selectOne<Bytes>(
      "SELECT wireEntity FROM sync_shadow WHERE entityType='note' AND entityId=?", noteId);
  if (!wire) return false;
  try {
    const SyncEntity shadow = SyncEntity::fromWire(*wire);
    if (shadow.mutation.tombstone)
      return SyncDeletionProof::verify(shadow.mutation, account, vaultKey);
    std::optional<std::string> box;
    if (!shadow.mutation.ciphertext && shadow.mutation.payloadRef)
      if (const std::optional<Bytes> data = c.selectOne<Bytes>(
              "SELECT data FROM sync_blob_state WHERE hash=? AND data IS NOT NULL",
              *shadow.mutation.payloadRef))
        box = std::string(data->begin(), data->end());
    const SyncRemoteValue taken =
        SyncPayloadReader(account, vaultKey, nullptr).readQueued(shadow.mutation, box);
    const auto* note = std::get_if<SyncNotePayload>(&taken.value);
    return note && note->isLocked;
  } catch (const std::exception&) {
    return false;
  }
}

struct Identity {
  std::string entityId;
  std::int64_t parentRevision = 0;
  bool operator==(const Identity&) const = default;
};

// The identity a row takes, worked out without writing: its stored one, a new one, or the
// one of a row it takes over (`previous`).
struct IdentityPlan {
  Identity identity;
  enum class Source { stored, fresh, takenOver } source = Source::stored;
  std::string previous;
};

// nullopt when the identity it must take is held by a mutation still in flight for another row
// (tried again once that one is settled).
std::optional<IdentityPlan> planIdentity(Connection& c, SyncEntityType type,
                                         const std::string& localId, const SymmetricKey& vaultKey) {
  const std::string typeName(SyncWire::entityTypeName(type));
  {
    auto row = c.prepare(
        "SELECT entityId,serverRevision FROM sync_entity_state WHERE entityType=? AND localId=?");
    row.bindAll(typeName, localId);
    if (row.step())
      return IdentityPlan{
          {row.columnText(0), row.columnInt64(1)}, IdentityPlan::Source::stored, {}};
  }
  std::string entityId;
  if (type == SyncEntityType::note || type == SyncEntityType::attachment) {
    entityId = localId;
  } else {
    std::string naturalKey = localId;
    if (type == SyncEntityType::tagPreference)
      if (auto pathKey = c.selectOne<std::string>("SELECT pathKey FROM tag WHERE id=?", localId))
        naturalKey = *pathKey;
    entityId = SyncQueue::semanticIdentifier(vaultKey, type, naturalKey);
  }
  // A tag deleted and made again under the same path is the same preference: the new row takes
  // over the identity, and the old row's pending deletion is dropped, instead of the identity
  // clash failing every later step.
  auto holder = c.prepare(
      "SELECT localId,serverRevision FROM sync_entity_state WHERE entityType=? AND entityId=?");
  holder.bindAll(typeName, entityId);
  if (holder.step()) {
    const std::string previous = holder.columnText(0);
    const std::int64_t serverRevision = holder.columnInt64(1);
    const bool inFlight = c.selectOne<bool>(
                               "SELECT EXISTS(SELECT 1 FROM sync_outbox WHERE entityType=? AND "
                               "localId=?)",
                               typeName, previous)
                              .value_or(true);
    const bool previousExists =
        type == SyncEntityType::tagPreference &&
        c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM tag WHERE id=?)", previous).value_or(true);
    if (inFlight || previousExists) return std::nullopt;
    return IdentityPlan{{entityId, serverRevision}, IdentityPlan::Source::takenOver, previous};
  }
  // An identity this device saw on the service without holding its row here (a tag's settings
  // deleted before it had the tag, say) continues from the version it took, not from nothing,
  // which the service would refuse every time.
  const std::int64_t seen =
      c.selectOne<std::int64_t>(
           "SELECT serverRevision FROM sync_shadow WHERE entityType=? AND entityId=?", typeName,
           entityId)
          .value_or(0);
  return IdentityPlan{{entityId, seen}, IdentityPlan::Source::fresh, {}};
}

void storeIdentity(Connection& c, SyncEntityType type, const std::string& localId,
                   const IdentityPlan& plan) {
  const std::string typeName(SyncWire::entityTypeName(type));
  switch (plan.source) {
    case IdentityPlan::Source::stored:
      return;
    case IdentityPlan::Source::takenOver:
      c.execute("UPDATE sync_entity_state SET localId=? WHERE entityType=? AND localId=?", localId,
                typeName, plan.previous);
      c.execute("DELETE FROM sync_dirty WHERE entityType=? AND localId=? AND tombstone=1", typeName,
                plan.previous);
      return;
    case IdentityPlan::Source::fresh:
      c.execute(
          "INSERT INTO sync_entity_state(entityType,localId,entityId,serverRevision) "
          "VALUES(?,?,?,?)",
          typeName, localId, plan.identity.entityId, plan.identity.parentRevision);
      return;
  }
}

// A preparation that does not open is prepared again, and not walked on every call meanwhile.
void forgetPreparation(Connection& c, const SyncDirty& row) {
  c.execute(
      "UPDATE sync_dirty SET preparedGeneration=NULL WHERE entityType='attachment' AND "
      "localId=? AND generation=?",
      row.localID, row.generation);
}

}  // namespace

std::string SyncQueue::semanticIdentifier(const SymmetricKey& vaultKey, SyncEntityType type,
                                          std::string_view naturalKey) {
  std::string message(ProtocolLabels::semanticID);
  message.append(SyncWire::entityTypeName(type)).append(":").append(naturalKey);
  return "m-" + hexDigest(hmacSha256(vaultKey.bytes(), message));
}

void SyncQueue::bindAccount(std::string_view accountID) const {
  SyncWire::validateIdentifier(accountID);
  database_.write([&](Connection& c) {
    checkBinding(c, accountID);
    c.execute("UPDATE sync_control SET accountId=? WHERE id=1", accountID);
  });
}

namespace {

// Marks the rows the change triggers would have marked had sync been on all along, but those of
// `keptType`, as the service's state of each was never known here.
void markUnsentRows(Connection& c, std::string_view keptType = {}) {
  for (const SyncMarkedTable& mark : syncMarkedTables("local")) {
    if (mark.entityType == keptType) continue;
    const std::string sql =
        "INSERT INTO sync_dirty(entityType,localId,generation,tombstone)\nSELECT ?," +
        mark.localId + ",1,0 FROM " + mark.table + " AS local WHERE " + mark.condition +
        "\n  AND NOT EXISTS(SELECT 1 FROM sync_entity_state s\n    WHERE s.entityType=? AND "
        "s.localId=" +
        mark.localId +
        "\n      AND s.serverRevision>0)\nON CONFLICT(entityType,localId) DO NOTHING";
    c.execute(sql, mark.entityType, mark.entityType);
  }
}

}  // namespace

void SyncQueue::enable(std::string_view accountID) const {
  SyncWire::validateIdentifier(accountID);
  database_.write([&](Connection& c) {
    checkBinding(c, accountID);
    if (c.selectOne<bool>("SELECT enabled FROM sync_control WHERE id=1").value_or(false)) return;
    c.execute("UPDATE sync_control SET enabled=1,accountId=? WHERE id=1", accountID);
    markUnsentRows(c);
  });
}

void SyncQueue::startOver(Connection& c) {
  const std::optional<std::string> backend = c.selectOne<std::string>(
      "SELECT backend FROM sync_control WHERE id=1 AND accountId IS NOT NULL");
  const bool service = backend == "cloudflare";
  if (!service && backend != "cloudkit") return;
  // The account's notes password is the account's, whatever the library holds.
  const std::string kept(SyncWire::entityTypeName(SyncEntityType::keyBundle));
  const auto forget = [&](std::initializer_list<const char*> tables) {
    for (const char* table : tables)
      c.execute("DELETE FROM " + std::string(table) + " WHERE entityType<>?", kept);
  };
  if (!service) {
    // What the library agreed on with the folder goes, its records' names stay. Sync is on
    // anew, so the next run is a first run: it takes the folder's records in, a copy where two
    // texts differ, before it marks the library's rows to go.
    forget({"ck_record", "ck_inflight", "ck_missing", "sync_dirty"});
    c.execute("UPDATE ck_state SET engineState=NULL WHERE id=1");
    c.execute("UPDATE sync_control SET enabled=0 WHERE id=1");
    return;
  }
  forget({"sync_outbox", "sync_shadow", "sync_inbox", "sync_entity_state", "sync_dirty"});
  c.execute(
      "DELETE FROM sync_receipt WHERE mutationId NOT IN (SELECT mutationId FROM sync_outbox)");
  c.execute("DELETE FROM sync_attachment_cache");
  c.execute("UPDATE sync_cursor SET sequence=0 WHERE id=1");
  if (c.selectOne<bool>("SELECT enabled FROM sync_control WHERE id=1").value_or(false))
    markUnsentRows(c, kept);
}

bool SyncQueue::isEnabled() const {
  return database_.read([](Connection& c) {
    return c.selectOne<bool>("SELECT enabled FROM sync_control WHERE id=1").value_or(false);
  });
}

bool SyncQueue::hasHistory() const {
  return database_.read([](Connection& c) {
    return c
        .selectOne<bool>(
            "SELECT EXISTS(SELECT 1 FROM sync_shadow) OR EXISTS(SELECT 1 FROM sync_inbox) OR "
            "EXISTS(SELECT 1 FROM sync_outbox)")
        .value_or(false);
  });
}

std::optional<std::string> SyncQueue::boundAccount() const {
  return database_.read([](Connection& c) {
    return c.selectOne<std::string>("SELECT accountId FROM sync_control WHERE id=1");
  });
}

std::optional<SyncLoadedPayload> SyncQueue::loadPayload(Connection& c, const SyncDirty& dirty,
                                                        const SymmetricKey& vaultKey) {
  switch (dirty.type) {
    case SyncEntityType::note:
      return SyncRemoteValue::loadEncoded(dirty, enabledAccount(c), vaultKey, c);
    case SyncEntityType::attachment:
      return SyncAttachmentPreparer::cachedPayload(dirty.localID, c, enabledAccount(c), vaultKey,
                                                   dirty.generation);
    default:
      return SyncRemoteValue::loadLocal(dirty, c);
  }
}

// Attachments that are not prepared come after everything that is, and those set aside not at
// all.
namespace {

// `bound`: the rows of the order from past a place in it, or nothing for all of them; `order`:
// the order's terms that the bound leaves open (those it fixes would cost a sort).
std::string dirtyRowsSQL(std::string_view bound, std::string_view orderBy) {
  const std::string order(kSyncDirtySendOrder);
  return "SELECT d.*," + order + " AS sendOrder FROM sync_dirty d WHERE " + order + "<" +
         std::to_string(kSyncDirtySetAside) + std::string(bound) +
         "\n  AND NOT EXISTS(SELECT 1 FROM sync_outbox o\n"
         "    WHERE o.entityType=d.entityType AND o.localId=d.localId)\n"
         "ORDER BY " +
         std::string(orderBy);
}

const std::string kFullOrder = std::string(kSyncDirtySendOrder) + ",d.entityType,d.localId";

}  // namespace

const std::string& SyncQueue::nextDirtySQL() {
  static const std::string sql = dirtyRowsSQL("", kFullOrder);
  return sql;
}

const std::vector<std::string>& SyncQueue::nextDirtyAfterSQL() {
  // Past (order, type, id) in three parts, each entering the index where it begins: a row
  // value compared with the index's expression would be read from the index's start instead.
  static const std::string order(kSyncDirtySendOrder);
  static const std::vector<std::string> parts = {
      dirtyRowsSQL("\n  AND " + order + "=?1 AND d.entityType=?2 AND d.localId>?3", "d.localId"),
      dirtyRowsSQL("\n  AND " + order + "=?1 AND d.entityType>?2", "d.entityType,d.localId"),
      dirtyRowsSQL("\n  AND " + order + ">?1", kFullOrder)};
  return parts;
}

// What building one mutation worked out, and what its write checks is still so.
struct SyncQueue::PreparedMutation {
  SyncMutation mutation;
  std::string typeName;
  SyncDirty row;
  std::string wire;                // the mutation's JSON, as the outbox holds it
  std::optional<std::string> box;  // the sealed payload, when it travels out of line
  DirtyKey key;
};

std::optional<SyncMutation> SyncQueue::enqueueNext(const SymmetricKey& vaultKey) const {
  return database_.write([&](Connection& c) -> std::optional<SyncMutation> {
    std::optional<PreparedMutation> prepared =
        prepareIn(c, vaultKey, enabledAccount(c), nullptr, nullptr);
    if (!prepared || !commitIn(c, vaultKey, *prepared)) return std::nullopt;
    return std::move(prepared->mutation);
  });
}

void SyncQueue::setFillHook(FillHook hook) noexcept { fillHook.store(hook); }

int SyncQueue::enqueueUpTo(const SymmetricKey& vaultKey, int count) const {
  if (count < 1) return 0;
  // Loaded, sealed and encoded from a snapshot before the write, which only checks that each
  // row is still as it was read and stores it: the library's one writer is shared with the
  // settling of pushed batches, and building a mutation costs many times storing it.
  struct Built {
    std::string account;
    std::vector<PreparedMutation> mutations;
    std::vector<SyncDirty> unopened;
  };
  Built built = database_.read([&](Connection& c) {
    Built b;
    b.account = enabledAccount(c);
    // Each step starts past the row the one before took, not at the first waiting row.
    std::optional<DirtyKey> after;
    std::optional<PreparedMutation> first = prepareIn(c, vaultKey, b.account, &after, &b.unopened);
    if (!first) return b;
    b.mutations.push_back(std::move(*first));
    while (b.mutations.size() < static_cast<std::size_t>(count)) {
      std::vector<SyncDirty> unopened;
      try {
        std::optional<PreparedMutation> next = prepareIn(c, vaultKey, b.account, &after, &unopened);
        b.unopened.insert(b.unopened.end(), unopened.begin(), unopened.end());
        if (!next) break;
        b.mutations.push_back(std::move(*next));
      } catch (...) {
        // Left out; the next call meets it first and reports it.
        break;
      }
    }
    return b;
  });
  if (built.mutations.empty() && built.unopened.empty()) return 0;
  if (FillHook hook = fillHook.load()) hook();
  return database_.write([&](Connection& c) {
    for (const SyncDirty& row : built.unopened) forgetPreparation(c, row);
    int stored = 0;
    if (c.selectOne<std::string>("SELECT accountId FROM sync_control WHERE id=1 AND enabled=1") ==
        std::optional<std::string>(built.account)) {
      for (const PreparedMutation& prepared : built.mutations) {
        Savepoint step(c);
        try {
          // A row changed since the snapshot stays for the next call.
          if (!commitIn(c, vaultKey, prepared)) continue;
        } catch (...) {
          break;
        }
        step.release();
        ++stored;
      }
    }
    if (stored > 0 || built.mutations.empty()) return stored;
    // Everything changed meanwhile: built inside the write instead, as one step at a time is.
    return enqueueInWrite(c, vaultKey, count);
  });
}

int SyncQueue::enqueueInWrite(Connection& c, const SymmetricKey& vaultKey, int count) {
  const std::string account = enabledAccount(c);
  std::optional<DirtyKey> after;
  const auto step = [&] {
    const std::optional<PreparedMutation> prepared =
        prepareIn(c, vaultKey, account, &after, nullptr);
    return prepared && commitIn(c, vaultKey, *prepared);
  };
  int built = 0;
  if (!step()) return built;
  for (++built; built < count; ++built) {
    Savepoint each(c);
    try {
      if (!step()) break;
    } catch (...) {
      // Left out with what it wrote; the next call meets it first and reports it.
      break;
    }
    each.release();
  }
  return built;
}

std::optional<SyncQueue::PreparedMutation> SyncQueue::prepareIn(Connection& c,
                                                                const SymmetricKey& vaultKey,
                                                                const std::string& account,
                                                                std::optional<DirtyKey>* after,
                                                                std::vector<SyncDirty>* unopened) {
  // Stepped one row at a time: a call stops at the first row it can send, so filling the
  // outbox neither sorts nor reads every waiting row again for each mutation.
  const bool bounded = after && *after;
  const std::size_t parts = bounded ? nextDirtyAfterSQL().size() : 1;
  // A notes password set here goes out alone first: what it seals leaves only once the
  // service took it, as another device's may have reached the account first and this library
  // then takes that one's key instead.
  const bool ownVaultPending =
      c.selectOne<bool>(
           "SELECT EXISTS(SELECT 1 FROM sync_dirty WHERE entityType='keyBundle' AND "
           "tombstone=0) OR EXISTS(SELECT 1 FROM sync_outbox WHERE entityType='keyBundle')")
          .value_or(true);
  for (std::size_t part = 0; part < parts; ++part) {
    auto dirty = c.prepare(bounded ? nextDirtyAfterSQL()[part] : nextDirtySQL());
    if (bounded) {
      dirty.bind(1, (*after)->order);
      if (part < 2) dirty.bind(2, (*after)->entityType);
      if (part < 1) dirty.bind(3, (*after)->localId);
    }
    while (dirty.step()) {
      const std::string typeName = dirty.column<std::string>("entityType");
      const std::optional<SyncEntityType> type = SyncWire::entityType(typeName);
      if (!type) throw SyncProtocolError::unsupportedVersion();
      SyncDirty row;
      row.type = *type;
      row.localID = dirty.column<std::string>("localId");
      row.generation = dirty.column<std::int64_t>("generation");
      row.tombstone = dirty.column<bool>("tombstone");
      if (ownVaultPending && !row.tombstone &&
          ((row.type == SyncEntityType::note &&
            c.selectOne<bool>("SELECT isLocked FROM note WHERE id=?", row.localID)
                .value_or(false)) ||
           (row.type == SyncEntityType::attachment &&
            c.selectOne<bool>("SELECT n.isLocked FROM attachment a JOIN note n ON n.id=a.noteId "
                              "WHERE a.id=?",
                              row.localID)
                .value_or(false))))
        continue;
      // An attachment the preparer has not prepared for this generation can only go out as
      // the tombstone of a row that is gone, or from a preparation recorded some other way.
      if (row.type == SyncEntityType::attachment && !row.tombstone &&
          dirty.column<std::optional<std::int64_t>>("preparedGeneration") != row.generation &&
          !c.selectOne<bool>(
                "SELECT EXISTS(SELECT 1 FROM sync_attachment_cache WHERE attachmentId=? AND "
                "generation=?) OR NOT EXISTS(SELECT 1 FROM attachment WHERE id=?)",
                row.localID, row.generation, row.localID)
               .value_or(false))
        continue;
      std::optional<SyncLoadedPayload> payload;
      if (!row.tombstone) {
        try {
          payload = loadPayload(c, row, vaultKey);
        } catch (const SyncQueueError& error) {
          if (error.kind() != SyncQueueError::Kind::snapshotUnavailable) throw;
          if (row.type == SyncEntityType::attachment) {
            if (unopened)
              unopened->push_back(row);
            else
              forgetPreparation(c, row);
          }
          continue;
        }
      }
      const std::optional<IdentityPlan> plan = planIdentity(c, row.type, row.localID, vaultKey);
      if (!plan) continue;
      const Identity& identity = plan->identity;
      PreparedMutation prepared;
      std::optional<std::string> ciphertext;
      std::optional<std::string> payloadRef;
      std::vector<std::string> blobRefs;
      if (payload) {
        const std::string sealed = SyncSealedRevision::bind(payload->json, identity.parentRevision);
        if (sealed.size() > kMaxPayloadBytes) throw SyncProtocolError::responseTooLarge();
        blobRefs = payload->blobHashes;
        std::string box = NoteCipher::seal(
            sealed, vaultKey, SyncWire::associatedData(account, row.type, identity.entityId));
        if (box.size() > static_cast<std::size_t>(SyncWire::maxInlineCiphertextBytes)) {
          const std::string hash = SyncWire::contentHash(box);
          if (std::find(blobRefs.begin(), blobRefs.end(), hash) == blobRefs.end())
            blobRefs.push_back(hash);
          payloadRef = hash;
          prepared.box = std::move(box);
        } else {
          ciphertext = SyncWire::base64URLEncode(box);
        }
      } else {
        // A deletion proves it was made by a holder of the keys.
        const bool locked = row.type == SyncEntityType::note &&
                            deletesLockedNote(c, account, identity.entityId, vaultKey);
        ciphertext = SyncDeletionProof::seal(account, row.type, identity.entityId,
                                             identity.parentRevision, vaultKey, locked);
      }
      prepared.mutation =
          SyncMutation::make(newUUIDv7(std::chrono::system_clock::now()), row.type,
                             identity.entityId, identity.parentRevision, !payload,
                             std::move(ciphertext), std::move(payloadRef), std::move(blobRefs));
      SyncMutation::validate(prepared.mutation);
      prepared.wire = prepared.mutation.wireText();
      prepared.key = DirtyKey{dirty.column<std::int64_t>("sendOrder"), typeName, row.localID};
      prepared.typeName = typeName;
      prepared.row = std::move(row);
      if (after) *after = prepared.key;
      return prepared;
    }
  }
  return std::nullopt;
}

bool SyncQueue::commitIn(Connection& c, const SymmetricKey& vaultKey,
                         const PreparedMutation& prepared) {
  const SyncDirty& row = prepared.row;
  {
    auto dirty =
        c.prepare("SELECT generation,tombstone FROM sync_dirty WHERE entityType=? AND localId=?");
    dirty.bindAll(prepared.typeName, row.localID);
    if (!dirty.step() || dirty.columnInt64(0) != row.generation ||
        (dirty.columnInt64(1) != 0) != row.tombstone)
      return false;
  }
  if (c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM sync_outbox WHERE entityType=? AND localId=?)",
                        prepared.typeName, row.localID)
          .value_or(true))
    return false;
  const std::optional<IdentityPlan> plan = planIdentity(c, row.type, row.localID, vaultKey);
  if (!plan ||
      plan->identity != Identity{prepared.mutation.entityId, prepared.mutation.parentRevision})
    return false;
  storeIdentity(c, row.type, row.localID, *plan);
  if (prepared.box)
    c.execute("INSERT OR IGNORE INTO sync_blob_state(hash,data,byteSize) VALUES(?,?,?)",
              *prepared.mutation.payloadRef, bytesOf(*prepared.box),
              static_cast<std::int64_t>(prepared.box->size()));
  c.execute(
      "INSERT INTO sync_outbox(mutationId,entityType,localId,generation,wireMutation) "
      "VALUES(?,?,?,?,?)",
      prepared.mutation.mutationId, prepared.typeName, row.localID, row.generation,
      bytesOf(prepared.wire));
  return true;
}

SyncQueue::AcceptedTexts SyncQueue::acceptedTexts(const SyncEntity& entity) {
  AcceptedTexts texts;
  texts.receipt = receiptHash(entity);
  texts.mutation = entity.mutation.wireText();
  texts.entity = entity.wireTextAfter(texts.mutation);
  return texts;
}

void SyncQueue::recordAccepted(const SyncEntity& entity) const {
  const AcceptedTexts texts = acceptedTexts(entity);
  database_.write([&](Connection& c) { recordAcceptedIn(c, entity, texts); });
}

void SyncQueue::recordAcceptedAll(const std::vector<SyncEntity>& entities) const {
  // Encoded and hashed before the write, so that the write holds the library no longer than
  // its statements take.
  std::vector<AcceptedTexts> texts;
  texts.reserve(entities.size());
  for (const SyncEntity& entity : entities) texts.push_back(acceptedTexts(entity));
  std::exception_ptr failure;
  // Each acceptance is checked in full before it writes, so one that fails has written nothing
  // and the ones before it stand without a savepoint each (whose journal of every page cost
  // more than the statements). A statement that fails midway takes the whole write back, and
  // the acceptances are then recorded again a savepoint each.
  try {
    database_.write([&](Connection& c) {
      for (std::size_t i = 0; i < entities.size(); ++i) {
        std::optional<QueuedRow> row;
        try {
          row = acceptedRowIn(c, entities[i], texts[i]);
        } catch (...) {
          failure = std::current_exception();
          return;
        }
        if (row) storeAcceptedIn(c, entities[i], texts[i], *row);
      }
    });
  } catch (...) {
    failure = nullptr;
    database_.write([&](Connection& c) {
      for (std::size_t i = 0; i < entities.size(); ++i) {
        Savepoint step(c);
        try {
          recordAcceptedIn(c, entities[i], texts[i]);
        } catch (...) {
          failure = std::current_exception();
          return;
        }
        step.release();
      }
    });
  }
  if (failure) std::rethrow_exception(failure);
}

void SyncQueue::recordAcceptedIn(Connection& c, const SyncEntity& entity,
                                 const AcceptedTexts& texts) const {
  if (const std::optional<QueuedRow> row = acceptedRowIn(c, entity, texts))
    storeAcceptedIn(c, entity, texts, *row);
}

std::optional<SyncQueue::QueuedRow> SyncQueue::acceptedRowIn(Connection& c,
                                                             const SyncEntity& entity,
                                                             const AcceptedTexts& texts) {
  const std::string& receipt = texts.receipt;
  if (auto stored = c.selectOne<std::string>(
          "SELECT receiptHash FROM sync_receipt WHERE mutationId=?", entity.mutation.mutationId)) {
    if (*stored != receipt) throw SyncQueueError::invalidReceipt();
    return std::nullopt;
  }
  auto outbox = c.prepare("SELECT * FROM sync_outbox WHERE mutationId=?");
  outbox.bindAll(entity.mutation.mutationId);
  if (outbox.step()) {
    QueuedRow row{outbox.column<std::string>("localId"), outbox.column<std::int64_t>("generation")};
    const Bytes wire = outbox.column<Bytes>("wireMutation");
    const std::string_view wireText(reinterpret_cast<const char*>(wire.data()), wire.size());
    // The service answers with the mutation as it was sent: the same text needs no decoding
    // (the answer's copy was checked as it was read).
    if (texts.mutation != wireText) {
      const SyncMutation sent = SyncMutation::fromJSON(parseSyncJSON(wireText));
      if (sent != entity.mutation) throw SyncQueueError::invalidReceipt();
      SyncMutation::validate(sent);
    }
    if (entity.revision != entity.mutation.parentRevision + 1 || entity.sequence < 1 ||
        entity.sequence > SyncWire::maxSafeInteger)
      throw SyncQueueError::invalidReceipt();
    return row;
  }
  const std::string typeName(SyncWire::entityTypeName(entity.mutation.entityType));
  const std::optional<Bytes> shadow =
      c.selectOne<Bytes>("SELECT wireEntity FROM sync_shadow WHERE entityType=? AND entityId=?",
                         typeName, entity.mutation.entityId);
  if (shadow && SyncEntity::fromWire(*shadow) == entity) return std::nullopt;
  throw SyncQueueError::mutationNotFound();
}

void SyncQueue::storeAcceptedIn(Connection& c, const SyncEntity& entity,
                                const AcceptedTexts& texts, const QueuedRow& row) {
  const std::string typeName(SyncWire::entityTypeName(entity.mutation.entityType));
  c.execute(
      "UPDATE sync_entity_state SET serverRevision=MAX(serverRevision,?) WHERE entityType=? "
      "AND localId=?",
      entity.revision, typeName, row.localId);
  c.execute(
      "INSERT INTO sync_shadow(entityType,entityId,serverRevision,sequence,wireEntity) "
      "VALUES(?,?,?,?,?)\n"
      "ON CONFLICT(entityType,entityId) DO UPDATE SET serverRevision=excluded.serverRevision,\n"
      "  sequence=excluded.sequence,wireEntity=excluded.wireEntity,takenLocked=NULL\n"
      "WHERE excluded.serverRevision > sync_shadow.serverRevision",
      typeName, entity.mutation.entityId, entity.revision, entity.sequence,
      bytesOf(texts.entity));
  c.execute("DELETE FROM sync_dirty WHERE entityType=? AND localId=? AND generation=?", typeName,
            row.localId, row.generation);
  c.execute("DELETE FROM sync_outbox WHERE mutationId=?", entity.mutation.mutationId);
  c.execute("INSERT INTO sync_receipt(mutationId,receiptHash) VALUES(?,?)",
            entity.mutation.mutationId, texts.receipt);
}

bool SyncQueue::sendOver(const SyncEntity& unreadable, const std::string& mutationId) const {
  // This computer's notes password never goes over the account's: the account's first one is
  // everyone's, and one this library cannot take here waits for it to be typed.
  if (unreadable.mutation.entityType == SyncEntityType::keyBundle) return false;
  const std::string typeName(SyncWire::entityTypeName(unreadable.mutation.entityType));
  return database_.write([&](Connection& c) {
    const std::optional<std::string> localId = c.selectOne<std::string>(
        "SELECT o.localId FROM sync_outbox o JOIN sync_entity_state s ON s.entityType=o.entityType "
        "AND s.localId=o.localId WHERE o.mutationId=? AND o.entityType=? AND s.entityId=? AND "
        "s.serverRevision<?",
        mutationId, typeName, unreadable.mutation.entityId, unreadable.revision);
    if (!localId) return false;
    c.execute("DELETE FROM sync_outbox WHERE mutationId=?", mutationId);
    c.execute("UPDATE sync_entity_state SET serverRevision=? WHERE entityType=? AND localId=?",
              unreadable.revision, typeName, *localId);
    c.execute("DELETE FROM sync_inbox WHERE entityType=? AND entityId=? AND serverRevision<=?",
              typeName, unreadable.mutation.entityId, unreadable.revision);
    return true;
  });
}

namespace {

// Whether the local row of a kind exists, by its local id; nothing for kinds whose change is
// sent from the state this device keeps of it.
const char* localRowQuery(SyncEntityType type) {
  switch (type) {
    case SyncEntityType::note:
      return "SELECT EXISTS(SELECT 1 FROM note WHERE id=?)";
    case SyncEntityType::attachment:
      return "SELECT EXISTS(SELECT 1 FROM attachment WHERE id=?)";
    case SyncEntityType::tagPreference:
      return "SELECT EXISTS(SELECT 1 FROM tag WHERE id=?)";
    case SyncEntityType::setting:
      return "SELECT EXISTS(SELECT 1 FROM setting WHERE key=?)";
    case SyncEntityType::externalRef:
    case SyncEntityType::keyBundle:
      return nullptr;
  }
  return nullptr;
}

// The local id of the entity's row here, when this device has one.
std::optional<std::string> localRowOf(Connection& c, SyncEntityType type,
                                      const std::string& entityId) {
  std::optional<std::string> localId = c.selectOne<std::string>(
      "SELECT localId FROM sync_entity_state WHERE entityType=? AND entityId=?",
      std::string(SyncWire::entityTypeName(type)), entityId);
  if (!localId && (type == SyncEntityType::note || type == SyncEntityType::attachment))
    localId = entityId;
  if (!localId) return std::nullopt;
  if (const char* rowQuery = localRowQuery(type);
      rowQuery && !c.selectOne<bool>(rowQuery, *localId).value_or(false))
    return std::nullopt;
  return localId;
}

}  // namespace

bool SyncQueue::hasLocal(SyncEntityType type, const std::string& entityId) const {
  return database_.read([&](Connection& c) { return localRowOf(c, type, entityId).has_value(); });
}

bool SyncQueue::resendLocal(SyncEntityType type, const std::string& entityId) const {
  // As in sendOver: a notes password goes out only as a change of it made here.
  if (type == SyncEntityType::keyBundle) return false;
  const std::string typeName(SyncWire::entityTypeName(type));
  return database_.write([&](Connection& c) {
    const std::optional<std::string> localId = localRowOf(c, type, entityId);
    if (!localId) return false;
    c.execute(
        "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) VALUES(?,?,1,0) "
        "ON CONFLICT(entityType,localId) DO UPDATE SET generation=generation+1",
        typeName, *localId);
    return true;
  });
}

void SyncQueue::setAsideHeld(SyncEntityType type, const std::string& entityId) const {
  database_.write([&](Connection& c) {
    c.execute("DELETE FROM sync_inbox WHERE entityType=? AND entityId=?",
              std::string(SyncWire::entityTypeName(type)), entityId);
  });
}

SyncQueue::UploadCounts SyncQueue::uploadCounts(const AppPaths& paths, std::stop_token stop) const {
  return database_.read([&](Connection& c) {
    const std::int64_t total =
        c.selectOne<std::int64_t>("SELECT COUNT(*) FROM sync_dirty").value_or(0);
    AttachmentFileStamps stamps(paths);
    // Set aside, an attachment has no prepared blob of its generation: while its file is as the
    // preparer found it (unreadable or never sendable), it is unavailable without opening it
    // again. Those whose note's folder is still missing are counted at once.
    const std::string missingFolder = stamps.missingFolderStamp();
    static constexpr std::string_view kAsideAsFound =
        "d.setAsideGeneration IS d.generation AND d.preparedGeneration IS NOT d.generation\n"
        "  AND d.setAsideStamp IS ?";
    std::int64_t unavailable =
        c.selectOne<std::int64_t>(
             "SELECT COUNT(*) FROM sync_dirty d WHERE d.entityType='attachment' AND "
             "d.tombstone=0\n  AND " +
                 std::string(kAsideAsFound) +
                 "\n  AND EXISTS(SELECT 1 FROM attachment a WHERE a.id=d.localId)\n"
                 "  AND NOT EXISTS(SELECT 1 FROM sync_outbox o\n"
                 "    WHERE o.entityType='attachment' AND o.localId=d.localId)",
             missingFolder)
            .value_or(0);
    auto rows = c.prepare(
        "SELECT a.noteId,a.filename,c.blobHash,b.localPath,b.byteSize,b.uploaded,\n"
        "  length(b.data) AS dataBytes,a.id,COALESCE(n.isLocked,0) AS isLocked,\n"
        "  d.setAsideGeneration=d.generation AND d.preparedGeneration IS NOT d.generation\n"
        "    AS setAside,d.setAsideStamp\n"
        "FROM sync_dirty d JOIN attachment a ON a.id=d.localId\n"
        "LEFT JOIN note n ON n.id=a.noteId\n"
        "LEFT JOIN sync_attachment_cache c ON c.attachmentId=d.localId AND "
        "c.generation=d.generation\n"
        "LEFT JOIN sync_blob_state b ON b.hash=c.blobHash\n"
        "WHERE d.entityType='attachment' AND d.tombstone=0\n"
        "  AND NOT EXISTS(SELECT 1 FROM sync_outbox o\n"
        "    WHERE o.entityType='attachment' AND o.localId=d.localId)\n"
        "  AND NOT (" + std::string(kAsideAsFound) + ")");
    rows.bindAll(missingFolder);
    // Opened once: thousands of attachments without files cost one failed step each.
    const AttachmentFolder folder(paths);
    while (rows.step()) {
      throwIfCancelled(stop);
      const std::string noteId = rows.column<std::string>("noteId");
      const std::string filename = rows.column<std::string>("filename");
      // A note's folder that is there: the file and the folder are looked at.
      if (rows.column<std::optional<bool>>("setAside").value_or(false)) {
        const auto stamp = rows.column<std::optional<std::string>>("setAsideStamp");
        if (stamp && stamps.unchanged(noteId, filename, *stamp)) {
          ++unavailable;
          continue;
        }
      }
      bool available = false;
      const UniqueFd file = folder.open(noteId, filename);
      const bool opened = file.get() >= 0;
      if (opened) {
        struct stat status {};
        // The preparer skips a file it can never send; counting it as available would
        // promise an upload that never comes.
        available =
            ::fstat(file.get(), &status) == 0 &&
            SyncAttachmentPreparer::canBePrepared(rows.column<std::string>("id"), noteId, filename,
                                                  rows.column<bool>("isLocked"), status.st_size);
      } else {
        const auto byteSize = rows.column<std::optional<std::int64_t>>("byteSize");
        const auto localPath = rows.column<std::optional<std::string>>("localPath");
        const auto blobHash = rows.column<std::optional<std::string>>("blobHash");
        const auto dataBytes = rows.column<std::optional<std::int64_t>>("dataBytes");
        if (rows.column<std::optional<bool>>("uploaded").value_or(false))
          available = true;
        else if (!byteSize || *byteSize < 1 || *byteSize > SyncWire::maxBlobBytes)
          available = false;
        else if (localPath && blobHash)
          available = blobFileIsPresent(*localPath, paths.root, *blobHash, *byteSize);
        else
          available = dataBytes && *dataBytes == *byteSize;
      }
      if (!available) ++unavailable;
    }
    return UploadCounts{total - unavailable, unavailable};
  });
}

bool SyncRunSummary::canSettleBySyncing(const SyncQueue& queue) const {
  // A held change waits for a readable copy from the service, which no sync of this device's
  // own can bring sooner: it keeps nothing else from starting.
  if (pendingDownloads <= static_cast<std::int64_t>(held.size())) return true;
  if (waitingForUploads <= 0 || waitingForUnlock != 0) return false;
  return queue.database().read([](Connection& c) {
    return c
        .selectOne<bool>(
            "SELECT NOT EXISTS(SELECT 1 FROM sync_inbox WHERE entityType='keyBundle' OR "
            "waitingForUnlock=1)\n"
            "  AND EXISTS(SELECT 1 FROM sync_dirty WHERE entityType='attachment')")
        .value_or(false);
  });
}

}  // namespace kivo
