#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clouddb/cloud_asset_pinner.h"
#include "clouddb/cloud_feed_sink.h"
#include "clouddb/cloud_sync_store.h"

namespace kivo {

struct CloudQuarantineSummary {
  std::int64_t needsAppUpdate = 0;
  std::int64_t unreadable = 0;
  std::int64_t ignored = 0;
  bool operator==(const CloudQuarantineSummary&) const = default;
};

struct CloudQuarantineRetryReport {
  std::vector<std::string> released;
  std::vector<std::string> stillQuarantined;
  bool operator==(const CloudQuarantineRetryReport&) const = default;
};

// The parked records that this build could not read: offered to the feed sink again, counted
// for the state a person sees, ignored on request. A record refused for its payload is offered
// again only once the application build changed (kept in ck_state.lastAppBuild).
class CloudQuarantine {
 public:
  // The sink must outlive the quarantine.
  CloudQuarantine(CloudSyncStore store, CloudAssetPinner pinner, CloudFeedSink& sink)
      : store_(std::move(store)), pinner_(std::move(pinner)), sink_(sink) {}

  // The store's and the sink's errors; after one nothing is written to ck_state.
  CloudQuarantineRetryReport retry(const std::optional<std::string>& appBuild) const;
  CloudQuarantineSummary summary() const;
  void ignore(const std::string& recordName) const;

  // Whether a reason asks for a newer application rather than naming damage.
  static bool needsAppUpdate(const std::string& reason) noexcept;

 private:
  CloudSyncStore store_;
  CloudAssetPinner pinner_;
  CloudFeedSink& sink_;
};

}  // namespace kivo
