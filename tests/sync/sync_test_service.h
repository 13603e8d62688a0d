#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/curve25519.h"
#include "http/https_client.h"
#include "sync/keyring_sync_store.h"
#include "syncwire/sync_credentials.h"

namespace kivo::test {

// The local sync service of the fixture "syncservice" (KIVO_SYNC_SERVICE_DIR) as the transport
// tests drive it: its control routes through our own HTTPS client, trusting its test CA.
// Every test works with a device of its own, so that tests running at once against the one
// service see only their own requests, scripts and holds.
class SyncTestService {
 public:
  struct Device {
    std::string accountId;
    std::string deviceId;
    Ed25519PrivateKey signingKey;
    SyncCredentials credentials;
  };

  SyncTestService();
  const std::string& url() const { return url_; }
  HttpsClientOptions clientOptions() const;

  // A new account with one registered device and its session.
  Device newDevice();
  // A new account with the store's device identity registered, its session saved in the
  // store, as a passkey sign-in leaves it.
  Device signIn(KeyringSyncStore& store);
  // A control route's JSON answer; std::runtime_error for any status but 200.
  nlohmann::json control(std::string_view method, std::string_view path,
                         const nlohmann::json& body = nlohmann::json::object());
  // The next `count` requests of `path` from the device get `answer` (faults.Answer's keys).
  void script(const Device& device, std::string_view path, const nlohmann::json& answer,
              int count = 1);
  // The number of the last request logged so far, and the device's requests after one.
  std::int64_t lastRequest();
  std::vector<nlohmann::json> requestsSince(std::int64_t seq, const Device& device);
  // Every logged request after `seq` whose path (query included) is `path`.
  std::vector<nlohmann::json> requestsTo(std::int64_t seq, std::string_view path);

 private:
  std::string url_;
  std::string controlToken_;
  std::string caPEM_;
  std::unique_ptr<HttpsClient> client_;
};

// The value of a logged request's header, if it has one.
std::optional<std::string> loggedHeader(const nlohmann::json& request, std::string_view name);

// Credentials in memory, counting how often they were read and written.
class MemoryCredentialStore final : public SyncCredentialStore {
 public:
  explicit MemoryCredentialStore(std::optional<SyncCredentials> stored = std::nullopt)
      : stored_(std::move(stored)) {}
  std::optional<SyncCredentials> loadCredentials() override;
  void saveCredentials(const SyncCredentials& credentials) override;
  std::optional<SyncCredentials> stored() const;
  int loads() const;
  int saves() const;
  // Blocks until `count` loads have happened (or 20 s have passed); whether they have.
  bool waitForLoads(int count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<SyncCredentials> stored_;
  int loads_ = 0;
  int saves_ = 0;
};

}  // namespace kivo::test
