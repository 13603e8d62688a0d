#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudkit/cloud_asset_pinner.h"
#include "cloudkit/cloud_record.h"
#include "cloudkit/cloud_record_codec.h"
#include "cloudkit/cloud_sync_store.h"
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

// What the store's answer to a fetched version means; the copies it left unneeded go.
CloudIntakeOutcome settleStoredVersion(const CloudStoreRemoteOutcome& answer,
                                       const CloudAssetPinner& pinner,
                                       const std::vector<std::string>& pins);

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
