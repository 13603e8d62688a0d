#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/curve25519.h"
#include "foundation/clock.h"
#include "http/https_client.h"
#include "sync/sync_recovery_transport.h"
#include "sync/sync_transfer_invitation.h"
#include "sync/sync_transport_records.h"
#include "syncwire/sync_credentials.h"
#include "syncwire/sync_protocol.h"

namespace kivo {

// The sync service client. Every request is signed with the device's Ed25519 key, sent over
// HTTPS without following redirects and with at most 4 MiB of answer read; the access token
// is renewed when 30 seconds or less remain, by one refresh that every waiting request shares,
// and a request refused with "session_expired" is repeated once with a renewed token.
//
// Requests run concurrently on their callers' threads; one mutex guards the shared refresh and
// the closed flag, and the credentials are read afresh from the store for every request.
// Errors: SyncHTTPError, SyncProtocolError (invalidPayload, invalidRevision, invalidEncoding,
// responseTooLarge and the mutation rules), HttpsError and Cancelled from the connection, and
// the store's own errors, each unchanged.
// The address of a sync service as a device is given it: "https://", a host, a port at most and
// one "/" at most; no user, password, query or fragment. Throws SyncHTTPError::invalidEndpoint
// for anything else.
struct SyncServiceEndpoint {
  std::string host;
  std::optional<std::string> port;
  std::string origin;  // "https://<host>[:<port>]"
  static SyncServiceEndpoint parse(std::string_view endpoint);
};

// Sends one request to the sync service and reads its JSON answer: a 2xx body, or the service's
// error code and wait as SyncHTTPError::server. Logs `shownPath` and the status, never a body.
nlohmann::json performSyncRequest(HttpsClient& session, const HttpsRequest& request,
                                  const std::string& shownPath, std::stop_token stop);
// The same, the 2xx body's text not parsed yet.
std::string performSyncRequestText(HttpsClient& session, const HttpsRequest& request,
                                   const std::string& shownPath, std::stop_token stop);
// Sends a signed request, made by `signedRequest` with a fresh time and nonce for each sending:
// when a kept connection closes without the answer, it is signed afresh and sent once more (the
// server may have handled the first, and takes each nonce once).
std::string performSignedSyncRequestText(HttpsClient& session,
                                         const std::function<HttpsRequest()>& signedRequest,
                                         const std::string& shownPath, std::stop_token stop);
// A 2xx body's JSON; invalidResponse for text that is not JSON.
nlohmann::json parseSyncAnswer(const std::string& body);

class HTTPSyncTransport final : public SyncTransport, public SyncRecoveryTransport {
 public:
  static constexpr std::size_t kMaxResponseBytes = SyncWire::maxAnswerBytes;
  static constexpr std::size_t kMaxPushBodyBytes = 1'048'576;
  static constexpr std::size_t kMaxMutationsPerPush = 100;
  static constexpr std::size_t kMaxChangesPerPage = 500;
  static constexpr std::int64_t kRefreshMarginMs = 30'000;
  static constexpr std::size_t kTokenBytes = 32;

  // `endpoint`: "https://" and a host (and port), with an empty path or "/" and no user,
  // password, query or fragment; else SyncHTTPError invalidEndpoint. `session` carries the
  // test seams (extra trusted certificates, connect-to entries) and nothing else.
  HTTPSyncTransport(std::string_view endpoint, Ed25519PrivateKey signingKey,
                    std::shared_ptr<SyncCredentialStore> credentials,
                    HttpsClientOptions session = {}, Clock& clock = SystemClock::shared());
  ~HTTPSyncTransport() override;
  HTTPSyncTransport(const HTTPSyncTransport&) = delete;
  HTTPSyncTransport& operator=(const HTTPSyncTransport&) = delete;

  SyncPushResult push(const std::vector<SyncMutation>& mutations,
                      std::stop_token stop = {}) override;
  PushAnswer pushAnswer(const std::vector<SyncMutation>& mutations,
                        std::stop_token stop = {}) override;
  ReadyPush readyPush(const std::vector<SyncMutation>& mutations) override;
  SyncPullResult pull(std::int64_t after, std::stop_token stop = {}) override;
  void ack(std::int64_t cursor, std::stop_token stop = {}) override;

  // The account's key bundle and devices. Envelopes are checked before they are stored and
  // after they are fetched, and must belong to the signed-in account.
  SyncKeyBundle fetchKeyBundle() override;
  std::int64_t storeKeyBundle(
      const AccountKeyEnvelope& envelope, std::int64_t parentRevision,
      const std::optional<std::string>& recoveryLocator = std::nullopt,
      const std::optional<std::string>& recoverySignature = std::nullopt) override;
  // A one-time code by which another computer's sign-in page adds a passkey of its own to the
  // account, and when it ends (ms since 1970): letters and digits in three groups of four.
  struct PasskeyCode {
    std::string code;
    std::int64_t expiresAt = 0;
    bool operator==(const PasskeyCode&) const = default;
  };
  PasskeyCode makePasskeyCode();
  // At most 1000 devices with distinct valid ids, times not negative, sealed names of canonical
  // base64url and at most 4096 bytes; revoked devices included.
  std::vector<SyncDeviceInfo> fetchDevices();
  // Names this device (only the signed-in one): `name` trimmed, 1 to 256 bytes, sealed under
  // the vault key for the account and device.
  void renameDevice(std::string_view name, std::string_view accountID, std::string_view deviceID,
                    const SymmetricKey& vaultKey);
  // Ends another device's access, signed with the account's keys.
  void revokeDevice(std::string_view deviceID, const AccountKeys& keys);
  // The account's passkeys: at most 1000 with distinct ids of canonical base64url, valid device
  // ids, times not negative; and the one this device signed in with when it is listed.
  SyncPasskeyList fetchPasskeys();
  static SyncPasskeyList readPasskeys(const nlohmann::json& answer);
  // Removes one of the account's passkeys, which signs in no more; only a device that holds
  // the account's keys may.
  void removePasskey(std::string_view passkeyID);
  // Presents this device's certificate, signed with the account's keys, which the service
  // verifies once and keeps: from then on it takes this device's changes. Sent at the first
  // call, and again when a request is answered 403 "account_key_required" (the service no
  // longer holds it), before that request is repeated once; a refused certificate's error
  // passes through. A device without the keys has none to send.
  void certifyDevice(const AccountKeys& keys);
  // The account id (invalidIdentifier), then the envelope record's form (SyncAccountProof;
  // invalidResponse).
  static void checkEnvelope(const AccountKeyEnvelope& envelope);

  // Device transfers relayed by the service. The receiving device starts one and polls for
  // the challenge and the package (nothing while they are not there yet); the sending device
  // lists the requests, prepares the challenge and offers the package.
  std::vector<SyncPendingTransferRequest> pendingTransfers();
  SyncTransferInvitation startTransfer(const std::string& publicKey);
  // The challenge and the package go signed with the account's keys: only a holder of them
  // approves a device.
  void prepareTransfer(const AccountKeys::TransferChallenge& challenge, const AccountKeys& keys);
  std::optional<AccountKeys::TransferChallenge> transferChallenge(
      const SyncTransferInvitation& invitation);
  void offerTransfer(const AccountKeys::Transfer& package, const AccountKeys& keys);
  std::optional<AccountKeys::Transfer> receiveTransfer(const SyncTransferInvitation& invitation);
  void acknowledgeTransfer(std::string_view transferID);
  // Identifiers, version 1, 32-byte keys and a 60-byte wrapped key (invalidResponse), then
  // now < expiresAt <= now + 600,000 (expiredTransfer).
  static void validateTransferPackage(const AccountKeys::Transfer& package, Timestamp now);

  // The answers of the account endpoints above read and checked as those endpoints do; decoding
  // errors are invalidResponse. The key bundle's account is checked by its caller against the
  // signed-in one. Pending requests of another account or of this device are refused, those
  // expired at `nowMs` left out. An invitation must carry the key that was sent for it.
  static SyncKeyBundle readKeyBundle(const nlohmann::json& answer);
  static std::vector<SyncDeviceInfo> readDevices(const nlohmann::json& answer);
  static std::vector<SyncPendingTransferRequest> readPendingTransfers(
      const nlohmann::json& answer, const SyncCredentials& credentials, std::int64_t nowMs);
  static SyncTransferInvitation readInvitation(const nlohmann::json& answer,
                                               std::string_view sentKey, Timestamp now);
  static AccountKeys::TransferChallenge readTransferChallenge(
      const nlohmann::json& answer, const SyncTransferInvitation& invitation, Timestamp now);
  static AccountKeys::Transfer readTransferPackage(const nlohmann::json& answer,
                                                   const SyncTransferInvitation& invitation,
                                                   Timestamp now);

  // "https://<host>[:<port>]" of the service, as its requests go.
  const std::string& origin() const noexcept { return endpoint_; }

  // Closed for good: a running refresh and every running request are cancelled and waited
  // for; every later request fails with authenticationRequired.
  void close() noexcept;

  // The stored credentials, renewed first when their access token has 30 s or less left.
  SyncCredentials validCredentials();
  // The refresh in flight, or a new one with `current`; independent of the caller's
  // cancellation, cancelled only by close.
  SyncCredentials refresh(const SyncCredentials& current);
  // One authorized request with the access token, repeated once after "session_expired";
  // the 2xx answer's JSON (`decode` turns it into the caller's record; its decoding errors
  // become invalidResponse).
  nlohmann::json send(std::string_view path, std::string_view method, std::string_view body,
                      std::stop_token stop = {});
  template <class T>
  T send(std::string_view path, std::string_view method, std::string_view body,
         std::stop_token stop = {}) {
    return decodeAnswer<T>(send(path, method, body, stop));
  }
  // As send, the 2xx answer's text not parsed yet.
  std::string sendText(std::string_view path, std::string_view method, std::string_view body,
                       std::stop_token stop = {});
  // As sendText, without presenting the certificate again.
  std::string sendInSession(std::string_view path, std::string_view method, std::string_view body,
                            std::stop_token stop = {});
  // One signed request with `bearer`; the 2xx answer's JSON, or its text.
  nlohmann::json sendSigned(std::string_view path, std::string_view method, std::string_view body,
                            std::string_view bearer, std::stop_token stop = {});
  std::string sendSignedText(std::string_view path, std::string_view method, std::string_view body,
                             std::string_view bearer, std::stop_token stop = {});

  // Retry-After as seconds: a whole value in strtod's C-locale syntax, finite and not
  // negative; nullopt for anything else (white space, a date, "inf", "nan", -1).
  static std::optional<double> retryAfterSeconds(const std::optional<std::string>& header);
  // The answer checks: invalidResponse unless the push results match the mutations sent, or
  // the page follows `after` by the page rules.
  static void checkPushAnswer(const std::vector<SyncMutation>& sent, const SyncPushResult& answer);
  static void checkPullPage(std::int64_t after, const SyncPullResult& page);
  // Renewed credentials from a refresh answer: tokens of canonical base64url (invalidEncoding)
  // and 32 bytes, now < accessExpiresAt < refreshExpiresAt (invalidResponse); the account and
  // device of `current`.
  static SyncCredentials renewedCredentials(const nlohmann::json& tokens,
                                            const SyncCredentials& current, std::int64_t nowMs);
  // Decodes with `T::fromJSON`; a decoding error (SyncDecodingError, or a rule of the record)
  // is invalidResponse.
  template <class T>
  static T decodeAnswer(const nlohmann::json& answer) {
    return asAnswer([&] { return T::fromJSON(answer); });
  }
  // The same from the answer's text, for the records that read their own text.
  template <class T>
  static T decodeAnswerText(std::string_view text) {
    return asAnswer([&] { return T::fromText(text); });
  }

 private:
  template <class Decode>
  static auto asAnswer(const Decode& decode) -> decltype(decode()) {
    try {
      return decode();
    } catch (const SyncDecodingError&) {
      throw SyncHTTPError::invalidResponse();
    } catch (const SyncProtocolError&) {
      throw SyncHTTPError::invalidResponse();
    }
  }
  SyncCredentials performRefresh(const SyncCredentials& current, std::stop_token stop);
  std::int64_t nowMs() const;

  std::string endpoint_;  // scheme, host and port, without a trailing "/"
  std::string host_;
  Ed25519PrivateKey signingKey_;
  std::shared_ptr<SyncCredentialStore> credentials_;
  Clock& clock_;
  HttpsClient session_;
  // Stopped by close: cancels the refresh in flight.
  std::stop_source closing_;

  std::mutex mutex_;
  std::optional<std::shared_future<SyncCredentials>> refreshing_;
  bool closed_ = false;
  // The account and device whose certificate this transport presented, and the body that
  // presents it (signed, but no secret: the service keeps it).
  std::optional<std::string> certified_;
  std::optional<std::pair<std::string, std::string>> certificate_;
  // Presents the certificate again; false when this device has none.
  bool presentCertificateAgain(std::stop_token stop);
};

}  // namespace kivo
