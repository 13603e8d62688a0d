#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "attachments/attachment_files.h"
#include "backuppackage/backup_package.h"
#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "db/change_notifier.h"
#include "foundation/app_paths.h"
#include "foundation/error.h"
#include "sync/sync_commit_coordinator.h"
#include "sync/sync_payload_reader.h"
#include "sync/sync_payloads.h"
#include "syncapply/sync_note_merge.h"
#include "syncwire/sync_protocol.h"

namespace kivo {

class LockedNoteAccess;

// What became of one pulled entity. Only applied, unchanged and passwordChanged take it out of
// the inbox; the waiting results leave it there for a later pass or run.
enum class SyncApplyResult {
  applied,
  unchanged,
  waitingForUpload,
  waitingForDependencies,
  waitingForUnlock,
  passwordChanged
};

class SyncApplyError : public Error {
 public:
  enum class Kind { changedDuringDownload, identityCollision, waitingForCapture };
  // The entity's shadow copy changed between the first read and the write.
  static SyncApplyError changedDuringDownload();
  // The local row is bound to another entity, or the entity to another local row.
  static SyncApplyError identityCollision();
  static SyncApplyError waitingForCapture();
  Kind kind() const noexcept { return kind_; }
  friend bool operator==(const SyncApplyError& a, const SyncApplyError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  SyncApplyError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// A committed apply whose staged attachment files are not all in place yet: the changes are
// kept, and the staging repair at the next launch or sync run installs the rest.
class SyncFilesPendingError : public Error {
 public:
  SyncFilesPendingError()
      : Error(
            "The synced changes are saved, but some attachment files are not in place yet. "
            "They are installed the next time Kivo Notes starts.") {}
};

class SyncNotePasswordError : public Error {
 public:
  enum class Kind {
    differentVaults,
    otherPassword,  // a pulled locked version does not open under this library's notes key
  };
  static SyncNotePasswordError differentVaults();
  static SyncNotePasswordError otherPassword();
  Kind kind() const noexcept { return kind_; }

 private:
  SyncNotePasswordError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// The lower-case hex SHA-256 and size of an open file, read from its start in 64 KiB pieces
// with `stop` checked before each; FileError when a read fails.
std::pair<std::string, std::uint64_t> sha256OfOpenFile(int fd, std::stop_token stop = {});
// Device, inode, size, modification and status-change times of an open regular file, joined by
// ":" as the attachment preparer records them; nothing for another kind of file or a failed stat.
std::optional<std::string> fileFingerprintIfRegular(int fd) noexcept;

// Writes entities pulled from the sync service into the library, one write transaction per
// entity (or per batch of notes new to it) that keeps the bookkeeping tables (shadow, bindings,
// inbox, outbox) in step with what it wrote. Holds no state between calls: copies are
// interchangeable.
class SyncMaterializer {
 public:
  // The caller's proof that a remote notes-password change may be followed: the envelope stored
  // when it was authorised, and (old key, new key) when the vault key itself changes.
  struct PasswordAuthorization {
    std::string localEnvelope;
    std::optional<std::pair<SymmetricKey, SymmetricKey>> conversionKeys;
  };

  // One attachment of a pulled note, prepared before the write: its own pulled entity when it
  // has one, its payload, and the downloaded blob, still encrypted for transport.
  struct DownloadedAttachment {
    std::optional<SyncEntity> entity;
    SyncAttachmentPayload payload;
    std::filesystem::path cipher;
  };
  using Downloads = std::vector<DownloadedAttachment>;

  // `notifier`, when given, hears of every committed write of the library.
  SyncMaterializer(AppDatabase database, AppPaths paths, SyncPayloadReader reader,
                   std::shared_ptr<SyncCommitCoordinator> coordinator = nullptr,
                   std::shared_ptr<const ChangeNotifier> notifier = nullptr);

  const AppDatabase& database() const noexcept { return database_; }
  const AppPaths& paths() const noexcept { return paths_; }
  const SyncPayloadReader& reader() const noexcept { return reader_; }

  // With a current unlocked access, once locked versions or files were written here since it
  // last ran: each locked note's picture rows marked deleted unless its text links them, as on
  // the device that locked it.
  void markUnlinkedLockedRows(const std::shared_ptr<LockedNoteAccess>& access) const;

  // Settles what an earlier apply or edit left half done: staged attachment files and pending
  // lock changes. Each sync run starts with it, and a backup that must come first needs it too,
  // as the backup refuses a library with such work open. A lock or unlock that cannot finish
  // yet costs only its note, whose changes wait meanwhile: it is answered, not thrown.
  static std::vector<BackupPackage::UnfinishedTransition> finishInterruptedWork(
      const AppDatabase& database, const AppPaths& paths);

  // The one road from an inbox entity to the library. `rejectedMutationId` names this device's
  // refused mutation when the entity is the service's answer to it; `access` and `password`
  // authorise following a notes-password change.
  SyncApplyResult apply(const SyncEntity& entity,
                        const std::optional<std::string>& rejectedMutationId = std::nullopt,
                        const std::shared_ptr<LockedNoteAccess>& access = nullptr,
                        const std::optional<std::string>& password = std::nullopt,
                        std::stop_token stop = {}) const;

  // ---- bookkeeping, inside the caller's transaction

  static std::optional<Bytes> shadowWireEntity(const SyncEntity& entity, Connection& c);
  static void dropInboxRows(const SyncEntity& entity, Connection& c);
  // Binds the local row to the entity (identityCollision when either is bound elsewhere), drops
  // the answered outbox row, writes the shadow and drops the inbox rows.
  static void recordApplied(const SyncEntity& entity, const std::optional<std::string>& localID,
                            const std::optional<std::string>& mutationID, Connection& c);
  // An entity already applied: the confirmed refusal leaves the outbox (invalidReceipt for an
  // outbox row of anything else), and its inbox rows go.
  void settleUnchanged(const SyncEntity& entity,
                       const std::optional<std::string>& rejectedMutationId) const;
  // The note travels back although the triggers were off while it was written.
  static void markDirty(const std::string& noteId, bool tombstone, Connection& c);
  // Whether another attachment of the note holds `filename`, so that `attachmentId` cannot take
  // it. One the note's text unlinked gives way instead: its row goes, and so does its deletion,
  // as the sweep's would.
  static bool nameHeldByAnother(Connection& c, const std::string& noteId,
                                const std::string& filename, const std::string& attachmentId);
  static void storeConflictInfo(const SyncNotePayload& payload, Connection& c);

  // ---- pulled notes

  // Downloads the note's attachments (one after the other, no transaction open), then commits
  // through the coordinator. waitingForDependencies, nothing written, for an attachment that
  // has neither a usable entity nor a snapshot and that the note does not name.
  SyncApplyResult applyNote(const SyncEntity& entity, const SyncRemoteValue& remote,
                            const std::optional<SyncRemoteValue>& base,
                            const std::optional<Bytes>& expectedShadow,
                            const std::optional<std::string>& rejectedMutationId,
                            const std::shared_ptr<LockedNoteAccess>& access,
                            std::stop_token stop = {}) const;
  // Pulled notes this library has never held, each decided and written as applyNote would,
  // their writes in one write transaction through one commit of the coordinator, and the
  // work after the commit (files installed, captures stopped, transitions finished, one post)
  // done once for all. An entry stays empty for an entity the batch left alone: one that has a
  // shadow or does not open, or every entity of a shared write that failed and rolled back.
  // The caller applies those one at a time, where each meets its own error.
  std::vector<std::optional<SyncApplyResult>> applyNewNotes(
      const std::vector<SyncEntity>& entities,
      const std::shared_ptr<LockedNoteAccess>& access = nullptr, std::stop_token stop = {}) const;
  // applyNewNotes in its two halves, so that a caller may prepare one batch while the one
  // before is written: the notes opened and their attachments downloaded, with no write...
  struct NewNotes {
    struct Note {
      std::size_t index;
      SyncEntity entity;
      std::optional<SyncNotePayload> remote;
      Downloads downloads;
      // A deletion's: the shadow it was decided against and the version that shadow holds.
      std::optional<Bytes> shadow;
      std::optional<SyncNotePayload> base;
      // Left unread, as a deletion of a note unchanged here does not consult it: should the
      // note change before the write, the batch leaves it to its own apply.
      bool baseUnread = false;
    };
    std::vector<std::optional<SyncApplyResult>> results;
    std::vector<Note> notes;
  };
  NewNotes prepareNewNotes(const std::vector<SyncEntity>& entities,
                           std::stop_token stop = {}) const;
  // ...then written, with the results of applyNewNotes (or of applyNoteDeletions).
  std::vector<std::optional<SyncApplyResult>> commitNewNotes(
      NewNotes prepared, const std::shared_ptr<LockedNoteAccess>& access = nullptr,
      std::stop_token stop = {}) const;
  // Pulled deletions of notes, each of a note this library took an older version of (its
  // shadow), decided as apply decides them and written as a batch of new notes is: one write
  // transaction, one commit of the coordinator. Another computer that emptied a large trash
  // sends one for every note: one transaction each would wait for the disk that many times. An
  // entry stays empty for an entity the batch left alone (no older shadow, a note already in
  // the batch, a deletion that does not open, or every one of a write that failed); the caller
  // applies those one at a time.
  std::vector<std::optional<SyncApplyResult>> applyNoteDeletions(
      const std::vector<SyncEntity>& entities,
      const std::shared_ptr<LockedNoteAccess>& access = nullptr, std::stop_token stop = {}) const;
  // Whether the entity is a note's deletion, which applyNoteDeletions takes.
  static bool isNoteDeletion(const SyncEntity& entity) noexcept;
  // Whether the note holds a change of its own here not sent yet.
  static bool isDirty(Connection& c, const std::string& noteId);
  // The note's attachments downloaded into the blob cache, one after the other with no
  // transaction open; nothing when one of them is not there yet (waitingForDependencies).
  std::optional<Downloads> downloadNoteAttachments(const std::string& noteId,
                                                   const std::optional<SyncNotePayload>& remote,
                                                   std::stop_token stop = {}) const;
  // The wire entities of an attachment, inbox and shadow, the newest first; `taken`, when
  // given, gets the shadow's revision (0 without one).
  static std::vector<Bytes> attachmentWireEntities(const std::string& attachmentId,
                                                   Connection& c, std::int64_t* taken = nullptr);
  // Whether the service's newest version of the attachment is its deletion: no version of a
  // note that still lists it will bring its file.
  static bool removedFromService(const std::string& attachmentId, Connection& c);
  // One write transaction around applyRemoteNote; after it commits: the staged files are
  // installed, the capture of a note that got locked is stopped, privacy transitions are
  // finished and the change is posted.
  SyncApplyResult commitNote(const SyncEntity& entity, const std::optional<Bytes>& expectedShadow,
                             const std::optional<std::string>& rejectedMutationId,
                             const std::optional<SyncNotePayload>& remote,
                             const std::optional<SyncNotePayload>& base,
                             const std::shared_ptr<LockedNoteAccess>& access,
                             const Downloads& downloads) const;
  // The notes key as an apply inside a write may ask for it: taken from the access before the
  // write opens, since the access holds its lock across store writes of its own.
  struct NotesKey {
    bool hasAccess = false;
    std::optional<SymmetricKey> key;  // absent with an access: revoked
    // accessRevoked when the access holds no key; nullopt without an access.
    std::optional<SymmetricKey> require() const;
  };
  NotesKey notesKeyOf(const std::shared_ptr<LockedNoteAccess>& access) const;
  // Inside the write: decides and writes the note, its copy and the bookkeeping. Notes whose
  // pulled version locks them land in `locking` for their capture guards after the commit.
  SyncApplyResult applyRemoteNote(
      Connection& c, const SyncEntity& entity, const std::optional<Bytes>& expectedShadow,
      const std::optional<std::string>& rejectedMutationId,
      const std::optional<SyncNotePayload>& remote, const std::optional<SyncNotePayload>& base,
      const NotesKey& access, const Downloads& downloads, const AttachmentFiles& stagingFiles,
      std::vector<AttachmentFiles::Staged>& staged, std::vector<std::string>& locking) const;
  // What applyRemoteNote's merge decided, for the steps after it.
  struct NoteApplyPlan {
    // The note here, opened, and whether it was deleted here with its deletion not sent yet.
    std::optional<SyncNotePayload> local;
    bool localDeleted = false;
    // The account has no notes password.
    bool noPassword = false;
    // The downloaded attachments' file names, which the copies keep.
    std::map<std::string, std::string> names;
    SyncNoteMergeResult merge;
    // The notes key, once a step needed it.
    std::optional<SymmetricKey> key;
    // A conflict whose kept version differs from the note here in its lock.
    bool lockKept = false;
    // The note here sealed in its trash as a deletion of its locked version came: it stays here
    // alone, and nothing of it goes out.
    bool sealedInTrash = false;
  };
  // applyRemoteNote's steps in its order; each that may end it returns the result it ends with.
  // The shadow moved since the download (thrown), or the pulled version is no newer than it.
  static std::optional<SyncApplyResult> settledByShadow(const SyncEntity& entity,
                                                        const std::optional<Bytes>& shadow,
                                                        const std::optional<Bytes>& expectedShadow,
                                                        Connection& c);
  // What holds the note here: edits not saved, its own change not sent, a capture or a privacy
  // transition under way, or a locked version whose notes key is not here yet.
  std::optional<SyncApplyResult> noteHeldUp(Connection& c, const SyncEntity& entity,
                                            const std::optional<std::string>& rejectedMutationId,
                                            const std::optional<SyncNotePayload>& remote) const;
  // The three-way merge, the conflict copy of a version deleted here, or the merge of locked
  // versions under the notes key; waits for the key where it is not at hand.
  static std::variant<NoteApplyPlan, SyncApplyResult> mergeNote(
      Connection& c, const SyncEntity& entity, const std::optional<Bytes>& shadow,
      const std::optional<std::string>& rejectedMutationId,
      const std::optional<SyncNotePayload>& remote, const std::optional<SyncNotePayload>& base,
      const NotesKey& access, const Downloads& downloads);
  // The note here, open as this device never saw the lock, meets the deletion of a version
  // locked elsewhere: an edit kept over it is sealed as the locked note, and an unchanged note is
  // sealed in the trash the deletion moves it to. Either waits for the notes key where it is not
  // at hand.
  std::optional<SyncApplyResult> keepLockOverDeletion(Connection& c, const SyncEntity& entity,
                                                      const std::optional<SyncNotePayload>& remote,
                                                      const std::optional<SyncNotePayload>& base,
                                                      const NotesKey& access,
                                                      NoteApplyPlan& plan) const;
  // A lock changed by the merge waits for every file it needs; a conflict copy of an open edit
  // that met a lock is locked too.
  std::optional<SyncApplyResult> keepNoteLocks(Connection& c, const SyncEntity& entity,
                                               const std::optional<SyncNotePayload>& remote,
                                               const std::optional<SyncNotePayload>& base,
                                               const NotesKey& access, const Downloads& downloads,
                                               NoteApplyPlan& plan) const;
  // A downloaded attachment changed here waits for its upload, unless a copy of a note deleted
  // here takes it; one whose shadow moved past its download is read again.
  static std::optional<SyncApplyResult> attachmentsHoldNote(
      Connection& c, const std::string& noteId, const std::optional<SyncNotePayload>& remote,
      const Downloads& downloads, const NoteApplyPlan& plan);
  // The writes of a conflict (the copy, then the version kept or its record) and of a merge.
  void writeNoteConflict(Connection& c, const std::string& noteId, const NoteApplyPlan& plan,
                         const Downloads& downloads, const AttachmentFiles& stagingFiles,
                         std::vector<AttachmentFiles::Staged>& staged,
                         std::vector<std::string>& locking) const;
  void writeMergedNote(Connection& c, const std::string& noteId,
                       const std::optional<SyncNotePayload>& remote, const NoteApplyPlan& plan,
                       const Downloads& downloads, const AttachmentFiles& stagingFiles,
                       std::vector<AttachmentFiles::Staged>& staged,
                       std::vector<std::string>& locking) const;
  // Whether the attachment version is the one the note payload lists: its id, its lock state
  // and, when the payload names its files, its file name.
  static bool supplies(const SyncAttachmentPayload& attachment, const SyncNotePayload& payload);
  static Downloads downloadsForNote(const Downloads& downloads, const SyncNotePayload& payload);
  static bool isDownloadReady(const std::string& attachmentId, const Downloads& downloads,
                              const std::optional<SyncNotePayload>& remote,
                              const SyncNotePayload& copy);
  static std::vector<std::pair<std::string, std::string>> downloadNames(const Downloads& downloads);
  static bool allDownloadsReady(const std::vector<std::string>& attachmentIds,
                                const Downloads& downloads,
                                const std::optional<SyncNotePayload>& remote,
                                const SyncNotePayload& copy);
  // Stores one pulled version (or copy, with `freshIdentifiers`) with its attachment files
  // staged into `staged`, inside the caller's write with the applying flag set.
  void writeNote(Connection& c, const SyncNotePayload& payload, const Downloads& downloads,
                 bool freshIdentifiers, const std::optional<SymmetricKey>& notesKey,
                 const AttachmentFiles& stagingFiles, std::vector<AttachmentFiles::Staged>& staged,
                 std::vector<std::string>& locking) const;
  // Writes the file `filename` of the note from its download: decrypted, or re-sealed for a
  // locked copy under the notes key.
  void produceAttachmentFile(const std::string& filename, const std::filesystem::path& destination,
                             const Downloads& downloads, bool freshIdentifiers, const Note& note,
                             const std::optional<SymmetricKey>& notesKey) const;
  // Stored name → file of each attachment a locked version lists that did not come with it and
  // whose open file this device holds in the note `holderNoteId`, open here: what the write of
  // that version (or of a locked copy, with fresh identifiers) seals. A locked copy of a note
  // locked here takes the note's sealed files instead.
  std::map<std::string, std::filesystem::path> filesToSeal(Connection& c,
                                                           const SyncNotePayload& payload,
                                                           const Downloads& downloads,
                                                           const std::string& holderNoteId,
                                                           bool freshIdentifiers) const;
  // Seals the file `stored` of `sources` into `destination` under the notes key: an open file,
  // or one sealed under another stored name.
  static void sealFile(const std::string& stored, const std::filesystem::path& destination,
                       const std::map<std::string, std::filesystem::path>& sources,
                       const SymmetricKey& key);
  // The downloaded blob counts as present and uploaded. invalidPayload when its file is not one
  // of the blob cache.
  void cacheAttachmentBlob(const DownloadedAttachment& download, Connection& c) const;

  // ---- pulled attachments
  //
  // When a pulled attachment version is installed, and when only its shadow is kept. A version
  // is recorded as applied here (its shadow written, its inbox rows dropped, the answered
  // outbox row gone) only inside the one write that decides it, and only once that write finds
  // the account, the attachment's shadow and what the request read of its note unchanged;
  // otherwise nothing is written and the version waits or is read again. Within it:
  // - installed: its row and file written where its note is here, in the same lock state, and
  //   this device has no change of the file of its own (or the change turned down is proven to
  //   be of the same file), its deletion where this device did not change the row;
  // - kept as a conflict note that holds it: where its note is missing here, where this
  //   device's own file differs, or where a change here was turned down across lock states;
  // - its shadow alone, nothing installed: where installing it could give this device nothing,
  //   as the file here already is the one it names (restoreRecorded), its note is deleted for
  //   good on the service with nothing of it here (goneWithNote), or a version of its note
  //   stored after it, of the other lock state, leaves it out and still stands here
  //   (supersededByNote), this device's removal turned down over it included, which is then
  //   sealed again on it and goes out;
  // - anything else waits, costing that attachment alone: for its note's version, for an
  //   unlock, or for this device's own change to go up first.
  // Each road below is a function that cites this rule.

  // What is known of a note whose row is missing when one of its attachments arrives: its
  // shadow, that shadow opened when it is the note and lists the attachment, and whether the
  // shadow says the note was deleted.
  struct MissingNoteContext {
    std::optional<Bytes> noteShadow;
    std::optional<SyncNotePayload> notePayload;
    bool shadowDeleted = false;
  };
  // The inputs of one attachment write: what every road checks again inside the write, and the
  // road the reads before it chose.
  struct WriteAttachmentRequest {
    // The service's deletion of the attachment.
    struct Deletion {};
    // A version downloaded, to install or to keep as a conflict note; `missingNote` when its
    // note has no row here.
    struct Download {
      DownloadedAttachment downloaded;
      std::optional<MissingNoteContext> missingNote;
    };
    // A version whose file here already is the one it names, of a note missing here: only the
    // bookkeeping follows.
    struct Restore {
      SyncAttachmentPayload payload;
      std::optional<SyncRemoteValue> previousValue;
      MissingNoteContext missingNote;
    };
    // A version with nothing of it here, of a note the service holds deleted for good.
    struct GoneWithNote {
      SyncAttachmentPayload payload;
      MissingNoteContext missingNote;
    };
    // A version with no row or change here that a version of its note stored after it, of the
    // other lock state, leaves out; with that note's shadow as it was read.
    struct SupersededByNote {
      SyncAttachmentPayload payload;
      Bytes noteShadow;
    };
    using Road = std::variant<Deletion, Download, Restore, GoneWithNote, SupersededByNote>;

    SyncEntity entity;
    std::optional<Bytes> previousShadow;
    std::optional<std::string> rejectedMutationId;
    NotesKey access;
    Road road;
  };

  // The attachment road: reads, the download into "SyncDownloads" (no transaction open), then
  // one commit through the coordinator; the staged file is installed after it and the change
  // is posted for an applied result.
  SyncApplyResult materializeAttachment(const SyncEntity& entity, const SyncRemoteValue& value,
                                        const std::optional<Bytes>& previousShadow,
                                        const std::optional<std::string>& rejectedMutationId,
                                        const std::shared_ptr<LockedNoteAccess>& access,
                                        const std::optional<SyncRemoteValue>& previousValue,
                                        std::stop_token stop = {}) const;
  // The road of a version whose note has no row here: a restore or the note gone for good when
  // they apply, else the download's context; nullopt when it waits for its note.
  std::optional<WriteAttachmentRequest::Road> missingNoteRoad(
      const SyncEntity& entity, const SyncAttachmentPayload& payload,
      const std::optional<Bytes>& noteShadow, const std::optional<Bytes>& previousShadow,
      const std::optional<SyncRemoteValue>& previousValue, std::stop_token stop) const;
  // What the note's shadow says of a note missing here.
  MissingNoteContext missingNoteContext(const SyncAttachmentPayload& payload,
                                        const std::optional<Bytes>& noteShadow,
                                        std::stop_token stop) const;
  // Before a turned-down change across lock states: the local version is made a blob of its
  // own for its conflict note, while no transaction is open. False when that must wait.
  bool prepareLocalVersionForConflict(const SyncAttachmentPayload& payload,
                                      std::stop_token stop) const;
  // (note row missing, the note's shadow) for the payload's note, or the empty id.
  static std::pair<bool, std::optional<Bytes>> noteStateForAttachment(
      Connection& c, const std::optional<SyncAttachmentPayload>& payload);
  static bool attachmentIsDirty(Connection& c, const SyncAttachmentPayload& payload);
  // Whether this library holds a row of the attachment (deleted or not).
  static bool attachmentRowExists(Connection& c, const std::string& attachmentId);
  // Nothing when the note row is missing.
  static std::optional<bool> noteIsLocked(Connection& c, const SyncAttachmentPayload& payload);
  // Whether the attachment belongs to a version of its note that lost: the note here is of the
  // other lock state or locked, its shadow (`noteShadow`) was stored after the attachment, is of
  // the note's state here and does not list it (or is its deletion), and this device has no
  // live row (but one of a locked note unchanged here, or, after that deletion, one of a note
  // kept only in the trash here), change or newer note version of it. With `rejected`, this
  // device's change turned down over it must be its removal (removedHere).
  bool supersededByNote(const SyncEntity& entity, const SyncAttachmentPayload& payload,
                        const Bytes& noteShadow, bool rejected, std::stop_token stop) const;
  static bool attachmentHasNoLocalState(Connection& c, const SyncAttachmentPayload& payload);
  // Whether this device removed the attachment, its file with it: no live row, and its deletion
  // waiting to go.
  static bool removedHere(Connection& c, const SyncAttachmentPayload& payload);
  // Whether its note stands here only in the trash, and neither it nor the attachment has a
  // change of its own here or a newer note version waiting: after the service deleted the note
  // for good, nothing of the note will come to settle a later version of the attachment.
  static bool keptOnlyInTrash(Connection& c, const SyncAttachmentPayload& payload);
  // A live row of the attachment on its note, locked here with no change of its own.
  static bool staleLockedRow(Connection& c, const SyncAttachmentPayload& payload);
  // One write around writeAttachment; staged batches are discarded when it fails and
  // installed after it commits. An applied result finishes pending privacy transitions and is
  // posted, also when finishing them fails (the error is reported after the post).
  SyncApplyResult commitAttachment(WriteAttachmentRequest request) const;
  // Inside the caller's write: checks what every road needs unchanged, then takes the
  // request's road.
  SyncApplyResult writeAttachment(Connection& c, const WriteAttachmentRequest& request,
                                  const AttachmentFiles& files,
                                  std::vector<AttachmentFiles::Staged>& staged,
                                  std::stop_token stop = {}) const;
  // One write's state, shared by its roads (sync_materializer_attachments.cpp).
  struct AttachmentWrite;
  // The roads, inside the write.
  SyncApplyResult recordRestored(const AttachmentWrite& w,
                                 const WriteAttachmentRequest::Restore& road) const;
  SyncApplyResult recordGoneWithNote(const AttachmentWrite& w,
                                     const WriteAttachmentRequest::GoneWithNote& road) const;
  SyncApplyResult recordSuperseded(const AttachmentWrite& w,
                                   const WriteAttachmentRequest::SupersededByNote& road) const;
  SyncApplyResult applyDeletion(const AttachmentWrite& w) const;
  SyncApplyResult applyDownload(const AttachmentWrite& w,
                                const WriteAttachmentRequest::Download& road) const;
  // The download's roads: its note missing here, its note in the other lock state, its note
  // here in its own.
  SyncApplyResult keepForMissingNote(const AttachmentWrite& w,
                                     const WriteAttachmentRequest::Download& road) const;
  SyncApplyResult applyAcrossLockStates(const AttachmentWrite& w, const DownloadedAttachment& d,
                                        const Note& note) const;
  SyncApplyResult installOrKeepConflict(const AttachmentWrite& w, const DownloadedAttachment& d,
                                        const Note& note) const;
  // The conflict note that keeps `version`, written and marked to go up.
  void addConflictNote(const AttachmentWrite& w, const std::string& conflictId,
                       const SyncNotePayload& note, const DownloadedAttachment& version,
                       const std::optional<SymmetricKey>& key) const;
  // Whether an attachment of a note missing here may be applied: neither row exists, both are
  // deleted here or on the server, and neither shadow moved since the context was read.
  static bool missingNoteCheck(Connection& c, const SyncEntity& entity,
                               const SyncAttachmentPayload& payload,
                               const std::optional<Bytes>& previousShadow,
                               const std::optional<MissingNoteContext>& context);
  // The note's shadow is its deletion and has not moved, and neither the note nor the
  // attachment has a row or a local change here.
  static bool noteGoneForGood(Connection& c, const SyncAttachmentPayload& payload,
                              const MissingNoteContext& context);
  // A locked note headed "# Attachment conflict" that holds a copy of the attachment.
  static SyncNotePayload lockedAttachmentConflictNote(const SyncAttachmentPayload& payload,
                                                      const std::string& conflictNoteId,
                                                      const std::string& originalNoteId,
                                                      const std::string& mutationId,
                                                      std::int64_t remoteRevision,
                                                      const SymmetricKey& key);
  // The unlocked form of that note, linking the attachment by its file name.
  static SyncNotePayload plainAttachmentConflictNote(const SyncAttachmentPayload& payload,
                                                     const std::string& conflictNoteId,
                                                     const SyncConflictInfo& conflict);
  // Writes a new note (a conflict note) with copies of the downloaded attachments under fresh
  // identifiers, staged into `staged`.
  void applyAttachment(Connection& c, const SyncNotePayload& payload, const Downloads& downloads,
                       const std::optional<SymmetricKey>& notesKey, const AttachmentFiles& files,
                       std::vector<AttachmentFiles::Staged>& staged) const;

  // ---- evidence that a local and a pulled attachment hold the same file

  // The generation of the dirty row a refused push came from, when that push did not touch the
  // file and the local row and file are still what was pushed; nullopt when not proven.
  std::optional<std::int64_t> proveAttachmentAncestor(const std::string& attachmentId,
                                                      const Bytes& previousShadow,
                                                      const std::string& rejectedMutationId,
                                                      Connection& c,
                                                      std::stop_token stop = {}) const;
  // Locked and unlocked forms of one file compared by the SHA-256 of their plain content
  // (NotePrivacyError attachmentTooLarge above 16 MiB of it). The decrypted remote side lives
  // in a private folder for the comparison only.
  bool samePrivateAttachmentContent(const DownloadedAttachment& downloaded,
                                    const std::string& localNoteId,
                                    const std::string& localFilename, const SymmetricKey& notesKey,
                                    std::stop_token stop = {}) const;
  static constexpr std::int64_t kMaxPrivateCompareBytes = 16'777'216;
  // The private folder of those comparisons, under the library root.
  static constexpr std::string_view kPrivacyCompareFolder = "PrivacyCompare";
  // Removes what comparisons cut short by a crash left there; for the launch repairs.
  static void sweepPrivacyCompareLeftovers(const AppPaths& paths) noexcept;
  // The local version as a download: the descriptor and verified blob the preparer made for
  // its current generation. snapshotUnavailable when they do not describe the file as it is.
  DownloadedAttachment recoverLocalAttachment(const std::string& attachmentId, const Note& note,
                                              const std::string& localFilename, Connection& c,
                                              std::stop_token stop = {}) const;
  // The payload JSON without its blob fields and sealed revision, and with `identityOnly`
  // without the fields a change that keeps the file may touch; keys sorted.
  static std::string canonicalAttachmentPayloadJSON(std::string_view json, bool identityOnly);

  // ---- tag preferences, settings, external references and the lock envelope

  SyncApplyResult commitSimpleEntity(const SyncEntity& entity, const SyncRemoteValue& value,
                                     const std::optional<Bytes>& expectedShadow,
                                     const std::optional<std::string>& rejectedMutationId,
                                     const std::optional<PasswordAuthorization>& authorization,
                                     const std::shared_ptr<LockedNoteAccess>& access,
                                     std::stop_token stop = {}) const;
  SyncApplyResult applyRemoteSimpleEntity(
      Connection& c, const SyncEntity& entity, const std::optional<Bytes>& expectedShadow,
      const SyncRemoteValue& value, const std::optional<std::string>& rejectedMutationId,
      const std::optional<PasswordAuthorization>& authorization,
      const std::shared_ptr<LockedNoteAccess>& access, const AttachmentFiles& stagingFiles,
      std::vector<AttachmentFiles::Staged>& staged, std::stop_token stop = {}) const;
  // Before a commit only: the batches' folders go and their locks are released.
  static void discardStagedBatches(bool committed,
                                   const std::vector<AttachmentFiles::Staged>& staged,
                                   const AttachmentFiles& stagingFiles) noexcept;

  // A tag's preference follows its path: when the path names another tag here than the bound
  // one (that one deleted and the name used again, or renamed away), the entity is bound to the
  // path's tag from now on. Answers the binding to use; others than tags keep theirs.
  static std::optional<std::string> followTagPath(const SyncRemoteValue& value,
                                                  std::string_view entityId,
                                                  std::optional<std::string> bound, Connection& c);
  // A deletion stored before deletions carried proofs, of an entity this device holds nothing
  // of (no row, no binding, no pending change): it deletes nothing here, so it is taken as the
  // version seen, and true. False, nothing written, when there is something it would delete:
  // that waits, held, for the person to send this device's version over it.
  bool takeUnprovenDeletion(const SyncEntity& entity) const;
  // One try of `apply`, from what the library holds now.
  SyncApplyResult applyOnce(const SyncEntity& entity,
                            const std::optional<std::string>& rejectedMutationId,
                            const std::shared_ptr<LockedNoteAccess>& access,
                            const std::optional<std::string>& password,
                            std::stop_token stop) const;
  // The local row a remote value belongs to (tag id, setting key, json_array(source,
  // externalId), "lock-vault"); identityCollision when the existing binding names another.
  static std::optional<std::string> localID(const SyncRemoteValue& value,
                                            const std::optional<std::string>& binding,
                                            Connection& c);
  static void applySimpleEntity(const SyncRemoteValue& value, SyncEntityType type,
                                const std::optional<std::string>& localID, Connection& c);
  // The comparison form of a tag path: NFC, case-folded without a locale, NFC again.
  static std::string tagPathKey(std::string_view path);

  // ---- import links

  // Two devices imported the same item into different notes: merges the local never-synced
  // copy into the remote note when they are the same, otherwise keeps it as a conflict and
  // picks the note that owns the reference. Returns the reference to store.
  SyncExternalRefPayload resolveExternalRef(const SyncExternalRefPayload& payload,
                                            const SyncEntity& entity, Connection& c) const;
  SyncExternalRefPayload mergeDuplicateImport(const SyncExternalRefPayload& payload,
                                              const SyncEntity& entity, Connection& c) const {
    return resolveExternalRef(payload, entity, c);
  }
  // Inside the write: the untouched local duplicate `localId` becomes `remoteId`. Its interface
  // state, external references and backup listings move over, the note row and its dirty row go,
  // and its files wait in sync_import_cleanup.
  void mergeDuplicateInto(const std::string& localId, const std::string& remoteId,
                          Connection& c) const;
  // Inside the write, after the file is staged: the attachment's row as the pulled version has
  // it (a locked one without its digest and size), and a plain one's synced recognized text.
  void installAttachmentRow(const std::string& attachmentId, const std::string& noteId,
                            const SyncAttachmentPayload& payload, const std::string& filenameKey,
                            const AttachmentFiles::Staged& batch, Connection& c) const;
  // Whether the two notes hold the same attachment files and nothing else; any failure after
  // the rows are read counts as different.
  bool haveSameAttachmentFiles(const std::string& a, const std::string& b, Connection& c) const;
  // File name key (NFC, lower case) → SHA-256 of each file in the note's attachment folder;
  // snapshotUnavailable for an entry that is no regular file.
  std::map<std::string, std::string> attachmentFolderDigests(const std::string& noteId) const;
  // Removes the files of merged-away notes queued in sync_import_cleanup (left alone when the
  // note exists again), then their queue rows.
  static void runImportCleanup(Connection& c, const std::filesystem::path& root);
  void runImportCleanupTransaction() const;

  // ---- a notes-password change from another device

  // What `merge` gives; a locked version's sealed body that does not open under this library's
  // notes key, the version itself authenticated under the account's, is SyncNotePasswordError:
  // another computer sealed it under a notes password this one has not taken (yet), or the
  // reverse. It waits for that key, held with that cause, instead of counting as damaged, which
  // would send the version here over it.
  static SyncNoteMergeResult openedUnderThisNotesKey(
      const std::function<SyncNoteMergeResult()>& merge);
  // Re-seals every locked note under `newKey` and stages its attachment files re-encrypted,
  // inside the caller's write; the batches land in `staged` for installing after the commit.
  // Every locked note and its pictures are then sent again, sealed under the new key.
  void applyVaultChange(const SymmetricKey& oldKey, const SymmetricKey& newKey,
                        const AttachmentFiles& files, std::vector<AttachmentFiles::Staged>& staged,
                        Connection& c, std::stop_token stop = {}) const;
  // The re-sealing itself, for a caller that has proven by its own rule that the library may
  // take the new key; pendingAttachments while a batch or privacy transition is unfinished.
  void reencryptVault(const SymmetricKey& oldKey, const SymmetricKey& newKey,
                      const AttachmentFiles& files, std::vector<AttachmentFiles::Staged>& staged,
                      Connection& c, std::stop_token stop = {}) const;
  // Only a remote lock envelope, with an unlocked access and a typed password, can give one.
  // A changed vault key first gets a dated backup.
  std::optional<PasswordAuthorization> authorizePasswordChange(
      const SyncRemoteValue& value, const std::shared_ptr<LockedNoteAccess>& access,
      const std::optional<std::string>& password, std::stop_token stop = {}) const;

  // Test hook: runs at "read" (a pulled version read, before anything of it is written; the
  // argument is the entity's id), at "noteConverted" (after each locked note is re-sealed,
  // inside the write) and "afterCommit" of a vault change, and at "noteStaged" (a pulled note's
  // files staged and recorded, inside the write) and "noteCommitted" (before they are installed)
  // of a note, and at "attachmentStaged" (a pulled attachment's file staged and recorded, inside
  // the write; the argument is the attachment id); throwing there stops it as a crash would.
  using StepHook = void (*)(const char* step, const std::string& noteId);
  static void setStepHook(StepHook hook) noexcept;

 private:
  static void runStepHook(const char* step, const std::string& noteId);
  // After the commit of pulled notes: each note's "noteCommitted" step, the staged files
  // installed and the captures of notes that got locked stopped.
  static void finishCommittedNotes(const std::vector<std::string>& noteIds,
                                   const AttachmentFiles& stagingFiles,
                                   const std::vector<AttachmentFiles::Staged>& staged,
                                   const std::vector<std::string>& locking);
  // After a commit that applied pulled entities: finishes the privacy changes left pending, each
  // one that cannot finish yet logged and left to the next run, and posts the commit to other
  // processes, also when finishing throws (which is then rethrown).
  void finishTransitionsAndPost() const;
  void post() const;

  AppDatabase database_;
  AppPaths paths_;
  SyncPayloadReader reader_;
  std::shared_ptr<SyncCommitCoordinator> coordinator_;
  std::shared_ptr<const ChangeNotifier> notifier_;
  // Set while a locked version or file written here may have brought back picture rows its
  // text does not link; at first, for what was written before this materializer. Shared by
  // its copies, which write the same library.
  std::shared_ptr<std::atomic<bool>> lockedRowsToMark_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace kivo
