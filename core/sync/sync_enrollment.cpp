/*
 * Joins this device to a sync account, either through a sign-in page whose callback brings back a
 * code or by proving possession of a recovery key. In the first path begin obtains a flow and
 * complete checks the callback against it; in the second recover signs a challenge and is granted
 * a code directly. Both end in exchange, which trades the code for credentials and saves them.
 * Requests go through send, and answers are compared with the device's own values before they are
 * used. A mutex guards the closed and persisting flags, through which close and a running save
 * wait for or refuse one another.
 */
#include "sync/sync_enrollment.h"

#include <chrono>
#include <set>
#include <vector>

#include "crypto/digest.h"
#include "crypto/protocol_labels.h"
#include "foundation/curl_library.h"
#include "foundation/log.h"
#include "foundation/uuid_v7.h"
#include "sync/http_sync_transport.h"
#include "sync/sync_payloads.h"
#include "syncwire/sync_request_signing.h"

namespace kivo {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const Log& syncLog() { return Log::of("sync"); }

using URL = CurlURL;

// `text` parsed by libcurl, the path kept exactly as written; nullptr when it is no URL.
URL parsedURL(std::string_view text, unsigned int flags = 0) {
  URL url = newCurlURL();
  // libcurl needs a NUL-terminated string, which a string_view does not promise. Because of
  // CURLU_PATH_AS_IS below, "/x/../auth" is not collapsed to "/auth", so checkFlow's path
  // comparison refuses it.
  const std::string copy(text);
  if (CurlLibrary::get().url_set(url.get(), CURLUPART_URL, copy.c_str(),
                                 flags | CURLU_PATH_AS_IS) != CURLUE_OK)
    return nullptr;
  return url;
}

// A part as it stands in the URL (not decoded); nullopt when the URL has none.
std::optional<std::string> part(CURLU* url, CURLUPart which) { return curlURLPart(url, which); }

// What lies between "<scheme>://" and the path, query or fragment, as written.
std::string_view authority(std::string_view text, std::string_view schemePrefix) {
  const std::string_view rest = text.substr(schemePrefix.size());
  return rest.substr(0, rest.find_first_of("/?#"));
}

struct QueryItem {
  std::string name;
  std::optional<std::string> value;  // none without "="
};

// The items of a raw query in order, compared as written: the values the service puts there
// (flow ids, codes) are base64url and never need escaping.
std::vector<QueryItem> queryItems(std::string_view query) {
  std::vector<QueryItem> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = query.find('&', start);
    // For the last item `end` is npos, and substr clamps the oversized count to the end of the
    // query.
    const std::string_view item = query.substr(start, end - start);
    // The first "=" splits, so "code=a=b" has the value "a=b", "code=" an empty value and "code"
    // none. An empty query or a trailing "&" still yields an item with an empty name, which the
    // callers' checks of count and name refuse.
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos)
      items.push_back({std::string(item), std::nullopt});
    else
      items.push_back({std::string(item.substr(0, equals)), std::string(item.substr(equals + 1))});
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return items;
}

// The pointer refers into `items` and is valid while that vector lives unchanged; nullptr means
// the name does not occur.
const QueryItem* firstNamed(const std::vector<QueryItem>& items, std::string_view name) {
  for (const QueryItem& item : items)
    if (item.name == name) return &item;
  return nullptr;
}

// Base64url of exactly 32 bytes: a text that is no base64url throws invalidEncoding, another
// length is invalidResponse.
void requireSecret(std::string_view text) {
  if (SyncWire::base64URLDecode(text).size() != SyncEnrollment::kSecretBytes)
    throw SyncHTTPError::invalidResponse();
}

// The answer of recovery finish: the code, and the envelope the proven key opens.
struct Grant {
  std::string code;
  std::string accountId;
  std::string deviceId;
  AccountKeyEnvelope envelope;
  std::int64_t revision = 0;

  // Reads the fields without judging them: recover compares the ids and the revision, and exchange
  // checks the form of the code.
  static Grant fromJSON(const json& value) {
    const SyncJSONObject o(value);
    return {o.text("code"), o.text("accountId"), o.text("deviceId"),
            AccountKeyEnvelope::fromJSON(o.required("envelope")), o.integer("revision")};
  }
};

}  // namespace

// ---- Records

SyncAuthFlow SyncAuthFlow::fromJSON(const json& value) {
  // A missing accountId becomes "", which stands for an account not known yet: checkFlow then
  // skips the identifier check, and exchangedCredentials takes the account from the answer.
  const SyncJSONObject o(value);
  return {o.text("flowId"), o.optionalText("accountId").value_or(""), o.text("url"),
          o.integer("expiresAt")};
}

SyncEnrollment::RecoveryChallenge SyncEnrollment::RecoveryChallenge::fromJSON(const json& value) {
  const SyncJSONObject o(value);
  return {o.text("flowId"), o.text("accountId"), o.text("challenge"), o.text("message")};
}

// The result is the "kind" value begin sends. The enumerator ends in an underscore because
// `register` is a C++ keyword.
std::string_view SyncEnrollment::kindName(Kind kind) noexcept {
  return kind == Kind::register_ ? "register" : "login";
}

ordered_json SyncEnrollment::Device::toJSON() const {
  return {{"deviceId", deviceId},
          {"signingKey", signingKey},
          {"transferKey", transferKey},
          {"encryptedName", encryptedName}};
}

// ---- Creation and closing

SyncEnrollment::SyncEnrollment(std::string_view endpoint, std::string deviceId,
                               Ed25519PrivateKey signingKey, std::string_view transferPublicKey,
                               std::shared_ptr<SyncCredentialStore> credentials,
                               HttpsClientOptions session, Clock& clock)
    : signingKey_(std::move(signingKey)),
      credentials_(std::move(credentials)),
      clock_(clock),
      session_(std::move(session)) {
  // Parsing and the identifier check throw before any member below is assigned. The parsed origin
  // becomes the base of the URLs in send, while host and port are what checkFlow demands of the
  // sign-in page.
  SyncServiceEndpoint parsed = SyncServiceEndpoint::parse(endpoint);
  SyncWire::validateIdentifier(deviceId);
  host_ = std::move(parsed.host);
  port_ = std::move(parsed.port);
  endpoint_ = std::move(parsed.origin);
  device_.deviceId = std::move(deviceId);
  // The public half is derived from the private key used for signing, so the key announced to the
  // service and the signatures made in send and recover belong together.
  device_.signingKey = SyncWire::base64URLEncode(signingKey_.publicKey());
  device_.transferKey = SyncWire::base64URLEncode(transferPublicKey);
}

SyncEnrollment::~SyncEnrollment() = default;

void SyncEnrollment::close() noexcept {
  {
    std::lock_guard lock(mutex_);
    // Set before the client is stopped, so that a send starting afterwards is refused, and an
    // exchange whose answer has already arrived does not begin to save.
    closed_ = true;
  }
  session_.invalidateAndCancel();
  std::unique_lock lock(mutex_);
  // A save in progress is waited for, not interrupted. The store's saveCredentials must therefore
  // not call close itself: the flag is cleared after it returns, so the wait would not end.
  saved_.wait(lock, [&] { return !persisting_; });
}

// Milliseconds, because the result is compared directly with the service's expiry values and sent
// as the time of signed requests.
std::int64_t SyncEnrollment::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch())
      .count();
}

// ---- Requests

json SyncEnrollment::send(std::string_view path, const ordered_json& body,
                          const std::optional<std::string>& bearerToken, std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw SyncHTTPError::authenticationRequired();
  }
  if (!path.starts_with(kPathPrefix)) throw SyncHTTPError::invalidEndpoint();
  const CurlLibrary& curl = CurlLibrary::get();
  // The path is resolved against the endpoint's origin. Resolving a reference can in general
  // replace the host, so the host of the result is compared with the configured one before
  // anything is sent.
  URL url = parsedURL(endpoint_ + "/");
  const std::string reference(path);
  if (!url || curl.url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK ||
      part(url.get(), CURLUPART_HOST) != host_)
    throw SyncHTTPError::invalidEndpoint();
  const std::optional<std::string> absolute = part(url.get(), CURLUPART_URL);
  if (!absolute) throw SyncHTTPError::invalidEndpoint();

  // Serialized once: the size limit, the signature and the request body all use these same bytes.
  // Dumping again after a change would leave the signature covering another text.
  std::string encoded = body.dump();
  if (encoded.size() > kMaxBodyBytes) throw SyncProtocolError::responseTooLarge();

  // A function instead of a finished request, so that building another one takes a fresh time and
  // nonce and signs again. URL and body are captured and stay the same.
  const auto makeRequest = [&] {
    HttpsRequest request;
    request.url = *absolute;
    request.method = "POST";
    if (bearerToken) {
      const std::int64_t time = nowMs();
      const std::string nonce = newUUIDv7(clock_.now());
      const std::string signature = SyncWire::base64URLEncode(
          signingKey_.sign(syncSigningString("POST", path, time, nonce, *bearerToken, encoded)));
      // This assignment replaces the whole header list, so it has to come before the two headers
      // appended below. Without a token those two are the only ones set here.
      request.headers = {"Authorization: Bearer " + *bearerToken,
                         "X-Morvelin-Time: " + std::to_string(time), "X-Morvelin-Nonce: " + nonce,
                         "X-Morvelin-Signature: " + signature, syncProtocolHeaderLine()};
    }
    request.headers.push_back("Content-Type: application/json");
    request.headers.push_back("Accept: application/json");
    request.body = encoded;
    request.maxResponseBytes = kMaxResponseBytes;
    return request;
  };
  const std::string shownPath = "POST " + reference;
  // No token means no signature: the begin and recovery calls take this way, and the code exchange
  // takes the signed one.
  if (!bearerToken) return performSyncRequest(session_, makeRequest(), shownPath, stop);
  return parseSyncAnswer(performSignedSyncRequestText(session_, makeRequest, shownPath, stop));
}

// ---- Sign-in

void SyncEnrollment::checkFlow(const SyncAuthFlow& flow) const {
  // Runs on the answer in begin and again in complete, so a flow that expired while the user was
  // signing in is refused when the callback arrives.
  if (!flow.accountId.empty()) SyncWire::validateIdentifier(flow.accountId);
  requireSecret(flow.flowId);
  const std::int64_t now = nowMs();
  // The first comparison also protects the subtraction, which is reached only for an expiry later
  // than now. An expiry further ahead than kFlowLifetimeMs is refused as well.
  if (!(now < flow.expiresAt && flow.expiresAt - now <= kFlowLifetimeMs))
    throw SyncHTTPError::invalidResponse();
  constexpr std::string_view scheme = "https://";
  // Checked on the raw text, so even an empty fragment or an empty user part is refused, however
  // the parser would report it.
  if (!std::string_view(flow.url).starts_with(scheme) || flow.url.find('#') != std::string::npos ||
      authority(flow.url, scheme).find('@') != std::string_view::npos)
    throw SyncHTTPError::invalidResponse();
  const URL url = parsedURL(flow.url);
  if (!url || part(url.get(), CURLUPART_HOST) != host_ ||
      part(url.get(), CURLUPART_PORT) != port_ || part(url.get(), CURLUPART_USER) ||
      part(url.get(), CURLUPART_PASSWORD) || part(url.get(), CURLUPART_PATH) != "/auth")
    throw SyncHTTPError::invalidResponse();
  const std::optional<std::string> query = part(url.get(), CURLUPART_QUERY);
  if (!query) throw SyncHTTPError::invalidResponse();
  const std::vector<QueryItem> items = queryItems(*query);
  // Exactly one item is accepted, "flow=" followed by this flow's id; a repeated or additional
  // parameter makes the page address invalid.
  if (items.size() != 1 || items[0].name != "flow" || items[0].value != flow.flowId)
    throw SyncHTTPError::invalidResponse();
}

SyncAuthFlow SyncEnrollment::begin(Kind kind, const std::optional<std::string>& provisioningToken,
                                   std::stop_token stop) {
  ordered_json body = {{"kind", std::string(kindName(kind))}, {"device", device_.toJSON()}};
  if (provisioningToken) body["provisioningToken"] = *provisioningToken;
  SyncAuthFlow flow = send<SyncAuthFlow>("/v1/auth/begin", body, std::nullopt, stop);
  checkFlow(flow);
  // A new account is named at once; an account signed in to only by the passkey.
  if (flow.accountId.empty() != (kind == Kind::login)) throw SyncHTTPError::invalidResponse();
  return flow;
}

SyncCredentials SyncEnrollment::complete(std::string_view callbackURL, const SyncAuthFlow& flow,
                                         std::stop_token stop) {
  checkFlow(flow);
  constexpr std::string_view scheme = "morvelin://";
  // The authority as written: no user, password or port, and the host in exactly this case.
  if (!callbackURL.starts_with(scheme) || authority(callbackURL, scheme) != "sync-auth" ||
      callbackURL.find('#') != std::string_view::npos)
    throw SyncHTTPError::invalidResponse();
  // The flag is needed because libcurl otherwise rejects a scheme it has no support for.
  const URL url = parsedURL(callbackURL, CURLU_NON_SUPPORT_SCHEME);
  if (!url || part(url.get(), CURLUPART_SCHEME) != "morvelin" ||
      part(url.get(), CURLUPART_HOST) != "sync-auth" || part(url.get(), CURLUPART_PORT) ||
      part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD))
    throw SyncHTTPError::invalidResponse();
  const std::optional<std::string> path = part(url.get(), CURLUPART_PATH);
  if (path && !path->empty() && *path != "/") throw SyncHTTPError::invalidResponse();
  const std::optional<std::string> query = part(url.get(), CURLUPART_QUERY);
  if (!query) throw SyncHTTPError::invalidResponse();
  const std::vector<QueryItem> items = queryItems(*query);
  std::set<std::string> names;
  for (const QueryItem& item : items) names.insert(item.name);
  // Two items whose names form this set of two mean that each occurs once, in either order.
  // "flow=F&flow=F" has two items but one name and fails. The firstNamed calls below rely on this
  // when they dereference without a null test.
  if (items.size() != 2 || names != std::set<std::string>{"flow", "code"})
    throw SyncHTTPError::invalidResponse();
  // Ties the callback to the flow this device began; a code belonging to another flow stops here,
  // before any request is sent.
  if (firstNamed(items, "flow")->value != flow.flowId) throw SyncHTTPError::invalidResponse();
  const std::optional<std::string>& code = firstNamed(items, "code")->value;
  if (!code) throw SyncHTTPError::invalidResponse();
  requireSecret(*code);
  return exchange(*code, flow.accountId, stop);
}

SyncCredentials SyncEnrollment::exchangedCredentials(const json& answer,
                                                     std::string_view expectedAccountId) const {
  const SyncCredentials credentials = HTTPAnswer::decode<SyncCredentials>(answer);
  const std::int64_t now = nowMs();
  // With no expected account, as after a login flow, any well-formed account id is accepted;
  // otherwise it must equal the expected one. The device id has to match in both cases.
  if (expectedAccountId.empty()) SyncWire::validateIdentifier(credentials.accountId);
  if ((!expectedAccountId.empty() && credentials.accountId != expectedAccountId) ||
      credentials.deviceId != device_.deviceId)
    throw SyncHTTPError::invalidResponse();
  requireSecret(credentials.accessToken);
  requireSecret(credentials.refreshToken);
  // Access must still be valid and must end strictly before refresh: with now at 1000, expiries
  // 2000 and 3000 pass, while 2000 and 2000 fail.
  if (!(now < credentials.accessExpiresAt &&
        credentials.accessExpiresAt < credentials.refreshExpiresAt))
    throw SyncHTTPError::invalidResponse();
  return credentials;
}

SyncCredentials SyncEnrollment::exchange(std::string_view code, std::string_view expectedAccountId,
                                         std::stop_token stop) {
  requireSecret(code);
  const std::string token(code);
  // The code serves twice, in the body and as the bearer token, so this request is signed with the
  // device key before any access token exists.
  const SyncCredentials credentials = exchangedCredentials(
      send("/v1/auth/exchange", {{"code", token}}, token, stop), expectedAccountId);
  // The last point at which the caller can cancel; after it the save runs to its end.
  throwIfCancelled(stop);
  {
    std::lock_guard lock(mutex_);
    // Testing and setting under one lock settles the race with close: either close sees the flag
    // and waits, or this call sees closed_ and stores nothing. A second exchange during a save is
    // refused too.
    if (closed_ || persisting_) throw SyncHTTPError::authenticationRequired();
    persisting_ = true;
  }
  // Outside the lock, so that close can wait for it; the caller's stop no longer reaches it.
  std::exception_ptr failure;
  try {
    credentials_->saveCredentials(credentials);
  } catch (...) {
    // The error is held back until the flag is cleared and waiters are notified; leaving at once
    // would keep close waiting forever.
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    persisting_ = false;
  }
  saved_.notify_all();
  if (failure) std::rethrow_exception(failure);
  syncLog().notice("this device joined account " + credentials.accountId);
  return credentials;
}

// ---- Recovery

SyncEnrollment::RecoveryChallenge SyncEnrollment::recoveryChallenge(const json& answer) const {
  RecoveryChallenge challenge = HTTPAnswer::decode<RecoveryChallenge>(answer);
  SyncWire::validateIdentifier(challenge.accountId);
  requireSecret(challenge.flowId);
  requireSecret(challenge.challenge);
  // recover signs this text with two keys, so it must equal the one built here from this device's
  // own id and keys. The service cannot have some other text signed.
  if (challenge.message !=
      recoveryMessage(challenge.accountId, challenge.flowId, challenge.challenge, device_))
    throw SyncHTTPError::invalidResponse();
  return challenge;
}

std::string SyncEnrollment::recoveryMessage(std::string_view accountId, std::string_view flowId,
                                            std::string_view challenge, const Device& device) {
  // The label is followed by seven values, each after a newline and with none at the end. Order
  // and separators must match the service's text exactly, or recoveryChallenge refuses the answer.
  std::string text(ProtocolLabels::recovery);
  for (std::string_view line :
       {accountId, flowId, challenge, std::string_view(device.deviceId),
        std::string_view(device.signingKey), std::string_view(device.transferKey)})
    text.append("\n").append(line);
  // The name enters as its SHA-256 in hex, a line of fixed length, while toJSON sends the
  // encrypted name itself.
  text.append("\n").append(sha256Hex(device.encryptedName));
  return text;
}

SyncRecoveredAccount SyncEnrollment::recover(std::string_view words, const ResourceBundle& bundle,
                                             std::stop_token stop) {
  const RecoveryKey recoveryKey = RecoveryKey::fromWords(words, bundle);
  const RecoveryChallenge challenge =
      recoveryChallenge(send("/v1/auth/recovery/begin",
                             {{"device", device_.toJSON()},
                              {"recoveryLocator", AccountKeys::recoveryLocator(recoveryKey)}},
                             std::nullopt, stop));
  // Two signatures over the same message: one proves the recovery key for this account, the other
  // the device key that will sign later requests.
  const std::string signature = SyncWire::base64URLEncode(
      AccountKeys::recoverySigningKey(challenge.accountId, recoveryKey).sign(challenge.message));
  const std::string deviceSignature =
      SyncWire::base64URLEncode(signingKey_.sign(challenge.message));
  const Grant grant = send<Grant>("/v1/auth/recovery/finish",
                                  {{"flowId", challenge.flowId},
                                   {"signature", signature},
                                   {"deviceSignature", deviceSignature}},
                                  std::nullopt, stop);
  // The answer must name the account and device of the challenge, also inside the envelope, and a
  // revision from 1 to SyncWire::maxSafeInteger.
  if (grant.accountId != challenge.accountId || grant.deviceId != device_.deviceId ||
      grant.envelope.accountId != challenge.accountId || grant.revision < 1 ||
      grant.revision > SyncWire::maxSafeInteger)
    throw SyncHTTPError::invalidResponse();
  // An envelope the proven key does not open stops here, before the code is exchanged.
  AccountKeys keys = AccountKeys::openEnvelope(grant.envelope, recoveryKey);
  // The account id is already known to equal the validated one from the challenge, so exchange
  // holds the credentials to exactly that account. If it throws, the opened keys are not returned.
  SyncCredentials credentials = exchange(grant.code, grant.accountId, stop);
  return {std::move(credentials), std::move(keys), grant.envelope};
}

}  // namespace kivo
