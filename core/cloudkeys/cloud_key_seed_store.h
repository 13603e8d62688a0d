#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cloudkeys/cloud_key_bundle.h"
#include "cloudkeys/cloud_key_error.h"
#include "cloudkeys/keyring_availability.h"
#include "foundation/timestamp.h"

namespace kivo {

// The services of the four keyring item kinds.
struct CloudKeyNames {
  CloudKeyNames() = delete;
  static constexpr std::string_view seedService = "cloudsync.account-seed.v1";
  static constexpr std::string_view pendingService = "cloudsync.pending-key-creation.v1";
  static constexpr std::string_view revisionMarkService = "cloudsync.revision-mark.v1";
  static constexpr std::string_view probeService = "cloudsync.keychain-probe.v1";
  // The pending item's account is this followed by the store's namespace.
  static constexpr std::string_view pendingAccountPrefix = "pending.";
  static constexpr std::string_view probeAccountPrefix = "probe.";
};

// A key creation in progress, kept as one keyring item of this computer so that a stop at any
// moment is finished or undone by the next call. Its text form never shows the seed.
struct PendingKeyCreation {
  std::string accountId;
  // The new account seed (the master key's 32 bytes).
  std::string seed;
  CloudKeyBundle bundle;
  CloudRecoveryState recovery = CloudRecoveryState::none;
  // Kept to the microsecond, which its JSON form carries exactly.
  Timestamp startedAt;
  bool bundleCreated = false;
  std::optional<std::string> lostTo;

  // Every field; the seeds in constant time.
  friend bool operator==(const PendingKeyCreation& a, const PendingKeyCreation& b) noexcept;

  // {"accountId", "seed" (Base64), "bundle", "recovery", "startedAt" (seconds since
  // 2001-01-01 UTC), "bundleCreated", "lostTo" (left out when absent)}.
  nlohmann::json toJSON() const;
  // "lostTo" may be missing or null; everything else is required. SyncDecodingError.
  static PendingKeyCreation fromJSON(const nlohmann::json& json);
  // "PendingKeyCreation(accountId: …, seed: <redacted>, rev: …, recovery: …, bundleCreated: …,
  // lostTo: …)".
  std::string description() const;

  static double secondsSince2001(Timestamp time) noexcept;
  static Timestamp fromSecondsSince2001(double seconds) noexcept;
};

// The keyring store of account seeds (shared by every library of the user), the pending key
// creation of one library (namespace) and this computer's revision marks. Every operation
// blocks on the keyring and throws CloudKeySeedStoreError.
class CloudKeySeedStore {
 public:
  virtual ~CloudKeySeedStore() = default;

  virtual std::string nameSpace() const = 0;
  virtual std::optional<std::string> seed(const std::string& accountId) = 0;
  // The same bytes again succeed; other bytes are seedConflict and the stored seed stays.
  virtual void saveSeed(std::string_view seed, const std::string& accountId) = 0;
  // The seed and this computer's mark of the account; absent ones are no error.
  virtual void removeSeed(const std::string& accountId) = 0;
  virtual std::optional<PendingKeyCreation> pendingCreation() = 0;
  // Adds the item; an equal stored one counts as success, another is pendingConflict.
  virtual void savePendingCreation(const PendingKeyCreation& record) = 0;
  virtual void removePendingCreation() = 0;
  // Replaces the item only while it equals `expected`; pendingConflict otherwise.
  virtual void updatePendingCreation(const PendingKeyCreation& expected,
                                     const PendingKeyCreation& replacement) = 0;
  virtual std::optional<std::int64_t> revisionMark(const std::string& accountId) = 0;
  // Only raises the mark.
  virtual void saveRevisionMark(std::int64_t revision, const std::string& accountId) = 0;
  // This computer's mark alone; the seed stays.
  virtual void forget(const std::string& accountId) = 0;
};

// Whether the keyring takes, keeps and gives back a synchronizable item now. Never throws.
class CloudKeyringProbe {
 public:
  virtual ~CloudKeyringProbe() = default;
  virtual KeyringAvailability probe() = 0;
};

// The revision mark's text: an optional sign and decimal digits, nothing else, within 64 bits.
std::optional<std::int64_t> parseRevisionMark(std::string_view text) noexcept;

}  // namespace kivo
