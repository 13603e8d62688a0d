#include "server/config/server_config.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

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
  if (dataDir.empty() && !database)
    throw ServerConfigError("The server needs a data folder: --data-dir.");
  if (certificateFile.has_value() != keyFile.has_value())
    throw ServerConfigError("A certificate needs its key: give both --certificate and --key.");
  if (database && database->empty())
    throw ServerConfigError("The database connection string is empty.");
  if (publicUrl && (!publicUrl->starts_with("https://") || publicUrl->size() <= 8 ||
                    publicUrl->find_first_of("/?#@", 8) != std::string::npos))
    throw ServerConfigError(
        "The public URL must be https://HOST or https://HOST:PORT, without a path.");
  if (threads < 1 || databaseConnections < 1)
    throw ServerConfigError("The server needs at least one thread and one database connection.");
  if (accessTokenMilliseconds < 1000 || refreshTokenMilliseconds <= accessTokenMilliseconds)
    throw ServerConfigError("A refresh token must outlive the access token.");
  validateBlobConfig(blobs);
}

namespace {

struct CommandInfo {
  std::string_view name;
  std::string_view usage;
  std::string_view summary;
  // The operands it takes (account id, device id).
  int operands;
};

constexpr CommandInfo kCommands[] = {
    {"run", "run [options]", "serve until SIGTERM or Ctrl-C; SIGHUP reads the certificate again",
     0},
    {"create-installation", "create-installation [--data-dir <folder> | --database <conninfo>]",
     "make the database's tables and the installation with its setup code", 0},
    {"setup-code", "setup-code [--renew] [database options]",
     "show the first account's setup code once; --renew makes a new one", 0},
    {"accounts", "accounts [database options]",
     "list the accounts: id, created, devices, passkeys, changes, bytes", 0},
    {"devices", "devices <account-id> [database options]",
     "list an account's devices: id, created, last seen, revoked", 1},
    {"revoke-device", "revoke-device <account-id> <device-id> [database options]",
     "revoke a device: its sessions end and it cannot sign in again", 2},
    {"passkeys",
     "passkeys (--account <account-id> | <account-id>) [--remove <passkey-id>] "
     "[database options]",
     "list an account's passkeys: id, created, last used, by whose code", 1},
    {"delete-account", "delete-account <account-id> --yes [database options]",
     "delete an account with all its data", 1},
    {"check-database", "check-database [database options]",
     "check the schema, the installation and the rows' references", 0},
};

const CommandInfo* commandInfo(std::string_view name) {
  for (const CommandInfo& info : kCommands)
    if (info.name == name) return &info;
  return nullptr;
}

bool flagValue(std::string_view setting, std::string_view text) {
  if (text == "true" || text == "yes" || text == "on" || text == "1") return true;
  if (text == "false" || text == "no" || text == "off" || text == "0") return false;
  throw ServerConfigError("The value of " + std::string(setting) + " must be true or false.");
}

std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string readSecretFile(std::string_view setting, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw ServerConfigError("The file of " + std::string(setting) + ", " + file.string() +
                            ", cannot be read.");
  std::ostringstream text;
  text << in.rdbuf();
  return trimmed(text.str());
}

// One setting by its name (as in the file; the option is "--" and the name), from anywhere.
void applySetting(ServerConfig& config, std::string_view name, const std::string& value) {
  const std::string option = "--" + std::string(name);
  if (name == "data-dir") {
    config.dataDir = value;
  } else if (name == "listen") {
    parseListen(value, config);
  } else if (name == "database") {
    config.database = value;
  } else if (name == "database-file") {
    config.database = readSecretFile(name, value);
    config.databaseFile = value;
  } else if (name == "certificate") {
    config.certificateFile = value;
  } else if (name == "key") {
    config.keyFile = value;
  } else if (name == "threads") {
    config.threads = number<int>(option, value, 1, 4096);
  } else if (name == "work-queue") {
    config.workQueue = number<int>(option, value, 1, 1'000'000);
  } else if (name == "max-connections") {
    config.maxConnections = number<int>(option, value, 1, 1'000'000);
  } else if (name == "connections-per-address") {
    config.connectionsPerAddress = number<int>(option, value, 1, 1'000'000);
  } else if (name == "body-memory-bytes") {
    // At least one blob part, the largest body a route takes.
    config.bodyMemoryBytes = number<std::int64_t>(option, value, 8LL << 20, 1LL << 40);
  } else if (name == "database-connections") {
    config.databaseConnections = number<int>(option, value, 1, 1000);
  } else if (name == "public-url") {
    config.publicUrl = value;
  } else if (name == "open-registration") {
    config.openRegistration = flagValue(option, value);
  } else if (name == "trusted-proxy") {
    config.trustedProxy = value;
  } else if (!parseBlobOption(option, value, config.blobs)) {
    throw ServerConfigError("Unknown setting \"" + std::string(name) +
                            "\"; kivonotes-sync-server --help lists the settings.");
  }
}

constexpr std::string_view kSettings[] = {"data-dir",     "listen",
                                          "database",     "database-file",
                                          "certificate",  "key",
                                          "threads",      "work-queue",
                                          "max-connections", "connections-per-address",
                                          "body-memory-bytes",
                                          "database-connections",
                                          "public-url",   "open-registration",
                                          "trusted-proxy",
                                          // where attachments are kept
                                          "blobs", "blob-host", "s3-endpoint", "s3-bucket",
                                          "s3-region", "s3-addressing", "s3-credentials",
                                          "s3-connect-to", "s3-ca-file", "s3-signature",
                                          "blob-grace-seconds", "account-quota-bytes"};

std::string environmentName(std::string_view setting) {
  std::string name = "KIVONOTES_SYNC_";
  for (const char c : setting) name += c == '-' ? '_' : static_cast<char>(std::toupper(c));
  return name;
}

void applyFile(ServerConfig& config, const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw ServerConfigError("The configuration file " + file.string() + " cannot be read.");
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string text = trimmed(line);
    if (text.empty() || text.front() == '#') continue;
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos)
      throw ServerConfigError(file.string() + ":" + std::to_string(number) +
                              ": a setting is NAME = VALUE.");
    try {
      applySetting(config, trimmed(text.substr(0, equals)), trimmed(text.substr(equals + 1)));
    } catch (const ServerConfigError& error) {
      throw ServerConfigError(file.string() + ":" + std::to_string(number) + ": " +
                              error.message());
    }
  }
}

std::optional<std::string> environmentValue(
    const std::vector<std::pair<std::string, std::string>>& environment, const std::string& name) {
  for (const auto& [key, value] : environment)
    if (key == name) return value;
  return std::nullopt;
}

}  // namespace

ServerCommand parseServerCommandLine(
    const std::vector<std::string>& arguments,
    const std::vector<std::pair<std::string, std::string>>& environment,
    const std::filesystem::path& defaultConfigFile) {
  ServerCommand command;
  if (arguments.empty()) return command;
  const std::string& first = arguments.front();
  if (first == "--help" || first == "-h" || first == "help") {
    if (arguments.size() > 1 && commandInfo(arguments[1])) command.name = arguments[1];
    return command;
  }
  if (first == "--version") {
    command.kind = ServerCommand::Kind::version;
    return command;
  }
  const CommandInfo* info = commandInfo(first);
  if (!info)
    throw ServerConfigError("Unknown command \"" + first +
                            "\"; kivonotes-sync-server --help lists the commands.");
  command.name = first;
  const bool run = first == "run";

  // The command line first, to find --config and --help; its settings are applied last.
  std::vector<std::pair<std::string, std::string>> given;
  std::optional<std::filesystem::path> configFile;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "--help" || option == "-h") return command;
    if (option == "--open-registration" && run) {
      given.emplace_back("open-registration", "true");
      continue;
    }
    if (option == "--benchmark-echo" && run) {
      command.config.benchmarkEcho = true;
      continue;
    }
    if (option == "--renew" && first == "setup-code") {
      command.renew = true;
      continue;
    }
    if (option == "--yes" && first == "delete-account") {
      command.confirmed = true;
      continue;
    }
    if (option == "--account" && first == "passkeys") {
      if (i + 1 >= arguments.size() || arguments[i + 1].empty())
        throw ServerConfigError("--account needs the id of an account.");
      if (!command.operands.empty())
        throw ServerConfigError("passkeys takes one account: give it once.");
      command.operands.push_back(arguments[++i]);
      continue;
    }
    if (option == "--remove" && first == "passkeys") {
      if (i + 1 >= arguments.size() || arguments[i + 1].empty())
        throw ServerConfigError("--remove needs the id of a passkey.");
      command.passkey = arguments[++i];
      continue;
    }
    if (!option.starts_with("--")) {
      if (static_cast<int>(command.operands.size()) >= info->operands)
        throw ServerConfigError("Unexpected argument \"" + option + "\"; kivonotes-sync-server " +
                                first + " --help tells what it takes.");
      command.operands.push_back(option);
      continue;
    }
    const std::string name = option.substr(2);
    const bool known = name == "config" || std::find(std::begin(kSettings), std::end(kSettings),
                                                     name) != std::end(kSettings);
    const bool databaseOnly =
        name == "config" || name == "data-dir" || name == "database" || name == "database-file";
    if (!known || (!run && !databaseOnly))
      throw ServerConfigError("Unknown option \"" + option + "\"; kivonotes-sync-server " + first +
                              " --help lists the options.");
    if (i + 1 >= arguments.size()) throw ServerConfigError(option + " needs a value.");
    const std::string& value = arguments[++i];
    if (name == "config") {
      configFile = value;
    } else {
      given.emplace_back(name, value);
    }
  }
  if (static_cast<int>(command.operands.size()) < info->operands)
    throw ServerConfigError("kivonotes-sync-server " + std::string(info->usage) +
                            ": an id is missing.");
  if (first == "delete-account" && !command.confirmed)
    throw ServerConfigError("delete-account deletes every row of the account: add --yes.");

  if (!configFile) configFile = environmentValue(environment, "KIVONOTES_SYNC_CONFIG");
  const bool located = std::any_of(given.begin(), given.end(), [](const auto& setting) {
    return setting.first == "data-dir" || setting.first == "database" ||
           setting.first == "database-file";
  });
  if (!configFile && !located && std::filesystem::exists(defaultConfigFile))
    configFile = defaultConfigFile;

  ServerConfig& config = command.config;
  if (configFile) applyFile(config, *configFile);
  for (std::string_view setting : kSettings)
    if (const std::optional<std::string> value =
            environmentValue(environment, environmentName(setting)))
      try {
        applySetting(config, setting, *value);
      } catch (const ServerConfigError& error) {
        throw ServerConfigError(environmentName(setting) + ": " + error.message());
      }
  for (const auto& [name, value] : given) applySetting(config, name, value);
  config.validate();
  if (run && config.dataDir.empty())
    throw ServerConfigError("The server needs a data folder: --data-dir.");
  command.kind = run ? ServerCommand::Kind::run : ServerCommand::Kind::admin;
  return command;
}

ServerCommand parseServerCommandLine(const std::vector<std::string>& arguments) {
  std::vector<std::pair<std::string, std::string>> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text = *entry;
    if (!text.starts_with("KIVONOTES_SYNC_")) continue;
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  return parseServerCommandLine(arguments, environment, kDefaultConfigFile);
}

std::vector<std::string> serverCommandNames() {
  std::vector<std::string> names;
  for (const CommandInfo& info : kCommands) names.emplace_back(info.name);
  return names;
}

namespace {

constexpr std::string_view kDatabaseOptions =
    R"(Database options (each also a setting of the configuration file and of the environment):
  --config <file>           the configuration file (default )"
    "/etc/kivonotes-sync-server/server.conf"
    R"(
                            when it exists and no --data-dir or --database is given)
  --data-dir <folder>       the server's own folder: its certificate, its ready file and,
                            without --database, its private PostgreSQL cluster
  --database <conninfo>     a PostgreSQL connection string, such as
                            "host=/run/postgresql dbname=kivosync"
  --database-file <file>    the connection string read from a file (for one with a password)
)";

constexpr std::string_view kRunOptions = R"(Options of run:
  --listen <host:port>      where it listens (default 127.0.0.1:8443; port 0: any free one)
  --certificate <file>      the certificate chain to serve (PEM); without it the server makes
  --key <file>              its own, signed by a CA of its own in <folder>/tls/ca.pem
  --threads <n>             requests worked on at once (default 32)
  --work-queue <n>          requests that may wait for one; past it, or after 5 s of waiting,
                            a request is answered 503 with Retry-After (default 1024)
  --max-connections <n>     connections open at once (default 20000, or as many as the
                            process's descriptors hold beside those kept for other uses)
  --connections-per-address <n>  connections open at once from one address, a trusted
                            proxy's not counted (default 128)
  --body-memory-bytes <n>   what the bodies of requests not yet answered may hold in all,
                            at least 8388608; past it a request is answered 503 with
                            Retry-After (default 268435456)
  --database-connections <n>  database connections (default 32)
  --public-url <url>        the address people reach it at, https://HOST[:PORT]: the sign-in
                            page's origin, whose HOST is the passkeys' relying party (default
                            https://localhost:<port> on the loopback address)
  --open-registration       let accounts after the first register (default off: one person's
                            or one family's server; the first account always needs the setup
                            code)
  --trusted-proxy <list>    reverse proxies, addresses or CIDR ranges separated by commas
                            (such as 127.0.0.1 or 10.0.0.0/8), whose X-Forwarded-For names the
                            client that rate limits count; anyone else's is ignored
  --benchmark-echo          also answer POST /echo, a bare route the load benchmark measures
                            as its floor (default off; never for a server in use)
)";

constexpr std::string_view kSettingsText = R"(Settings:
  The configuration file holds lines NAME = VALUE ("#" starts a comment), NAME being an option
  without its "--": data-dir, listen, database, database-file, certificate, key, threads,
  work-queue, max-connections, connections-per-address, body-memory-bytes, database-connections, public-url, open-registration (true or false), trusted-proxy and the
  attachment options (blobs, blob-host, s3-endpoint and the others above). Each is
  also read from the environment as KIVONOTES_SYNC_<NAME> in capitals with "_" for "-" (such as
  KIVONOTES_SYNC_DATA_DIR); the command line wins over the environment, the environment over
  the file. Secrets (a connection string with a password) belong in a file or the environment,
  never on the command line.

Exit status: 0 done; 1 the command failed (the database or the server could not do it); 2 no
such account, device or passkey; 64 a command line or setting that cannot be used.
)";

}  // namespace

std::string serverHelpText(std::string_view command) {
  std::string text;
  if (const CommandInfo* info = commandInfo(command)) {
    std::string summary(info->summary);
    summary.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(summary.front())));
    text.append("Usage: kivonotes-sync-server ").append(info->usage).append("\n\n");
    text.append(summary).append(".\n\n");
    if (command == "run") text.append(kRunOptions).append("\n").append(blobHelpText()).append("\n");
    text.append(kDatabaseOptions).append("\n").append(kSettingsText);
    return text;
  }
  text = R"(kivonotes-sync-server: the sync server of Kivo Notes.

Keeps the end-to-end encrypted changes of Kivo Notes devices in PostgreSQL and hands them to
the other devices of the same account over HTTPS. It never sees a note: everything it stores
is sealed by the devices. People sign in on its page with a passkey; the first account needs
the installation's setup code.

Usage:
  kivonotes-sync-server <command> [options]
  kivonotes-sync-server <command> --help
  kivonotes-sync-server --help | --version

Commands:
)";
  for (const CommandInfo& info : kCommands) {
    std::string name(info.name);
    name.resize(22, ' ');
    text += "  " + name + std::string(info.summary) + "\n";
  }
  text += "\n" + std::string(kRunOptions) + "\n" + std::string(blobHelpText()) + "\n" +
          std::string(kDatabaseOptions) + "\n" +
          std::string(kSettingsText) +
          "\nOn start, run prints its URL, the SHA-256 fingerprint of its certificate and the CA "
          "file a client\ntrusts, and writes them to <folder>/server.json.\n";
  return text;
}

}  // namespace kivo
