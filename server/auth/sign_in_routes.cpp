// Sign-in: a device begins a flow; the person passes the passkey ceremony on the server's page
// (or proves the recovery key); the flow's one-time code, handed to the application's link, is
// exchanged by that device, signed with its key, for its session.
#include "server/auth/sign_in_routes.h"

#include <memory>

#include "crypto/curve25519.h"
#include "crypto/digest.h"
#include "crypto/protocol_labels.h"
#include "foundation/log.h"
#include "foundation/uuid_v7.h"
#include "server/auth/passkey_verifier.h"
#include "server/auth/setup_code.h"
#include "server/auth/sign_in_page.h"
#include "server/routes/rate_limits.h"
#include "server/routes/wire_checks.h"
#include "server/storage/sign_in_rows.h"
#include "syncwire/sync_account_proof.h"
#include "syncwire/sync_service_limits.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using nlohmann::ordered_json;

namespace {

constexpr std::int64_t kFlowMilliseconds = SyncServiceLimits::flowMilliseconds;
constexpr std::size_t kKeyBytes = SyncAccountProof::publicKeyBytes;
constexpr std::size_t kMaxSealedNameBytes = SyncWire::maxSealedNameBytes;
constexpr std::int64_t kMaxDevices = SyncServiceLimits::maxDevices;
constexpr std::int64_t kMinute = 60'000;

// Anonymous requests are limited by where they come from, never by the account alone: no one
// elsewhere can hold the owner up. What they would guess (a setup code, a recovery key, a
// passkey) is out of reach of guessing anyway.
// Begins of flows from one address.
constexpr RateRule kBegins{"begin", 30, 10 * kMinute};
// Flows begun anywhere in a flow's lifetime, sign-ins and recoveries alike: however many
// addresses begin them, the flows alive at once stay under twice it. One client's networks
// (networkSubject) begin a tenth of them at most, so that none spends the installation's.
constexpr RateRule kFlowsInAll{"flows", 1000, kFlowMilliseconds};
constexpr RateRule kFlowsFromNetwork{"flows-network", 100, kFlowMilliseconds};
constexpr std::string_view kEverywhere = "installation";
// Wrong setup codes: five in a row from one address, wait a quarter hour.
constexpr RateRule kSetupFromAddress{"setup-code", 0, 0, 5, 15 * kMinute};
// Recoveries begun from one address; failed proofs from one address, and from one address for
// one account.
constexpr RateRule kRecoveryBegins{"recovery", 10, 60 * kMinute};
constexpr RateRule kRecoveryProofs{"recovery-proof", 0, 0, 5, 60 * kMinute};
constexpr RateRule kRecoveryProofsFor{"recovery-proof-account", 0, 0, 3, 60 * kMinute};
// Codes that name no flow, and passkeys that do not pass, from one address.
constexpr RateRule kCodes{"code", 0, 0, 20, 10 * kMinute};
constexpr RateRule kPasskeys{"passkey", 0, 0, 10, 15 * kMinute};
// Codes for another computer's passkey: made by a signed-in device of the account, a few an
// hour; wrong ones from one address; and five wrong tries end a code.
constexpr RateRule kPasskeyCodesMade{"passkey-code-made", 10, 60 * kMinute};
constexpr RateRule kPasskeyCodeTries{"passkey-code", 0, 0, 10, 15 * kMinute};
constexpr int kPasskeyCodeMaxTries = 5;
constexpr std::int64_t kPasskeyCodeMilliseconds = 5 * kMinute;
constexpr int kPasskeyCodeGroups = 3;
constexpr int kPasskeyCodeGroupLength = 4;

const Log& signInLog() { return Log::of("sign-in"); }

std::string address(const RouteContext& context) {
  return addressSubject(context.request.remoteAddress);
}

// A flow's share of the installation's: its client's networks first, so that one refused
// there takes none of the installation's.
void admitFlow(RouteContext& context) {
  PgTransaction& tx = context.store.transaction();
  RateLimits::admit(tx, kFlowsFromNetwork, networkSubject(context.request.remoteAddress),
                    context.now);
  RateLimits::admit(tx, kFlowsInAll, std::string(kEverywhere), context.now);
}

// An account as one address asks for it.
std::string addressAndAccount(const RouteContext& context, const std::string& accountId) {
  return address(context) + " account:" + accountId;
}

// The `Device` record of a begin or recovery request, or 400 "invalid_device".
ordered_json deviceRecord(const ordered_json& value) {
  const RequestFields fields = RequestFields::of(value, "invalid_device");
  ordered_json device = ordered_json::object();
  for (const char* key : {"deviceId", "signingKey", "transferKey", "encryptedName"})
    device[key] = fields.text(key);
  const std::optional<std::size_t> name = decodedLength(device["encryptedName"].get<std::string>());
  if (!SyncWire::isValidIdentifier(device["deviceId"].get<std::string>()) ||
      decodedLength(device["signingKey"].get<std::string>()) != kKeyBytes ||
      decodedLength(device["transferKey"].get<std::string>()) != kKeyBytes || !name ||
      *name > kMaxSealedNameBytes)
    throw ServiceError(400, "invalid_device");
  return device;
}

// A flow of one of `kinds` that has not ended; 404 "flow_not_found" or 410 "flow_expired".
SignInFlow liveFlow(SignInRows& store, const std::string& id, std::int64_t now,
                    std::initializer_list<std::string_view> kinds) {
  std::optional<SignInFlow> flow = store.flow(id);
  bool kindMatches = false;
  if (flow)
    for (std::string_view kind : kinds) kindMatches = kindMatches || flow->kind == kind;
  if (!flow || !kindMatches) throw ServiceError(404, "flow_not_found");
  if (flow->expiresAt <= now) throw ServiceError(410, "flow_expired");
  return *flow;
}

class SignIn {
 public:
  explicit SignIn(SignInSettings settings)
      : settings_(std::move(settings)), rpId_(relyingPartyOf(settings_.origin)) {}

  // The routes, each holding `self`.
  static std::vector<Route> routes(const std::shared_ptr<const SignIn>& self);

 private:
  ordered_json begin(RouteContext& context) const;
  ordered_json exchange(RouteContext& context) const;
  ordered_json recoveryBegin(RouteContext& context) const;
  ordered_json recoveryFinish(RouteContext& context) const;
  ordered_json passkeyOptions(RouteContext& context) const;
  ordered_json passkeyRegister(RouteContext& context) const;
  ordered_json passkeyAssert(RouteContext& context) const;
  ordered_json passkeyCodeMake(RouteContext& context) const;
  ordered_json passkeyCodeUse(RouteContext& context) const;
  // What the page's ceremony of the flow needs.
  ordered_json ceremonyOptions(const SignInFlow& flow) const;
  // The page's requests come from the page itself.
  void checkOrigin(const RouteContext& context) const;
  // A flow whose ceremony may still run: its code not handed out yet.
  SignInFlow ceremonyFlow(RouteContext& context, const ordered_json& body,
                          std::string_view kind) const;
  // Gives the flow its one-time code: the application's link that hands it back.
  ordered_json handBack(SignInRows& store, const SignInFlow& flow) const;
  PasskeyExpectation expectation(const SignInFlow& flow) const {
    return PasskeyExpectation{flow.challenge, settings_.origin, rpId_};
  }

  SignInSettings settings_;
  std::string rpId_;
};

ordered_json SignIn::begin(RouteContext& context) const {
  const ordered_json body = context.body();
  const RequestFields fields(body);
  const std::string kind = fields.text("kind");
  const ordered_json device = deviceRecord(RequestFields(body, "invalid_device").object("device"));
  const std::optional<std::string> token = fields.optionalText("provisioningToken");
  SignInRows store(context.store.transaction());
  SignInFlow flow;
  flow.id = randomToken();
  flow.kind = kind;
  flow.device = device.dump();
  flow.expiresAt = context.now + kFlowMilliseconds;
  flow.challenge = randomToken();
  if (kind == "register") {
    if (!store.lockInstallation()) throw ServiceError(403, "provisioning_required");
    if (store.accountCount() == 0) {
      // The setup code guards the installation's first account only.
      const std::optional<std::string> digest = store.setupDigest();
      if (!token || !digest || setupCodeDigest(*token) != *digest)
        throw ServiceError(403, "provisioning_required");
      flow.provisioned = true;
    } else if (!settings_.openRegistration) {
      throw ServiceError(403, "registration_closed");
    }
    flow.accountId = newUUIDv7(Timestamp(std::chrono::milliseconds(context.now)));
  } else if (kind != "login") {
    // A sign-in's account is the one whose passkey the person then uses: nothing here names it.
    throw ServiceError(400, "invalid_request");
  }
  store.createFlow(flow);
  ordered_json out = ordered_json::object();
  out["flowId"] = flow.id;
  if (!flow.accountId.empty()) out["accountId"] = flow.accountId;
  out["url"] = settings_.origin + "/auth?flow=" + flow.id;
  out["expiresAt"] = flow.expiresAt;
  return out;
}

ordered_json SignIn::exchange(RouteContext& context) const {
  const ordered_json body = context.body();
  const std::string code = RequestFields(body).text("code");
  if (context.request.header("Authorization") != "Bearer " + code)
    throw ServiceError(400, "invalid_request");
  if (decodedLength(code) != kKeyBytes) throw ServiceError(401, "invalid_token");
  SignInRows store(context.store.transaction());
  const std::optional<SignInFlow> flow = store.flowByCode(tokenDigest(code));
  if (!flow) throw ServiceError(401, "invalid_token");
  if (flow->expiresAt <= context.now) throw ServiceError(410, "flow_expired");
  const ordered_json device = ordered_json::parse(flow->device);
  const std::string deviceId = device["deviceId"];

  // Signed by the device that began the flow, like every signed request.
  const std::optional<SignedParts> signed_ =
      verifiedSignature(context.request, code, device["signingKey"], context.now);
  if (!signed_) throw ServiceError(401, "invalid_signature");
  // A repeat of a request rightly signed, as on every signed route. Kept no longer than the
  // flow, after which its code is taken no more.
  if (!context.store.insertNonce(signed_->nonce, flow->accountId, deviceId,
                                 std::min(signed_->time, flow->expiresAt)))
    throw ServiceError(409, "replayed_request");
  if (signed_->skewed) {
    // Its nonce stays spent, so that the same request is never taken once its time comes
    // within the skew.
    context.commitSoFar();
    throw ServiceError::clockSkew(context.now);
  }

  if (!context.store.accountExists(flow->accountId)) throw ServiceError(404, "account_not_found");
  const std::optional<StoredDevice> known = context.store.device(flow->accountId, deviceId);
  if (known && known->revokedAt) throw ServiceError(403, "device_revoked");
  // The device's row before the account's, as a push of the same device takes them.
  if (known) context.store.lockDevice(flow->accountId, deviceId);
  context.store.lockAccount(flow->accountId);
  if (!known && context.store.deviceCount(flow->accountId) >= kMaxDevices)
    throw ServiceError(409, "too_many_devices");
  StoredDevice stored;
  stored.id = deviceId;
  stored.signingKey = device["signingKey"];
  stored.transferKey = device["transferKey"];
  stored.encryptedName = device["encryptedName"];
  // A device the account knows signs in again only with its own key: anyone else who read its
  // id would end its sessions.
  if (!context.store.putDevice(flow->accountId, stored, context.now))
    throw ServiceError(409, "device_exists");
  store.setDevicePasskey(flow->accountId, deviceId, flow->passkeyId);
  store.deleteFlow(flow->id);
  RateLimits::succeeded(context.store.transaction(), kCodes, address(context));
  signInLog().notice("a device signed in to account " + flow->accountId + " (" + flow->kind + ")");
  return issueSession(context.store, context.lifetimes, flow->accountId, deviceId, context.now);
}

std::string recoveryMessage(const std::string& accountId, const std::string& flowId,
                            const std::string& challenge, const ordered_json& device) {
  std::string message(ProtocolLabels::recovery);
  for (const std::string& line :
       {accountId, flowId, challenge, device["deviceId"].get<std::string>(),
        device["signingKey"].get<std::string>(), device["transferKey"].get<std::string>(),
        sha256Hex(device["encryptedName"].get<std::string>())})
    message += "\n" + line;
  return message;
}

// The recovery key names its account: the device sends the locator it derives from the key
// alone, and learns the account's id, but not its envelope, before it proves the key.
ordered_json SignIn::recoveryBegin(RouteContext& context) const {
  const ordered_json body = context.body();
  const ordered_json device = deviceRecord(RequestFields(body, "invalid_device").object("device"));
  const std::string locator = RequestFields(body).text("recoveryLocator");
  if (decodedLength(locator) != kKeyBytes) throw ServiceError(400, "invalid_request");
  SignInRows store(context.store.transaction());
  const std::optional<std::string> accountId = store.accountOfRecovery(tokenDigest(locator));
  if (!accountId) throw ServiceError(404, "account_not_found");
  if (!context.store.keyBundle(*accountId)) throw ServiceError(409, "key_bundle_not_found");
  SignInFlow flow;
  flow.id = randomToken();
  flow.kind = "recovery";
  flow.accountId = *accountId;
  flow.device = device.dump();
  flow.expiresAt = context.now + kFlowMilliseconds;
  flow.challenge = randomToken();
  flow.message = recoveryMessage(flow.accountId, flow.id, flow.challenge, device);
  store.createFlow(flow);
  ordered_json out = ordered_json::object();
  out["flowId"] = flow.id;
  out["accountId"] = flow.accountId;
  out["challenge"] = flow.challenge;
  out["message"] = *flow.message;
  return out;
}

// Both signatures over the recovery message: the recovery key's (the envelope's public key)
// and the device's. A flow whose proof fails is spent (see the route's refusal).
ordered_json SignIn::recoveryFinish(RouteContext& context) const {
  const ordered_json body = context.body();
  const RequestFields fields(body);
  const std::string flowId = fields.text("flowId");
  const std::string signature = fields.text("signature");
  const std::string deviceSignature = fields.text("deviceSignature");
  SignInRows store(context.store.transaction());
  const SignInFlow flow = liveFlow(store, flowId, context.now, {"recovery"});
  if (flow.codeDigest) throw ServiceError(404, "flow_not_found");
  RateLimits::admit(context.store.transaction(), kRecoveryProofsFor,
                    addressAndAccount(context, flow.accountId), context.now);
  const auto bundle = context.store.keyBundle(flow.accountId);
  if (!bundle) throw ServiceError(409, "key_bundle_not_found");
  const ordered_json envelope = ordered_json::parse(bundle->first);
  const ordered_json device = ordered_json::parse(flow.device);
  if (!SyncAccountProof::verifies(envelope.value("recoveryPublicKey", ""), signature,
                                  *flow.message) ||
      !SyncAccountProof::verifies(device["signingKey"].get<std::string>(), deviceSignature,
                                  *flow.message))
    throw ServiceError(401, "invalid_signature");
  RateLimits::succeeded(context.store.transaction(), kRecoveryProofs, address(context));
  RateLimits::succeeded(context.store.transaction(), kRecoveryProofsFor,
                        addressAndAccount(context, flow.accountId));
  const std::string code = randomToken();
  store.setFlowCode(flow.id, tokenDigest(code));
  ordered_json out = ordered_json::object();
  out["code"] = code;
  out["accountId"] = flow.accountId;
  out["deviceId"] = device["deviceId"];
  // The envelope only to the device that proved the key.
  out["envelope"] = envelope;
  out["revision"] = bundle->second;
  return out;
}

void SignIn::checkOrigin(const RouteContext& context) const {
  if (context.request.header("Origin") != settings_.origin)
    throw ServiceError(403, "origin_mismatch");
}

SignInFlow SignIn::ceremonyFlow(RouteContext& context, const ordered_json& body,
                                std::string_view kind) const {
  SignInRows store(context.store.transaction());
  const std::string id = RequestFields(body).text("flow");
  SignInFlow flow = kind.empty() ? liveFlow(store, id, context.now, {"register", "login"})
                                 : liveFlow(store, id, context.now, {kind});
  if (flow.codeDigest) throw ServiceError(409, "flow_used");
  return flow;
}

ordered_json SignIn::handBack(SignInRows& store, const SignInFlow& flow) const {
  const std::string code = randomToken();
  store.setFlowCode(flow.id, tokenDigest(code));
  return ordered_json{{"link", "morvelin://sync-auth?flow=" + flow.id + "&code=" + code}};
}

ordered_json SignIn::passkeyOptions(RouteContext& context) const {
  checkOrigin(context);
  return ceremonyOptions(ceremonyFlow(context, context.body(), ""));
}

ordered_json SignIn::ceremonyOptions(const SignInFlow& flow) const {
  ordered_json out = ordered_json::object();
  out["ceremony"] = flow.kind;
  out["challenge"] = flow.challenge;
  out["rpId"] = rpId_;
  out["expiresAt"] = flow.expiresAt;
  if (flow.kind == "register") {
    out["rpName"] = "Kivo Notes sync";
    out["userId"] = SyncWire::base64URLEncode(flow.accountId);
    out["userName"] = "Kivo Notes sync account";
    out["algorithms"] = {-7, -8, -257};
    out["credentials"] = ordered_json::array();
  } else {
    // The authenticator offers the passkeys it holds for this server; the server names none.
    out["credentials"] = ordered_json::array();
  }
  return out;
}

std::string decodedMember(const RequestFields& fields, std::string_view key) {
  const std::string text = fields.text(key);
  if (!decodedLength(text)) throw ServiceError(400, "invalid_request");
  return SyncWire::base64URLDecode(text);
}

ordered_json SignIn::passkeyRegister(RouteContext& context) const {
  checkOrigin(context);
  const ordered_json body = context.body();
  const RequestFields fields(body);
  const SignInFlow flow = ceremonyFlow(context, body, "register");
  SignInRows store(context.store.transaction());
  // Registrations are serialized: without open registration only the flow that came with
  // the setup code makes an account, and only while there is none. A flow that a one-time
  // code of a signed-in computer turned into a registration adds to that code's account.
  store.lockInstallation();
  const bool joining = context.store.accountExists(flow.accountId);
  if (!joining && !settings_.openRegistration && (!flow.provisioned || store.accountCount() > 0))
    throw ServiceError(403, "registration_closed");
  PasskeyCredential credential;
  try {
    credential = verifyRegistration(expectation(flow), decodedMember(fields, "clientDataJSON"),
                                    decodedMember(fields, "attestationObject"));
  } catch (const PasskeyError& error) {
    signInLog().notice("a new passkey was refused: " + error.message());
    throw ServiceError(400, "passkey_refused");
  }
  if (store.passkey(credential.credentialId)) throw ServiceError(409, "passkey_exists");
  if (!joining) context.store.createAccount(flow.accountId, context.now);
  store.insertPasskey(StoredPasskey{
      flow.accountId, credential.credentialId, credential.algorithm, credential.publicKey,
      credential.signCount, context.now, std::nullopt, flow.codeDevice,
      ordered_json::parse(flow.device)["deviceId"].get<std::string>()});
  store.setFlowPasskey(flow.id, flow.accountId, credential.credentialId);
  RateLimits::succeeded(context.store.transaction(), kPasskeys, address(context));
  signInLog().notice(
      "account " + flow.accountId +
      (joining ? " has a passkey of another computer (" : " was created with a passkey (") +
      credential.attestation + " attestation)");
  return handBack(store, flow);
}

ordered_json SignIn::passkeyAssert(RouteContext& context) const {
  checkOrigin(context);
  const ordered_json body = context.body();
  const RequestFields fields(body);
  const SignInFlow flow = ceremonyFlow(context, body, "login");
  SignInRows store(context.store.transaction());
  const std::optional<StoredPasskey> passkey = store.passkey(fields.text("credentialId"));
  // The passkey names the account, and its user handle must be that account's too.
  if (!passkey ||
      fields.optionalText("userHandle") != SyncWire::base64URLEncode(passkey->accountId)) {
    signInLog().notice("a sign-in was refused: the passkey is no account's");
    throw ServiceError(403, "passkey_refused");
  }
  std::uint32_t count = 0;
  try {
    count = verifyAssertion(
        expectation(flow),
        PasskeyCredential{
            passkey->credentialId, passkey->algorithm, passkey->publicKey, passkey->signCount, {}},
        decodedMember(fields, "clientDataJSON"), decodedMember(fields, "authenticatorData"),
        decodedMember(fields, "signature"));
  } catch (const PasskeyError& error) {
    signInLog().notice("a sign-in was refused: " + error.message());
    throw ServiceError(403, "passkey_refused");
  }
  store.usePasskey(passkey->credentialId, count, context.now);
  store.setFlowPasskey(flow.id, passkey->accountId, passkey->credentialId);
  RateLimits::succeeded(context.store.transaction(), kPasskeys, address(context));
  return handBack(store, flow);
}

// A signed-in computer's code, by which another computer's browser adds a passkey of its own
// to the account: the person reads it there and types it on that computer's sign-in page.
ordered_json SignIn::passkeyCodeMake(RouteContext& context) const {
  PgTransaction& tx = context.store.transaction();
  RateLimits::admit(tx, kPasskeyCodesMade, "account:" + context.session.accountId, context.now);
  SignInRows store(tx);
  store.dropPasskeyCodes(context.session.accountId, context.now);
  std::string code;
  PasskeyCode stored;
  // A first group that a live code of another account holds: draw again.
  do {
    code = newGroupedCode(kPasskeyCodeGroups, kPasskeyCodeGroupLength);
    const std::string normalized = normalizedSetupCode(code);
    stored = PasskeyCode{normalized.substr(0, kPasskeyCodeGroupLength),
                         context.session.accountId,
                         tokenDigest(normalized),
                         context.now + kPasskeyCodeMilliseconds,
                         0,
                         context.session.deviceId};
  } while (store.passkeyCode(stored.tag));
  store.insertPasskeyCode(stored);
  signInLog().notice("a device of account " + context.session.accountId +
                     " made a code for another computer's passkey");
  ordered_json out = ordered_json::object();
  out["code"] = code;
  out["expiresAt"] = stored.expiresAt;
  return out;
}

std::optional<std::string> passkeyCodeTag(const std::string& typed) {
  const std::string normalized = normalizedSetupCode(typed);
  if (normalized.size() != kPasskeyCodeGroups * kPasskeyCodeGroupLength) return std::nullopt;
  return normalized.substr(0, kPasskeyCodeGroupLength);
}

// The code turns the sign-in flow into the registration of a passkey for the code's account;
// the code is used up. The answer is the registration's ceremony.
ordered_json SignIn::passkeyCodeUse(RouteContext& context) const {
  checkOrigin(context);
  const ordered_json body = context.body();
  const std::string typed = RequestFields(body).text("code");
  SignInFlow flow = ceremonyFlow(context, body, "login");
  SignInRows store(context.store.transaction());
  const std::optional<std::string> tag = passkeyCodeTag(typed);
  const std::optional<PasskeyCode> code = tag ? store.passkeyCode(*tag) : std::nullopt;
  if (!code || code->expiresAt <= context.now ||
      code->codeDigest != tokenDigest(normalizedSetupCode(typed)))
    throw ServiceError(403, "code_refused");
  store.deletePasskeyCode(code->tag);
  store.makeFlowRegistration(flow.id, *code);
  flow.kind = "register";
  flow.accountId = code->accountId;
  return ceremonyOptions(flow);
}

std::vector<Route> SignIn::routes(const std::shared_ptr<const SignIn>& self) {
  const auto bind = [self](ordered_json (SignIn::*member)(RouteContext&) const) {
    return [self, member](RouteContext& context) { return (self.get()->*member)(context); };
  };
  const auto perAddress = [](const RateRule& rule) {
    return [&rule](RouteContext& context) {
      RateLimits::admit(context.store.transaction(), rule, address(context), context.now);
    };
  };
  const auto failures = [](const RateRule& rule, std::initializer_list<std::string_view> codes) {
    std::vector<std::string> counted(codes.begin(), codes.end());
    return [&rule, counted](RouteContext& context, const ServiceError& error) {
      for (const std::string& code : counted)
        if (error.code() == code)
          RateLimits::failed(context.store.transaction(), rule, address(context), context.now);
    };
  };
  return {
      {"POST", "/v1/auth/begin", Credential::none, kMaxAuthBody, bind(&SignIn::begin),
       [](RouteContext& context) {
         PgTransaction& tx = context.store.transaction();
         RateLimits::admit(tx, kBegins, address(context), context.now);
         RateLimits::admit(tx, kSetupFromAddress, address(context), context.now);
         admitFlow(context);
       },
       [](RouteContext& context, const ServiceError& error) {
         if (error.code() != "provisioning_required") return;
         RateLimits::failed(context.store.transaction(), kSetupFromAddress, address(context),
                            context.now);
       }},
      {"POST", "/v1/auth/exchange", Credential::none, kMaxAuthBody, bind(&SignIn::exchange),
       perAddress(kCodes), failures(kCodes, {"invalid_token"})},
      {"POST", "/v1/auth/recovery/begin", Credential::none, kMaxAuthBody,
       bind(&SignIn::recoveryBegin),
       [](RouteContext& context) {
         PgTransaction& tx = context.store.transaction();
         RateLimits::admit(tx, kRecoveryBegins, address(context), context.now);
         RateLimits::admit(tx, kRecoveryProofs, address(context), context.now);
         admitFlow(context);
       },
       failures(kRecoveryProofs, {"account_not_found"})},
      {"POST", "/v1/auth/recovery/finish", Credential::none, kMaxAuthBody,
       bind(&SignIn::recoveryFinish), perAddress(kRecoveryProofs),
       [](RouteContext& context, const ServiceError& error) {
         if (error.code() != "invalid_signature") return;
         PgTransaction& tx = context.store.transaction();
         SignInRows store(tx);
         const std::string flowId = RequestFields(context.body()).text("flowId");
         if (const std::optional<SignInFlow> flow = store.flow(flowId)) {
           RateLimits::failed(tx, kRecoveryProofsFor, addressAndAccount(context, flow->accountId),
                              context.now);
           store.deleteFlow(flowId);
         }
         RateLimits::failed(tx, kRecoveryProofs, address(context), context.now);
       }},
      {"POST", "/auth/passkey/options", Credential::none, kMaxAuthBody,
       bind(&SignIn::passkeyOptions), perAddress(kPasskeys)},
      {"POST", "/auth/passkey/register", Credential::none, kMaxAuthBody,
       bind(&SignIn::passkeyRegister), perAddress(kPasskeys),
       failures(kPasskeys, {"passkey_refused"})},
      {"POST", "/auth/passkey/assert", Credential::none, kMaxAuthBody, bind(&SignIn::passkeyAssert),
       perAddress(kPasskeys), failures(kPasskeys, {"passkey_refused"})},
      needingAccountKey({"POST", "/v1/auth/passkey-code", Credential::access, kMaxAuthBody,
                         bind(&SignIn::passkeyCodeMake)}),
      {"POST", "/auth/passkey/code", Credential::none, kMaxAuthBody, bind(&SignIn::passkeyCodeUse),
       perAddress(kPasskeyCodeTries),
       [](RouteContext& context, const ServiceError& error) {
         if (error.code() != "code_refused") return;
         PgTransaction& tx = context.store.transaction();
         RateLimits::failed(tx, kPasskeyCodeTries, address(context), context.now);
         // A wrong try of a live code counts against that code: the fifth ends it.
         SignInRows store(tx);
         const std::optional<std::string> tag =
             passkeyCodeTag(RequestFields(context.body()).text("code"));
         if (const std::optional<PasskeyCode> code = tag ? store.passkeyCode(*tag) : std::nullopt) {
           if (code->expiresAt <= context.now || code->tries + 1 >= kPasskeyCodeMaxTries)
             store.deletePasskeyCode(code->tag);
           else
             store.countPasskeyCodeTry(code->tag);
         }
       }},
  };
}

}  // namespace

std::string relyingPartyOf(const std::string& origin) {
  std::string host =
      origin.substr(origin.find("://") == std::string::npos ? 0 : origin.find("://") + 3);
  host = host.substr(0, host.find('/'));
  if (host.starts_with('[')) return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

void addSignIn(SyncService& service, SignInSettings settings) {
  service.addRoutes(SignIn::routes(std::make_shared<const SignIn>(std::move(settings))));
  service.addRoutes(passkeyRoutes());
  for (SignInPage& page : signInPages()) service.addPage(page.path, std::move(page.answer));
}

}  // namespace kivo
