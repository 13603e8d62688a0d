#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace kivo {

// The private cluster could not be made, started or stopped; the sentence says what PostgreSQL
// said.
class PrivateClusterError : public Error {
 public:
  explicit PrivateClusterError(std::string message) : Error(std::move(message)) {}
};

// A PostgreSQL cluster of the server's own in one folder, made with initdb on first use and
// reached only through a unix socket in that folder (no TCP port). It runs as the process's own
// user, which owns the folder; PostgreSQL refuses root, and so does start().
class PrivateCluster {
 public:
  // `binDir` holds initdb, pg_ctl and postgres.
  PrivateCluster(std::filesystem::path folder, std::filesystem::path binDir);

  // Makes the cluster if the folder has none, starts it unless it runs already (a server killed
  // before it could stop it), and makes the database. What a postmaster that died left (its pid
  // file naming a process gone or a zombie) is cleared first. PrivateClusterError on failure,
  // and as root.
  void start();
  // Stops it (fast shutdown: open transactions roll back) when this object started it, or found
  // it running after the process that started it had gone: a cluster another living process
  // started is that process's to stop.
  void stop();
  // How the server connects to it.
  std::string conninfo() const;
  // Whether its postmaster is running.
  bool running() const;

  // PostgreSQL's binaries as the build found them.
  static std::filesystem::path defaultBinDir();

  static constexpr const char* kDatabase = "kivosync";
  static constexpr const char* kRole = "kivosync";

 private:
  std::string run(const std::string& program, const std::vector<std::string>& arguments,
                  double timeout) const;
  std::filesystem::path folder_;
  std::filesystem::path binDir_;
  std::filesystem::path dataDir_;
  std::filesystem::path socketDir_;
  bool started_ = false;
};

}  // namespace kivo
