#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clouddb/cloud_asset_pinner.h"
#include "clouddb/cloud_record.h"
#include "clouddb/cloud_record_codec.h"
#include "clouddb/cloud_sync_store.h"
#include "foundation/timestamp.h"

namespace kivo {

// What became of one fetched record.
enum class CloudIntakeOutcome {
  stored,
  echo,
  ignoredStale,
  ignoredSupersededIncarnation,
  quarantined
};
std::string_view cloudIntakeOutcomeName(CloudIntakeOutcome outcome) noexcept;

// Takes one fetched record in: a pending version in ck_remote, a quarantine row, or nothing
// when the library already holds it. Nothing is applied here.
class CloudRemoteIntake {
 public:
  virtual ~CloudRemoteIntake() = default;
  virtual CloudIntakeOutcome intake(const CloudRecord& record, bool fullRefetch) = 0;

  // The record's "v" when it is an integer.
  static std::optional<std::int64_t> versionValue(const CloudRecord& record);
  // The pending version of an entity record; the payload's place comes from the caller.
  static CloudRemoteVersion versionOf(const CloudRecord& record, const CloudEntityHeader& header,
                                      Timestamp receivedAt);
  static CloudDelivery deliveryOf(bool fullRefetch) noexcept {
    return fullRefetch ? CloudDelivery::fullRefetch : CloudDelivery::incremental;
  }

  // Pins an entity's payload asset into its version; pinMismatch when the record has none.
  static void pinPayload(const CloudAssetPinner& pinner, const CloudRecord& record,
                         const CloudEntityHeader& header, CloudRemoteVersion& version);
  // Stores the version with its raw fields. A failed write leaves none of its pins (an injected
  // crash leaves them to the sweep); pins the store's answer made unneeded go.
  static CloudIntakeOutcome storePinned(const CloudSyncStore& store, const CloudAssetPinner& pinner,
                                        const CloudRecord& record,
                                        std::optional<std::int64_t> generation,
                                        CloudRemoteVersion version, CloudDelivery delivery);
  // Pins the record's assets and parks it in quarantine under `reason`, with the same cleanup.
  static CloudIntakeOutcome quarantinePinned(const CloudSyncStore& store,
                                             const CloudAssetPinner& pinner,
                                             const CloudRecord& record,
                                             std::optional<std::int64_t> generation,
                                             std::string reason);
};

// The intake without fetch bookkeeping and without an account-generation guard.
class CloudBasicRemoteIntake final : public CloudRemoteIntake {
 public:
  CloudBasicRemoteIntake(CloudSyncStore store, std::filesystem::path pinDirectory,
                         std::function<Timestamp()> clock,
                         CloudAssetPinner::SyncDirectory syncDirectory = {});

  // CloudIntakeError notAnEntity for a readable blob part or key bundle record,
  // missingSystemFields, pinMismatch; the pinner's and the store's errors unchanged.
  CloudIntakeOutcome intake(const CloudRecord& record, bool fullRefetch) override;

 private:
  CloudSyncStore store_;
  CloudAssetPinner pinner_;
  std::function<Timestamp()> clock_;
};

}  // namespace kivo
