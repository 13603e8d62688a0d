// The road of a pulled attachment: reads and the download outside any transaction, one write
// that decides what the server's version means here, then the installation of the staged file
// and the change notification once the write has committed.

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <typeinfo>

#include "attachments/attachment_markdown.h"
#include "backuppackage/backup_package.h"
#include "crypto/note_privacy_error.h"
#include "db/note.h"
#include "db/note_indexer.h"
#include "db/sync_schema.h"
#include "foundation/filename_key.h"
#include "foundation/log.h"
#include "ocr/attachment_text_store.h"
#include "privacy/locked_note_access.h"
#include "privacy/locked_note_payload.h"
#include "sync/lacks_account_key_bundle.h"
#include "sync/sync_attachment_preparer.h"
#include "sync/sync_blob_files.h"
#include "sync/sync_inbox.h"
#include "sync/sync_queue_error.h"
#include "syncapply/sync_locked_note_merge.h"
#include "syncapply/sync_materializer.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

const Log& attachmentLog() { return Log::of("sync"); }

SyncEntity decodeShadow(const Bytes& bytes) {
  return SyncEntity::fromJSON(
      parseSyncJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

bool selectTrue(Connection& c, const char* sql, const std::string& id) {
  return c.selectOne<bool>(sql, id).value_or(false);
}

Timestamp fromMilliseconds(std::int64_t ms) { return Timestamp(std::chrono::milliseconds(ms)); }

Timestamp nowMilliseconds() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// Same file on both sides, as far as the restore without download cares.
bool sameFileIdentity(const SyncAttachmentPayload& a, const SyncAttachmentPayload& b) {
  return a.id == b.id && a.noteId == b.noteId && a.isLocked == b.isLocked &&
         a.fileHash == b.fileHash && a.fileBytes == b.fileBytes;
}

const SyncAttachmentPayload* attachmentOf(const std::optional<SyncRemoteValue>& value) {
  return value ? std::get_if<SyncAttachmentPayload>(&value->value) : nullptr;
}

// The error's type as a reader of the log knows it: demangled.
std::string errorTypeName(const std::exception& error) {
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(typeid(error).name());
}

bool isSnapshotUnavailable(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SyncQueueError& e) {
    return e.kind() == SyncQueueError::Kind::snapshotUnavailable;
  } catch (...) {
    return false;
  }
}

constexpr const char* kParkSQL = "UPDATE sync_inbox SET waitingForUnlock=1 WHERE sequence=?";
constexpr const char* kAttachmentDirtySQL =
    "SELECT EXISTS(SELECT 1 FROM sync_dirty WHERE entityType='attachment' AND localId=?)";
constexpr const char* kNoteTombstoneSQL =
    "SELECT EXISTS(SELECT 1 FROM sync_dirty WHERE entityType='note' AND localId=? AND "
    "tombstone=1)";

}  // namespace

// ---- reads of the branch

std::pair<bool, std::optional<Bytes>> SyncMaterializer::noteStateForAttachment(
    Connection& c, const std::optional<SyncAttachmentPayload>& payload) {
  const std::string noteId = payload ? payload->noteId : std::string();
  const bool missing = !Note::fetchOne(c, noteId);
  return {missing,
          c.selectOne<Bytes>(
              "SELECT wireEntity FROM sync_shadow WHERE entityType='note' AND entityId=?", noteId)};
}

bool SyncMaterializer::attachmentIsDirty(Connection& c, const SyncAttachmentPayload& payload) {
  return selectTrue(c, kAttachmentDirtySQL, payload.id);
}

std::optional<bool> SyncMaterializer::noteIsLocked(Connection& c,
                                                   const SyncAttachmentPayload& payload) {
  return c.selectOne<bool>("SELECT isLocked FROM note WHERE id=?", payload.noteId);
}

bool SyncMaterializer::attachmentRowExists(Connection& c, const std::string& attachmentId) {
  return c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM attachment WHERE id=?)", attachmentId)
      .value_or(true);
}

bool SyncMaterializer::attachmentHasNoLocalState(Connection& c,
                                                 const SyncAttachmentPayload& payload) {
  // A row its note's text let go, with no change of its own, is what an applied version of
  // the note left behind, not a picture this device still has; so is a live row of a locked
  // note unchanged here, whose text cannot let it go: the version applied over it decides.
  return (!selectTrue(c, "SELECT EXISTS(SELECT 1 FROM attachment WHERE id=? AND deletedAt IS NULL)",
                      payload.id) ||
          staleLockedRow(c, payload)) &&
         !attachmentIsDirty(c, payload) &&
         !selectTrue(c,
                     "SELECT EXISTS(SELECT 1 FROM sync_inbox WHERE entityType='note' AND "
                     "entityId=?)",
                     payload.noteId);
}

bool SyncMaterializer::staleLockedRow(Connection& c, const SyncAttachmentPayload& payload) {
  return c
      .selectOne<bool>(
          "SELECT EXISTS(SELECT 1 FROM attachment a JOIN note n ON n.id=a.noteId WHERE a.id=? "
          "AND a.noteId=? AND a.deletedAt IS NULL AND n.isLocked) AND NOT EXISTS(SELECT 1 FROM "
          "sync_dirty WHERE entityType='note' AND localId=?)",
          payload.id, payload.noteId, payload.noteId)
      .value_or(false);
}

bool SyncMaterializer::supersededByNote(const SyncEntity& entity,
                                        const SyncAttachmentPayload& payload,
                                        const Bytes& noteShadow, std::stop_token stop) const {
  // A locked note keeps the rows of a picture applied after its version that let it go, as
  // its text cannot let them go; an open one lets them go with its text.
  const std::optional<bool> here = database_.read([&](Connection& c) -> std::optional<bool> {
    const std::optional<bool> locked = noteIsLocked(c, payload);
    if (!locked || (*locked == payload.isLocked && !*locked) ||
        !attachmentHasNoLocalState(c, payload))
      return std::nullopt;
    return locked;
  });
  if (!here) return false;
  try {
    const SyncEntity shadow = SyncEntity::fromJSON(nlohmann::json::parse(std::string_view(
        reinterpret_cast<const char*>(noteShadow.data()), noteShadow.size())));
    // A picture lets go a version of the other kind stored before it too: the change of the
    // note that names it meets that version and is turned down, and a version that names it
    // later still finds it in the shadow.
    const bool before = shadow.sequence <= entity.sequence;
    if (shadow.mutation.entityType != SyncEntityType::note ||
        shadow.mutation.entityId != payload.noteId || (before && *here == payload.isLocked))
      return false;
    const SyncRemoteValue opened = reader_.readTaken(shadow, stop);
    // The note deleted for good after it, kept in this trash, lists nothing any more; a locked
    // picture given after that deletion waits for what the note's own device makes of it.
    if (std::holds_alternative<SyncRemoteValue::Deleted>(opened.value)) return !before || *here;
    const auto* note = std::get_if<SyncNotePayload>(&opened.value);
    return note && note->isLocked == *here &&
           std::find(note->attachmentIds.begin(), note->attachmentIds.end(), payload.id) ==
               note->attachmentIds.end();
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // A note shadow that does not open tells nothing: the attachment waits as before.
    return false;
  }
}

// ---- the branch

SyncApplyResult SyncMaterializer::materializeAttachment(
    const SyncEntity& entity, const SyncRemoteValue& value,
    const std::optional<Bytes>& previousShadow,
    const std::optional<std::string>& rejectedMutationId,
    const std::shared_ptr<LockedNoteAccess>& access,
    const std::optional<SyncRemoteValue>& previousValue, std::stop_token stop) const {
  std::optional<SyncAttachmentPayload> payload;
  if (const auto* p = std::get_if<SyncAttachmentPayload>(&value.value))
    payload = *p;
  else if (!std::holds_alternative<SyncRemoteValue::Deleted>(value.value))
    throw SyncProtocolError::invalidPayload("an attachment entity that holds no attachment");

  const auto [noteMissing, noteShadow] =
      database_.read([&](Connection& c) { return noteStateForAttachment(c, payload); });

  WriteAttachmentRequest request{entity,       previousShadow, rejectedMutationId, std::nullopt,
                                 std::nullopt, std::nullopt,   std::nullopt,       NotesKey{},
                                 std::nullopt, std::nullopt};
  // The access holds its key lock across store writes of its own: the key is taken here, before
  // the write, so that the two locks are never taken in the other order.
  if (access) {
    request.access.hasAccess = true;
    try {
      request.access.key = access->requireKey();
    } catch (const NotePrivacyError& error) {
      if (error.kind() != NotePrivacyError::Kind::accessRevoked) throw;
    }
  }

  SyncCommitScope scope = SyncCommitScope::unknown();
  // One commit of the request, in the coordinator's scope when there is one.
  const auto commit = [&] {
    SyncApplyResult result = SyncApplyResult::applied;
    const auto operation = [&] { result = commitAttachment(request); };
    if (coordinator_)
      coordinator_->commitInScope(scope, operation);
    else
      operation();
    return result;
  };
  if (payload) {
    scope = SyncCommitScope::note(payload->noteId);
    if (noteMissing) {
      MissingNoteContext context{noteShadow, std::nullopt, false};
      if (noteShadow) {
        try {
          const SyncEntity shadow = SyncEntity::fromJSON(nlohmann::json::parse(std::string_view(
              reinterpret_cast<const char*>(noteShadow->data()), noteShadow->size())));
          if (shadow.mutation.entityType != SyncEntityType::note ||
              shadow.mutation.entityId != payload->noteId)
            throw SyncProtocolError::invalidPayload("a note shadow of another entity");
          const SyncRemoteValue opened = reader_.readTaken(shadow, stop);
          if (std::holds_alternative<SyncRemoteValue::Deleted>(opened.value)) {
            context.shadowDeleted = true;
          } else if (const auto* note = std::get_if<SyncNotePayload>(&opened.value)) {
            const auto& ids = note->attachmentIds;
            if (note->id == payload->noteId &&
                std::find(ids.begin(), ids.end(), payload->id) != ids.end())
              context.notePayload = *note;
          }
        } catch (const Cancelled&) {
          throw;
        } catch (const std::exception&) {
          // An unreadable note shadow only means there is nothing more to know of the note.
          context.notePayload.reset();
          context.shadowDeleted = false;
        }
      }
      const bool ready = database_.read([&](Connection& c) {
        return missingNoteCheck(c, entity, *payload, previousShadow, context);
      });
      if (!ready) {
        // An attachment with no row and no change here, whose note the server holds deleted
        // for good, waits for nothing that will come: it is taken as seen, as the devices that
        // had the note dropped the attachment with it.
        if (!context.shadowDeleted ||
            !database_.read([&](Connection& c) {
              return noteGoneForGood(c, *payload, context);
            }))
          return SyncApplyResult::waitingForDependencies;
        request.missingNoteContext = context;
        request.goneWithNote = payload;
        throwIfCancelled(stop);
        return commit();
      }
      request.missingNoteContext = context;

      const SyncAttachmentPayload* previous = attachmentOf(previousValue);
      if (previous && sameFileIdentity(*previous, *payload) &&
          database_.read([&](Connection& c) { return attachmentIsDirty(c, *payload); })) {
        throwIfCancelled(stop);
        // The local file is the one the server names: nothing to download, and every error,
        // a "not now" included, goes to the caller.
        request.restorePayload = payload;
        request.previousValue = previousValue;
        return commit();
      }
    }

    // A locked note's attachment reaching the note after an unlocked version won over it (or
    // the other way round) waits for nothing that will come: the version that had it kept its
    // files in a conflict copy.
    if (!noteMissing && !rejectedMutationId && noteShadow &&
        supersededByNote(entity, *payload, *noteShadow, stop)) {
      request.supersededByNote.emplace(*payload, *noteShadow);
      throwIfCancelled(stop);
      return commit();
    }

    if (rejectedMutationId) {
      const std::optional<bool> locked =
          database_.read([&](Connection& c) { return noteIsLocked(c, *payload); });
      if (locked && *locked != payload->isLocked) {
        // The local version goes into a conflict note as a blob of its own: it is made now,
        // while no transaction is open.
        try {
          SyncAttachmentPreparer(database_, paths_, reader_.accountID(), reader_.vaultKey())
              .prepareAttachment(payload->id, {}, {}, stop);
        } catch (const Cancelled&) {
          throw;
        } catch (const std::exception& error) {
          throwIfCancelled(stop);
          attachmentLog().error("Attachment recovery preparation deferred (" +
                                errorTypeName(error) + ")");
          return SyncApplyResult::waitingForDependencies;
        }
      }
    }

    const fs::path downloaded = reader_.downloadAttachmentBlob(*payload, stop);
    const SyncVerifiedBlob kept = SyncAttachmentPreparer::cacheBlobFile(
        downloaded, paths_.root, payload->blobHash, payload->cipherBytes, stop);
    request.downloaded = DownloadedAttachment{entity, *payload, kept.url};
  }

  throwIfCancelled(stop);
  SyncApplyResult result = SyncApplyResult::applied;
  try {
    result = commit();
  } catch (...) {
    if (!isSnapshotUnavailable(std::current_exception())) throw;
    throwIfCancelled(stop);
    return SyncApplyResult::waitingForDependencies;
  }
  return result;
}

SyncApplyResult SyncMaterializer::commitAttachment(WriteAttachmentRequest request) const {
  const AttachmentFiles files(paths_, database_);
  std::vector<AttachmentFiles::Staged> staged;
  SyncApplyResult result = SyncApplyResult::applied;
  try {
    result =
        database_.write([&](Connection& c) { return writeAttachment(c, request, files, staged); });
  } catch (...) {
    discardStagedBatches(false, staged, files);
    throw;
  }
  for (const AttachmentFiles::Staged& batch : staged) files.finishStaged(batch);
  if (result != SyncApplyResult::applied) return result;
  finishTransitionsAndPost();
  return result;
}

// ---- the write

SyncApplyResult SyncMaterializer::writeAttachment(Connection& c,
                                                  const WriteAttachmentRequest& request,
                                                  const AttachmentFiles& files,
                                                  std::vector<AttachmentFiles::Staged>& staged,
                                                  std::stop_token stop) const {
  const SyncEntity& entity = request.entity;
  const std::string& attachmentId = entity.mutation.entityId;

  const std::optional<std::string> account =
      c.selectOne<std::string>("SELECT accountId FROM sync_control WHERE id=1");
  if (!account || *account != reader_.accountID()) throw SyncQueueError::accountMismatch();

  const std::optional<Bytes> shadow = shadowWireEntity(entity, c);
  if (shadow != request.previousShadow) throw SyncApplyError::changedDuringDownload();
  if (shadow) {
    const SyncEntity current = decodeShadow(*request.previousShadow);
    if (current.revision > entity.revision) {
      dropInboxRows(entity, c);
      return SyncApplyResult::unchanged;
    }
    if (current.revision == entity.revision) {
      if (!(current == entity)) throw SyncInboxError::sequenceCollision();
      dropInboxRows(entity, c);
      return SyncApplyResult::unchanged;
    }
  }

  if (auto queued = c.selectOne<std::string>(
          "SELECT mutationId FROM sync_outbox WHERE entityType='attachment' AND localId=?",
          attachmentId);
      queued && request.rejectedMutationId != queued)
    return SyncApplyResult::waitingForUpload;
  const bool dirty = selectTrue(c, kAttachmentDirtySQL, attachmentId);
  const std::string conflictMutationId =
      request.rejectedMutationId.value_or(entity.mutation.mutationId);

  std::optional<SyncApplying> applying;
  const auto finish = [&] {
    recordApplied(entity, attachmentId, request.rejectedMutationId, c);
    applying->end();
    return SyncApplyResult::applied;
  };
  const auto park = [&] {
    c.execute(kParkSQL, entity.sequence);
    return SyncApplyResult::waitingForUnlock;
  };

  // R: the local file already is the server's; only the bookkeeping follows.
  if (request.restorePayload) {
    const SyncAttachmentPayload& payload = *request.restorePayload;
    const SyncAttachmentPayload* previous = attachmentOf(request.previousValue);
    if (!dirty || !previous || !sameFileIdentity(*previous, payload))
      throw SyncApplyError::changedDuringDownload();
    if (Note::fetchOne(c, payload.noteId)) throw SyncApplyError::changedDuringDownload();
    if (!missingNoteCheck(c, entity, payload, request.previousShadow, request.missingNoteContext))
      throw SyncApplyError::changedDuringDownload();
    recordApplied(entity, attachmentId, request.rejectedMutationId, c);
    return SyncApplyResult::applied;
  }

  // G: the note is gone for good on the server and the attachment is not here.
  if (request.goneWithNote) {
    if (!request.missingNoteContext ||
        !noteGoneForGood(c, *request.goneWithNote, *request.missingNoteContext))
      throw SyncApplyError::changedDuringDownload();
    recordApplied(entity, std::nullopt, std::nullopt, c);
    return SyncApplyResult::applied;
  }

  // S: superseded by the note's version stored after it, while that version stands here.
  if (request.supersededByNote) {
    const auto& [payload, noteShadow] = *request.supersededByNote;
    if (noteStateForAttachment(c, payload) != std::pair{false, std::optional<Bytes>(noteShadow)} ||
        !attachmentHasNoLocalState(c, payload))
      return SyncApplyResult::waitingForDependencies;
    // A row kept is bound to the version now seen; a locked note's row its version does not
    // list goes as its text would let it go.
    if (staleLockedRow(c, payload)) {
      applying.emplace(c);
      c.execute("UPDATE attachment SET deletedAt=? WHERE id=?", nowMilliseconds(), attachmentId);
      applying->end();
    }
    const bool kept = attachmentRowExists(c, payload.id);
    recordApplied(entity, kept ? std::optional(attachmentId) : std::nullopt, std::nullopt, c);
    return SyncApplyResult::applied;
  }

  // D: a dirty attachment keeps its row, and its change stays queued.
  if (!request.downloaded) {
    applying.emplace(c);
    if (!dirty)
      c.execute("UPDATE attachment SET deletedAt=? WHERE id=?", nowMilliseconds(), attachmentId);
    return finish();
  }

  const DownloadedAttachment& downloaded = *request.downloaded;
  const SyncAttachmentPayload& payload = downloaded.payload;
  const SyncConflictInfo conflictInfo{payload.noteId, conflictMutationId, entity.revision};
  const std::optional<Note> note = Note::fetchOne(c, payload.noteId);

  // N: the note is not here; the attachment survives as a conflict note of its own.
  if (!note) {
    const bool noteTomb = selectTrue(c, kNoteTombstoneSQL, payload.noteId);
    if (!request.missingNoteContext) return SyncApplyResult::waitingForDependencies;
    const MissingNoteContext& context = *request.missingNoteContext;
    if (!missingNoteCheck(c, entity, payload, request.previousShadow, context))
      return SyncApplyResult::waitingForDependencies;
    bool locked = payload.isLocked || (context.notePayload && context.notePayload->isLocked);
    if (!locked) locked = !lacksAccountKeyBundle(c, false) && (noteTomb || !context.notePayload);
    std::optional<SymmetricKey> key;
    if (locked) {
      if (!request.access.hasAccess) return park();
      key = request.access.require();
    }
    const std::string conflictId =
        SyncNoteMerge::conflictID(attachmentId, conflictMutationId, entity.revision);
    applying.emplace(c);
    if (!Note::fetchOne(c, conflictId)) {
      const SyncNotePayload conflictNote =
          key ? lockedAttachmentConflictNote(payload, conflictId, payload.noteId,
                                             conflictMutationId, entity.revision, *key)
              : plainAttachmentConflictNote(payload, conflictId, conflictInfo);
      applyAttachment(c, conflictNote, {downloaded}, key, files, staged);
      markDirty(conflictId, false, c);
    }
    return finish();
  }

  // P: the note is here.
  if (c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM staging_batch WHERE noteId=?) OR "
                        "EXISTS(SELECT 1 FROM privacy_transition WHERE noteId=?)",
                        payload.noteId, payload.noteId)
          .value_or(true))
    return SyncApplyResult::waitingForDependencies;

  // X: locked on one device, unlocked on the other.
  if (payload.isLocked != note->isLocked) {
    if (!request.rejectedMutationId) {
      // Counted by the caller's pass as one waiting entity; the log names what it waits for.
      attachmentLog().notice("attachment " + attachmentId + " waits for note " + payload.noteId);
      return SyncApplyResult::waitingForDependencies;
    }
    if (!request.access.hasAccess) return park();
    const SymmetricKey key = *request.access.require();
    const std::optional<std::string> localName =
        c.selectOne<std::string>("SELECT filename FROM attachment WHERE id=?", attachmentId);
    if (!localName) return SyncApplyResult::waitingForDependencies;
    bool same = false;
    try {
      same = samePrivateAttachmentContent(downloaded, payload.noteId, *localName, key, stop);
    } catch (const Cancelled&) {
      throw;
    } catch (const NotePrivacyError& error) {
      if (error.kind() != NotePrivacyError::Kind::attachmentTooLarge) {
        throwIfCancelled(stop);
        attachmentLog().error("Attachment privacy comparison deferred (" + errorTypeName(error) +
                              ")");
        throw SyncQueueError::snapshotUnavailable();
      }
    } catch (const std::exception& error) {
      throwIfCancelled(stop);
      attachmentLog().error("Attachment privacy comparison deferred (" + errorTypeName(error) +
                            ")");
      throw SyncQueueError::snapshotUnavailable();
    }
    applying.emplace(c);
    if (same) return finish();
    std::optional<DownloadedAttachment> local;
    try {
      local = recoverLocalAttachment(attachmentId, *note, *localName, c, stop);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      throwIfCancelled(stop);
      attachmentLog().error("Attachment local recovery deferred (" + errorTypeName(error) + ")");
      throw SyncQueueError::snapshotUnavailable();
    }
    const std::pair<std::string, const DownloadedAttachment*> versions[] = {
        {attachmentId, &downloaded}, {"local:" + attachmentId, &*local}};
    for (const auto& [seed, version] : versions) {
      const std::string conflictId =
          SyncNoteMerge::conflictID(seed, *request.rejectedMutationId, entity.revision);
      if (Note::fetchOne(c, conflictId)) continue;
      const SyncNotePayload conflictNote =
          lockedAttachmentConflictNote(version->payload, conflictId, payload.noteId,
                                       *request.rejectedMutationId, entity.revision, key);
      applyAttachment(c, conflictNote, {*version}, key, files, staged);
      markDirty(conflictId, false, c);
    }
    return finish();
  }

  if (auto name =
          c.selectOne<std::string>("SELECT filename FROM attachment WHERE id=?", attachmentId);
      name && *name != payload.filename)
    return SyncApplyResult::waitingForDependencies;
  if (auto owner =
          c.selectOne<std::string>("SELECT noteId FROM attachment WHERE id=?", attachmentId);
      owner && *owner != payload.noteId)
    throw SyncApplyError::identityCollision();
  const std::string filenameKey = FilenameKey::make(payload.filename);
  if (nameHeldByAnother(c, payload.noteId, payload.filename, attachmentId))
    throw SyncApplyError::identityCollision();

  bool install = !dirty;
  bool same = false;
  if (dirty) {
    // Made by a function that returns it: g++ 12 at -O2 drops the empty start of an optional
    // that a try assigns and that then throws.
    const std::optional<std::int64_t> proven = [&]() -> std::optional<std::int64_t> {
      if (!request.rejectedMutationId || !shadow) return std::nullopt;
      throwIfCancelled(stop);
      try {
        return proveAttachmentAncestor(attachmentId, *shadow, *request.rejectedMutationId, c, stop);
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception& error) {
        throwIfCancelled(stop);
        attachmentLog().error("Attachment ancestor proof unavailable (" + errorTypeName(error) +
                              ")");
        return std::nullopt;
      }
    }();
    if (proven) {
      if (c.execute("DELETE FROM sync_dirty WHERE entityType='attachment' AND localId=? AND "
                    "generation=? AND tombstone=0",
                    attachmentId, *proven) != 1)
        throw SyncApplyError::changedDuringDownload();
      install = true;
    } else {
      try {
        const UniqueFd file = openAttachmentFile(paths_, payload.noteId, payload.filename);
        same = sha256OfOpenFile(file.get(), stop).first == payload.fileHash;
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception&) {
        same = false;  // a local file that cannot be read counts as different
      }
    }
  }

  std::optional<SymmetricKey> key;
  if (!install && !same && payload.isLocked) {
    if (!request.access.hasAccess) return park();
    key = request.access.require();
  }
  applying.emplace(c);

  if (install) {
    AttachmentFiles::Staged batch = files.stageFiles(
        payload.noteId, {payload.filename}, [&](const std::string&, const fs::path& file) {
          reader_.openAttachmentBlob(payload, downloaded.cipher, file);
        });
    staged.push_back(batch);
    files.recordStaging(batch, false, c);
    runStepHook("attachmentStaged", attachmentId);
    installAttachmentRow(attachmentId, payload.noteId, payload, filenameKey, batch, c);
    NoteIndexer::index(note->id, note->text, c);
    cacheAttachmentBlob(downloaded, c);
    return finish();
  }
  if (same) return finish();

  const std::string conflictId =
      SyncNoteMerge::conflictID(attachmentId, conflictMutationId, entity.revision);
  if (Note::fetchOne(c, conflictId)) return finish();
  SyncNotePayload conflictNote;
  if (key) {
    const std::optional<SyncNotePayload> holder = SyncNotePayload::load(payload.noteId, true, c);
    if (!holder) throw SyncProtocolError::invalidPayload("the locked note of a conflict is gone");
    conflictNote = SyncLockedNoteMerge::attachmentConflict(*holder, attachmentId, conflictId,
                                                           conflictInfo, *key);
  } else {
    conflictNote = plainAttachmentConflictNote(payload, conflictId, conflictInfo);
  }
  applyAttachment(c, conflictNote, {downloaded}, key, files, staged);
  markDirty(conflictId, false, c);
  return finish();
}

bool SyncMaterializer::missingNoteCheck(Connection& c, const SyncEntity& entity,
                                        const SyncAttachmentPayload& payload,
                                        const std::optional<Bytes>& previousShadow,
                                        const std::optional<MissingNoteContext>& context) {
  if (!context) return false;
  if (shadowWireEntity(entity, c) != previousShadow) return false;
  const bool noteTomb = selectTrue(c, kNoteTombstoneSQL, payload.noteId);
  const bool attachmentTomb = selectTrue(
      c,
      "SELECT EXISTS(SELECT 1 FROM sync_dirty WHERE entityType='attachment' AND localId=? AND "
      "tombstone=1)",
      payload.id);
  const bool noteGone = noteTomb || context->shadowDeleted;
  std::optional<SyncEntity> previous;
  if (previousShadow) previous = decodeShadow(*previousShadow);
  if (previous && previous->mutation.entityType == SyncEntityType::attachment &&
      previous->mutation.entityId == payload.id) {
    if (!noteGone || !(attachmentTomb || previous->mutation.tombstone)) return false;
  } else if (!attachmentTomb || !noteGone) {
    return false;
  }
  if (c.selectOne<Bytes>("SELECT wireEntity FROM sync_shadow WHERE entityType='note' AND "
                         "entityId=?",
                         payload.noteId) != context->noteShadow)
    return false;
  if (Note::fetchOne(c, payload.noteId)) return false;
  return !attachmentRowExists(c, payload.id);
}

bool SyncMaterializer::noteGoneForGood(Connection& c, const SyncAttachmentPayload& payload,
                                       const MissingNoteContext& context) {
  if (!context.shadowDeleted) return false;
  if (c.selectOne<Bytes>("SELECT wireEntity FROM sync_shadow WHERE entityType='note' AND "
                         "entityId=?",
                         payload.noteId) != context.noteShadow)
    return false;
  if (Note::fetchOne(c, payload.noteId) || selectTrue(c, kNoteTombstoneSQL, payload.noteId) ||
      selectTrue(c, kAttachmentDirtySQL, payload.id))
    return false;
  return !attachmentRowExists(c, payload.id);
}

// ---- conflict notes

namespace {

Note attachmentConflictNote(const std::string& id, std::string text) {
  Note note;
  note.id = id;
  note.text = std::move(text);
  note.title = "Attachment conflict";
  note.titleKey = "attachment conflict";
  note.createdAt = note.modifiedAt = nowMilliseconds();
  return note;
}

std::string conflictText(const std::string& name) {
  return "# Attachment conflict\n\n" + AttachmentMarkdown::link(name) + "\n";
}

}  // namespace

SyncNotePayload SyncMaterializer::plainAttachmentConflictNote(const SyncAttachmentPayload& payload,
                                                              const std::string& conflictNoteId,
                                                              const SyncConflictInfo& conflict) {
  const Note note = attachmentConflictNote(conflictNoteId, conflictText(payload.filename));
  return SyncNotePayload::fromNote(note, {}, {}, {payload.id}, conflict);
}

SyncNotePayload SyncMaterializer::lockedAttachmentConflictNote(const SyncAttachmentPayload& payload,
                                                               const std::string& conflictNoteId,
                                                               const std::string& originalNoteId,
                                                               const std::string& mutationId,
                                                               std::int64_t remoteRevision,
                                                               const SymmetricKey& key) {
  // A locked file's own name is its stored name, which says nothing to a reader.
  const std::string name = payload.isLocked ? "Attachment" : payload.filename;
  const std::string copied = SyncLockedNoteMerge::copiedAttachmentID(payload.id, conflictNoteId);
  LockedNotePayload body;
  body.text = conflictText(name);
  body.attachments = {{name, copied + std::string(LockedNotePayload::storedNameSuffix)}};
  body.attachmentIDs = LockedNotePayload::NameMap{{name, copied}};
  Note note = attachmentConflictNote(conflictNoteId, "");
  note.isLocked = true;
  note.encryptedPayload = body.sealed(key, conflictNoteId);
  SyncNotePayload result = SyncNotePayload::fromNote(
      note, {}, {}, {payload.id}, SyncConflictInfo{originalNoteId, mutationId, remoteRevision});
  result.attachmentNames = std::map<std::string, std::string>{{payload.id, payload.filename}};
  return result;
}

void SyncMaterializer::applyAttachment(Connection& c, const SyncNotePayload& payload,
                                       const Downloads& downloads,
                                       const std::optional<SymmetricKey>& notesKey,
                                       const AttachmentFiles& files,
                                       std::vector<AttachmentFiles::Staged>& staged) const {
  // A conflict note is new: no capture can be running for it, so nothing waits on the lock.
  std::vector<std::string> locking;
  writeNote(c, payload, downloads, true, notesKey, files, staged, locking);
}

void SyncMaterializer::installAttachmentRow(const std::string& attachmentId,
                                            const std::string& noteId,
                                            const SyncAttachmentPayload& payload,
                                            const std::string& filenameKey,
                                            const AttachmentFiles::Staged& batch,
                                            Connection& c) const {
  const bool locked = payload.isLocked;
  if (locked) *lockedRowsToMark_ = true;
  c.execute(
      "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt,uti,width,"
      "height,ocrText,ocrState,sha256,byteSize)\n"
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET\n"
      "  updatedAt=excluded.updatedAt,uti=excluded.uti,width=excluded.width,"
      "height=excluded.height,\n"
      "  ocrText=excluded.ocrText,ocrState=excluded.ocrState,deletedAt=NULL,\n"
      "  sha256=excluded.sha256,byteSize=excluded.byteSize,fileModifiedAt=NULL",
      attachmentId, noteId, payload.filename, filenameKey, fromMilliseconds(payload.createdAt),
      fromMilliseconds(payload.updatedAt), payload.uti, payload.width, payload.height,
      payload.ocrText, std::string(locked ? "locked" : (payload.ocrText ? "done" : "pending")),
      locked ? std::optional<std::string>() : std::optional<std::string>(payload.fileHash),
      locked ? std::optional<std::int64_t>() : std::optional<std::int64_t>(payload.fileBytes));
  // A locked file's text stays sealed: only a plain one keeps the synced recognized text.
  if (!locked && payload.ocrText)
    AttachmentTextStore(database_).keepTextAfterDownload(attachmentId, batch, payload.filename, c);
}

}  // namespace kivo
