// The road of a pulled attachment: reads and the download outside any transaction, one write
// that decides what the server's version means here, then the installation of the staged file
// and the change notification once the write has committed.

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <variant>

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
  // A row deleted when its note's text stopped linking it, with no change of its own, is what
  // an applied version of the note left behind, not a picture this device still has; so is a
  // live row of a locked note unchanged here, whose text cannot delete it: the version applied
  // over it decides.
  return (!selectTrue(c, "SELECT EXISTS(SELECT 1 FROM attachment WHERE id=? AND deletedAt IS NULL)",
                      payload.id) ||
          staleLockedRow(c, payload)) &&
         !attachmentIsDirty(c, payload) &&
         !selectTrue(c,
                     "SELECT EXISTS(SELECT 1 FROM sync_inbox WHERE entityType='note' AND "
                     "entityId=?)",
                     payload.noteId);
}

bool SyncMaterializer::removedHere(Connection& c, const SyncAttachmentPayload& payload) {
  return selectTrue(c,
                    "SELECT NOT EXISTS(SELECT 1 FROM attachment WHERE id=?1 AND deletedAt IS NULL) "
                    "AND EXISTS(SELECT 1 FROM sync_dirty WHERE entityType='attachment' AND "
                    "localId=?1 AND tombstone=1)",
                    payload.id);
}

bool SyncMaterializer::keptOnlyInTrash(Connection& c, const SyncAttachmentPayload& payload) {
  return selectTrue(c,
                    "SELECT EXISTS(SELECT 1 FROM note n WHERE n.id=? AND n.location='trash' AND "
                    "NOT EXISTS(SELECT 1 FROM sync_dirty d WHERE d.entityType='note' AND "
                    "d.localId=n.id))",
                    payload.noteId) &&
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
                                        const Bytes& noteShadow, bool rejected,
                                        std::stop_token stop) const {
  // A locked note keeps the rows of a picture applied after its version that unlinked it, as
  // its text cannot let them go; an open one lets them go with its text.
  bool onlyInTrash = false;
  const std::optional<bool> here = database_.read([&](Connection& c) -> std::optional<bool> {
    const std::optional<bool> locked = noteIsLocked(c, payload);
    if (!locked || (*locked == payload.isLocked && !*locked)) return std::nullopt;
    // This device's removal, turned down over a version no version of its note here names,
    // has nothing to keep: it goes out again over that version.
    if (rejected) {
      if (!removedHere(c, payload)) return std::nullopt;
    } else if (!attachmentHasNoLocalState(c, payload)) {
      onlyInTrash = keptOnlyInTrash(c, payload);
      if (!onlyInTrash) return std::nullopt;
    }
    return locked;
  });
  if (!here) return false;
  try {
    const SyncEntity shadow = SyncEntity::fromJSON(nlohmann::json::parse(
        std::string_view(reinterpret_cast<const char*>(noteShadow.data()), noteShadow.size())));
    // A version of the other kind stored before the picture supersedes it too: the change of
    // the note that names it meets that version and is turned down, and a version that names
    // it later still finds it in the shadow.
    const bool before = shadow.sequence <= entity.sequence;
    if (shadow.mutation.entityType != SyncEntityType::note ||
        shadow.mutation.entityId != payload.noteId || (before && *here == payload.isLocked))
      return false;
    const SyncRemoteValue opened = reader_.readTaken(shadow, stop);
    // The note deleted for good after it, kept in this trash, lists nothing any more; a locked
    // picture given after that deletion waits for what the note's own device makes of it.
    if (std::holds_alternative<SyncRemoteValue::Deleted>(opened.value))
      return !before || (*here && !onlyInTrash);
    if (onlyInTrash) return false;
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

// ---- the reads before the write, which choose the road (see "pulled attachments" in
// sync_materializer.h)

SyncMaterializer::MissingNoteContext SyncMaterializer::missingNoteContext(
    const SyncAttachmentPayload& payload, const std::optional<Bytes>& noteShadow,
    std::stop_token stop) const {
  MissingNoteContext context{noteShadow, std::nullopt, false};
  if (!noteShadow) return context;
  try {
    const SyncEntity shadow = SyncEntity::fromJSON(nlohmann::json::parse(
        std::string_view(reinterpret_cast<const char*>(noteShadow->data()), noteShadow->size())));
    if (shadow.mutation.entityType != SyncEntityType::note ||
        shadow.mutation.entityId != payload.noteId)
      throw SyncProtocolError::invalidPayload("a note shadow of another entity");
    const SyncRemoteValue opened = reader_.readTaken(shadow, stop);
    if (std::holds_alternative<SyncRemoteValue::Deleted>(opened.value)) {
      context.shadowDeleted = true;
    } else if (const auto* note = std::get_if<SyncNotePayload>(&opened.value)) {
      const auto& ids = note->attachmentIds;
      if (note->id == payload.noteId && std::find(ids.begin(), ids.end(), payload.id) != ids.end())
        context.notePayload = *note;
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // An unreadable note shadow only means there is nothing more to know of the note.
    context.notePayload.reset();
    context.shadowDeleted = false;
  }
  return context;
}

std::optional<SyncMaterializer::WriteAttachmentRequest::Road> SyncMaterializer::missingNoteRoad(
    const SyncEntity& entity, const SyncAttachmentPayload& payload,
    const std::optional<Bytes>& noteShadow, const std::optional<Bytes>& previousShadow,
    const std::optional<SyncRemoteValue>& previousValue, std::stop_token stop) const {
  using Request = WriteAttachmentRequest;
  const MissingNoteContext context = missingNoteContext(payload, noteShadow, stop);
  const bool ready = database_.read(
      [&](Connection& c) { return missingNoteCheck(c, entity, payload, previousShadow, context); });
  if (!ready) {
    // Its shadow alone where its note is deleted for good on the service and nothing of it is
    // here: the devices that had the note dropped the attachment with it. Else it waits.
    if (context.shadowDeleted &&
        database_.read([&](Connection& c) { return noteGoneForGood(c, payload, context); }))
      return Request::GoneWithNote{payload, context};
    return std::nullopt;
  }
  // Its shadow alone where the file here already is the one it names: nothing to download.
  const SyncAttachmentPayload* previous = attachmentOf(previousValue);
  if (previous && sameFileIdentity(*previous, payload) &&
      database_.read([&](Connection& c) { return attachmentIsDirty(c, payload); }))
    return Request::Restore{payload, previousValue, context};
  // Kept as a conflict note of its own, once downloaded.
  return Request::Download{{}, context};
}

bool SyncMaterializer::prepareLocalVersionForConflict(const SyncAttachmentPayload& payload,
                                                      std::stop_token stop) const {
  const std::optional<bool> locked =
      database_.read([&](Connection& c) { return noteIsLocked(c, payload); });
  if (!locked || *locked == payload.isLocked) return true;
  try {
    // Removed here with its file, nothing of it is left to keep beside the service's version:
    // its deletion goes out instead.
    SyncAttachmentPreparer(database_, paths_, reader_.accountID(), reader_.vaultKey())
        .prepareOrRemoveGone(payload.id, stop);
    return true;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    throwIfCancelled(stop);
    attachmentLog().error("Attachment recovery preparation deferred (" + errorTypeName(error) +
                          ")");
    return false;
  }
}

SyncApplyResult SyncMaterializer::materializeAttachment(
    const SyncEntity& entity, const SyncRemoteValue& value,
    const std::optional<Bytes>& previousShadow,
    const std::optional<std::string>& rejectedMutationId,
    const std::shared_ptr<LockedNoteAccess>& access,
    const std::optional<SyncRemoteValue>& previousValue, std::stop_token stop) const {
  using Request = WriteAttachmentRequest;
  std::optional<SyncAttachmentPayload> payload;
  if (const auto* p = std::get_if<SyncAttachmentPayload>(&value.value))
    payload = *p;
  else if (!std::holds_alternative<SyncRemoteValue::Deleted>(value.value))
    throw SyncProtocolError::invalidPayload("an attachment entity that holds no attachment");

  const auto [noteMissing, noteShadow] =
      database_.read([&](Connection& c) { return noteStateForAttachment(c, payload); });

  // The key is taken before the write, as for notes; an access opened with an envelope this
  // library no longer holds (its password converted to the account's in this run) seals
  // nothing, or a locked copy made here would open only under the password that lost.
  Request request{entity, previousShadow, rejectedMutationId, notesKeyOf(access),
                  Request::Deletion{}};

  SyncCommitScope scope = SyncCommitScope::unknown();
  // One commit of the request, in the coordinator's scope when there is one.
  const auto commit = [&] {
    throwIfCancelled(stop);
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
    std::optional<MissingNoteContext> missingNote;
    if (noteMissing) {
      std::optional<Request::Road> road =
          missingNoteRoad(entity, *payload, noteShadow, previousShadow, previousValue, stop);
      if (!road) return SyncApplyResult::waitingForDependencies;
      if (!std::holds_alternative<Request::Download>(*road)) {
        // Every error of these, a "not now" included, goes to the caller.
        request.road = std::move(*road);
        return commit();
      }
      missingNote = std::get<Request::Download>(*road).missingNote;
    }
    // A locked note's attachment reaching the note after an unlocked version won over it (or
    // the other way round) waits for nothing that will come: the version that had it kept its
    // files in a conflict copy, and its shadow alone is kept.
    if (!noteMissing && noteShadow &&
        supersededByNote(entity, *payload, *noteShadow, rejectedMutationId.has_value(), stop)) {
      request.road = Request::SupersededByNote{*payload, *noteShadow};
      return commit();
    }
    if (rejectedMutationId && !prepareLocalVersionForConflict(*payload, stop))
      return SyncApplyResult::waitingForDependencies;

    const fs::path downloaded = reader_.downloadAttachmentBlob(*payload, stop);
    const SyncVerifiedBlob kept = SyncAttachmentPreparer::cacheBlobFile(
        downloaded, paths_.root, payload->blobHash, payload->cipherBytes, stop);
    request.road =
        Request::Download{DownloadedAttachment{entity, *payload, kept.url}, std::move(missingNote)};
  }

  try {
    return commit();
  } catch (...) {
    if (!isSnapshotUnavailable(std::current_exception())) throw;
    throwIfCancelled(stop);
    return SyncApplyResult::waitingForDependencies;
  }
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

// ---- the write, and its roads (see "pulled attachments" in sync_materializer.h)

struct SyncMaterializer::AttachmentWrite {
  Connection& c;
  const WriteAttachmentRequest& request;
  const AttachmentFiles& files;
  std::vector<AttachmentFiles::Staged>& staged;
  std::stop_token stop;
  const std::string& attachmentId;
  // The attachment's shadow as the write found it, the one the request was read on.
  const std::optional<Bytes>& shadow;
  // Whether this device has a change of the attachment of its own.
  bool dirty;
  // The change a conflict note is made for: the one turned down, else the service's.
  std::string conflictMutationId;

  // The version recorded as applied to this row, with the applying flag lowered after it.
  SyncApplyResult finish(SyncApplying& applying) const {
    recordApplied(request.entity, attachmentId, request.rejectedMutationId, c);
    applying.end();
    return SyncApplyResult::applied;
  }
  // Waits for an unlock of the notes, held in the inbox.
  SyncApplyResult park() const {
    c.execute(kParkSQL, request.entity.sequence);
    return SyncApplyResult::waitingForUnlock;
  }
};

SyncApplyResult SyncMaterializer::writeAttachment(Connection& c,
                                                  const WriteAttachmentRequest& request,
                                                  const AttachmentFiles& files,
                                                  std::vector<AttachmentFiles::Staged>& staged,
                                                  std::stop_token stop) const {
  using Request = WriteAttachmentRequest;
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

  // This device's own change goes up first.
  if (auto queued = c.selectOne<std::string>(
          "SELECT mutationId FROM sync_outbox WHERE entityType='attachment' AND localId=?",
          attachmentId);
      queued && request.rejectedMutationId != queued)
    return SyncApplyResult::waitingForUpload;
  const AttachmentWrite w{c,
                          request,
                          files,
                          staged,
                          stop,
                          attachmentId,
                          shadow,
                          selectTrue(c, kAttachmentDirtySQL, attachmentId),
                          request.rejectedMutationId.value_or(entity.mutation.mutationId)};
  return std::visit(
      [&](const auto& road) -> SyncApplyResult {
        using Road = std::decay_t<decltype(road)>;
        if constexpr (std::is_same_v<Road, Request::Restore>)
          return recordRestored(w, road);
        else if constexpr (std::is_same_v<Road, Request::GoneWithNote>)
          return recordGoneWithNote(w, road);
        else if constexpr (std::is_same_v<Road, Request::SupersededByNote>)
          return recordSuperseded(w, road);
        else if constexpr (std::is_same_v<Road, Request::Deletion>)
          return applyDeletion(w);
        else
          return applyDownload(w, road);
      },
      request.road);
}

// Its shadow alone: the file here already is the server's, so only the bookkeeping follows,
// once the restore's reads still hold.
SyncApplyResult SyncMaterializer::recordRestored(
    const AttachmentWrite& w, const WriteAttachmentRequest::Restore& road) const {
  const SyncAttachmentPayload& payload = road.payload;
  const SyncAttachmentPayload* previous = attachmentOf(road.previousValue);
  if (!w.dirty || !previous || !sameFileIdentity(*previous, payload))
    throw SyncApplyError::changedDuringDownload();
  if (Note::fetchOne(w.c, payload.noteId)) throw SyncApplyError::changedDuringDownload();
  if (!missingNoteCheck(w.c, w.request.entity, payload, w.request.previousShadow, road.missingNote))
    throw SyncApplyError::changedDuringDownload();
  recordApplied(w.request.entity, w.attachmentId, w.request.rejectedMutationId, w.c);
  return SyncApplyResult::applied;
}

// Its shadow alone, without a row: its note is deleted for good on the service and nothing of
// the attachment is here.
SyncApplyResult SyncMaterializer::recordGoneWithNote(
    const AttachmentWrite& w, const WriteAttachmentRequest::GoneWithNote& road) const {
  if (!noteGoneForGood(w.c, road.payload, road.missingNote))
    throw SyncApplyError::changedDuringDownload();
  recordApplied(w.request.entity, std::nullopt, std::nullopt, w.c);
  return SyncApplyResult::applied;
}

// Its shadow alone: a version of its note stored after it, of the other lock state, leaves it
// out, while that version stands here; else it waits for the note's version that settles it.
SyncApplyResult SyncMaterializer::recordSuperseded(
    const AttachmentWrite& w, const WriteAttachmentRequest::SupersededByNote& road) const {
  const SyncAttachmentPayload& payload = road.payload;
  if (noteStateForAttachment(w.c, payload) !=
      std::pair{false, std::optional<Bytes>(road.noteShadow)})
    return SyncApplyResult::waitingForDependencies;
  // This device's removal turned down: bound to the version seen, it is sealed again on it.
  if (w.request.rejectedMutationId) {
    if (!removedHere(w.c, payload)) return SyncApplyResult::waitingForDependencies;
    recordApplied(w.request.entity, w.attachmentId, w.request.rejectedMutationId, w.c);
    return SyncApplyResult::applied;
  }
  if (!attachmentHasNoLocalState(w.c, payload) && !keptOnlyInTrash(w.c, payload))
    return SyncApplyResult::waitingForDependencies;
  // A row kept is bound to the version now seen; a locked note's row its version does not
  // list is deleted, as its text would delete it.
  if (staleLockedRow(w.c, payload)) {
    SyncApplying applying(w.c);
    w.c.execute("UPDATE attachment SET deletedAt=? WHERE id=?", nowMilliseconds(), w.attachmentId);
    applying.end();
  }
  const bool kept = attachmentRowExists(w.c, payload.id);
  recordApplied(w.request.entity, kept ? std::optional(w.attachmentId) : std::nullopt, std::nullopt,
                w.c);
  return SyncApplyResult::applied;
}

void SyncMaterializer::addConflictNote(const AttachmentWrite& w, const std::string& conflictId,
                                       const SyncNotePayload& note,
                                       const DownloadedAttachment& version,
                                       const std::optional<SymmetricKey>& key) const {
  applyAttachment(w.c, note, {version}, key, w.files, w.staged);
  markDirty(conflictId, false, w.c);
}

// The service's deletion is installed unless this device changed the row, whose change stays
// queued and keeps it.
SyncApplyResult SyncMaterializer::applyDeletion(const AttachmentWrite& w) const {
  SyncApplying applying(w.c);
  if (!w.dirty)
    w.c.execute("UPDATE attachment SET deletedAt=? WHERE id=?", nowMilliseconds(), w.attachmentId);
  // Removed here as well: the two removals agree, and nothing of this one is left to send.
  else if (selectTrue(w.c, "SELECT EXISTS(SELECT 1 FROM attachment WHERE id=? AND deletedAt IS "
                           "NOT NULL)",
                      w.attachmentId))
    w.c.execute("DELETE FROM sync_dirty WHERE entityType='attachment' AND localId=?",
                w.attachmentId);
  return w.finish(applying);
}

// A downloaded version, by where its note stands here.
SyncApplyResult SyncMaterializer::applyDownload(
    const AttachmentWrite& w, const WriteAttachmentRequest::Download& road) const {
  const SyncAttachmentPayload& payload = road.downloaded.payload;
  const std::optional<Note> note = Note::fetchOne(w.c, payload.noteId);
  if (!note) return keepForMissingNote(w, road);
  // It waits while the note's files are staged or its lock or unlock is under way.
  if (w.c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM staging_batch WHERE noteId=?) OR "
                          "EXISTS(SELECT 1 FROM privacy_transition WHERE noteId=?)",
                          payload.noteId, payload.noteId)
          .value_or(true))
    return SyncApplyResult::waitingForDependencies;
  if (payload.isLocked != note->isLocked) return applyAcrossLockStates(w, road.downloaded, *note);
  return installOrKeepConflict(w, road.downloaded, *note);
}

// Kept as a conflict note of its own, locked where the note or the library would be: its note
// is missing here.
SyncApplyResult SyncMaterializer::keepForMissingNote(
    const AttachmentWrite& w, const WriteAttachmentRequest::Download& road) const {
  Connection& c = w.c;
  const SyncEntity& entity = w.request.entity;
  const DownloadedAttachment& downloaded = road.downloaded;
  const SyncAttachmentPayload& payload = downloaded.payload;
  const bool noteTomb = selectTrue(c, kNoteTombstoneSQL, payload.noteId);
  if (!road.missingNote) return SyncApplyResult::waitingForDependencies;
  const MissingNoteContext& context = *road.missingNote;
  if (!missingNoteCheck(c, entity, payload, w.request.previousShadow, context))
    return SyncApplyResult::waitingForDependencies;
  bool locked = payload.isLocked || (context.notePayload && context.notePayload->isLocked);
  if (!locked) locked = !lacksAccountKeyBundle(c, false) && (noteTomb || !context.notePayload);
  std::optional<SymmetricKey> key;
  if (locked) {
    if (!w.request.access.hasAccess) return w.park();
    key = w.request.access.require();
  }
  const std::string conflictId =
      SyncNoteMerge::conflictID(w.attachmentId, w.conflictMutationId, entity.revision);
  SyncApplying applying(c);
  if (!Note::fetchOne(c, conflictId)) {
    const SyncConflictInfo conflictInfo{payload.noteId, w.conflictMutationId, entity.revision};
    const SyncNotePayload conflictNote =
        key ? lockedAttachmentConflictNote(payload, conflictId, payload.noteId,
                                           w.conflictMutationId, entity.revision, *key)
            : plainAttachmentConflictNote(payload, conflictId, conflictInfo);
    addConflictNote(w, conflictId, conflictNote, downloaded, key);
  }
  return w.finish(applying);
}

// Locked on one device and open on the other: it waits for the note's version that settles it,
// unless this device's change was turned down, when the service's version and this device's
// are each kept as a locked conflict note (one alone where both hold the same file).
SyncApplyResult SyncMaterializer::applyAcrossLockStates(const AttachmentWrite& w,
                                                        const DownloadedAttachment& downloaded,
                                                        const Note& note) const {
  Connection& c = w.c;
  const SyncEntity& entity = w.request.entity;
  const SyncAttachmentPayload& payload = downloaded.payload;
  if (!w.request.rejectedMutationId) {
    // Counted by the caller's pass as one waiting entity; the log names what it waits for, at
    // debug level: a wait that lasts is told once, by the engine.
    attachmentLog().debug("attachment " + w.attachmentId + " waits for note " + payload.noteId);
    return SyncApplyResult::waitingForDependencies;
  }
  if (!w.request.access.hasAccess) return w.park();
  const SymmetricKey key = *w.request.access.require();
  const std::optional<std::string> localName =
      c.selectOne<std::string>("SELECT filename FROM attachment WHERE id=?", w.attachmentId);
  if (!localName) {
    // Removed here with its files: this removal goes out over the version of the other lock
    // state, whose picture the note's version that lists it keeps, instead of the two waiting
    // on each other for good.
    if (!selectTrue(c,
                    "SELECT EXISTS(SELECT 1 FROM sync_dirty WHERE entityType='attachment' AND "
                    "localId=? AND tombstone=1)",
                    w.attachmentId))
      return SyncApplyResult::waitingForDependencies;
    SyncApplying applying(c);
    return w.finish(applying);
  }
  bool same = false;
  try {
    same = samePrivateAttachmentContent(downloaded, payload.noteId, *localName, key, w.stop);
  } catch (const Cancelled&) {
    throw;
  } catch (const NotePrivacyError& error) {
    if (error.kind() != NotePrivacyError::Kind::attachmentTooLarge) {
      throwIfCancelled(w.stop);
      attachmentLog().error("Attachment privacy comparison deferred (" + errorTypeName(error) +
                            ")");
      throw SyncQueueError::snapshotUnavailable();
    }
  } catch (const std::exception& error) {
    throwIfCancelled(w.stop);
    attachmentLog().error("Attachment privacy comparison deferred (" + errorTypeName(error) + ")");
    throw SyncQueueError::snapshotUnavailable();
  }
  SyncApplying applying(c);
  if (same) return w.finish(applying);
  std::optional<DownloadedAttachment> local;
  try {
    local = recoverLocalAttachment(w.attachmentId, note, *localName, c, w.stop);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    throwIfCancelled(w.stop);
    attachmentLog().error("Attachment local recovery deferred (" + errorTypeName(error) + ")");
    throw SyncQueueError::snapshotUnavailable();
  }
  const std::pair<std::string, const DownloadedAttachment*> versions[] = {
      {w.attachmentId, &downloaded}, {"local:" + w.attachmentId, &*local}};
  for (const auto& [seed, version] : versions) {
    const std::string conflictId =
        SyncNoteMerge::conflictID(seed, *w.request.rejectedMutationId, entity.revision);
    if (Note::fetchOne(c, conflictId)) continue;
    const SyncNotePayload conflictNote =
        lockedAttachmentConflictNote(version->payload, conflictId, payload.noteId,
                                     *w.request.rejectedMutationId, entity.revision, key);
    addConflictNote(w, conflictId, conflictNote, *version, key);
  }
  return w.finish(applying);
}

// Its note is here in the same lock state: installed where this device has no change of the
// file (or the change turned down is proven to be of the same file), recorded as it is where
// the file here is the same, else kept as a conflict note.
SyncApplyResult SyncMaterializer::installOrKeepConflict(const AttachmentWrite& w,
                                                        const DownloadedAttachment& downloaded,
                                                        const Note& note) const {
  Connection& c = w.c;
  const SyncEntity& entity = w.request.entity;
  const std::string& attachmentId = w.attachmentId;
  const SyncAttachmentPayload& payload = downloaded.payload;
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

  bool install = !w.dirty;
  bool same = false;
  if (w.dirty) {
    // Made by a function that returns it: g++ 12 at -O2 drops the empty start of an optional
    // that a try assigns and that then throws.
    const std::optional<std::int64_t> proven = [&]() -> std::optional<std::int64_t> {
      if (!w.request.rejectedMutationId || !w.shadow) return std::nullopt;
      throwIfCancelled(w.stop);
      try {
        return proveAttachmentAncestor(attachmentId, *w.shadow, *w.request.rejectedMutationId, c,
                                       w.stop);
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception& error) {
        throwIfCancelled(w.stop);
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
        same = sha256OfOpenFile(file.get(), w.stop).first == payload.fileHash;
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception&) {
        same = false;  // a local file that cannot be read counts as different
      }
    }
  }

  std::optional<SymmetricKey> key;
  if (!install && !same && payload.isLocked) {
    if (!w.request.access.hasAccess) return w.park();
    key = w.request.access.require();
  }
  SyncApplying applying(c);

  if (install) {
    AttachmentFiles::Staged batch = w.files.stageFiles(
        payload.noteId, {payload.filename}, [&](const std::string&, const fs::path& file) {
          reader_.openAttachmentBlob(payload, downloaded.cipher, file);
        });
    w.staged.push_back(batch);
    w.files.recordStaging(batch, false, c);
    runStepHook("attachmentStaged", attachmentId);
    installAttachmentRow(attachmentId, payload.noteId, payload, filenameKey, batch, c);
    NoteIndexer::index(note.id, note.text, c);
    cacheAttachmentBlob(downloaded, c);
    return w.finish(applying);
  }
  if (same) return w.finish(applying);

  const std::string conflictId =
      SyncNoteMerge::conflictID(attachmentId, w.conflictMutationId, entity.revision);
  if (Note::fetchOne(c, conflictId)) return w.finish(applying);
  const SyncConflictInfo conflictInfo{payload.noteId, w.conflictMutationId, entity.revision};
  SyncNotePayload conflictNote;
  if (key) {
    const std::optional<SyncNotePayload> holder = SyncNotePayload::load(payload.noteId, true, c);
    if (!holder) throw SyncProtocolError::invalidPayload("the locked note of a conflict is gone");
    conflictNote = SyncLockedNoteMerge::attachmentConflict(*holder, attachmentId, conflictId,
                                                           conflictInfo, *key);
  } else {
    conflictNote = plainAttachmentConflictNote(payload, conflictId, conflictInfo);
  }
  addConflictNote(w, conflictId, conflictNote, downloaded, key);
  return w.finish(applying);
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
