#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "clouddb/cloud_blob_cache.h"
#include "clouddb/cloud_blob_error.h"
#include "clouddb/cloud_blob_part_store.h"
#include "clouddb/cloud_gateway.h"
#include "clouddb/cloud_generation_fence.h"
#include "clouddb/cloud_record.h"
#include "clouddb/cloud_record_codec.h"
#include "clouddb/cloud_sync_store.h"
#include "clouddb/crash_point.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "foundation/timestamp.h"
#include "sync/sync_blob_transfer.h"

namespace kivo {

// The intervals of the part work, in seconds: how often a part's outcome is polled, how long a
// part may wait for it, and how often the cloud is asked meanwhile whether the part landed.
struct CloudBlobTiming {
  double pollInterval = 0.25;
  double outcomeTimeout = 600;
  double cloudLookupInterval = 60;
  bool operator==(const CloudBlobTiming&) const = default;
};

// The stop request of one blob's transfer, shared between the task that waits for it and the
// work that runs tracked by the fence on a thread of its own.
class CloudBlobCancel {
 public:
  void cancel() noexcept { source_.request_stop(); }
  bool cancelled() const noexcept { return source_.stop_requested(); }
  // Cancelled once the stop was requested.
  void check() const;
  // Sleeps, waking early (with Cancelled) when the stop is requested.
  void sleep(double seconds) const;
  std::stop_token token() const noexcept { return source_.get_token(); }

 private:
  std::stop_source source_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any woken_;
};

// The record names the blob transfer met, for diagnosis: parts found corrupt in the cloud (each
// once), parts saved and parts fetched with their assets. Safe from any thread.
class CloudBlobDiagnostics {
 public:
  std::vector<std::string> corrupt() const;
  std::vector<std::string> uploaded() const;
  std::vector<std::string> downloaded() const;
  void noteCorrupt(const std::string& name);
  void noteUploaded(const std::string& name);
  void noteDownloaded(const std::string& name);
  // Hashes of blobs whose download failed to verify twice and has not succeeded since: the
  // cycle shows them as unreadable items instead of being up to date.
  std::vector<std::string> unreadable() const;
  void noteUnreadable(const std::string& hash);
  void noteReadable(const std::string& hash);
  // Forgets the unreadable blobs that no stored version waits for any more (the version was
  // replaced or deleted, or came in another way); the ones that remain.
  std::vector<std::string> retainUnreadable(const std::set<std::string>& waiting);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> unreadable_;
  std::vector<std::string> corrupt_;
  std::vector<std::string> uploaded_;
  std::vector<std::string> downloaded_;
};

// What the publisher needs of the transfer: on return every listed blob is in the blob zone.
class CloudBlobUploading {
 public:
  virtual ~CloudBlobUploading() = default;
  virtual void upload(const std::vector<std::string>& hashes, std::stop_token stop = {}) = 0;
};

// Moves attachment blobs between the library and the blob zone as 1 to 8 BlobPart records of
// one part size, each checked by size and SHA-256 on both sides and the whole blob again after
// assembly. Uploads resume from the parts the cloud already holds, downloads from the whole
// parts already assembled, after a crash or a stop alike. One task per hash and direction,
// shared by every caller that asks meanwhile; two uploads at a time, the rest waiting oldest
// first; one download of a blob into one library at a time across the process. Every blob's
// work runs tracked by the generation fence, and `stop` cancels and waits for all of it.
//
// Errors: CloudBlobError, CloudSyncError, CloudSyncStoreError, CloudPolicyError
// corruptAttachment (a download that did not verify twice), SyncProtocolError invalidHash,
// CrashInjected, Cancelled, and the database's, the file system's and the gateway's errors.
class CloudDatabaseBlobTransfer final : public SyncBlobTransport, public CloudBlobUploading {
 public:
  static constexpr std::int64_t mebibyte = 1'048'576;
  static constexpr std::int64_t maxBlobBytes = CloudBlobCache::maxBlobBytes;
  static constexpr double verifiedForSeconds = 86'400;
  static constexpr double pruneAgeSeconds = 86'400;
  static constexpr std::string_view pinFolderName = "CloudGatewayPins";

  // The dependencies and settings of the part work; copied into every task.
  struct Worker {
    struct Layout {
      CloudBlobPlan plan;
      std::vector<std::string> shas;
      bool operator==(const Layout&) const = default;
    };

    AppDatabase database;
    AppPaths paths;
    CloudGateway* gateway = nullptr;
    CloudSyncStore store;
    CloudGenerationFence* fence = nullptr;
    std::function<void()> keyReadiness;
    std::int64_t partBytes = mebibyte;
    CloudBlobTiming timing;
    std::shared_ptr<CrashPoint> crash;
    std::function<Timestamp()> clock;
    std::function<std::int64_t()> freeBytes;
    CloudBlobCache cache;
    CloudBlobPartStore parts;
    std::shared_ptr<CloudBlobDiagnostics> diagnostics;
    // Where the gateway leaves fetched assets: the only place a part's asset is moved from.
    std::filesystem::path assetFolder;

    // Upload side.
    void uploadBlob(const std::string& hash, std::int64_t accountGeneration,
                    const CloudBlobCancel& cancel) const;
    // (relative path, byte size) from sync_blob_state.
    std::pair<std::string, std::int64_t> blobSource(const std::string& hash) const;
    bool partsStillVerified(const std::string& hash, std::int64_t byteSize) const;
    void uploadParts(const std::string& hash, const std::filesystem::path& source,
                     const Layout& layout, std::int64_t accountGeneration,
                     const CloudBlobCancel& cancel) const;
    void uploadPart(const std::string& hash, const std::filesystem::path& source,
                    const Layout& layout, std::int64_t part, std::int64_t accountGeneration,
                    const CloudBlobCancel& cancel) const;
    void awaitPartOutcome(const std::string& attemptId, const std::string& hash,
                          const Layout& layout, std::int64_t part, std::int64_t accountGeneration,
                          const CloudBlobCancel& cancel) const;

    // Download side.
    std::filesystem::path serialDownload(const std::string& hash, std::int64_t accountGeneration,
                                         const CloudBlobCancel& cancel) const;
    std::filesystem::path downloadBlob(const std::string& hash, std::int64_t accountGeneration,
                                       const CloudBlobCancel& cancel) const;
    std::optional<std::int64_t> recordedByteSize(const std::string& hash) const;
    std::filesystem::path downloadOnce(const std::string& hash, std::int64_t accountGeneration,
                                       const CloudBlobCancel& cancel) const;
    std::vector<Layout> findLayouts(const std::string& hash) const;
    std::filesystem::path assembleLayout(const std::string& hash, const Layout& layout,
                                         std::int64_t accountGeneration,
                                         const CloudBlobCancel& cancel) const;
    void downloadPart(const std::string& hash, const Layout& layout, std::int64_t part,
                      const std::filesystem::path& assembly, const CloudBlobCancel& cancel) const;
    void removeAssemblies(const std::string& hash) const;

    // The part sizes a blob may have been stored with: this transfer's and up to 3 MiB more.
    std::vector<std::int64_t> candidateSizes() const;
    void requireGeneration(std::int64_t accountGeneration) const;
    // Moves a fetched asset to `target` when it is a regular file in the asset folder.
    bool takeAsset(const std::filesystem::path& asset, const std::filesystem::path& target) const;
  };

  // The keys every look-up of parts asks for: never the asset.
  static const std::vector<std::string>& blobPartDesiredKeys();
  // The header of a fetched BlobPart record; nullopt for anything else. A record fetched without
  // its asset gives an empty asset path.
  static std::optional<CloudBlobPartHeader> partHeader(const CloudRecord& record);
  // At least 1 MiB, in whole MiB.
  static std::int64_t effectivePartBytes(std::int64_t partBytes) noexcept;

  struct Options {
    AppDatabase database;
    AppPaths paths;
    CloudGateway& gateway;
    CloudSyncStore store;
    CloudGenerationFence& fence;
    std::function<void()> keyReadiness;
    std::int64_t partBytes = 33'554'432;
    CloudBlobTiming timing;
    std::shared_ptr<CrashPoint> crash = CrashPoint::disabled();
    std::function<Timestamp()> clock;
    // Free space of the library volume; the blob cache's figure when absent.
    std::function<std::int64_t()> freeBytes;
    std::shared_ptr<CloudBlobDiagnostics> diagnostics;
    // The gateway's pin folder; "CloudGatewayPins" under the library root when empty.
    std::filesystem::path assetFolder;
  };

  explicit CloudDatabaseBlobTransfer(Options options);
  // Stops and waits for every task.
  ~CloudDatabaseBlobTransfer() override;
  CloudDatabaseBlobTransfer(const CloudDatabaseBlobTransfer&) = delete;
  CloudDatabaseBlobTransfer& operator=(const CloudDatabaseBlobTransfer&) = delete;

  const Worker& worker() const noexcept { return worker_; }
  const std::shared_ptr<CloudBlobDiagnostics>& diagnostics() const noexcept {
    return worker_.diagnostics;
  }

  // Distinct hashes in ascending order, each one shared task; every task is awaited and the
  // first failure in that order reported.
  void upload(const std::vector<std::string>& hashes, std::stop_token stop = {}) override;
  // "SyncDownloads/<hash>" holding exactly the blob's bytes.
  std::filesystem::path download(const std::string& hash, std::stop_token stop = {}) override;
  // Closes the transfer for good, cancels every task and waits for them.
  void stop();
  std::int64_t prune(Timestamp now, double maxAgeSeconds);

  // The upload slots, handed from a releasing upload straight to the oldest waiter.
  void acquire();
  void release();
  // Uploads waiting for a slot now.
  std::size_t waitingForSlot() const;

 private:
  struct Running;
  std::shared_ptr<Running> startOrJoin(std::map<std::string, std::shared_ptr<Running>>& map,
                                       const std::string& hash, bool upload);
  void finish(std::map<std::string, std::shared_ptr<Running>>& map, const std::string& hash,
              const std::shared_ptr<Running>& running);
  void sweepOnce();
  void runUpload(const std::string& hash, Running& running);
  std::filesystem::path runDownload(const std::string& hash, Running& running);

  Worker worker_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Running>> uploading_;
  std::map<std::string, std::shared_ptr<Running>> downloading_;
  std::int64_t freeSlots_ = 2;
  struct SlotWaiter {
    std::condition_variable granted;
    bool given = false;
  };
  std::deque<SlotWaiter*> waiters_;
  bool swept_ = false;
  bool closed_ = false;
  std::uint64_t nextId_ = 0;
};

}  // namespace kivo
