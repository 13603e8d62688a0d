#include "sync/account_keys.h"

#include <chrono>

#include "crypto/aes_gcm.h"
#include "crypto/crypto_error.h"
#include "crypto/digest.h"
#include "crypto/hkdf.h"
#include "crypto/protocol_labels.h"
#include "sync/account_key_error.h"
#include "sync/sync_payloads.h"
#include "syncwire/sync_account_proof.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using nlohmann::json;

namespace {

constexpr std::size_t kWrappedKeyBytes =
    AesGcmSealedBox::kNonceSize + SymmetricKey::kSize + AesGcmSealedBox::kTagSize;
constexpr std::size_t kVerificationWordCount = 6;

[[noreturn]] void fail(AccountKeyError::Kind kind) { throw AccountKeyError(kind); }

// account label, account, ":", context word
std::string accountContext(std::string_view accountID, std::string_view word) {
  std::string context(ProtocolLabels::account);
  context.append(accountID).append(":").append(word);
  return context;
}

std::string deviceContext(std::string_view accountID, std::string_view deviceID) {
  std::string context = accountContext(accountID, AccountKeys::kDeviceContext);
  context.append(":").append(deviceID);
  return context;
}

// An Ed25519 or X25519 public key written as canonical base64url of its 32 bytes, else
// invalidEnvelope.
void requirePublicKey(std::string_view text) {
  static_assert(Ed25519PrivateKey::kPublicKeySize == X25519PrivateKey::kPublicKeySize);
  if (SyncWire::base64URLDecode(text).size() != X25519PrivateKey::kPublicKeySize)
    fail(AccountKeyError::Kind::invalidEnvelope);
}

std::int64_t wholeMilliseconds(Timestamp t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The transcript of a challenge's fields; the keys in it are decoded and encoded again, so the
// text binds the key bytes.
std::string transcriptOf(const AccountKeys::TransferChallenge& c) {
  return AccountKeys::transferTranscript(c.accountId, c.transferId, c.expiresAt,
                                         SyncWire::base64URLDecode(c.senderPublicKey),
                                         SyncWire::base64URLDecode(c.recipientPublicKey));
}

}  // namespace

void AccountKeyEnvelope::validate() const {
  SyncWire::validateIdentifier(accountId);
  if (version != 1 || algorithm != kAlgorithm) fail(AccountKeyError::Kind::invalidEnvelope);
  requirePublicKey(recoveryPublicKey);
  if (accountPublicKey.has_value() != signature.has_value())
    fail(AccountKeyError::Kind::invalidEnvelope);
  if (accountPublicKey) requirePublicKey(*accountPublicKey);
  if ((parentRevision || recoveryLocatorDigest) && !signature)
    fail(AccountKeyError::Kind::invalidEnvelope);
  if (parentRevision && (*parentRevision < 0 || *parentRevision > SyncWire::maxSafeInteger - 1))
    fail(AccountKeyError::Kind::invalidEnvelope);
  if (recoveryLocatorDigest && !SyncAccountProof::isLocatorDigest(*recoveryLocatorDigest))
    fail(AccountKeyError::Kind::invalidEnvelope);
}

json AccountKeyEnvelope::toJSON() const {
  json out{{"version", version},
           {"algorithm", algorithm},
           {"accountId", accountId},
           {"wrappedMasterKey", wrappedMasterKey},
           {"wrappedVaultKey", wrappedVaultKey},
           {"recoveryPublicKey", recoveryPublicKey}};
  if (accountPublicKey) out[SyncAccountProof::accountKeyMember] = *accountPublicKey;
  if (signature) out[SyncAccountProof::signatureMember] = *signature;
  if (parentRevision) out[SyncAccountProof::revisionMember] = *parentRevision;
  if (recoveryLocatorDigest) out[SyncAccountProof::locatorMember] = *recoveryLocatorDigest;
  return out;
}

void AccountKeyEnvelope::requireSignedBy(const SymmetricKey& masterKey) const {
  const std::string key = SyncAccountProof::publicKey(accountId, masterKey);
  if (!accountPublicKey || *accountPublicKey != key || !SyncAccountProof::signedBy(toJSON(), key))
    fail(AccountKeyError::Kind::unsignedEnvelope);
}

AccountKeyEnvelope AccountKeyEnvelope::fromJSON(const json& value) {
  const SyncJSONObject o(value);
  AccountKeyEnvelope envelope;
  envelope.version = o.integer("version");
  envelope.algorithm = o.text("algorithm");
  envelope.accountId = o.text("accountId");
  envelope.wrappedMasterKey = o.text("wrappedMasterKey");
  envelope.wrappedVaultKey = o.text("wrappedVaultKey");
  envelope.recoveryPublicKey = o.text("recoveryPublicKey");
  envelope.accountPublicKey = o.optionalText(SyncAccountProof::accountKeyMember);
  envelope.signature = o.optionalText(SyncAccountProof::signatureMember);
  envelope.parentRevision = o.optionalInteger(SyncAccountProof::revisionMember);
  envelope.recoveryLocatorDigest = o.optionalText(SyncAccountProof::locatorMember);
  return envelope;
}

AccountKeys AccountKeys::generate(std::string accountID) {
  SyncWire::validateIdentifier(accountID);
  SymmetricKey master = SymmetricKey::random();
  SymmetricKey vault = SymmetricKey::random();
  return AccountKeys{std::move(accountID), vault, master};
}

SymmetricKey AccountKeys::deriveRecoveryKey(std::string_view accountID, std::string_view purpose,
                                            const RecoveryKey& recoveryKey) {
  SyncWire::validateIdentifier(accountID);
  std::string info(ProtocolLabels::account);
  info.append(purpose);
  std::string derived =
      hkdfSha256(recoveryKey.secret.bytes(), accountID, info, SymmetricKey::kSize);
  return SymmetricKey::takingBytes(derived);
}

Ed25519PrivateKey AccountKeys::recoverySigningKey(std::string_view accountID,
                                                  const RecoveryKey& recoveryKey) {
  return Ed25519PrivateKey(deriveRecoveryKey(accountID, kSigningPurpose, recoveryKey));
}

std::string AccountKeys::recoveryLocator(const RecoveryKey& recoveryKey) {
  std::string info(ProtocolLabels::account);
  info.append("recovery-locator");
  return SyncWire::base64URLEncode(
      hkdfSha256(recoveryKey.secret.bytes(), "", info, SymmetricKey::kSize));
}

std::string AccountKeys::recoveryLocatorDigest(const RecoveryKey& recoveryKey) {
  return sha256Hex(recoveryLocator(recoveryKey));
}

AccountKeyEnvelope AccountKeys::makeEnvelope(const RecoveryKey& recoveryKey,
                                             std::int64_t parentRevision) const {
  const SymmetricKey wrapping = deriveRecoveryKey(accountID, kWrappingPurpose, recoveryKey);
  AccountKeyEnvelope envelope;
  envelope.accountId = accountID;
  envelope.wrappedMasterKey =
      wrapKey(masterKey, wrapping, accountContext(accountID, kRecoveryContext));
  envelope.wrappedVaultKey = wrapKey(vaultKey, masterKey, accountContext(accountID, kVaultContext));
  envelope.recoveryPublicKey =
      SyncWire::base64URLEncode(recoverySigningKey(accountID, recoveryKey).publicKey());
  envelope.recoveryLocatorDigest = recoveryLocatorDigest(recoveryKey);
  return signEnvelope(envelope, parentRevision);
}

std::string AccountKeys::signProof(std::string_view text) const {
  return SyncAccountProof::sign(SyncAccountProof::signingKey(accountID, masterKey), text);
}

AccountKeyEnvelope AccountKeys::signEnvelope(AccountKeyEnvelope envelope,
                                             std::int64_t parentRevision) const {
  if (envelope.accountId != accountID) fail(AccountKeyError::Kind::invalidEnvelope);
  if (parentRevision < 0 || parentRevision > SyncWire::maxSafeInteger - 1)
    throw SyncProtocolError::invalidRevision();
  envelope.accountPublicKey = SyncAccountProof::publicKey(accountID, masterKey);
  envelope.parentRevision = parentRevision;
  envelope.signature.reset();
  envelope.signature = signProof(SyncAccountProof::envelopeText(envelope.toJSON()));
  return envelope;
}

std::string AccountKeys::adoptionProof(const AccountKeyEnvelope& signedEnvelope,
                                       const RecoveryKey& recoveryKey) {
  return SyncAccountProof::sign(recoverySigningKey(signedEnvelope.accountId, recoveryKey),
                                SyncAccountProof::adoptionText(signedEnvelope.toJSON()));
}

AccountKeys AccountKeys::openEnvelope(const AccountKeyEnvelope& envelope,
                                      const RecoveryKey& recoveryKey) {
  envelope.validate();
  const std::string publicKey =
      SyncWire::base64URLEncode(recoverySigningKey(envelope.accountId, recoveryKey).publicKey());
  if (publicKey != envelope.recoveryPublicKey) fail(AccountKeyError::Kind::invalidRecoveryKey);
  const SymmetricKey wrapping =
      deriveRecoveryKey(envelope.accountId, kWrappingPurpose, recoveryKey);
  const SymmetricKey master = unwrapKey(envelope.wrappedMasterKey, wrapping,
                                        accountContext(envelope.accountId, kRecoveryContext));
  return fromMasterKey(master, envelope);
}

AccountKeys AccountKeys::fromMasterKey(const SymmetricKey& masterKey,
                                       const AccountKeyEnvelope& envelope) {
  envelope.validate();
  SymmetricKey vault = unwrapKey(envelope.wrappedVaultKey, masterKey,
                                 accountContext(envelope.accountId, kVaultContext));
  // An envelope from before envelopes were signed has no signature; a signed one must be signed
  // by this master key's account key.
  if (envelope.signature) envelope.requireSignedBy(masterKey);
  return AccountKeys{envelope.accountId, vault, masterKey};
}

AccountKeys AccountKeys::openWithMasterKey(const AccountKeyEnvelope& envelope) const {
  // Whatever the envelope's fault, the answer is the same: it is not these keys' envelope.
  try {
    if (envelope.accountId != accountID) fail(AccountKeyError::Kind::invalidEnvelope);
    AccountKeys opened = fromMasterKey(masterKey, envelope);
    if (!(opened.vaultKey == vaultKey)) fail(AccountKeyError::Kind::invalidEnvelope);
  } catch (const AccountKeyError& error) {
    if (error.kind() == AccountKeyError::Kind::unsignedEnvelope) throw;
    fail(AccountKeyError::Kind::invalidEnvelope);
  } catch (const Error&) {
    fail(AccountKeyError::Kind::invalidEnvelope);
  }
  // An envelope that replaces the held one must be signed with the account's key: one made by
  // anyone else, or with its signature taken off, could name a recovery key of theirs.
  envelope.requireSignedBy(masterKey);
  return *this;
}

std::string AccountKeys::wrapMasterKeyForDevice(std::string_view deviceID,
                                                const SymmetricKey& wrappingKey) const {
  SyncWire::validateIdentifier(deviceID);
  return wrapKey(masterKey, wrappingKey, deviceContext(accountID, deviceID));
}

AccountKeys AccountKeys::openDeviceWrappedMasterKey(std::string_view wrapped,
                                                    std::string_view deviceID,
                                                    const SymmetricKey& wrappingKey,
                                                    const AccountKeyEnvelope& envelope) {
  envelope.validate();
  SyncWire::validateIdentifier(deviceID);
  const SymmetricKey master =
      unwrapKey(wrapped, wrappingKey, deviceContext(envelope.accountId, deviceID));
  return fromMasterKey(master, envelope);
}

std::string AccountKeys::wrapKey(const SymmetricKey& key, const SymmetricKey& wrappingKey,
                                 std::string_view context) {
  return SyncWire::base64URLEncode(aesGcmSeal(wrappingKey, key.bytes(), context).combined());
}

SymmetricKey AccountKeys::unwrapKey(std::string_view wrapped, const SymmetricKey& wrappingKey,
                                    std::string_view context) {
  const std::string combined = SyncWire::base64URLDecode(wrapped);
  if (combined.size() != kWrappedKeyBytes) fail(AccountKeyError::Kind::invalidEnvelope);
  std::string key = aesGcmOpen(sealedBoxFromCombined(combined), wrappingKey, context,
                               CryptoError::Kind::tampered);
  return SymmetricKey::takingBytes(key);
}

void AccountKeys::TransferChallenge::validate(Timestamp now) const {
  SyncWire::validateIdentifier(accountId);
  SyncWire::validateIdentifier(transferId);
  if (version != 1) fail(AccountKeyError::Kind::invalidEnvelope);
  requirePublicKey(senderPublicKey);
  requirePublicKey(recipientPublicKey);
  requireTransferWindow(expiresAt, now);
}

json AccountKeys::TransferChallenge::toJSON() const {
  return json{{"version", version},
              {"accountId", accountId},
              {"transferId", transferId},
              {"expiresAt", expiresAt},
              {"senderPublicKey", senderPublicKey},
              {"recipientPublicKey", recipientPublicKey}};
}

AccountKeys::TransferChallenge AccountKeys::TransferChallenge::fromJSON(const json& value) {
  const SyncJSONObject o(value);
  TransferChallenge c;
  c.version = o.integer("version");
  c.accountId = o.text("accountId");
  c.transferId = o.text("transferId");
  c.expiresAt = o.integer("expiresAt");
  c.senderPublicKey = o.text("senderPublicKey");
  c.recipientPublicKey = o.text("recipientPublicKey");
  return c;
}

AccountKeys::TransferChallenge AccountKeys::Transfer::challenge() const {
  return TransferChallenge{version,   accountId,       transferId,
                           expiresAt, senderPublicKey, recipientPublicKey};
}

json AccountKeys::Transfer::toJSON() const {
  json out = challenge().toJSON();
  out["wrappedMasterKey"] = wrappedMasterKey;
  return out;
}

AccountKeys::Transfer AccountKeys::Transfer::fromJSON(const json& value) {
  const TransferChallenge c = TransferChallenge::fromJSON(value);
  return Transfer{c.version,
                  c.accountId,
                  c.transferId,
                  c.expiresAt,
                  c.senderPublicKey,
                  c.recipientPublicKey,
                  SyncJSONObject(value).text("wrappedMasterKey")};
}

std::string AccountKeys::transferTranscript(std::string_view accountID, std::string_view transferID,
                                            std::int64_t expiresAt,
                                            std::string_view senderPublicKey,
                                            std::string_view recipientPublicKey) {
  std::string text(ProtocolLabels::transfer);
  text.append(accountID).append(":");
  text.append(transferID).append(":");
  text.append(std::to_string(expiresAt)).append(":");
  text.append(SyncWire::base64URLEncode(senderPublicKey)).append(":");
  text.append(SyncWire::base64URLEncode(recipientPublicKey));
  return text;
}

SymmetricKey AccountKeys::transferKey(const X25519PrivateKey& privateKey,
                                      std::string_view peerPublicKey, std::string_view transcript) {
  const SymmetricKey shared = privateKey.sharedSecret(peerPublicKey);
  std::string derived =
      hkdfSha256(shared.bytes(), transcript, ProtocolLabels::transferKey, SymmetricKey::kSize);
  return SymmetricKey::takingBytes(derived);
}

std::string AccountKeys::verificationWords(const SymmetricKey& transferKey,
                                           const ResourceBundle& bundle) {
  const std::vector<std::string> list = RecoveryKey::wordList(bundle);
  std::string bits =
      hkdfSha256(transferKey.bytes(), {}, ProtocolLabels::transferWords, SymmetricKey::kSize);
  WipeOnExit wipeBits(bits);
  return detail::mnemonicWords(bits, kVerificationWordCount, list);
}

std::pair<AccountKeys::Transfer, std::string> AccountKeys::makeTransfer(
    std::string_view recipientPublicKey, std::string_view transferID, Timestamp expiry,
    Timestamp now, const ResourceBundle& bundle) const {
  SyncWire::validateIdentifier(transferID);
  const X25519PrivateKey oneTime = X25519PrivateKey::generate();
  if (!(expiry > now && expiry <= now + std::chrono::milliseconds(kTransferLifetimeMilliseconds)))
    fail(AccountKeyError::Kind::expiredTransfer);
  const std::int64_t expiresAt = wholeMilliseconds(expiry);
  const std::string transcript =
      transferTranscript(accountID, transferID, expiresAt, oneTime.publicKey(), recipientPublicKey);
  const SymmetricKey key = transferKey(oneTime, recipientPublicKey, transcript);
  Transfer transfer{1,
                    accountID,
                    std::string(transferID),
                    expiresAt,
                    SyncWire::base64URLEncode(oneTime.publicKey()),
                    SyncWire::base64URLEncode(recipientPublicKey),
                    wrapKey(masterKey, key, transcript)};
  std::string words = verificationWords(key, bundle);
  return {std::move(transfer), std::move(words)};
}

std::string AccountKeys::challengeWords(const TransferChallenge& challenge,
                                        const X25519PrivateKey& transferPrivateKey, Timestamp now,
                                        const ResourceBundle& bundle) {
  challenge.validate(now);
  if (SyncWire::base64URLEncode(transferPrivateKey.publicKey()) != challenge.recipientPublicKey)
    fail(AccountKeyError::Kind::wrongRecipient);
  const std::string sender = SyncWire::base64URLDecode(challenge.senderPublicKey);
  const SymmetricKey key = transferKey(transferPrivateKey, sender, transcriptOf(challenge));
  return verificationWords(key, bundle);
}

std::pair<AccountKeys, std::string> AccountKeys::openTransfer(
    const Transfer& transfer, const X25519PrivateKey& transferPrivateKey,
    const AccountKeyEnvelope& envelope, Timestamp now, const ResourceBundle& bundle) {
  envelope.validate();
  SyncWire::validateIdentifier(transfer.transferId);
  if (transfer.version != 1 || transfer.accountId != envelope.accountId)
    fail(AccountKeyError::Kind::invalidEnvelope);
  requireTransferWindow(transfer.expiresAt, now);
  if (SyncWire::base64URLEncode(transferPrivateKey.publicKey()) != transfer.recipientPublicKey)
    fail(AccountKeyError::Kind::wrongRecipient);
  const std::string sender = SyncWire::base64URLDecode(transfer.senderPublicKey);
  const std::string transcript = transcriptOf(transfer.challenge());
  const SymmetricKey key = transferKey(transferPrivateKey, sender, transcript);
  const SymmetricKey master = unwrapKey(transfer.wrappedMasterKey, key, transcript);
  AccountKeys keys = fromMasterKey(master, envelope);
  std::string words = verificationWords(key, bundle);
  return {std::move(keys), std::move(words)};
}

void AccountKeys::requireTransferWindow(std::int64_t expiresAt, Timestamp now) {
  const std::int64_t nowMs = wholeMilliseconds(now);
  if (!(nowMs < expiresAt && expiresAt <= nowMs + kTransferLifetimeMilliseconds))
    fail(AccountKeyError::Kind::expiredTransfer);
}

}  // namespace kivo
