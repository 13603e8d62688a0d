// The project's own client against the real server: two libraries sync through it with the sync
// engine over HTTPSyncTransport, also when the server is killed (kill -9) at random points of
// their pushes and pulls, and when PostgreSQL restarts in the middle of a run. Afterwards nothing
// acknowledged is lost, nothing is applied twice, and the libraries converge.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/curve25519.h"
#include "crypto/symmetric_key.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "foundation/uuid_v7.h"
#include "server/routes/sessions.h"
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
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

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
      : paths{root},
        db((paths.createDirectories(), AppDatabase(paths.databaseURL()))),
        store(db, nullptr, paths),
        http(std::make_shared<HTTPSyncTransport>(
            url, Ed25519PrivateKey(device.seed),
            std::make_shared<MemoryCredentialStore>(device.credentials), fixture.clientOptions())),
        blobs(std::make_shared<SyncBlobTransfer>(db, paths, http, ".objects.invalid")),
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
    FAIL() << "no run went through";
  }

  AppPaths paths;
  AppDatabase db;
  NoteStore store;
  std::shared_ptr<HTTPSyncTransport> http;
  std::shared_ptr<SyncBlobTransfer> blobs;
  std::unique_ptr<SyncEngine> engine;
};

Timestamp at(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
}

std::int64_t serverEntities(const ServerFixture& fixture, const std::string& accountId) {
  PgConnection connection(fixture.database());
  return connection
      .exec("SELECT count(*) FROM entity WHERE account_id = $1 AND entity_type = 'note'",
            {accountId})
      .integer(0, 0);
}

class ServerSyncTest : public ::testing::Test {
 protected:
  ServerFixture fixture_;
  TempDir temp_;
};

TEST_F(ServerSyncTest, TwoLibrariesConvergeThroughTheServer) {
  ServerAccount account(fixture_);
  const std::string url = fixture_.ready.at("url");
  ServerLibrary a(fixture_, account, account.join(), url, temp_.path() / "A");
  ServerLibrary b(fixture_, account, account.join(), url, temp_.path() / "B");
  std::vector<Note> notes;
  for (int i = 0; i < 30; ++i)
    notes.push_back(a.store.createNote("Note " + std::to_string(i) + "\n\n#work", at(i)));
  a.engine->run();
  b.engine->run();
  b.store.commitText(notes[3].id, "Edited on B", *b.store.revision(notes[3].id), at(100), false);
  a.store.commitText(notes[4].id, "Edited on A", *a.store.revision(notes[4].id), at(101), false);
  b.engine->run();
  a.engine->run();
  b.engine->run();
  EXPECT_EQ(a.notes(), b.notes());
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM note"), 30);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM note WHERE text = 'Edited on A'"), 1);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

// Rounds of edits on both libraries, each run with the server killed at a random moment of it;
// the server comes back on the same port and the run is repeated until it goes through.
TEST_F(ServerSyncTest, KilledServerAtRandomPointsLosesNothingAndAppliesNothingTwice) {
  ServerAccount account(fixture_);
  // A server of the test's own on the fixture's database, with the fixture's certificate (which
  // the clients trust), so that killing it disturbs no other test.
  const std::filesystem::path tls =
      std::filesystem::path(fixture_.ready.at("serverDataDir").get<std::string>()) / "tls";
  ServerProcess server(
      fixture_.ready.at("server"), temp_.path() / "server", fixture_.database(),
      {"--certificate", (tls / "server.pem").string(), "--key", (tls / "server-key.pem").string()});
  ServerLibrary a(fixture_, account, account.join(), server.url(), temp_.path() / "A");
  ServerLibrary b(fixture_, account, account.join(), server.url(), temp_.path() / "B");
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<std::string> ids;
  int created = 0;
  for (int round = 0; round < 16; ++round) {
    ServerLibrary& writer = round % 2 == 0 ? a : b;
    for (int i = 0; i < 4; ++i)
      ids.push_back(writer.store
                        .createNote("Round " + std::to_string(round) + " note " +
                                        std::to_string(i) + "\n\n#kill",
                                    at(++created))
                        .id);
    const std::string& edited = ids[random() % ids.size()];
    if (auto revision = writer.store.revision(edited))
      writer.store.commitText(edited, "Edited in round " + std::to_string(round), *revision,
                              at(1000 + round), false);
    // The other library pulls while the writer pushes; the server dies somewhere in between.
    ServerLibrary& reader = round % 2 == 0 ? b : a;
    std::thread pushing([&] {
      try {
        writer.engine->run();
      } catch (const std::exception&) {
      }
    });
    std::thread pulling([&] {
      try {
        reader.engine->run();
      } catch (const std::exception&) {
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 60'000));
    server.kill9();
    pushing.join();
    pulling.join();
    server.restart();
    writer.runUntilDone();
  }
  a.runUntilDone();
  b.runUntilDone();
  a.runUntilDone();
  EXPECT_EQ(a.notes(), b.notes());
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM note"), created);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM note"), created);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_outbox"), 0);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_outbox"), 0);
  EXPECT_EQ(serverEntities(fixture_, account.accountId), created);
}

TEST_F(ServerSyncTest, ARestartedDatabaseIsRetriedAndLosesNothing) {
  ServerAccount account(fixture_);
  const std::string url = fixture_.ready.at("url");
  ServerLibrary a(fixture_, account, account.join(), url, temp_.path() / "A");
  ServerLibrary b(fixture_, account, account.join(), url, temp_.path() / "B");
  for (int i = 0; i < 200; ++i)
    a.store.createNote("Before the restart " + std::to_string(i), at(i));
  std::optional<SyncHTTPError> failure;
  std::thread running([&] {
    try {
      a.engine->run();
    } catch (const SyncHTTPError& error) {
      failure = error;
    } catch (const std::exception&) {
    }
  });
  const std::string user = fixture_.ready.value("pgUser", nlohmann::json()).is_null()
                               ? ""
                               : fixture_.ready.at("pgUser").get<std::string>();
  const std::string pgCtl = fixture_.ready.at("pgBin").get<std::string>() + "/pg_ctl";
  const std::string command =
      (user.empty() ? "" : "/usr/sbin/runuser -u " + user + " -- ") + pgCtl + " restart -D '" +
      fixture_.ready.at("pgData").get<std::string>() + "' -m fast -w -s > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  running.join();
  if (failure) {
    EXPECT_EQ(failure->status(), 503);
    EXPECT_EQ(failure->code(), "service_unavailable");
    EXPECT_EQ(failure->retryAfter(), 1.0);
  }
  a.runUntilDone();
  b.runUntilDone();
  EXPECT_EQ(a.notes(), b.notes());
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM note"), 200);
}

}  // namespace
}  // namespace kivo::test
