#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clouddb/cloud_gateway.h"
#include "clouddb/cloud_record_codec.h"
#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "db/connection.h"

namespace kivo {

// Takes the cloud's notes password over into a library that has none: the lock vault (the
// key-bundle entity "lock-vault") is fetched and opened, the typed password must open its
// envelope, the local locked notes must agree with its key, and nothing may have moved in the
// library's sync state between the cloud read and the local write. A value; each call reads
// afresh. Only the envelope row is written (with the applying flag around it).
class CloudVaultIntake {
 public:
  // The lock vault as read, with the local snapshot it was read against.
  struct Fetched {
    CloudEntityHeader header;
    std::string sealed;
    // The opened envelope: the JSON of a CryptoEnvelope.
    std::string bytes;
    std::int64_t generation = 0;
    std::int64_t bundleRevision = 0;
    std::optional<std::string> boundAccount;
    std::optional<std::string> syncAccount;
    std::optional<std::string> cloudUser;
    std::string observedUser;
  };
  // The fetched lock vault and the notes key the typed password opened from it.
  struct Candidate {
    CloudEntityHeader header;
    std::string bytes;
    std::string sealed;
    SymmetricKey noteKey;
    std::int64_t generation = 0;
    std::int64_t bundleRevision = 0;
    std::optional<std::string> boundAccount;
    std::optional<std::string> syncAccount;
    std::optional<std::string> cloudUser;
    std::string observedUser;
  };

  static constexpr std::string_view lockVaultID = "lock-vault";

  // `gateway` must outlive the intake.
  CloudVaultIntake(AppDatabase database, CloudGateway& gateway, std::string accountID,
                   SymmetricKey vaultKey);

  // nullopt when the cloud holds no live lock vault. CloudCoordinatorError accountNotCurrent
  // when the library is bound to another account or the iCloud user is not (or stops being)
  // the bound one; SyncProtocolError invalidPayload for a record that is not this lock vault;
  // the codec's, gateway's and sealer's errors unchanged.
  std::optional<Fetched> fetch() const;
  // fetch(), then the envelope opened with the password; the envelope's own errors.
  std::optional<Candidate> candidate(std::string_view password) const;
  // How many of the library's locked notes do not open with the candidate's key, on the
  // caller's connection.
  static std::int64_t lockedNoteMismatches(const Candidate& candidate, Connection& connection);
  // Writes the envelope in one transaction; false when the library already knows a newer
  // version or another incarnation of the lock vault. SyncQueueError snapshotUnavailable when
  // anything moved since the fetch, VaultIntakeLockedNotesMismatch when no locked note opens
  // with the key; nothing is written on any of these.
  bool adopt(const Candidate& candidate) const;

 private:
  AppDatabase database_;
  CloudGateway& gateway_;
  std::string accountID_;
  SymmetricKey vaultKey_;
};

}  // namespace kivo
