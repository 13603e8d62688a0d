#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/curve25519.h"
#include "crypto/symmetric_key.h"
#include "foundation/app_identity.h"
#include "foundation/timestamp.h"
#include "sync/recovery_key.h"
#include "syncwire/sync_account_proof.h"

namespace kivo {

// The account's master and vault keys sealed for its recovery key, with the public half of the
// signing key the recovery key derives. Both sync paths store it remotely.
struct AccountKeyEnvelope {
  static constexpr std::string_view kAlgorithm = SyncAccountProof::envelopeAlgorithm;

  std::int64_t version = 1;
  std::string algorithm{kAlgorithm};
  std::string accountId;
  std::string wrappedMasterKey;   // the master key under the recovery wrapping key
  std::string wrappedVaultKey;    // the vault key under the master key
  std::string recoveryPublicKey;  // base64url of the recovery signing key's public key
  // The account signing key's public half and its signature of the envelope
  // (SyncAccountProof); both absent in envelopes made before envelopes were signed.
  std::optional<std::string> accountPublicKey;
  std::optional<std::string> signature;
  // What binds a signed envelope to its place on the service (SyncAccountProof): the revision it
  // replaces and its recovery locator's digest; absent in envelopes signed before they were.
  std::optional<std::int64_t> parentRevision;
  std::optional<std::string> recoveryLocatorDigest;

  bool operator==(const AccountKeyEnvelope&) const = default;

  // The key-bundle revision the envelope was signed to become: the one it replaces + 1, and 0
  // for an unbound one, which comes before every bound one.
  std::int64_t revision() const { return parentRevision ? *parentRevision + 1 : 0; }

  // The account identifier (SyncProtocolError invalidIdentifier), then version 1 and the exact
  // algorithm text (AccountKeyError invalidEnvelope), then a public key of canonical base64url
  // (SyncProtocolError invalidEncoding) and 32 bytes (invalidEnvelope), then both signing
  // members or neither (invalidEnvelope), then binding members only on a signed envelope, a
  // revision in 0 ... 2^53 - 2 and a digest of 64 lower-case hexadecimal digits
  // (invalidEnvelope). The wrapped keys and the signature are checked when the envelope is
  // opened.
  void validate() const;
  // unsignedEnvelope unless the envelope is signed by the account key `masterKey` derives.
  void requireSignedBy(const SymmetricKey& masterKey) const;

  // The six keys and the signing and binding members present. Reading checks presence and JSON type
  // only (SyncDecodingError) and ignores other keys; validate judges the values.
  nlohmann::json toJSON() const;
  static AccountKeyEnvelope fromJSON(const nlohmann::json& json);
};

// A sync account's identifier with its two keys. It has no stored form of its own: devices keep
// the envelope and the master key sealed for themselves. Every operation is a pure computation.
//
// Failures: SyncProtocolError invalidIdentifier and invalidEncoding for identifiers and base64url
// text, AccountKeyError for versions, algorithms, lengths, recovery keys and transfer checks, and
// CryptoError (tampered) unchanged when a sealed key does not authenticate. No operation gives a
// partial result.
struct AccountKeys {
  std::string accountID;
  SymmetricKey vaultKey;
  SymmetricKey masterKey;

  bool operator==(const AccountKeys&) const = default;

  // Names mixed into the derivations and contexts after the account label. Envelopes and
  // stored keys open only with the same texts: they never change.
  static constexpr std::string_view kSigningPurpose = "recovery-signing";
  static constexpr std::string_view kWrappingPurpose = "recovery-wrapping";
  static constexpr std::string_view kRecoveryContext = "recovery";
  static constexpr std::string_view kVaultContext = "vault";
  static constexpr std::string_view kDeviceContext = "device";
  // How far ahead a transfer may expire.
  static constexpr std::int64_t kTransferLifetimeMilliseconds = 600'000;

  // Fresh random master and vault keys for a valid account identifier.
  static AccountKeys generate(std::string accountID);

  // The master key's 32 raw bytes, for sealing it; never for output.
  std::string_view masterKeyData() const noexcept { return masterKey.bytes(); }

  // HKDF-SHA-256 of the recovery secret, salted with the account identifier, with the account
  // label followed by the purpose as info.
  static SymmetricKey deriveRecoveryKey(std::string_view accountID, std::string_view purpose,
                                        const RecoveryKey& recoveryKey);
  // The Ed25519 key whose seed is the derivation for the signing purpose: it signs the service's
  // recovery challenges.
  static Ed25519PrivateKey recoverySigningKey(std::string_view accountID,
                                              const RecoveryKey& recoveryKey);

  // What a device derives from the recovery key alone, to name its account to the service
  // before it knows the account: HKDF-SHA-256 of the recovery secret, unsalted, with the
  // account label followed by "recovery-locator" as info; 32 bytes as base64url. The service
  // keeps its digest with the account's key bundle.
  static std::string recoveryLocator(const RecoveryKey& recoveryKey);
  // The digest of that locator the service keeps and a signed envelope names.
  static std::string recoveryLocatorDigest(const RecoveryKey& recoveryKey);

  // The held keys sealed for the recovery key, signed to replace the key-bundle revision
  // `parentRevision` (0: the account's first) with the recovery key's locator digest; every
  // call seals under fresh nonces.
  AccountKeyEnvelope makeEnvelope(const RecoveryKey& recoveryKey,
                                  std::int64_t parentRevision = 0) const;
  // Base64url of the account key's signature of a record's text (SyncAccountProof).
  std::string signProof(std::string_view text) const;
  // The envelope of these keys signed with the account key to replace `parentRevision`
  // (invalidEnvelope for another account's), its locator digest kept: how an envelope from
  // before envelopes were signed, or bound, is upgraded.
  AccountKeyEnvelope signEnvelope(AccountKeyEnvelope envelope, std::int64_t parentRevision) const;
  // The recovery key's proof that `signedEnvelope`, the first signed over one stored before
  // envelopes were signed, comes from a holder of the keys: the one thing of such an account
  // the service can check.
  static std::string adoptionProof(const AccountKeyEnvelope& signedEnvelope,
                                   const RecoveryKey& recoveryKey);
  // The keys the envelope seals. A recovery key that does not derive the envelope's public key
  // is refused (invalidRecoveryKey) before anything is decrypted.
  static AccountKeys openEnvelope(const AccountKeyEnvelope& envelope,
                                  const RecoveryKey& recoveryKey);
  // The keys of the envelope's account with the given master key and the vault key the envelope
  // seals under it; a wrong master key shows as the vault key failing to authenticate, a
  // signature by another key as unsignedEnvelope.
  static AccountKeys fromMasterKey(const SymmetricKey& masterKey,
                                   const AccountKeyEnvelope& envelope);
  // The same keys again when the envelope belongs to the held ones: same account, and its vault
  // key opens under the held master key to the held vault key (any failure is invalidEnvelope),
  // and it is signed with the account key (unsignedEnvelope).
  AccountKeys openWithMasterKey(const AccountKeyEnvelope& envelope) const;

  // The master key sealed under a device's wrapping key, bound to the device identifier.
  std::string wrapMasterKeyForDevice(std::string_view deviceID,
                                     const SymmetricKey& wrappingKey) const;
  static AccountKeys openDeviceWrappedMasterKey(std::string_view wrapped, std::string_view deviceID,
                                                const SymmetricKey& wrappingKey,
                                                const AccountKeyEnvelope& envelope);

  // A key sealed with AES-256-GCM under a fresh nonce with the context text as authenticated
  // data: base64url of the 60-byte combined box (80 characters). Both keys are 256-bit by type.
  static std::string wrapKey(const SymmetricKey& key, const SymmetricKey& wrappingKey,
                             std::string_view context);
  // The inverse: canonical base64url of exactly 60 bytes (else invalidEnvelope) that opens with
  // the key and context (else CryptoError tampered).
  static SymmetricKey unwrapKey(std::string_view wrapped, const SymmetricKey& wrappingKey,
                                std::string_view context);

  // What the service relays of a device transfer: everything but the sealed master key.
  struct TransferChallenge {
    std::int64_t version = 1;
    std::string accountId;
    std::string transferId;
    std::int64_t expiresAt = 0;      // milliseconds since 1970
    std::string senderPublicKey;     // base64url of the sender's one-time X25519 key
    std::string recipientPublicKey;  // base64url of the recipient's X25519 transfer key

    bool operator==(const TransferChallenge&) const = default;

    // The identifiers, version 1 (invalidEnvelope), both keys canonical base64url of 32 bytes
    // (invalidEnvelope), then the validity window at `now` (expiredTransfer).
    void validate(Timestamp now) const;

    nlohmann::json toJSON() const;
    static TransferChallenge fromJSON(const nlohmann::json& json);
  };

  // The master key sealed for a newly paired device.
  struct Transfer {
    std::int64_t version = 1;
    std::string accountId;
    std::string transferId;
    std::int64_t expiresAt = 0;
    std::string senderPublicKey;
    std::string recipientPublicKey;
    std::string wrappedMasterKey;  // sealed under the transfer key, the transcript as context

    bool operator==(const Transfer&) const = default;

    TransferChallenge challenge() const;

    nlohmann::json toJSON() const;
    static Transfer fromJSON(const nlohmann::json& json);
  };

  // The text that binds a transfer: the transfer label, then account, transfer identifier,
  // expiry and both public keys (base64url of the raw bytes), separated by ":".
  static std::string transferTranscript(std::string_view accountID, std::string_view transferID,
                                        std::int64_t expiresAt, std::string_view senderPublicKey,
                                        std::string_view recipientPublicKey);
  // X25519 of one side's private key and the other's raw public key, through HKDF-SHA-256 salted
  // with the transcript: both ends get the same key.
  static SymmetricKey transferKey(const X25519PrivateKey& privateKey,
                                  std::string_view peerPublicKey, std::string_view transcript);
  // The six words both screens show for a transfer key, from the recovery word list.
  static std::string verificationWords(const SymmetricKey& transferKey,
                                       const ResourceBundle& bundle = ResourceBundle::main());

  // The held master key sealed for the recipient's raw X25519 public key under a one-time key,
  // with its six words. `expiry` must lie after `now` and at most 600 seconds after it
  // (expiredTransfer).
  std::pair<Transfer, std::string> makeTransfer(
      std::string_view recipientPublicKey, std::string_view transferID, Timestamp expiry,
      Timestamp now, const ResourceBundle& bundle = ResourceBundle::main()) const;
  // The receiving device's six words for a valid challenge addressed to its key
  // (wrongRecipient otherwise).
  static std::string challengeWords(const TransferChallenge& challenge,
                                    const X25519PrivateKey& transferPrivateKey, Timestamp now,
                                    const ResourceBundle& bundle = ResourceBundle::main());
  // The account's keys from a transfer to this device, with the six words.
  static std::pair<AccountKeys, std::string> openTransfer(
      const Transfer& transfer, const X25519PrivateKey& transferPrivateKey,
      const AccountKeyEnvelope& envelope, Timestamp now,
      const ResourceBundle& bundle = ResourceBundle::main());

  // The recipient's validity window: with now in whole milliseconds (toward zero),
  // now < expiresAt <= now + 600,000, else AccountKeyError expiredTransfer.
  static void requireTransferWindow(std::int64_t expiresAt, Timestamp now);
};

}  // namespace kivo
