#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "foundation/clock.h"
#include "sync/http_sync_transport.h"
#include "sync/sync_blob_transfer.h"
#include "sync/sync_test_service.h"
#include "syncwire/sync_wire.h"
#include "test_support/temp_dir.h"

namespace kivo::test {

inline constexpr const char* kObjectHostSuffix = ".objects.kivo.test";

inline std::string fixtureFile(const std::string& name) {
  const char* dir = std::getenv("KIVO_SYNC_SERVICE_DIR");
  if (dir == nullptr) throw std::runtime_error("KIVO_SYNC_SERVICE_DIR is not set");
  std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The object store's client options: the test CA and the connect-to entry of its host.
inline HttpsClientOptions objectStoreOptions(const SyncTestService& service) {
  HttpsClientOptions options = service.clientOptions();
  const nlohmann::json ready = nlohmann::json::parse(fixtureFile("service.json"));
  options.connectTo.push_back(ready["objectStore"]["connectTo"].get<std::string>());
  return options;
}

// Every "METHOD target" line the object store received for an object of `accountId`.
inline std::vector<std::string> objectRequests(const std::string& accountId) {
  std::vector<std::string> lines;
  std::istringstream log(fixtureFile("objects-requests.log"));
  for (std::string line; std::getline(log, line);)
    if (line.find("/" + accountId + "/") != std::string::npos) lines.push_back(line);
  return lines;
}

inline std::string randomBytes(std::size_t count, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// A device registered with a signing key made from a known seed, so that a second process can
// sign as the same device.
inline SyncTestService::Device deviceWithSeed(SyncTestService& service, const SymmetricKey& seed) {
  const std::string accountId = service.control("POST", "/test/accounts")["accountId"];
  const std::string deviceId = "dev-" + SyncWire::contentHash(seed.bytes()).substr(0, 24);
  Ed25519PrivateKey key(seed);
  const nlohmann::json credentials = service.control(
      "POST", "/test/devices",
      {{"accountId", accountId},
       {"deviceId", deviceId},
       {"signingKey", SyncWire::base64URLEncode(key.publicKey())},
       {"transferKey", SyncWire::base64URLEncode(X25519PrivateKey::generate().publicKey())}});
  return {accountId, deviceId, std::move(key), SyncCredentials::fromJSON(credentials)};
}

// One library with a blob transfer of a device of its own account on the local service.
struct BlobLibrary {
  BlobLibrary(SyncTestService& service, const SyncTestService::Device& device, Clock& clock)
      : paths{temp.path() / "Library"},
        db((paths.createDirectories(), AppDatabase(paths.databaseURL()))),
        transport(std::make_shared<HTTPSyncTransport>(
            service.url(), device.signingKey,
            std::make_shared<MemoryCredentialStore>(device.credentials), service.clientOptions(),
            clock)),
        transfer(std::make_unique<SyncBlobTransfer>(db, paths, transport, kObjectHostSuffix,
                                                    objectStoreOptions(service), nullptr, clock)) {}

  // A row holding the blob's bytes, as the outbox keeps sealed payloads.
  std::string addDataBlob(const std::string& bytes) {
    const std::string hash = SyncWire::contentHash(bytes);
    db.write([&](Connection& c) {
      c.execute("INSERT INTO sync_blob_state(hash,data,byteSize) VALUES(?,?,?)", hash,
                Bytes(bytes.begin(), bytes.end()), static_cast<std::int64_t>(bytes.size()));
    });
    return hash;
  }

  TempDir temp;
  AppPaths paths;
  AppDatabase db;
  std::shared_ptr<HTTPSyncTransport> transport;
  std::unique_ptr<SyncBlobTransfer> transfer;
};

}  // namespace kivo::test
