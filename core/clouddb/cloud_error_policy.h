#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "clouddb/cloud_record.h"
#include "clouddb/cloud_sync_state.h"
#include "foundation/error.h"
#include "foundation/timestamp.h"
#include "sync/sync_retry_schedule.h"

namespace kivo {

// A libcurl transfer of sync that failed, with libcurl's code.
class CurlError : public Error {
 public:
  explicit CurlError(CURLcode code);
  CURLcode code() const noexcept { return code_; }

 private:
  CURLcode code_;
};

// Failures the sync steps raise that the error policy answers itself.
class CloudPolicyError : public Error {
 public:
  enum class Kind { quarantined, unsupportedRecordVersion, corruptAttachment };
  // `count` records were set aside.
  static CloudPolicyError quarantined(std::int64_t count);
  static CloudPolicyError of(Kind kind);
  Kind kind() const noexcept { return kind_; }
  std::int64_t count() const noexcept { return count_; }
  friend bool operator==(const CloudPolicyError& a, const CloudPolicyError& b) noexcept {
    return a.kind_ == b.kind_ && a.count_ == b.count_;
  }

 private:
  CloudPolicyError(Kind kind, std::int64_t count, std::string message)
      : Error(std::move(message)), kind_(kind), count_(count) {}
  Kind kind_;
  std::int64_t count_;
};

struct CloudErrorClass {
  enum class Kind {
    zoneRemoved,
    itemsUnreadable,
    failed,
    quotaFull,
    offline,
    unauthenticated,
    signedOut,
    restricted,
    needsAppUpdate,
    fenced
  };
  Kind kind = Kind::failed;
  ZoneRemoval reason = ZoneRemoval::deleted;  // zoneRemoved
  std::int64_t count = 0;                     // itemsUnreadable
  std::string failureKind;                    // failed

  static CloudErrorClass zoneRemoved(ZoneRemoval reason) {
    return {Kind::zoneRemoved, reason, 0, {}};
  }
  static CloudErrorClass itemsUnreadable(std::int64_t count) {
    return {Kind::itemsUnreadable, ZoneRemoval::deleted, count, {}};
  }
  static CloudErrorClass failed(std::string kind) {
    return {Kind::failed, ZoneRemoval::deleted, 0, std::move(kind)};
  }
  static CloudErrorClass of(Kind kind) { return {kind, ZoneRemoval::deleted, 0, {}}; }
  bool operator==(const CloudErrorClass&) const = default;
};

struct CloudErrorDecision {
  struct Retry {
    enum class Kind {
      // Try again after `seconds`.
      after,
      // Try again when the application becomes active, or after `seconds` at the latest.
      onForegroundOrEvery,
      // Only once the condition changed.
      none
    };
    Kind kind = Kind::none;
    double seconds = 0;

    static Retry after(double seconds) { return {Kind::after, seconds}; }
    static Retry onForegroundOrEvery(double seconds) {
      return {Kind::onForegroundOrEvery, seconds};
    }
    static Retry none() { return {}; }
    bool operator==(const Retry&) const = default;
  };

  CloudSyncState state = CloudSyncState::of(CloudSyncState::Kind::paused);
  Retry retry;
  // Local changes must not be published until the condition changes.
  bool uploadsBlocked = false;
  // Remote changes must not be fetched or applied until the condition changes.
  bool receivingBlocked = false;

  bool operator==(const CloudErrorDecision&) const = default;
};

// Where every failure of a sync step ends: a class, and from it the state to show, when to try
// again and what stops meanwhile. It owns the back-off of consecutive passing failures; the
// coordinator resets it after each completed cycle.
class CloudErrorPolicy {
 public:
  static constexpr double quotaRetryInterval = 21'600;

  using Now = std::function<Timestamp()>;
  // One spread factor per delay; by default uniform in 0.8...1.2.
  using Jitter = std::function<double()>;
  explicit CloudErrorPolicy(Now now = {}, Jitter jitter = {});

  SyncRetrySchedule schedule;

  static CloudErrorClass classify(const std::exception& error,
                                  const std::optional<CloudAccountState>& account = std::nullopt);
  // nullopt for an outcome that is no failure.
  static std::optional<CloudErrorClass> classifyOutcome(
      const CloudSaveOutcome& outcome,
      const std::optional<CloudAccountState>& account = std::nullopt);
  static std::optional<CloudErrorClass> classifyEvent(const CloudGatewayEvent& event);

  // Takes one back-off step for failed, offline and unauthenticated.
  CloudErrorDecision decision(const CloudErrorClass& errorClass);
  CloudErrorDecision decide(const std::exception& error,
                            const std::optional<CloudAccountState>& account = std::nullopt);
  std::optional<CloudErrorDecision> decideOutcome(
      const CloudSaveOutcome& outcome,
      const std::optional<CloudAccountState>& account = std::nullopt);

  void reset() noexcept { schedule.failures = 0; }
  // 2, 4, 8 ... 256, then 300 seconds, each times the jitter clamped to 0.8...1.2.
  double nextDelay();

 private:
  Now now_;
  Jitter jitter_;
};

}  // namespace kivo
