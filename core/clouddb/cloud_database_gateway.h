#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clouddb/cloud_gateway.h"
#include "clouddb/cloud_sync_state.h"
#include "clouddb/cloud_sync_store.h"
#include "foundation/serial_queue.h"
#include "foundation/timestamp.h"
#include "localcloud/local_cloud_database.h"

namespace kivo {

// The one rule that turns any failure into a CloudSyncError, and three narrower questions.
CloudSyncError cloudSyncError(const std::exception& error);
// How long the cloud database asked to wait, when it did.
std::optional<double> retryAfterSeconds(const std::exception& error);
// Whether the failure says the zone is gone.
bool isZoneGone(const std::exception& error);
bool isChangeTokenExpired(const std::exception& error);

// The gateway of one library over a cloud database, with the contract the coordinator expects of
// a gateway: two record zones, a subscription, change fetches with change tokens,
// per-record outcomes stored in the library, conflicts that carry the server's record, account
// changes, zone removals, rate limits and partial failures. An actor: its state is touched only
// under its mutex, announcements of the database are handled in order on its own queue, and
// `prepare`, `save`, `fetchChanges` and the zone deletions take its exclusive section in turn.
class CloudDatabaseGateway : public CloudGateway {
 public:
  static constexpr const char* subscriptionID = "KivoNotesDatabase";
  static constexpr const char* defaultZoneName = "KivoNotes";
  static constexpr std::size_t recordsPerRequest = 100;
  static constexpr std::int64_t batchByteLimit = 1'048'576;
  static constexpr std::int64_t batchAssetLimit = 134'217'728;
  static constexpr int fetchAttempts = 3;

  struct Options {
    std::string zoneName = defaultZoneName;
    // The engine state the library's store holds (the change token).
    std::optional<std::string> persistedState;
    // Receives readable copies of fetched assets ("CloudGatewayPins" under the library root).
    std::filesystem::path pinDirectory;
    std::int64_t maxBatchItems = 100;
    std::function<Timestamp()> clock;
  };

  CloudDatabaseGateway(CloudDatabase& database, CloudGatewayStore& store, Options options);
  ~CloudDatabaseGateway() override;

  CloudAccountState prepare() override;
  CloudAccountState accountState() noexcept override;
  void save(const std::vector<CloudSave>& saves) override;
  void fetchChanges(CloudChangeSink& sink) override;
  std::map<std::string, CloudRecord> fetchRecords(
      const std::vector<std::string>& recordNames,
      const std::optional<std::vector<std::string>>& desiredKeys) override;
  void deleteRecords(const std::vector<std::string>& recordNames) override;
  void deleteZones() override;
  void resetZones(const std::string& expectedUserHash) override;
  std::int64_t remainingRecordCount() override;
  CloudGatewayEventStream& events() override { return events_; }
  // Stops the database work running now; the operation ends with Cancelled.
  void cancelOperations();

  // The exclusive section, first come first served.
  void acquire();
  void release();
  // Remembers the wait the failure asks for; later waits overwrite, nothing clears it.
  void noteRateLimit(const std::exception& error);
  std::optional<Timestamp> rateLimitedUntil() const;
  bool fenced() const;
  std::optional<CloudAccountState> lastKnownAccount() const;
  std::optional<std::string> persistedState() const;
  std::int64_t effectiveBatchItems() const;
  // Fetched records that did not map into a record and were left out.
  std::int64_t skippedRecords() const;
  const std::string& zoneName() const noexcept { return zoneName_; }
  const std::string& blobZoneName() const noexcept { return blobZoneName_; }

 protected:
  // Starts listening to the database's announcements; the subclass calls it once it is built.
  void startWatching();
  // Ends the listening before the database goes away.
  void stopWatching();

 private:
  struct Pending;
  struct KnownZone {
    std::int64_t epoch = 0;
    bool deleted = false;
    std::int64_t sequence = 0;
  };

  Timestamp now() const;
  bool isRateLimited() const;
  // Stores the outcomes in one write, or each on its own when that fails; false when one was not
  // stored (it is then held in memory).
  bool storeOutcomes(const std::vector<CloudSendResult>& results);
  // False when the store refused them for a reason other than a fenced account.
  bool storeTogether(const std::vector<CloudSendResult>& results);
  void storeAll(const std::vector<CloudSave>& saves, const CloudSaveOutcome& outcome);
  // Stores again the outcomes held in memory; true when none is left.
  bool flushOutcomes();
  bool hasUnstoredOutcome(const std::set<std::string>& attemptIds) const;
  void sendBatches(std::vector<Pending>& pending, std::int64_t generation, bool& storeFailed);
  CloudSaveOutcome outcomeOf(const LocalCloudWriteResult& result, const CloudSave& save);
  std::optional<CloudRecord> cloudRecord(const LocalCloudRecord& stored,
                                         const std::optional<std::vector<std::string>>& keys);
  std::filesystem::path pinAsset(const std::string& hash);
  std::string zoneOf(std::string_view recordName) const;
  void removeZones(bool requireExisting);
  void noteZoneRemoved(ZoneRemoval reason);
  // The same for a zone the database reported gone, with the reason it gives for `zone`.
  void noteZoneGone(const std::string& zone);
  // Whether one of the two zones is deleted or missing in the database now; under commitMutex_.
  bool zonesStillGone();
  void noteAccountChange(const CloudAccountState& state);
  // Compares the database with what this gateway last saw and raises the events.
  void refreshFromDatabase();
  void noteOwnSequences(const std::string& zone, const std::vector<std::int64_t>& sequences);

  CloudDatabase& database_;
  CloudGatewayStore& store_;
  const std::string zoneName_;
  const std::string blobZoneName_;
  const std::filesystem::path pinDirectory_;
  const std::int64_t maxBatchItems_;
  std::function<Timestamp()> clock_;
  CloudGatewayEventStream events_;

  mutable std::mutex mutex_;
  std::optional<std::string> persistedState_;
  bool fenced_ = false;
  std::int64_t generation_ = 0;
  std::optional<CloudAccountState> lastKnownAccount_;
  std::optional<Timestamp> rateLimitedUntil_;
  std::int64_t effectiveBatchItems_;
  std::int64_t skippedRecords_ = 0;
  // Outcomes the store did not take, with their saves, in order.
  std::vector<CloudSendResult> held_;

  // The database as this gateway last saw it, to tell other users' changes from its own.
  std::optional<LocalCloudAccount> knownAccount_;
  std::map<std::string, KnownZone> knownZones_;
  std::map<std::string, std::set<std::int64_t>> ownSequences_;

  // Held across a commit of this gateway and the noting of its sequences, and by the handling
  // of announcements, so that an announcement of our own commit is not taken for another's.
  std::mutex commitMutex_;
  std::mutex sectionMutex_;
  std::condition_variable sectionReady_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;

  // Last members: the watcher posts onto the queue, so both go first.
  std::unique_ptr<SerialQueue> queue_;
  ObservationToken watch_;
};

// One library's gateway over the cloud folder: opens its own LocalCloudDatabase and turns the
// folder's announcements (another process's commit, an account row change, a zone deletion)
// into events.
class LocalCloudGateway final : public CloudDatabaseGateway {
 public:
  // LocalCloudError when the folder cannot be opened.
  LocalCloudGateway(const std::filesystem::path& folder, CloudGatewayStore& store, Options options);
  ~LocalCloudGateway() override;
  LocalCloudDatabase& database() noexcept { return *database_; }

 private:
  LocalCloudGateway(std::unique_ptr<LocalCloudDatabase> database, CloudGatewayStore& store,
                    Options options);
  std::unique_ptr<LocalCloudDatabase> database_;
};

}  // namespace kivo
