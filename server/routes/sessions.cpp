#include "server/routes/sessions.h"

#include <cstdlib>
#include <stdexcept>

#include "crypto/curve25519.h"
#include "crypto/digest.h"
#include "foundation/secure_random.h"
#include "server/routes/wire_checks.h"
#include "syncwire/sync_request_signing.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using nlohmann::ordered_json;

namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kSignatureCharacters = 86;

ordered_json issueTokens(ServerStore& store, const SessionLifetimes& lifetimes,
                         const std::string& accountId, const std::string& deviceId,
                         std::int64_t now, ordered_json out) {
  const std::string access = randomToken();
  const std::string refresh = randomToken();
  const std::int64_t accessExpires = now + lifetimes.accessMilliseconds;
  const std::int64_t refreshExpires = now + lifetimes.refreshMilliseconds;
  store.insertToken(tokenDigest(access),
                    {"access", accountId, deviceId, accessExpires, std::nullopt});
  store.insertToken(tokenDigest(refresh),
                    {"refresh", accountId, deviceId, refreshExpires, std::nullopt});
  out["accessToken"] = access;
  out["refreshToken"] = refresh;
  out["accessExpiresAt"] = accessExpires;
  out["refreshExpiresAt"] = refreshExpires;
  return out;
}

std::optional<std::string> signatureBytes(std::string_view text) {
  if (text.size() != kSignatureCharacters) return std::nullopt;
  try {
    std::string bytes = SyncWire::base64URLDecode(text);
    if (bytes.size() != Ed25519PrivateKey::kSignatureSize) return std::nullopt;
    return bytes;
  } catch (const SyncProtocolError&) {
    return std::nullopt;
  }
}

// A stored signing key made ready; none for a text that is no key.
std::unique_ptr<const Ed25519PublicKey> publicKey(std::string_view text) {
  std::string bytes;
  try {
    bytes = SyncWire::base64URLDecode(text);
  } catch (const SyncProtocolError&) {
    return nullptr;
  }
  if (bytes.size() != Ed25519PrivateKey::kPublicKeySize) return nullptr;
  return std::make_unique<const Ed25519PublicKey>(bytes);
}

}  // namespace

std::string randomToken() {
  std::string bytes(kTokenBytes, '\0');
  if (fillSecureRandom(bytes.data(), bytes.size()) != 0)
    throw std::runtime_error("The system's random source failed.");
  return SyncWire::base64URLEncode(bytes);
}

std::string tokenDigest(std::string_view token) { return sha256Hex(token); }

ordered_json issueSession(ServerStore& store, const SessionLifetimes& lifetimes,
                          const std::string& accountId, const std::string& deviceId,
                          std::int64_t now) {
  store.deleteTokens(accountId, deviceId);
  ordered_json out = ordered_json::object();
  out["accountId"] = accountId;
  out["deviceId"] = deviceId;
  return issueTokens(store, lifetimes, accountId, deviceId, now, std::move(out));
}

ordered_json renewSession(ServerStore& store, const SessionLifetimes& lifetimes,
                          const Session& session, const std::string& refreshToken,
                          std::int64_t now) {
  store.expireAccessTokens(session.accountId, session.deviceId, now);
  store.spendRefreshToken(session.accountId, session.deviceId, tokenDigest(refreshToken), now,
                          now + kRefreshGraceMilliseconds);
  return issueTokens(store, lifetimes, session.accountId, session.deviceId, now,
                     ordered_json::object());
}

std::optional<SignedParts> verifiedSignature(const ServiceRequest& request,
                                             const std::string& bearer,
                                             const std::string& signingKey, std::int64_t now) {
  return verifiedSignature(request, tokenDigest(bearer), publicKey(signingKey).get(), now);
}

std::optional<SignedParts> verifiedSignature(const ServiceRequest& request,
                                             std::string_view bearerDigest,
                                             const Ed25519PublicKey* key, std::int64_t now) {
  const std::optional<std::int64_t> time =
      parseDecimal(request.header("X-Morvelin-Time").value_or(""));
  const std::string nonce = request.header("X-Morvelin-Nonce").value_or("");
  if (!time || !isUUIDv7(nonce)) return std::nullopt;
  // A device whose clock is off would fail the same way at every try: it is told so, with the
  // server's time, so that it can say by how much.
  const bool skewed = std::llabs(now - *time) > kMaxClockSkewMilliseconds;
  const std::optional<std::string> signature =
      signatureBytes(request.header("X-Morvelin-Signature").value_or(""));
  if (!key || !signature ||
      !key->verifies(syncSigningStringOfDigest(request.method, request.target, *time, nonce,
                                               bearerDigest, request.body),
                     *signature)) {
    if (skewed) throw ServiceError::clockSkew(now);
    return std::nullopt;
  }
  return SignedParts{*time, nonce, skewed};
}

std::shared_ptr<const Ed25519PublicKey> SigningKeys::key(const std::string& accountId,
                                                         const std::string& deviceId,
                                                         const std::string& signingKey) {
  std::string name = accountId + '/' + deviceId;
  {
    std::lock_guard lock(mutex_);
    const auto found = kept_.find(name);
    if (found != kept_.end() && found->second.signingKey == signingKey) return found->second.key;
  }
  std::shared_ptr<const Ed25519PublicKey> made = publicKey(signingKey);
  if (!made) return nullptr;
  std::lock_guard lock(mutex_);
  if (kept_.size() >= capacity_ && !kept_.contains(name)) kept_.erase(kept_.begin());
  kept_.insert_or_assign(std::move(name), Kept{signingKey, made});
  return made;
}

void SigningKeys::forget(const std::string& accountId, const std::string& deviceId) {
  std::lock_guard lock(mutex_);
  kept_.erase(accountId + '/' + deviceId);
}

std::optional<SigningKeys::KnownToken> SigningKeys::token(const std::string& digest) {
  std::lock_guard lock(mutex_);
  const auto found = tokens_.find(digest);
  if (found == tokens_.end()) return std::nullopt;
  return found->second;
}

void SigningKeys::rememberToken(const std::string& digest, KnownToken known) {
  std::lock_guard lock(mutex_);
  if (tokens_.size() >= capacity_ && !tokens_.contains(digest)) tokens_.erase(tokens_.begin());
  tokens_.insert_or_assign(digest, std::move(known));
}

void SigningKeys::forgetToken(const std::string& digest) {
  std::lock_guard lock(mutex_);
  tokens_.erase(digest);
}

std::string bearerToken(const ServiceRequest& request) {
  const std::string authorization = request.header("Authorization").value_or("");
  if (!authorization.starts_with("Bearer ")) throw ServiceError(401, "invalid_token");
  std::string bearer = authorization.substr(7);
  if (decodedLength(bearer) != kTokenBytes) throw ServiceError(401, "invalid_token");
  return bearer;
}

Authentication authenticate(ServerStore& store, SigningKeys& keys, const ServiceRequest& request,
                            Credential kind, std::int64_t now) {
  if (kind == Credential::none) return Authentication{};
  const std::string bearer = bearerToken(request);
  // The nonce is spent in the token's own round trip, before its signature is checked: a
  // request refused below rolls the spending back with its transaction.
  std::optional<ServerStore::NonceToSpend> nonce;
  const std::optional<std::int64_t> signedTime =
      parseDecimal(request.header("X-Morvelin-Time").value_or(""));
  const std::string signedNonce = request.header("X-Morvelin-Nonce").value_or("");
  if (signedTime && isUUIDv7(signedNonce))
    nonce = ServerStore::NonceToSpend{signedNonce, *signedTime};
  const std::string digest = tokenDigest(bearer);
  const std::optional<ServerStore::TokenAndDevice> found =
      store.tokenAndDevice(digest, kind == Credential::refresh, now, nonce);
  const StoredToken* token = found ? &found->token : nullptr;
  const char* wanted = kind == Credential::access ? "access" : "refresh";
  if (!token || token->kind != wanted) throw ServiceError(401, "invalid_token");
  using State = ServerStore::TokenState;
  if (found->state == State::spent) throw ServiceError(401, "invalid_token");
  const std::optional<StoredDevice>& device = found->device;
  if (!device) throw ServiceError(401, "invalid_token");

  const bool revoked = found->state == State::revoked;
  // A revoked device's key is no longer kept: it is made for this request alone.
  std::shared_ptr<const Ed25519PublicKey> key;
  if (revoked) {
    keys.forget(token->accountId, token->deviceId);
    key = publicKey(device->signingKey);
  } else {
    key = keys.key(token->accountId, token->deviceId, device->signingKey);
  }
  const std::optional<SignedParts> signed_ = verifiedSignature(request, digest, key.get(), now);
  if (!signed_) throw ServiceError(401, "invalid_signature");
  // A request signed rightly but seen before is a repeat (a client's answer lost on the way),
  // not a sign-in gone: it gets a code of its own, outside 401.
  if (!found->nonceFresh) throw ServiceError(409, "replayed_request");
  // Its nonce is spent with the refusal's commit.
  if (signed_->skewed) return Authentication{{}, ServiceError::clockSkew(now)};

  Authentication outcome{{token->accountId, token->deviceId, device->certified}, std::nullopt};
  const bool expired = found->state == State::expired;
  if (revoked) {
    outcome.refusal = ServiceError(401, "device_revoked");
  } else if (expired) {
    outcome.refusal =
        ServiceError(401, kind == Credential::access ? "session_expired" : "refresh_expired");
  } else {
    store.touchDevice(token->accountId, token->deviceId, now);
    if (kind == Credential::access && !token->spentAt)
      keys.rememberToken(digest, {token->accountId, token->deviceId, device->signingKey, key});
  }
  return outcome;
}

}  // namespace kivo
