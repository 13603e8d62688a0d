#include "server/config/server_config.h"

#include <charconv>
#include <limits>

namespace kivo {

namespace {

template <class T>
T number(std::string_view option, std::string_view text, T low, T high) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
    throw ServerConfigError("The value of " + std::string(option) +
                            " must be a whole number from " + std::to_string(low) + " to " +
                            std::to_string(high) + ".");
  return value;
}

// "host:port", the host an IPv4 address or a name (no brackets: IPv6 is not listened on).
void parseListen(std::string_view text, ServerConfig& config) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    throw ServerConfigError("The value of --listen must be HOST:PORT, such as 127.0.0.1:8443.");
  config.listenHost = std::string(text.substr(0, colon));
  config.port = number<int>("--listen", text.substr(colon + 1), 0, 65535);
}

}  // namespace

void ServerConfig::validate() const {
  if (dataDir.empty()) throw ServerConfigError("The server needs a data folder: --data-dir.");
  if (certificateFile.has_value() != keyFile.has_value())
    throw ServerConfigError("A certificate needs its key: give both --certificate and --key.");
  if (database && database->empty())
    throw ServerConfigError("The database connection string is empty.");
  if (threads < 1 || databaseConnections < 1)
    throw ServerConfigError("The server needs at least one thread and one database connection.");
  if (accessTokenMilliseconds < 1000 || refreshTokenMilliseconds <= accessTokenMilliseconds)
    throw ServerConfigError("A refresh token must outlive the access token.");
}

ServerCommand parseServerCommandLine(const std::vector<std::string>& arguments) {
  ServerCommand command;
  if (arguments.empty()) return command;
  const std::string& first = arguments.front();
  if (first == "--help" || first == "-h" || first == "help") return command;
  if (first == "--version") {
    command.kind = ServerCommand::Kind::version;
    return command;
  }
  if (first != "run")
    throw ServerConfigError("Unknown command \"" + first +
                            "\"; kivonotes-sync-server --help lists the commands.");
  command.kind = ServerCommand::Kind::run;
  ServerConfig& config = command.config;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "--help" || option == "-h") {
      command.kind = ServerCommand::Kind::help;
      return command;
    }
    if (i + 1 >= arguments.size())
      throw ServerConfigError(option.starts_with("--") ? option + " needs a value."
                                                       : "Unexpected argument \"" + option + "\".");
    const std::string& value = arguments[++i];
    if (option == "--data-dir") {
      config.dataDir = value;
    } else if (option == "--listen") {
      parseListen(value, config);
    } else if (option == "--database") {
      config.database = value;
    } else if (option == "--certificate") {
      config.certificateFile = value;
    } else if (option == "--key") {
      config.keyFile = value;
    } else if (option == "--threads") {
      config.threads = number<int>(option, value, 1, 4096);
    } else if (option == "--database-connections") {
      config.databaseConnections = number<int>(option, value, 1, 1000);
    } else {
      throw ServerConfigError("Unknown option \"" + option +
                              "\"; kivonotes-sync-server run --help lists the options.");
    }
  }
  config.validate();
  return command;
}

std::string serverHelpText() {
  return R"(kivonotes-sync-server: the sync server of Kivo Notes.

Keeps the end-to-end encrypted changes of Kivo Notes devices in PostgreSQL and hands them to
the other devices of the same account over HTTPS. It never sees a note: everything it stores
is sealed by the devices.

Usage:
  kivonotes-sync-server run --data-dir <folder> [options]
  kivonotes-sync-server --help | --version

run: serves until SIGTERM or Ctrl-C; SIGHUP reads the certificate and key again.
  --data-dir <folder>       the server's own folder (created if missing)
  --listen <host:port>      where it listens (default 127.0.0.1:8443; port 0: any free one)
  --database <conninfo>     a PostgreSQL connection string, such as
                            "host=/run/postgresql dbname=kivosync"; without it the server
                            runs a private PostgreSQL cluster in <folder>/postgres
  --certificate <file>      the certificate chain to serve (PEM); without it the server makes
  --key <file>              its own, signed by a CA of its own in <folder>/tls/ca.pem
  --threads <n>             connections served at once (default 256)
  --database-connections <n>  database connections (default 16)

On start it prints its URL, the SHA-256 fingerprint of its certificate and the CA file a client
trusts, and writes them to <folder>/server.json.
)";
}

}  // namespace kivo
