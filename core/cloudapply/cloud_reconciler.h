#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "cloudapply/cloud_applier.h"
#include "clouddb/cloud_asset_pinner.h"
#include "clouddb/cloud_remote_reader.h"
#include "clouddb/cloud_sync_store.h"
#include "clouddb/crash_point.h"
#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "foundation/error.h"
#include "sync/sync_blob_transfer.h"

namespace kivo {

// The local notes vault may not be converted: sync is on. The application shows its own text.
class CloudVaultConversionError : public Error {
 public:
  enum class Kind { syncMustBeOff };
  CloudVaultConversionError() : Error("syncMustBeOff") {}
  Kind kind() const noexcept { return Kind::syncMustBeOff; }
  friend bool operator==(const CloudVaultConversionError&,
                         const CloudVaultConversionError&) noexcept {
    return true;
  }
};

// What one reconcile did, per list the entities in the order they were handled.
struct CloudApplyReport {
  std::vector<CloudEntityRef> applied;
  std::vector<CloudEntityRef> dropped;
  std::vector<CloudEntityRef> waitingForDependency;
  std::vector<CloudEntityRef> waitingForUnlock;
  std::vector<CloudEntityRef> waitingForUpload;
  std::vector<CloudEntityRef> quarantined;
  std::vector<CloudEntityRef> fenced;
  std::vector<CloudEntityRef> retried;
  bool passwordChanged = false;
  bool operator==(const CloudApplyReport&) const = default;
};

// Pinned payload files freed while one version is handled; the commit and the sibling
// consumption add to it inside the write while the reconciler waits.
struct PathBox {
  std::mutex lock;
  std::vector<std::string> paths;

  void append(const std::vector<std::string>& more) {
    const std::scoped_lock held(lock);
    paths.insert(paths.end(), more.begin(), more.end());
  }
  std::vector<std::string> taken() {
    const std::scoped_lock held(lock);
    return paths;
  }
};

// Blobs of attachments this library already holds, read from their cached files; nothing is
// uploaded or fetched.
class CloudLocalBlobTransport final : public SyncBlobTransport {
 public:
  CloudLocalBlobTransport(AppDatabase database, AppPaths paths)
      : database_(std::move(database)), paths_(std::move(paths)) {}
  void upload(const std::vector<std::string>& hashes, std::stop_token stop = {}) override;
  // The verified file of a blob kept on disk; invalidPayload for one kept inline or unknown.
  std::filesystem::path download(const std::string& hash, std::stop_token stop = {}) override;

 private:
  AppDatabase database_;
  AppPaths paths_;
};

// Applies the fetched versions stored in ck_remote to the library through the applier, one
// after another, and records in the same write what the library now agrees on with the cloud.
// Keeps nothing between calls: a version not settled stays stored for the next pass or call.
class CloudReconciler {
 public:
  using Generation = std::function<std::int64_t()>;
  using NoteAccess = std::function<std::shared_ptr<LockedNoteAccess>()>;
  using NotePassword = std::function<std::optional<std::string>()>;
  using FirstContactBase =
      std::function<std::optional<std::string>(SyncEntityType, const std::string&)>;

  // A copy of the entity's base pair taken before the apply.
  struct PairToken {
    std::string systemFields;
    std::int64_t ver = 0;
    std::string inc;
    std::string ancestor;
    bool operator==(const PairToken&) const = default;
  };

  struct Options {
    // The attachments' blobs; the library's own cached files when none.
    std::shared_ptr<SyncBlobTransport> blobs;
    std::shared_ptr<SyncCommitCoordinator> coordinator;
    // The account generation; the stored one when none.
    Generation generation;
    NoteAccess noteAccess;
    NotePassword notePassword;
    FirstContactBase firstContactBase;
    std::set<std::string> locallyDeletedStarters;
    // The library-changed notification; the default channel when null.
    std::shared_ptr<const ChangeNotifier> notifier;
  };

  static constexpr std::string_view reasonUnknownEntityType = "payload:unknownEntityType";
  static constexpr std::string_view reasonAuthentication = "payload:authentication";
  static constexpr std::string_view reasonUnsupported = "payload:unsupported";
  static constexpr std::string_view reasonInvalid = "payload:invalid";
  static constexpr std::string_view reasonIdentityCollision = "payload:identityCollision";
  static constexpr std::string_view pairMoved = "pair-moved";
  static constexpr std::string_view attachmentMoved = "attachment-moved";

  CloudReconciler(AppDatabase database, AppPaths paths, CloudSyncStore store, std::string accountID,
                  const SymmetricKey& vaultKey, CloudAssetPinner pinner,
                  std::shared_ptr<CrashPoint> crash, Options options = {});

  // At most `maxPasses` passes over the stored versions, until one makes no progress. Errors
  // that no outcome covers end the call; what earlier versions committed stays.
  CloudApplyReport reconcile(int maxPasses, std::stop_token stop = {}) const;

  // The quarantine reason of a payload that would not open or decode.
  static std::string quarantineReason(const std::exception_ptr& error);
  // Whether a stored version may replace the quarantined record of its entity.
  static bool supersedesQuarantined(const CloudRemoteVersion& version,
                                    const CloudQuarantineRow& row);

  // ---- the apply input's callbacks

  // The entity's stored version, or else its base pair; nothing on any read or decode problem.
  std::optional<CloudSibling> sibling(SyncEntityType type, const std::string& entityId) const;
  // CloudApplyRetry "pair-moved" unless the entity's pair is still the token's.
  static void precondition(Connection& c, const CloudEntityRef& entity,
                           const std::optional<PairToken>& token);
  static bool siblingStillCurrent(Connection& c, SyncEntityType type, const std::string& entityId,
                                  const CloudSibling& sibling);
  // Settles the attachments merged with their note. CloudApplyRetry "attachment-moved" when one
  // was replaced after it was read; the store's refusals.
  static void consumeSiblings(Connection& c,
                              const std::vector<std::pair<std::string, CloudSibling>>& siblings,
                              PathBox& box);
  // CloudVaultConversionError while sync is on; SyncNotePasswordError differentVaults when a
  // locked note has a trace in the cloud.
  static void requireUnpublishedProtectedLibrary(Connection& c);
  static bool isUnpublishedNote(Connection& c, const std::string& noteId);
  // The note's settled version (marked privacyUnknown when it does not open); nothing without
  // a pair.
  std::optional<CloudSibling> parentHistory(const std::string& noteId) const;
  static bool parentHistoryStillCurrent(Connection& c, const std::string& noteId,
                                        const std::optional<CloudSibling>& sibling);

 private:
  enum class Outcome {
    applied,
    passwordChanged,
    dropped,
    waitingForDependency,
    waitingForUnlock,
    waitingForUpload,
    quarantined,
    fenced,
    retried
  };
  static void settleSends(Connection& c, const CloudEntityRef& entity);
  Outcome handle(const CloudRemoteVersion& version, std::stop_token stop) const;
  Outcome quarantine(const CloudRemoteVersion& version, std::string_view reason,
                     std::int64_t payloadSize) const;
  Outcome drop(std::int64_t generation, const CloudRemoteVersion& version) const;
  std::string sealedBytes(const CloudRemoteVersion& version) const;
  // The pinned file's bytes; nothing when it is gone. pinMismatch for a path outside the
  // pinned folder's record folders, FileError when it cannot be read.
  std::optional<std::string> readPinned(const std::string& relativePath) const;
  bool lockEnvelopeWaiting() const;
  void removeUnreferenced(PathBox& box) const;

  AppDatabase database_;
  AppPaths paths_;
  CloudSyncStore store_;
  std::string accountID_;
  CloudApplier applier_;
  CloudRemoteReader reader_;
  CloudAssetPinner pinner_;
  std::shared_ptr<CrashPoint> crash_;
  Generation generation_;
  NoteAccess noteAccess_;
  NotePassword notePassword_;
  FirstContactBase firstContactBase_;
  std::set<std::string> locallyDeletedStarters_;
};

}  // namespace kivo
