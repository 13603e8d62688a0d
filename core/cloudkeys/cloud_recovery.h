#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clouddb/cloud_key_serial.h"
#include "cloudkeys/cloud_key_bundle.h"
#include "cloudkeys/cloud_key_bundle_store.h"
#include "cloudkeys/cloud_key_seed_store.h"
#include "foundation/app_identity.h"
#include "sync/recovery_key.h"

namespace kivo {

struct RecoveryChoice;

// A fresh recovery key shown once as 24 words, with three positions the user types back. Its
// description never shows the words or the key.
struct RecoveryKeyOffer {
  static constexpr std::size_t checkCount = 3;

  std::string id;
  std::string words;
  // Distinct, ascending, 0 to 23.
  std::vector<int> checkPositions;
  RecoveryKey key;

  static RecoveryKeyOffer make(const ResourceBundle& bundle = ResourceBundle::main());

  // `typed` maps each check position to what the user typed there: exactly the check
  // positions, each word trimmed and lower-cased, compared through SHA-256 digests in constant
  // time, all of them whatever the first gives. recoveryWordsNotConfirmed otherwise.
  RecoveryChoice confirmRecoveryWords(const std::map<int, std::string>& typed) const;

  // "RecoveryKeyOffer(id: …, words: <redacted>, checkPositions: [2, 9, 17])".
  std::string description() const;
};

// What the user chose for the recovery key: saved (the check words matched) or skipped with the
// risk acknowledged.
struct RecoveryChoice {
  enum class Kind { saved, acknowledgedRisk };

  Kind kind = Kind::acknowledgedRisk;
  std::string offerId;
  std::optional<RecoveryKey> key;

  static RecoveryChoice saved(std::string offerId, RecoveryKey key);
  static RecoveryChoice acknowledgedRisk() { return {}; }
  // acknowledgementRequired unless the user confirmed the acknowledgement.
  static RecoveryChoice skipRecovery(bool acknowledged);

  bool isSaved() const noexcept { return kind == Kind::saved; }
  bool operator==(const RecoveryChoice&) const = default;
  // "RecoveryChoice.saved(offer: …, key: <redacted>)" or "RecoveryChoice.acknowledgedRisk".
  std::string description() const;
};

// When the sync settings remind the user to save the recovery words.
struct CloudRecoveryReminder {
  CloudRecoveryReminder() = delete;
  // pending and acknowledgedSkip.
  static bool needsAttention(CloudRecoveryState state) noexcept;
  static bool wasSkipped(CloudRecoveryState state) noexcept;
  // A skipped recovery key becomes pending again, account and revision kept; any other state is
  // left alone. The store's errors pass on.
  static void reopenSkipped(CloudKeyStateStore& state);
};

struct CloudRecoveryRotationOutcome {
  enum class Kind { replaced, lostRace };
  Kind kind = Kind::lostRace;
  // `replaced`: the revision written.
  std::int64_t revision = 0;

  static CloudRecoveryRotationOutcome replaced(std::int64_t revision) {
    return {Kind::replaced, revision};
  }
  static CloudRecoveryRotationOutcome lostRace() { return {Kind::lostRace, 0}; }
  bool operator==(const CloudRecoveryRotationOutcome&) const = default;
};

// Replaces the recovery key of an existing account: the same account keys sealed for a new
// recovery key, written as the next revision of the bundle. It changes the bundle, then the
// revision mark, then the local key state, and keeps no pending item: a stop after the bundle
// write is caught up by the next commit, which adopts the bundle it finds.
class CloudRecoveryRotation {
 public:
  struct Draft {
    FetchedKeyBundle base;
    CloudKeyBundle replacement;
    std::int64_t revision() const noexcept { return replacement.rev; }
  };

  CloudRecoveryRotation(CloudKeySeedStore& seeds, CloudKeyBundleStore& bundles,
                        CloudKeyStateStore& state);

  CloudKeyBundleStore& bundles() const noexcept { return *bundles_; }
  CloudKeyStateStore& state() const noexcept { return *state_; }
  const std::shared_ptr<CloudKeySerial>& serial() const noexcept { return serial_; }

  // One turn; writes nothing. recoveryWordsNotConfirmed for a skipped choice (before the
  // turn), noBundle, accountMismatch, bundleRollback, keyMismatch.
  Draft prepare(const RecoveryChoice& choice, const AccountKeys& keys);
  // One turn. A bundle that changed since the draft is adopted (lostRace), never overwritten.
  CloudRecoveryRotationOutcome commit(const Draft& draft, const AccountKeys& keys);
  CloudRecoveryRotationOutcome rotate(const RecoveryChoice& choice, const AccountKeys& keys);

 private:
  // Inside a turn: the local state follows `bundle`, never to a lower revision.
  void adopt(const CloudKeyBundle& bundle, const AccountKeys& keys);

  CloudKeySeedStore* seeds_;
  CloudKeyBundleStore* bundles_;
  CloudKeyStateStore* state_;
  std::shared_ptr<CloudKeySerial> serial_;
};

}  // namespace kivo
