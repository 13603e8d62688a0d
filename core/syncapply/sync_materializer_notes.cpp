// The road of a pulled note: attachments downloaded outside any transaction, one write that
// decides and writes the note, its conflict copy and the bookkeeping, then the work that must
// wait for the commit.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "backuppackage/backup_package.h"
#include "crypto/chunked_cipher.h"
#include "crypto/crypto_error.h"
#include "crypto/digest.h"
#include "crypto/note_cipher.h"
#include "crypto/symmetric_key.h"
#include "crypto/note_privacy_error.h"
#include "db/note_indexer.h"
#include "db/note_privacy.h"
#include "db/sync_schema.h"
#include "db/transaction.h"
#include "focus/capture_lock_guard.h"
#include "focus/focus_card.h"
#include "foundation/canonical_key.h"
#include "foundation/file_operation_error.h"
#include "foundation/filename_key.h"
#include "foundation/log.h"
#include "foundation/title_key.h"
#include "foundation/uuid_text.h"
#include "parser/note_parser.h"
#include "privacy/locked_note_access.h"
#include "privacy/locked_note_payload.h"
#include "store/note_rows.h"
#include "store/note_store.h"
#include "sync/lacks_account_key_bundle.h"
#include "sync/sync_inbox.h"
#include "sync/sync_queue_error.h"
#include "syncapply/starter_note_bases.h"
#include "syncapply/sync_locked_note_merge.h"
#include "syncapply/sync_materializer.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

const Log& notesLog() { return Log::of("sync"); }

using Downloads = SyncMaterializer::Downloads;

// Read straight from the stored text: parsed as JSON, a note's sealed body is most of the cost of
// a pulled deletion.
SyncEntity decodeEntity(const Bytes& bytes) { return SyncEntity::fromWire(bytes); }

std::optional<SyncNotePayload> notePayloadOf(const SyncRemoteValue& value) {
  if (const auto* note = std::get_if<SyncNotePayload>(&value.value)) return *note;
  if (std::holds_alternative<SyncRemoteValue::Deleted>(value.value)) return std::nullopt;
  throw SyncProtocolError::invalidPayload("a note entity that holds no note");
}

Timestamp fromMilliseconds(std::int64_t ms) { return Timestamp(std::chrono::milliseconds(ms)); }

bool exists(Connection& c, const char* sql, const std::string& id) {
  return c.selectOne<bool>(sql, id).value_or(false);
}

// Whether a journal file holds edits the library does not have yet.
bool journalHoldsEdits(const fs::path& journal) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(journal, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return false;
    throw FileError("stat", journal, error.value());
  }
  if (!fs::exists(status)) return false;
  struct stat info {};
  if (::lstat(journal.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    throw FileError("stat", journal, errno);
  }
  return info.st_size > 0;
}

// Runs `body` in one write transaction whose commit does not wait for the disk. Write-ahead
// logging keeps the library whole either way: a power cut may take back the last such commits,
// each whole and in order, never one that a synced commit after them carried to the disk.
template <class F>
void writeUnsynced(const AppDatabase& database, F&& body) {
  database.pool()->writeWithoutTransaction([&](Connection& c) {
    // The level cannot change inside a transaction.
    const std::int64_t level = c.selectOne<std::int64_t>("PRAGMA synchronous").value_or(2);
    c.execute("PRAGMA synchronous = NORMAL");
    struct Restore {
      Connection& c;
      std::int64_t level;
      ~Restore() {
        try {
          c.execute("PRAGMA synchronous = " + std::to_string(level));
        } catch (const std::exception& error) {
          notesLog().error(std::string("the log's sync level was not restored: ") + error.what());
        }
      }
    } restore{c, level};
    Transaction transaction(c, Transaction::Kind::immediate);
    body(c);
    transaction.commit();
  });
}

constexpr const char* kAttachmentDirtySQL =
    "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) VALUES('attachment',?,1,0) "
    "ON CONFLICT(entityType,localId) DO UPDATE SET generation=generation+1,tombstone=0";
constexpr const char* kNoteTombstoneSQL =
    "SELECT EXISTS(SELECT 1 FROM sync_dirty WHERE entityType='note' AND localId=? AND "
    "tombstone=1)";

// A locked version sealed under another notes password than this library's would leave a note
// that no key here opens, and its merge could not read it: it waits, held, until it opens here.
void requireOpensHere(const SyncNotePayload& remote, const SymmetricKey& key) {
  if (!remote.encryptedPayload) return;
  try {
    std::string opened = NoteCipher::open(*remote.encryptedPayload, key, remote.id);
    wipe(opened);
  } catch (const CryptoError& error) {
    if (error.kind() == CryptoError::Kind::tampered) throw SyncNotePasswordError::otherPassword();
    throw;
  }
}

// A pulled version that waits for the notes key: its inbox row says so.
SyncApplyResult parkForUnlock(const SyncEntity& entity, Connection& c) {
  c.execute("UPDATE sync_inbox SET waitingForUnlock=1 WHERE sequence=?", entity.sequence);
  return SyncApplyResult::waitingForUnlock;
}

}  // namespace

std::optional<SymmetricKey> SyncMaterializer::NotesKey::require() const {
  if (!hasAccess) return std::nullopt;
  if (!key) throw NotePrivacyError(NotePrivacyError::Kind::accessRevoked);
  return key;
}

// ---- preparation and commit

SyncApplyResult SyncMaterializer::applyNote(const SyncEntity& entity, const SyncRemoteValue& remote,
                                            const std::optional<SyncRemoteValue>& base,
                                            const std::optional<Bytes>& expectedShadow,
                                            const std::optional<std::string>& rejectedMutationId,
                                            const std::shared_ptr<LockedNoteAccess>& access,
                                            std::stop_token stop) const {
  const std::optional<SyncNotePayload> r = notePayloadOf(remote);
  std::optional<SyncNotePayload> b;
  if (base) b = notePayloadOf(*base);
  const std::string& noteId = entity.mutation.entityId;

  const std::optional<Downloads> downloads = downloadNoteAttachments(noteId, r, stop);
  if (!downloads) return SyncApplyResult::waitingForDependencies;
  throwIfCancelled(stop);

  SyncApplyResult result = SyncApplyResult::applied;
  const auto operation = [&] {
    result = commitNote(entity, expectedShadow, rejectedMutationId, r, b, access, *downloads);
  };
  if (coordinator_)
    coordinator_->commitInScope(SyncCommitScope::note(noteId), operation);
  else
    operation();
  return result;
}

std::vector<std::optional<SyncApplyResult>> SyncMaterializer::applyNewNotes(
    const std::vector<SyncEntity>& entities, const std::shared_ptr<LockedNoteAccess>& access,
    std::stop_token stop) const {
  return commitNewNotes(prepareNewNotes(entities, stop), access, stop);
}

SyncMaterializer::NewNotes SyncMaterializer::prepareNewNotes(
    const std::vector<SyncEntity>& entities, std::stop_token stop) const {
  NewNotes batch;
  batch.results.resize(entities.size());
  std::vector<std::optional<SyncApplyResult>>& results = batch.results;
  std::vector<NewNotes::Note>& prepared = batch.notes;
  for (std::size_t i = 0; i < entities.size(); ++i) {
    throwIfCancelled(stop);
    if (entities[i].mutation.entityType != SyncEntityType::note) continue;
    try {
      SyncEntity checked = SyncInbox::roundTrip(entities[i]).second;
      if (database_.read([&](Connection& c) { return shadowWireEntity(checked, c); })) continue;
      std::optional<SyncNotePayload> remote = notePayloadOf(reader_.read(checked, stop));
      std::optional<Downloads> downloads =
          downloadNoteAttachments(checked.mutation.entityId, remote, stop);
      if (!downloads) {
        results[i] = SyncApplyResult::waitingForDependencies;
        continue;
      }
      prepared.push_back({i, std::move(checked), std::move(remote), std::move(*downloads),
                          std::nullopt, std::nullopt});
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      // Left to its own apply, which meets the same fault and handles it.
    }
  }
  return batch;
}

std::vector<std::optional<SyncApplyResult>> SyncMaterializer::commitNewNotes(
    NewNotes batch, const std::shared_ptr<LockedNoteAccess>& access, std::stop_token stop) const {
  using Prepared = NewNotes::Note;
  std::vector<std::optional<SyncApplyResult>>& results = batch.results;
  const std::vector<Prepared>& prepared = batch.notes;
  if (prepared.empty()) return std::move(batch.results);
  throwIfCancelled(stop);
  // A batch that no file outside the library's database follows (no attachment to install,
  // no capture to stop for a lock) is committed without waiting for the disk: should a power
  // cut take it back, its notes are still in the inbox, whose pages were synced before the
  // service heard they were received, and the next run applies them again.
  const bool databaseOnly = std::all_of(prepared.begin(), prepared.end(), [](const Prepared& p) {
    return p.downloads.empty() && !(p.remote && p.remote->isLocked);
  });

  const auto operation = [&] {
    const NotesKey notesKey = notesKeyOf(access);
    const AttachmentFiles stagingFiles(paths_, database_);
    std::vector<AttachmentFiles::Staged> staged;
    std::vector<std::string> locking;
    // Empty for a note the batch left to its own apply.
    std::vector<std::optional<SyncApplyResult>> written;
    written.reserve(prepared.size());
    const auto writeBatch = [&](Connection& c) {
      // The full-text indexes take the whole batch as one segment, not one for each note;
      // nothing in the batch reads search content. Tags no note carries any longer go once,
      // at the end, not after every note.
      {
        NoteIndexer::UnusedTagsKept unusedTags(c);
        NoteIndexer::SearchContentBatch searchContent(c);
        for (const Prepared& p : prepared) {
          // Changed here since the batch was read (edited, locked, restored): its deletion
          // needs the version it was decided against, and goes alone after the rest.
          if (p.baseUnread && isDirty(c, p.entity.mutation.entityId)) {
            written.emplace_back();
            continue;
          }
          written.push_back(applyRemoteNote(c, p.entity, p.shadow, std::nullopt, p.remote, p.base,
                                            notesKey, p.downloads, stagingFiles, staged, locking));
        }
        searchContent.apply();
      }
      // Deletions of notes unchanged here index nothing, so they leave no tag for it to remove.
      if (std::any_of(prepared.begin(), prepared.end(),
                      [](const Prepared& p) { return !p.baseUnread; })) {
        SyncApplying applying(c);
        NoteRows::removeUnusedTags(c);
        applying.end();
      }
    };
    try {
      if (databaseOnly)
        writeUnsynced(database_, writeBatch);
      else
        database_.write(writeBatch);
    } catch (const Cancelled&) {
      discardStagedBatches(false, staged, stagingFiles);
      throw;
    } catch (const std::exception& error) {
      discardStagedBatches(false, staged, stagingFiles);
      // Nothing of the batch is written: each note goes alone, and only the one at fault fails.
      notesLog().info(std::string("pulled notes are applied one at a time: ") + error.what());
      return;
    }
    std::vector<std::string> noteIds;
    noteIds.reserve(prepared.size());
    for (std::size_t k = 0; k < prepared.size(); ++k)
      if (written[k]) noteIds.push_back(prepared[k].entity.mutation.entityId);
    finishCommittedNotes(noteIds, stagingFiles, staged, locking);
    bool applied = false;
    for (std::size_t k = 0; k < prepared.size(); ++k) {
      results[prepared[k].index] = written[k];
      applied = applied || written[k] == SyncApplyResult::applied;
    }
    if (!applied) return;
    try {
      finishTransitionsAndPost();
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      // The notes are committed; the next run's repairs finish what is left.
      notesLog().error(std::string("a pending privacy change was not finished: ") + error.what());
    }
  };
  if (coordinator_)
    coordinator_->commit(operation);
  else
    operation();
  return std::move(batch.results);
}

SyncMaterializer::NotesKey SyncMaterializer::notesKeyOf(
    const std::shared_ptr<LockedNoteAccess>& access) const {
  // The access holds its key lock across store writes of its own: asking it inside a write
  // would take the two locks in the other order.
  NotesKey notesKey;
  if (access) {
    // Opened with an envelope this library no longer holds (another computer's password came
    // in meanwhile): it seals nothing here, and what needs a key waits for a current one.
    try {
      database_.read([&](Connection& c) { access->requireCurrentEnvelope(c); });
    } catch (const NotePrivacyError& error) {
      if (error.kind() != NotePrivacyError::Kind::accessRevoked) throw;
      return notesKey;
    }
    notesKey.hasAccess = true;
    try {
      notesKey.key = access->requireKey();
    } catch (const NotePrivacyError& error) {
      if (error.kind() != NotePrivacyError::Kind::accessRevoked) throw;
    }
  }
  return notesKey;
}

void SyncMaterializer::finishCommittedNotes(const std::vector<std::string>& noteIds,
                                            const AttachmentFiles& stagingFiles,
                                            const std::vector<AttachmentFiles::Staged>& staged,
                                            const std::vector<std::string>& locking) {
  for (const std::string& noteId : noteIds) runStepHook("noteCommitted", noteId);
  for (const AttachmentFiles::Staged& batch : staged) stagingFiles.finishStaged(batch);
  // Only now that the lock is committed may a capture's files go: a rollback would not have
  // brought them back.
  for (const std::string& noteId : locking) {
    try {
      CaptureLockGuard::noteWillLock(noteId);
    } catch (const std::exception& error) {
      notesLog().error("note " + noteId +
                       ": its capture could not be stopped for the lock: " + error.what());
    }
  }
}

SyncApplyResult SyncMaterializer::commitNote(const SyncEntity& entity,
                                             const std::optional<Bytes>& expectedShadow,
                                             const std::optional<std::string>& rejectedMutationId,
                                             const std::optional<SyncNotePayload>& remote,
                                             const std::optional<SyncNotePayload>& base,
                                             const std::shared_ptr<LockedNoteAccess>& access,
                                             const Downloads& downloads) const {
  const NotesKey notesKey = notesKeyOf(access);
  const AttachmentFiles stagingFiles(paths_, database_);
  std::vector<AttachmentFiles::Staged> staged;
  std::vector<std::string> locking;
  SyncApplyResult result = SyncApplyResult::applied;
  try {
    result = database_.write([&](Connection& c) {
      return applyRemoteNote(c, entity, expectedShadow, rejectedMutationId, remote, base, notesKey,
                             downloads, stagingFiles, staged, locking);
    });
  } catch (const SyncApplyError& error) {
    discardStagedBatches(false, staged, stagingFiles);
    if (error.kind() == SyncApplyError::Kind::waitingForCapture)
      return SyncApplyResult::waitingForDependencies;
    throw;
  } catch (...) {
    discardStagedBatches(false, staged, stagingFiles);
    throw;
  }
  finishCommittedNotes({entity.mutation.entityId}, stagingFiles, staged, locking);
  if (result != SyncApplyResult::applied) return result;
  finishTransitionsAndPost();
  return SyncApplyResult::applied;
}

void SyncMaterializer::finishTransitionsAndPost() const {
  try {
    // A backup here may still hold a note that another device locked: a backup without its
    // text replaces that one first, or the lock would wait on it at every pass. One that waits
    // costs only its note (it is logged there): what was just applied stays applied.
    BackupPackage(LibraryBackup{database_, paths_}).finishEachPendingTransition();
  } catch (...) {
    // The notes are committed whatever a transition says: other processes hear of them first.
    post();
    throw;
  }
  post();
}

// ---- the decision inside the write

SyncApplyResult SyncMaterializer::applyRemoteNote(
    Connection& c, const SyncEntity& entity, const std::optional<Bytes>& expectedShadow,
    const std::optional<std::string>& rejectedMutationId,
    const std::optional<SyncNotePayload>& remote, const std::optional<SyncNotePayload>& base,
    const NotesKey& access, const Downloads& downloads, const AttachmentFiles& stagingFiles,
    std::vector<AttachmentFiles::Staged>& staged, std::vector<std::string>& locking) const {
  const std::string& noteId = entity.mutation.entityId;
  const std::optional<std::string> account =
      c.selectOne<std::string>("SELECT accountId FROM sync_control WHERE id=1");
  if (!account || *account != reader_.accountID()) throw SyncQueueError::accountMismatch();
  const std::optional<Bytes> shadow = shadowWireEntity(entity, c);
  if (auto settled = settledByShadow(entity, shadow, expectedShadow, c)) return *settled;
  if (auto held = noteHeldUp(c, entity, rejectedMutationId, remote)) return *held;
  if (remote && remote->isLocked && access.key) requireOpensHere(*remote, *access.key);

  std::variant<NoteApplyPlan, SyncApplyResult> merged =
      mergeNote(c, entity, shadow, rejectedMutationId, remote, base, access, downloads);
  if (const auto* waits = std::get_if<SyncApplyResult>(&merged)) return *waits;
  NoteApplyPlan& plan = std::get<NoteApplyPlan>(merged);
  if (auto waits = keepLockOverDeletion(c, entity, remote, base, access, plan)) return *waits;
  if (auto waits = keepNoteLocks(c, entity, remote, base, access, downloads, plan)) return *waits;
  if (auto waits = attachmentsHoldNote(c, noteId, remote, downloads, plan)) return *waits;

  SyncApplying applying(c);
  if (plan.merge.kind == SyncNoteMergeResult::Kind::conflict)
    writeNoteConflict(c, noteId, plan, downloads, stagingFiles, staged, locking);
  else
    writeMergedNote(c, noteId, remote, plan, downloads, stagingFiles, staged, locking);
  for (const DownloadedAttachment& d : downloads)
    if (d.entity) recordApplied(*d.entity, d.payload.id, std::nullopt, c);
  recordApplied(entity, noteId, rejectedMutationId, c);
  // The box of a version sent out of line is not kept: a deletion for good from here reads
  // whether it was locked from this.
  if (remote)
    c.execute("UPDATE sync_shadow SET takenLocked=? WHERE entityType='note' AND entityId=?",
              remote->isLocked, noteId);
  applying.end();
  return SyncApplyResult::applied;
}

std::optional<SyncApplyResult> SyncMaterializer::settledByShadow(
    const SyncEntity& entity, const std::optional<Bytes>& shadow,
    const std::optional<Bytes>& expectedShadow, Connection& c) {
  if (shadow != expectedShadow) throw SyncApplyError::changedDuringDownload();
  if (!shadow) return std::nullopt;
  const SyncEntity current = decodeEntity(*shadow);
  if (current.revision > entity.revision ||
      (current.revision == entity.revision && current == entity)) {
    dropInboxRows(entity, c);
    return SyncApplyResult::unchanged;
  }
  if (current.revision == entity.revision) throw SyncInboxError::sequenceCollision();
  return std::nullopt;
}

std::optional<SyncApplyResult> SyncMaterializer::noteHeldUp(
    Connection& c, const SyncEntity& entity, const std::optional<std::string>& rejectedMutationId,
    const std::optional<SyncNotePayload>& remote) const {
  const std::string& noteId = entity.mutation.entityId;
  if (journalHoldsEdits(paths_.journalURL() / (noteId + ".jsonl")))
    return SyncApplyResult::waitingForDependencies;

  if (auto queued = c.selectOne<std::string>(
          "SELECT mutationId FROM sync_outbox WHERE entityType='note' AND localId=?", noteId);
      queued && rejectedMutationId != queued)
    return SyncApplyResult::waitingForUpload;

  if (c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM staging_batch WHERE noteId=?) OR "
                        "EXISTS(SELECT 1 FROM privacy_transition WHERE noteId=?)",
                        noteId, noteId)
          .value_or(true))
    return SyncApplyResult::waitingForDependencies;

  if (remote && remote->isLocked) {
    if (!c.selectOne<std::string>("SELECT envelope FROM crypto_envelope WHERE id=1"))
      return parkForUnlock(entity, c);
    if (c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM sync_inbox WHERE entityType='keyBundle' "
                          "AND waitingForUnlock=1)")
            .value_or(true))
      return parkForUnlock(entity, c);
  }
  return std::nullopt;
}

std::variant<SyncMaterializer::NoteApplyPlan, SyncApplyResult> SyncMaterializer::mergeNote(
    Connection& c, const SyncEntity& entity, const std::optional<Bytes>& shadow,
    const std::optional<std::string>& rejectedMutationId,
    const std::optional<SyncNotePayload>& remote, const std::optional<SyncNotePayload>& base,
    const NotesKey& access, const Downloads& downloads) {
  const std::string& noteId = entity.mutation.entityId;
  NoteApplyPlan plan;
  const bool dirty = isDirty(c, noteId);
  // A deletion of a note unchanged here since the version this library took is taken as it
  // comes, and nothing of the note here enters it: an emptied trash of many notes is not read
  // note by note. Locks and pictures wait only for a version that has a note.
  const bool takenAsItComes = !remote && !dirty && shadow;
  if (!takenAsItComes) plan.local = SyncNotePayload::load(noteId, true, c);
  const std::optional<SyncNotePayload>& local = plan.local;
  plan.localDeleted = !takenAsItComes && !local && exists(c, kNoteTombstoneSQL, noteId);
  plan.noPassword = lacksAccountKeyBundle(c, false);
  const std::string mutationId = rejectedMutationId.value_or(entity.mutation.mutationId);

  // A starter note this library seeded meets the account's version as the seeded text, its
  // common ancestor there too: untouched here, it yields to what the account made of it.
  const std::optional<SyncNotePayload> starter =
      !shadow && !base && local ? StarterNoteBases::base(noteId) : std::nullopt;
  const std::optional<SyncNotePayload>& mergeBase = starter ? starter : base;
  SyncNoteMergeResult& merge = plan.merge;
  if (dirty || (!shadow && local))
    merge = SyncNoteMerge::merge(mergeBase, local, remote, noteId, mutationId, entity.revision);
  else
    merge = SyncNoteMergeResult::mergedWith(remote);

  for (auto& [id, name] : downloadNames(downloads)) plan.names.emplace(id, name);

  if (!local && !base && remote && plan.localDeleted) {
    if (!(plan.noPassword && !remote->isLocked)) {
      if (!access.hasAccess) return parkForUnlock(entity, c);
      plan.key = access.require();
    }
    merge = openedUnderThisNotesKey([&] {
      return SyncConflictCopies::conflictCopy(*remote, noteId, mutationId, entity.revision,
                                              plan.key, plan.names);
    });
  }
  if (merge.kind == SyncNoteMergeResult::Kind::needsUnlock) {
    if (!access.hasAccess) return parkForUnlock(entity, c);
    plan.key = access.require();
    merge = openedUnderThisNotesKey([&] {
      return SyncLockedNoteMerge::merge(base, local, remote, noteId, mutationId, entity.revision,
                                        *plan.key);
    });
    if (merge.kind == SyncNoteMergeResult::Kind::needsUnlock) return parkForUnlock(entity, c);
  }
  return plan;
}

std::optional<SyncApplyResult> SyncMaterializer::keepNoteLocks(
    Connection& c, const SyncEntity& entity, const std::optional<SyncNotePayload>& remote,
    const std::optional<SyncNotePayload>& base, const NotesKey& access, const Downloads& downloads,
    NoteApplyPlan& plan) const {
  const std::string& noteId = entity.mutation.entityId;
  const std::optional<SyncNotePayload>& local = plan.local;
  SyncNoteMergeResult& merge = plan.merge;
  // A conflict whose kept version differs from the note here in its lock (a lock or unlock from
  // the other side met an edit here) writes that version: the edit goes into the locked copy.
  plan.lockKept = merge.kind == SyncNoteMergeResult::Kind::conflict && merge.local && local &&
                  merge.local->isLocked != local->isLocked;
  const std::optional<SyncNotePayload>& written = plan.lockKept ? merge.local : merge.merged;
  // A picture it lists that the service has removed since will never come: it waits for the
  // others alone.
  if ((merge.kind == SyncNoteMergeResult::Kind::merged || plan.lockKept) && written && local &&
      written->isLocked != local->isLocked) {
    const Downloads supplied = downloadsForNote(downloads, *written);
    const std::map<std::string, fs::path> sealed =
        plan.key ? filesToSeal(c, *written, downloads, noteId, false)
                 : std::map<std::string, fs::path>{};
    for (const std::string& id : written->attachmentIds)
      if (std::none_of(supplied.begin(), supplied.end(),
                       [&](const auto& d) { return d.payload.id == id; }) &&
          !sealed.contains(id + std::string(LockedNotePayload::storedNameSuffix)) &&
          !removedFromService(id, c))
        return SyncApplyResult::waitingForDependencies;
  }
  // An open edit that met a lock here is kept locked too; not the other side's unlock of a note
  // locked before, which that side opened on purpose.
  const bool unlockedThere = base && base->isLocked && remote && !remote->isLocked;
  if (merge.kind == SyncNoteMergeResult::Kind::conflict && merge.remoteCopy &&
      !merge.remoteCopy->isLocked && !unlockedThere &&
      ((base && base->isLocked) || (remote && remote->isLocked) || (local && local->isLocked) ||
       (!plan.noPassword && (!base || plan.localDeleted)))) {
    if (!access.hasAccess) return parkForUnlock(entity, c);
    plan.key = access.require();
    merge.remoteCopy =
        SyncConflictCopies::lockedConflictCopy(*merge.remoteCopy, *plan.key, plan.names);
  }
  return std::nullopt;
}

std::optional<SyncApplyResult> SyncMaterializer::attachmentsHoldNote(
    Connection& c, const std::string& noteId, const std::optional<SyncNotePayload>& remote,
    const Downloads& downloads, const NoteApplyPlan& plan) {
  const SyncNoteMergeResult& merge = plan.merge;
  std::set<std::string> protectedIds;
  if (!plan.local && merge.kind == SyncNoteMergeResult::Kind::conflict && !merge.local &&
      merge.remoteCopy && !Note::fetchOne(c, noteId) && exists(c, kNoteTombstoneSQL, noteId) &&
      allDownloadsReady(merge.remoteCopy->attachmentIds, downloads, remote, *merge.remoteCopy))
    protectedIds.insert(merge.remoteCopy->attachmentIds.begin(),
                        merge.remoteCopy->attachmentIds.end());
  // A picture removed here with its files, which the merged note no longer lists (a lock from
  // the other side took its removal), holds nothing: its deletion goes out after the note.
  if (merge.kind == SyncNoteMergeResult::Kind::merged && merge.merged)
    for (const DownloadedAttachment& d : downloads)
      if (std::find(merge.merged->attachmentIds.begin(), merge.merged->attachmentIds.end(),
                    d.payload.id) == merge.merged->attachmentIds.end())
        protectedIds.insert(d.payload.id);
  // One the version kept over the edit here still lists (a lock from the other side) gives way
  // instead: that version takes the picture back, from the file pulled with it.
  if (plan.lockKept && merge.local)
    protectedIds.insert(merge.local->attachmentIds.begin(), merge.local->attachmentIds.end());

  for (const DownloadedAttachment& d : downloads) {
    const std::string& id = d.payload.id;
    if (exists(c,
               "SELECT EXISTS(SELECT 1 FROM sync_dirty WHERE entityType='attachment' AND "
               "localId=?)",
               id)) {
      const bool passes =
          protectedIds.contains(id) &&
          !attachmentRowExists(c, id) &&
          c.selectOne<bool>(
               "SELECT EXISTS(SELECT 1 FROM sync_dirty WHERE entityType='attachment' "
               "AND localId=? AND tombstone=1)",
               id)
              .value_or(false);
      if (!passes) return SyncApplyResult::waitingForUpload;
    }
    if (d.entity) {
      if (auto attachmentShadow = shadowWireEntity(*d.entity, c))
        if (d.entity->revision < decodeEntity(*attachmentShadow).revision)
          throw SyncApplyError::changedDuringDownload();
    }
  }
  return std::nullopt;
}

// ---- the note writer

void SyncMaterializer::writeNote(Connection& c, const SyncNotePayload& payload,
                                 const Downloads& downloads, bool freshIdentifiers,
                                 const std::optional<SymmetricKey>& notesKey,
                                 const AttachmentFiles& stagingFiles,
                                 std::vector<AttachmentFiles::Staged>& staged,
                                 std::vector<std::string>& locking) const {
  const std::string& noteId = payload.id;
  SyncWire::validateIdentifier(noteId);
  if (payload.isLocked) {
    *lockedRowsToMark_ = true;
    // The capture guard itself runs after the commit; edits it would refuse to drop make the
    // note wait now.
    if (journalHoldsEdits(paths_.journalURL() / (noteId + ".jsonl")))
      throw SyncApplyError::waitingForCapture();
    if (std::find(locking.begin(), locking.end(), noteId) == locking.end())
      locking.push_back(noteId);
  }
  const std::optional<Note> existing = Note::fetchOne(c, noteId);

  const std::optional<NoteLocation> location = noteLocationFromRaw(payload.location);
  if (!location) throw SyncProtocolError::invalidPayload("unknown note location");
  Note note;
  note.id = noteId;
  note.text = payload.text;
  note.title = payload.title;
  note.titleKey = TitleKey::make(payload.title);
  note.createdAt = fromMilliseconds(payload.createdAt);
  note.modifiedAt = fromMilliseconds(payload.modifiedAt);
  note.location = *location;
  if (payload.trashedAt) note.trashedAt = fromMilliseconds(*payload.trashedAt);
  if (payload.archivedAt) note.archivedAt = fromMilliseconds(*payload.archivedAt);
  note.isPinnedGlobal = payload.isPinnedGlobal;
  note.isReadOnly = payload.isReadOnly;
  note.isLocked = payload.isLocked;
  if (payload.encryptedPayload)
    note.encryptedPayload =
        Bytes(payload.encryptedPayload->begin(), payload.encryptedPayload->end());
  note.revision = existing ? existing->revision + 1 : 1;
  const bool lockChange = existing ? existing->isLocked != payload.isLocked : payload.isLocked;

  // An open download of a note written locked here is sealed as it is written.
  const auto sealsOpen = [&](const std::string& listed) {
    return std::any_of(downloads.begin(), downloads.end(), [&](const DownloadedAttachment& d) {
      return d.payload.id == listed && !d.payload.isLocked;
    });
  };
  const auto target = [&](const std::string& listed) {
    return freshIdentifiers ? SyncLockedNoteMerge::copiedAttachmentID(listed, noteId) : listed;
  };
  const auto targetName = [&](const std::string& listed, const std::string& name) {
    if (payload.isLocked && (freshIdentifiers || sealsOpen(listed)))
      return target(listed) + std::string(LockedNotePayload::storedNameSuffix);
    return name;
  };

  // A lock from another device over the note open here seals the files it lists but did not
  // bring, as a locked copy of an edit here seals the files of the note it was made in.
  std::optional<std::string> holder;
  if (freshIdentifiers && payload.conflict)
    holder = payload.conflict->originalNoteId;
  else if (!freshIdentifiers && existing && !existing->isLocked)
    holder = noteId;
  const std::map<std::string, fs::path> sealHere =
      holder && notesKey ? filesToSeal(c, payload, downloads, *holder, freshIdentifiers)
                         : std::map<std::string, fs::path>{};
  std::vector<std::string> filenames;
  filenames.reserve(downloads.size() + sealHere.size());
  for (const DownloadedAttachment& d : downloads)
    filenames.push_back(targetName(d.payload.id, d.payload.filename));
  for (const auto& entry : sealHere) filenames.push_back(entry.first);
  AttachmentFiles::Staged batch = stagingFiles.stageFiles(
      noteId, filenames, [&](const std::string& name, const fs::path& file) {
        if (sealHere.contains(name))
          sealFile(name, file, sealHere, *notesKey);
        else
          produceAttachmentFile(name, file, downloads, freshIdentifiers, note, notesKey);
      });
  batch.replacing = lockChange;
  staged.push_back(batch);

  if (!note.update(c)) note.insert(c);
  stagingFiles.recordStaging(batch, batch.replacing, c);
  runStepHook("noteStaged", noteId);

  const auto checkIdentity = [&](const std::string& id, const std::string& name) {
    if (auto owner = c.selectOne<std::string>("SELECT noteId FROM attachment WHERE id=?", id);
        owner && *owner != noteId)
      throw SyncApplyError::identityCollision();
    if (nameHeldByAnother(c, noteId, name, id)) throw SyncApplyError::identityCollision();
  };
  const auto downloaded = [&](const std::string& id) {
    return std::any_of(downloads.begin(), downloads.end(),
                       [&](const auto& d) { return d.payload.id == id; });
  };
  for (const std::string& listed : payload.attachmentIds) {
    if (downloaded(listed)) continue;
    const std::string id = target(listed);
    if (const std::optional<std::string> given = payload.nameOf(listed)) {
      const std::string name = targetName(listed, *given);
      checkIdentity(id, name);
      // A locked version's row of a picture the service has removed since stays removed, as
      // it is on the device that sent it: its file will never come.
      const bool removed =
          payload.isLocked && !freshIdentifiers &&
          !sealHere.contains(id + std::string(LockedNotePayload::storedNameSuffix)) &&
          removedFromService(id, c);
      c.execute(
          "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt,ocrState,"
          "deletedAt)\n"
          "VALUES(?1,?2,?3,?4,?5,?6,?7,CASE WHEN ?8 THEN ?6 END) ON CONFLICT(id) DO UPDATE SET\n"
          "  filename=excluded.filename,filenameKey=excluded.filenameKey,\n"
          "  deletedAt=CASE WHEN ?8 THEN COALESCE(deletedAt, excluded.deletedAt) END",
          id, noteId, name, FilenameKey::make(name), note.createdAt, note.modifiedAt,
          std::string(payload.isLocked ? "locked" : "pending"), removed);
    } else {
      const std::optional<std::string> owner =
          c.selectOne<std::string>("SELECT noteId FROM attachment WHERE id=?", id);
      if (!owner || *owner != noteId) throw SyncQueueError::snapshotUnavailable();
    }
  }

  // What the open file told of itself goes with it; the sealed file is sent as a new version.
  for (const auto& entry : sealHere) {
    const std::string id = entry.first.substr(
        0, entry.first.size() - LockedNotePayload::storedNameSuffix.size());
    c.execute(
        "UPDATE attachment SET uti=NULL,width=NULL,height=NULL,ocrText=NULL,ocrState='locked',"
        "sha256=NULL,byteSize=NULL,fileModifiedAt=NULL WHERE id=?",
        id);
    c.execute(kAttachmentDirtySQL, id);
  }

  for (const DownloadedAttachment& d : downloads) {
    const SyncAttachmentPayload& p = d.payload;
    const std::string id = target(p.id);
    const std::string name = targetName(p.id, p.filename);
    checkIdentity(id, name);
    const bool locked = payload.isLocked;
    const auto ifOpen = [&](const auto& value) {
      using T = std::decay_t<decltype(value)>;
      return locked ? T() : value;
    };
    c.execute(
        "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt,uti,width,"
        "height,ocrText,ocrState,sha256,byteSize)\n"
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET\n"
        "  filename=excluded.filename,filenameKey=excluded.filenameKey,"
        "updatedAt=excluded.updatedAt,\n"
        "  uti=excluded.uti,width=excluded.width,height=excluded.height,"
        "ocrText=excluded.ocrText,\n"
        "  ocrState=excluded.ocrState,deletedAt=NULL,sha256=excluded.sha256,"
        "byteSize=excluded.byteSize,fileModifiedAt=NULL",
        id, noteId, name, FilenameKey::make(name), fromMilliseconds(p.createdAt),
        fromMilliseconds(p.updatedAt), ifOpen(p.uti), ifOpen(p.width), ifOpen(p.height),
        ifOpen(p.ocrText), std::string(locked ? "locked" : (p.ocrText ? "done" : "pending")),
        locked ? std::optional<std::string>() : std::optional<std::string>(p.fileHash),
        locked ? std::optional<std::int64_t>() : std::optional<std::int64_t>(p.fileBytes));
    if (!locked && p.ocrText) {
      // The text came with the file: it counts as recognised for exactly this staged file.
      const auto entry = std::find_if(batch.entries.begin(), batch.entries.end(),
                                      [&](const auto& e) { return e.filename == name; });
      if (entry == batch.entries.end()) throw SyncQueueError::snapshotUnavailable();
      struct stat info {};
      if (::lstat(entry->path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        throw SyncQueueError::snapshotUnavailable();
      const Timestamp modified = Timestamp(std::chrono::duration_cast<Timestamp::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
      const int changed = c.execute(
          "UPDATE attachment SET ocrVersion=-1,ocrAt=?,fileModifiedAt=? WHERE id=? AND "
          "byteSize=? AND ocrState='done' AND ocrText IS NOT NULL",
          std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()),
          modified, id, static_cast<std::int64_t>(info.st_size));
      if (changed != 1) throw SyncQueueError::snapshotUnavailable();
    }
    if (freshIdentifiers || (locked && !p.isLocked)) {
      c.execute(kAttachmentDirtySQL, id);
    } else {
      cacheAttachmentBlob(d, c);
      if (!d.entity) c.execute(kAttachmentDirtySQL, id);
      // This device's removal of it gives way to the version kept, which lists it and takes
      // the service's file back: that removal must not go out after it.
      else
        c.execute("DELETE FROM sync_dirty WHERE entityType='attachment' AND localId=? AND "
                  "tombstone=1",
                  id);
    }
  }

  // A locked version's rows are the ones it lists, as its text cannot let the others go; over
  // a locked note, a row with a change of its own here stays for that change, unless this
  // device let that picture go as well, or the service has removed it (removed elsewhere before
  // this device's lock sealed it again): then nothing of it is left to send, and kept, it would
  // go out listed with the note and come back on the others as a picture of it.
  if (lockChange || payload.isLocked) {
    std::set<std::string> listed;
    for (const std::string& id : payload.attachmentIds) listed.insert(target(id));
    std::vector<std::pair<std::string, bool>> unlisted;
    auto rows = c.prepare(
        "SELECT a.id, ? OR a.deletedAt IS NOT NULL OR NOT EXISTS(SELECT 1 FROM sync_dirty d "
        "WHERE d.entityType='attachment' AND d.localId=a.id) FROM attachment a WHERE a.noteId=?");
    rows.bindAll(lockChange, noteId);
    while (rows.step())
      if (!listed.contains(rows.columnText(0)))
        unlisted.emplace_back(rows.columnText(0), rows.column<bool>(1));
    std::vector<std::string> stale;
    for (const auto& [id, unchanged] : unlisted) {
      if (unchanged) {
        stale.push_back(id);
      } else if (removedFromService(id, c)) {
        c.execute("DELETE FROM attachment WHERE id=?", id);
        c.execute("DELETE FROM sync_dirty WHERE entityType='attachment' AND localId=?", id);
      }
    }
    for (const std::string& id : stale) {
      const bool letGo =
          c.execute("DELETE FROM attachment WHERE id=? AND deletedAt IS NOT NULL", id) == 1;
      if (letGo)
        c.execute("DELETE FROM sync_dirty WHERE entityType='attachment' AND localId=?", id);
      else
        c.execute("DELETE FROM attachment WHERE id=?", id);
    }
  }

  NoteIndexer::index(noteId, payload.text, c);
  bool transition = lockChange;
  if (payload.isLocked) {
    NoteIndexer::indexTags(payload.directTags, noteId, c);
    c.execute("DELETE FROM note_ui_state WHERE noteId=?", noteId);
    FocusCard::forgetTextForLock(noteId, c);
    c.execute("DELETE FROM note_snapshot WHERE noteId = ? AND text IS NOT NULL", noteId);
    transition = true;
  } else if (existing && existing->isLocked) {
    c.execute("DELETE FROM note_snapshot WHERE noteId = ? AND sealedText IS NOT NULL", noteId);
  }
  if (transition) {
    nlohmann::json files = nlohmann::json::array();
    auto rows = c.prepare("SELECT filename FROM attachment WHERE noteId=?");
    rows.bindAll(noteId);
    while (rows.step()) files.push_back(rows.columnText(0));
    c.execute(
        "INSERT INTO privacy_transition(noteId,targetLocked,filenames) VALUES(?,?,?) "
        "ON CONFLICT(noteId) DO UPDATE SET targetLocked=excluded.targetLocked,"
        "filenames=excluded.filenames",
        noteId, payload.isLocked, files.dump());
  }

  // A pin holds only in a tag the note carries, as the indexer keeps it: a version merged from a
  // pin on one device and the tag's removal on another then reads alike on every device, whatever
  // tag rows each still has.
  c.execute("DELETE FROM note_pin WHERE noteId=?", noteId);
  for (const std::string& path : payload.pinnedTags)
    c.execute(
        "INSERT OR IGNORE INTO note_pin(noteId,tagId) SELECT nt.noteId,nt.tagId FROM note_tag nt "
        "JOIN tag t ON t.id=nt.tagId WHERE nt.noteId=? AND t.pathKey=?",
        noteId, CanonicalKey::make(path));
  storeConflictInfo(payload, c);
}

}  // namespace kivo
