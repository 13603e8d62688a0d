/*
 * Builds the texts that account records are signed over, checks the shape of those records, and
 * decides whether one envelope may take another's place. Signer and verifier get their text from
 * the same helper, which puts the kind of record in front of its JSON. Shape, signature and place
 * are separate questions: a well-formed envelope may be unsigned, and a signed one may still be
 * meant for another revision. Nothing here keeps state, so the caller supplies the stored envelope
 * and locator to compare with.
 */
#include "syncwire/sync_account_proof.h"

#include <algorithm>

#include "crypto/hkdf.h"
#include "crypto/protocol_labels.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace {

// The members an envelope must have. Account key, signature, revision and locator are optional,
// and isEnvelope checks them apart.
constexpr const char* kEnvelopeKeys[] = {"version",         "algorithm",
                                         "accountId",       "wrappedMasterKey",
                                         "wrappedVaultKey", "recoveryPublicKey"};
// The envelope's keys whose values decide who can open it.
constexpr const char* kSealedKeys[] = {"wrappedMasterKey", "wrappedVaultKey", "recoveryPublicKey"};

// Looks at the decoded length only. Text that is not valid base64url gives false instead of an
// exception, so the shape checks can answer for malformed records.
bool decodesTo(const nlohmann::json& value, std::size_t size) {
  if (!value.is_string()) return false;
  try {
    return SyncWire::base64URLDecodedSize(value.get<std::string>()) == size;
  } catch (const SyncProtocolError&) {
    return false;
  }
}

// An explicit null counts as absent.
bool present(const nlohmann::json& record, const char* member) {
  return record.contains(member) && !record[member].is_null();
}

// The record must be a JSON object, or the erase throws. A signature cannot cover itself, so its
// member is dropped; as erasing an absent member does nothing, the text is the same before and
// after signing. The kind keeps signatures apart: one made for "envelope" does not verify as
// "adoption" over the same members.
std::string signedText(std::string_view kind, const nlohmann::json& record) {
  nlohmann::json members = record;
  members.erase(SyncAccountProof::signatureMember);
  std::string text(ProtocolLabels::accountProof);
  text.append(kind).append("\n").append(makeSyncJSONEncoder().encode(members));
  return text;
}

}  // namespace

// The same account id and master key give the same signing key, so whoever holds the master key
// can derive it again. The info text sets it apart from other keys derived from that master key.
Ed25519PrivateKey SyncAccountProof::signingKey(std::string_view accountId,
                                               const SymmetricKey& masterKey) {
  SyncWire::validateIdentifier(accountId);
  std::string info(ProtocolLabels::account);
  info.append("account-signing");
  std::string seed = hkdfSha256(masterKey.bytes(), accountId, info, SymmetricKey::kSize);
  return Ed25519PrivateKey(SymmetricKey::takingBytes(seed));
}

std::string SyncAccountProof::publicKey(std::string_view accountId, const SymmetricKey& masterKey) {
  return SyncWire::base64URLEncode(signingKey(accountId, masterKey).publicKey());
}

std::string SyncAccountProof::envelopeText(const nlohmann::json& envelope) {
  return signedText("envelope", envelope);
}

// Both ids are signed, so a revocation holds for one device of one account.
std::string SyncAccountProof::revocationText(std::string_view accountId,
                                             std::string_view deviceId) {
  return signedText("revocation", nlohmann::json{{"accountId", std::string(accountId)},
                                                 {"deviceId", std::string(deviceId)}});
}

// Covers the same members as envelopeText under another kind: an envelope's own signature does not
// serve as consent to its adoption.
std::string SyncAccountProof::adoptionText(const nlohmann::json& envelope) {
  return signedText("adoption", envelope);
}

// The prefix keeps a caller's kind from coinciding with "envelope", "revocation", "adoption" or
// "device".
std::string SyncAccountProof::transferText(std::string_view kind, const nlohmann::json& record) {
  return signedText(std::string("transfer-").append(kind), record);
}

// Sets the members that isCertificate asks for but does not validate them; a malformed id shows
// only there.
nlohmann::json SyncAccountProof::certificate(std::string_view accountId, std::string_view deviceId,
                                             std::string_view signingKey, std::int64_t issuedAt) {
  return nlohmann::json{{"version", 1},
                        {"accountId", std::string(accountId)},
                        {"deviceId", std::string(deviceId)},
                        {"signingKey", std::string(signingKey)},
                        {"issuedAt", issuedAt}};
}

std::string SyncAccountProof::certificateText(const nlohmann::json& certificate) {
  return signedText("device", certificate);
}

bool SyncAccountProof::isCertificate(const nlohmann::json& c) {
  if (!c.is_object()) return false;
  // Presence comes first, because reading a missing member of a const JSON object by [] is not
  // allowed. Members beyond these are accepted, and they are part of the signed text.
  for (const char* key : {"version", "accountId", "deviceId", "signingKey", "issuedAt"})
    if (!c.contains(key)) return false;
  const auto identifier = [&](const char* key) {
    return c[key].is_string() && SyncWire::isValidIdentifier(c[key].get<std::string>());
  };
  // The integer test is not redundant: 1.0 compares equal to 1 in this JSON library. Only the
  // shape is judged here; the signature is checked through certificateText and verifies.
  return c["version"].is_number_integer() && c["version"] == 1 && identifier("accountId") &&
         identifier("deviceId") && decodesTo(c["signingKey"], publicKeyBytes) &&
         c["issuedAt"].is_number_integer();
}

std::string SyncAccountProof::sign(const Ed25519PrivateKey& key, std::string_view text) {
  return SyncWire::base64URLEncode(key.sign(text));
}

bool SyncAccountProof::verifies(std::string_view publicKey, std::string_view signature,
                                std::string_view text) {
  try {
    const std::string key = SyncWire::base64URLDecode(publicKey);
    const std::string bytes = SyncWire::base64URLDecode(signature);
    // Both lengths are checked before the bytes reach ed25519Verify.
    return key.size() == publicKeyBytes && bytes.size() == signatureBytes &&
           ed25519Verify(key, text, bytes);
  } catch (const SyncProtocolError&) {
    return false;
  }
}

// Checks shape and account, not whether the signature is valid; signedBy does that.
bool SyncAccountProof::isEnvelope(const nlohmann::json& e, std::string_view accountId) {
  if (!e.is_object()) return false;
  for (const char* key : kEnvelopeKeys)
    if (!e.contains(key)) return false;
  if (!e["version"].is_number_integer() || e["version"] != 1 ||
      e["algorithm"] != envelopeAlgorithm || e["accountId"] != accountId ||
      !decodesTo(e["wrappedMasterKey"], wrappedKeyBytes) ||
      !decodesTo(e["wrappedVaultKey"], wrappedKeyBytes) ||
      !decodesTo(e["recoveryPublicKey"], publicKeyBytes))
    return false;
  const bool hasKey = present(e, accountKeyMember);
  const bool hasSignature = present(e, signatureMember);
  // Key and signature come together or not at all: an envelope with neither can pass, one with
  // just one of them cannot.
  if (hasKey != hasSignature) return false;
  // A revision is accepted only beside a key and signature. Its upper bound leaves room for the
  // revision that follows: a parent of maxSafeInteger - 1 leads to maxSafeInteger.
  if (present(e, revisionMember)) {
    const nlohmann::json& parent = e[revisionMember];
    if (!hasKey || !parent.is_number_integer() || parent.get<std::int64_t>() < 0 ||
        parent.get<std::int64_t>() > SyncWire::maxSafeInteger - 1)
      return false;
  }
  // Like the revision, a locator needs an account key beside it.
  if (present(e, locatorMember) && (!hasKey || !e[locatorMember].is_string() ||
                                    !isLocatorDigest(e[locatorMember].get<std::string>())))
    return false;
  return !hasKey || (decodesTo(e[accountKeyMember], publicKeyBytes) &&
                     decodesTo(e[signatureMember], signatureBytes));
}

// With `package` set the record must also carry the wrapped master key; without it, such a member
// is neither required nor refused.
bool SyncAccountProof::isTransferRecord(const nlohmann::json& r, bool package) {
  if (!r.is_object()) return false;
  for (const char* key :
       {"version", "accountId", "transferId", "expiresAt", "senderPublicKey", "recipientPublicKey"})
    if (!r.contains(key)) return false;
  const auto identifier = [&](const char* key) {
    return r[key].is_string() && SyncWire::isValidIdentifier(r[key].get<std::string>());
  };
  return r["version"].is_number_integer() && r["version"] == 1 && identifier("accountId") &&
         identifier("transferId") && r["expiresAt"].is_number_integer() &&
         decodesTo(r["senderPublicKey"], publicKeyBytes) &&
         decodesTo(r["recipientPublicKey"], publicKeyBytes) &&
         (!package ||
          (r.contains("wrappedMasterKey") && decodesTo(r["wrappedMasterKey"], wrappedKeyBytes)));
}

std::optional<std::string> SyncAccountProof::envelopeKey(const nlohmann::json& envelope) {
  if (!envelope.is_object() || !envelope.contains(accountKeyMember) ||
      !envelope[accountKeyMember].is_string())
    return std::nullopt;
  return envelope[accountKeyMember].get<std::string>();
}

// The envelope must name the very key it is checked against, so a signature that verifies under
// `publicKey` is not enough if another key is named.
bool SyncAccountProof::signedBy(const nlohmann::json& envelope, std::string_view publicKey) {
  const std::optional<std::string> named = envelopeKey(envelope);
  if (!named || *named != publicKey || !envelope.contains(signatureMember) ||
      !envelope[signatureMember].is_string())
    return false;
  return verifies(publicKey, envelope[signatureMember].get<std::string>(), envelopeText(envelope));
}

bool SyncAccountProof::mayReplace(const std::optional<nlohmann::json>& current,
                                  const nlohmann::json& next) {
  const std::optional<std::string> key = envelopeKey(next);
  // This shows only that the sender holds the key the envelope names, which could be a key of the
  // sender's own making. The comparison with the stored key below ties it to the account.
  if (!key || !signedBy(next, *key)) return false;
  if (!current) return true;
  // Once a key is stored it decides alone: the same key may replace the envelope, sealed values
  // included, and another key may not.
  if (const std::optional<std::string> held = envelopeKey(*current)) return *held == *key;
  // Stored before envelopes were signed: the signature is added, nothing else changes.
  for (const char* member : kSealedKeys)
    if (!current->contains(member) || !next.contains(member) || (*current)[member] != next[member])
      return false;
  return true;
}

bool SyncAccountProof::adoptionProven(const nlohmann::json& current, const nlohmann::json& next,
                                      const std::optional<std::string>& recoverySignature) {
  if (!recoverySignature || !current.contains("recoveryPublicKey") ||
      !current["recoveryPublicKey"].is_string())
    return false;
  // The recovery key comes from the stored envelope, not from `next`, which could bring a key of
  // its own to approve itself.
  return verifies(current["recoveryPublicKey"].get<std::string>(), *recoverySignature,
                  adoptionText(next));
}

// Lowercase only, so a digest has one spelling: placeFault compares locators as text.
bool SyncAccountProof::isLocatorDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::int64_t> SyncAccountProof::envelopeParent(const nlohmann::json& envelope) {
  if (!envelope.is_object() || !envelope.contains(revisionMember) ||
      !envelope[revisionMember].is_number_integer())
    return std::nullopt;
  return envelope[revisionMember].get<std::int64_t>();
}

std::optional<std::string> SyncAccountProof::envelopeLocator(const nlohmann::json& envelope) {
  if (!envelope.is_object() || !envelope.contains(locatorMember) ||
      !envelope[locatorMember].is_string())
    return std::nullopt;
  return envelope[locatorMember].get<std::string>();
}

// No value means no fault. A `next` signed for parent 4 is stale when the parent is 5, and so is
// one without a revision, as an empty optional equals no number. `next` must have a recovery key,
// which isEnvelope ensures, because it is read below without a presence check.
std::optional<std::string> SyncAccountProof::placeFault(
    const std::optional<nlohmann::json>& current, const std::optional<std::string>& heldLocator,
    const nlohmann::json& next, std::int64_t parentRevision) {
  // Signed for another revision: taken over this one, an old envelope would come back.
  if (envelopeParent(next) != parentRevision) return "stale_envelope";
  const std::optional<std::string> locator = envelopeLocator(next);
  // With no stored envelope, or with a new recovery key, any locator is accepted. Under the same
  // recovery key two different locators are a fault, but one missing on either side is not.
  const bool sameRecoveryKey = current && current->contains("recoveryPublicKey") &&
                               (*current)["recoveryPublicKey"] == next["recoveryPublicKey"];
  // The locator changes with its recovery key only.
  if (sameRecoveryKey && locator && heldLocator && *locator != *heldLocator)
    return "recovery_locator_mismatch";
  return std::nullopt;
}

}  // namespace kivo
