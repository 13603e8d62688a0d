#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "clouddb/cloud_record.h"
#include "foundation/error.h"
#include "foundation/timestamp.h"

namespace kivo {

// The one state of iCloud sync that a person sees, with its sentence.
class CloudSyncState {
 public:
  enum class Kind {
    accountChanged,
    zoneRemoved,
    itemsMissingInCloud,
    offline,
    upToDate,
    itemsUnreadable,
    failed,
    off,
    notAvailableInThisBuild,
    signedOutOfICloud,
    restricted,
    waitingForICloud,
    waitingForKeychain,
    keychainUnavailable,
    needsRecoveryKey,
    recoveryNotSaved,
    needsNotePassword,
    quotaFull,
    syncing,
    paused,
    needsAppUpdate
  };

  // The account the library was synced with, by its hash.
  static CloudSyncState accountChanged(std::string previousHash);
  static CloudSyncState zoneRemoved(ZoneRemoval reason);
  static CloudSyncState itemsMissingInCloud(std::int64_t count);
  static CloudSyncState offline(std::optional<Timestamp> retryAt = std::nullopt);
  static CloudSyncState upToDate(std::optional<Timestamp> lastSync = std::nullopt);
  static CloudSyncState itemsUnreadable(std::int64_t count);
  // `kind` is a short key that selects the sentence.
  static CloudSyncState failed(std::string kind);
  // One of the cases without a value.
  static CloudSyncState of(Kind kind);

  Kind kind() const noexcept { return kind_; }
  const std::string& previousHash() const noexcept { return text_; }
  const std::string& failureKind() const noexcept { return text_; }
  ZoneRemoval reason() const noexcept { return reason_; }
  std::int64_t count() const noexcept { return count_; }
  const std::optional<Timestamp>& retryAt() const noexcept { return date_; }
  const std::optional<Timestamp>& lastSync() const noexcept { return date_; }

  // Same case and equal values; the unused members of a case stay at their defaults.
  bool operator==(const CloudSyncState&) const = default;

  // The sentence that describes the state.
  std::string message() const;
  // The short title of the state in the iCloud settings.
  std::string headline() const;
  // The sentence under the headline: the key problems have their own, the rest their message.
  std::string statusDetail() const;
  // The states shown in the attention colour: each needs the person or stops sync.
  bool needsAttention() const noexcept;

 private:
  explicit CloudSyncState(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  ZoneRemoval reason_ = ZoneRemoval::deleted;
  std::int64_t count_ = 0;
  std::optional<Timestamp> date_;
};

// A cloud database failure, sorted into what the error policy answers.
class CloudSyncError : public Error {
 public:
  enum class Kind {
    failed,
    offline,
    unauthenticated,
    quotaExceeded,
    limitExceeded,
    zoneNotFound,
    fenced
  };
  // Any failure none of the others covers, named by a short code.
  static CloudSyncError failed(std::string code);
  static CloudSyncError of(Kind kind);

  Kind kind() const noexcept { return kind_; }
  const std::string& code() const noexcept { return code_; }
  friend bool operator==(const CloudSyncError& a, const CloudSyncError& b) noexcept {
    return a.kind_ == b.kind_ && a.code_ == b.code_;
  }

 private:
  CloudSyncError(Kind kind, std::string code);
  Kind kind_;
  std::string code_;
};

// Key resolution stops a sync step until the person or the keyring acts; whoever catches it
// shows `state` instead of a failure.
class CloudKeyHold : public Error {
 public:
  explicit CloudKeyHold(CloudSyncState state) : Error(state.message()), state_(std::move(state)) {}
  const CloudSyncState& state() const noexcept { return state_; }
  friend bool operator==(const CloudKeyHold& a, const CloudKeyHold& b) {
    return a.state_ == b.state_;
  }

 private:
  CloudSyncState state_;
};

}  // namespace kivo
