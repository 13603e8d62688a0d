#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "attachments/attachment_files.h"
#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "db/change_notifier.h"
#include "foundation/app_paths.h"
#include "foundation/error.h"
#include "sync/sync_commit_coordinator.h"
#include "sync/sync_payloads.h"
#include "syncapply/sync_materializer.h"
#include "syncapply/sync_note_merge.h"
#include "syncwire/sync_protocol.h"
#include "syncwire/sync_wire.h"

namespace kivo {

class LockedNoteAccess;

// The stored remote version being applied.
struct RemoteVersion {
  SyncEntityType entityType = SyncEntityType::note;
  std::string entityId;
  std::int64_t ver = 0;
  std::string sid;
  std::string sealed;
  std::vector<std::string> blobRefs;
  std::string lineage;
  bool operator==(const RemoteVersion&) const = default;
};

// Another stored remote version of the same pass (the attachments of a note).
struct CloudSibling {
  SyncRemoteValue value;
  std::string lineage;
  std::int64_t ver = 0;
  std::string sid;
  std::string sealed;
  bool independent = false;
  bool pending = false;
  bool privacyUnknown = false;
  bool operator==(const CloudSibling&) const = default;
};

// An attachment blob fetched and verified before the write.
struct CloudDownload {
  std::optional<CloudSibling> sibling;
  std::optional<std::string> siblingId;
  SyncAttachmentPayload payload;
  std::filesystem::path cipher;
  bool operator==(const CloudDownload&) const = default;
};

struct CloudApplyOutcome {
  enum class Kind {
    applied,
    waitingForDependencies,
    waitingForUnlock,
    waitingForUpload,
    passwordChanged
  };
  Kind kind = Kind::applied;
  std::vector<std::string> consumed;  // applied

  static CloudApplyOutcome applied() { return {Kind::applied, {}}; }
  static CloudApplyOutcome waitingForDependencies() { return {Kind::waitingForDependencies, {}}; }
  static CloudApplyOutcome waitingForUnlock() { return {Kind::waitingForUnlock, {}}; }
  static CloudApplyOutcome waitingForUpload() { return {Kind::waitingForUpload, {}}; }
  static CloudApplyOutcome passwordChanged() { return {Kind::passwordChanged, {}}; }
  bool operator==(const CloudApplyOutcome&) const = default;
};

// Thrown inside a write to end the apply with a waiting outcome: the transaction rolls back
// and the outcome is returned.
class CloudApplyWait : public Error {
 public:
  explicit CloudApplyWait(CloudApplyOutcome outcome)
      : Error("The remote change waits for a later pass."), outcome_(std::move(outcome)) {}
  const CloudApplyOutcome& outcome() const noexcept { return outcome_; }

 private:
  CloudApplyOutcome outcome_;
};

// Leave the version stored and try it again in a later pass.
class CloudApplyRetry : public Error {
 public:
  explicit CloudApplyRetry(std::string reason)
      : Error("The remote change is tried again later: " + reason + "."),
        reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// What a body staged, and whether its write committed.
struct CloudApplyScratch {
  std::vector<AttachmentFiles::Staged> staged;
  bool committed = false;
  // Notes the write locked, for their capture guards after the commit.
  std::vector<std::string> locking;
};

struct CloudMergeIdentity {
  std::string mutationID;
  std::int64_t revision = 0;
};

// One remote version with its merge context, built by the reconciler for one call. The
// callbacks look into the reconciler's bookkeeping; each may be left empty where a caller has
// nothing to say (a missing sibling lookup finds nothing, a missing check passes).
struct CloudApplyInput {
  RemoteVersion version;
  SyncRemoteValue value;
  std::optional<SyncRemoteValue> base;
  bool hasBase = false;
  CloudMergeIdentity mergeIdentity;
  bool mergingInflight = false;
  std::function<std::optional<CloudSibling>(SyncEntityType, const std::string&)> siblings;
  std::function<void(Connection&)> precondition;
  std::function<bool(Connection&, SyncEntityType, const std::string&, const CloudSibling&)>
      siblingStillCurrent;
  bool lockEnvelopeWaiting = false;
  bool independent = false;
  std::function<void(Connection&, const std::vector<std::pair<std::string, CloudSibling>>&)>
      consumeSiblings;
  std::function<void(Connection&)> requireUnpublishedProtectedLibrary;
  std::function<bool(Connection&, const std::string&)> isUnpublishedNote;
  std::shared_ptr<LockedNoteAccess> noteAccess;
  std::optional<std::string> remoteNotePassword;
  bool firstContact = false;
  bool locallyDeleted = false;
  std::function<std::optional<CloudSibling>(const std::string&)> parentHistory;
  std::function<bool(Connection&, const std::string&, const std::optional<CloudSibling>&)>
      parentHistoryStillCurrent;
};

// Turns one stored remote version into rows and files of this library: downloads and reads
// outside any transaction, then exactly one body handed to the reconciler's write, then the
// staged files installed, privacy transitions finished and the change posted. Holds no state
// between calls.
class CloudApplier {
 public:
  using LibraryBody = std::function<void(Connection&)>;
  // Runs the body once in its own write transaction and rethrows what it throws.
  using Write = std::function<void(const LibraryBody&)>;

  // `notifier` carries the library-changed notification; the default channel when null.
  CloudApplier(AppDatabase database, AppPaths paths, std::string accountID, SymmetricKey vaultKey,
               SyncMaterializer materializer,
               std::shared_ptr<SyncCommitCoordinator> coordinator = nullptr,
               std::shared_ptr<const ChangeNotifier> notifier = nullptr);

  const AppDatabase& database() const noexcept { return database_; }
  const AppPaths& paths() const noexcept { return paths_; }
  const std::string& accountID() const noexcept { return accountID_; }

  // Errors reaching the caller: SyncQueueError accountMismatch, SyncApplyError
  // identityCollision, SyncProtocolError invalidPayload, NotePrivacyError, CloudApplyRetry,
  // Cancelled, CrashInjected, database and file errors.
  CloudApplyOutcome apply(const CloudApplyInput& input, const Write& write,
                          std::stop_token stop = {}) const;

  // ---- shared by the bodies, inside the write

  // accountMismatch unless the library is bound to this applier's account.
  void requireAccount(Connection& c) const;
  static bool isDirty(std::string_view entityType, const std::string& localId, Connection& c);
  // identityCollision when the local row is bound to another entity.
  static void bindEntity(SyncEntityType type, const std::string& localId,
                         const std::string& entityId, Connection& c);
  // Before a commit only: the batches' folders go and their locks are released.
  static void discardUncommitted(CloudApplyScratch& scratch, const AttachmentFiles& files) noexcept;

  // ---- downloads

  struct NoteDownloads {
    std::vector<CloudDownload> downloads;
    bool missing = false;
  };
  NoteDownloads collectNoteDownloads(const std::optional<SyncNotePayload>& remote,
                                     const std::string& noteId, const CloudApplyInput& input,
                                     std::stop_token stop = {}) const;
  // The verified cipher file in "SyncDownloads"; nothing when it could not be fetched or
  // verified. Only cancellation and an injected crash are thrown.
  std::optional<std::filesystem::path> downloadAttachment(const SyncAttachmentPayload& payload,
                                                          std::stop_token stop = {}) const;
  // invalidPayload (or the identifier rule's error) unless the note id and attachment id are
  // identifiers and the file name is one safe path component.
  static void requireSafeAttachmentPath(const SyncAttachmentPayload& payload);
  static std::vector<CloudDownload> matchingDownloads(const std::vector<CloudDownload>& downloads,
                                                      const SyncNotePayload& payload);

  // ---- notes

  CloudApplyOutcome applyNoteVersion(const CloudApplyInput& input, const Write& write,
                                     std::stop_token stop = {}) const;
  CloudApplyOutcome commitNote(const CloudApplyInput& input,
                               const std::optional<SyncNotePayload>& remote,
                               const std::optional<SyncNotePayload>& base,
                               const std::vector<CloudDownload>& downloads, const Write& write,
                               std::stop_token stop = {}) const;
  void applyNote(Connection& c, const CloudApplyInput& input,
                 const std::optional<SyncNotePayload>& remote,
                 const std::optional<SyncNotePayload>& base,
                 const std::vector<CloudDownload>& downloads, const AttachmentFiles& files,
                 CloudApplyScratch& scratch) const;

  // ---- tag preferences, settings, external references and the notes-password envelope

  // The proof that a remote notes-password change may be followed: the envelope stored when it
  // was given, and (current key, new key) when the notes key itself changes.
  using PasswordAuthorization = SyncMaterializer::PasswordAuthorization;
  // Nothing unless a remote envelope differs from the stored one of a library with locked
  // notes and the person typed a password; a new notes key first gets one dated backup.
  // accessRevoked, the envelope's decoding and opening errors, the reconciler's refusal, the
  // unlock proof's and the backup's errors.
  std::optional<PasswordAuthorization> authorizePasswordChange(const CloudApplyInput& input,
                                                               std::stop_token stop = {}) const;
  // The stored envelope when some note is locked; nothing otherwise.
  static std::optional<std::string> readLocalEnvelope(Connection& c);
  CloudApplyOutcome commitEntity(const CloudApplyInput& input,
                                 const std::optional<PasswordAuthorization>& authorization,
                                 const Write& write, std::stop_token stop = {}) const;
  void applyEntity(Connection& c, const CloudApplyInput& input,
                   const std::optional<PasswordAuthorization>& authorization,
                   const AttachmentFiles& files, CloudApplyScratch& scratch, bool& passwordChanged,
                   std::stop_token stop = {}) const;
  // Whether the local row holds something other than the remote value (a deletion: a row).
  static bool localDiffers(const SyncRemoteValue& value, SyncEntityType type,
                           const std::string& localId, Connection& c);
  static bool stagedBatchesPending(const CloudApplyScratch& scratch, Connection& c);
  // Two notes made from one imported item: an untouched duplicate made here before sync was on
  // is merged into the remote note; otherwise the local note becomes a conflict copy and the
  // reference goes to the winner. Returns the reference to store.
  SyncExternalRefPayload resolveNoteIdentity(const SyncExternalRefPayload& payload,
                                             const CloudApplyInput& input, Connection& c) const;

  // ---- attachments

  CloudApplyOutcome applyAttachmentVersion(const CloudApplyInput& input, const Write& write,
                                           std::stop_token stop = {}) const;
  // `retry`: the remote payload on the road of a pending local change, to be bound only.
  CloudApplyOutcome commitAttachment(const CloudApplyInput& input,
                                     const std::optional<SyncAttachmentPayload>& retry,
                                     const std::optional<CloudSibling>& parent,
                                     const std::optional<CloudDownload>& download,
                                     const Write& write, std::stop_token stop = {}) const;
  void applyAttachment(Connection& c, const CloudApplyInput& input,
                       const std::optional<SyncAttachmentPayload>& retry,
                       const std::optional<CloudSibling>& parent,
                       const std::optional<CloudDownload>& download, const AttachmentFiles& files,
                       CloudApplyScratch& scratch, std::stop_token stop = {}) const;
  // The attachment's note is gone for good: deleted here or remotely, the attachment deleted
  // here or at the base, and neither row back since.
  bool parentGone(const CloudApplyInput& input, const SyncAttachmentPayload& payload,
                  const std::optional<CloudSibling>& parent, Connection& c) const;
  // Same plain content of a locked and an unlocked form of one file; attachmentTooLarge above
  // 16 MiB of it.
  bool privacyCompare(const CloudDownload& download, const std::string& noteId,
                      const std::string& localFilename, const SymmetricKey& key,
                      std::stop_token stop = {}) const;

 private:
  // Whether the journal holds edits the library does not have yet; a read error is thrown.
  static bool journalHoldsEdits(const std::filesystem::path& journal);
  // invalidPayload unless the text can name a folder.
  static void requireIdentifier(const std::string& text);
  // Whether a file of that name sits in the note's folder with other content (or unreadable).
  bool localFileDiffers(const std::string& noteId, const SyncAttachmentPayload& payload) const;
  // Steps of one note or attachment write: the coordinator, the write, the mapping of errors to
  // outcomes, and what follows a commit.
  CloudApplyOutcome runWrite(
      const SyncCommitScope& scope, bool forNote, const Write& write,
      const std::function<void(Connection&, const AttachmentFiles&, CloudApplyScratch&)>& body,
      std::stop_token stop) const;
  void post() const;

  AppDatabase database_;
  AppPaths paths_;
  std::string accountID_;
  SymmetricKey vaultKey_;
  SyncMaterializer materializer_;
  std::shared_ptr<SyncCommitCoordinator> coordinator_;
  std::shared_ptr<const ChangeNotifier> notifier_;
};

}  // namespace kivo
