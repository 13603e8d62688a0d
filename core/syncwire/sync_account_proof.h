#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/curve25519.h"
#include "crypto/symmetric_key.h"

namespace kivo {

// The records that decide who can read or recover a sync account (its key envelope, device
// revocations and device transfers), signed with the account's signing key: an Ed25519 key
// derived from the master key, so that only holders of the account's keys can make them. The
// service learns the public half with the account's first signed envelope and checks every
// later record against it; devices check envelopes against the key their master key derives.
// This is the one definition of these records' forms and checks, for the client and the
// service alike.
struct SyncAccountProof {
  SyncAccountProof() = delete;

  static constexpr std::string_view envelopeAlgorithm = "HKDF-SHA256+AES-256-GCM+Ed25519";
  static constexpr std::size_t publicKeyBytes = 32;
  static constexpr std::size_t wrappedKeyBytes = 60;
  static constexpr std::size_t signatureBytes = 64;
  // The envelope's signing members, beside its six keys.
  static constexpr const char* accountKeyMember = "accountPublicKey";
  static constexpr const char* signatureMember = "signature";
  // The members that bind a signed envelope to its place: the revision it replaces and the
  // digest of its recovery key's locator (SHA-256 hex of the locator's text, as the service
  // keeps it). Envelopes signed before they were bound carry neither.
  static constexpr const char* revisionMember = "parentRevision";
  static constexpr const char* locatorMember = "recoveryLocatorDigest";

  // HKDF-SHA-256 of the master key, salted with the account identifier, with the account label
  // and "account-signing" as info, as an Ed25519 seed. invalidIdentifier for the account.
  static Ed25519PrivateKey signingKey(std::string_view accountId, const SymmetricKey& masterKey);
  // Base64url of the signing key's public key.
  static std::string publicKey(std::string_view accountId, const SymmetricKey& masterKey);

  // The texts signed: a label of their own, the record's kind and its members (the signature
  // left out) as the sync JSON encoder writes them. An envelope's members name its account and,
  // once bound, the revision it replaces and its locator's digest.
  static std::string envelopeText(const nlohmann::json& envelope);
  static std::string revocationText(std::string_view accountId, std::string_view deviceId);
  // What the recovery key signs (member `recoveryProofMember` of the store's body) for the
  // first signed envelope over one stored before envelopes were signed: the service cannot tell
  // an account key derived from the master key from one made up, but it can check the recovery
  // key that the unsigned envelope names, and whoever holds it holds the keys.
  static constexpr const char* recoveryProofMember = "recoverySignature";
  static std::string adoptionText(const nlohmann::json& envelope);
  // `kind` "challenge" or "package".
  static std::string transferText(std::string_view kind, const nlohmann::json& record);

  // A device's certificate: the account's key vouches that this device (its id and request
  // signing key) holds the account's keys. The service takes a change only from a device whose
  // certificate it verified once, when it was stored.
  static nlohmann::json certificate(std::string_view accountId, std::string_view deviceId,
                                    std::string_view signingKey, std::int64_t issuedAt);
  static std::string certificateText(const nlohmann::json& certificate);
  // Version 1, identifiers, a 32-byte signing key and an integer time; the signature is not
  // checked here.
  static bool isCertificate(const nlohmann::json& certificate);

  // Base64url of the signature.
  static std::string sign(const Ed25519PrivateKey& key, std::string_view text);
  // Whether the base64url signature is the base64url public key's over the text; false for
  // any text that is not canonical base64url of the right length.
  static bool verifies(std::string_view publicKey, std::string_view signature,
                       std::string_view text);

  // An envelope of the account, as devices send and the service hands it out: its six keys of
  // their types, version 1, the algorithm, the account, 60-byte wrapped keys and a 32-byte
  // recovery public key, and either both signing members or neither, with a 32-byte public key;
  // a signed one may name the revision it replaces (0 ... 2^53 - 2) and its locator's digest (64
  // lower-case hexadecimal digits). False for anything else; the signature is not checked here.
  static bool isEnvelope(const nlohmann::json& envelope, std::string_view accountId);
  // The envelope's public signing key, when it has one.
  static std::optional<std::string> envelopeKey(const nlohmann::json& envelope);
  // Whether the envelope is signed by `publicKey` (base64url): it names that key and its
  // signature verifies.
  static bool signedBy(const nlohmann::json& envelope, std::string_view publicKey);
  // A device transfer's challenge, or with `package` its package: version 1, the account and
  // transfer identifiers, an integer expiry, both 32-byte public keys, and for a package the
  // 60-byte wrapped master key; other members are not looked at.
  static bool isTransferRecord(const nlohmann::json& record, bool package);
  // The service's rule for storing `next` over `current` (nullopt before the first store):
  // every envelope must be signed; the first names the account's key, which every later one
  // must carry; over an envelope stored before envelopes were signed, only the same keys with
  // a signature are taken. False: the sender did not prove it holds the account's keys.
  static bool mayReplace(const std::optional<nlohmann::json>& current, const nlohmann::json& next);
  // Whether `recoverySignature` is the signature, by the recovery key `current` (an envelope
  // stored before envelopes were signed) names, of `next`'s adoption text.
  static bool adoptionProven(const nlohmann::json& current, const nlohmann::json& next,
                             const std::optional<std::string>& recoverySignature);
  // 64 lower-case hexadecimal digits, as a locator's digest is written.
  static bool isLocatorDigest(std::string_view text);
  // The revision the envelope names as the one it replaces; nullopt for one signed before
  // envelopes were bound.
  static std::optional<std::int64_t> envelopeParent(const nlohmann::json& envelope);
  static std::optional<std::string> envelopeLocator(const nlohmann::json& envelope);
  // Why the service does not store `next`, signed by the account's key, over `current` at
  // `parentRevision`, the account's locator digest being `heldLocator`: "stale_envelope" when it
  // does not name `parentRevision` as the revision it replaces (an older envelope sent again),
  // "recovery_locator_mismatch" when it names a locator other than the held one under the same
  // recovery key. Nullopt when it may be stored.
  static std::optional<std::string> placeFault(const std::optional<nlohmann::json>& current,
                                               const std::optional<std::string>& heldLocator,
                                               const nlohmann::json& next,
                                               std::int64_t parentRevision);
};

}  // namespace kivo
