#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clouddb/cloud_attachment_preparer.h"
#include "clouddb/cloud_database_blob_transfer.h"
#include "clouddb/cloud_gateway.h"
#include "clouddb/cloud_held_notes.h"
#include "clouddb/cloud_payload_sealer.h"
#include "clouddb/cloud_record.h"
#include "clouddb/cloud_remote_intake.h"
#include "clouddb/cloud_sync_store.h"
#include "clouddb/crash_point.h"
#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "db/connection.h"
#include "foundation/app_paths.h"
#include "foundation/error.h"
#include "foundation/timestamp.h"
#include "sync/sync_payloads.h"

namespace kivo {

// What one pass, or one of its steps, did.
struct CloudPublishReport {
  std::int64_t prepared = 0;
  std::int64_t submitted = 0;
  std::int64_t saved = 0;
  // Put back to prepared, to go again unchanged.
  std::int64_t requeued = 0;
  // Refused for the iCloud quota; each is also requeued.
  std::int64_t quotaHeld = 0;
  // Their cloud version is stored as a remote version for the reconciler to merge.
  std::vector<CloudEntityRef> needsMerge;
  // Their record vanished from the cloud.
  std::vector<CloudEntityRef> paused;
  // Left waiting in this pass.
  std::vector<CloudEntityRef> blocked;
  std::int64_t discardedStaleResults = 0;
  // The recorded version had already moved past their send.
  std::vector<CloudEntityRef> advanced;

  // Counts added, the other's lists appended.
  void merge(const CloudPublishReport& other);
  bool operator==(const CloudPublishReport&) const = default;
};

class CloudPublisherError : public Error {
 public:
  enum class Kind { invalidRecord, unknownNotRecorded, keysNotReady };

  // The send's entity type is unknown or its record does not read back.
  static CloudPublisherError invalidRecord(std::string recordName);
  // A batch failed and these sends could not be marked unknown; `cause` describes the failure.
  static CloudPublisherError unknownNotRecorded(std::vector<std::string> attempts,
                                                std::string cause);
  static CloudPublisherError keysNotReady();

  Kind kind() const noexcept { return kind_; }
  const std::string& recordName() const noexcept { return text_; }
  const std::string& cause() const noexcept { return text_; }
  const std::vector<std::string>& attempts() const noexcept { return attempts_; }
  friend bool operator==(const CloudPublisherError& a, const CloudPublisherError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.attempts_ == b.attempts_;
  }

 private:
  CloudPublisherError(Kind kind, std::string text, std::vector<std::string> attempts);
  Kind kind_;
  std::string text_;
  std::vector<std::string> attempts_;
};

// Publishes local changes to iCloud: each pass settles earlier sends from their stored or
// fetched outcomes, seals up to `passLimit` dirty entities as in-flight sends and hands every
// prepared send to the gateway in one batch. Everything a pass learns is stored as it goes, so
// a pass stopped anywhere is continued by the next one. Built once per sync session; one pass
// at a time.
class CloudPublisher {
 public:
  using KeyReadiness = std::function<void()>;
  using Clock = std::function<Timestamp()>;

  static constexpr std::int64_t passLimit = 100;
  static constexpr std::size_t maxSids = CloudRecordCodec::maxSids;
  static constexpr std::size_t maxIncs = CloudRecordCodec::maxIncarnations;
  static constexpr std::string_view stagingFolderName = "CloudSendStaging";
  static constexpr std::string_view stagedExtension = ".cipher";

  // The asset folder defaults to "CloudSendStaging" under the library root.
  CloudPublisher(AppDatabase database, const AppPaths& paths, CloudSyncStore store,
                 CloudGateway& gateway, std::string accountID, SymmetricKey vaultKey,
                 std::shared_ptr<CloudBlobUploading> blobs,
                 std::shared_ptr<CloudRemoteIntake> intake, KeyReadiness keyReadiness,
                 std::shared_ptr<CrashPoint> crash, Clock clock,
                 std::optional<std::filesystem::path> assetDirectory = std::nullopt);

  // One pass. An error ends it; what earlier steps stored stays stored.
  CloudPublishReport publish() const;
  // Acts on the outcomes the gateway stored, then sweeps staged files no send needs.
  CloudPublishReport collectResults() const;

  // 22 characters of Base64url from 16 random bytes.
  static std::string newIncarnationID();
  // The cloud entity id of a dirty row, remembered in sync_entity_state the first time, so an
  // entity keeps it when its natural key changes or it is deleted. A new tag row with the path
  // of an old one takes the old row's id over. Runs inside the caller's write; database errors
  // pass through.
  static std::string entityID(const SyncDirty& dirty, const SymmetricKey& vaultKey,
                              Connection& connection);

  // The sync control row names this account on iCloud, enabled, and the account is not fenced.
  bool canPublish() const;
  // Quarantined and not set aside, kept apart from its unreadable record by the person, missing
  // in the cloud, or a remote version waits to be applied.
  bool isBlocked(const CloudEntityRef& entity) const;
  static bool isBlocked(Connection& connection, const CloudEntityRef& entity);

  // ---- The sending side -------------------------------------------------------------------
  // Seals up to `limit` dirty entities as prepared sends, key bundles first, then attachments.
  std::vector<CloudInflight> prepare(std::int64_t limit) const;
  // Inside the caller's write: one dirty row as a prepared send, or nothing.
  std::optional<CloudInflight> prepareEntity(Connection& connection, SyncEntityType type,
                                             const std::string& localId) const;
  // Hands every prepared send of the current account generation to the gateway in one batch.
  CloudPublishReport submit() const;
  // The Entity record of a send; large payloads go as a staged file. invalidRecord.
  CloudRecord buildRecord(const CloudInflight& send) const;
  // Removes staged files of attempts no longer in flight.
  void sweepStagedFiles() const;
  const std::filesystem::path& assetDirectory() const noexcept { return assetDirectory_; }

  // ---- Outcomes ---------------------------------------------------------------------------
  void handleOutcome(const CloudInflight& send, const CloudSaveOutcome& outcome,
                     CloudPublishReport& report) const;
  // Settles the unknown sends of this generation from their records in the cloud.
  CloudPublishReport resolveUnknownSends() const;
  void resolveAmbiguous(const CloudInflight& send, const std::optional<CloudRecord>& record,
                        bool conflictReported, CloudPublishReport& report) const;
  void recordSaved(const CloudInflight& send, const std::string& systemFields,
                   CloudPublishReport& report) const;
  // A send the cloud saved, with the system fields it gave.
  struct SavedSend {
    const CloudInflight* send = nullptr;
    std::string systemFields;
  };
  // Records the saves in one write, then settles each.
  void recordSaved(const std::vector<SavedSend>& saves, CloudPublishReport& report) const;
  void recordAdvancedPair(const CloudInflight& send, const std::string& systemFields,
                          CloudPublishReport& report) const;
  void requeue(const CloudInflight& send, CloudPublishReport& report) const;
  void pauseEntity(const CloudInflight& send, const std::string& reason,
                   CloudPublishReport& report) const;

 private:
  // The current account generation and every send in flight, in one read.
  std::pair<std::int64_t, std::vector<CloudInflight>> currentSends() const;
  // Unknown without its stored result, for a later settling.
  void markUnknown(const CloudInflight& send) const;
  void mergeHandOff(const CloudInflight& send, const std::optional<CloudRecord>& record,
                    CloudPublishReport& report) const;
  std::filesystem::path stagedFile(const CloudInflight& send) const;

  AppDatabase database_;
  CloudSyncStore store_;
  CloudGateway* gateway_;
  CloudPayloadSealer sealer_;
  std::string accountID_;
  SymmetricKey vaultKey_;
  std::shared_ptr<CloudBlobUploading> blobs_;
  std::shared_ptr<CloudRemoteIntake> intake_;
  std::shared_ptr<CrashPoint> crash_;
  Clock clock_;
  std::filesystem::path assetDirectory_;
  std::shared_ptr<CloudAttachmentPreparer> attachments_;
  KeyReadiness keyReadiness_;
  CloudHeldNotes held_;
};

}  // namespace kivo
