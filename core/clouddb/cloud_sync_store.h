#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clouddb/cloud_record.h"
#include "clouddb/cloud_sync_rows.h"
#include "clouddb/cloud_sync_store_error.h"
#include "db/app_database.h"
#include "db/connection.h"
#include "foundation/timestamp.h"
#include "sync/sync_account_detach.h"

namespace kivo {

// The outcome of one attempt, as the gateway stores it.
struct CloudSendResult {
  std::string attemptId;
  // The account generation the attempt was prepared under.
  std::int64_t accountGeneration = 0;
  CloudSaveOutcome outcome;
};

// What the live gateway keeps in the library database.
class CloudGatewayStore {
 public:
  virtual ~CloudGatewayStore() = default;
  virtual CloudZoneState zoneState() const = 0;
  virtual void setZoneState(const CloudZoneState& state) const = 0;
  // All in one write or none. The first outcome recorded for an attempt stays; a result of an
  // account generation that is over is dropped. accountFenced.
  virtual void recordSendResults(const std::vector<CloudSendResult>& results) const = 0;
};

// The SQL store of iCloud sync state in the library database: where every send, fetched
// version, quarantined and missing record stands. Operations that take a connection run inside
// the caller's read or write, so a caller combines them with its own SQL in one transaction;
// the others open one read or one write of their own. The store keeps no state besides its
// three fields and never deletes a file: operations that free pinned files return their paths
// for the caller to delete once its write has committed.
class CloudSyncStore final : public CloudGatewayStore {
 public:
  // Called at the durable steps of a recorded save or apply; a throw aborts the caller's write.
  using Boundary = std::function<void(std::string_view label)>;
  using Clock = std::function<Timestamp()>;
  // The library write of an apply, on the store's connection inside the same write.
  using LibraryWrite = std::function<void(Connection&)>;
  using Paths = std::vector<std::string>;

  // Attempt ids of blob-part uploads begin with it.
  static constexpr std::string_view blobAttemptPrefix = "blob-";

  // No boundary, the system clock.
  explicit CloudSyncStore(AppDatabase database);
  CloudSyncStore(AppDatabase database, Boundary boundary, Clock clock);

  const AppDatabase& database() const noexcept { return database_; }

  // ---- Codecs and names -------------------------------------------------------------------

  // A compact JSON array of strings; "[]" when a text is not UTF-8.
  static std::string encodeStringList(const std::vector<std::string>& list);
  // Lenient: NULL or anything but a JSON array of strings reads as the empty list.
  static std::vector<std::string> decodeStringList(std::optional<std::string_view> text);
  // Objects with sorted keys (field, path, sha256, size); "[]" when a text is not UTF-8.
  static std::string encodePinnedAssets(const std::vector<CloudPinnedAsset>& assets);
  // Lenient as the string lists: any element that is not a whole asset gives no assets.
  static std::vector<CloudPinnedAsset> decodePinnedAssets(std::optional<std::string_view> text);
  // "e.<type>.<id>" with both parts non-empty; the id may hold dots.
  static std::optional<CloudEntityRef> parseEntityRecordName(std::string_view name);
  // The list in order without `exclude` and without repeats, at most `limit` long.
  static std::vector<std::string> supersededList(const std::vector<std::string>& list,
                                                 std::size_t limit,
                                                 const std::optional<std::string>& exclude);
  // Letters, numbers (in the Unicode sense), "." and "-" stay, everything else becomes "_"; a
  // result that is empty or only dots becomes "_", so no component can name its folder or the
  // one above it.
  static std::string sanitizeFileComponent(std::string_view text);
  // Lowercase hexadecimal SHA-256 over the payload's digest, blob references, incarnations,
  // number and attempt chain; nullopt for a version without a payload.
  static std::optional<std::string> contentDigest(const CloudRemoteVersion& version);
  static std::string sha256Hex(std::string_view bytes);

  // ---- State row, binding, fence and engine state ----------------------------------------

  // 0 without a state row.
  static std::int64_t readGeneration(Connection& db);
  static SyncBackend readBackend(Connection& db);
  static bool readFenced(Connection& db);
  static void writeFenced(Connection& db);
  static void setFenced(Connection& db, bool value);
  static std::int64_t bumpGeneration(Connection& db);
  // Binds the library to iCloud and the account, or confirms the binding; the generation
  // after it. accountConflict, backendConflict.
  static std::int64_t bindAccount(Connection& db, const std::string& accountId,
                                  const std::string& containerId, const std::string& zoneName,
                                  const std::string& cloudUserHash);
  static void saveEngineState(Connection& db, std::int64_t accountGeneration,
                              const std::string& state);
  static void clearEngineState(Connection& db);

  SyncBackend readBackend() const;
  std::int64_t readGeneration() const;
  bool readFenced() const;
  void setFenced(bool value) const;
  std::int64_t bumpGeneration() const;
  void saveEngineState(std::int64_t accountGeneration, const std::string& state) const;
  void clearEngineState() const;
  std::int64_t bindAccount(const std::string& accountId, const std::string& containerId,
                           const std::string& zoneName, const std::string& cloudUserHash) const;
  std::optional<std::string> loadEngineState() const;

  // ---- Zone state and send results -----------------------------------------------------------

  // ck_state's zoneState and zoneRemovedReason: no row or an unknown text reads as unknown; a
  // removal without a known reason reads as deleted.
  static CloudZoneState readZoneState(Connection& connection);
  // Writes nothing when both texts equal the stored ones; otherwise stores them and starts a new
  // account generation, so that writes prepared under the old zone are refused.
  static void writeZoneState(Connection& connection, std::string_view zoneState,
                             std::optional<std::string_view> removalReason);

  CloudZoneState zoneState() const override;
  void setZoneState(const CloudZoneState& state) const override;
  // accountFenced, staleAccountGeneration; a later outcome for the same attempt is dropped.
  void recordSendResult(const std::string& attemptId, std::int64_t accountGeneration,
                        const CloudSaveOutcome& outcome) const;
  void recordSendResults(const std::vector<CloudSendResult>& results) const override;
  // (account generation, outcome); SyncDecodingError for an outcome that does not decode.
  static std::optional<std::pair<std::int64_t, CloudSaveOutcome>> readSendResult(
      Connection& db, const std::string& attemptId);
  std::optional<std::pair<std::int64_t, CloudSaveOutcome>> sendResult(
      const std::string& attemptId) const;
  void deleteSendResult(const std::string& attemptId) const;
  // Results of attempts no longer in flight: record sends at once, blob parts after 24 hours.
  std::int64_t pruneSendResults() const;

  // ---- Sends ------------------------------------------------------------------------------

  // Records a prepared send. entityFenced, staleAccountGeneration, accountFenced,
  // incarnationReused, entityPaused, inflightExists.
  static void insertInflight(Connection& db, const CloudInflight& send);
  void insertInflight(const CloudInflight& send) const;
  // unknownAttempt; for `sending` also entityFenced, accountFenced.
  static void setInflightState(Connection& db, const std::string& attemptId,
                               CloudInflight::State state);
  void setInflightState(const std::string& attemptId, CloudInflight::State state) const;
  // unknownAttempt, entityFenced, entityPaused, entityMergePending, staleAccountGeneration,
  // accountFenced, pairAdvanced.
  static void beginSending(Connection& db, const std::string& attemptId);
  void beginSending(const std::string& attemptId) const;
  // In one write: the sends refused for their own entity (entityFenced, entityPaused,
  // entityMergePending, pairAdvanced) stay as they were and come back with the reason, the
  // others become "sending"; any other refusal leaves every send as it was.
  std::map<std::string, CloudSyncStoreError::Kind> beginSending(
      const std::vector<std::string>& attemptIds) const;
  // Every "sending" send becomes "unknown"; the rows changed.
  std::int64_t markSendingUnknown() const;
  // Turns a saved send into the entity's base pair. accountFenced, staleAccountGeneration,
  // accountMismatch, entityFenced, or what the boundary throws.
  CloudSaveRecorded recordSaved(Connection& db, const std::string& attemptId,
                                const std::optional<CloudWriteGuard>& guard,
                                const std::string& systemFields) const;
  CloudSaveRecorded recordSaved(const std::string& attemptId,
                                const std::optional<CloudWriteGuard>& guard,
                                const std::string& systemFields) const;
  // (attempt id, system fields) of saves recorded together.
  using SavedSends = std::vector<std::pair<std::string, std::string>>;
  // In one write, in order: nullopt for a send whose entity is fenced, which stays as it was;
  // any other refusal, or a throw of the boundary, records none.
  std::vector<std::optional<CloudSaveRecorded>> recordSaved(const SavedSends& saves) const;
  static void abandonAttempt(Connection& db, const std::string& attemptId);
  // Every send of the entity, with its stored outcome.
  static void abandonSendsOf(Connection& db, const CloudEntityRef& entity);
  void abandonAttempt(const std::string& attemptId) const;
  // "SELECT * FROM ck_inflight " followed by `clause`, with `arguments` bound.
  static std::vector<CloudInflight> fetchInflight(Connection& db, std::string_view clause,
                                                  const std::vector<DatabaseValue>& arguments);
  std::optional<CloudInflight> inflight(const std::string& attemptId) const;
  static std::optional<CloudInflight> inflightForEntity(Connection& db,
                                                        const CloudEntityRef& entity);
  std::optional<CloudInflight> inflightForEntity(const CloudEntityRef& entity) const;
  static std::vector<CloudInflight> allInflight(Connection& db);
  std::vector<CloudInflight> allInflight() const;
  // By (preparedAt, attemptId).
  std::vector<std::string> inflightAttemptIds() const;

  // ---- Base pairs -------------------------------------------------------------------------

  static std::optional<CloudBasePair> basePair(Connection& db, const CloudEntityRef& entity);
  std::optional<CloudBasePair> basePair(const CloudEntityRef& entity) const;
  // The only writer of ck_record.
  static void upsertBasePair(Connection& db, const CloudBasePair& pair);
  static std::vector<CloudEntityRef> allRecordKeys(Connection& db);

  // ---- Fetched versions -------------------------------------------------------------------

  // accountFenced, staleAccountGeneration (when a generation is given), pinnedPathReused.
  CloudStoreRemoteOutcome storeRemote(Connection& db, std::optional<std::int64_t> accountGeneration,
                                      const CloudRemoteVersion& version,
                                      CloudDelivery delivery) const;
  CloudStoreRemoteOutcome storeRemote(std::optional<std::int64_t> accountGeneration,
                                      const CloudRemoteVersion& version,
                                      CloudDelivery delivery) const;
  static std::vector<CloudRemoteVersion> allRemote(Connection& db);
  std::vector<CloudRemoteVersion> allRemote() const;
  static std::optional<CloudRemoteVersion> remoteVersion(Connection& db,
                                                         const std::string& recordName);
  std::optional<CloudRemoteVersion> remoteVersion(const std::string& recordName) const;
  static bool hasRemote(Connection& db, const CloudEntityRef& entity);
  bool hasRemote(const CloudEntityRef& entity) const;
  // The blobs the stored versions still need, each once.
  std::set<std::string> waitingBlobHashes() const;
  void setRemoteWaiting(std::optional<CloudRemoteVersion::Waiting> waiting,
                        const std::string& recordName) const;
  // Runs `applyToLibrary`, makes the version the base pair and removes it from ck_remote; the
  // pinned paths no row references any more. staleAccountGeneration, accountFenced,
  // entityFenced, quarantineChanged, wouldRegressPair, or what the library write or the
  // boundary throws.
  Paths recordApplied(Connection& db, std::int64_t accountGeneration,
                      const CloudRemoteVersion& version, bool resolvingQuarantine,
                      const std::optional<std::string>& expectedRawFields,
                      const LibraryWrite& applyToLibrary, const std::string& ancestor) const;
  Paths recordApplied(std::int64_t accountGeneration, const CloudRemoteVersion& version,
                      bool resolvingQuarantine, const std::optional<std::string>& expectedRawFields,
                      const LibraryWrite& applyToLibrary, const std::string& ancestor) const;
  // Adopts the version as the base pair without a library write. accountFenced, entityFenced,
  // wouldRegressPair.
  static void dropRemote(Connection& db, const CloudRemoteVersion& version,
                         const std::string& ancestor);

  // Guarded changes of one stored version, matched on (recordName, inc, ver, sid): a version
  // replaced meanwhile is left alone. accountFenced, staleAccountGeneration.
  static void setWaitingFor(Connection& db, std::int64_t accountGeneration,
                            std::optional<CloudRemoteVersion::Waiting> waiting,
                            const CloudRemoteVersion& version);
  static Paths deleteRemoteRow(Connection& db, std::int64_t accountGeneration,
                               const CloudRemoteVersion& version);
  // Moves the stored version into quarantine with its payload file, if any, of `sealedSize`.
  Paths settleRemote(Connection& db, std::int64_t accountGeneration,
                     const CloudRemoteVersion& version, std::int64_t sealedSize,
                     const std::string& reason) const;
  // Releases the quarantine entry when its raw fields are exactly these.
  static Paths quarantinedFields(Connection& db, std::int64_t accountGeneration,
                                 const std::string& recordName, const std::string& rawFields);

  // ---- Quarantine and missing records -------------------------------------------------------

  // Reasons of a quarantine row that the person set aside: this computer's version goes out
  // over the record (as chosen, then once more after the folder's record changed again), or this
  // computer's text went into a note of its own and the record's entity sends nothing more.
  static constexpr std::string_view localVersionChosen = "local-version:chosen";
  static constexpr std::string_view localVersionResent = "local-version:resent";
  static constexpr std::string_view keptApart = "local-version:kept-apart";

  static bool isQuarantined(Connection& db, const CloudEntityRef& entity);
  // The person kept this computer's text apart from the entity's unreadable record.
  static bool isKeptApart(Connection& db, const CloudEntityRef& entity);
  // The reason of the record's row while the person has set it aside; nothing otherwise.
  static std::optional<std::string> setAsideReason(Connection& db, const std::string& recordName);
  std::optional<std::string> setAsideReason(const std::string& recordName) const;
  bool isQuarantined(const CloudEntityRef& entity) const;
  static std::set<std::string> quarantinedRecordNames(Connection& db);
  static std::optional<CloudQuarantineRow> quarantineRow(Connection& db,
                                                         const std::string& recordName);
  // accountFenced, staleAccountGeneration (when a generation is given), pinnedPathReused.
  Paths quarantineRecord(Connection& db, std::optional<std::int64_t> accountGeneration,
                         const CloudQuarantineRecord& record,
                         const std::vector<CloudPinnedAsset>& pinnedAssets) const;
  Paths quarantineRecord(std::optional<std::int64_t> accountGeneration,
                         const CloudQuarantineRecord& record,
                         const std::vector<CloudPinnedAsset>& pinnedAssets) const;
  static Paths upsertQuarantine(Connection& db, const CloudQuarantineRecord& record,
                                const std::vector<CloudPinnedAsset>& pinnedAssets,
                                Timestamp firstSeen);
  static std::vector<CloudQuarantineRow> allQuarantined(Connection& db);
  std::vector<CloudQuarantineRow> allQuarantined() const;
  static Paths ignoreQuarantined(Connection& db, const std::string& recordName);
  Paths ignoreQuarantined(const std::string& recordName) const;
  static Paths releaseQuarantine(Connection& db, const std::string& recordName);
  Paths releaseQuarantine(const std::string& recordName) const;
  static Paths releaseQuarantineOfEntity(Connection& db, const CloudEntityRef& entity);
  // pinnedPathReused with the first path another record references.
  static void requirePathsUnused(Connection& db, const Paths& paths, const std::string& recordName);
  // The given paths that no fetched version and no quarantine entry references, in order.
  static Paths unreferencedPaths(Connection& db, const Paths& paths);
  static bool isPathReferenced(Connection& db, const std::string& path);

  static std::optional<CloudMissingRow> missingRow(Connection& db, const CloudEntityRef& entity);
  std::optional<CloudMissingRow> missingRow(const CloudEntityRef& entity) const;
  static bool isMissing(Connection& db, const CloudEntityRef& entity);
  // accountFenced, staleAccountGeneration (when a generation is given), noBasePair.
  void recordMissing(Connection& db, std::optional<std::int64_t> accountGeneration,
                     const CloudEntityRef& entity, const std::string& reason) const;
  void recordMissing(std::optional<std::int64_t> accountGeneration, const CloudEntityRef& entity,
                     const std::string& reason) const;
  static std::vector<CloudMissingRow> allMissing(Connection& db);
  std::vector<CloudMissingRow> allMissing() const;
  void clearMissing(const CloudEntityRef& entity) const;
  // entityFenced, noBasePair, incarnationReused.
  CloudIncarnationPlan planIncarnation(const CloudEntityRef& entity,
                                       const std::string& newInc) const;
  // A prepared send that will create the record anew in another incarnation.
  static bool hasFreshIncarnationSend(Connection& db, const CloudEntityRef& entity);

 private:
  AppDatabase database_;
  Boundary boundary_;
  Clock clock_;
};

}  // namespace kivo
