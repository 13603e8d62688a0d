#pragma once

// What the server's C++ tests and its load benchmark share: server processes of their own on a
// database, and devices with a session made directly in that database (signing in is not the
// server's yet).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "crypto/curve25519.h"
#include "crypto/symmetric_key.h"
#include "foundation/uuid_v7.h"
#include "server/routes/service_request.h"
#include "server/routes/sessions.h"
#include "server/storage/pg_connection.h"
#include "server/storage/server_store.h"
#include "syncwire/sync_credentials.h"
#include "syncwire/sync_request_signing.h"
#include "syncwire/sync_wire.h"
#include "test_support/server_process.h"

namespace kivo::test {

inline std::string readTextFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The database of the fixture "syncserver" (KIVO_SYNC_SERVER_DIR).
inline std::string fixtureDatabase() {
  const char* dir = std::getenv("KIVO_SYNC_SERVER_DIR");
  if (dir == nullptr) throw std::runtime_error("KIVO_SYNC_SERVER_DIR is not set");
  return nlohmann::json::parse(readTextFile(std::filesystem::path(dir) / "fixture.json"))
      .at("database");
}

// A database of its own on the fixture's cluster, dropped at the end.
struct OwnDatabase {
  explicit OwnDatabase(std::string name) : name(std::move(name)), maintenance(fixtureDatabase()) {
    maintenance.execScript("DROP DATABASE IF EXISTS " + this->name);
    maintenance.execScript("CREATE DATABASE " + this->name);
    conninfo = fixtureDatabase();
    conninfo.replace(conninfo.find("dbname=kivosync"), 15, "dbname=" + this->name);
  }
  ~OwnDatabase() { maintenance.execScript("DROP DATABASE IF EXISTS " + name); }
  std::string name;
  PgConnection maintenance;
  std::string conninfo;
};

inline std::int64_t nowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A device of the account with its signing key's seed, registered with a session and, unless
// `certified` is false (it only signed in), certified, as the account's keys would leave it.
inline SyncCredentials registerDevice(ServerStore& store, const std::string& accountId,
                                      const std::string& deviceId, const SymmetricKey& seed,
                                      bool certified = true) {
  const Ed25519PrivateKey key(seed);
  store.putDevice(accountId,
                  StoredDevice{deviceId, SyncWire::base64URLEncode(key.publicKey()),
                               SyncWire::base64URLEncode(X25519PrivateKey::generate().publicKey()),
                               "AA", 0, 0, std::nullopt, 0},
                  nowMilliseconds());
  if (certified) store.certifyDevice(accountId, deviceId, R"({"test":"registered"})");
  const nlohmann::ordered_json credentials =
      issueSession(store, SessionLifetimes{}, accountId, deviceId, nowMilliseconds());
  return SyncCredentials::fromJSON(nlohmann::json::parse(credentials.dump()));
}

inline std::string newAccount(PgConnection& connection) {
  const std::string accountId = newUUIDv7(std::chrono::system_clock::now());
  PgTransaction tx(connection);
  ServerStore(tx).createAccount(accountId, nowMilliseconds());
  tx.commit();
  return accountId;
}

// A device of a new account on the fixture's database, signing with `seed`.
inline SyncCredentials deviceOfNewAccount(const std::string& name, const SymmetricKey& seed) {
  PgConnection connection(fixtureDatabase());
  const std::string accountId = newAccount(connection);
  PgTransaction tx(connection);
  ServerStore store(tx);
  SyncCredentials credentials = registerDevice(store, accountId, name, seed);
  tx.commit();
  return credentials;
}

// A request from `address`, signed with `seed` for `bearer`, declaring this build's protocol,
// dated `time` (now unless given).
inline ServiceRequest signedRequest(const std::string& address, const std::string& bearer,
                                    const SymmetricKey& seed, const std::string& method,
                                    const std::string& target, const std::string& body,
                                    std::int64_t time = nowMilliseconds()) {
  const std::string nonce = newUUIDv7(std::chrono::system_clock::now());
  const std::string signature = SyncWire::base64URLEncode(
      Ed25519PrivateKey(seed).sign(syncSigningString(method, target, time, nonce, bearer, body)));
  ServiceRequest request{
      method,
      target,
      {{"Authorization", "Bearer " + bearer},
       {"X-Morvelin-Time", std::to_string(time)},
       {"X-Morvelin-Nonce", nonce},
       {"X-Morvelin-Signature", signature},
       {std::string(kSyncProtocolHeader), std::to_string(SyncWire::serverProtocol)}},
      body,
      address};
  if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

}  // namespace kivo::test
