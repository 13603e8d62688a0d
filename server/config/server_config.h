#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "server/config/blob_config.h"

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
  // The file --database-file read it from: a secret, whose mode is checked at start.
  std::optional<std::filesystem::path> databaseFile;
  // The certificate chain and private key it serves, both PEM, read again on SIGHUP; without them
  // it makes its own in the data folder.
  std::optional<std::filesystem::path> certificateFile;
  std::optional<std::filesystem::path> keyFile;
  // Requests worked on at once (each holds a thread of the work pool while it waits for the
  // database or the disk), the requests that may wait for one, and database connections shared
  // by them: one for each thread, so that a thread that holds a request never waits for a
  // connection while the database could take more.
  int threads = 32;
  int workQueue = 1024;
  int databaseConnections = 32;
  // Connections open at once, in all (unset: the front's default, as many as the descriptors
  // hold) and from one address.
  std::optional<int> maxConnections;
  int connectionsPerAddress = 128;
  // What the bodies of requests not yet answered may hold in all; unset, the front's default.
  std::optional<std::int64_t> bodyMemoryBytes;
  // The address people reach the server at ("https://sync.example.org", "https://localhost:8443"):
  // the sign-in page's origin, whose host is the passkeys' relying party. Without it,
  // https://localhost:<port> for a server on the loopback address, else https://<listen
  // host>:<port>.
  std::optional<std::string> publicUrl;
  // Whether accounts after the first may register.
  bool openRegistration = false;
  // Whether POST /echo is answered, a bare route for the load benchmark's floor: on the command
  // line only, never in production.
  bool benchmarkEcho = false;
  // Reverse proxies, addresses or CIDR ranges ("127.0.0.1", "10.0.0.0/8"), separated by
  // commas: for requests from one of them the client's address, which rate limits count, is
  // the last one of X-Forwarded-For. Nothing else's X-Forwarded-For is believed.
  std::optional<std::string> trustedProxy;
  std::int64_t accessTokenMilliseconds = 15 * 60 * 1000;
  std::int64_t refreshTokenMilliseconds = 30LL * 24 * 60 * 60 * 1000;
  BlobConfig blobs;

  // ServerConfigError for a value out of its range or a certificate without its key.
  void validate() const;
};

// What the command line asks for: the server (run), an administration command, or a help text.
struct ServerCommand {
  enum class Kind { help, version, run, admin };
  Kind kind = Kind::help;
  // The command's name ("run", "setup-code", ...); for help, the command it is asked for (empty:
  // the program's).
  std::string name;
  // The command's own words: an account's and a device's id.
  std::vector<std::string> operands;
  // setup-code --renew; delete-account --yes.
  bool renew = false;
  bool confirmed = false;
  // passkeys --remove: the passkey's id.
  std::optional<std::string> passkey;
  ServerConfig config;
};

// The configuration file read when no --config, --data-dir or --database says otherwise.
inline constexpr const char* kDefaultConfigFile = "/etc/kivonotes-sync-server/server.conf";

// The arguments after the program's name, with the settings of the configuration file (--config,
// or KIVONOTES_SYNC_CONFIG) and of the environment (KIVONOTES_SYNC_<SETTING>), the command line
// winning over the environment and that over the file. ServerConfigError for an unknown command,
// option or setting, a missing or malformed value, a file that cannot be read, or a missing data
// folder.
ServerCommand parseServerCommandLine(const std::vector<std::string>& arguments);
// The same with the environment given (tests) and the default file's path.
ServerCommand parseServerCommandLine(
    const std::vector<std::string>& arguments,
    const std::vector<std::pair<std::string, std::string>>& environment,
    const std::filesystem::path& defaultConfigFile);

// The help text of the program, or of one command.
std::string serverHelpText(std::string_view command = {});
// The names of the commands, in the order the help lists them.
std::vector<std::string> serverCommandNames();

}  // namespace kivo
