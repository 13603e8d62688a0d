#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "clouddb/cloud_record.h"
#include "crypto/aes_gcm.h"
#include "crypto/symmetric_key.h"
#include "sync/account_keys.h"
#include "sync/recovery_key.h"

namespace kivo {

class CloudKeySeedStore;

// Whether the user kept the recovery words of the account, as this device knows it.
enum class CloudRecoveryState { none, pending, saved, acknowledgedSkip };

std::string_view cloudRecoveryStateText(CloudRecoveryState state) noexcept;
// Exactly the four raw texts, case-sensitive.
std::optional<CloudRecoveryState> cloudRecoveryState(std::string_view text) noexcept;

// Secret bytes compared without stopping at the first difference.
struct CloudKeyConstantTime {
  CloudKeyConstantTime() = delete;
  // False at once for different lengths; otherwise every byte is compared.
  static bool equal(std::string_view a, std::string_view b) noexcept;
};

struct CloudKeyBundle;

// What a bundle gives to keys that open it.
struct CloudKeyBundleOpened {
  AccountKeys keys;
  CloudRecoveryState recovery = CloudRecoveryState::none;
};

// The account's envelope in the one KeyBundle record, with a canary that only the account's
// vault key seals or opens. It binds the account, the revision and every envelope field, and
// records whether the recovery words were saved.
struct CloudKeyBundle {
  std::string accountId;
  std::int64_t rev = 0;
  AccountKeyEnvelope envelope;
  // base64url without padding of the sealed canary.
  std::string canary;

  bool operator==(const CloudKeyBundle&) const = default;

  // The keys' account, the given revision and envelope, and a fresh canary.
  static CloudKeyBundle make(const AccountKeys& keys, std::int64_t revision,
                             const AccountKeyEnvelope& envelope, CloudRecoveryState recovery);
  // The account seed (the master key's 32 bytes) opened against the bundle. keyMismatch for
  // any failure.
  static CloudKeyBundleOpened openWithSeed(const CloudKeyBundle& bundle, std::string_view seed);
  // The recovery state of a bundle that opens to exactly these keys; keyMismatch otherwise.
  static CloudRecoveryState verifyKeys(const CloudKeyBundle& bundle, const AccountKeys& keys);
  // The recovery key opens the envelope into exactly these keys; keyMismatch otherwise.
  static void verifyRecoveryKey(const AccountKeyEnvelope& envelope, const RecoveryKey& recoveryKey,
                                const AccountKeys& keys);

  // The revision mark read from `seeds` for the bundle's account (its errors pass on), after
  // checkRevisionMark accepted the bundle against it.
  static std::optional<std::int64_t> checkRevision(const CloudKeyBundle& bundle,
                                                   const std::optional<std::string>& localAccountId,
                                                   std::int64_t localRevision,
                                                   CloudKeySeedStore& seeds);
  // accountMismatch when a local account is given and is another; bundleRollback when the
  // revision lies below the floor: the larger of the mark and, with a local account, the local
  // revision, never below 0.
  static void checkRevisionMark(const CloudKeyBundle& bundle,
                                const std::optional<std::string>& localAccountId,
                                std::int64_t localRevision, std::optional<std::int64_t> mark);

  // {"accountId", "rev", "envelope", "canary"}, all required (SyncDecodingError).
  nlohmann::json toJSON() const;
  static CloudKeyBundle fromJSON(const nlohmann::json& json);
};

// A bundle as fetched, with its record's system fields, which a replacement must carry.
struct FetchedKeyBundle {
  CloudKeyBundle bundle;
  std::optional<std::string> systemFields;

  bool operator==(const FetchedKeyBundle&) const = default;
};

struct CloudKeyCanary {
  CloudKeyCanary() = delete;

  // Fixed for the life of every stored bundle: a change makes every canary fail.
  static constexpr std::string_view derivationLabel = "kivonotes.cloudkeys.canary:1";
  static constexpr std::string_view purpose = "cloudkit-key-bundle-canary";
  static constexpr std::size_t shortestSealedBytes = 28;

  struct Content {
    std::string purpose;
    std::string account;
    // "saved" or "skipped".
    std::string recovery;
    bool operator==(const Content&) const = default;
  };

  // HKDF-SHA-256 of the vault key, salted with the account id, the label as info.
  static SymmetricKey deriveKey(const SymmetricKey& vaultKey, std::string_view accountId);
  // The label, then "|" + UTF-8 length + ":" + bytes for the account, the revision and the six
  // envelope fields.
  static std::string associatedData(std::string_view accountId, std::int64_t revision,
                                    const AccountKeyEnvelope& envelope);
  // Only `saved` seals as "saved"; every other state as "skipped".
  static std::string seal(const SymmetricKey& vaultKey, std::string_view accountId,
                          std::int64_t revision, const AccountKeyEnvelope& envelope,
                          CloudRecoveryState recovery);
  // saved or acknowledgedSkip; keyMismatch for any failure, whose cause is not passed on.
  static CloudRecoveryState check(const CloudKeyBundle& bundle, const SymmetricKey& vaultKey);
};

// The bundle and the KeyBundle record, whose "envelope" field holds the payload JSON
// {"canary", "envelope", "format"} with sorted keys.
struct CloudKeyBundleCodec {
  CloudKeyBundleCodec() = delete;

  static constexpr std::int64_t payloadFormat = 1;

  static CloudRecord encode(const CloudKeyBundle& bundle,
                            const std::optional<std::string>& systemFields);
  // bundleUnreadable with the record codec's reason, "record-type", "payload",
  // "payload-format:<n>" or "account-mismatch". The canary is not checked.
  static CloudKeyBundle decode(const CloudRecord& record);
};

}  // namespace kivo
