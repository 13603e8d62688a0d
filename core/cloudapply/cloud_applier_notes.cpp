// A remote note version: its attachments fetched before any transaction, then one body that
// decides between writing, merging, copying, trashing and waiting, and keeps the change
// tracking consistent with what the library now holds.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>

#include "cloudapply/cloud_applier.h"
#include "clouddb/crash_point.h"
#include "crypto/note_privacy_error.h"
#include "db/note.h"
#include "db/sync_schema.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "privacy/locked_note_access.h"
#include "sync/lacks_account_key_bundle.h"
#include "sync/sync_attachment_preparer.h"
#include "sync/sync_queue_error.h"
#include "syncapply/sync_locked_note_merge.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

const Log& notesLog() { return Log::of("sync"); }

// An empty result stands for a deleted note. Any other entity type is rejected, so callers can
// read "no payload" as a deletion.
std::optional<SyncNotePayload> notePayloadOf(const SyncRemoteValue& value) {
  if (const auto* note = std::get_if<SyncNotePayload>(&value.value)) return *note;
  if (std::holds_alternative<SyncRemoteValue::Deleted>(value.value)) return std::nullopt;
  throw SyncProtocolError::invalidPayload("a note version that holds no note");
}

bool exists(Connection& c, const char* sql, const std::string& id) {
  return c.selectOne<bool>(sql, id).value_or(false);
}

SyncMaterializer::Downloads asDownloaded(const std::vector<CloudDownload>& downloads) {
  SyncMaterializer::Downloads out;
  out.reserve(downloads.size());
  for (const CloudDownload& d : downloads) out.push_back({std::nullopt, d.payload, d.cipher});
  return out;
}

// If an id occurs twice, emplace keeps the first file name.
std::map<std::string, std::string> downloadNames(const std::vector<CloudDownload>& downloads) {
  std::map<std::string, std::string> names;
  for (const CloudDownload& d : downloads) names.emplace(d.payload.id, d.payload.filename);
  return names;
}

// The notes key, read under the access's own lock; waitingForUnlock without an access.
SymmetricKey requireNotesKey(const std::shared_ptr<LockedNoteAccess>& access) {
  if (!access) throw CloudApplyWait(CloudApplyOutcome::waitingForUnlock());
  return access->requireKey();
}

constexpr const char* kTombstoneSQL =
    "SELECT EXISTS(SELECT 1 FROM sync_dirty WHERE entityType='note' AND localId=? AND "
    "tombstone=1)";
constexpr const char* kAttachmentExistsSQL = "SELECT EXISTS(SELECT 1 FROM attachment WHERE id=?)";

}  // namespace

// ---- downloads

bool CloudApplier::journalHoldsEdits(const fs::path& journal) {
  // Only ENOENT means there is no journal. Other errors throw, since taking an unreadable journal
  // for an empty one would let a remote version be applied over unsaved edits. A file of 0 bytes
  // holds no edits.
  struct stat info {};
  if (::stat(journal.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    throw FileError("stat", journal, errno);
  }
  return info.st_size > 0;
}

void CloudApplier::requireIdentifier(const std::string& text) {
  try {
    SyncWire::validateIdentifier(text);
  } catch (const SyncProtocolError&) {
    throw SyncProtocolError::invalidPayload("an identifier that cannot name a folder");
  }
}

void CloudApplier::requireSafeAttachmentPath(const SyncAttachmentPayload& payload) {
  // Both name a place under "Attachments": one folder and one file inside it, nothing else.
  requireIdentifier(payload.noteId);
  requireIdentifier(payload.id);
  if (!AttachmentFiles::isValidFilename(payload.filename))
    throw SyncProtocolError::invalidPayload("an attachment file name that is not one name");
}

// Fetches the blob, then caches it under the library root by its hash and cipher size. An ordinary
// failure becomes an empty result, which collectNoteDownloads turns into a wait for the whole
// note.
std::optional<fs::path> CloudApplier::downloadAttachment(const SyncAttachmentPayload& payload,
                                                         std::stop_token stop) const {
  try {
    const fs::path fetched = materializer_.reader().downloadAttachmentBlob(payload, stop);
    return SyncAttachmentPreparer::cacheBlobFile(fetched, paths_.root, payload.blobHash,
                                                 payload.cipherBytes, stop)
        .url;
  } catch (const Cancelled&) {
    // Cancellation must pass through. Caught as an ordinary error it would be reported as a
    // missing attachment, and the apply would end in a wait instead of stopping.
    throw Cancelled();
  } catch (const CrashInjected&) {
    throw;
  } catch (const std::exception& error) {
    notesLog().notice("attachment " + payload.id + " could not be fetched: " + error.what());
    return std::nullopt;
  }
}

// For each attachment a version from input.siblings is preferred over the snapshot inside the
// note. The result is all or nothing: one attachment that has to be waited for discards the list
// collected so far and sets missing.
CloudApplier::NoteDownloads CloudApplier::collectNoteDownloads(
    const std::optional<SyncNotePayload>& remote, const std::string& noteId,
    const CloudApplyInput& input, std::stop_token stop) const {
  NoteDownloads result;
  if (!remote) return result;
  const auto missing = [&](const std::string& id) {
    notesLog().notice("note " + noteId + " waits for attachment " + id);
    return NoteDownloads{{}, true};
  };
  for (const std::string& id : remote->attachmentIds) {
    std::optional<CloudSibling> sibling;
    if (input.siblings) sibling = input.siblings(SyncEntityType::attachment, id);
    const std::optional<std::string> expected = remote->nameOf(id);
    std::optional<SyncAttachmentPayload> payload;
    bool fromSibling = false;
    if (sibling) {
      if (const auto* p = std::get_if<SyncAttachmentPayload>(&sibling->value.value)) {
        // The sibling is used only if it belongs to this note, has the same lock state and bears
        // the file name the note expects. A note that gives no name accepts any.
        if (p->noteId == noteId && p->isLocked == remote->isLocked &&
            (!expected || *expected == p->filename)) {
          payload = *p;
          fromSibling = true;
        }
      }
    }
    if (!payload && remote->attachmentSnapshots) {
      if (auto found = remote->attachmentSnapshots->find(id);
          found != remote->attachmentSnapshots->end())
        payload = found->second;
    }
    if (!payload) {
      // A live sibling that did not fit means the note and its attachment are out of step, so the
      // note waits; so does an attachment without even a name. With a name but no live sibling,
      // the attachment is skipped and the note is applied without its file.
      const bool liveSibling =
          sibling && !std::holds_alternative<SyncRemoteValue::Deleted>(sibling->value.value);
      if (liveSibling || !expected) return missing(id);
      continue;
    }
    requireSafeAttachmentPath(*payload);
    const std::optional<fs::path> cipher = downloadAttachment(*payload, stop);
    if (!cipher) return missing(id);
    CloudDownload download{std::nullopt, std::nullopt, *payload, *cipher};
    // Only downloads described by a sibling carry it. The commit later uses this mark to clear,
    // bind and settle the attachment; one taken from a snapshot is left out of those steps.
    if (fromSibling) {
      download.sibling = sibling;
      download.siblingId = id;
    }
    result.downloads.push_back(std::move(download));
  }
  return result;
}

std::vector<CloudDownload> CloudApplier::matchingDownloads(
    const std::vector<CloudDownload>& downloads, const SyncNotePayload& payload) {
  std::vector<CloudDownload> out;
  for (const CloudDownload& d : downloads)
    if (SyncMaterializer::supplies(d.payload, payload)) out.push_back(d);
  return out;
}

// ---- the note

CloudApplyOutcome CloudApplier::applyNoteVersion(const CloudApplyInput& input, const Write& write,
                                                 std::stop_token stop) const {
  const std::string& noteId = input.version.entityId;
  // The id names the note's folders: it must be one before anything touches them.
  requireIdentifier(noteId);
  const std::optional<SyncNotePayload> remote = notePayloadOf(input.value);
  std::optional<SyncNotePayload> base;
  // A deleted base gives an empty payload, just as no base does. The difference is kept in
  // input.hasBase, which applyNote consults separately.
  if (input.base) base = notePayloadOf(*input.base);
  if (remote && remote->id != noteId)
    throw SyncProtocolError::invalidPayload("a note version that holds another note");

  NoteDownloads collected = collectNoteDownloads(remote, noteId, input, stop);
  if (collected.missing) return CloudApplyOutcome::waitingForDependencies();
  return commitNote(input, remote, base, collected.downloads, write, stop);
}

CloudApplyOutcome CloudApplier::commitNote(const CloudApplyInput& input,
                                           const std::optional<SyncNotePayload>& remote,
                                           const std::optional<SyncNotePayload>& base,
                                           const std::vector<CloudDownload>& downloads,
                                           const Write& write, std::stop_token stop) const {
  return runWrite(
      SyncCommitScope::note(input.version.entityId), true, write,
      [&](Connection& c, const AttachmentFiles& files, CloudApplyScratch& scratch) {
        applyNote(c, input, remote, base, downloads, files, scratch);
      },
      stop);
}

// Works in two phases. First it checks that the note is free, chooses a merge result and verifies
// the attachments, throwing a wait or a retry where it cannot go on. Then, inside SyncApplying, it
// writes a conflict, a deletion or a merged note, and leaves a dirty row wherever the library
// differs from the remote version.
void CloudApplier::applyNote(Connection& c, const CloudApplyInput& input,
                             const std::optional<SyncNotePayload>& remote,
                             const std::optional<SyncNotePayload>& base,
                             const std::vector<CloudDownload>& downloads,
                             const AttachmentFiles& files, CloudApplyScratch& scratch) const {
  const std::string& noteId = input.version.entityId;
  const std::string& mutationId = input.mergeIdentity.mutationID;
  const std::int64_t revision = input.mergeIdentity.revision;
  const auto wait = [](CloudApplyOutcome outcome) { throw CloudApplyWait(std::move(outcome)); };

  if (input.precondition) input.precondition(c);
  requireAccount(c);

  // The journal may hold typing that the note row lacks, and a merge based on the row would miss
  // it.
  if (journalHoldsEdits(paths_.journalURL() / (noteId + ".jsonl")))
    wait(CloudApplyOutcome::waitingForDependencies());
  // Staged files or a running lock change would collide with this write. If the query gives no
  // answer, value_or(true) treats the note as busy.
  if (c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM staging_batch WHERE noteId=?) OR "
                        "EXISTS(SELECT 1 FROM privacy_transition WHERE noteId=?)",
                        noteId, noteId)
          .value_or(true))
    wait(CloudApplyOutcome::waitingForDependencies());
  // A locked note needs an envelope in this library. One that is still waiting to be applied may
  // bring another key, so the note waits for it as well.
  if (remote && remote->isLocked &&
      (!c.selectOne<Bytes>("SELECT envelope FROM crypto_envelope WHERE id=1") ||
       input.lockEnvelopeWaiting))
    wait(CloudApplyOutcome::waitingForUnlock());

  const std::optional<SyncNotePayload> local = SyncNotePayload::load(noteId, true, c);
  const bool dirty = isDirty("note", noteId, c);
  const bool tombstoned = !local && exists(c, kTombstoneSQL, noteId);
  const bool unprotected = lacksAccountKeyBundle(c, true);
  std::optional<SymmetricKey> noteKey;

  SyncNoteMergeResult merge;
  // The note was deleted here and the remote content is still the base, so the deletion stands. If
  // the base says "A" and the remote says "B", this branch is not taken and the remote edit is
  // considered below.
  if (input.locallyDeleted && !local && remote && base && SyncNoteMerge::sameContent(remote, base))
    merge = SyncNoteMergeResult::mergedWith(std::nullopt);
  else if (dirty || ((!input.hasBase || input.firstContact) && local))
    merge = SyncNoteMerge::merge(base, local, remote, noteId, mutationId, revision);
  else
    merge = SyncNoteMergeResult::mergedWith(remote);

  const std::map<std::string, std::string> names = downloadNames(downloads);
  // With a pending deletion and no base, it cannot be told whether the remote note is the one
  // deleted. It is kept as a conflict copy beside the deletion, and the notes key is fetched first
  // where the copy may have to be locked.
  if (!local && !base && remote && tombstoned) {
    if (!unprotected || remote->isLocked) noteKey = requireNotesKey(input.noteAccess);
    merge = SyncConflictCopies::conflictCopy(*remote, noteId, mutationId, revision, noteKey, names);
  }
  // The first merge could not read locked content, so it is repeated with the key. If that still
  // does not suffice, the note waits.
  if (merge.kind == SyncNoteMergeResult::Kind::needsUnlock) {
    noteKey = requireNotesKey(input.noteAccess);
    merge = SyncLockedNoteMerge::merge(base, local, remote, noteId, mutationId, revision, *noteKey);
    if (merge.kind == SyncNoteMergeResult::Kind::needsUnlock)
      wait(CloudApplyOutcome::waitingForUnlock());
  }
  // When the lock state changes, the files stored here are in the wrong form, so each attachment
  // must come from a matching download. With 3 attachments and 2 matching downloads the note
  // waits.
  if (merge.kind == SyncNoteMergeResult::Kind::merged && merge.merged && local &&
      merge.merged->isLocked != local->isLocked &&
      matchingDownloads(downloads, *merge.merged).size() < merge.merged->attachmentIds.size())
    wait(CloudApplyOutcome::waitingForDependencies());
  // The copy would be stored in plain form although the base or the remote was locked, or although
  // the account has a key bundle and the note has no base or is deleted here. It is locked before
  // it is written.
  if (!local && merge.kind == SyncNoteMergeResult::Kind::conflict && merge.remoteCopy &&
      !merge.remoteCopy->isLocked &&
      ((base && base->isLocked) || (remote && remote->isLocked) ||
       (!unprotected && (!base || tombstoned)))) {
    noteKey = requireNotesKey(input.noteAccess);
    merge.remoteCopy = SyncConflictCopies::lockedConflictCopy(*merge.remoteCopy, *noteKey, names);
  }

  // Attachments of a copy of a note deleted here whose own deletion is still to be published.
  std::set<std::string> covered;
  if (!local && merge.kind == SyncNoteMergeResult::Kind::conflict && !merge.local &&
      merge.remoteCopy && !Note::fetchOne(c, noteId) && exists(c, kTombstoneSQL, noteId)) {
    const SyncNotePayload& copy = *merge.remoteCopy;
    // All or nothing: each attachment of the copy needs a download with the same id, the remote's
    // lock state and, where the copy names the file, the same name. If one is lacking, covered
    // stays empty and the pending-change check below applies to all of them.
    const bool all =
        remote &&
        std::all_of(
            copy.attachmentIds.begin(), copy.attachmentIds.end(), [&](const std::string& id) {
              return std::any_of(downloads.begin(), downloads.end(), [&](const CloudDownload& d) {
                if (d.payload.id != id || d.payload.isLocked != remote->isLocked) return false;
                const std::optional<std::string> name = copy.nameOf(id);
                return !name || *name == d.payload.filename;
              });
            });
    if (all) covered.insert(copy.attachmentIds.begin(), copy.attachmentIds.end());
  }

  for (const CloudDownload& d : downloads) {
    const std::string& id = d.payload.id;
    if (isDirty("attachment", id, c)) {
      // The one pending change that may be passed over is a deletion: the attachment row is gone,
      // its tombstone is waiting, and the copy brings the file back. Any other unsent change to
      // the attachment has to be uploaded first.
      const bool passes =
          covered.contains(id) && !exists(c, kAttachmentExistsSQL, id) &&
          exists(c,
                 "SELECT EXISTS(SELECT 1 FROM sync_dirty WHERE entityType='attachment' AND "
                 "localId=? AND tombstone=1)",
                 id);
      if (!passes) wait(CloudApplyOutcome::waitingForUpload());
    }
    // The sibling was read before this transaction. If it has changed since, the downloaded file
    // may be outdated, so a retry is thrown instead of a wait.
    if (d.sibling && d.sibling->pending && d.siblingId && input.siblingStillCurrent &&
        !input.siblingStillCurrent(c, SyncEntityType::attachment, *d.siblingId, *d.sibling))
      throw CloudApplyRetry("attachment-moved");
  }

  // The statements above choose and check, and those below write. A new check that can end in a
  // wait belongs above this line.
  SyncApplying applying(c);
  if (merge.kind == SyncNoteMergeResult::Kind::conflict) {
    if (merge.local) SyncMaterializer::storeConflictInfo(*merge.local, c);
    // If a note with the copy's id already exists it is left alone, so applying the same conflict
    // again does not overwrite what the user has done with the copy.
    if (merge.remoteCopy && !Note::fetchOne(c, merge.remoteCopy->id)) {
      materializer_.writeNote(c, *merge.remoteCopy, asDownloaded(downloads), true, noteKey, files,
                              scratch.staged, scratch.locking);
      SyncMaterializer::markDirty(merge.remoteCopy->id, false, c);
    }
    // Attachments that exist here are queued again with the note. Unlike the upsert in the merged
    // branch, this one leaves an existing tombstone flag as it is.
    for (const CloudDownload& d : downloads)
      if (exists(c, kAttachmentExistsSQL, d.payload.id))
        c.execute(
            "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) "
            "VALUES('attachment',?,1,0) ON CONFLICT(entityType,localId) DO UPDATE SET "
            "generation=generation+1",
            d.payload.id);
    // Without a local side the note was deleted here, so its deletion is queued rather than a live
    // change.
    SyncMaterializer::markDirty(noteId, !merge.local.has_value(), c);
  } else if (!merge.merged) {
    const auto now =
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // A remote deletion moves the note to the trash and does not erase it. The location test keeps
    // the trashedAt and revision of a note that is already there.
    c.execute(
        "UPDATE note SET location='trash', trashedAt=?, revision=revision+1 WHERE id=? AND "
        "location!='trash'",
        Timestamp(now), noteId);
    // If the remote side is deleted too, nothing is left to send. Otherwise this library decided
    // on the deletion, and it must be published.
    if (SyncNoteMerge::sameContent(std::nullopt, remote))
      c.execute("DELETE FROM sync_dirty WHERE entityType='note' AND localId=?", noteId);
    else
      SyncMaterializer::markDirty(noteId, true, c);
  } else {
    const SyncNotePayload& kept = *merge.merged;
    std::vector<CloudDownload> own;
    for (const CloudDownload& d : matchingDownloads(downloads, kept)) {
      // The local file differs from an independent sibling's, so the download is not used. The
      // loop over unused downloads below then queues the local file for sending.
      if (d.sibling && d.sibling->independent && localFileDiffers(kept.id, d.payload)) continue;
      own.push_back(d);
    }
    materializer_.writeNote(c, kept, asDownloaded(own), false, noteKey, files, scratch.staged,
                            scratch.locking);
    // These files now match the sibling they came from, so their pending changes are settled.
    for (const CloudDownload& d : own)
      if (d.sibling)
        c.execute("DELETE FROM sync_dirty WHERE entityType='attachment' AND localId=?",
                  d.payload.id);
    // The attachment exists here but its download was not taken, so the local version is the one
    // to send. Resetting tombstone to 0 turns a pending deletion into an upload.
    for (const CloudDownload& d : downloads) {
      const bool used = std::any_of(own.begin(), own.end(), [&](const CloudDownload& o) {
        return o.payload.id == d.payload.id;
      });
      if (!used && exists(c, kAttachmentExistsSQL, d.payload.id))
        c.execute(
            "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) "
            "VALUES('attachment',?,1,0) ON CONFLICT(entityType,localId) DO UPDATE SET "
            "generation=generation+1,tombstone=0",
            d.payload.id);
    }
    // If the merge ended in exactly the remote content, nothing needs sending. If it also kept a
    // local edit, the result is new to the other side and is queued.
    if (SyncNoteMerge::sameContent(kept, remote))
      c.execute("DELETE FROM sync_dirty WHERE entityType='note' AND localId=?", noteId);
    else
      SyncMaterializer::markDirty(noteId, false, c);
  }

  for (const CloudDownload& d : downloads)
    if (d.sibling) bindEntity(SyncEntityType::attachment, d.payload.id, d.payload.id, c);
  // Only siblings that are still pending are handed over. That happens in this transaction, so
  // they count as consumed only if the note and its files are written too. The callback also runs
  // with an empty list.
  std::vector<std::pair<std::string, CloudSibling>> settled;
  for (const CloudDownload& d : downloads)
    if (d.sibling && d.sibling->pending && d.siblingId)
      settled.emplace_back(*d.siblingId, *d.sibling);
  if (input.consumeSiblings) input.consumeSiblings(c, settled);
  bindEntity(SyncEntityType::note, noteId, noteId, c);
  applying.end();
}

// Tells whether a local file would be lost by writing the download. A missing file gives false,
// while one that cannot be examined or read gives true, so doubt keeps the local file.
bool CloudApplier::localFileDiffers(const std::string& noteId,
                                    const SyncAttachmentPayload& payload) const {
  const fs::path file = paths_.attachmentsURL() / noteId / payload.filename;
  std::error_code error;
  // symlink_status does not follow links, so a link whose target is gone still counts as existing.
  // Hashing it then fails and the answer is true.
  const fs::file_status status = fs::symlink_status(file, error);
  if (error && error != std::errc::no_such_file_or_directory) return true;
  if (!fs::exists(status)) return false;
  try {
    return sha256OfFile(file).first != payload.fileHash;
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace kivo
