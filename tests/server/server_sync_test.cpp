// The project's own client against the real server: two libraries sync through it with the sync
// engine over HTTPSyncTransport, also when the server is killed (kill -9) at random points of
// their pushes and pulls, and when PostgreSQL restarts in the middle of a run. Afterwards nothing
// acknowledged is lost, nothing is applied twice, and the libraries converge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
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
#include "store/note_store.h"
#include "sync/http_sync_transport.h"
#include "sync/sync_blob_transfer.h"
#include "sync/sync_queue.h"
#include "sync/sync_test_service.h"
#include "syncengine/sync_engine.h"
#include "syncwire/sync_wire.h"
#include "test_support/db_test_support.h"
#include "test_support/temp_dir.h"

extern char** environ;

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The fixture "syncserver" as fixture.json describes it.
struct ServerFixture {
  ServerFixture() {
    const char* dir = std::getenv("KIVO_SYNC_SERVER_DIR");
    if (dir == nullptr) throw std::runtime_error("KIVO_SYNC_SERVER_DIR is not set");
    folder = dir;
    ready = nlohmann::json::parse(readFile(folder / "fixture.json"));
    caPEM = readFile(ready.at("caFile").get<std::string>());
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

// A server process of the test's own on the fixture's database, so that it can be killed and
// started again on the same port without disturbing the tests that share the fixture's.
class ServerProcess {
 public:
  ServerProcess(const ServerFixture& fixture, std::filesystem::path dataDir)
      : fixture_(fixture), dataDir_(std::move(dataDir)) {
    start(0);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void kill9() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void restart() { start(port_); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  void start(int port) {
    const std::filesystem::path readyFile = dataDir_ / "server.json";
    std::filesystem::remove(readyFile);
    const std::string server = fixture_.ready.at("server");
    const std::filesystem::path tls =
        std::filesystem::path(fixture_.ready.at("serverDataDir").get<std::string>()) / "tls";
    std::vector<std::string> args = {
        server, "run", "--data-dir", dataDir_.string(), "--listen",
        "127.0.0.1:" + std::to_string(port), "--database", fixture_.database(),
        // The fixture's certificate, which the clients trust.
        "--certificate", tls / "server.pem", "--key", tls / "server-key.pem"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dataDir_.parent_path() / "server.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = posix_spawn(&pid_, server.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("the server could not be started");
    // A port just given up by a killed process can take a moment to be free again.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(readyFile)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        if (std::chrono::steady_clock::now() > deadline)
          throw std::runtime_error("the server did not start: " + readFile(log));
        std::this_thread::sleep_for(100ms);
        start(port);
        return;
      }
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the server did not get ready: " + readFile(log));
      std::this_thread::sleep_for(20ms);
    }
    port_ = nlohmann::json::parse(readFile(readyFile)).at("port");
  }

  const ServerFixture& fixture_;
  std::filesystem::path dataDir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// An account made directly in the server's database (signing in is not the server's yet).
struct ServerAccount {
  explicit ServerAccount(const ServerFixture& fixture)
      : fixture(fixture),
        accountId(newUUIDv7(std::chrono::system_clock::now())),
        vaultKey(SymmetricKey::random()) {
    PgConnection connection(fixture.database());
    PgTransaction tx(connection);
    ServerStore(tx).createAccount(accountId, nowMs());
    tx.commit();
  }

  struct Device {
    std::string deviceId;
    SymmetricKey seed;
    SyncCredentials credentials;
  };

  Device join() {
    const SymmetricKey seed = SymmetricKey::random();
    const Ed25519PrivateKey key(seed);
    const std::string deviceId = "dev-" + SyncWire::contentHash(seed.bytes()).substr(0, 24);
    PgConnection connection(fixture.database());
    PgTransaction tx(connection);
    ServerStore store(tx);
    store.putDevice(
        accountId,
        StoredDevice{deviceId, SyncWire::base64URLEncode(key.publicKey()),
                     SyncWire::base64URLEncode(X25519PrivateKey::generate().publicKey()), "AA", 0,
                     0, std::nullopt, 0},
        nowMs());
    const nlohmann::ordered_json credentials =
        issueSession(store, SessionLifetimes{}, accountId, deviceId, nowMs());
    tx.commit();
    return {deviceId, seed, SyncCredentials::fromJSON(nlohmann::json::parse(credentials.dump()))};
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
  ServerProcess server(fixture_, temp_.path() / "server");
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
