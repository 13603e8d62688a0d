// The key bundle, the devices of an account and the token refresh.
#include "server/routes/sessions.h"
#include "server/routes/sync_service.h"
#include "server/routes/wire_checks.h"
#include "syncwire/sync_account_proof.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxSealedNameBytes = SyncWire::maxSealedNameBytes;
constexpr const char* kEnvelopeKeys[] = {"version",
                                         "algorithm",
                                         "accountId",
                                         "wrappedMasterKey",
                                         "wrappedVaultKey",
                                         "recoveryPublicKey",
                                         SyncAccountProof::accountKeyMember,
                                         SyncAccountProof::signatureMember,
                                         SyncAccountProof::revisionMember,
                                         SyncAccountProof::locatorMember};

// An `AccountKeyEnvelope` of this account, its keys in their order, or 400 "invalid_envelope".
ordered_json envelopeRecord(const ordered_json& value, const std::string& accountId) {
  (void)RequestFields::of(value, "invalid_envelope");
  const nlohmann::json record = nlohmann::json::parse(value.dump());
  if (!SyncAccountProof::isEnvelope(record, accountId)) throw ServiceError(400, "invalid_envelope");
  ordered_json envelope = ordered_json::object();
  for (const char* key : kEnvelopeKeys)
    if (record.contains(key) && !record[key].is_null()) envelope[key] = record[key];
  return envelope;
}

ordered_json fetchKeys(RouteContext& context) {
  const auto bundle = context.store.keyBundle(context.session.accountId);
  if (!bundle) throw ServiceError(404, "keys_not_initialized");
  ordered_json out = ordered_json::object();
  out["envelope"] = ordered_json::parse(bundle->first);
  out["revision"] = bundle->second;
  return out;
}

ordered_json storeKeys(RouteContext& context) {
  // A build from before declarations never holds a certificate: it is told to update before it
  // makes or replaces the account's keys.
  if (!context.session.certified && !declaredProtocol(context.request)) throw outdatedApp();
  const ordered_json body = context.body();
  const ordered_json envelope = envelopeRecord(
      RequestFields(body, "invalid_envelope").object("envelope"), context.session.accountId);
  const std::int64_t parent = RequestFields(body, "invalid_revision").integer("parentRevision");
  if (parent < 0 || parent > SyncWire::maxSafeInteger - 1)
    throw ServiceError(400, "invalid_revision");
  // What a new device derives from the recovery key alone, to find the account again: the
  // server keeps its digest, like a token's, as the signed envelope names it.
  const std::optional<std::string> locator = RequestFields(body).optionalText("recoveryLocator");
  const std::string envelopeText = envelope.dump();
  const nlohmann::json next = nlohmann::json::parse(envelopeText);
  // The locator's digest as the signed envelope names it.
  const std::optional<std::string> named = SyncAccountProof::envelopeLocator(next);
  constexpr std::size_t kLocatorBytes = 32;
  if (locator && decodedLength(*locator) != kLocatorBytes)
    throw ServiceError(400, "invalid_request");
  // Stores of one account are serialized, so that each names the revision it replaces.
  context.store.lockAccount(context.session.accountId);
  const auto bundle = context.store.keyBundle(context.session.accountId);
  if (parent != (bundle ? bundle->second : 0)) throw ServiceError(409, "revision_conflict");
  std::optional<nlohmann::json> current;
  if (bundle) current = nlohmann::json::parse(bundle->first);
  // Over a stored envelope, only a certified device stores; over one stored before envelopes
  // were signed, only a device that proves the recovery key it names signs first.
  if (current) {
    const std::optional<StoredDevice> device =
        context.store.device(context.session.accountId, context.session.deviceId);
    const bool may =
        SyncAccountProof::envelopeKey(*current)
            ? device && device->certified
            : SyncAccountProof::adoptionProven(
                  *current, next,
                  RequestFields(body).optionalText(SyncAccountProof::recoveryProofMember));
    if (!may) throw ServiceError(403, "account_key_required");
  }
  if (!SyncAccountProof::mayReplace(current, next)) throw ServiceError(403, "account_key_required");
  if (locator && named != tokenDigest(*locator))
    throw ServiceError(400, "recovery_locator_mismatch");
  // Signed for this very revision, and with the locator of its recovery key: an envelope sent
  // again, or another locator under it, is not taken.
  const std::optional<std::string> held = context.store.recoveryLocator(context.session.accountId);
  if (const std::optional<std::string> fault =
          SyncAccountProof::placeFault(current, held, next, parent))
    throw ServiceError(409, *fault);
  context.store.storeKeyBundle(context.session.accountId, envelopeText, parent + 1);
  if (named && named != held &&
      !context.store.setRecoveryLocator(context.session.accountId, *named))
    throw ServiceError(409, "recovery_locator_taken");
  return ordered_json{{"revision", parent + 1}};
}

ordered_json deviceInfo(const StoredDevice& device) {
  ordered_json info = ordered_json::object();
  info["id"] = device.id;
  info["encryptedName"] = device.encryptedName;
  info["createdAt"] = device.createdAt;
  info["lastSeen"] = device.lastSeen;
  if (device.revokedAt) info["revokedAt"] = *device.revokedAt;
  return info;
}

ordered_json listDevices(RouteContext& context) {
  ordered_json list = ordered_json::array();
  for (const StoredDevice& device : context.store.devices(context.session.accountId))
    list.push_back(deviceInfo(device));
  return ordered_json{{"devices", std::move(list)}};
}

ordered_json renameDevice(RouteContext& context) {
  const ordered_json body = context.body();
  const std::string name = RequestFields(body, "invalid_name").text("encryptedName");
  const std::optional<std::size_t> length = decodedLength(name);
  if (!length || *length > kMaxSealedNameBytes) throw ServiceError(400, "invalid_name");
  context.store.renameDevice(context.session.accountId, context.session.deviceId, name);
  return ordered_json{{"ok", true}};
}

ordered_json revokeDevice(RouteContext& context) {
  const ordered_json body = context.body();
  const std::string deviceId = RequestFields(body).text("deviceId");
  requireAccountProof(context, RequestFields(body).optionalText("signature"),
                      SyncAccountProof::revocationText(context.session.accountId, deviceId));
  if (!SyncWire::isValidIdentifier(deviceId) ||
      !context.store.device(context.session.accountId, deviceId))
    throw ServiceError(404, "device_not_found");
  context.store.revokeDevice(context.session.accountId, deviceId, context.now);
  return ordered_json{{"ok", true}};
}

// The device's certificate, signed with the account's key: verified once here against the key
// its stored envelope names, and kept. It must name this very device and its signing key.
ordered_json certifyDevice(RouteContext& context) {
  const ordered_json body = context.body();
  const ordered_json given = RequestFields(body, "invalid_certificate").object("certificate");
  const nlohmann::json certificate = nlohmann::json::parse(given.dump());
  const std::string signature = RequestFields(body, "invalid_certificate").text("signature");
  const std::optional<StoredDevice> device =
      context.store.device(context.session.accountId, context.session.deviceId);
  if (!SyncAccountProof::isCertificate(certificate) || !device ||
      certificate["accountId"] != context.session.accountId ||
      certificate["deviceId"] != context.session.deviceId ||
      certificate["signingKey"] != device->signingKey)
    throw ServiceError(400, "invalid_certificate");
  requireAccountProof(context, signature, SyncAccountProof::certificateText(certificate));
  nlohmann::json kept = certificate;
  kept[SyncAccountProof::signatureMember] = signature;
  context.store.certifyDevice(context.session.accountId, context.session.deviceId, kept.dump());
  return ordered_json{{"ok", true}};
}

// The refresh token, signed by its device, becomes new tokens; it is spent, though a repeat
// within the grace renews once more.
ordered_json refresh(RouteContext& context) {
  const ordered_json body = context.body();
  const std::string token = RequestFields(body).text("refreshToken");
  if (context.request.header("Authorization") != "Bearer " + token)
    throw ServiceError(400, "invalid_request");
  return renewSession(context.store, context.lifetimes, context.session, token, context.now);
}

}  // namespace

void requireAccountProof(RouteContext& context, const std::optional<std::string>& signature,
                         const std::string& text) {
  const auto bundle = context.store.keyBundle(context.session.accountId);
  const std::optional<std::string> key =
      bundle ? SyncAccountProof::envelopeKey(nlohmann::json::parse(bundle->first)) : std::nullopt;
  if (!key || !signature || !SyncAccountProof::verifies(*key, *signature, text))
    throw ServiceError(403, "account_key_required");
}

std::vector<Route> accountRoutes() {
  return {
      {"GET", "/v1/keys", Credential::access, kMaxServiceBody, fetchKeys},
      {"POST", "/v1/keys", Credential::access, kMaxServiceBody, storeKeys},
      {"GET", "/v1/devices", Credential::access, kMaxServiceBody, listDevices},
      needingAccountKey(
          {"POST", "/v1/devices/name", Credential::access, kMaxServiceBody, renameDevice}),
      needingAccountKey(
          {"POST", "/v1/devices/revoke", Credential::access, kMaxServiceBody, revokeDevice}),
      {"POST", "/v1/devices/certificate", Credential::access, kMaxServiceBody, certifyDevice},
      {"POST", "/v1/auth/refresh", Credential::refresh, kMaxAuthBody, refresh},
  };
}

}  // namespace kivo
