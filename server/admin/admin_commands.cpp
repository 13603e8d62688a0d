/*
 * Carries out one administration command and turns its outcome into an exit status.
 * runAdminCommand checks the ids, opens the database through AdminDatabase and hands the
 * connection to the function for the command, which prints its result and returns a status.
 * Refusals travel as AdminError with a status of their own; other exceptions end as 1. Commands
 * that change an account commit their transaction before they report success, while the listings
 * read and never commit.
 */
#include "server/admin/admin_commands.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <iomanip>
#include <optional>
#include <ostream>

#include "server/auth/installation.h"
#include "server/blobs/blob_rows.h"
#include "server/routes/wire_checks.h"
#include "server/storage/admin_rows.h"
#include "server/storage/private_cluster.h"
#include "server/storage/server_schema.h"
#include "server/storage/server_store.h"
#include "syncwire/sync_wire.h"

namespace kivo {

namespace {

// The exit statuses besides 0. 64 is for an id that is malformed, as EX_USAGE in sysexits.h, and
// so differs from 2, a well-formed id that matches nothing.
constexpr int kFailed = 1;
constexpr int kNotFound = 2;
constexpr int kUsage = 64;

// A command that cannot be carried out; the sentence says why.
class AdminError : public Error {
 public:
  AdminError(std::string message, int status = kFailed)
      : Error(std::move(message)), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// Milliseconds since the Unix epoch, the unit that date takes.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Formats milliseconds as UTC, dropping the fraction of a second: 1700000000123 becomes 1700000000
// seconds and prints 2023-11-14T22:13:20Z. No value prints "-". The text is 20 characters long,
// which is the width of the date columns below.
std::string date(std::optional<std::int64_t> ms) {
  if (!ms) return "-";
  const std::time_t seconds = static_cast<std::time_t>(*ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The private cluster belongs to the user the server runs as, and PostgreSQL does not run as
// root: root is told whom to run the command as, and no owner changes.
void refuseRootOn(const std::filesystem::path& folder) {
  // Only root is stopped here; any other user passes, whether or not the folder is theirs.
  if (::geteuid() != 0) return;
  struct stat info {};
  // The owner stays null when the folder cannot be examined (it may not exist yet), when root owns
  // it, or when its user id has no passwd entry. The general sentence at the end covers those
  // cases.
  const passwd* owner = ::stat(folder.c_str(), &info) == 0 && info.st_uid != 0
                            ? ::getpwuid(info.st_uid)
                            : nullptr;
  if (owner)
    throw AdminError("The data folder " + folder.string() + " belongs to " + owner->pw_name +
                     ": run the command as " + owner->pw_name + " (runuser -u " + owner->pw_name +
                     " -- kivonotes-sync-server ...).");
  throw AdminError("PostgreSQL does not run as root: run the command as the user the server "
                   "runs as, who owns " + folder.string() + ".");
}

// The database of the settings for the length of one command.
class AdminDatabase {
 public:
  // With a connection string only the connection is opened, and cluster_ stays empty, so the
  // destructor has nothing to stop. Otherwise the private cluster is located, started if need be
  // and connected to.
  AdminDatabase(const ServerConfig& config, bool create) {
    if (config.database) {
      connection_.emplace(*config.database);
      return;
    }
    // Made absolute so that the messages and the cluster's path do not depend on the working
    // directory.
    const std::filesystem::path folder = std::filesystem::absolute(config.dataDir);
    const std::filesystem::path clusterFolder = folder / "postgres";
    refuseRootOn(folder);
    // A command other than create-installation ends here when the cluster folder is missing,
    // before anything is created or started, so a mistyped data folder leaves nothing behind.
    if (!create && !std::filesystem::exists(clusterFolder / "data" / "PG_VERSION") &&
        !std::filesystem::exists(clusterFolder))
      throw AdminError("There is no installation in " + folder.string() +
                       ": kivonotes-sync-server create-installation makes one.");
    if (create) {
      // The mode is set on a folder that existed before as well, so only its owner can enter it.
      std::filesystem::create_directories(folder);
      ::chmod(folder.c_str(), 0700);
    }
    cluster_.emplace(clusterFolder, PrivateCluster::defaultBinDir());
    // Must be asked before start: afterwards a cluster that a running server uses could not be
    // told from one started here, and the destructor would stop it under that server.
    started_ = !cluster_->running();
    cluster_->start();
    connection_.emplace(cluster_->conninfo());
  }
  ~AdminDatabase() {
    // The connection closes first, because an open session can hold up a PostgreSQL shutdown.
    connection_.reset();
    if (cluster_ && started_) {
      // An exception that leaves a destructor ends the process, so a failed stop is swallowed and
      // the command's own status stands.
      try {
        cluster_->stop();
      } catch (const std::exception&) {
      }
    }
  }
  PgConnection& connection() { return *connection_; }

 private:
  std::optional<PrivateCluster> cluster_;
  bool started_ = false;
  std::optional<PgConnection> connection_;
};

// Version 0 is refused before migrate, since createInstallation relies on that same call to make
// the tables: without the check, a listing pointed at the wrong database would create them there.
void requireSchema(PgConnection& connection) {
  if (ServerSchema::version(connection) == 0)
    throw AdminError(
        "The database has no tables of the sync server: kivonotes-sync-server "
        "create-installation makes them.");
  ServerSchema::migrate(connection);
}

// An id that cannot be one is a command line that cannot be used, not a missing row. The
// server makes account ids as version 7 UUIDs; device ids come from the devices.
std::string checkedId(const std::string& id, const char* what) {
  // Compared as a string_view, so the text counts and not the pointer. The word both selects the
  // stricter check and appears in the message.
  const bool account = std::string_view(what) == "account";
  if (!SyncWire::isValidIdentifier(id) || (account && !isUUIDv7(id)))
    throw AdminError(std::string("\"") + id + "\" is no " + what + " id.", kUsage);
  return id;
}

// The command as it must be typed to reach the same database: with the data folder of a
// private cluster. A connection string is not repeated (it may hold a password).
std::string typedCommand(const ServerConfig& config, const std::string& words) {
  // For an unusual path the result is quoted for a POSIX shell: /srv/notes stays as it is, /srv/my
  // notes becomes '/srv/my notes'. With a connection string, or with no data folder set, the words
  // come back without an option.
  std::string text = "kivonotes-sync-server " + words;
  if (config.database || config.dataDir.empty()) return text;
  const std::string folder = config.dataDir.string();
  const bool plain =
      folder.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-./~+:,@%") ==
      std::string::npos;
  // Holds the opening quote only; the closing one is added in the return, where the quoted form is
  // chosen.
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
  // added and the string reopened: it's becomes 'it'\''s'.
  for (const char c : folder) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + " --data-dir " + (plain ? folder : quoted + "'");
}

// Pads to the width and adds one space. Longer text is not cut; it pushes the rest of its line to
// the right. The width applies to the next output only, so it is set on each call.
void column(std::ostream& out, const std::string& text, int width) {
  out << std::left << std::setw(width) << text << ' ';
}

// Skips requireSchema because this command is the one that may start from a database without
// tables. A second run changes no installation and still returns 0. The code itself is not
// printed, only the command that shows it.
int createInstallation(PgConnection& connection, const ServerConfig& config, std::ostream& out) {
  ServerSchema::migrate(connection);
  if (Installation::ensure(connection, nowMs()))
    out << "Made the installation. " << typedCommand(config, "setup-code")
        << " shows the setup code that creates its first account.\n";
  else
    out << "The installation exists already.\n";
  return 0;
}

int setupCode(PgConnection& connection, const ServerConfig& config, bool renew, std::ostream& out,
              std::ostream& err) {
  requireSchema(connection);
  const std::optional<std::string> code = Installation::setupCode(connection, renew, nowMs());
  if (!code) {
    // Nothing goes to out in this case, so a script that captures the code gets empty output and
    // status 1.
    err << "kivonotes-sync-server: the setup code was shown before and is not kept; "
        << typedCommand(config, "setup-code --renew") << " makes a new one.\n";
    return kFailed;
  }
  // Only the code goes to out; the remarks around it go to err, so the output can be captured as
  // it is.
  out << *code << "\n";
  // The code has already been renewed by now; the count only chooses the remark.
  if (Installation::accountCount(connection) > 0)
    err << "The installation has an account already: the setup code is needed no more.\n";
  else
    err << "Type it in Kivo Notes under \"Private setup code\" to create the first account. "
           "It is shown once.\n";
  return 0;
}

int accounts(PgConnection& connection, std::ostream& out) {
  requireSchema(connection);
  // The transaction only reads, so it is left without a commit.
  PgTransaction transaction(connection);
  const std::vector<AccountSummary> summaries = AdminRows(transaction).accounts();
  // 36 is the length of a UUID in text form and 20 that of a date. The last column needs no
  // padding and is written directly.
  column(out, "ACCOUNT", 36);
  column(out, "CREATED", 20);
  column(out, "DEVICES", 7);
  column(out, "PASSKEYS", 8);
  column(out, "CHANGES", 9);
  out << "BYTES\n";
  for (const AccountSummary& account : summaries) {
    column(out, account.id, 36);
    column(out, date(account.createdAt), 20);
    column(out, std::to_string(account.devices), 7);
    column(out, std::to_string(account.passkeys), 8);
    column(out, std::to_string(account.changes), 9);
    out << account.bytes << "\n";
  }
  return 0;
}

// Makes an unknown account end with status 2 instead of an empty table. It uses the caller's
// store, so the check and the work that follows share one transaction.
void requireAccount(ServerStore& store, const std::string& accountId) {
  if (!store.accountExists(accountId))
    throw AdminError("There is no account " + accountId + ".", kNotFound);
}

int devices(PgConnection& connection, const std::string& accountId, std::ostream& out) {
  requireSchema(connection);
  PgTransaction transaction(connection);
  ServerStore store(transaction);
  requireAccount(store, accountId);
  column(out, "DEVICE", 36);
  column(out, "CREATED", 20);
  column(out, "LAST SEEN", 20);
  out << "REVOKED\n";
  for (const StoredDevice& device : store.devices(accountId)) {
    column(out, device.id, 36);
    column(out, date(device.createdAt), 20);
    column(out, date(device.lastSeen), 20);
    // A device that is not revoked shows "-".
    out << date(device.revokedAt) << "\n";
  }
  return 0;
}

int revokeDevice(PgConnection& connection, const std::string& accountId,
                 const std::string& deviceId, std::ostream& out) {
  requireSchema(connection);
  PgTransaction transaction(connection);
  ServerStore store(transaction);
  requireAccount(store, accountId);
  // Read before the revocation, because its revokedAt must tell the earlier state for the message
  // at the end.
  const std::optional<StoredDevice> device = store.device(accountId, deviceId);
  if (!device)
    throw AdminError("Account " + accountId + " has no device " + deviceId + ".", kNotFound);
  // Also called for a device revoked before; that case differs only in the message and returns 0
  // as well.
  store.revokeDevice(accountId, deviceId, nowMs());
  transaction.commit();
  // Printed after the commit, so success is reported only for a stored change.
  out << (device->revokedAt ? "The device was revoked before" : "Revoked the device") << " ("
      << deviceId << ").\n";
  return 0;
}

// Lists the account's passkeys, or removes one: a removed passkey signs in no more.
int passkeys(PgConnection& connection, const std::string& accountId,
             const std::optional<std::string>& remove, std::ostream& out) {
  requireSchema(connection);
  PgTransaction transaction(connection);
  ServerStore store(transaction);
  requireAccount(store, accountId);
  if (remove) {
    // An id that matches no passkey of this account throws before the commit and ends with status
    // 2.
    if (!store.removePasskey(accountId, *remove))
      throw AdminError("Account " + accountId + " has no passkey " + *remove + ".", kNotFound);
    transaction.commit();
    out << "Removed the passkey (" << *remove << ").\n";
    return 0;
  }
  column(out, "PASSKEY", 43);
  column(out, "CREATED", 20);
  column(out, "LAST USED", 20);
  out << "MADE WITH THE CODE OF\n";
  for (const PasskeyListing& passkey : store.passkeys(accountId)) {
    column(out, passkey.credentialId, 43);
    column(out, date(passkey.createdAt), 20);
    column(out, date(passkey.lastUsed), 20);
    // The device id is optional, and a passkey without one shows "-".
    out << passkey.deviceId.value_or("-") << "\n";
  }
  return 0;
}

int deleteAccount(PgConnection& connection, const std::string& accountId, std::ostream& out) {
  requireSchema(connection);
  PgTransaction transaction(connection);
  ServerStore store(transaction);
  requireAccount(store, accountId);
  // Devices, tokens, passkeys, entities, mutations, blobs and transfers go with the account;
  // nonces and flows name it without a reference. Its objects wait for the sweep of a running
  // server to remove them from storage.
  BlobRows(transaction)
      .discardAccount(accountId, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // Comes after discardAccount because the account's blob rows go with this delete. Both run in
  // one transaction, so the single commit below makes them take effect together.
  AdminRows(transaction).deleteAccount(accountId);
  transaction.commit();
  out << "Deleted account " << accountId << " with all its data.\n";
  return 0;
}

// Each check prints one line, and a failed one does not stop those after it, so one run shows all
// the failures. Status 0 means that every check passed.
int checkDatabase(PgConnection& connection, std::ostream& out) {
  const int version = ServerSchema::version(connection);
  if (version == 0) throw AdminError("The database has no tables of the sync server.");
  int problems = 0;
  // Counts failed checks, not rows: 3 tokens of revoked devices and 2 stray sign-ins make 2
  // problems. Lines reported with a fixed true are information and cannot fail.
  const auto report = [&](bool good, const std::string& what) {
    out << (good ? "ok       " : "PROBLEM  ") << what << "\n";
    if (!good) ++problems;
  };
  // Runs before the report, so the step printed is the one after migration and the counts are
  // taken on that schema.
  ServerSchema::migrate(connection);
  report(true, "schema at step " + std::to_string(ServerSchema::version(connection)));
  PgTransaction transaction(connection);
  const DatabaseCounts counts = AdminRows(transaction).counts();
  report(counts.installations == 1, "the installation exists");
  report(true, std::to_string(counts.accounts) + " account(s), " +
                   std::to_string(counts.devices) + " device(s)");
  const std::int64_t ahead = counts.changesAheadOfTheirAccount;
  report(ahead == 0,
         "no change is numbered past its account's sequence (" + std::to_string(ahead) + " are)");
  const std::int64_t revokedTokens = counts.tokensOfRevokedDevices;
  report(revokedTokens == 0,
         "no revoked device holds a token (" + std::to_string(revokedTokens) + " do)");
  report(true, std::to_string(counts.accountsWithoutPasskey) +
                   " account(s) without a passkey (they sign in by recovery or pairing only)");
  const std::int64_t strayFlows = counts.signInsWithoutAccount;
  report(strayFlows == 0,
         "every sign-in names an account (" + std::to_string(strayFlows) + " do not)");
  out << (problems == 0 ? "The database is sound.\n"
                        : std::to_string(problems) + " problem(s) found.\n");
  // A failed check gives status 1, so a script need not read the text.
  return problems == 0 ? 0 : kFailed;
}

}  // namespace

int runAdminCommand(const ServerCommand& command, std::ostream& out, std::ostream& err) {
  try {
    const std::string& name = command.name;
    // Ids are checked before the database is reached.
    const bool namesAccount =
        name == "devices" || name == "revoke-device" || name == "delete-account" ||
        name == "passkeys";
    // at throws when the operand is missing, which the last handler turns into status 1. Commands
    // that name no account carry an empty string and do not use it.
    const std::string account = namesAccount ? checkedId(command.operands.at(0), "account") : "";
    const std::string device =
        name == "revoke-device" ? checkedId(command.operands.at(1), "device") : "";
    // Lives until the return, so a cluster started for the command is stopped only after its work
    // is done. The flag is true for create-installation alone; no other command may make a data
    // folder.
    AdminDatabase database(command.config, name == "create-installation");
    PgConnection& connection = database.connection();
    if (name == "create-installation") return createInstallation(connection, command.config, out);
    if (name == "setup-code") return setupCode(connection, command.config, command.renew, out, err);
    if (name == "accounts") return accounts(connection, out);
    if (name == "devices") return devices(connection, account, out);
    if (name == "revoke-device") return revokeDevice(connection, account, device, out);
    // This passkey id does not go through checkedId, so a malformed one is looked up like any
    // other and ends as not found.
    if (name == "passkeys") return passkeys(connection, account, command.passkey, out);
    if (name == "delete-account") return deleteAccount(connection, account, out);
    if (name == "check-database") return checkDatabase(connection, out);
    err << "kivonotes-sync-server: " << name << " is no administration command.\n";
    return kFailed;
  } catch (const AdminError& error) {
    err << "kivonotes-sync-server: " << error.message() << "\n";
    // Passes on the status chosen where the error was thrown: 1, 2 or 64.
    return error.status();
  } catch (const std::exception& error) {
    // Other failures, such as a database that cannot be reached, end here with their own text and
    // status 1.
    err << "kivonotes-sync-server: " << error.what() << "\n";
    return kFailed;
  }
}

}  // namespace kivo
