#pragma once

// What the C++ tests of the real server share: the fixture "syncserver" as fixture.json describes
// it, accounts and devices made directly in its database, and libraries that sync through it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "crypto/curve25519.h"
#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "foundation/uuid_v7.h"
#include "server/storage/pg_connection.h"
#include "server/storage/server_store.h"
#include "server_test_support.h"
#include "store/note_store.h"
#include "sync/http_sync_transport.h"
#include "sync/sync_blob_transfer.h"
#include "sync/sync_queue.h"
#include "sync/sync_test_service.h"
#include "syncengine/sync_engine.h"
#include "syncwire/sync_wire.h"
#include "test_support/db_test_support.h"

namespace kivo::test {

using namespace std::chrono_literals;

// The fixture "syncserver" as fixture.json describes it.
struct ServerFixture {
  ServerFixture() {
    const char* dir = std::getenv("KIVO_SYNC_SERVER_DIR");
    if (dir == nullptr) throw std::runtime_error("KIVO_SYNC_SERVER_DIR is not set");
    folder = dir;
    ready = nlohmann::json::parse(readTextFile(folder / "fixture.json"));
    caPEM = readTextFile(ready.at("caFile").get<std::string>());
  }
  std::string database() const { return ready.at("database"); }
  HttpsClientOptions clientOptions() const {
    HttpsClientOptions options;
    options.extraTrustedCertificatesPEM = caPEM;
    return options;
  }
  std::filesystem::path folder;
  nlohmann::json ready;
  std::string caPEM;
};

// An account made directly in the server's database (signing in is not the server's yet).
struct ServerAccount {
  explicit ServerAccount(const ServerFixture& fixture)
      : fixture(fixture),
        accountId(newUUIDv7(std::chrono::system_clock::now())),
        vaultKey(SymmetricKey::random()) {
    PgConnection connection(fixture.database());
    PgTransaction tx(connection);
    ServerStore(tx).createAccount(accountId, nowMilliseconds());
    tx.commit();
  }

  struct Device {
    std::string deviceId;
    SymmetricKey seed;
    SyncCredentials credentials;
  };

  Device join() {
    const SymmetricKey seed = SymmetricKey::random();
    const std::string deviceId = "dev-" + SyncWire::contentHash(seed.bytes()).substr(0, 24);
    PgConnection connection(fixture.database());
    PgTransaction tx(connection);
    ServerStore store(tx);
    const SyncCredentials credentials = registerDevice(store, accountId, deviceId, seed);
    tx.commit();
    return {deviceId, seed, credentials};
  }

  const ServerFixture& fixture;
  std::string accountId;
  SymmetricKey vaultKey;
};

// One library with sync on, its engine talking to the server at `url`.
struct ServerLibrary {
  ServerLibrary(const ServerFixture& fixture, const ServerAccount& account,
                const ServerAccount::Device& device, const std::string& url,
                const std::filesystem::path& root)
      : ServerLibrary(account, device, url, root, fixture.clientOptions(), ".objects.invalid",
                      {}) {}
  // Blobs at hosts ending with `blobHostSuffix`, reached with `blobOptions`.
  ServerLibrary(const ServerAccount& account, const ServerAccount::Device& device,
                const std::string& url, const std::filesystem::path& root,
                const HttpsClientOptions& serviceOptions, const std::string& blobHostSuffix,
                const HttpsClientOptions& blobOptions)
      : paths{root},
        db((paths.createDirectories(), AppDatabase(paths.databaseURL()))),
        store(db, nullptr, paths),
        http(std::make_shared<HTTPSyncTransport>(
            url, Ed25519PrivateKey(device.seed),
            std::make_shared<MemoryCredentialStore>(device.credentials), serviceOptions)),
        blobs(std::make_shared<SyncBlobTransfer>(db, paths, http, blobHostSuffix, blobOptions)),
        engine(std::make_unique<SyncEngine>(db, paths, account.accountId, account.vaultKey, http,
                                            blobs)) {
    SyncQueue(db).enable(account.accountId);
  }
  ~ServerLibrary() { engine.reset(); }

  std::int64_t count(const char* sql) { return scalar<std::int64_t>(db, sql).value_or(-1); }
  std::vector<std::string> notes() {
    return db.read([](Connection& c) {
      std::vector<std::string> out;
      auto statement = c.prepare("SELECT id, text FROM note ORDER BY id");
      while (statement.step())
        out.push_back(statement.columnText(0) + "|" + statement.columnText(1));
      return out;
    });
  }
  // Runs until one run goes through; a run that failed (the server was away) is run again, as
  // the scheduler would after its back-off.
  void runUntilDone() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      try {
        engine->run();
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(200ms);
      }
    }
    ADD_FAILURE() << "no run went through";
  }

  AppPaths paths;
  AppDatabase db;
  NoteStore store;
  std::shared_ptr<HTTPSyncTransport> http;
  std::shared_ptr<SyncBlobTransfer> blobs;
  std::unique_ptr<SyncEngine> engine;
};

}  // namespace kivo::test
