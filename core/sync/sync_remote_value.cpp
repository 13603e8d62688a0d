/*
 * Reads the local state of a dirty entity and encodes it as a JSON payload. loadLocal picks a
 * loader by type; a missing row gives nullopt, while a note in the middle of other work throws
 * snapshotUnavailable. loadEncoded takes notes only and adds snapshots of their attachments from
 * the cached sealed descriptors, together with the blob hashes those snapshots name. A note is put
 * together from several queries on the caller's connection, so they are sure to agree with one
 * another only inside one transaction.
 */
#include <algorithm>
#include <set>

#include "sync/sync_attachment_preparer.h"
#include "sync/sync_payloads.h"
#include "sync/sync_queue_error.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxSnapshotBlobs = 999;

std::optional<std::int64_t> millisecondsColumn(const Statement& row, const char* name) {
  auto time = row.column<std::optional<Timestamp>>(name);
  if (!time) return std::nullopt;
  return millisecondsSinceEpoch(*time);
}

// The empty list is the place of the blob hashes, which only loadEncoded fills.
SyncLoadedPayload encoded(const json& value) { return {makeSyncJSONEncoder().encode(value), {}}; }

std::optional<SyncNotePayload> loadNotePayload(const std::string& id, Connection& c) {
  std::optional<SyncNotePayload> payload = SyncNotePayload::load(id, true, c);
  if (!payload) return std::nullopt;
  const std::optional<bool> busy = c.selectOne<bool>(
      "SELECT EXISTS(SELECT 1 FROM privacy_transition WHERE noteId=?) OR EXISTS(SELECT 1 FROM "
      "staging_batch WHERE noteId=?)",
      id, id);
  // Asked only once the note is known to exist, so a missing note gives nullopt and not an error.
  // A query without an answer counts as busy.
  if (busy.value_or(true)) throw SyncQueueError::snapshotUnavailable();
  SyncNotePayload::validate(*payload);
  return payload;
}

std::optional<SyncLoadedPayload> loadNote(const std::string& id, Connection& c) {
  std::optional<SyncNotePayload> payload = loadNotePayload(id, c);
  if (!payload) return std::nullopt;
  return encoded(toJSON(*payload));
}

std::optional<SyncLoadedPayload> loadTag(const std::string& id, Connection& c) {
  auto row = c.prepare("SELECT * FROM tag WHERE id=?");
  row.bindAll(id);
  if (!row.step()) return std::nullopt;
  SyncTagPreferencePayload p;
  // The payload names the tag by its path; the local row id that found it is not sent.
  p.path = row.column<std::string>("displayPath");
  p.iconName = row.column<std::optional<std::string>>("iconName");
  p.isPinned = row.column<bool>("isPinned");
  p.sortIndex = row.column<std::optional<std::int64_t>>("sortIndex");
  return encoded(toJSON(p));
}

std::optional<SyncLoadedPayload> loadSetting(const std::string& key, Connection& c) {
  // Checked before the read, so a key outside the synced set throws even when the table has no row
  // for it, and its value never gets into a payload.
  if (SyncSettingPayload::syncedKeys().count(key) == 0)
    throw SyncProtocolError::invalidPayload("the setting is not synced");
  std::optional<std::string> value =
      c.selectOne<std::string>("SELECT value FROM setting WHERE key=?", key);
  if (!value) return std::nullopt;
  return encoded(toJSON(SyncSettingPayload{1, key, *value}));
}

std::optional<SyncLoadedPayload> loadExternalRef(const std::string& id, Connection& c) {
  // The local id is itself JSON: ["a","b"] looks up source a and externalId b. ["a",1] fails as a
  // decoding error and ["a"] as an invalid payload. The type checks come first because
  // get<std::string>() on another JSON type would throw the JSON library's own exception.
  const json key = parseSyncJSON(id);
  if (!key.is_array()) throw SyncDecodingError("an external reference id is a list");
  for (const json& part : key)
    if (!part.is_string()) throw SyncDecodingError("an external reference id lists texts");
  if (key.size() != 2)
    throw SyncProtocolError::invalidPayload("an external reference id has two parts");
  auto row = c.prepare("SELECT * FROM external_ref WHERE source=? AND externalId=?");
  row.bindAll(key[0].get<std::string>(), key[1].get<std::string>());
  if (!row.step()) return std::nullopt;
  SyncExternalRefPayload p;
  p.source = row.column<std::string>("source");
  p.externalId = row.column<std::string>("externalId");
  p.noteId = row.column<std::optional<std::string>>("noteId");
  p.lastSeenModified = millisecondsColumn(row, "lastSeenModified");
  p.lastSeenHash = row.column<std::optional<std::string>>("lastSeenHash");
  p.lastSeenTextHash = row.column<std::optional<std::string>>("lastSeenTextHash");
  p.lastSeenMeta = row.column<std::optional<std::string>>("lastSeenMeta");
  p.importedTextHash = row.column<std::optional<std::string>>("importedTextHash");
  return encoded(toJSON(p));
}

std::optional<SyncLoadedPayload> loadKeyBundle(const std::string& id, Connection& c) {
  // There is one key bundle, kept in the row with id 1, so the id serves only as a check and not
  // in the query.
  if (id != "lock-vault") throw SyncProtocolError::invalidPayload("an unknown key bundle");
  std::optional<Bytes> envelope =
      c.selectOne<Bytes>("SELECT envelope FROM crypto_envelope WHERE id=1");
  if (!envelope) return std::nullopt;
  return encoded(
      toJSON(SyncLockEnvelopePayload{1, std::string(envelope->begin(), envelope->end())}));
}

}  // namespace

std::optional<SyncLoadedPayload> SyncRemoteValue::loadLocal(const SyncDirty& dirty, Connection& c) {
  switch (dirty.type) {
    case SyncEntityType::note:
      return loadNote(dirty.localID, c);
    case SyncEntityType::attachment:
      // Attachments go out as their prepared descriptors (SyncAttachmentPreparer).
      throw SyncQueueError::snapshotUnavailable();
    case SyncEntityType::tagPreference:
      return loadTag(dirty.localID, c);
    case SyncEntityType::setting:
      return loadSetting(dirty.localID, c);
    case SyncEntityType::externalRef:
      return loadExternalRef(dirty.localID, c);
    case SyncEntityType::keyBundle:
      return loadKeyBundle(dirty.localID, c);
  }
  // Reached only when the type holds a value outside the cases above.
  throw SyncProtocolError::unsupportedVersion();
}

std::optional<SyncLoadedPayload> SyncRemoteValue::loadEncoded(const SyncDirty& dirty,
                                                              std::string_view accountID,
                                                              const SymmetricKey& vaultKey,
                                                              Connection& c) {
  if (dirty.type != SyncEntityType::note) throw SyncDecodingError("expected a note");
  // Taken as loaded: encoding it only to decode it again gives the same payload.
  std::optional<SyncNotePayload> loaded = loadNotePayload(dirty.localID, c);
  if (!loaded) return std::nullopt;
  SyncNotePayload note = std::move(*loaded);
  std::map<std::string, SyncAttachmentPayload> snapshots;
  for (const std::string& id : note.attachmentIds) {
    auto row = c.prepare(
        "SELECT c.encryptedDescriptor,c.generation,d.generation AS pendingGeneration FROM "
        "sync_attachment_cache c\n"
        "LEFT JOIN sync_dirty d ON d.entityType='attachment' AND d.localId=c.attachmentId\n"
        "WHERE c.attachmentId=? AND EXISTS(SELECT 1 FROM sync_blob_state b WHERE "
        "b.hash=c.blobHash)");
    row.bindAll(id);
    if (!row.step()) continue;
    // A pending change newer than the cached descriptor makes it stale: cached at generation 4
    // with 5 pending, it is skipped; with 4 pending, or no dirty row (null from the left join), it
    // is used.
    if (!row.isNull(2) && row.columnInt64(2) != row.columnInt64(1)) continue;
    const Bytes sealed = row.columnBytes(0);
    SyncAttachmentPayload descriptor;
    try {
      descriptor = SyncAttachmentPreparer::openDescriptor(
                       std::string(sealed.begin(), sealed.end()), vaultKey,
                       SyncWire::associatedData(accountID, SyncEntityType::attachment, id))
                       .second;
    } catch (const SyncQueueError& error) {
      // One an earlier build sealed under another context: the note goes without its snapshot,
      // as without a cached descriptor, and the attachment's own entity carries it.
      if (error.kind() != SyncQueueError::Kind::snapshotUnavailable) throw;
      continue;
    }
    // The descriptor must still describe this note: same owner, same lock state, same file name.
    // One that lags behind, say after a rename, is left out without an error. The order matters:
    // attachmentNames is tested before it is dereferenced, and count guards at, which throws on a
    // missing key.
    const bool matches = descriptor.id == id && descriptor.noteId == note.id &&
                         descriptor.isLocked == note.isLocked && note.attachmentNames &&
                         note.attachmentNames->count(id) != 0 &&
                         note.attachmentNames->at(id) == descriptor.filename;
    if (matches) snapshots[id] = std::move(descriptor);
  }
  std::set<std::string> hashes;
  // A set, so two attachments with the same content count as one blob against the limit, and the
  // list returned is sorted and free of duplicates. 999 different hashes pass, 1000 throw.
  for (const auto& [id, snapshot] : snapshots) hashes.insert(snapshot.blobHash);
  note.attachmentSnapshots = std::move(snapshots);
  // Validated a second time because the snapshots were added after the check in loadNotePayload.
  SyncNotePayload::validate(note);
  if (hashes.size() > kMaxSnapshotBlobs) throw SyncProtocolError::responseTooLarge();
  return SyncLoadedPayload{makeSyncJSONEncoder().encode(toJSON(note)),
                           std::vector<std::string>(hashes.begin(), hashes.end())};
}

}  // namespace kivo
