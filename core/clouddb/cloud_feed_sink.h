#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "clouddb/cloud_asset_pinner.h"
#include "clouddb/cloud_gateway.h"
#include "clouddb/cloud_record_codec.h"
#include "clouddb/cloud_remote_intake.h"
#include "clouddb/cloud_sync_store.h"
#include "clouddb/crash_point.h"
#include "foundation/error.h"

namespace kivo {

class CloudSinkError : public Error {
 public:
  enum class Kind {
    // The engine state was offered after a failed batch.
    stateWithheld,
    // A full refetch was begun while the zone is recorded as removed.
    zoneRemoved
  };
  explicit CloudSinkError(Kind kind);
  Kind kind() const noexcept { return kind_; }
  friend bool operator==(const CloudSinkError& a, const CloudSinkError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

// The receiving end of a change fetch. Every fetched entity record becomes a pending version or
// a quarantine row, written under the account generation the sink read so that nothing fetched
// under an old account lands under a new one; deletions and entities a full refetch no longer
// returns become missing rows; the engine state is saved only when every batch before it was
// taken in. Safe to call from any thread; the lock guards only the three flags.
class CloudFeedSink final : public CloudChangeSink, public CloudRemoteIntake {
 public:
  using Generation = std::function<std::int64_t()>;
  using Clock = std::function<Timestamp()>;
  using Decode = std::function<CloudDecodedRecord(const CloudRecord&)>;
  using OnKeyBundle = std::function<void(const CloudKeyBundleHeader&)>;
  using OnUnreadableKeyBundle = std::function<void()>;

  // Without `generation`, each write reads the store's current one; without `decode`,
  // decodeRecord.
  CloudFeedSink(CloudSyncStore store, CloudAssetPinner pinner, std::shared_ptr<CrashPoint> crash,
                Generation generation, Clock clock, Decode decode, OnKeyBundle onKeyBundle,
                OnUnreadableKeyBundle onUnreadableKeyBundle);

  // ---- CloudChangeSink --------------------------------------------------------------------
  void receive(const std::vector<CloudRecord>& records,
               const std::vector<std::string>& deletedRecordNames) override;
  // CloudSinkError stateWithheld after a failed batch.
  void saveState(const std::string& engineState) override;
  // CloudSinkError zoneRemoved.
  void beginFullRefetch() override;
  void finishFullRefetch() override;
  // While sync waits to be switched on anew with no position saved.
  bool startsOver() const override;

  // ---- CloudRemoteIntake ------------------------------------------------------------------
  CloudIntakeOutcome intake(const CloudRecord& record, bool fullRefetch) override;

  // Offers a quarantined record again: true when it left quarantine (stored as a pending
  // version, or found to need nothing), false when it stays. pinMismatch when a pinned copy is
  // missing or changed.
  bool retryQuarantined(const CloudQuarantineRow& row,
                        const std::vector<CloudPinnedAsset>& pinnedAssets);

  // The codec's reader of the record's type after its version check; CloudRecordRejection.
  static CloudDecodedRecord decodeRecord(const CloudRecord& record);
  // The quarantine form: asset fields as "asset:" and the file's digest from `digests` by field,
  // so neither a path nor a fetch's file name reaches the database.
  static std::string rawFields(const CloudRecord& record,
                               const std::map<std::string, std::string>& digests);

  const CloudAssetPinner& pinner() const noexcept { return pinner_; }

 private:
  CloudIntakeOutcome intakeEntity(const CloudRecord& record, const CloudEntityHeader& header,
                                  bool fullRefetch, std::int64_t generation);
  CloudIntakeOutcome quarantine(const CloudRecord& record, const std::string& reason,
                                std::int64_t generation);
  void recordDeletion(const std::string& recordName);
  bool release(std::int64_t generation, const CloudQuarantineRow& row);
  std::int64_t currentGeneration() const;

  CloudSyncStore store_;
  CloudAssetPinner pinner_;
  std::shared_ptr<CrashPoint> crash_;
  Generation generation_;
  Clock clock_;
  Decode decode_;
  OnKeyBundle onKeyBundle_;
  OnUnreadableKeyBundle onUnreadableKeyBundle_;

  std::mutex mutex_;
  bool full_ = false;
  std::set<std::string> delivered_;
  bool withheld_ = false;
};

}  // namespace kivo
