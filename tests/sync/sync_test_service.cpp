#include "sync/sync_test_service.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "crypto/symmetric_key.h"
#include "foundation/timestamp.h"
#include "foundation/uuid_v7.h"
#include "syncwire/sync_wire.h"

namespace kivo::test {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Identifiers the service accepts: no "-" is needed, but the UUID form is what it makes too.
std::string newIdentifier() { return newUUIDv7(std::chrono::system_clock::now()); }

}  // namespace

SyncTestService::SyncTestService() {
  const char* dir = std::getenv("KIVO_SYNC_SERVICE_DIR");
  if (dir == nullptr) throw std::runtime_error("KIVO_SYNC_SERVICE_DIR is not set");
  const nlohmann::json ready = nlohmann::json::parse(readFile(std::string(dir) + "/service.json"));
  url_ = ready.at("url").get<std::string>();
  controlToken_ = ready.at("controlToken").get<std::string>();
  caPEM_ = readFile(ready.at("caFile").get<std::string>());
  client_ = std::make_unique<HttpsClient>(clientOptions());
}

HttpsClientOptions SyncTestService::clientOptions() const {
  HttpsClientOptions options;
  options.extraTrustedCertificatesPEM = caPEM_;
  return options;
}

nlohmann::json SyncTestService::control(std::string_view method, std::string_view path,
                                        const nlohmann::json& body) {
  HttpsRequest request;
  request.url = url_ + std::string(path);
  request.method = std::string(method);
  request.headers = {"X-Kivo-Control-Token: " + controlToken_};
  if (method == "POST") {
    request.headers.push_back("Content-Type: application/json");
    request.body = body.dump();
  }
  request.maxResponseBytes = 64 * 1024 * 1024;
  const HttpsResponse response = client_->perform(request);
  if (response.status != 200)
    throw std::runtime_error(std::string(path) + " answered " + std::to_string(response.status) +
                             ": " + response.body);
  return nlohmann::json::parse(response.body);
}

SyncTestService::Device SyncTestService::newDevice() {
  const std::string accountId = control("POST", "/test/accounts")["accountId"];
  const std::string deviceId = newIdentifier();
  Ed25519PrivateKey key(SymmetricKey::random());
  const nlohmann::json credentials = control(
      "POST", "/test/devices",
      {{"accountId", accountId},
       {"deviceId", deviceId},
       {"signingKey", SyncWire::base64URLEncode(key.publicKey())},
       {"transferKey", SyncWire::base64URLEncode(X25519PrivateKey::generate().publicKey())}});
  return Device{accountId, deviceId, std::move(key), SyncCredentials::fromJSON(credentials)};
}

SyncTestService::Device SyncTestService::signIn(KeyringSyncStore& store) {
  const SyncDeviceIdentity identity = store.identity();
  const std::string accountId = control("POST", "/test/accounts")["accountId"];
  const nlohmann::json credentials =
      control("POST", "/test/devices",
              {{"accountId", accountId},
               {"deviceId", identity.id},
               {"signingKey", SyncWire::base64URLEncode(identity.signingKey.publicKey())},
               {"transferKey", SyncWire::base64URLEncode(identity.transferKey.publicKey())}});
  store.saveCredentials(SyncCredentials::fromJSON(credentials));
  return Device{accountId, identity.id, identity.signingKey,
                SyncCredentials::fromJSON(credentials)};
}

void SyncTestService::script(const Device& device, std::string_view path,
                             const nlohmann::json& answer, int count) {
  control("POST", "/test/script",
          {{"path", path}, {"deviceId", device.deviceId}, {"count", count}, {"answer", answer}});
}

std::int64_t SyncTestService::lastRequest() {
  std::int64_t last = 0;
  const nlohmann::json log = control("GET", "/test/requests?after=0");
  for (const nlohmann::json& entry : log["requests"])
    last = std::max(last, entry["seq"].get<std::int64_t>());
  return last;
}

std::vector<nlohmann::json> SyncTestService::requestsSince(std::int64_t seq, const Device& device) {
  std::vector<nlohmann::json> out;
  const nlohmann::json log = control("GET", "/test/requests?after=" + std::to_string(seq));
  for (const nlohmann::json& entry : log["requests"])
    if (entry["deviceId"] == device.deviceId) out.push_back(entry);
  return out;
}

std::vector<nlohmann::json> SyncTestService::requestsTo(std::int64_t seq, std::string_view path) {
  std::vector<nlohmann::json> out;
  const nlohmann::json log = control("GET", "/test/requests?after=" + std::to_string(seq));
  for (const nlohmann::json& entry : log["requests"])
    if (entry["path"] == path) out.push_back(entry);
  return out;
}

std::optional<std::string> loggedHeader(const nlohmann::json& request, std::string_view name) {
  for (const nlohmann::json& header : request["headers"]) {
    std::string field = header[0];
    if (field.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(field[i])) ==
                         std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return header[1].get<std::string>();
  }
  return std::nullopt;
}

std::optional<SyncCredentials> MemoryCredentialStore::loadCredentials() {
  std::lock_guard lock(mutex_);
  ++loads_;
  changed_.notify_all();
  return stored_;
}

void MemoryCredentialStore::saveCredentials(const SyncCredentials& credentials) {
  std::lock_guard lock(mutex_);
  ++saves_;
  stored_ = credentials;
}

std::optional<SyncCredentials> MemoryCredentialStore::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

int MemoryCredentialStore::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

int MemoryCredentialStore::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

bool MemoryCredentialStore::waitForLoads(int count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return loads_ >= count; });
}

}  // namespace kivo::test
