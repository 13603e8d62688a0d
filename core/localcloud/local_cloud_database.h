#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/observation_token.h"
#include "foundation/error.h"

namespace kivo {

class Connection;

// What the cloud folder refused or failed at; the gateway turns each kind into its outcome.
class LocalCloudError : public Error {
 public:
  enum class Kind {
    // The account is not `available`.
    accountUnavailable,
    zoneDeleted,
    // A change token of an older zone epoch.
    tokenExpired,
    quotaExceeded,
    limitExceeded,
    // The limits row asks to wait (`retryAfterSeconds`), or another process held the lock for
    // longer than the busy timeout.
    retryLater,
    assetNotAvailable,
    database,
    io,
    // Opening: the folder cannot hold a cloud database.
    unusableFolder,
    newerVersion,
    notLocalDisk
  };
  LocalCloudError(Kind kind, std::string message, double retryAfterSeconds = 0);
  Kind kind() const noexcept { return kind_; }
  // `retryLater` from the limits row: how long to wait.
  double retryAfterSeconds() const noexcept { return retryAfterSeconds_; }

 private:
  Kind kind_;
  double retryAfterSeconds_;
};

enum class LocalCloudAccountStatus { available, noAccount, restricted, temporarilyUnavailable };
std::string_view localCloudAccountStatusName(LocalCloudAccountStatus status) noexcept;
std::optional<LocalCloudAccountStatus> localCloudAccountStatus(std::string_view name) noexcept;

struct LocalCloudAccount {
  LocalCloudAccountStatus status = LocalCloudAccountStatus::available;
  std::string userRecordName;
  bool operator==(const LocalCloudAccount&) const = default;
};

struct LocalCloudZone {
  std::string name;
  // Rises each time the zone is created again, so change tokens of before are expired.
  std::int64_t epoch = 0;
  bool deleted = false;
  // The raw reason of a deletion, as it was given.
  std::string removalReason;
  // The last change sequence of the zone.
  std::int64_t sequence = 0;
  bool operator==(const LocalCloudZone&) const = default;
};

// One stored record. Its fields are the JSON form of a record's fields, asset values naming the
// asset file as "asset:" and its hash; the database reads only those names.
struct LocalCloudRecord {
  std::string zone;
  std::string name;
  std::string type;
  std::string fields;
  std::vector<std::string> assets;
  std::string tag;
  std::int64_t sequence = 0;
  bool operator==(const LocalCloudRecord&) const = default;
};

// One change of a zone since a sequence: a record as it is now, or a deletion.
struct LocalCloudChange {
  bool deleted = false;
  // A deletion carries only zone, name and sequence.
  LocalCloudRecord record;
};

struct LocalCloudChanges {
  std::int64_t epoch = 0;
  std::vector<LocalCloudChange> changes;
  // The sequence to ask from next time.
  std::int64_t sequence = 0;
};

// Zero means no limit (no wait for `retryAfterUntil`, milliseconds since 1970).
struct LocalCloudLimits {
  std::int64_t quotaBytes = 0;
  std::int64_t batchItems = 0;
  std::int64_t batchBytes = 0;
  std::int64_t retryAfterUntil = 0;
  bool operator==(const LocalCloudLimits&) const = default;
};

// One record to write. Without `expectedTag` the record must not exist yet.
struct LocalCloudWrite {
  std::string zone;
  std::string name;
  std::string type;
  std::string fields;
  // Hashes of asset files stored before with `putAsset`.
  std::vector<std::string> assets;
  std::optional<std::string> expectedTag;
};

struct LocalCloudWriteResult {
  enum class Kind {
    saved,
    // The record's tag is not the expected one, or it exists and none was expected.
    conflict,
    // A tag was expected and the record is gone.
    unknownItem,
    zoneNotFound,
    quotaExceeded,
    limitExceeded,
    assetNotAvailable
  };
  Kind kind = Kind::saved;
  // `saved`: the stored record with its new tag.
  // `conflict`: the server's record as it stands.
  std::optional<LocalCloudRecord> record;
};

// A cloud database as a gateway sees it: the folder below, or the in-memory double of the tests.
// Every operation may throw LocalCloudError; one that was stopped by `interrupt` throws
// Cancelled.
class CloudDatabase {
 public:
  virtual ~CloudDatabase() = default;
  virtual LocalCloudAccount account() = 0;
  virtual void setAccount(const LocalCloudAccount& account) = 0;
  virtual LocalCloudLimits limits() = 0;
  virtual void setLimits(const LocalCloudLimits& limits) = 0;
  virtual std::vector<LocalCloudZone> zones() = 0;
  // Creates the zones that are missing and those deleted (in a new epoch); `accountUnavailable`.
  virtual void createZones(const std::vector<std::string>& names) = 0;
  // Deletes the zone's records and tombstones and marks it deleted with the raw reason.
  // `accountUnavailable`.
  virtual void deleteZone(const std::string& name, const std::string& reason) = 0;
  // How many records the zone holds, whatever its state says.
  virtual std::int64_t recordCount(const std::string& zone) = 0;
  // Stores the subscription when it is missing.
  virtual void ensureSubscription(const std::string& id) = 0;
  virtual std::vector<std::string> subscriptions() = 0;
  // Stores a copy of the file under its SHA-256 unless one is there; gives the hash.
  // `assetNotAvailable` for a file that cannot be read.
  virtual std::string putAsset(const std::filesystem::path& file) = 0;
  // Copies the stored asset to `target` (a new file of mode 0600). `assetNotAvailable` when the
  // hash is malformed or the asset is gone.
  virtual void copyAsset(const std::string& hash, const std::filesystem::path& target) = 0;
  // Writes the records in one transaction; one result per write, in order. The whole batch is
  // refused with `limitExceeded` when it holds more items or bytes than the limits allow, and
  // with `accountUnavailable`, `retryLater` (the limits row's wait), `database`.
  virtual std::vector<LocalCloudWriteResult> write(const std::vector<LocalCloudWrite>& writes,
                                                   std::int64_t nowMillis) = 0;
  // Deletes the records that exist; the change sequences used. `accountUnavailable`,
  // `zoneDeleted`.
  virtual std::vector<std::int64_t> deleteRecords(const std::string& zone,
                                                  const std::vector<std::string>& names) = 0;
  // The records of those names that exist. `accountUnavailable`, `zoneDeleted`.
  virtual std::map<std::string, LocalCloudRecord> records(
      const std::string& zone, const std::vector<std::string>& names) = 0;
  // Changes after `sequence` of the zone in `epoch`, in change order, from one snapshot. A full
  // fetch (`epoch` 0) gives the records only. `tokenExpired` for another epoch, `zoneDeleted`,
  // `accountUnavailable`.
  virtual LocalCloudChanges changes(const std::string& zone, std::int64_t epoch,
                                    std::int64_t sequence) = 0;
  // Calls `handler` whenever something was committed, by any of the database's users; on a
  // thread that must not be kept waiting.
  virtual ObservationToken observe(std::function<void()> handler) = 0;
  // Stops the operations running now: they throw Cancelled.
  virtual void interrupt() = 0;
};

// The cloud database in a folder that several libraries of this computer open at once, each
// process with its own instance: "cloud.sqlite" with the account, zones, records, tombstones,
// subscription and limits; "Assets/<sha256>", written once and read-only afterwards; and
// "changes", touched after every commit so that the other processes look again. Knows nothing
// of notes or keys. Every operation is one access to "cloud.sqlite" under the instance's mutex.
class LocalCloudDatabase final : public CloudDatabase {
 public:
  // The largest non-asset fields of one record.
  static constexpr std::int64_t maxRecordFieldBytes = 1'048'576;
  static constexpr std::int64_t schemaVersion = 1;

  // Opens the folder, creating it (mode 0700) and its database when missing. LocalCloudError
  // `unusableFolder`, `newerVersion`, `notLocalDisk`, `database`, `io`; nothing is written when
  // the folder is refused.
  static std::unique_ptr<LocalCloudDatabase> open(const std::filesystem::path& folder);
  ~LocalCloudDatabase();

  const std::filesystem::path& folder() const noexcept { return folder_; }
  // Whether a file system of this `statfs` type is a disk of this computer (not NFS, SMB/CIFS
  // or FUSE, where SQLite's locking is not safe).
  static bool isLocalFileSystem(std::int64_t statfsType) noexcept;
  // The 64 lower-case hexadecimal digits of a SHA-256; nothing else names a file here.
  static bool isAssetHash(std::string_view text) noexcept;

  // How many record requests (writes, deletions, fetches of records or changes) this instance
  // made of "cloud.sqlite".
  std::int64_t requestCount() const;

  LocalCloudAccount account() override;
  void setAccount(const LocalCloudAccount& account) override;
  LocalCloudLimits limits() override;
  void setLimits(const LocalCloudLimits& limits) override;
  std::vector<LocalCloudZone> zones() override;
  std::optional<LocalCloudZone> zone(const std::string& name);
  void createZones(const std::vector<std::string>& names) override;
  void deleteZone(const std::string& name, const std::string& reason) override;
  std::int64_t recordCount(const std::string& zone) override;
  void ensureSubscription(const std::string& id) override;
  std::vector<std::string> subscriptions() override;
  std::string putAsset(const std::filesystem::path& file) override;
  void copyAsset(const std::string& hash, const std::filesystem::path& target) override;
  // The stored asset's path; `assetNotAvailable` when the hash is malformed or the file is gone.
  std::filesystem::path assetPath(const std::string& hash) const;
  std::vector<LocalCloudWriteResult> write(const std::vector<LocalCloudWrite>& writes,
                                           std::int64_t nowMillis) override;
  std::vector<std::int64_t> deleteRecords(const std::string& zone,
                                          const std::vector<std::string>& names) override;
  std::map<std::string, LocalCloudRecord> records(const std::string& zone,
                                                  const std::vector<std::string>& names) override;
  // Every record of the zone in change order, for inspection.
  std::vector<LocalCloudRecord> allRecords(const std::string& zone);
  LocalCloudChanges changes(const std::string& zone, std::int64_t epoch,
                            std::int64_t sequence) override;
  // "changes" is touched after every commit; every process's instances watch it with inotify.
  ObservationToken observe(std::function<void()> handler) override;
  // sqlite3_interrupt: the statement running now, if any, ends with Cancelled.
  void interrupt() override;

  // Flips one byte of one field's stored value (text, bytes, integer or the asset's bytes) as a
  // new change of the record, for tests that need a damaged record. False when there is no such record or field.
  bool tamper(const std::string& zone, const std::string& name, const std::string& field);

 private:
  LocalCloudDatabase(std::filesystem::path folder, std::unique_ptr<Connection> connection);
  // One access to "cloud.sqlite"; `request` counts it as a record request.
  template <class F>
  auto access(F&& body, bool request = false);
  // Touches "changes" after a commit of this instance.
  void announce() const;
  void requireAccount(Connection& db);

  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  std::int64_t requests_ = 0;
};

}  // namespace kivo
