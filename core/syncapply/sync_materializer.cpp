/*
 * Takes versions received from the sync service into the local library, one entity per call, and
 * settles them against what is already here. The shadow row, holding the last version taken, is
 * read first and compared by revision; the payload is then read outside any write, and the commit
 * checks that the shadow is still byte for byte the same. Notes and attachments branch off to
 * their own routines, while tags, settings, import links and the key bundle go through
 * commitSimpleEntity. A version that can't be taken yet comes back as a waiting result, and a
 * shadow that moved in between makes apply start over. Taking a version updates binding, shadow,
 * outbox and inbox in one write, so these tables must change together.
 */
#include "syncapply/sync_materializer.h"

#include <atomic>
#include <chrono>
#include <type_traits>
#include <variant>

#include "crypto/note_privacy_error.h"
#include "db/note.h"
#include "db/note_privacy.h"
#include "db/sync_schema.h"
#include "foundation/canonical_key.h"
#include "foundation/filename_key.h"
#include "foundation/log.h"
#include "foundation/uuid_v7.h"
#include "privacy/locked_note_access.h"
#include "sync/sync_inbox.h"
#include "sync/sync_queue_error.h"

namespace kivo {

// Thrown when the shadow row in the write is not the one read before the download. It is the one
// kind that apply catches and tries again.
SyncApplyError SyncApplyError::changedDuringDownload() {
  return SyncApplyError(Kind::changedDuringDownload,
                        "The synced item changed while it was being downloaded.");
}

// Thrown where a local row is already bound to another entity identifier, or where an entity's
// binding and its payload name two different local rows.
SyncApplyError SyncApplyError::identityCollision() {
  return SyncApplyError(Kind::identityCollision,
                        "A synced item is linked to a different item in this library.");
}

SyncApplyError SyncApplyError::waitingForCapture() {
  return SyncApplyError(Kind::waitingForCapture, "The note is still being captured.");
}

namespace {

// Shared by all materializers of the process, and atomic so that it can be set while another
// thread is applying.
std::atomic<SyncMaterializer::StepHook> stepHook{nullptr};

std::string typeName(SyncEntityType type) { return std::string(SyncWire::entityTypeName(type)); }

// Whether a shadow revision settles the entity: newer, or the very same entity.
enum class ShadowVerdict { settled, collision, older };
// With a shadow at revision 7, an entity at 5 is settled and one at 9 finds the shadow older. At 7
// the content decides: equal entities are settled, while two different ones under one revision are
// a collision, which callers turn into an error.
ShadowVerdict compareShadow(const SyncEntity& shadow, const SyncEntity& entity) {
  if (shadow.revision > entity.revision) return ShadowVerdict::settled;
  if (shadow.revision < entity.revision) return ShadowVerdict::older;
  return shadow == entity ? ShadowVerdict::settled : ShadowVerdict::collision;
}

// Asked before the envelope is replaced or dropped: with a locked note here neither may happen as
// a plain overwrite.
bool anyLockedNote(Connection& c) {
  return c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM note WHERE isLocked=1)").value_or(false);
}

// Notes and attachments have left applyOnce before this is asked, so the default there stands for
// tag preferences and settings.
SyncCommitScope scopeOf(SyncEntityType type) {
  switch (type) {
    case SyncEntityType::externalRef:
      return SyncCommitScope::unknown();
    case SyncEntityType::keyBundle:
      return SyncCommitScope::globalPrivacy();
    default:
      return SyncCommitScope::unrelated();
  }
}

// The first change gets generation 1 and a later one counts up, say from 4 to 5. The tombstone
// goes back to 0, so a deletion still pending becomes a live change again.
constexpr const char* kBumpKeyBundleSQL =
    "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) "
    "VALUES('keyBundle','lock-vault',1,0) ON CONFLICT(entityType,localId) DO UPDATE SET "
    "generation=generation+1,tombstone=0";
// The bound localId is the JSON pair of source and external identifier that localID builds, not
// the identifier of a note.
constexpr const char* kBumpExternalRefSQL =
    "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) VALUES('externalRef',?,1,0) "
    "ON CONFLICT(entityType,localId) DO UPDATE SET generation=generation+1,tombstone=0";

}  // namespace

SyncNotePasswordError SyncNotePasswordError::differentVaults() {
  return SyncNotePasswordError(
      Kind::differentVaults,
      "These libraries use different note encryption keys. Their protected notes need vault "
      "reconciliation before the password change can be applied.");
}

SyncNotePasswordError SyncNotePasswordError::otherPassword() {
  return SyncNotePasswordError(
      Kind::otherPassword, "This note is locked with a notes password other than this library's.");
}

SyncMaterializer::SyncMaterializer(AppDatabase database, AppPaths paths, SyncPayloadReader reader,
                                   std::shared_ptr<SyncCommitCoordinator> coordinator,
                                   std::shared_ptr<const ChangeNotifier> notifier)
    : database_(std::move(database)),
      paths_(std::move(paths)),
      reader_(std::move(reader)),
      coordinator_(std::move(coordinator)),
      notifier_(std::move(notifier)) {}

void SyncMaterializer::setStepHook(StepHook hook) noexcept { stepHook.store(hook); }

// The hook is loaded once, so the pointer tested is the one called even if another thread resets
// it in between.
void SyncMaterializer::runStepHook(const char* step, const std::string& noteId) {
  if (StepHook hook = stepHook.load()) hook(step, noteId);
}

void SyncMaterializer::post() const {
  if (notifier_) notifier_->post();
}

SyncApplyResult SyncMaterializer::apply(const SyncEntity& entity,
                                        const std::optional<std::string>& rejectedMutationId,
                                        const std::shared_ptr<LockedNoteAccess>& access,
                                        const std::optional<std::string>& password,
                                        std::stop_token stop) const {
  // An item that changed here while its version was read and its files downloaded starts over
  // from what is here now; one that keeps changing waits for the next pass, costing the run
  // nothing else.
  constexpr int kTries = 3;
  // Counting starts at 1, so applyOnce runs at most three times: the first two
  // changedDuringDownload errors loop, and the third is logged and returned as a waiting result.
  // Each round reads the shadow anew, which is what lets a retry succeed.
  for (int tried = 1;; ++tried) {
    try {
      return applyOnce(entity, rejectedMutationId, access, password, stop);
    } catch (const SyncApplyError& error) {
      // Every other kind, like any other exception, leaves at the first try.
      if (error.kind() != SyncApplyError::Kind::changedDuringDownload) throw;
      if (tried == kTries) {
        Log::of("sync").notice(typeName(entity.mutation.entityType) + " " +
                               entity.mutation.entityId +
                               " changed here while it was applied: it waits for the next pass");
        return SyncApplyResult::waitingForDependencies;
      }
    }
  }
}

// Runs from cheap to costly: the shadow comparison first, then the payload, then the password
// authorization, and the commit last. The shadow's bytes found at the start go along as
// expectedShadow, so the commit can tell whether the ground it was prepared on still holds.
SyncApplyResult SyncMaterializer::applyOnce(const SyncEntity& entity,
                                            const std::optional<std::string>& rejectedMutationId,
                                            const std::shared_ptr<LockedNoteAccess>& access,
                                            const std::optional<std::string>& password,
                                            std::stop_token stop) const {
  const SyncEntity checked = SyncInbox::roundTrip(entity).second;
  const std::optional<Bytes> expectedShadow =
      database_.read([&](Connection& c) { return shadowWireEntity(checked, c); });
  if (expectedShadow) {
    switch (compareShadow(SyncEntity::fromWire(*expectedShadow), checked)) {
      case ShadowVerdict::settled:
        // Nothing is read or applied, but the inbox rows and the rejected mutation this version
        // answers still have to go, or they would come up again.
        settleUnchanged(checked, rejectedMutationId);
        return SyncApplyResult::unchanged;
      case ShadowVerdict::collision:
        throw SyncInboxError::sequenceCollision();
      case ShadowVerdict::older:
        break;
    }
  }
  const SyncEntityType type = checked.mutation.entityType;
  // A deletion that carries no ciphertext has no payload to check. It is taken here only if
  // nothing local bears its identifier; otherwise it goes on to the reader like any other version.
  if (checked.mutation.tombstone && !checked.mutation.ciphertext && takeUnprovenDeletion(checked))
    return SyncApplyResult::unchanged;
  bool sealsRevision = false;
  const SyncRemoteValue value = reader_.read(checked, stop, &sealsRevision);
  runStepHook("read", checked.mutation.entityId);
  // Once this device took a version that names its revision, a version naming none is an older
  // one replayed, from before revisions were sealed.
  if (expectedShadow && !sealsRevision && !checked.mutation.tombstone) {
    // Only the flag matters here; the value read is dropped. The check needs an earlier version to
    // compare with, so a first version passes, and so does a tombstone.
    bool shadowSeals = false;
    (void)reader_.readTaken(SyncEntity::fromWire(*expectedShadow), stop, &shadowSeals);
    if (shadowSeals) throw SyncProtocolError::staleRevision();
  }
  if (type == SyncEntityType::attachment) {
    std::optional<SyncRemoteValue> previous;
    // The version taken before this one, handed on so that the attachment routine can compare the
    // two.
    if (expectedShadow) previous = reader_.readTaken(SyncEntity::fromWire(*expectedShadow), stop);
    return materializeAttachment(checked, value, expectedShadow, rejectedMutationId, access,
                                 previous, stop);
  }
  if (type == SyncEntityType::note) {
    std::optional<SyncRemoteValue> base;
    // The last version taken is the common base of a three-way merge between the note here and the
    // incoming one; without a shadow there is none.
    if (expectedShadow) base = reader_.readTaken(SyncEntity::fromWire(*expectedShadow), stop);
    return applyNote(checked, value, base, expectedShadow, rejectedMutationId, access, stop);
  }
  // Worked out before the write opens. The write then compares the envelope it was made for with
  // the one stored, so an authorization that went stale in between is not used.
  const std::optional<PasswordAuthorization> authorization =
      authorizePasswordChange(value, access, password, stop);
  throwIfCancelled(stop);
  SyncApplyResult result = SyncApplyResult::applied;
  // The result leaves through the captured variable, as the operation itself returns nothing.
  const auto operation = [&] {
    result = commitSimpleEntity(checked, value, expectedShadow, rejectedMutationId, authorization,
                                access, stop);
  };
  if (coordinator_)
    coordinator_->commitInScope(scopeOf(type), operation);
  else
    operation();
  return result;
}

// True only if the deletion was recorded, which needs an identifier unknown here: not bound, no
// note or attachment row, and nothing pending or queued under it. All of this is asked in the
// write that records it, so no row can appear between the check and the record. A query without an
// answer counts as a row found, which leaves the deletion to the reader.
bool SyncMaterializer::takeUnprovenDeletion(const SyncEntity& entity) const {
  const std::string type = typeName(entity.mutation.entityType);
  const std::string& id = entity.mutation.entityId;
  return database_.write([&](Connection& c) {
    const std::optional<std::string> bound = c.selectOne<std::string>(
        "SELECT localId FROM sync_entity_state WHERE entityType=? AND entityId=?", type, id);
    if (bound) return false;
    // Notes and attachments are their own local rows; the others are reached only by binding.
    if (c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM note WHERE id=?1) OR EXISTS(SELECT 1 FROM "
                          "attachment WHERE id=?1) OR EXISTS(SELECT 1 FROM sync_dirty WHERE "
                          "localId=?1) OR EXISTS(SELECT 1 FROM sync_outbox WHERE localId=?1)",
                          id)
            .value_or(true))
      return false;
    // The shadow is looked up again, as it may have moved since applyOnce read it. With a shadow
    // at revision 8, a deletion at 8 or below is refused and one at 9 recorded.
    const std::optional<Bytes> shadow = shadowWireEntity(entity, c);
    if (shadow && SyncEntity::fromWire(*shadow).revision >= entity.revision) return false;
    // Without a local identifier only the shadow is written and the inbox cleared; no binding is
    // made for something that is not here.
    recordApplied(entity, std::nullopt, std::nullopt, c);
    return true;
  });
}

// Gives the stored bytes unparsed, so that two reads can be compared exactly.
std::optional<Bytes> SyncMaterializer::shadowWireEntity(const SyncEntity& entity, Connection& c) {
  return c.selectOne<Bytes>("SELECT wireEntity FROM sync_shadow WHERE entityType=? AND entityId=?",
                            typeName(entity.mutation.entityType), entity.mutation.entityId);
}

// Lists the waiting inbox versions and the shadow together, the highest revision first. `taken`,
// where given, receives the shadow's revision, or 0 if no version was taken yet.
std::vector<Bytes> SyncMaterializer::attachmentWireEntities(const std::string& attachmentId,
                                                           Connection& c, std::int64_t* taken) {
  if (taken)
    *taken = c.selectOne<std::int64_t>("SELECT serverRevision FROM sync_shadow WHERE "
                                       "entityType='attachment' AND entityId=?",
                                       attachmentId)
                 .value_or(0);
  std::vector<Bytes> wires;
  auto rows = c.prepare(
      "SELECT wireEntity FROM (\n"
      "  SELECT serverRevision,wireEntity FROM sync_inbox WHERE entityType='attachment' AND "
      "entityId=?\n"
      "  UNION ALL SELECT serverRevision,wireEntity FROM sync_shadow WHERE "
      "entityType='attachment' AND entityId=?\n"
      ") ORDER BY serverRevision DESC");
  rows.bindAll(attachmentId, attachmentId);
  while (rows.step()) wires.push_back(rows.column<Bytes>(0));
  return wires;
}

// The newest version known decides, even if it still waits in the inbox: a tombstone at revision 9
// there outweighs a live shadow at 7. An attachment with no version at all does not count as
// removed.
bool SyncMaterializer::removedFromService(const std::string& attachmentId, Connection& c) {
  const std::vector<Bytes> wires = attachmentWireEntities(attachmentId, c);
  return !wires.empty() && SyncEntity::fromWire(wires.front()).mutation.tombstone;
}

// Taking revision 9 clears the waiting rows at 7 and 9 but leaves one at 10, which is still to be
// applied.
void SyncMaterializer::dropInboxRows(const SyncEntity& entity, Connection& c) {
  c.execute("DELETE FROM sync_inbox WHERE entityType=? AND entityId=? AND serverRevision<=?",
            typeName(entity.mutation.entityType), entity.mutation.entityId, entity.revision);
}

// Must run inside the write that applies the entity, so that the values and the record of having
// taken them stand or fall together.
void SyncMaterializer::recordApplied(const SyncEntity& entity,
                                     const std::optional<std::string>& localID,
                                     const std::optional<std::string>& mutationID, Connection& c) {
  const std::string type = typeName(entity.mutation.entityType);
  if (localID) {
    // The WHERE on the update lets the revision move only if the local row is already bound to
    // this same entity. Bound to another, the statement changes no row, and the count of 0 becomes
    // an identityCollision instead of a silent rebinding.
    const int changed = c.execute(
        "INSERT INTO sync_entity_state(entityType,localId,entityId,serverRevision) "
        "VALUES(?,?,?,?)\n"
        "ON CONFLICT(entityType,localId) DO UPDATE SET serverRevision=excluded.serverRevision\n"
        "WHERE entityId=excluded.entityId",
        type, *localID, entity.mutation.entityId, entity.revision);
    if (changed != 1) throw SyncApplyError::identityCollision();
    // Type and local identifier must match as well, so a mutation queued for another item stays in
    // the outbox.
    if (mutationID)
      c.execute("DELETE FROM sync_outbox WHERE mutationId=? AND entityType=? AND localId=?",
                *mutationID, type, *localID);
  }
  // The whole wire entity is kept, since it is later the base of merges and the measure for
  // compareShadow. The takenLocked mark stood beside the version being replaced, so it is cleared
  // with it.
  c.execute(
      "INSERT INTO sync_shadow(entityType,entityId,serverRevision,sequence,wireEntity) "
      "VALUES(?,?,?,?,?)\n"
      "ON CONFLICT(entityType,entityId) DO UPDATE SET serverRevision=excluded.serverRevision,\n"
      "  sequence=excluded.sequence,wireEntity=excluded.wireEntity,takenLocked=NULL",
      type, entity.mutation.entityId, entity.revision, entity.sequence,
      bytesOf(entity.toJSON().dump()));
  dropInboxRows(entity, c);
}

// Clears what is left over for a version that needs no applying. A rejected mutation no longer in
// the outbox is no error, so settling twice does no harm.
void SyncMaterializer::settleUnchanged(const SyncEntity& entity,
                                       const std::optional<std::string>& rejectedMutationId) const {
  database_.write([&](Connection& c) {
    if (rejectedMutationId) {
      if (auto wire = c.selectOne<Bytes>("SELECT wireMutation FROM sync_outbox WHERE mutationId=?",
                                         *rejectedMutationId)) {
        const SyncMutation queued = SyncMutation::fromJSON(parseSyncJSON(
            std::string_view(reinterpret_cast<const char*>(wire->data()), wire->size())));
        // The rejection must be about the same entity, and the version that answers it must be
        // newer than the one the mutation was built on. A mutation with parent revision 5 is
        // settled by revision 6 but not by 5, which throws before anything is deleted.
        if (queued.entityId != entity.mutation.entityId ||
            queued.entityType != entity.mutation.entityType ||
            queued.parentRevision >= entity.revision)
          throw SyncQueueError::invalidReceipt();
        c.execute("DELETE FROM sync_outbox WHERE mutationId=?", *rejectedMutationId);
      }
    }
    dropInboxRows(entity, c);
  });
}

// The latest call decides the tombstone: a note marked as deleted and then marked as changed is
// pending as a live note, its generation counted up both times.
void SyncMaterializer::markDirty(const std::string& noteId, bool tombstone, Connection& c) {
  c.execute(
      "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) VALUES('note',?,1,?) "
      "ON CONFLICT(entityType,localId) DO UPDATE SET generation=generation+1,"
      "tombstone=excluded.tombstone",
      noteId, tombstone);
}

// Not a mere question: a deleted attachment that still occupies the name is removed for good to
// free it, and false is returned. True means that a live attachment holds the name and the caller
// needs another one. Names are compared by their filename key, not by their exact spelling.
bool SyncMaterializer::nameHeldByAnother(Connection& c, const std::string& noteId,
                                         const std::string& filename,
                                         const std::string& attachmentId) {
  const std::optional<std::string> other =
      c.selectOne<std::string>("SELECT id FROM attachment WHERE noteId=? AND filenameKey=?",
                               noteId, FilenameKey::make(filename));
  if (!other || *other == attachmentId) return false;
  // The condition on deletedAt makes the deletion the test as well: no row removed means the
  // holder is live.
  if (c.execute("DELETE FROM attachment WHERE id=? AND deletedAt IS NOT NULL", *other) != 1)
    return true;
  // Only what the service has is deleted there.
  if (c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM sync_entity_state WHERE "
                        "entityType='attachment' AND localId=?)",
                        *other)
          .value_or(false))
    c.execute(
        "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) "
        "VALUES('attachment',?,1,1) ON CONFLICT(entityType,localId) DO UPDATE SET "
        "generation=generation+1,tombstone=1",
        *other);
  else
    c.execute("DELETE FROM sync_dirty WHERE entityType='attachment' AND localId=?", *other);
  return false;
}

// Keeps the conflict row in step with the payload: a payload without conflict details removes the
// row, so a resolved conflict does not linger.
void SyncMaterializer::storeConflictInfo(const SyncNotePayload& payload, Connection& c) {
  if (payload.conflict) {
    c.execute(
        "INSERT INTO sync_conflict(noteId,originalNoteId,rejectedMutationId,remoteRevision) "
        "VALUES(?,?,?,?) ON CONFLICT(noteId) DO UPDATE SET "
        "originalNoteId=excluded.originalNoteId,rejectedMutationId=excluded.rejectedMutationId,"
        "remoteRevision=excluded.remoteRevision",
        payload.id, payload.conflict->originalNoteId, payload.conflict->rejectedMutationId,
        payload.conflict->remoteRevision);
  } else {
    c.execute("DELETE FROM sync_conflict WHERE noteId=?", payload.id);
  }
}

// Wraps the database write with what has to happen around it: asking for the key before,
// discarding staged files on failure, and announcing the change, finishing the files and running
// queued cleanup afterwards.
SyncApplyResult SyncMaterializer::commitSimpleEntity(
    const SyncEntity& entity, const SyncRemoteValue& value,
    const std::optional<Bytes>& expectedShadow,
    const std::optional<std::string>& rejectedMutationId,
    const std::optional<PasswordAuthorization>& authorization,
    const std::shared_ptr<LockedNoteAccess>& access, std::stop_token stop) const {
  // The access's key lock is held across whole store writes by its own operations, so taking
  // it while this write holds the database would invert the lock order: it is asked here.
  if (authorization && access) access->requireKey();
  AttachmentFiles stagingFiles(paths_, database_);
  // Declared outside the write because a vault change fills it there, while both the failure path
  // and the steps after the commit need to reach it.
  std::vector<AttachmentFiles::Staged> staged;
  SyncApplyResult result = SyncApplyResult::applied;
  try {
    result = database_.write([&](Connection& c) {
      return applyRemoteSimpleEntity(c, entity, expectedShadow, value, rejectedMutationId,
                                     authorization, access, stagingFiles, staged, stop);
    });
  } catch (...) {
    // The write failed, so no committed row refers to the staged files.
    discardStagedBatches(false, staged, stagingFiles);
    throw;
  }
  // Only after the commit, so that listeners reading the database find the new values. Unchanged
  // and waiting results announce nothing.
  if (result == SyncApplyResult::applied || result == SyncApplyResult::passwordChanged) post();
  if (!staged.empty()) runStepHook("afterCommit", staged.front().noteId);
  for (const AttachmentFiles::Staged& batch : staged) stagingFiles.finishStaged(batch);
  if (!staged.empty()) {
    // A batch whose row is still in staging_batch after finishStaged is not done. The caller then
    // gets SyncFilesPendingError although the database change is committed and stays.
    const bool pending = database_.read([&](Connection& c) {
      for (const AttachmentFiles::Staged& batch : staged)
        if (c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM staging_batch WHERE id=?)",
                              batch.batchID)
                .value_or(false))
          return true;
      return false;
    });
    if (pending) throw SyncFilesPendingError();
  }
  // Most applies find nothing queued; only then is a second write worth opening.
  const bool queued = database_.read([](Connection& c) {
    return c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM sync_import_cleanup)").value_or(false);
  });
  if (queued) runImportCleanupTransaction();
  return result;
}

// Called while another exception is on its way, hence noexcept. It passes over batches that hold
// no lock, and does nothing at all after a commit.
void SyncMaterializer::discardStagedBatches(bool committed,
                                            const std::vector<AttachmentFiles::Staged>& staged,
                                            const AttachmentFiles& stagingFiles) noexcept {
  if (committed) return;
  for (const AttachmentFiles::Staged& batch : staged)
    if (batch.lock) stagingFiles.discard(batch);
}

// Runs inside the write and in two halves. First come the checks, which may return a waiting
// result with the values untouched; then one branch applies the value, and recordApplied marks the
// version as taken. A new reason to wait belongs in the first half, before SyncApplying begins.
SyncApplyResult SyncMaterializer::applyRemoteSimpleEntity(
    Connection& c, const SyncEntity& entity, const std::optional<Bytes>& expectedShadow,
    const SyncRemoteValue& value, const std::optional<std::string>& rejectedMutationId,
    const std::optional<PasswordAuthorization>& authorization,
    const std::shared_ptr<LockedNoteAccess>& access, const AttachmentFiles& stagingFiles,
    std::vector<AttachmentFiles::Staged>& staged, std::stop_token stop) const {
  const SyncEntityType type = entity.mutation.entityType;
  const std::string name = typeName(type);
  const std::optional<std::string> account =
      c.selectOne<std::string>("SELECT accountId FROM sync_control WHERE id=1");
  // The library may have been linked to another account since the reader was made; its versions
  // must not enter this one.
  if (!account || *account != reader_.accountID()) throw SyncQueueError::accountMismatch();

  const std::optional<Bytes> shadow = shadowWireEntity(entity, c);
  // Compared as bytes, and a row that appeared or vanished counts too. The error takes the whole
  // run back to apply for another try.
  if (shadow != expectedShadow) throw SyncApplyError::changedDuringDownload();
  if (shadow) {
    switch (compareShadow(SyncEntity::fromWire(*shadow), entity)) {
      case ShadowVerdict::settled:
        dropInboxRows(entity, c);
        return SyncApplyResult::unchanged;
      case ShadowVerdict::collision:
        throw SyncInboxError::sequenceCollision();
      case ShadowVerdict::older:
        break;
    }
  }

  // Has to come before localID, which throws identityCollision when the binding and the tag found
  // by path differ. This moves the binding to that tag first.
  const std::optional<std::string> binding = followTagPath(
      value, entity.mutation.entityId,
      c.selectOne<std::string>(
          "SELECT localId FROM sync_entity_state WHERE entityType=? AND entityId=?", name,
          entity.mutation.entityId),
      c);
  std::optional<std::string> local = localID(value, binding, c);
  // A deleted key bundle carries no envelope to derive the identifier from and may have no binding
  // yet, but its local row has a fixed name.
  if (!local && type == SyncEntityType::keyBundle) local = "lock-vault";

  bool dirty = false;
  bool lockedDeletion = false;
  bool vaultChange = false;
  bool remapped = false;
  const auto* envelope = std::get_if<SyncRemoteValue::LockEnvelope>(&value.value);
  const auto* reference = std::get_if<SyncExternalRefPayload>(&value.value);
  if (local) {
    // A local mutation still queued goes first, and the incoming version waits for its outcome.
    // The exception is the very mutation the service rejected in favour of this version;
    // recordApplied removes that one.
    if (auto queued = c.selectOne<std::string>(
            "SELECT mutationId FROM sync_outbox WHERE entityType=? AND localId=?", name, *local);
        queued && rejectedMutationId != queued)
      return SyncApplyResult::waitingForUpload;

    dirty = c.selectOne<bool>(
                 "SELECT EXISTS(SELECT 1 FROM sync_dirty WHERE entityType=? AND localId=?)", name,
                 *local)
                .value_or(false);
    if (type == SyncEntityType::keyBundle && entity.mutation.tombstone)
      lockedDeletion = anyLockedNote(c);
    if (envelope) {
      const std::optional<std::string> stored =
          c.selectOne<std::string>("SELECT envelope FROM crypto_envelope WHERE id=1");
      // Only a different envelope matters, and only while a locked note depends on the stored one.
      // The same envelope, or a library without locked notes, goes straight to the plain overwrite
      // below.
      if (stored && *stored != envelope->envelope && anyLockedNote(c)) {
        // The authorization counts only for the envelope it was made for. If the password here
        // changed again in the meantime, the version waits for an unlock like an unauthorized one.
        if (authorization && authorization->localEnvelope == *stored && access) {
          vaultChange = true;
        } else {
          c.execute("UPDATE sync_inbox SET waitingForUnlock=1 WHERE sequence=?", entity.sequence);
          return SyncApplyResult::waitingForUnlock;
        }
      }
    }
    if (reference && reference->noteId) {
      // The link needs its note. Until that note has arrived the version stays in the inbox; a
      // link without a note skips this check.
      if (!Note::fetchOne(c, *reference->noteId)) return SyncApplyResult::waitingForDependencies;
      const std::optional<std::string> existing = c.selectOne<std::string>(
          "SELECT noteId FROM external_ref WHERE source=? AND externalId=?", reference->source,
          reference->externalId);
      // The same import is linked to one note here and to another in the incoming version, say n1
      // and n2, so both sides imported the item on their own.
      remapped = existing && *existing != *reference->noteId;
    }
  }

  // Spans the writes of remote values until end(). The waiting results above return before it
  // starts.
  SyncApplying applying(c);
  bool converted = false;
  if (lockedDeletion) {
    if (!c.selectOne<std::string>("SELECT envelope FROM crypto_envelope WHERE id=1"))
      throw NotePrivacyError(NotePrivacyError::Kind::passwordNotSet);
    // The remote side removed the password this library still needs: publish ours again.
    c.execute(kBumpKeyBundleSQL);
  } else if (remapped) {
    // If the merge kept exactly what the service sent, nothing is left to upload and the pending
    // change goes. Otherwise the kept link differs from the service's, so it is marked for upload.
    const SyncExternalRefPayload kept = mergeDuplicateImport(*reference, entity, c);
    applySimpleEntity(SyncRemoteValue{kept}, type, local, c);
    if (kept == *reference)
      c.execute("DELETE FROM sync_dirty WHERE entityType='externalRef' AND localId=?", *local);
    else
      c.execute(kBumpExternalRefSQL, *local);
  } else if (vaultChange) {
    // Runs before the new envelope is stored, as the notes are converted from one key to the
    // other. Without conversion keys only the envelope changes, and the result is applied rather
    // than passwordChanged.
    if (authorization->conversionKeys) {
      applyVaultChange(authorization->conversionKeys->first, authorization->conversionKeys->second,
                       stagingFiles, staged, c, stop);
      converted = true;
    }
    applySimpleEntity(value, type, local, c);
    // Taken with both passwords typed here.
    NotePrivacy::forgetPasswordArrivedBySync(c);
    // The envelope just taken is the service's own, so a change still pending here would only send
    // it back.
    c.execute("DELETE FROM sync_dirty WHERE entityType='keyBundle' AND localId=?", *local);
  } else if (envelope) {
    // The account's notes password is the one the service took first: a password set or
    // changed here meanwhile gives way to it, as notes elsewhere are already sealed under it.
    applySimpleEntity(value, type, local, c);
    c.execute("DELETE FROM sync_dirty WHERE entityType='keyBundle' AND localId=?", *local);
  } else if (!dirty) {
    applySimpleEntity(value, type, local, c);
  }
  // A dirty row keeps its local value and its pending change; the entity still counts as seen.
  recordApplied(entity, local, rejectedMutationId, c);
  // Comes after recordApplied, so the bookkeeping falls inside the span too.
  applying.end();
  return converted ? SyncApplyResult::passwordChanged : SyncApplyResult::applied;
}

// Lookups and the stored pathKey both go through here; a path keyed any other way would miss its
// tag and create a second one.
std::string SyncMaterializer::tagPathKey(std::string_view path) { return CanonicalKey::make(path); }

// Handles a path that has moved to another local tag. If the entity is bound to t1 but its path
// now belongs to t2, the binding goes over to t2 and t2 is returned. Any other value, an unbound
// entity, or a path that is unknown or still with the bound tag returns the binding unchanged.
std::optional<std::string> SyncMaterializer::followTagPath(const SyncRemoteValue& value,
                                                          std::string_view entityId,
                                                          std::optional<std::string> bound,
                                                          Connection& c) {
  const auto* tag = std::get_if<SyncTagPreferencePayload>(&value.value);
  if (!tag || !bound) return bound;
  const std::optional<std::string> tagId =
      c.selectOne<std::string>("SELECT id FROM tag WHERE pathKey=?", tagPathKey(tag->path));
  if (!tagId || *tagId == *bound) return bound;
  const std::string name(SyncWire::entityTypeName(SyncEntityType::tagPreference));
  // The bound tag is gone (deleted, then its name used again) or was renamed away: its pending
  // deletion names an identity the path's tag now carries.
  if (!c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM tag WHERE id=?)", *bound).value_or(true))
    c.execute("DELETE FROM sync_dirty WHERE entityType=? AND localId=? AND tombstone=1", name,
              *bound);
  c.execute("DELETE FROM sync_entity_state WHERE entityType=? AND entityId=? AND localId<>?",
            name, entityId, *tagId);
  // Revision 0 only holds the place until recordApplied writes the real one. If the tag is already
  // bound to another entity, the insert is ignored and that binding stays, so recordApplied then
  // throws identityCollision.
  c.execute(
      "INSERT OR IGNORE INTO sync_entity_state(entityType,localId,entityId,serverRevision) "
      "VALUES(?,?,?,0)",
      name, *tagId, entityId);
  return tagId;
}

// Derives the local identifier from the payload itself and then holds it against the binding.
// Without a binding the derived one is taken; with one, both must agree. Deletions carry no such
// key and depend on the binding alone.
std::optional<std::string> SyncMaterializer::localID(const SyncRemoteValue& value,
                                                     const std::optional<std::string>& binding,
                                                     Connection& c) {
  std::optional<std::string> candidate;
  if (const auto* tag = std::get_if<SyncTagPreferencePayload>(&value.value)) {
    candidate =
        c.selectOne<std::string>("SELECT id FROM tag WHERE pathKey=?", tagPathKey(tag->path));
    if (!candidate) {
      // No tag here has this path, but the entity is known: the bound tag is meant, and applying
      // the value renames it to the new path. Only an unbound entity gets a fresh identifier.
      if (binding) return binding;
      candidate = newUUIDv7(std::chrono::system_clock::now());
    }
  } else if (const auto* setting = std::get_if<SyncSettingPayload>(&value.value)) {
    candidate = setting->key;
  } else if (const auto* reference = std::get_if<SyncExternalRefPayload>(&value.value)) {
    // Source and external identifier become one text, such as ["a","b"] for a and b. As a JSON
    // list it can be split again without doubt, which the deletion of an import link relies on.
    candidate = c.selectOne<std::string>("SELECT json_array(?,?)", reference->source,
                                         reference->externalId);
  } else if (std::holds_alternative<SyncRemoteValue::LockEnvelope>(value.value)) {
    candidate = "lock-vault";
  } else {
    return binding;
  }
  if (!binding || *binding == *candidate) return candidate;
  throw SyncApplyError::identityCollision();
}

// Writes the value without asking whether local changes are pending; the caller has decided that
// already. Each insert doubles as an update, so applying the same value again leaves the same row.
void SyncMaterializer::applySimpleEntity(const SyncRemoteValue& value, SyncEntityType type,
                                         const std::optional<std::string>& localID, Connection& c) {
  if (const auto* tag = std::get_if<SyncTagPreferencePayload>(&value.value)) {
    if (!localID) throw SyncApplyError::identityCollision();
    c.execute(
        "INSERT INTO tag(id,pathKey,displayPath,iconName,isPinned,sortIndex) "
        "VALUES(?,?,?,?,?,?)\n"
        "ON CONFLICT(id) DO UPDATE SET pathKey=excluded.pathKey,"
        "displayPath=excluded.displayPath,\n"
        "  iconName=excluded.iconName,isPinned=excluded.isPinned,sortIndex=excluded.sortIndex",
        *localID, tagPathKey(tag->path), tag->path, tag->iconName, tag->isPinned, tag->sortIndex);
  } else if (const auto* setting = std::get_if<SyncSettingPayload>(&value.value)) {
    c.execute(
        "INSERT INTO setting(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET "
        "value=excluded.value",
        setting->key, setting->value);
  } else if (const auto* reference = std::get_if<SyncExternalRefPayload>(&value.value)) {
    std::optional<Timestamp> modified;
    // The payload counts in milliseconds; without a time the column becomes NULL.
    if (reference->lastSeenModified)
      modified = Timestamp(std::chrono::milliseconds(*reference->lastSeenModified));
    c.execute(
        "INSERT INTO external_ref(source,externalId,noteId,lastSeenModified,lastSeenHash,"
        "lastSeenTextHash,lastSeenMeta,importedTextHash)\n"
        "VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(source,externalId) DO UPDATE SET\n"
        "  noteId=excluded.noteId,lastSeenModified=excluded.lastSeenModified,"
        "lastSeenHash=excluded.lastSeenHash,\n"
        "  lastSeenTextHash=excluded.lastSeenTextHash,lastSeenMeta=excluded.lastSeenMeta,\n"
        "  importedTextHash=excluded.importedTextHash,importedRevision=NULL",
        reference->source, reference->externalId, reference->noteId, modified,
        reference->lastSeenHash, reference->lastSeenTextHash, reference->lastSeenMeta,
        reference->importedTextHash);
  } else if (const auto* envelope = std::get_if<SyncRemoteValue::LockEnvelope>(&value.value)) {
    // Must stand before the insert, which would make both sides equal. A library with no envelope
    // yet counts as different too, while receiving the same envelope again records nothing.
    if (c.selectOne<std::string>("SELECT envelope FROM crypto_envelope WHERE id=1") !=
        envelope->envelope)
      NotePrivacy::recordPasswordArrivedBySync(c);
    c.execute(
        "INSERT INTO crypto_envelope(id,envelope) VALUES(1,?) ON CONFLICT(id) DO UPDATE SET "
        "envelope=excluded.envelope",
        bytesOf(envelope->envelope));
  } else if (std::holds_alternative<SyncRemoteValue::Deleted>(value.value)) {
    // With no local identifier there is nothing here to delete, and the caller still records the
    // tombstone.
    if (!localID) return;
    switch (type) {
      case SyncEntityType::tagPreference:
        // The entity is the tag's preferences, not the tag: icon, pin and order are reset, and the
        // row stays for the notes that use it.
        c.execute("UPDATE tag SET iconName=NULL,isPinned=0,sortIndex=NULL WHERE id=?", *localID);
        return;
      case SyncEntityType::setting:
        c.execute("DELETE FROM setting WHERE key=?", *localID);
        return;
      case SyncEntityType::externalRef: {
        nlohmann::json key;
        try {
          // Splits the identifier built in localID back into its two parts. Anything but a list of
          // exactly two texts throws, so no link is deleted on a half-read key.
          key = nlohmann::json::parse(*localID);
        } catch (const nlohmann::json::exception&) {
          throw SyncProtocolError::invalidPayload("an import link key that is no JSON list");
        }
        if (!key.is_array() || key.size() != 2 || !key[0].is_string() || !key[1].is_string())
          throw SyncProtocolError::invalidPayload("an import link key that is no pair of texts");
        c.execute("DELETE FROM external_ref WHERE source=? AND externalId=?",
                  key[0].get<std::string>(), key[1].get<std::string>());
        return;
      }
      case SyncEntityType::keyBundle:
        // applyRemoteSimpleEntity turns this case into publishing the envelope again, so the check
        // guards the deletion itself: without the envelope the locked notes could not be opened.
        if (anyLockedNote(c)) throw SyncQueueError::snapshotUnavailable();
        c.execute("DELETE FROM crypto_envelope");
        return;
      default:
        throw SyncQueueError::snapshotUnavailable();
    }
  } else {
    // Notes and attachments have their own routines; a payload of such a kind must not pass here
    // as applied.
    throw SyncQueueError::snapshotUnavailable();
  }
}

}  // namespace kivo
