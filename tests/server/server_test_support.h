#pragma once

// What the server's C++ tests and its load benchmark share: server processes of their own on a
// database, and devices with a session made directly in that database (signing in is not the
// server's yet).
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

extern char** environ;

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

// As root, gives the folder to the user the test fixture runs PostgreSQL as ("postgres") and lets
// that user pass through the folders above it: a server started as root runs as its data
// folder's owner and refuses a folder of root's.
inline void giveToServerUser(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  if (::geteuid() != 0) return;
  const passwd* user = ::getpwnam("postgres");
  if (user == nullptr) throw std::runtime_error("no user \"postgres\" to run the server as");
  if (::chown(folder.c_str(), user->pw_uid, user->pw_gid) != 0)
    throw std::runtime_error("the server's folder could not be given to postgres");
  for (std::filesystem::path f = folder.parent_path();
       f != f.parent_path() && f != std::filesystem::temp_directory_path(); f = f.parent_path()) {
    struct stat info {};
    if (::stat(f.c_str(), &info) == 0 && (info.st_mode & S_IXOTH) == 0)
      ::chmod(f.c_str(), (info.st_mode & 07777) | 0711);
  }
}

// As root, gives a file the server reads (a secret of mode 0600) to that same user.
inline void giveFileToServerUser(const std::filesystem::path& file) {
  if (::geteuid() != 0) return;
  const passwd* user = ::getpwnam("postgres");
  if (user == nullptr || ::chown(file.c_str(), user->pw_uid, user->pw_gid) != 0)
    throw std::runtime_error("the file " + file.string() + " could not be given to postgres");
}

// One kivonotes-sync-server process on a named database, its output in <dataDir>/../<name>.log.
// Stopped with SIGTERM when it goes, or killed with kill9().
class ServerProcess {
 public:
  // `extra` is added to `run --data-dir <dataDir> --listen 127.0.0.1:<port> --database <db>`.
  ServerProcess(std::string binary, std::filesystem::path dataDir, std::string database,
                std::vector<std::string> extra = {})
      : binary_(std::move(binary)),
        dataDir_(std::move(dataDir)),
        database_(std::move(database)),
        extra_(std::move(extra)) {
    start(0);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void kill9() {
    // Never kill(-1): that would reach every process of the user.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Again on the port it had, as a restarted server would be.
  void restart() { start(port_); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The address it prints for devices.
  const std::string& publicUrl() const { return publicUrl_; }

 private:
  void start(int port) {
    giveToServerUser(dataDir_);
    const std::filesystem::path readyFile = dataDir_ / "server.json";
    std::filesystem::remove(readyFile);
    std::vector<std::string> args = {binary_,      "run",
                                     "--data-dir", dataDir_.string(),
                                     "--listen",   "127.0.0.1:" + std::to_string(port),
                                     "--database", database_};
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string log = (dataDir_.parent_path() / (dataDir_.filename().string() + ".log"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned =
        posix_spawn(&pid_, binary_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("the server could not be started");
    // A port just given up by a killed process can take a moment to be free again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(readyFile)) {
      int status = 0;
      const bool exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the server did not get ready: " + readTextFile(log));
      if (exited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        start(port);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const nlohmann::json ready = nlohmann::json::parse(readTextFile(readyFile));
    port_ = ready.at("port");
    publicUrl_ = ready.at("publicUrl");
  }

  std::string binary_;
  std::filesystem::path dataDir_;
  std::string database_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string publicUrl_;
};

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
