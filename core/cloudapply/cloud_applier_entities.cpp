// Remote tag preferences, settings, external references and the notes-password envelope: one
// write that keeps bindings and pending local changes consistent, a changed notes key followed
// only with proof of the current key and after a dated backup, and duplicate imports merged.

#include <algorithm>
#include <filesystem>

#include "backup/backup_error.h"
#include "backuppackage/backup_package.h"
#include "cloudapply/cloud_applier.h"
#include "crypto/crypto_envelope.h"
#include "crypto/note_privacy_error.h"
#include "db/note.h"
#include "db/note_privacy.h"
#include "db/sync_schema.h"
#include "foundation/text_normalization.h"
#include "privacy/locked_note_access.h"
#include "store/note_store.h"
#include "sync/sync_queue_error.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// A new row starts at generation 1. An existing row at generation 4 with tombstone 1 becomes
// generation 5 with tombstone 0, so a pending deletion turns into a pending live change.
constexpr const char* kMarkDirtySQL =
    "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) VALUES(?,?,1,0) "
    "ON CONFLICT(entityType,localId) DO UPDATE SET generation=generation+1,tombstone=0";

// A missing folder means there is no journal to replay. Any other stat failure throws, because
// answering false would tell the caller that no edits are outstanding.
bool hasUnreplayedJournal(const fs::path& folder, const std::string& noteId) {
  std::error_code error;
  if (!fs::exists(folder, error)) {
    if (error) throw FileError("stat", folder, error.value());
    return false;
  }
  // The dot ends the id: with note "ab" the prefix "ab." matches "ab.1.unreplayed" but not
  // "abc.1.unreplayed".
  const std::string prefix = noteId + ".";
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.find(".unreplayed") != std::string::npos) return true;
  }
  return false;
}

std::string typeName(SyncEntityType type) { return std::string(SyncWire::entityTypeName(type)); }

}  // namespace

// ---- the notes-password authorization, before any write

std::optional<std::string> CloudApplier::readLocalEnvelope(Connection& c) {
  // Without a locked note there is nothing encrypted under the current key, so the envelope is not
  // even read and authorizePasswordChange has nothing to authorize.
  if (!c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM note WHERE isLocked=1)").value_or(false))
    return std::nullopt;
  return c.selectOne<std::string>("SELECT envelope FROM crypto_envelope WHERE id=1");
}

// Runs before the entity write and returns the envelope it examined, plus a key pair when notes
// must be re-encrypted. applyEntity compares that envelope with the row inside its transaction, so
// a proof made against an older envelope is not used. An empty result means no proof; it becomes a
// wait only if applyEntity finds that a conversion is needed.
std::optional<CloudApplier::PasswordAuthorization> CloudApplier::authorizePasswordChange(
    const CloudApplyInput& input, std::stop_token stop) const {
  const auto* remote = std::get_if<SyncRemoteValue::LockEnvelope>(&input.value.value);
  const std::shared_ptr<LockedNoteAccess>& access = input.noteAccess;
  if (!remote || !access || !input.remoteNotePassword) return std::nullopt;
  const std::optional<std::string> stored =
      database_.read([](Connection& c) { return readLocalEnvelope(c); });
  if (!stored || *stored == remote->envelope) return std::nullopt;

  const SymmetricKey current = access->requireKey();
  const SymmetricKey offered = CryptoEnvelope::openVaultKey(
      CryptoEnvelope::decode(remote->envelope), *input.remoteNotePassword,
      CryptoEnvelope::minimumIterations, CryptoEnvelope::maximumIterations);
  // Two different envelopes can hold the same key, as when only the password around it changed.
  // The notes then stay readable as they are, so conversionKeys is left empty and no backup is
  // made.
  const bool sameKey = current == offered;
  if (!sameKey && input.requireUnpublishedProtectedLibrary)
    database_.read([&](Connection& c) { input.requireUnpublishedProtectedLibrary(c); });

  // The access's key must open this library's envelope and notes before anything is converted
  // with it; the proof's own access is dropped at once.
  const NoteStore store(database_, nullptr, paths_);
  NotePrivacy(store).unlockWithKey(current, CryptoEnvelope::decode(*stored))->revoke();
  // The result is dropped on purpose. The call checks that the access still yields its key after
  // the proof, which may have taken a while.
  access->requireKey();

  if (sameKey) return PasswordAuthorization{*stored, std::nullopt};
  // The backup comes after all the checks and only for a real key change. If it throws, no
  // authorization is returned, and so no conversion can start without it.
  BackupPackage(LibraryBackup{database_, paths_}).createRolling(stop);
  return PasswordAuthorization{*stored, std::pair{current, offered}};
}

// ---- the entity write

bool CloudApplier::localDiffers(const SyncRemoteValue& value, SyncEntityType type,
                                const std::string& localId, Connection& c) {
  // The SyncDirty is built by hand just to load the local row in the form in which it would be
  // sent, so both sides are compared as payloads. If nothing loads there is no local value to
  // protect, and the answer is false.
  const std::optional<SyncLoadedPayload> loaded =
      SyncRemoteValue::loadLocal(SyncDirty{type, localId, 1, false}, c);
  if (!loaded) return false;
  const nlohmann::json json = parseSyncJSON(loaded->json);
  if (const auto* p = std::get_if<SyncTagPreferencePayload>(&value.value))
    return syncPayloadFromJSON<SyncTagPreferencePayload>(json) != *p;
  if (const auto* p = std::get_if<SyncSettingPayload>(&value.value))
    return syncPayloadFromJSON<SyncSettingPayload>(json) != *p;
  if (const auto* p = std::get_if<SyncExternalRefPayload>(&value.value))
    return syncPayloadFromJSON<SyncExternalRefPayload>(json) != *p;
  // A remote deletion differs from any local row that did load. Other kinds of value, such as a
  // lock envelope, count as not different.
  return std::holds_alternative<SyncRemoteValue::Deleted>(value.value);
}

// A staging_batch row that is still there after finishStaged means the files of that batch are not
// settled yet.
bool CloudApplier::stagedBatchesPending(const CloudApplyScratch& scratch, Connection& c) {
  for (const AttachmentFiles::Staged& batch : scratch.staged)
    if (c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM staging_batch WHERE id=?)", batch.batchID)
            .value_or(false))
      return true;
  return false;
}

// applyEntity runs inside the caller's write and reports a wait by throwing, so that the write is
// left by exception and not completed. The wait is turned into an outcome here, while every other
// exception is passed on after the staged files are discarded.
CloudApplyOutcome CloudApplier::commitEntity(
    const CloudApplyInput& input, const std::optional<PasswordAuthorization>& authorization,
    const Write& write, std::stop_token stop) const {
  const AttachmentFiles files(paths_, database_);
  // Declared outside the write so that the catch blocks can still find batches staged before the
  // exception.
  CloudApplyScratch scratch;
  bool passwordChanged = false;
  try {
    write([&](Connection& c) {
      applyEntity(c, input, authorization, files, scratch, passwordChanged, stop);
    });
  } catch (const CloudApplyWait& wait) {
    discardUncommitted(scratch, files);
    return wait.outcome();
  } catch (...) {
    discardUncommitted(scratch, files);
    throw;
  }
  // The write has returned, so its rows now count on the staged files. They are finished from here
  // on, and a later failure no longer reaches the catch blocks that would discard them.
  scratch.committed = true;
  for (const AttachmentFiles::Staged& batch : scratch.staged) files.finishStaged(batch);
  // The table is asked instead of relying on finishStaged returning. When this throws, the entity
  // itself has already been written; only its files are outstanding.
  if (database_.read([&](Connection& c) { return stagedBatchesPending(scratch, c); }))
    throw BackupError(BackupError::Kind::restoreFilesPending);
  database_.write([&](Connection& c) { SyncMaterializer::runImportCleanup(c, paths_.root); });
  return passwordChanged ? CloudApplyOutcome::passwordChanged() : CloudApplyOutcome::applied();
}

// The first half decides and may throw a wait; the second half takes at most one branch of the
// chain and then records the binding. The caller must supply the transaction, since the checks and
// the writes have to see the same state.
void CloudApplier::applyEntity(Connection& c, const CloudApplyInput& input,
                               const std::optional<PasswordAuthorization>& authorization,
                               const AttachmentFiles& files, CloudApplyScratch& scratch,
                               bool& passwordChanged, std::stop_token stop) const {
  const SyncEntityType type = input.version.entityType;
  const std::string& entityId = input.version.entityId;
  const SyncRemoteValue& value = input.value;
  const std::string name = typeName(type);

  if (input.precondition) input.precondition(c);
  requireAccount(c);

  // The path now names another tag here: the entity follows the path.
  const std::optional<std::string> bound = SyncMaterializer::followTagPath(
      value, entityId,
      c.selectOne<std::string>(
          "SELECT localId FROM sync_entity_state WHERE entityType=? AND entityId=?", name,
          entityId),
      c);
  const std::optional<std::string> localId = SyncMaterializer::localID(value, bound, c);
  bool dirty = false;
  // A key bundle may have no local id yet, so its pending change is looked up under the fixed id
  // "lock-vault". Otherwise an unsent local envelope would be overwritten as if it were not dirty.
  if (localId)
    dirty = isDirty(name, *localId, c);
  else if (type == SyncEntityType::keyBundle)
    dirty = isDirty(name, "lock-vault", c);
  const bool hasLockedNotes =
      c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM note WHERE isLocked=1)").value_or(false);

  bool refuseDeletion = false;
  bool convert = false;
  bool identityConflict = false;
  const bool deletion = std::holds_alternative<SyncRemoteValue::Deleted>(value.value);
  if (type == SyncEntityType::keyBundle && deletion) {
    refuseDeletion = hasLockedNotes;
  } else if (const auto* envelope = std::get_if<SyncRemoteValue::LockEnvelope>(&value.value)) {
    const std::optional<std::string> local =
        c.selectOne<std::string>("SELECT envelope FROM crypto_envelope WHERE id=1");
    // Conversion is needed only if a local envelope exists, differs from the remote one and locked
    // notes depend on it. In the other cases the envelope takes the plain path at the end of the
    // chain.
    if (local && *local != envelope->envelope && hasLockedNotes) {
      // The proof was made before this transaction. If it covered envelope A and the row now holds
      // B, the keys in it say nothing about the current notes, so the change waits for a new
      // proof.
      if (!authorization || authorization->localEnvelope != *local || !input.noteAccess)
        throw CloudApplyWait(CloudApplyOutcome::waitingForUnlock());
      input.noteAccess->requireKey();
      convert = true;
    }
  } else if (const auto* ref = std::get_if<SyncExternalRefPayload>(&value.value);
             ref && ref->noteId) {
    // A reference must not point at a note that has not arrived, so it waits until the note is
    // here.
    if (!Note::fetchOne(c, *ref->noteId))
      throw CloudApplyWait(CloudApplyOutcome::waitingForDependencies());
    const std::optional<std::string> stored =
        c.selectOne<std::string>("SELECT noteId FROM external_ref WHERE source=? AND externalId=?",
                                 ref->source, ref->externalId);
    // True when the same source and externalId already lead to another note: stored "n1" against
    // an incoming "n2" means both sides imported the item separately.
    identityConflict = stored && *stored != *ref->noteId;
  }

  // Opened after the decisions that throw a wait, and closed by end() as the last statement, so
  // the entity, its dirty rows and its binding are all written within it.
  SyncApplying applying(c);
  const bool independentType = type == SyncEntityType::setting ||
                               type == SyncEntityType::tagPreference ||
                               type == SyncEntityType::externalRef;
  if (refuseDeletion) {
    if (!c.selectOne<std::string>("SELECT envelope FROM crypto_envelope WHERE id=1"))
      throw NotePrivacyError(NotePrivacyError::Kind::passwordNotSet);
    // The locked notes still need their envelope: it is published again instead.
    c.execute(
        "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) "
        "VALUES('keyBundle','lock-vault',1,0) ON CONFLICT(entityType,localId) DO UPDATE SET "
        "generation=generation+1,tombstone=0");
  } else if (input.independent && !identityConflict && independentType && localId &&
             localDiffers(value, type, *localId, c)) {
    // The local value wins here: the remote one is not stored, and the local one is queued to be
    // sent.
    c.execute(kMarkDirtySQL, name, *localId);
  } else if (identityConflict && localId) {
    const auto& ref = std::get<SyncExternalRefPayload>(value.value);
    // The result is either the incoming reference, which settles the entity and drops the pending
    // change, or the local link, which is stored again and queued because the remote side still
    // holds the other note.
    const SyncExternalRefPayload resolved = resolveNoteIdentity(ref, input, c);
    SyncMaterializer::applySimpleEntity({resolved}, type, localId, c);
    if (resolved == ref)
      c.execute("DELETE FROM sync_dirty WHERE entityType='externalRef' AND localId=?", *localId);
    else
      c.execute(kMarkDirtySQL, name, *localId);
  } else if (convert) {
    if (authorization->conversionKeys) {
      // The reconciler's rule decides whether this library may take the new key; the sync
      // service's own rule (never synced at all) does not apply to the cloud's libraries.
      if (input.requireUnpublishedProtectedLibrary) input.requireUnpublishedProtectedLibrary(c);
      const auto& [oldKey, newKey] = *authorization->conversionKeys;
      // Notes are re-encrypted in the same transaction that stores the new envelope below, so the
      // two cannot be committed with different keys. New files go into scratch.staged, which
      // commitEntity either finishes or discards.
      materializer_.reencryptVault(oldKey, newKey, files, scratch.staged, c, stop);
      if (input.noteAccess) input.noteAccess->requireKey();
      passwordChanged = true;
    }
    SyncMaterializer::applySimpleEntity(value, type, localId, c);
    // Taken with both passwords typed here.
    NotePrivacy::forgetPasswordArrivedBySync(c);
    c.execute("DELETE FROM sync_dirty WHERE entityType='keyBundle' AND localId=?",
              localId.value_or("lock-vault"));
  } else if (!dirty) {
    // A dirty entity that matched no earlier branch is not touched: its local change stays pending
    // and just the binding below is updated.
    SyncMaterializer::applySimpleEntity(value, type, localId, c);
  }

  if (localId) bindEntity(type, *localId, entityId, c);
  applying.end();
}

// ---- a note imported on both sides

SyncExternalRefPayload CloudApplier::resolveNoteIdentity(const SyncExternalRefPayload& payload,
                                                         const CloudApplyInput& input,
                                                         Connection& c) const {
  // Returns the reference that should be stored. The payload comes back unchanged when there is
  // nothing to decide: no note id, no stored link, a link to the same note, or a note on either
  // side that cannot be loaded.
  if (!payload.noteId) return payload;
  const std::string& remoteId = *payload.noteId;
  const std::optional<std::string> found =
      c.selectOne<std::string>("SELECT noteId FROM external_ref WHERE source=? AND externalId=?",
                               payload.source, payload.externalId);
  if (!found || *found == remoteId) return payload;
  const std::string localId = *found;
  std::optional<SyncNotePayload> local = SyncNotePayload::load(localId, false, c);
  if (!local) return payload;
  const std::optional<SyncNotePayload> remote = SyncNotePayload::load(remoteId, false, c);
  if (!remote) return payload;

  const bool enabled =
      c.selectOne<bool>("SELECT enabled FROM sync_control WHERE id=1").value_or(false);
  const bool journalBytes = journalHoldsEdits(paths_.journalURL() / (localId + ".jsonl"));
  const bool unreplayed = hasUnreplayedJournal(paths_.journalURL(), localId);
  // The local note may be merged away only if it was never bound to a remote entity and no staging
  // or privacy change is running on it. A missing answer counts as no.
  bool candidate =
      c.selectOne<bool>(
           "SELECT NOT EXISTS(SELECT 1 FROM sync_entity_state WHERE entityType='note' AND "
           "localId=?)\n"
           "  AND NOT EXISTS(SELECT 1 FROM staging_batch WHERE noteId=?)\n"
           "  AND NOT EXISTS(SELECT 1 FROM privacy_transition WHERE noteId=?)",
           localId, localId, localId)
          .value_or(false);
  // Without the callback nothing shows that the note is unpublished, so it is not a candidate.
  if (candidate) candidate = input.isUnpublishedNote && input.isUnpublishedNote(c, localId);

  // The copy takes over the remote id and attachment fields, which differ even between equal
  // imports. What remains is compared field by field, and the attachments are compared by their
  // files further down.
  SyncNotePayload adjusted = *local;
  adjusted.id = remoteId;
  adjusted.attachmentIds = remote->attachmentIds;
  adjusted.attachmentNames = remote->attachmentNames;
  adjusted.attachmentSnapshots = remote->attachmentSnapshots;
  const bool identical = !local->isLocked && !remote->isLocked && adjusted == *remote;

  // Every device that syncs picks the same winner: the smaller id.
  const std::string winner = enabled ? std::min(remoteId, localId) : remoteId;
  // The local note is dropped only when no edit could be lost with it: sync is off, its journals
  // are empty, and text and files match. The file comparison stands last because the earlier
  // checks can rule it out cheaply.
  if (identical && !enabled && candidate && !journalBytes && !unreplayed &&
      TextNormalization::isIdentical(local->text, remote->text) &&
      materializer_.haveSameAttachmentFiles(localId, remoteId, c)) {
    materializer_.mergeDuplicateInto(localId, remoteId, c);
    return payload;
  }

  // Otherwise both notes stay. The local one is marked as in conflict with the remote id and
  // queued, so the user's version is neither overwritten nor left unsent.
  local->conflict =
      SyncConflictInfo{remoteId, input.mergeIdentity.mutationID, input.mergeIdentity.revision};
  SyncMaterializer::storeConflictInfo(*local, c);
  SyncMaterializer::markDirty(localId, false, c);
  if (winner == remoteId) return payload;
  // The reference stays with the local note and is sent again.
  const std::string key =
      c.selectOne<std::string>("SELECT json_array(?,?)", payload.source, payload.externalId)
          .value_or("");
  // The local link is loaded under its own key, the JSON array of source and externalId, for
  // example ["app","7"]. If it has vanished the exception ends the whole write.
  const std::optional<SyncLoadedPayload> loaded =
      SyncRemoteValue::loadLocal(SyncDirty{SyncEntityType::externalRef, key, 1, false}, c);
  if (!loaded) throw SyncProtocolError::invalidPayload("the local import link is gone");
  return syncPayloadFromJSON<SyncExternalRefPayload>(parseSyncJSON(loaded->json));
}

}  // namespace kivo
