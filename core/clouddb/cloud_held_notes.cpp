#include "clouddb/cloud_held_notes.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "clouddb/cloud_incarnation.h"
#include "clouddb/cloud_record_codec.h"
#include "db/transaction.h"
#include "foundation/uuid_v7.h"
#include "store/note_rows.h"
#include "store/note_store.h"
#include "sync/sync_queue_error.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace {

std::string localIdOf(Connection& c, const CloudEntityRef& entity) {
  return c.selectOne<std::string>(
              "SELECT localId FROM sync_entity_state WHERE entityType=? AND entityId=?",
              entity.entityType, entity.entityId)
      .value_or(entity.entityId);
}

// A held note row: not set aside, of a note entity.
bool isHeldNote(const std::optional<CloudQuarantineRow>& row) {
  return row && !row->ignoredByUser && row->entity &&
         row->entity->entityType == SyncWire::entityTypeName(SyncEntityType::note);
}

// The record as it was met. Only its system fields and version number are taken from it.
std::optional<CloudRecord> metRecord(const std::string& rawFields) {
  try {
    return CloudRecord::fromJSON(nlohmann::json::parse(rawFields));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

CloudHeldNotes::CloudHeldNotes(AppDatabase database, AppPaths paths, CloudSyncStore store,
                               std::string accountID, SymmetricKey vaultKey, Clock clock,
                               std::shared_ptr<CrashPoint> crash)
    : database_(std::move(database)),
      paths_(std::move(paths)),
      store_(std::move(store)),
      accountID_(std::move(accountID)),
      vaultKey_(std::move(vaultKey)),
      sealer_(accountID_, vaultKey_),
      pinner_(paths_.root / CloudAssetPinner::folderName),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      crash_(std::move(crash)) {}

std::vector<CloudHeldNote> CloudHeldNotes::list(const AppDatabase& database) {
  return database.read([](Connection& c) {
    std::vector<CloudHeldNote> held;
    for (const CloudQuarantineRow& row : CloudSyncStore::allQuarantined(c)) {
      if (!isHeldNote(row)) continue;
      const std::string noteId = localIdOf(c, *row.entity);
      // Only what this computer has: a record that never was a note here holds nothing back.
      const std::optional<std::string> title =
          c.selectOne<std::string>("SELECT title FROM note WHERE id=?", noteId);
      if (!title) continue;
      held.push_back({row.recordName, *row.entity, noteId, *title});
    }
    return held;
  });
}

CloudHeldChoice CloudHeldNotes::prepareOver(Connection& c, const CloudQuarantineRow& row,
                                            std::string_view marker,
                                            std::vector<std::string>& freed) const {
  const CloudEntityRef& entity = *row.entity;
  const std::optional<SyncEntityType> type = SyncWire::entityType(entity.entityType);
  if (!type) return CloudHeldChoice::nothingHere;
  if (CloudSyncStore::hasRemote(c, entity)) return CloudHeldChoice::notHeld;
  std::optional<CloudBasePair> pair = CloudSyncStore::basePair(c, entity);
  const std::optional<CloudRecord> met = metRecord(row.rawFields);
  if (!pair || !met || !met->systemFields) return CloudHeldChoice::nothingHere;
  std::int64_t baseVer = pair->ver;
  if (const auto found = met->fields.find("ver"); found != met->fields.end())
    if (const std::int64_t* ver = found->second.asInteger()) baseVer = std::max(baseVer, *ver);
  if (baseVer < 0 || baseVer >= SyncWire::maxSafeInteger) return CloudHeldChoice::nothingHere;

  const std::string localId = localIdOf(c, entity);
  std::int64_t generation = 0;
  bool tombstone = false;
  {
    Statement dirty =
        c.prepare("SELECT generation, tombstone FROM sync_dirty WHERE entityType=? AND localId=?");
    dirty.bindAll(entity.entityType, localId);
    if (dirty.step()) {
      generation = dirty.columnInt64(0);
      tombstone = dirty.columnInt64(1) != 0;
    } else if (!c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM note WHERE id=?)", localId)
                    .value_or(false)) {
      return CloudHeldChoice::nothingHere;
    }
  }
  std::optional<SyncLoadedPayload> payload;
  if (!tombstone) {
    try {
      payload = loadLocalCloudPayload(c, SyncDirty{*type, localId, generation, false}, accountID_,
                                      vaultKey_);
    } catch (const SyncQueueError& error) {
      if (error.kind() != SyncQueueError::Kind::snapshotUnavailable) throw;
      return CloudHeldChoice::unavailable;
    }
  }

  Savepoint savepoint(c);
  CloudSyncStore::abandonSendsOf(c, entity);
  const std::vector<std::string> paths = CloudSyncStore::ignoreQuarantined(c, row.recordName);
  freed.insert(freed.end(), paths.begin(), paths.end());
  c.execute("UPDATE ck_quarantine SET reason=? WHERE recordName=?", std::string(marker),
            row.recordName);
  // The folder's record is the base by its change tag and number alone: the send replaces it
  // and the content this computer last knew stays the ancestor of later merges.
  pair->systemFields = *met->systemFields;
  pair->ver = baseVer;
  CloudSyncStore::upsertBasePair(c, *pair);

  CloudInflight send;
  send.entity = entity;
  send.localId = localId;
  send.generation = generation;
  send.attemptId = newUUIDv7(std::chrono::system_clock::now());
  send.baseSystemFields = pair->systemFields;
  send.baseAncestor = pair->ancestor;
  send.baseVer = pair->ver;
  send.inc = pair->inc;
  send.sealed = payload ? sealer_.seal(payload->json, *type, entity.entityId)
                        : sealer_.sealDeletion(millisecondsSinceEpoch(clock_()), *type,
                                               entity.entityId);
  if (payload) send.blobRefs = payload->blobHashes;
  send.accountGeneration = CloudSyncStore::readGeneration(c);
  send.preparedAt = clock_();
  send.sids.push_back(send.attemptId);
  send.sids.insert(send.sids.end(), pair->sids.begin(), pair->sids.end());
  if (send.sids.size() > CloudRecordCodec::maxSids) send.sids.resize(CloudRecordCodec::maxSids);
  send.state = CloudInflight::State::prepared;
  CloudSyncStore::insertInflight(c, send);
  savepoint.release();
  return CloudHeldChoice::done;
}

CloudHeldChoice CloudHeldNotes::sendLocalVersion(const std::string& recordName) const {
  std::vector<std::string> freed;
  const CloudHeldChoice choice = database_.write([&](Connection& c) {
    const std::optional<CloudQuarantineRow> row = CloudSyncStore::quarantineRow(c, recordName);
    if (!isHeldNote(row)) return CloudHeldChoice::notHeld;
    return prepareOver(c, *row, CloudSyncStore::localVersionChosen, freed);
  });
  pinner_.removeFiles(freed);
  return choice;
}

bool CloudHeldNotes::resendAfterChange(const CloudEntityRef& entity) const {
  std::vector<std::string> freed;
  const bool prepared = database_.write([&](Connection& c) {
    const std::optional<CloudQuarantineRow> row =
        CloudSyncStore::quarantineRow(c, entity.recordName());
    if (!row || row->ignoredByUser || !row->entity) return false;
    return prepareOver(c, *row, CloudSyncStore::localVersionResent, freed) ==
           CloudHeldChoice::done;
  });
  pinner_.removeFiles(freed);
  return prepared;
}

CloudHeldChoice CloudHeldNotes::keepAsSeparateNote(const std::string& recordName,
                                                   std::string* copyId) const {
  const std::optional<CloudQuarantineRow> row = database_.read(
      [&](Connection& c) { return CloudSyncStore::quarantineRow(c, recordName); });
  if (!isHeldNote(row)) return CloudHeldChoice::notHeld;
  const std::string noteId =
      database_.read([&](Connection& c) { return localIdOf(c, *row->entity); });
  const NoteStore notes(database_, nullptr, paths_);
  const std::optional<Note> note = notes.note(noteId);
  if (!note || note->deletedAt) return CloudHeldChoice::nothingHere;
  if (note->isLocked) return CloudHeldChoice::unavailable;

  // The copy and the original's fate in one write: a crash between them would leave the note
  // held and the next press would make a second copy.
  const Timestamp now = clock_();
  std::vector<std::string> freed;
  const Note copy =
      notes.conflictCopy(noteId, note->text, now, [&](Connection& c, const Note&) {
        crash_->hit("held.afterCopy");
        setOriginalAside(c, recordName, *row->entity, noteId, now, freed);
      });
  if (copyId) *copyId = copy.id;
  pinner_.removeFiles(freed);
  return CloudHeldChoice::done;
}

void CloudHeldNotes::setOriginalAside(Connection& c, const std::string& recordName,
                                      const CloudEntityRef& entity, const std::string& noteId,
                                      Timestamp now, std::vector<std::string>& freed) const {
  const std::optional<Note> note = Note::fetchOne(c, noteId);
  const bool inTrash = note && note->location == NoteLocation::trash;
  {
    // The original goes to the trash as this computer's version sent over the record, so that
    // every other computer reads its fate and releases the record as well.
    Savepoint savepoint(c);
    if (!inTrash) NoteRows::trashNotes(c, {noteId}, now);
    const std::optional<CloudQuarantineRow> held = CloudSyncStore::quarantineRow(c, recordName);
    // Read meanwhile: the original's trashing syncs as any other change.
    if (!isHeldNote(held) ||
        prepareOver(c, *held, CloudSyncStore::localVersionChosen, freed) == CloudHeldChoice::done) {
      savepoint.release();
      return;
    }
  }
  // Nothing of the record to send over: it stays set aside here for good.
  CloudSyncStore::abandonSendsOf(c, entity);
  freed = CloudSyncStore::ignoreQuarantined(c, recordName);
  c.execute("UPDATE ck_quarantine SET reason=? WHERE recordName=?",
            std::string(CloudSyncStore::keptApart), recordName);
  if (!inTrash) NoteRows::trashNotes(c, {noteId}, now);
  // Nothing of the held note goes out any more, so nothing of it waits to.
  c.execute("DELETE FROM sync_dirty WHERE entityType=? AND localId=?",
            std::string(SyncWire::entityTypeName(SyncEntityType::note)), noteId);
}

}  // namespace kivo
