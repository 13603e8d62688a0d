#include "server/storage/private_cluster.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "foundation/durable_file.h"
#include "foundation/process_runner.h"
#include "server/storage/pg_connection.h"

#ifndef KIVO_POSTGRESQL_BIN_DIR
#define KIVO_POSTGRESQL_BIN_DIR "/usr/lib/postgresql/15/bin"
#endif

namespace kivo {

namespace {

constexpr double kCommandSeconds = 120;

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

void makeFolder(const std::filesystem::path& folder, mode_t mode) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    throw PrivateClusterError("The folder " + folder.string() +
                              " could not be made: " + error.message() + ".");
  if (::chmod(folder.c_str(), mode) != 0)
    throw PrivateClusterError("The folder " + folder.string() + " could not be made private: " +
                              std::generic_category().message(errno) + ".");
}

// The pid a postmaster's pid file names, when the file is there.
std::optional<pid_t> recordedPid(const std::filesystem::path& pidFile) {
  std::ifstream file(pidFile);
  long pid = 0;
  if (!(file >> pid) || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Whether the process is gone or a zombie: a killed postmaster whose parent has not reaped it
// still answers kill(pid, 0), and PostgreSQL would take its pid file for a running server's.
bool deadProcess(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
         text[close + 2] == 'X';
}

}  // namespace

PrivateCluster::PrivateCluster(std::filesystem::path folder, std::filesystem::path binDir)
    : folder_(std::move(folder)),
      binDir_(std::move(binDir)),
      dataDir_(folder_ / "data"),
      socketDir_(folder_ / "socket") {}

std::filesystem::path PrivateCluster::defaultBinDir() { return KIVO_POSTGRESQL_BIN_DIR; }

std::string PrivateCluster::run(const std::string& program,
                                const std::vector<std::string>& arguments, double timeout) const {
  const std::filesystem::path executable = binDir_ / program;
  ProcessRunner::Output output;
  try {
    output = ProcessRunner::run(executable, arguments, timeout);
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
  const std::optional<pid_t> pid = recordedPid(dataDir_ / "postmaster.pid");
  if (!pid || deadProcess(*pid)) return false;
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
  if (::geteuid() == 0)
    throw PrivateClusterError("PostgreSQL does not run as root: run the server as the user who "
                              "owns " + folder_.string() + ".");
  makeFolder(folder_, 0700);
  makeFolder(socketDir_, 0700);
  if (!std::filesystem::exists(dataDir_ / "PG_VERSION")) {
    if (std::filesystem::exists(dataDir_)) std::filesystem::remove_all(dataDir_);
    run("initdb",
        {"-D", dataDir_.string(), "-U", kRole, "--auth=trust", "-E", "UTF8", "--no-locale",
         "--no-instructions"},
        kCommandSeconds);
    std::ofstream(dataDir_ / "postgresql.conf", std::ios::app) << "\ninclude = 'kivo.conf'\n";
  }
  if (!running()) {
    // A postmaster that died left its pid file and its socket's lock, naming a process that is
    // gone or a zombie: PostgreSQL would refuse to start beside them.
    for (const std::filesystem::path& lock :
         {dataDir_ / "postmaster.pid", socketDir_ / ".s.PGSQL.5432.lock"}) {
      const std::optional<pid_t> pid = recordedPid(lock);
      std::error_code ignored;
      if (pid && deadProcess(*pid)) {
        std::filesystem::remove(lock, ignored);
        if (lock.filename() == ".s.PGSQL.5432.lock")
          std::filesystem::remove(socketDir_ / ".s.PGSQL.5432", ignored);
      }
    }
    // Written at every start, so that a moved data folder still finds its socket.
    {
      std::ofstream conf(dataDir_ / "kivo.conf", std::ios::trunc);
      conf << "# Written by kivonotes-sync-server at every start.\n"
           << "listen_addresses = ''\n"
           << "unix_socket_directories = " << quoted(socketDir_.string()) << "\n"
           << "unix_socket_permissions = 0700\n"
           << "max_connections = 200\n"
           // Edited notes leave old texts behind: vacuumed soon, their space is used again.
           << "autovacuum_naptime = '1s'\n"
           // Its JIT maps memory writable and executable, which the packaged unit forbids.
           << "jit = off\n";
      if (!conf) throw PrivateClusterError("The cluster's settings could not be written.");
    }
    run("pg_ctl",
        {"start", "-D", dataDir_.string(), "-l", (folder_ / "postgres.log").string(), "-w", "-t",
         "90", "-s"},
        kCommandSeconds);
    started_ = true;
  } else {
    // Running already: it is ours to stop only when the process that started it is gone (a
    // server killed before it could stop its cluster).
    const std::optional<pid_t> starter = recordedPid(folder_ / "starter.pid");
    started_ = !starter || deadProcess(*starter);
  }
  if (started_) writeFileDurably(folder_ / "starter.pid", std::to_string(::getpid()) + "\n", 0600);
  PgConnection maintenance("host=" + conninfoValue(socketDir_.string()) +
                           " dbname=postgres user=" + kRole);
  PgResult exists = maintenance.exec("SELECT 1 FROM pg_database WHERE datname = $1", {kDatabase});
  if (exists.empty()) maintenance.execScript("CREATE DATABASE kivosync");
}

void PrivateCluster::stop() {
  if (!started_ || !running()) return;
  run("pg_ctl", {"stop", "-D", dataDir_.string(), "-m", "fast", "-w", "-t", "60", "-s"},
      kCommandSeconds);
}

std::string PrivateCluster::conninfo() const {
  return "host=" + conninfoValue(socketDir_.string()) + " dbname=" + kDatabase + " user=" + kRole;
}

}  // namespace kivo
