#include "cloudapply/cloud_first_run.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "clouddb/cloud_payload_sealer.h"
#include "clouddb/cloud_remote_reader.h"
#include "clouddb/cloud_sync_store.h"
#include "cloudpublish/cloud_publisher.h"
#include "db/sync_schema.h"
#include "gettingstarted/getting_started_notes.h"
#include "sync/sync_queue_error.h"
#include "syncapply/sync_note_merge.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace {

constexpr std::int64_t kInitialGeneration = 0;

bool boolOf(const AppDatabase& db, std::string_view sql) {
  return db.read([&](Connection& c) { return c.selectOne<bool>(sql).value_or(false); });
}

std::optional<SyncRemoteValue> decoded(const CloudRemoteReader& reader, std::string_view sealed,
                                       SyncEntityType type, const std::string& entityId) {
  try {
    return reader.decodeValue(sealed, type, entityId, std::nullopt);
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

// Whether the cloud's copy is what this library would upload for the mark.
bool matchesCloud(const SyncDirty& mark, const std::string& entityId,
                  const CloudRemoteReader& reader, const CloudPayloadSealer& sealer,
                  const std::string& accountID, const SymmetricKey& vaultKey, Connection& c) {
  const CloudEntityRef entity{std::string(SyncWire::entityTypeName(mark.type)), entityId};
  const std::optional<CloudBasePair> pair = CloudSyncStore::basePair(c, entity);
  if (!pair) return false;
  if (CloudSyncStore::isQuarantined(c, entity) || CloudSyncStore::isMissing(c, entity) ||
      CloudSyncStore::hasRemote(c, entity) ||
      !CloudSyncStore::fetchInflight(
           c, "WHERE entityType=? AND entityId=?",
           {DatabaseValue(entity.entityType), DatabaseValue(entity.entityId)})
           .empty())
    return false;
  const std::optional<SyncRemoteValue> cloud = decoded(reader, pair->ancestor, mark.type, entityId);
  if (!cloud) return false;
  if (std::holds_alternative<SyncRemoteValue::Deleted>(cloud->value))
    return mark.type == SyncEntityType::note || mark.type == SyncEntityType::attachment;
  if (mark.type == SyncEntityType::attachment)
    return CloudFirstRun::attachmentMatchesCloud(*cloud, mark.localID, c);

  std::optional<SyncLoadedPayload> local;
  try {
    local = mark.type == SyncEntityType::note
                ? SyncRemoteValue::loadEncoded(mark, accountID, vaultKey, c)
                : SyncRemoteValue::loadLocal(mark, c);
  } catch (const SyncQueueError& error) {
    if (error.kind() == SyncQueueError::Kind::snapshotUnavailable) return false;
    throw;
  }
  if (!local) return false;
  std::optional<SyncRemoteValue> readBack;
  try {
    readBack = reader.decodeValue(sealer.seal(local->json, mark.type, entityId), mark.type,
                                  entityId, std::nullopt);
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    return false;
  }
  const auto* cloudNote = std::get_if<SyncNotePayload>(&cloud->value);
  const auto* localNote = std::get_if<SyncNotePayload>(&readBack->value);
  if (cloudNote && localNote) return SyncNoteMerge::sameContent(*cloudNote, *localNote);
  return CloudRemoteReader::sameContent(*cloud, *readBack);
}

}  // namespace

bool CloudFirstRun::readSyncEnabled(const AppDatabase& db) {
  return boolOf(db, "SELECT enabled FROM sync_control WHERE id=1");
}

bool CloudFirstRun::readSwitchedOn(const AppDatabase& db) {
  return boolOf(db, "SELECT switchedOn FROM ck_state WHERE id=1");
}

void CloudFirstRun::setSwitchedOn(const AppDatabase& db, bool on) {
  db.write([&](Connection& c) { c.execute("UPDATE ck_state SET switchedOn=? WHERE id=1", on); });
}

void CloudFirstRun::disableSyncControl(const AppDatabase& db) {
  db.write([](Connection& c) { c.execute("UPDATE sync_control SET enabled=0 WHERE id=1"); });
}

std::set<std::string> CloudFirstRun::readDeletedStarters(const AppDatabase& db) {
  const std::optional<std::string> text = db.read([](Connection& c) {
    return c.selectOne<std::string>("SELECT deletedStarters FROM ck_state WHERE id=1");
  });
  const std::vector<std::string> ids = CloudSyncStore::decodeStringList(text);
  return {ids.begin(), ids.end()};
}

void CloudFirstRun::recordDeletedStarters(const AppDatabase& db) {
  db.write([](Connection& c) {
    std::vector<std::string> deleted;
    if (c.selectOne<std::string>("SELECT value FROM setting WHERE key='gettingStartedSeeded'") ==
        "true") {
      std::set<std::string> present;
      Statement rows = c.prepare("SELECT id FROM note");
      while (rows.step()) present.insert(rows.column<std::string>(0));
      for (const std::string& id : GettingStartedNotes::noteIds())
        if (!present.contains(id)) deleted.push_back(id);
    }
    if (deleted.empty())
      c.execute("UPDATE ck_state SET deletedStarters=NULL WHERE id=1");
    else
      c.execute("UPDATE ck_state SET deletedStarters=? WHERE id=1",
                CloudSyncStore::encodeStringList(deleted));
  });
}

bool CloudFirstRun::onlyQuarantinedRemain(const AppDatabase& db,
                                          const std::vector<std::string>& unreadableBlobs) {
  const std::string unreadable = nlohmann::json(unreadableBlobs).dump();
  return db.read([&](Connection& c) {
    return c
        .selectOne<bool>(
            "SELECT NOT EXISTS(SELECT 1 FROM ck_remote r WHERE NOT EXISTS(\n"
            "    SELECT 1 FROM ck_quarantine q WHERE q.entityType=r.entityType AND "
            "q.entityId=r.entityId AND q.ignoredByUser=0)\n"
            "  AND NOT EXISTS(SELECT 1 FROM json_each(r.blobRefs) b\n"
            "    WHERE b.value IN (SELECT value FROM json_each(?))))",
            unreadable)
        .value_or(false);
  });
}

std::int64_t CloudFirstRun::countInitialMarks(const AppDatabase& db) {
  return db.read([](Connection& c) {
    return c
        .selectOne<std::int64_t>("SELECT COUNT(*) FROM sync_dirty WHERE generation=?",
                                 kInitialGeneration)
        .value_or(0);
  });
}

std::int64_t CloudFirstRun::enableAndMarkAll(const AppDatabase& db) {
  return db.write([](Connection& c) -> std::int64_t {
    const SyncBackend backend = CloudSyncStore::readBackend(c);
    if (backend != SyncBackend::cloudkit) throw CloudSyncStoreError::backendConflict(backend);
    if (!c.selectOne<std::string>("SELECT accountId FROM sync_control WHERE id=1"))
      throw CloudSyncStoreError::accountMismatch();
    // Once per switch-on: a first run resumed after enabling must not mark rows twice.
    if (c.selectOne<bool>("SELECT enabled FROM sync_control WHERE id=1").value_or(false)) return 0;
    c.execute("UPDATE sync_control SET enabled=1 WHERE id=1");
    std::int64_t marked = 0;
    // The tables the change-tracking triggers watch, with their rows and ids: names and
    // expressions are the schema's constants; only the type is bound.
    for (const SyncMarkedTable& table : syncMarkedTables()) {
      const std::string sql =
          "INSERT INTO sync_dirty(entityType,localId,generation,tombstone)\n"
          "SELECT ?," +
          table.localId + "," + std::to_string(kInitialGeneration) + ",0 FROM " + table.table +
          " WHERE " + table.condition + "\nON CONFLICT(entityType,localId) DO NOTHING";
      marked += c.execute(sql, table.entityType);
    }
    return marked;
  });
}

CloudEnableCleanup CloudFirstRun::cleanupAfterEnable(const AppDatabase& db,
                                                     const std::string& accountID,
                                                     const SymmetricKey& vaultKey,
                                                     const Crash& crash) {
  const CloudPayloadSealer sealer(accountID, vaultKey);
  const CloudRemoteReader reader(sealer);
  if (crash) crash("cleanup.beforeTransaction");
  return db.write([&](Connection& c) {
    std::vector<std::pair<std::string, std::string>> marks;
    {
      Statement rows = c.prepare(
          "SELECT entityType, localId FROM sync_dirty WHERE generation=? AND tombstone=0 "
          "ORDER BY entityType, localId");
      rows.bindAll(kInitialGeneration);
      while (rows.step())
        marks.emplace_back(rows.column<std::string>(0), rows.column<std::string>(1));
    }
    CloudEnableCleanup result;
    for (const auto& [typeText, localId] : marks) {
      const std::optional<SyncEntityType> type = SyncWire::entityType(typeText);
      bool clear = false;
      if (type) {
        const SyncDirty mark{*type, localId, kInitialGeneration, false};
        const std::string entityId = CloudPublisher::entityID(mark, vaultKey, c);
        clear = matchesCloud(mark, entityId, reader, sealer, accountID, vaultKey, c);
      }
      if (clear &&
          c.execute("DELETE FROM sync_dirty WHERE entityType=? AND localId=? AND generation=?",
                    typeText, localId, kInitialGeneration) > 0)
        ++result.cleared;
      else
        ++result.kept;
    }
    return result;
  });
}

bool CloudFirstRun::attachmentMatchesCloud(const SyncRemoteValue& cloud,
                                           const std::string& attachmentId, Connection& c) {
  const auto* payload = std::get_if<SyncAttachmentPayload>(&cloud.value);
  if (!payload) return false;
  Statement row = c.prepare(
      "SELECT a.noteId, a.filename, a.uti, a.width, a.height, a.ocrText, a.byteSize, a.sha256, "
      "a.deletedAt, n.isLocked\n"
      "FROM attachment a JOIN note n ON n.id=a.noteId WHERE a.id=?");
  row.bindAll(attachmentId);
  if (!row.step()) return false;
  if (!row.isNull(8)) return false;
  if (row.column<std::string>(0) != payload->noteId ||
      row.column<std::string>(1) != payload->filename)
    return false;
  const bool locked = row.column<bool>(9);
  if (locked != payload->isLocked) return false;
  // A locked file's size and digest are of its sealed form: nothing more to compare.
  if (locked) return true;
  if (row.column<std::optional<std::string>>(2) != payload->uti ||
      row.column<std::optional<std::int64_t>>(3) != payload->width ||
      row.column<std::optional<std::int64_t>>(4) != payload->height ||
      row.column<std::optional<std::string>>(5) != payload->ocrText)
    return false;
  const auto byteSize = row.column<std::optional<std::int64_t>>(6);
  const auto sha256 = row.column<std::optional<std::string>>(7);
  return byteSize && *byteSize == payload->fileBytes && sha256 && *sha256 == payload->fileHash;
}

}  // namespace kivo
