// A remote attachment version: installed, soft-deleted, kept against a local change, parked in
// an "Attachment conflict" note, or left waiting. An attachment with unpublished local changes
// is never overwritten or deleted.

#include <algorithm>
#include <chrono>
#include <optional>

#include "cloudapply/cloud_applier.h"
#include "crypto/note_privacy_error.h"
#include "db/note.h"
#include "db/note_indexer.h"
#include "db/sync_schema.h"
#include "foundation/filename_key.h"
#include "foundation/log.h"
#include "privacy/locked_note_access.h"
#include "sync/lacks_account_key_bundle.h"
#include "sync/sync_attachment_preparer.h"
#include "sync/sync_queue_error.h"
#include "syncapply/sync_locked_note_merge.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

const Log& attachmentLog() { return Log::of("sync"); }

Timestamp nowMilliseconds() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

bool selectTrue(Connection& c, const char* sql, const std::string& id) {
  return c.selectOne<bool>(sql, id).value_or(false);
}

constexpr const char* kNoteTombstoneSQL =
    "SELECT EXISTS(SELECT 1 FROM sync_dirty WHERE entityType='note' AND localId=? AND "
    "tombstone=1)";
constexpr const char* kAttachmentTombstoneSQL =
    "SELECT EXISTS(SELECT 1 FROM sync_dirty WHERE entityType='attachment' AND localId=? AND "
    "tombstone=1)";

SymmetricKey requireKey(const std::shared_ptr<LockedNoteAccess>& access) {
  if (!access) throw CloudApplyWait(CloudApplyOutcome::waitingForUnlock());
  return access->requireKey();
}

const SyncAttachmentPayload* attachmentOf(const std::optional<SyncRemoteValue>& value) {
  return value ? std::get_if<SyncAttachmentPayload>(&value->value) : nullptr;
}

// The remote version re-states the base: same attachment, note, lock state and file.
bool sameAsBase(const SyncAttachmentPayload& base, const SyncAttachmentPayload& payload) {
  return base.id == payload.id && base.noteId == payload.noteId &&
         base.isLocked == payload.isLocked && base.fileHash == payload.fileHash &&
         base.fileBytes == payload.fileBytes;
}

}  // namespace

bool CloudApplier::parentGone(const CloudApplyInput& input, const SyncAttachmentPayload& payload,
                              const std::optional<CloudSibling>& parent, Connection& c) const {
  const bool parentDeleted = parent && !parent->privacyUnknown &&
                             std::holds_alternative<SyncRemoteValue::Deleted>(parent->value.value);
  const bool baseDeleted = input.hasBase && input.base &&
                           std::holds_alternative<SyncRemoteValue::Deleted>(input.base->value);
  const bool noteTombstone = selectTrue(c, kNoteTombstoneSQL, payload.noteId);
  const bool attachmentTombstone = selectTrue(c, kAttachmentTombstoneSQL, payload.id);
  if (!((noteTombstone || parentDeleted) && (attachmentTombstone || baseDeleted))) return false;
  if (input.parentHistoryStillCurrent &&
      !input.parentHistoryStillCurrent(c, payload.noteId, parent))
    return false;
  if (Note::fetchOne(c, payload.noteId)) return false;
  return !selectTrue(c, "SELECT EXISTS(SELECT 1 FROM attachment WHERE id=?)", payload.id);
}

bool CloudApplier::privacyCompare(const CloudDownload& download, const std::string& noteId,
                                  const std::string& localFilename, const SymmetricKey& key,
                                  std::stop_token stop) const {
  return materializer_.samePrivateAttachmentContent(
      {std::nullopt, download.payload, download.cipher}, noteId, localFilename, key, stop);
}

CloudApplyOutcome CloudApplier::applyAttachmentVersion(const CloudApplyInput& input,
                                                       const Write& write,
                                                       std::stop_token stop) const {
  const std::string& entityId = input.version.entityId;
  requireIdentifier(entityId);
  if (std::holds_alternative<SyncRemoteValue::Deleted>(input.value.value))
    return commitAttachment(input, std::nullopt, std::nullopt, std::nullopt, write, stop);
  const auto* remote = std::get_if<SyncAttachmentPayload>(&input.value.value);
  if (!remote)
    throw SyncProtocolError::invalidPayload("an attachment version that holds no attachment");
  if (remote->id != entityId)
    throw SyncProtocolError::invalidPayload("an attachment version that holds another attachment");
  requireSafeAttachmentPath(*remote);

  const std::optional<Note> note =
      database_.read([&](Connection& c) { return Note::fetchOne(c, remote->noteId); });
  std::optional<CloudSibling> parent;
  if (!note) {
    if (input.parentHistory) parent = input.parentHistory(remote->noteId);
    if (!database_.read([&](Connection& c) { return parentGone(input, *remote, parent, c); }))
      return CloudApplyOutcome::waitingForDependencies();
    if (const auto* base = attachmentOf(input.base);
        base && sameAsBase(*base, *remote) &&
        database_.read([&](Connection& c) { return isDirty("attachment", remote->id, c); }))
      return commitAttachment(input, *remote, parent, std::nullopt, write, stop);
  }

  if (note && input.mergingInflight && remote->isLocked != note->isLocked) {
    try {
      SyncAttachmentPreparer(database_, paths_, accountID_, vaultKey_)
          .prepareAttachment(remote->id);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      attachmentLog().notice("attachment " + remote->id +
                             ": its local upload could not be refreshed: " + error.what());
      return CloudApplyOutcome::waitingForDependencies();
    }
  }

  const std::optional<fs::path> cipher = downloadAttachment(*remote, stop);
  if (!cipher) return CloudApplyOutcome::waitingForDependencies();
  return commitAttachment(input, std::nullopt, parent,
                          CloudDownload{std::nullopt, std::nullopt, *remote, *cipher}, write, stop);
}

CloudApplyOutcome CloudApplier::commitAttachment(const CloudApplyInput& input,
                                                 const std::optional<SyncAttachmentPayload>& retry,
                                                 const std::optional<CloudSibling>& parent,
                                                 const std::optional<CloudDownload>& download,
                                                 const Write& write, std::stop_token stop) const {
  const SyncAttachmentPayload* payload = retry ? &*retry : download ? &download->payload : nullptr;
  const SyncCommitScope scope =
      payload ? SyncCommitScope::note(payload->noteId) : SyncCommitScope::unknown();
  return runWrite(
      scope, false, write,
      [&](Connection& c, const AttachmentFiles& files, CloudApplyScratch& scratch) {
        applyAttachment(c, input, retry, parent, download, files, scratch, stop);
      },
      stop);
}

void CloudApplier::applyAttachment(Connection& c, const CloudApplyInput& input,
                                   const std::optional<SyncAttachmentPayload>& retry,
                                   const std::optional<CloudSibling>& parent,
                                   const std::optional<CloudDownload>& download,
                                   const AttachmentFiles& files, CloudApplyScratch& scratch,
                                   std::stop_token stop) const {
  const std::string& entityId = input.version.entityId;
  const auto wait = [](CloudApplyOutcome outcome) { throw CloudApplyWait(std::move(outcome)); };
  std::optional<SyncApplying> applying;
  const auto tail = [&] {
    bindEntity(SyncEntityType::attachment, entityId, entityId, c);
    applying->end();
  };

  if (input.precondition) input.precondition(c);
  requireAccount(c);
  const bool dirty = isDirty("attachment", entityId, c);

  if (retry) {
    const auto* base = attachmentOf(input.base);
    if (!dirty || !base || base->id != retry->id || !sameAsBase(*base, *retry))
      throw CloudApplyRetry("attachment-dirty-moved");
    if (!Note::fetchOne(c, retry->noteId) && parentGone(input, *retry, parent, c)) {
      bindEntity(SyncEntityType::attachment, entityId, entityId, c);
      return;
    }
    throw CloudApplyRetry("attachment-parent-restored");
  }

  if (!download) {
    applying.emplace(c);
    if (!dirty)
      c.execute("UPDATE attachment SET deletedAt=? WHERE id=?", nowMilliseconds(), entityId);
    tail();
    return;
  }

  const SyncAttachmentPayload& payload = download->payload;
  const SyncConflictInfo conflictInfo{payload.noteId, input.mergeIdentity.mutationID,
                                      input.mergeIdentity.revision};
  const SyncMaterializer::Downloads remoteFile{{std::nullopt, payload, download->cipher}};
  const std::optional<Note> note = Note::fetchOne(c, payload.noteId);

  if (!note) {
    if (!parentGone(input, payload, parent, c)) wait(CloudApplyOutcome::waitingForDependencies());
    // The note is gone for good: the file lands in a conflict note of its own.
    const SyncNotePayload* parentNote =
        parent ? std::get_if<SyncNotePayload>(&parent->value.value) : nullptr;
    const bool listed =
        parentNote && parentNote->id == payload.noteId &&
        std::find(parentNote->attachmentIds.begin(), parentNote->attachmentIds.end(), entityId) !=
            parentNote->attachmentIds.end();
    const bool isProtected = !lacksAccountKeyBundle(c, true);
    const bool needsKey =
        payload.isLocked || (listed && parentNote->isLocked) ||
        (isProtected && (!listed || selectTrue(c, kNoteTombstoneSQL, payload.noteId)));
    std::optional<SymmetricKey> key;
    if (needsKey) key = requireKey(input.noteAccess);
    applying.emplace(c);
    const std::string conflictId = SyncNoteMerge::conflictID(
        entityId, conflictInfo.rejectedMutationId, conflictInfo.remoteRevision);
    if (!Note::fetchOne(c, conflictId)) {
      const SyncNotePayload conflictNote =
          key ? SyncMaterializer::lockedAttachmentConflictNote(payload, conflictId, payload.noteId,
                                                               conflictInfo.rejectedMutationId,
                                                               conflictInfo.remoteRevision, *key)
              : SyncMaterializer::plainAttachmentConflictNote(payload, conflictId, conflictInfo);
      materializer_.applyAttachment(c, conflictNote, remoteFile, key, files, scratch.staged);
      SyncMaterializer::markDirty(conflictId, false, c);
    }
    tail();
    return;
  }

  if (c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM staging_batch WHERE noteId=?) OR "
                        "EXISTS(SELECT 1 FROM privacy_transition WHERE noteId=?)",
                        note->id, note->id)
          .value_or(true))
    wait(CloudApplyOutcome::waitingForDependencies());

  if (note->isLocked != payload.isLocked) {
    if (!input.mergingInflight) wait(CloudApplyOutcome::waitingForDependencies());
    const SymmetricKey key = requireKey(input.noteAccess);
    const std::optional<std::string> localName = c.selectOne<std::string>(
        "SELECT filename FROM attachment WHERE id=? AND noteId=?", entityId, note->id);
    if (!localName) wait(CloudApplyOutcome::waitingForDependencies());
    bool same = false;
    try {
      same = privacyCompare(*download, note->id, *localName, key, stop);
    } catch (const Cancelled&) {
      throw;
    } catch (const NotePrivacyError& error) {
      if (error.kind() != NotePrivacyError::Kind::attachmentTooLarge) {
        throwIfCancelled(stop);
        throw SyncQueueError::snapshotUnavailable();
      }
    } catch (const std::exception&) {
      throwIfCancelled(stop);
      throw SyncQueueError::snapshotUnavailable();
    }
    applying.emplace(c);
    if (!same) {
      // Both versions are kept, each in a locked conflict note: the remote one and the pending
      // local one, whose prepared upload must still describe the file as it is.
      std::optional<SyncMaterializer::DownloadedAttachment> local;
      try {
        local = materializer_.recoverLocalAttachment(entityId, *note, *localName, c, stop);
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception&) {
        throwIfCancelled(stop);
        throw SyncQueueError::snapshotUnavailable();
      }
      const std::pair<std::string, SyncMaterializer::DownloadedAttachment> versions[] = {
          {entityId, remoteFile.front()}, {"local:" + entityId, *local}};
      for (const auto& [first, version] : versions) {
        const std::string conflictId = SyncNoteMerge::conflictID(
            first, conflictInfo.rejectedMutationId, conflictInfo.remoteRevision);
        if (Note::fetchOne(c, conflictId)) continue;
        const SyncNotePayload conflictNote = SyncMaterializer::lockedAttachmentConflictNote(
            version.payload, conflictId, note->id, conflictInfo.rejectedMutationId,
            conflictInfo.remoteRevision, key);
        materializer_.applyAttachment(c, conflictNote, {version}, key, files, scratch.staged);
        SyncMaterializer::markDirty(conflictId, false, c);
      }
    }
    tail();
    return;
  }

  if (auto name = c.selectOne<std::string>("SELECT filename FROM attachment WHERE id=?", entityId);
      name && *name != payload.filename)
    wait(CloudApplyOutcome::waitingForDependencies());
  if (auto owner = c.selectOne<std::string>("SELECT noteId FROM attachment WHERE id=?", entityId);
      owner && *owner != note->id)
    throw SyncApplyError::identityCollision();
  const std::string filenameKey = FilenameKey::make(payload.filename);
  if (auto other = c.selectOne<std::string>(
          "SELECT id FROM attachment WHERE noteId=? AND filenameKey=?", note->id, filenameKey);
      other && *other != entityId)
    throw SyncApplyError::identityCollision();

  bool compare = dirty;
  if (input.independent && !dirty) {
    compare = localFileDiffers(note->id, payload);
    if (compare)
      c.execute(
          "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) "
          "VALUES('attachment',?,1,0) ON CONFLICT(entityType,localId) DO UPDATE SET "
          "generation=generation+1,tombstone=0",
          entityId);
  }
  bool same = false;
  if (compare) {
    try {
      same = sha256OfFile(paths_.attachmentsURL() / note->id / payload.filename, stop).first ==
             payload.fileHash;
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      same = false;  // a local file that cannot be read counts as different
    }
  }
  std::optional<SymmetricKey> key;
  if (compare && !same && note->isLocked) key = requireKey(input.noteAccess);
  applying.emplace(c);

  if (!compare) {
    AttachmentFiles::Staged batch = files.stageFiles(
        note->id, {payload.filename}, [&](const std::string&, const fs::path& file) {
          materializer_.reader().openAttachmentBlob(payload, download->cipher, file);
        });
    scratch.staged.push_back(batch);
    files.recordStaging(batch, false, c);
    materializer_.installAttachmentRow(entityId, note->id, payload, filenameKey, batch, c);
    NoteIndexer::index(note->id, note->text, c);
    materializer_.cacheAttachmentBlob(remoteFile.front(), c);
  } else if (!same) {
    const std::string conflictId = SyncNoteMerge::conflictID(
        entityId, conflictInfo.rejectedMutationId, conflictInfo.remoteRevision);
    if (!Note::fetchOne(c, conflictId)) {
      SyncNotePayload conflictNote;
      if (key) {
        const std::optional<SyncNotePayload> holder = SyncNotePayload::load(note->id, true, c);
        if (!holder)
          throw SyncProtocolError::invalidPayload("the locked note of a conflict is gone");
        conflictNote = SyncLockedNoteMerge::attachmentConflict(*holder, entityId, conflictId,
                                                               conflictInfo, *key);
      } else {
        conflictNote =
            SyncMaterializer::plainAttachmentConflictNote(payload, conflictId, conflictInfo);
      }
      materializer_.applyAttachment(c, conflictNote, remoteFile, key, files, scratch.staged);
      SyncMaterializer::markDirty(conflictId, false, c);
    }
  }
  tail();
}

}  // namespace kivo
