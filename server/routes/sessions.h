#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/curve25519.h"
#include "server/routes/service_request.h"
#include "server/storage/server_store.h"
#include "syncwire/sync_service_limits.h"

namespace kivo {

// How long the tokens a server hands out live.
struct SessionLifetimes {
  std::int64_t accessMilliseconds = 15 * 60 * 1000;
  std::int64_t refreshMilliseconds = 30LL * 24 * 60 * 60 * 1000;
};

// Who sent a signed request: an account and one of its devices.
struct Session {
  std::string accountId;
  std::string deviceId;
  // The account's key certified it: it holds the account's keys, not only a session.
  bool certified = false;
};

// What a signed request must carry as its bearer token; `none` for the sign-in routes, which
// check what they are given themselves.
enum class Credential { access, refresh, none };

// 32 random bytes as base64url: tokens, codes and flow identifiers.
std::string randomToken();
// How a token or code is stored: its SHA-256.
std::string tokenDigest(std::string_view token);

// New access and refresh tokens for a device, in place of any it held: the `SyncCredentials`
// record, six keys in order.
nlohmann::ordered_json issueSession(ServerStore& store, const SessionLifetimes& lifetimes,
                                    const std::string& accountId, const std::string& deviceId,
                                    std::int64_t now);
// How long a spent refresh token still renews its device's session: an answer lost on the way
// would otherwise sign the device out, as its repeat carries the token the server just spent.
inline constexpr std::int64_t kRefreshGraceMilliseconds = SyncServiceLimits::refreshGraceMilliseconds;

// New tokens after a refresh with `refreshToken`: the `Tokens` record. The device's earlier
// access tokens count as expired from now on, its other refresh tokens (those a repeat within
// the grace was answered with) are gone, and this one is spent: it renews once more within the
// grace, and then no more.
nlohmann::ordered_json renewSession(ServerStore& store, const SessionLifetimes& lifetimes,
                                    const Session& session, const std::string& refreshToken,
                                    std::int64_t now);

// How far a request's time may be from the server's clock.
inline constexpr std::int64_t kMaxClockSkewMilliseconds = SyncServiceLimits::maxClockSkewMilliseconds;

// The outcome of checking a signed request's credentials. A request that fails before its
// signature verifies is refused with a ServiceError and changes nothing. One whose signature
// verifies spends its nonce and touches its device, even when it is then refused (`refusal`: its
// token expired or its device was revoked).
struct Authentication {
  Session session;
  std::optional<ServiceError> refusal;
};

// The request's signature headers, checked against the device key `signingKey` (base64url) for
// this bearer: a time within the allowed skew of `now`, a version 7 nonce, and the device's
// signature over the request's canonical text. The time and nonce on success, for the nonce
// table; nullopt otherwise, but 401 "clock_skew" with the server's time for a time too far off
// whose signature does not verify. One that verifies comes back `skewed`: its caller spends its
// nonce and refuses it with "clock_skew", so that the same bytes are never served later.
struct SignedParts {
  std::int64_t time;
  std::string nonce;
  bool skewed = false;
};
std::optional<SignedParts> verifiedSignature(const ServiceRequest& request,
                                             const std::string& bearer,
                                             const std::string& signingKey, std::int64_t now);
// The same with the key made already (nullptr: the device's stored key is no key) and the
// bearer's digest as the token's lookup took it.
std::optional<SignedParts> verifiedSignature(const ServiceRequest& request,
                                             std::string_view bearerDigest,
                                             const Ed25519PublicKey* key, std::int64_t now);

// The devices' signing keys made ready for verifying, each kept under its account and device
// beside the stored text it was made of. Whether that device may sign at all is read from the
// database with every request; what is kept only saves making its key again: a key stored anew
// under the device's id is made anew, and a revoked device's is dropped. At most `capacity`
// devices are kept, and as many tokens; any other is made at its request.
class SigningKeys {
 public:
  explicit SigningKeys(std::size_t capacity = 20'000) : capacity_(capacity) {}

  // The key of `signingKey` (base64url, as stored for the device now); nullptr when it is no
  // key.
  std::shared_ptr<const Ed25519PublicKey> key(const std::string& accountId,
                                              const std::string& deviceId,
                                              const std::string& signingKey);
  void forget(const std::string& accountId, const std::string& deviceId);

  // What an access token named when a request with it was last let through: its device, and
  // that device's key as stored then. Only a hint, for checking a signature before the database
  // is asked: whatever the token or its device became since is read there again
  // (ServerStore::changesAfterCheck).
  struct KnownToken {
    std::string accountId;
    std::string deviceId;
    std::string signingKey;
    std::shared_ptr<const Ed25519PublicKey> key;
  };
  std::optional<KnownToken> token(const std::string& digest);
  void rememberToken(const std::string& digest, KnownToken known);
  // For a token whose check did not hold: its requests take the usual way until one is let
  // through again.
  void forgetToken(const std::string& digest);

 private:
  struct Kept {
    std::string signingKey;
    std::shared_ptr<const Ed25519PublicKey> key;
  };
  // Guards kept_ and tokens_: every pool thread looks keys and tokens up and keeps them.
  // capacity_ is fixed when it is made.
  std::mutex mutex_;
  std::unordered_map<std::string, Kept> kept_;
  std::unordered_map<std::string, KnownToken> tokens_;
  std::size_t capacity_;
};

// The bearer token of a request, by its form only (401 "invalid_token" otherwise): checked
// before the request takes a database connection.
std::string bearerToken(const ServiceRequest& request);

// Checks a signed request: a bearer token of `kind`, and a signature of the device the token
// belongs to over this very request, at a time within the allowed skew, with a nonce never seen
// before. The device's key is taken from `keys` when it is the one stored, and an access token
// let through is remembered there.
Authentication authenticate(ServerStore& store, SigningKeys& keys, const ServiceRequest& request,
                            Credential kind, std::int64_t now);

}  // namespace kivo
