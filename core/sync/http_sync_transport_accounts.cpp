// The account-wide endpoints of the sync service: the key bundle, the device list and device
// transfers.
#include <regex>
#include <set>

#include "crypto/note_cipher.h"
#include "crypto/protocol_labels.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/utf8.h"
#include "sync/http_sync_transport.h"
#include "sync/sync_payloads.h"
#include "syncwire/sync_account_proof.h"

namespace kivo {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxDevices = 1000;
constexpr std::size_t kMaxPendingTransfers = 20;
constexpr std::size_t kMaxPasskeys = 1000;
constexpr std::size_t kWrappedKeyBytes = SyncAccountProof::wrappedKeyBytes;
constexpr std::size_t kPublicKeyBytes = SyncAccountProof::publicKeyBytes;
constexpr std::string_view kCertificatePath = "/v1/devices/certificate";
constexpr std::string_view kNotReady = "transfer_not_ready";

// The one-text bodies of the device and transfer endpoints.
std::string oneTextBody(std::string_view key, std::string_view text) {
  return ordered_json{{std::string(key), std::string(text)}}.dump();
}

// Their {"ok"} answers: a required true.
void requireOK(const json& answer) {
  bool ok = false;
  try {
    ok = SyncJSONObject(answer).boolean("ok");
  } catch (const SyncDecodingError&) {
    throw SyncHTTPError::invalidResponse();
  }
  if (!ok) throw SyncHTTPError::invalidResponse();
}

// An answer read by `read`; its decoding errors are invalidResponse.
template <class F>
auto decoded(const json& answer, F&& read) {
  try {
    return read(SyncJSONObject(answer));
  } catch (const SyncDecodingError&) {
    throw SyncHTTPError::invalidResponse();
  }
}

std::size_t decodedSize(std::string_view text) {
  std::string bytes = SyncWire::base64URLDecode(text);
  return bytes.size();
}

void requireSize(std::string_view text, std::size_t size) {
  if (decodedSize(text) != size) throw SyncHTTPError::invalidResponse();
}

// A credential's id as WebAuthn bounds it, in canonical base64url.
bool isPasskeyID(std::string_view text) {
  try {
    const std::size_t size = SyncWire::base64URLDecodedSize(text);
    return size >= 1 && size <= 1023;
  } catch (const SyncProtocolError&) {
    return false;
  }
}

bool isNotReady(const SyncHTTPError& error) {
  return error.answered(404, kNotReady);
}

// The answer of a transfer step, or nothing while the other device has not got that far.
template <class Send>
std::optional<json> answerWhenReady(Send&& send) {
  try {
    return send();
  } catch (const SyncHTTPError& error) {
    if (isNotReady(error)) return std::nullopt;
    throw;
  }
}

std::string deviceNameContext(std::string_view accountID, std::string_view deviceID) {
  std::string context(ProtocolLabels::deviceName);
  context.append(accountID).append(":").append(deviceID);
  return context;
}

}  // namespace

// ---- Device names

std::string SyncDeviceInfo::sealName(std::string_view name, std::string_view accountID,
                                     std::string_view deviceID, const SymmetricKey& vaultKey) {
  const std::string_view bytes = trimmed(name, isWhitespaceScalar);
  if (bytes.empty() || bytes.size() > kMaxNameBytes)
    throw SyncProtocolError::invalidPayload("a device name has 1 to 256 bytes");
  return SyncWire::base64URLEncode(
      NoteCipher::seal(bytes, vaultKey, deviceNameContext(accountID, deviceID)));
}

std::optional<std::string> SyncDeviceInfo::decryptName(std::string_view accountID,
                                                       const SymmetricKey& vaultKey) const {
  // One zero byte: the device was never named.
  if (encryptedName == "AA") return std::nullopt;
  const std::string sealed = SyncWire::base64URLDecode(encryptedName);
  std::string name = NoteCipher::open(sealed, vaultKey, deviceNameContext(accountID, id));
  if (name.empty() || name.size() > kMaxNameBytes || !detail::isValidUtf8(name))
    throw SyncProtocolError::invalidPayload("a device name has 1 to 256 bytes of UTF-8");
  return name;
}

// ---- Key bundle

void HTTPSyncTransport::checkEnvelope(const AccountKeyEnvelope& envelope) {
  SyncWire::validateIdentifier(envelope.accountId);
  // Text that is no base64url is told as such before the record's form is judged.
  for (const std::string* text :
       {&envelope.wrappedMasterKey, &envelope.wrappedVaultKey, &envelope.recoveryPublicKey})
    (void)decodedSize(*text);
  if (!SyncAccountProof::isEnvelope(envelope.toJSON(), envelope.accountId))
    throw SyncHTTPError::invalidResponse();
}

SyncKeyBundle HTTPSyncTransport::readKeyBundle(const json& answer) {
  SyncKeyBundle bundle = decodeAnswer<SyncKeyBundle>(answer);
  checkEnvelope(bundle.envelope);
  if (bundle.revision < 1 || bundle.revision > SyncWire::maxSafeInteger)
    throw SyncHTTPError::invalidResponse();
  return bundle;
}

SyncKeyBundle HTTPSyncTransport::fetchKeyBundle() {
  SyncKeyBundle bundle = readKeyBundle(send("/v1/keys", "GET", ""));
  const SyncCredentials credentials = validCredentials();
  if (bundle.envelope.accountId != credentials.accountId) throw SyncHTTPError::invalidResponse();
  return bundle;
}

std::int64_t HTTPSyncTransport::storeKeyBundle(
    const AccountKeyEnvelope& envelope, std::int64_t parentRevision,
    const std::optional<std::string>& recoveryLocator,
    const std::optional<std::string>& recoverySignature) {
  checkEnvelope(envelope);
  const SyncCredentials credentials = validCredentials();
  if (envelope.accountId != credentials.accountId) throw SyncHTTPError::invalidResponse();
  // Read unsigned, so a negative parent is out of range too.
  if (static_cast<std::uint64_t>(parentRevision) >
      static_cast<std::uint64_t>(SyncWire::maxSafeInteger - 1))
    throw SyncProtocolError::invalidRevision();
  ordered_json request{{"envelope", envelope.toJSON()}, {"parentRevision", parentRevision}};
  if (recoveryLocator) request["recoveryLocator"] = *recoveryLocator;
  if (recoverySignature) request[SyncAccountProof::recoveryProofMember] = *recoverySignature;
  const std::string body = request.dump();
  const std::int64_t revision =
      decoded(send("/v1/keys", "POST", body),
              [](const SyncJSONObject& o) { return o.integer("revision"); });
  if (revision != parentRevision + 1) throw SyncHTTPError::invalidResponse();
  return revision;
}

HTTPSyncTransport::PasskeyCode HTTPSyncTransport::makePasskeyCode() {
  PasskeyCode made =
      decoded(send("/v1/auth/passkey-code", "POST", "{}"), [](const SyncJSONObject& o) {
        return PasskeyCode{o.text("code"), o.integer("expiresAt")};
      });
  static const std::regex shape("[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}");
  if (!std::regex_match(made.code, shape) || made.expiresAt <= nowMs())
    throw SyncHTTPError::invalidResponse();
  return made;
}

// ---- Devices

std::vector<SyncDeviceInfo> HTTPSyncTransport::fetchDevices() {
  return readDevices(send("/v1/devices", "GET", ""));
}

std::vector<SyncDeviceInfo> HTTPSyncTransport::readDevices(const json& answer) {
  std::vector<SyncDeviceInfo> devices = decoded(answer, [](const SyncJSONObject& o) {
    return o.array("devices", [](const json& d) { return SyncDeviceInfo::fromJSON(d); });
  });
  if (devices.size() > kMaxDevices) throw SyncHTTPError::invalidResponse();
  std::set<std::string_view> ids;
  for (const SyncDeviceInfo& device : devices)
    if (!ids.insert(device.id).second) throw SyncHTTPError::invalidResponse();
  for (const SyncDeviceInfo& device : devices) {
    SyncWire::validateIdentifier(device.id);
    if (device.createdAt < 0 || device.lastSeen < 0 || (device.revokedAt && *device.revokedAt < 0))
      throw SyncHTTPError::invalidResponse();
    if (decodedSize(device.encryptedName) > SyncDeviceInfo::kMaxSealedNameBytes)
      throw SyncHTTPError::invalidResponse();
  }
  return devices;
}

void HTTPSyncTransport::renameDevice(std::string_view name, std::string_view accountID,
                                     std::string_view deviceID, const SymmetricKey& vaultKey) {
  SyncWire::validateIdentifier(accountID);
  SyncWire::validateIdentifier(deviceID);
  const SyncCredentials credentials = validCredentials();
  // A device only ever names itself.
  if (accountID != credentials.accountId || deviceID != credentials.deviceId)
    throw SyncHTTPError::invalidResponse();
  const std::string sealed = SyncDeviceInfo::sealName(name, accountID, deviceID, vaultKey);
  requireOK(send("/v1/devices/name", "POST", oneTextBody("encryptedName", sealed)));
}

void HTTPSyncTransport::revokeDevice(std::string_view deviceID, const AccountKeys& keys) {
  SyncWire::validateIdentifier(deviceID);
  const SyncCredentials credentials = validCredentials();
  if (keys.accountID != credentials.accountId) throw SyncHTTPError::invalidResponse();
  const std::string body =
      ordered_json{{"deviceId", std::string(deviceID)},
                   {"signature", keys.signProof(SyncAccountProof::revocationText(
                                     credentials.accountId, deviceID))}}
          .dump();
  requireOK(send("/v1/devices/revoke", "POST", body));
}

// ---- Passkeys

SyncPasskeyList HTTPSyncTransport::fetchPasskeys() {
  return readPasskeys(send("/v1/passkeys", "GET", ""));
}

SyncPasskeyList HTTPSyncTransport::readPasskeys(const json& answer) {
  SyncPasskeyList list = decoded(answer, [](const SyncJSONObject& o) {
    return SyncPasskeyList{
        o.array("passkeys", [](const json& p) { return SyncPasskeyInfo::fromJSON(p); }),
        o.optionalText("signedInWith")};
  });
  if (list.passkeys.size() > kMaxPasskeys) throw SyncHTTPError::invalidResponse();
  std::set<std::string_view> ids;
  for (const SyncPasskeyInfo& passkey : list.passkeys) {
    if (!ids.insert(passkey.id).second || !isPasskeyID(passkey.id))
      throw SyncHTTPError::invalidResponse();
    if (passkey.createdAt < 0 || (passkey.lastUsed && *passkey.lastUsed < 0))
      throw SyncHTTPError::invalidResponse();
    for (const std::optional<std::string>* device : {&passkey.madeOn, &passkey.codeDevice})
      if (*device && !SyncWire::isValidIdentifier(**device)) throw SyncHTTPError::invalidResponse();
  }
  // A passkey removed since this device signed in with it is none of the list's.
  if (list.signedInWith && !ids.contains(*list.signedInWith)) list.signedInWith.reset();
  return list;
}

void HTTPSyncTransport::removePasskey(std::string_view passkeyID) {
  if (!isPasskeyID(passkeyID))
    throw SyncProtocolError::invalidPayload("a passkey's id is 1 to 1023 bytes in base64url");
  requireOK(send("/v1/passkeys/remove", "POST", oneTextBody("passkeyId", passkeyID)));
}

void HTTPSyncTransport::certifyDevice(const AccountKeys& keys) {
  const SyncCredentials credentials = validCredentials();
  if (keys.accountID != credentials.accountId) throw SyncHTTPError::invalidResponse();
  const std::string who = credentials.accountId + "/" + credentials.deviceId;
  {
    std::lock_guard lock(mutex_);
    if (certified_ == who) return;
  }
  const nlohmann::json certificate =
      SyncAccountProof::certificate(credentials.accountId, credentials.deviceId,
                                    SyncWire::base64URLEncode(signingKey_.publicKey()), nowMs());
  const std::string body =
      ordered_json{{"certificate", ordered_json::parse(certificate.dump())},
                   {"signature", keys.signProof(SyncAccountProof::certificateText(certificate))}}
          .dump();
  {
    std::lock_guard lock(mutex_);
    certificate_ = {who, body};
  }
  requireOK(parseSyncAnswer(sendInSession(kCertificatePath, "POST", body)));
  std::lock_guard lock(mutex_);
  certified_ = who;
}

bool HTTPSyncTransport::presentCertificateAgain(std::stop_token stop) {
  const SyncCredentials credentials = validCredentials();
  const std::string who = credentials.accountId + "/" + credentials.deviceId;
  std::string body;
  {
    std::lock_guard lock(mutex_);
    certified_.reset();
    if (!certificate_ || certificate_->first != who) return false;
    body = certificate_->second;
  }
  requireOK(parseSyncAnswer(sendInSession(kCertificatePath, "POST", body, stop)));
  std::lock_guard lock(mutex_);
  certified_ = who;
  return true;
}

// ---- Device transfers

void HTTPSyncTransport::validateTransferPackage(const AccountKeys::Transfer& package,
                                                Timestamp now) {
  SyncWire::validateIdentifier(package.accountId);
  SyncWire::validateIdentifier(package.transferId);
  if (package.version != 1) throw SyncHTTPError::invalidResponse();
  requireSize(package.senderPublicKey, kPublicKeyBytes);
  requireSize(package.recipientPublicKey, kPublicKeyBytes);
  requireSize(package.wrappedMasterKey, kWrappedKeyBytes);
  AccountKeys::requireTransferWindow(package.expiresAt, now);
}

std::vector<SyncPendingTransferRequest> HTTPSyncTransport::pendingTransfers() {
  const json answer = send("/v1/transfers/pending", "GET", "");
  return readPendingTransfers(answer, validCredentials(), nowMs());
}

std::vector<SyncPendingTransferRequest> HTTPSyncTransport::readPendingTransfers(
    const json& answer, const SyncCredentials& credentials, std::int64_t now) {
  const std::vector<SyncPendingTransferRequest> entries =
      decoded(answer, [](const SyncJSONObject& o) {
        return o.array("transfers",
                       [](const json& t) { return SyncPendingTransferRequest::fromJSON(t); });
      });
  if (entries.size() > kMaxPendingTransfers) throw SyncHTTPError::invalidResponse();
  std::set<std::string_view> seen;
  std::vector<SyncPendingTransferRequest> open;
  for (const SyncPendingTransferRequest& entry : entries) {
    SyncWire::validateIdentifier(entry.transferId);
    SyncWire::validateIdentifier(entry.accountId);
    SyncWire::validateIdentifier(entry.deviceID);
    if (!seen.insert(entry.transferId).second || entry.accountId != credentials.accountId ||
        entry.deviceID == credentials.deviceId)
      throw SyncHTTPError::invalidResponse();
    requireSize(entry.publicKey, kPublicKeyBytes);
    if (entry.expiresAt <= 0 || entry.expiresAt > now + AccountKeys::kTransferLifetimeMilliseconds)
      throw SyncHTTPError::invalidResponse();
    if (entry.expiresAt > now) open.push_back(entry);
  }
  return open;
}

SyncTransferInvitation HTTPSyncTransport::startTransfer(const std::string& publicKey) {
  if (publicKey.size() != X25519PrivateKey::kPublicKeySize)
    throw SyncProtocolError::invalidPayload("an X25519 public key has 32 bytes");
  const std::string sent = SyncWire::base64URLEncode(publicKey);
  const json answer = send("/v1/transfers/start", "POST", oneTextBody("publicKey", sent));
  SyncTransferInvitation invitation = readInvitation(answer, sent, clock_.now());
  const SyncCredentials credentials = validCredentials();
  if (invitation.accountId != credentials.accountId) throw SyncHTTPError::invalidResponse();
  return invitation;
}

SyncTransferInvitation HTTPSyncTransport::readInvitation(const json& answer,
                                                         std::string_view sentKey, Timestamp now) {
  SyncTransferInvitation invitation = decoded(answer, [](const SyncJSONObject& o) {
    SyncTransferInvitation i;
    i.transferId = o.text("transferId");
    i.accountId = o.text("accountId");
    i.publicKey = o.text("publicKey");
    i.expiresAt = o.integer("expiresAt");
    return i;
  });
  invitation.validate(now);
  if (invitation.publicKey != sentKey) throw SyncHTTPError::invalidResponse();
  return invitation;
}

void HTTPSyncTransport::prepareTransfer(const AccountKeys::TransferChallenge& challenge,
                                        const AccountKeys& keys) {
  challenge.validate(clock_.now());
  const SyncCredentials credentials = validCredentials();
  if (challenge.accountId != credentials.accountId || keys.accountID != credentials.accountId)
    throw SyncHTTPError::invalidResponse();
  const json record = challenge.toJSON();
  const std::string body =
      ordered_json{
          {"challenge", record},
          {"signature", keys.signProof(SyncAccountProof::transferText("challenge", record))}}
          .dump();
  requireOK(send("/v1/transfers/prepare", "POST", body));
}

std::optional<AccountKeys::TransferChallenge> HTTPSyncTransport::transferChallenge(
    const SyncTransferInvitation& invitation) {
  invitation.validate(clock_.now());
  const SyncCredentials credentials = validCredentials();
  if (invitation.accountId != credentials.accountId) throw SyncHTTPError::invalidResponse();
  const std::optional<json> answer = answerWhenReady([&] {
    return send("/v1/transfers/challenge", "POST",
                oneTextBody("transferId", invitation.transferId));
  });
  if (!answer) return std::nullopt;
  return readTransferChallenge(*answer, invitation, clock_.now());
}

AccountKeys::TransferChallenge HTTPSyncTransport::readTransferChallenge(
    const json& answer, const SyncTransferInvitation& invitation, Timestamp now) {
  const AccountKeys::TransferChallenge challenge = decoded(answer, [](const SyncJSONObject& o) {
    return AccountKeys::TransferChallenge::fromJSON(o.required("challenge"));
  });
  challenge.validate(now);
  if (challenge.accountId != invitation.accountId ||
      challenge.transferId != invitation.transferId ||
      challenge.recipientPublicKey != invitation.publicKey ||
      challenge.expiresAt != invitation.expiresAt)
    throw SyncHTTPError::invalidResponse();
  return challenge;
}

void HTTPSyncTransport::offerTransfer(const AccountKeys::Transfer& package,
                                      const AccountKeys& keys) {
  validateTransferPackage(package, clock_.now());
  const SyncCredentials credentials = validCredentials();
  if (package.accountId != credentials.accountId || keys.accountID != credentials.accountId)
    throw SyncHTTPError::invalidResponse();
  const json record = package.toJSON();
  const std::string body =
      ordered_json{{"package", record},
                   {"signature", keys.signProof(SyncAccountProof::transferText("package", record))}}
          .dump();
  requireOK(send("/v1/transfers/offer", "POST", body));
}

std::optional<AccountKeys::Transfer> HTTPSyncTransport::receiveTransfer(
    const SyncTransferInvitation& invitation) {
  invitation.validate(clock_.now());
  const SyncCredentials credentials = validCredentials();
  if (invitation.accountId != credentials.accountId) throw SyncHTTPError::invalidResponse();
  const std::optional<json> answer = answerWhenReady([&] {
    return send("/v1/transfers/receive", "POST", oneTextBody("transferId", invitation.transferId));
  });
  if (!answer) return std::nullopt;
  return readTransferPackage(*answer, invitation, clock_.now());
}

AccountKeys::Transfer HTTPSyncTransport::readTransferPackage(
    const json& answer, const SyncTransferInvitation& invitation, Timestamp now) {
  AccountKeys::Transfer package = decoded(answer, [](const SyncJSONObject& o) {
    return AccountKeys::Transfer::fromJSON(o.required("package"));
  });
  validateTransferPackage(package, now);
  // A package may expire before the invitation, never after it.
  if (package.accountId != invitation.accountId || package.transferId != invitation.transferId ||
      package.recipientPublicKey != invitation.publicKey ||
      package.expiresAt > invitation.expiresAt)
    throw SyncHTTPError::invalidResponse();
  return package;
}

void HTTPSyncTransport::acknowledgeTransfer(std::string_view transferID) {
  SyncWire::validateIdentifier(transferID);
  requireOK(send("/v1/transfers/ack", "POST", oneTextBody("transferId", transferID)));
}

}  // namespace kivo
