#include "server/storage/private_cluster.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "foundation/process_runner.h"
#include "server/storage/pg_connection.h"

#ifndef KIVO_POSTGRESQL_BIN_DIR
#define KIVO_POSTGRESQL_BIN_DIR "/usr/lib/postgresql/15/bin"
#endif

namespace kivo {

namespace {

constexpr double kCommandSeconds = 120;

struct Account {
  uid_t uid;
  gid_t gid;
};

std::optional<Account> systemUser(const std::string& name) {
  const passwd* entry = getpwnam(name.c_str());
  if (entry == nullptr) return std::nullopt;
  return Account{entry->pw_uid, entry->pw_gid};
}

// A text for a PostgreSQL configuration value in single quotes.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A conninfo value in single quotes.
std::string conninfoValue(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

void makeFolder(const std::filesystem::path& folder, mode_t mode,
                const std::optional<Account>& owner) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    throw PrivateClusterError("The folder " + folder.string() +
                              " could not be made: " + error.message() + ".");
  if (::chmod(folder.c_str(), mode) != 0 ||
      (owner && ::chown(folder.c_str(), owner->uid, owner->gid) != 0))
    throw PrivateClusterError("The folder " + folder.string() + " could not be given to the " +
                              "cluster's user: " + std::generic_category().message(errno) + ".");
}

}  // namespace

PrivateCluster::PrivateCluster(std::filesystem::path folder, std::filesystem::path binDir)
    : folder_(std::move(folder)),
      binDir_(std::move(binDir)),
      dataDir_(folder_ / "data"),
      socketDir_(folder_ / "socket") {
  if (::geteuid() == 0) user_ = systemUser("postgres") ? "postgres" : "nobody";
}

std::filesystem::path PrivateCluster::defaultBinDir() { return KIVO_POSTGRESQL_BIN_DIR; }

std::string PrivateCluster::run(const std::string& program,
                                const std::vector<std::string>& arguments, double timeout) const {
  std::filesystem::path executable = binDir_ / program;
  std::vector<std::string> all = arguments;
  if (user_) {
    all.insert(all.begin(), {"-u", *user_, "--", executable.string()});
    executable = "/usr/sbin/runuser";
  }
  ProcessRunner::Output output;
  try {
    output = ProcessRunner::run(executable, all, timeout);
  } catch (const std::exception& error) {
    throw PrivateClusterError(program + " could not run (" + executable.string() +
                              "): " + error.what());
  }
  if (output.status != 0)
    throw PrivateClusterError(program + " failed (status " + std::to_string(output.status) +
                              "): " + output.stderr + output.stdout);
  return output.stdout;
}

bool PrivateCluster::running() const {
  if (!std::filesystem::exists(dataDir_ / "PG_VERSION")) return false;
  try {
    run("pg_ctl", {"status", "-D", dataDir_.string()}, kCommandSeconds);
    return true;
  } catch (const PrivateClusterError&) {
    return false;
  }
}

void PrivateCluster::start() {
  // The socket's path must fit a unix socket address.
  const std::string socketFile = (socketDir_ / ".s.PGSQL.5432").string();
  if (socketFile.size() >= sizeof(sockaddr_un::sun_path))
    throw PrivateClusterError("The data folder's path is too long for PostgreSQL's socket (" +
                              socketFile + "): use a shorter one, or name a database.");
  std::optional<Account> owner;
  if (user_) owner = systemUser(*user_);
  makeFolder(folder_, 0700, owner);
  makeFolder(socketDir_, 0700, owner);
  if (user_) {
    const ProcessRunner::Output reach = ProcessRunner::run(
        "/usr/sbin/runuser", {"-u", *user_, "--", "/usr/bin/test", "-w", folder_.string()},
        kCommandSeconds);
    if (reach.status != 0)
      throw PrivateClusterError("PostgreSQL cannot run as root and runs as the system user " +
                                *user_ + ", who cannot reach " + folder_.string() +
                                ": let others pass through the folders above it (chmod o+x), "
                                "or name a database with --database.");
  }
  if (!std::filesystem::exists(dataDir_ / "PG_VERSION")) {
    if (std::filesystem::exists(dataDir_)) std::filesystem::remove_all(dataDir_);
    run("initdb",
        {"-D", dataDir_.string(), "-U", kRole, "--auth=trust", "-E", "UTF8", "--no-locale",
         "--no-instructions"},
        kCommandSeconds);
    std::ofstream(dataDir_ / "postgresql.conf", std::ios::app) << "\ninclude = 'kivo.conf'\n";
  }
  if (!running()) {
    // Written at every start, so that a moved data folder still finds its socket.
    {
      std::ofstream conf(dataDir_ / "kivo.conf", std::ios::trunc);
      conf << "# Written by kivonotes-sync-server at every start.\n"
           << "listen_addresses = ''\n"
           << "unix_socket_directories = " << quoted(socketDir_.string()) << "\n"
           << "unix_socket_permissions = 0700\n"
           << "max_connections = 200\n"
           // Edited notes leave old texts behind: vacuumed soon, their space is used again.
           << "autovacuum_naptime = '10s'\n";
      if (!conf) throw PrivateClusterError("The cluster's settings could not be written.");
    }
    if (owner) ::chown((dataDir_ / "kivo.conf").c_str(), owner->uid, owner->gid);
    run("pg_ctl",
        {"start", "-D", dataDir_.string(), "-l", (folder_ / "postgres.log").string(), "-w", "-t",
         "90", "-s"},
        kCommandSeconds);
  }
  PgConnection maintenance("host=" + conninfoValue(socketDir_.string()) +
                           " dbname=postgres user=" + kRole);
  PgResult exists = maintenance.exec("SELECT 1 FROM pg_database WHERE datname = $1", {kDatabase});
  if (exists.empty()) maintenance.execScript("CREATE DATABASE kivosync");
}

void PrivateCluster::stop() {
  if (!running()) return;
  run("pg_ctl", {"stop", "-D", dataDir_.string(), "-m", "fast", "-w", "-t", "60", "-s"},
      kCommandSeconds);
}

std::string PrivateCluster::conninfo() const {
  return "host=" + conninfoValue(socketDir_.string()) + " dbname=" + kDatabase + " user=" + kRole;
}

}  // namespace kivo
