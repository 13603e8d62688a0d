/*
 * Keeps a record cloud in a local folder: zones, records and deletions in an SQLite database, and
 * asset files named by their SHA-256 hash. Calls that touch the database go through access, which
 * holds the mutex, runs the body on the single connection and translates database errors. Each
 * saved or deleted record takes the next sequence number of its zone, and changes uses these
 * numbers to return what is newer than a caller's position. Assets must be stored with putAsset
 * before write can save a record that names them. Changes are announced after access has returned,
 * so observers that read at once find the lock free and the data committed.
 */
#include "localcloud/local_cloud_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "crypto/digest.h"
#include "db/change_notifier.h"
#include "db/connection.h"
#include "db/transaction.h"
#include "foundation/base64.h"
#include "foundation/durable_file.h"
#include "foundation/secure_random.h"

namespace kivo {
namespace {

constexpr const char* kDatabaseName = "cloud.sqlite";
constexpr const char* kAssetsName = "Assets";
// Asset files are written here first and renamed into "Assets" once complete, so that "Assets"
// never holds a file that is not its hash's whole content.
constexpr const char* kIncomingName = "Incoming";
// announce and observe must use the same name and folder, or posted changes would not reach the
// observers.
constexpr const char* kChangesName = "changes";

// The id checks keep account and limits to one row each. Records and tombstones are numbered from
// the same zone.seq, so their changes can be merged into one order. The account row is not
// inserted here because its name is random; open adds it.
constexpr const char* kSchema = R"sql(
CREATE TABLE account(id INTEGER PRIMARY KEY CHECK (id = 1), userRecordName TEXT NOT NULL,
                     status TEXT NOT NULL);
CREATE TABLE zone(name TEXT PRIMARY KEY, epoch INTEGER NOT NULL, state TEXT NOT NULL,
                  removalReason TEXT, seq INTEGER NOT NULL DEFAULT 0);
CREATE TABLE record(zone TEXT NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL,
                    fields TEXT NOT NULL, assets TEXT NOT NULL, bytes INTEGER NOT NULL,
                    tag TEXT NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY (zone, name));
CREATE INDEX record_by_seq ON record(zone, seq);
CREATE TABLE tombstone(zone TEXT NOT NULL, name TEXT NOT NULL, seq INTEGER NOT NULL,
                       PRIMARY KEY (zone, name));
CREATE TABLE subscription(id TEXT PRIMARY KEY);
CREATE TABLE limits(id INTEGER PRIMARY KEY CHECK (id = 1), quotaBytes INTEGER NOT NULL,
                    batchItems INTEGER NOT NULL, batchBytes INTEGER NOT NULL,
                    retryAfterUntil INTEGER NOT NULL);
INSERT INTO limits VALUES (1, 0, 0, 0, 0);
)sql";

constexpr std::int64_t kNfsMagic = 0x6969;
constexpr std::int64_t kSmbMagic = 0x517B;
constexpr std::int64_t kCifsMagic = 0xFF534D42;
constexpr std::int64_t kSmb2Magic = 0xFE534D42;
constexpr std::int64_t kFuseMagic = 0x65735546;

std::string hexOf(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  // The bytes are read as unsigned, since a negative char would index outside the digits. A byte
  // of 0xAF gives "af".
  for (unsigned char byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xf]);
  }
  return text;
}

// The text is twice as long as the byte count: 16 bytes give 32 digits.
std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (int error = fillSecureRandom(raw.data(), raw.size()); error != 0)
    throw LocalCloudError(LocalCloudError::Kind::io, "The system gave no random bytes.");
  return hexOf(raw);
}

// The error number comes in as a value, so calls made while the message is built cannot change it.
LocalCloudError ioError(const std::string& what, const std::filesystem::path& path, int code) {
  return LocalCloudError(LocalCloudError::Kind::io, "The cloud folder could not " + what + " " +
                                                        path.string() + ": " + std::strerror(code) +
                                                        ".");
}

// The cloud folder itself may be a link to a folder; the folders inside it may not.
void makeFolder(const std::filesystem::path& folder, bool followLink = false) {
  // A folder that exists already is accepted here; the type check below then refuses a file of the
  // same name.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw ioError("create", folder, errno);
  struct stat info {};
  if ((followLink ? ::stat(folder.c_str(), &info) : ::lstat(folder.c_str(), &info)) != 0)
    throw ioError("read", folder, errno);
  if (!S_ISDIR(info.st_mode))
    throw LocalCloudError(LocalCloudError::Kind::unusableFolder,
                          "The cloud folder is not a folder: " + folder.string());
  // Covers folders that existed before with other permissions, since mkdir sets the mode only on a
  // folder it creates.
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    throw ioError("protect", folder, errno);
}

std::string encodeAssets(const std::vector<std::string>& assets) {
  return nlohmann::json(assets).dump();
}

std::vector<std::string> decodeAssets(std::string_view text) {
  // Parsing without exceptions turns malformed text into a value that is not an array, so the
  // result is an empty list. Items that are not strings are skipped.
  auto json = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> assets;
  if (!json.is_array()) return assets;
  for (const auto& item : json)
    if (item.is_string()) assets.push_back(item.get<std::string>());
  return assets;
}

// The column numbers follow the order in kRecordColumns. The query in changes repeats that order
// and adds its deletion flag behind it, so all of them must be changed together.
LocalCloudRecord readRecord(Statement& row, const std::string& zone) {
  LocalCloudRecord record;
  record.zone = zone;
  record.name = row.columnText(0);
  record.type = row.columnText(1);
  record.fields = row.columnText(2);
  record.assets = decodeAssets(row.columnTextView(3));
  record.tag = row.columnText(4);
  record.sequence = row.columnInt64(5);
  return record;
}

constexpr const char* kRecordColumns = "SELECT name, type, fields, assets, tag, seq FROM record ";

// A deleted zone is still returned, with its flag set, while an empty result means the name has no
// row. Callers need the difference: createZones continues from the old epoch of a deleted zone.
std::optional<LocalCloudZone> readZone(Connection& db, const std::string& name) {
  auto row = db.prepare("SELECT epoch, state, removalReason, seq FROM zone WHERE name = ?");
  row.bindAll(name);
  if (!row.step()) return std::nullopt;
  return LocalCloudZone{name, row.columnInt64(0), row.columnText(1) == "deleted",
                        row.isNull(2) ? std::string() : row.columnText(2), row.columnInt64(3)};
}

// A zone that was not created and one that was deleted give the same error.
LocalCloudZone requireZone(Connection& db, const std::string& name) {
  auto zone = readZone(db, name);
  if (!zone || zone->deleted)
    throw LocalCloudError(LocalCloudError::Kind::zoneDeleted, "The record zone was deleted.");
  return *zone;
}

// The next change sequence of the zone, stored at once.
std::int64_t nextSequence(Connection& db, const std::string& zone) {
  // The zone must have a row, because the result is dereferenced unchecked. Callers run this in
  // the immediate transaction that stores the number, so two writers cannot get the same one.
  db.execute("UPDATE zone SET seq = seq + 1 WHERE name = ?", zone);
  return *db.selectOne<std::int64_t>("SELECT seq FROM zone WHERE name = ?", zone);
}

}  // namespace

LocalCloudError::LocalCloudError(Kind kind, std::string message, double retryAfterSeconds)
    : Error(std::move(message)), kind_(kind), retryAfterSeconds_(retryAfterSeconds) {}

std::string_view localCloudAccountStatusName(LocalCloudAccountStatus status) noexcept {
  switch (status) {
    case LocalCloudAccountStatus::available:
      return "available";
    case LocalCloudAccountStatus::noAccount:
      return "noAccount";
    case LocalCloudAccountStatus::restricted:
      return "restricted";
    case LocalCloudAccountStatus::temporarilyUnavailable:
      return "temporarilyUnavailable";
  }
  return "available";
}

std::optional<LocalCloudAccountStatus> localCloudAccountStatus(std::string_view name) noexcept {
  // Compares with the names written by localCloudAccountStatusName, so both directions share one
  // spelling. A new status must be added to this list too, or its stored name would not be
  // recognized.
  for (auto status :
       {LocalCloudAccountStatus::available, LocalCloudAccountStatus::noAccount,
        LocalCloudAccountStatus::restricted, LocalCloudAccountStatus::temporarilyUnavailable})
    if (localCloudAccountStatusName(status) == name) return status;
  return std::nullopt;
}

bool LocalCloudDatabase::isLocalFileSystem(std::int64_t statfsType) noexcept {
  // Both sides are cut to 32 bits because f_type may be a signed type: a value such as 0xFF534D42
  // can arrive negative and would not equal the positive constant.
  auto type = static_cast<std::uint32_t>(statfsType);
  for (std::int64_t remote : {kNfsMagic, kSmbMagic, kCifsMagic, kSmb2Magic, kFuseMagic})
    if (type == static_cast<std::uint32_t>(remote)) return false;
  return true;
}

// Only 64 lowercase hex digits pass, the form hexOf gives a SHA-256 digest. This also keeps
// separators and dots out of the paths built from a hash.
bool LocalCloudDatabase::isAssetHash(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::unique_ptr<LocalCloudDatabase> LocalCloudDatabase::open(const std::filesystem::path& folder) {
  if (folder.empty())
    throw LocalCloudError(LocalCloudError::Kind::unusableFolder, "The cloud folder has no path.");
  std::filesystem::path path = std::filesystem::absolute(folder).lexically_normal();
  // A trailing slash leaves an empty file name. Dropping it makes "/data/cloud/" and "/data/cloud"
  // the same path, and parent_path below then gives the real parent.
  if (path.filename().empty()) path = path.parent_path();
  struct stat info {};
  bool exists = ::stat(path.c_str(), &info) == 0;
  // A missing folder is fine, as it is created later; any other failure is reported.
  if (!exists && errno != ENOENT) throw ioError("read", path, errno);
  if (exists && !S_ISDIR(info.st_mode))
    throw LocalCloudError(LocalCloudError::Kind::unusableFolder,
                          "The cloud folder is not a folder: " + path.string());
  struct statfs disk {};
  // A folder that does not exist yet has no file system to ask, so its parent answers for it. The
  // parent must exist, since makeFolder creates one level only.
  const auto& probe = exists ? path : path.parent_path();
  if (::statfs(probe.c_str(), &disk) != 0) throw ioError("read", probe, errno);
  if (!isLocalFileSystem(static_cast<std::int64_t>(disk.f_type)))
    throw LocalCloudError(LocalCloudError::Kind::notLocalDisk,
                          "The cloud folder must be on a disk of this computer.");

  auto database = path / kDatabaseName;
  try {
    // The version is looked at before anything is created or changed, so a folder from a newer
    // version is left as it is.
    if (exists && pathExistsNoFollow(database)) {
      Connection existing(database.string(), Connection::OpenMode::readWrite);
      if (existing.selectOne<std::int64_t>("PRAGMA user_version").value_or(0) > schemaVersion)
        throw LocalCloudError(LocalCloudError::Kind::newerVersion,
                              "The cloud folder was written by a newer version of Kivo Notes.");
    }
    // The outer folder comes first because the other two are created inside it.
    makeFolder(path, true);
    makeFolder(path / kAssetsName);
    makeFolder(path / kIncomingName);
    std::error_code ignored;
    for (const auto& leftover : std::filesystem::directory_iterator(path / kIncomingName, ignored))
      std::filesystem::remove(leftover.path(), ignored);
    // SQLite creates its journal files with the database file's mode.
    int fd = ::open(database.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_NOFOLLOW makes the open fail if the database name is a link. Without O_TRUNC an existing
    // database keeps its content.
    if (fd < 0) throw ioError("create", database, errno);
    ::fchmod(fd, 0600);
    ::close(fd);
    auto connection =
        std::make_unique<Connection>(database.string(), Connection::OpenMode::readWrite);
    // Set outside a transaction, because SQLite cannot switch to WAL within one.
    connection->executeScript("PRAGMA journal_mode=WAL");
    {
      // An immediate transaction lets one process at a time create the schema. A second one waits,
      // then reads version 1 and skips the creation, which is why the version is read again here.
      Transaction transaction(*connection, Transaction::Kind::immediate);
      auto version = connection->selectOne<std::int64_t>("PRAGMA user_version").value_or(0);
      if (version > schemaVersion)
        throw LocalCloudError(LocalCloudError::Kind::newerVersion,
                              "The cloud folder was written by a newer version of Kivo Notes.");
      if (version == 0) {
        connection->executeScript(kSchema);
        connection->execute("INSERT INTO account VALUES (1, ?, 'available')", "_" + randomHex(16));
        // Set in the same transaction as the tables, so the version cannot say 1 while the schema
        // is incomplete.
        connection->executeScript("PRAGMA user_version=1");
      }
      transaction.commit();
    }
    return std::unique_ptr<LocalCloudDatabase>(
        new LocalCloudDatabase(std::move(path), std::move(connection)));
  } catch (const DatabaseError& error) {
    throw LocalCloudError(LocalCloudError::Kind::database,
                          std::string("The cloud database could not be opened: ") + error.what());
  } catch (const FileError& error) {
    throw LocalCloudError(LocalCloudError::Kind::io, error.what());
  }
}

LocalCloudDatabase::LocalCloudDatabase(std::filesystem::path folder,
                                       std::unique_ptr<Connection> connection)
    : folder_(std::move(folder)), connection_(std::move(connection)) {}

LocalCloudDatabase::~LocalCloudDatabase() = default;

// The return type is deduced from the body, so this definition has to stand above its callers. The
// lock is held for the whole body, which should use the connection it gets and not call other
// methods that lock. Requests are counted before the body runs, so failed ones count as well.
template <class F>
auto LocalCloudDatabase::access(F&& body, bool request) {
  std::lock_guard lock(mutex_);
  if (request) ++requests_;
  try {
    return body(*connection_);
  } catch (const DatabaseError& error) {
    // This is how a call stopped by interrupt ends: as a cancellation, not as a database failure.
    if (error.code() == SQLITE_INTERRUPT) throw Cancelled();
    // A busy database is reported as something to try again, without a waiting time.
    if (error.isBusy())
      throw LocalCloudError(LocalCloudError::Kind::retryLater,
                            "Another process held the cloud database for too long.");
    throw LocalCloudError(LocalCloudError::Kind::database,
                          std::string("The cloud database failed: ") + error.what());
  } catch (const FileError& error) {
    throw LocalCloudError(LocalCloudError::Kind::io, error.what());
  }
}

std::int64_t LocalCloudDatabase::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LocalCloudDatabase::requireAccount(Connection& db) {
  auto status = db.selectOne<std::string>("SELECT status FROM account WHERE id = 1");
  // A missing row also differs from "available", so it is refused like any other status.
  if (status != "available")
    throw LocalCloudError(LocalCloudError::Kind::accountUnavailable,
                          "No shared folder is available.");
}

LocalCloudAccount LocalCloudDatabase::account() {
  return access([](Connection& db) {
    auto row = db.prepare("SELECT status, userRecordName FROM account WHERE id = 1");
    // A missing row reads as no account, and an unknown status name as temporarily unavailable, so
    // neither is shown as available.
    if (!row.step()) return LocalCloudAccount{LocalCloudAccountStatus::noAccount, {}};
    auto status = localCloudAccountStatus(row.columnTextView(0));
    return LocalCloudAccount{status.value_or(LocalCloudAccountStatus::temporarilyUnavailable),
                             row.columnText(1)};
  });
}

void LocalCloudDatabase::setAccount(const LocalCloudAccount& account) {
  access([&](Connection& db) {
    // Replaces the single row, so the user name and the status change together.
    db.execute("INSERT OR REPLACE INTO account VALUES (1, ?, ?)", account.userRecordName,
               localCloudAccountStatusName(account.status));
  });
  announce();
}

LocalCloudLimits LocalCloudDatabase::limits() {
  return access([](Connection& db) {
    auto row = db.prepare(
        "SELECT quotaBytes, batchItems, batchBytes, retryAfterUntil FROM limits WHERE id = 1");
    // Limits of zero switch the checks in write off, as it tests only values above zero.
    if (!row.step()) return LocalCloudLimits{};
    return LocalCloudLimits{row.columnInt64(0), row.columnInt64(1), row.columnInt64(2),
                            row.columnInt64(3)};
  });
}

void LocalCloudDatabase::setLimits(const LocalCloudLimits& limits) {
  access([&](Connection& db) {
    db.execute("INSERT OR REPLACE INTO limits VALUES (1, ?, ?, ?, ?)", limits.quotaBytes,
               limits.batchItems, limits.batchBytes, limits.retryAfterUntil);
  });
  announce();
}

std::vector<LocalCloudZone> LocalCloudDatabase::zones() {
  return access([](Connection& db) {
    std::vector<LocalCloudZone> zones;
    auto row = db.prepare("SELECT name FROM zone ORDER BY name");
    std::vector<std::string> names;
    while (row.step()) names.push_back(row.columnText(0));
    // The names are collected first, and readZone then runs its own query for each.
    for (const auto& name : names)
      if (auto zone = readZone(db, name)) zones.push_back(*zone);
    return zones;
  });
}

std::optional<LocalCloudZone> LocalCloudDatabase::zone(const std::string& name) {
  return access([&](Connection& db) { return readZone(db, name); });
}

// All names are handled in one transaction. Zones that are live already are left alone, and if
// nothing was created no change is announced.
void LocalCloudDatabase::createZones(const std::vector<std::string>& names) {
  bool changed = access([&](Connection& db) {
    Transaction transaction(db, Transaction::Kind::immediate);
    requireAccount(db);
    bool created = false;
    for (const auto& name : names) {
      auto zone = readZone(db, name);
      if (zone && !zone->deleted) continue;
      // A deleted zone at epoch 3 comes back at epoch 4, and a new name starts at 1. Since the
      // sequence restarts at 0, the higher epoch is what makes positions from the old zone expire
      // in changes.
      db.execute(
          "INSERT OR REPLACE INTO zone (name, epoch, state, removalReason, seq) "
          "VALUES (?, ?, 'created', NULL, 0)",
          name, zone ? zone->epoch + 1 : std::int64_t{1});
      created = true;
    }
    transaction.commit();
    return created;
  });
  if (changed) announce();
}

// The row stays as a marker with its reason and epoch, so a later createZones can raise the epoch.
// A name without a row is marked too, with epoch 0, and would then be created at 1.
void LocalCloudDatabase::deleteZone(const std::string& name, const std::string& reason) {
  access([&](Connection& db) {
    Transaction transaction(db, Transaction::Kind::immediate);
    requireAccount(db);
    auto zone = readZone(db, name);
    db.execute(
        "INSERT OR REPLACE INTO zone (name, epoch, state, removalReason, seq) "
        "VALUES (?, ?, 'deleted', ?, 0)",
        name, zone ? zone->epoch : std::int64_t{0}, reason);
    // Tombstones go together with the records: their numbers belong to the old sequence and would
    // mix with those of a zone created again.
    db.execute("DELETE FROM record WHERE zone = ?", name);
    db.execute("DELETE FROM tombstone WHERE zone = ?", name);
    transaction.commit();
  });
  announce();
}

std::int64_t LocalCloudDatabase::recordCount(const std::string& zone) {
  return access([&](Connection& db) {
    return db.selectOne<std::int64_t>("SELECT COUNT(*) FROM record WHERE zone = ?", zone)
        .value_or(0);
  });
}

void LocalCloudDatabase::ensureSubscription(const std::string& id) {
  bool added = access([&](Connection& db) {
    // An id that exists already inserts no row, so repeated calls announce nothing.
    return db.execute("INSERT OR IGNORE INTO subscription VALUES (?)", id) > 0;
  });
  if (added) announce();
}

std::vector<std::string> LocalCloudDatabase::subscriptions() {
  return access([](Connection& db) {
    std::vector<std::string> ids;
    auto row = db.prepare("SELECT id FROM subscription ORDER BY id");
    while (row.step()) ids.push_back(row.columnText(0));
    return ids;
  });
}

// Copies the file into Incoming while hashing it, because the final name is known only after the
// last byte. Storing the same content twice gives the same hash and keeps one file. It works
// without the mutex, as it does not touch the database.
std::string LocalCloudDatabase::putAsset(const std::filesystem::path& file) {
  int source = -1;
  try {
    // A failure to open leaves source at -1, so it is reported below as an unavailable asset and
    // not as an error of the cloud folder.
    source = openRegularFile(file, false);
  } catch (const FileError&) {
  }
  if (source < 0)
    throw LocalCloudError(LocalCloudError::Kind::assetNotAvailable,
                          "The asset file cannot be read: " + file.string());
  UniqueFd input(source);
  auto temporary = folder_ / kIncomingName / randomHex(16);
  // O_EXCL refuses a name that exists, so two copies cannot write into the same file.
  UniqueFd output(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (output.get() < 0) throw ioError("write", temporary, errno);
  std::string hash;
  try {
    Sha256 digest;
    std::string buffer(1 << 16, '\0');
    for (;;) {
      // A read may return less than the buffer, so only count bytes are hashed and written. An
      // interrupted read is repeated, and 0 marks the end of the file.
      ssize_t count = ::read(input.get(), buffer.data(), buffer.size());
      if (count < 0) {
        if (errno == EINTR) continue;
        throw LocalCloudError(LocalCloudError::Kind::assetNotAvailable,
                              "The asset file cannot be read: " + file.string());
      }
      if (count == 0) break;
      std::string_view piece(buffer.data(), static_cast<std::size_t>(count));
      digest.update(piece);
      writeAllBytes(output.get(), piece, temporary);
    }
    hash = hexOf(digest.digest());
    // The content is flushed before the rename, so that after a crash the final name does not
    // stand for missing data.
    if (::fsync(output.get()) != 0) throw ioError("write", temporary, errno);
    ::fchmod(output.get(), 0400);
    // Closed here and not left to the destructor, so that an error on closing stops the file from
    // being published.
    if (output.close() != 0) throw ioError("write", temporary, errno);
    auto target = folder_ / kAssetsName / hash;
    // Content-addressed: a file already there holds these very bytes.
    if (renameExclusive(temporary, target)) {
      // The rename lives in the folder, so the folder has to be flushed for the new name to
      // survive a crash.
      fsyncDirectory(target.parent_path());
    } else {
      std::filesystem::remove(temporary);
    }
  } catch (const FileError& error) {
    // Errors while removing are ignored, so the first failure is the one the caller sees.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw LocalCloudError(LocalCloudError::Kind::io, error.what());
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
  return hash;
}

// Gives the path only when the file exists at this moment. A malformed hash, a missing file and a
// link all give the same error.
std::filesystem::path LocalCloudDatabase::assetPath(const std::string& hash) const {
  if (!isAssetHash(hash))
    throw LocalCloudError(LocalCloudError::Kind::assetNotAvailable, "The asset is not available.");
  auto path = folder_ / kAssetsName / hash;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    throw LocalCloudError(LocalCloudError::Kind::assetNotAvailable, "The asset is not available.");
  return path;
}

// Handles the whole batch in one immediate transaction and returns one result per write, in the
// same order. Waiting time, account and batch limits refuse the batch as a whole. Problems of a
// single write are put in its result, and the other writes are still saved.
std::vector<LocalCloudWriteResult> LocalCloudDatabase::write(
    const std::vector<LocalCloudWrite>& writes, std::int64_t nowMillis) {
  if (writes.empty()) return {};
  auto results = access(
      [&](Connection& db) {
        Transaction transaction(db, Transaction::Kind::immediate);
        auto limitsRow = db.prepare(
            "SELECT quotaBytes, batchItems, batchBytes, retryAfterUntil FROM limits WHERE id = 1");
        LocalCloudLimits limits;
        if (limitsRow.step())
          limits = {limitsRow.columnInt64(0), limitsRow.columnInt64(1), limitsRow.columnInt64(2),
                    limitsRow.columnInt64(3)};
        limitsRow.reset();
        // With a waiting time until 5000 and the present at 3500, the caller is told to wait 1.5
        // seconds. At exactly 5000 the batch goes through.
        if (limits.retryAfterUntil > nowMillis)
          throw LocalCloudError(LocalCloudError::Kind::retryLater,
                                "The cloud database asks to wait.",
                                static_cast<double>(limits.retryAfterUntil - nowMillis) / 1000.0);
        requireAccount(db);
        std::int64_t batchBytes = 0;
        // Names and fields count towards the batch size; asset files do not.
        for (const auto& write : writes)
          batchBytes += static_cast<std::int64_t>(write.name.size() + write.fields.size());
        if ((limits.batchItems > 0 &&
             static_cast<std::int64_t>(writes.size()) > limits.batchItems) ||
            (limits.batchBytes > 0 && batchBytes > limits.batchBytes))
          throw LocalCloudError(LocalCloudError::Kind::limitExceeded, "The batch is too large.");
        // Counted over all zones, since the quota covers the whole cloud. The total is then kept
        // up to date in the loop, so later writes see what earlier ones used.
        std::int64_t used = db.selectOne<std::int64_t>("SELECT SUM(bytes) FROM record").value_or(0);
        std::vector<LocalCloudWriteResult> results;
        results.reserve(writes.size());
        for (const auto& write : writes) {
          using Kind = LocalCloudWriteResult::Kind;
          auto zone = readZone(db, write.zone);
          if (!zone || zone->deleted) {
            results.push_back({Kind::zoneNotFound, {}});
            continue;
          }
          // This limit concerns the fields of one record and fails only that write, unlike the
          // batch limit above.
          if (static_cast<std::int64_t>(write.fields.size()) > maxRecordFieldBytes) {
            results.push_back({Kind::limitExceeded, {}});
            continue;
          }
          std::int64_t bytes = static_cast<std::int64_t>(write.fields.size());
          bool assetsPresent = true;
          // Each asset adds its file size to the record. An asset shared by two records is
          // therefore counted in both.
          for (const auto& hash : write.assets) {
            struct stat info {};
            auto path = folder_ / kAssetsName / hash;
            // The hash is checked before lstat runs, so a malformed one does not reach the file
            // system.
            if (!isAssetHash(hash) || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
              assetsPresent = false;
              break;
            }
            bytes += static_cast<std::int64_t>(info.st_size);
          }
          if (!assetsPresent) {
            results.push_back({Kind::assetNotAvailable, {}});
            continue;
          }
          // Read within the transaction, so a record saved earlier in this batch is seen here. Two
          // writes that both create the same name give one saved and one conflict.
          auto existing = db.prepare(std::string(kRecordColumns) + "WHERE zone = ? AND name = ?");
          existing.bindAll(write.zone, write.name);
          std::optional<LocalCloudRecord> server;
          if (existing.step()) server = readRecord(existing, write.zone);
          existing.reset();
          // With an expected tag, the stored record must exist and carry it. Without one, the
          // write creates a record, so an existing record is a conflict.
          if (write.expectedTag ? (!server || server->tag != *write.expectedTag)
                                : server.has_value()) {
            // A conflict hands back the stored record, so the caller has its content and current
            // tag. An expected tag for a record that is gone gives unknownItem instead.
            results.push_back({server ? Kind::conflict : Kind::unknownItem, server});
            continue;
          }
          std::int64_t oldBytes =
              server ? db.selectOne<std::int64_t>(
                             "SELECT bytes FROM record WHERE zone = ? AND name = ?", write.zone,
                             write.name)
                           .value_or(0)
                     : 0;
          // The replaced record's size is taken off first. With 900 used, 100 of them by the old
          // record, 250 new bytes make 1050, which is over a quota of 1000.
          if (limits.quotaBytes > 0 && used - oldBytes + bytes > limits.quotaBytes) {
            results.push_back({Kind::quotaExceeded, {}});
            continue;
          }
          // Each save gets a fresh tag, so a writer that still holds the previous one will meet a
          // conflict. The sequence number is taken only now, after the checks, so refused writes
          // use none.
          LocalCloudRecord stored{write.zone,
                                  write.name,
                                  write.type,
                                  write.fields,
                                  write.assets,
                                  randomHex(8),
                                  nextSequence(db, write.zone)};
          db.execute(
              "INSERT OR REPLACE INTO record (zone, name, type, fields, assets, bytes, tag, seq) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              stored.zone, stored.name, stored.type, stored.fields, encodeAssets(stored.assets),
              bytes, stored.tag, stored.sequence);
          // A name deleted earlier exists again. Leaving its tombstone would make changes report
          // both a record and a deletion for it.
          db.execute("DELETE FROM tombstone WHERE zone = ? AND name = ?", stored.zone, stored.name);
          used += bytes - oldBytes;
          results.push_back({Kind::saved, std::move(stored)});
        }
        transaction.commit();
        return results;
      },
      true);
  announce();
  return results;
}

// Returns the numbers of the records that were really deleted, so the result can be shorter than
// the names. With the zone at 7 and the second of three names missing, it returns 8 and 9.
std::vector<std::int64_t> LocalCloudDatabase::deleteRecords(const std::string& zone,
                                                            const std::vector<std::string>& names) {
  if (names.empty()) return {};
  auto sequences = access(
      [&](Connection& db) {
        Transaction transaction(db, Transaction::Kind::immediate);
        requireAccount(db);
        requireZone(db, zone);
        std::vector<std::int64_t> used;
        for (const auto& name : names) {
          // A missing name uses no number and leaves no tombstone. A name given twice is skipped
          // the second time for the same reason.
          if (db.execute("DELETE FROM record WHERE zone = ? AND name = ?", zone, name) == 0)
            continue;
          used.push_back(nextSequence(db, zone));
          // The tombstone is what later tells changes about the deletion, since the record row is
          // gone.
          db.execute("INSERT OR REPLACE INTO tombstone VALUES (?, ?, ?)", zone, name, used.back());
        }
        transaction.commit();
        return used;
      },
      true);
  if (!sequences.empty()) announce();
  return sequences;
}

std::map<std::string, LocalCloudRecord> LocalCloudDatabase::records(
    const std::string& zone, const std::vector<std::string>& names) {
  return access(
      [&](Connection& db) {
        // One read transaction keeps the zone check and all lookups on the same state, even while
        // another process writes.
        Transaction transaction(db, Transaction::Kind::deferred);
        requireAccount(db);
        requireZone(db, zone);
        std::map<std::string, LocalCloudRecord> found;
        for (const auto& name : names) {
          std::string sql(kRecordColumns);
          sql += "WHERE zone = ? AND name = ?";
          auto row = db.prepare(sql);
          row.bindAll(zone, name);
          // Names without a record are left out of the map and are not an error.
          if (row.step()) found.emplace(name, readRecord(row, zone));
        }
        transaction.commit();
        return found;
      },
      true);
}

// Does not check the account or the zone, so an unknown zone gives an empty list. The order is
// that of the last change to each record.
std::vector<LocalCloudRecord> LocalCloudDatabase::allRecords(const std::string& zone) {
  return access([&](Connection& db) {
    std::vector<LocalCloudRecord> records;
    auto row = db.prepare(std::string(kRecordColumns) + "WHERE zone = ? ORDER BY seq");
    row.bindAll(zone);
    while (row.step()) records.push_back(readRecord(row, zone));
    return records;
  });
}

// Returns what changed after a position given as epoch and sequence, plus the position to pass
// next time. Epoch 0 asks for everything and ignores the sequence. A record changed several times
// appears once, in its latest state, because each save replaces its number.
LocalCloudChanges LocalCloudDatabase::changes(const std::string& zone, std::int64_t epoch,
                                              std::int64_t sequence) {
  return access(
      [&](Connection& db) {
        Transaction transaction(db, Transaction::Kind::deferred);
        requireAccount(db);
        auto current = requireZone(db, zone);
        // Sequences of different epochs cannot be compared, so a position from before the zone was
        // created again is refused. The caller can start over with epoch 0.
        if (epoch != 0 && epoch != current.epoch)
          throw LocalCloudError(LocalCloudError::Kind::tokenExpired, "The change token expired.");
        LocalCloudChanges result;
        result.epoch = current.epoch;
        // Read in the same transaction as the rows below, so the next call that starts here misses
        // nothing. With the zone at 12 and a position of 10, the rows numbered 11 and 12 are
        // returned.
        result.sequence = current.sequence;
        bool full = epoch == 0;
        // Tombstones fill the unused columns with empty values so that readRecord can read both
        // kinds of row. The last column tells them apart, and ORDER BY 6 is the sequence.
        auto row = db.prepare(
            "SELECT name, type, fields, assets, tag, seq, 0 FROM record WHERE zone = ?1 AND seq > "
            "?2 "
            "UNION ALL SELECT name, '', '', '[]', '', seq, 1 FROM tombstone "
            "WHERE zone = ?1 AND seq > ?2 AND ?3 = 0 ORDER BY 6");
        // A full read starts from 0 and leaves out the tombstones, because a caller that starts
        // with nothing has nothing to delete.
        row.bindAll(zone, full ? std::int64_t{0} : sequence, full);
        while (row.step()) {
          LocalCloudChange change;
          change.deleted = row.columnInt64(6) != 0;
          change.record = readRecord(row, zone);
          result.changes.push_back(std::move(change));
        }
        row.reset();
        transaction.commit();
        return result;
      },
      true);
}

void LocalCloudDatabase::announce() const { ChangeNotifier(kChangesName, folder_).post(); }

ObservationToken LocalCloudDatabase::observe(std::function<void()> handler) {
  return ChangeNotifier(kChangesName, folder_).observe(std::move(handler));
}

// Runs without the mutex, because the call to be stopped is holding it. SQLite allows this from
// another thread as long as the connection stays open.
void LocalCloudDatabase::interrupt() { sqlite3_interrupt(connection_->handle()); }

// An existing target is overwritten. Stored assets are read-only and the copy takes over their
// mode, so it is made writable for the owner afterwards.
void LocalCloudDatabase::copyAsset(const std::string& hash, const std::filesystem::path& target) {
  auto source = assetPath(hash);
  std::error_code error;
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing,
                             error);
  if (error) throw ioError("copy", source, error.value());
  ::chmod(target.c_str(), 0600);
}

// Damages the stored value of one field, giving a record whose content no longer matches what was
// written. Returns false when the record or field is missing, or its value is empty or of a kind
// not handled here.
bool LocalCloudDatabase::tamper(const std::string& zone, const std::string& name,
                                const std::string& field) {
  // An asset is stored once under its hash, which other records may share: the damaged bytes
  // become an asset of their own that only this record names.
  std::optional<std::string> damagedAsset;
  {
    // This first read only finds out whether the field is an asset. The asset is prepared outside
    // the database lock, and the record is read again before it is changed.
    auto fields = access([&](Connection& db) {
      return db.selectOne<std::string>("SELECT fields FROM record WHERE zone = ? AND name = ?",
                                       zone, name);
    });
    if (!fields) return false;
    auto json = nlohmann::json::parse(*fields, nullptr, false);
    if (json.is_object() && json.contains(field) && json[field].is_object() &&
        json[field].contains("asset")) {
      auto reference = json[field]["asset"].value("_0", std::string());
      if (!reference.starts_with("asset:")) return false;
      // The six characters of "asset:" are dropped to get the hash. An empty file has no byte to
      // change.
      auto bytes = readFileIfExists(assetPath(reference.substr(6)));
      if (!bytes || bytes->empty()) return false;
      (*bytes)[bytes->size() / 2] = static_cast<char>((*bytes)[bytes->size() / 2] ^ 0x01);
      auto temporary = folder_ / kIncomingName / (randomHex(16) + ".tampered");
      // The changed bytes go through putAsset, so the damaged asset is stored under its own true
      // hash. The file made here is only its source and is removed on success and on failure.
      writeFileDurably(temporary, *bytes);
      try {
        damagedAsset = putAsset(temporary);
      } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
      }
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
    }
  }
  bool changed = access([&](Connection& db) {
    Transaction transaction(db, Transaction::Kind::immediate);
    auto fields = db.selectOne<std::string>("SELECT fields FROM record WHERE zone = ? AND name = ?",
                                            zone, name);
    // The record may have been deleted or changed since the first read, so the field is looked up
    // again.
    if (!fields) return false;
    auto json = nlohmann::json::parse(*fields, nullptr, false);
    if (!json.is_object() || !json.contains(field) || !json[field].is_object()) return false;
    auto& value = json[field];
    if (damagedAsset) {
      if (!value.contains("asset")) return false;
      const std::string previous = value["asset"].value("_0", std::string()).substr(6);
      value["asset"]["_0"] = "asset:" + *damagedAsset;
      auto assets =
          decodeAssets(db.selectOne<std::string>(
                             "SELECT assets FROM record WHERE zone = ? AND name = ?", zone, name)
                           .value_or("[]"));
      // The asset list must name the same hash as the field, so the old entry is replaced as well.
      std::replace(assets.begin(), assets.end(), previous, *damagedAsset);
      db.execute("UPDATE record SET assets = ? WHERE zone = ? AND name = ?", encodeAssets(assets),
                 zone, name);
    } else if (value.contains("string") && value["string"]["_0"].is_string()) {
      auto text = value["string"]["_0"].get<std::string>();
      if (text.empty()) return false;
      // Flipping the lowest bit turns "Hello" into "Iello": the length stays and just the first
      // byte differs.
      text[0] = static_cast<char>(text[0] ^ 0x01);
      value["string"]["_0"] = text;
    } else if (value.contains("bytes") && value["bytes"]["_0"].is_string()) {
      // The base64 text is decoded first, so the change hits a byte of the data and the stored
      // text remains valid base64.
      auto bytes = base64Decode(value["bytes"]["_0"].get<std::string>());
      if (!bytes || bytes->empty()) return false;
      (*bytes)[bytes->size() / 2] = static_cast<char>((*bytes)[bytes->size() / 2] ^ 0x01);
      value["bytes"]["_0"] = base64Encode(*bytes);
    } else if (value.contains("int") && value["int"]["_0"].is_number_integer()) {
      // Flipping the lowest bit moves the number by one: 6 becomes 7, and 7 becomes 6.
      value["int"]["_0"] = value["int"]["_0"].get<std::int64_t>() ^ 1;
    } else {
      return false;
    }
    // A new tag and sequence make the damage look like an ordinary save, so changes returns the
    // record. The replace handler is needed because a flipped bit can leave ill-formed UTF-8, on
    // which dump would otherwise throw.
    db.execute("UPDATE record SET fields = ?, tag = ?, seq = ? WHERE zone = ? AND name = ?",
               json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), randomHex(8),
               nextSequence(db, zone), zone, name);
    transaction.commit();
    return true;
  });
  if (changed) announce();
  return changed;
}

}  // namespace kivo
