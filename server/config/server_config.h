#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace kivo {

// A setting of the sync server that cannot be used: the sentence names the setting and why.
class ServerConfigError : public Error {
 public:
  explicit ServerConfigError(std::string message) : Error(std::move(message)) {}
};

// What one server process runs with. Every value but the data folder has a default that serves
// one person's server on this computer.
struct ServerConfig {
  // The server's own folder: its certificate when it makes one, its ready file, and the private
  // PostgreSQL cluster when no database is named.
  std::filesystem::path dataDir;
  std::string listenHost = "127.0.0.1";
  // 0 asks the system for a free port.
  int port = 8443;
  // A libpq connection string of an existing PostgreSQL database; without one the server runs a
  // cluster of its own in the data folder.
  std::optional<std::string> database;
  // The certificate chain and private key it serves, both PEM, read again on SIGHUP; without them
  // it makes its own in the data folder.
  std::optional<std::filesystem::path> certificateFile;
  std::optional<std::filesystem::path> keyFile;
  // Connections served at once (each holds a thread while it is kept alive) and database
  // connections shared by them.
  int threads = 256;
  int databaseConnections = 16;
  std::int64_t accessTokenMilliseconds = 15 * 60 * 1000;
  std::int64_t refreshTokenMilliseconds = 30LL * 24 * 60 * 60 * 1000;

  // ServerConfigError for a value out of its range or a certificate without its key.
  void validate() const;
};

// What the command line asks for.
struct ServerCommand {
  enum class Kind { help, version, run };
  Kind kind = Kind::help;
  ServerConfig config;
};

// The arguments after the program's name. ServerConfigError for an unknown subcommand or
// option, a missing or malformed value, or a missing --data-dir.
ServerCommand parseServerCommandLine(const std::vector<std::string>& arguments);

// The help text of the program.
std::string serverHelpText();

}  // namespace kivo
