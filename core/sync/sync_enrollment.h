#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "crypto/curve25519.h"
#include "foundation/clock.h"
#include "http/https_client.h"
#include "sync/account_keys.h"
#include "syncwire/sync_credentials.h"
#include "syncwire/sync_protocol.h"

namespace kivo {

// A sign-in or registration flow the service started: its sign-in page and when it ends (ms
// since 1970). A registration names the new account; a sign-in names none, since the passkey
// the person chooses on the page decides it (the account id is then empty).
struct SyncAuthFlow {
  std::string flowId;
  std::string accountId;
  std::string url;
  std::int64_t expiresAt = 0;
  bool operator==(const SyncAuthFlow&) const = default;

  // The keys with their JSON types, "accountId" optional (SyncDecodingError); other keys are
  // ignored.
  static SyncAuthFlow fromJSON(const nlohmann::json& json);
};

// What a recovery with the 24 words gives this device: its saved credentials, the account keys
// opened with the recovery key, and the envelope as the service returned it.
struct SyncRecoveredAccount {
  SyncCredentials credentials;
  AccountKeys keys;
  AccountKeyEnvelope envelope;
  bool operator==(const SyncRecoveredAccount&) const = default;
};

// The client of the service's authentication routes for a device that holds no session yet:
// it signs in or registers through the service's sign-in page, exchanges the page's one-time
// code for credentials, and recovers the account with the recovery words. Every answer is
// checked before anything is kept, and credentials reach the store only after all checks pass.
//
// Operations block on the caller's thread and may run at once; one mutex guards the closed
// flag and the save in flight. Requests are never retried and no token is ever renewed here.
// Errors: SyncHTTPError (invalidEndpoint, authenticationRequired, invalidResponse, server),
// SyncProtocolError (invalidIdentifier, invalidEncoding, responseTooLarge), AccountKeyError
// and CryptoError from the keys, HttpsError and Cancelled from the connection, and the store's
// own errors, each unchanged.
class SyncEnrollment {
 public:
  static constexpr std::string_view kPathPrefix = "/v1/auth/";
  static constexpr std::size_t kMaxBodyBytes = 65'536;
  static constexpr std::size_t kMaxResponseBytes = 262'144;
  // How far ahead a flow may end.
  static constexpr std::int64_t kFlowLifetimeMs = 360'000;
  static constexpr std::size_t kSecretBytes = 32;

  enum class Kind { register_, login };
  static std::string_view kindName(Kind kind) noexcept;

  // This device as the service records it. The name is sealed only later, under the vault
  // key; until then it is a single zero byte.
  struct Device {
    std::string deviceId;
    std::string signingKey;   // base64url of the raw Ed25519 public key
    std::string transferKey;  // base64url of the raw X25519 public key
    std::string encryptedName = "AA";
    bool operator==(const Device&) const = default;
    nlohmann::ordered_json toJSON() const;
  };

  // `endpoint` as for HTTPSyncTransport (else invalidEndpoint); `deviceId` a valid identifier
  // (invalidIdentifier); `transferPublicKey` the raw 32 bytes of the device's X25519 key: its
  // private half never reaches the enrollment. `session` carries the test seams only.
  SyncEnrollment(std::string_view endpoint, std::string deviceId, Ed25519PrivateKey signingKey,
                 std::string_view transferPublicKey,
                 std::shared_ptr<SyncCredentialStore> credentials, HttpsClientOptions session = {},
                 Clock& clock = SystemClock::shared());
  ~SyncEnrollment();
  SyncEnrollment(const SyncEnrollment&) = delete;
  SyncEnrollment& operator=(const SyncEnrollment&) = delete;

  const Device& device() const noexcept { return device_; }

  // Starts a flow. `provisioningToken` is the installation's setup code, which only the first
  // account needs; it comes from the caller and is left out of the body when absent.
  SyncAuthFlow begin(Kind kind, const std::optional<std::string>& provisioningToken = std::nullopt,
                     std::stop_token stop = {});
  // The credentials for the sign-in page's callback link ("morvelin://sync-auth?flow=…&code=…"),
  // after the flow and the link are checked; saved in the store.
  SyncCredentials complete(std::string_view callbackURL, const SyncAuthFlow& flow,
                           std::stop_token stop = {});
  // The one-time code, sent as its own bearer token, for credentials of this device in the
  // expected account (any account when empty); saved in the store before they are returned.
  SyncCredentials exchange(std::string_view code, std::string_view expectedAccountId,
                           std::stop_token stop = {});
  // Names the account by the recovery key's locator, proves the recovery key and this device's
  // key to the service's challenge and exchanges the code it grants; the envelope comes with
  // the grant and must open with the key. Nothing is signed or sent once a check of the
  // challenge fails.
  SyncRecoveredAccount recover(std::string_view words,
                               const ResourceBundle& bundle = ResourceBundle::main(),
                               std::stop_token stop = {});
  // Closed for good: running requests are cancelled, a save in flight is waited for (its
  // failure ignored), and every later request fails with authenticationRequired.
  void close() noexcept;

  // One POST of `body` to `path` (under "/v1/auth/"), signed only when `bearerToken` is given;
  // the 2xx answer's JSON. Bodies over 64 KiB are refused unsent and answers over 256 KiB
  // unread (responseTooLarge); a redirect is the answer itself.
  nlohmann::json send(std::string_view path, const nlohmann::ordered_json& body,
                      const std::optional<std::string>& bearerToken, std::stop_token stop = {});
  template <class T>
  T send(std::string_view path, const nlohmann::ordered_json& body,
         const std::optional<std::string>& bearerToken, std::stop_token stop = {}) {
    return HTTPAnswer::decode<T>(send(path, body, bearerToken, stop));
  }

  // The flow check: its account id when it has one (invalidIdentifier) and flow id
  // (invalidEncoding), then
  // invalidResponse unless now < expiresAt <= now + 360,000 and the page is exactly
  // "https://<endpoint's host and port>/auth?flow=<flowId>" in its components.
  void checkFlow(const SyncAuthFlow& flow) const;

  // The answer of recovery begin: the account the key names and the challenge to sign.
  struct RecoveryChallenge {
    std::string flowId;
    std::string accountId;
    std::string challenge;
    std::string message;
    bool operator==(const RecoveryChallenge&) const = default;
    static RecoveryChallenge fromJSON(const nlohmann::json& json);
  };

  // The answers' checks, before anything is kept or signed; decoding errors are
  // invalidResponse. Exchanged credentials are this device's in the expected account, with two
  // 32-byte tokens and now < accessExpiresAt < refreshExpiresAt. A recovery challenge has a
  // valid account id, 32-byte flow id and challenge and exactly the message recoveryMessage
  // makes for this device.
  SyncCredentials exchangedCredentials(const nlohmann::json& answer,
                                       std::string_view expectedAccountId) const;
  RecoveryChallenge recoveryChallenge(const nlohmann::json& answer) const;

  // The eight lines both recovery signatures cover.
  static std::string recoveryMessage(std::string_view accountId, std::string_view flowId,
                                     std::string_view challenge, const Device& device);

 private:
  struct HTTPAnswer {
    template <class T>
    static T decode(const nlohmann::json& answer) {
      try {
        return T::fromJSON(answer);
      } catch (const SyncDecodingError&) {
        throw SyncHTTPError::invalidResponse();
      }
    }
  };
  std::int64_t nowMs() const;

  std::string endpoint_;  // scheme, host and port, without a trailing "/"
  std::string host_;
  std::optional<std::string> port_;
  Ed25519PrivateKey signingKey_;
  Device device_;
  std::shared_ptr<SyncCredentialStore> credentials_;
  Clock& clock_;
  HttpsClient session_;

  std::mutex mutex_;
  std::condition_variable saved_;
  bool closed_ = false;
  bool persisting_ = false;
};

}  // namespace kivo
