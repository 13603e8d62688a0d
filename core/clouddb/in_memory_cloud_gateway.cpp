#include "clouddb/in_memory_cloud_gateway.h"

#include <algorithm>

#include "crypto/digest.h"
#include "foundation/durable_file.h"
#include "foundation/error.h"

namespace kivo {
namespace {

using ErrorKind = LocalCloudError::Kind;

std::int64_t bytesOf(const LocalCloudRecord& record,
                     const std::map<std::string, std::string>& assets) {
  auto bytes = static_cast<std::int64_t>(record.fields.size());
  for (const auto& hash : record.assets)
    if (auto found = assets.find(hash); found != assets.end())
      bytes += static_cast<std::int64_t>(found->second.size());
  return bytes;
}

}  // namespace

InMemoryCloudDatabase::InMemoryCloudDatabase(std::string userRecordName)
    : account_{LocalCloudAccountStatus::available, std::move(userRecordName)} {}

void InMemoryCloudDatabase::failCall(Operation operation, int nth, LocalCloudError error) {
  std::lock_guard lock(mutex_);
  failures_[operation].insert_or_assign(calls_[operation] + nth, std::move(error));
}

void InMemoryCloudDatabase::failRecord(const std::string& recordName,
                                       LocalCloudWriteResult::Kind kind) {
  std::lock_guard lock(mutex_);
  recordFailures_[recordName] = kind;
}

void InMemoryCloudDatabase::loseNextResponse() {
  std::lock_guard lock(mutex_);
  loseResponse_ = true;
}

void InMemoryCloudDatabase::beforeNextWrite(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  beforeWrite_ = std::move(action);
}

void InMemoryCloudDatabase::afterNextZoneDeletion(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  afterZoneDeletion_ = std::move(action);
}

void InMemoryCloudDatabase::loseRecord(const std::string& zone, const std::string& recordName) {
  std::lock_guard lock(mutex_);
  if (auto found = zones_.find(zone); found != zones_.end())
    found->second.records.erase(recordName);
}

void InMemoryCloudDatabase::expireNextToken() {
  std::lock_guard lock(mutex_);
  expireToken_ = true;
}

void InMemoryCloudDatabase::delayCalls(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::int64_t InMemoryCloudDatabase::callCount(Operation operation) const {
  std::lock_guard lock(mutex_);
  auto found = calls_.find(operation);
  return found == calls_.end() ? 0 : found->second;
}

void InMemoryCloudDatabase::enter(std::unique_lock<std::mutex>& lock, Operation operation) {
  auto call = ++calls_[operation];
  if (delay_.count() > 0 && operation != Operation::account) {
    auto seen = interrupts_;
    if (interrupted_.wait_for(lock, delay_, [&] { return interrupts_ != seen; })) throw Cancelled();
  }
  auto& scripted = failures_[operation];
  if (auto found = scripted.find(call); found != scripted.end()) {
    auto error = found->second;
    scripted.erase(found);
    throw error;
  }
}

void InMemoryCloudDatabase::interrupt() {
  {
    std::lock_guard lock(mutex_);
    ++interrupts_;
  }
  interrupted_.notify_all();
}

void InMemoryCloudDatabase::requireAccount() const {
  if (account_.status != LocalCloudAccountStatus::available)
    throw LocalCloudError(ErrorKind::accountUnavailable, "No shared folder is available.");
}

InMemoryCloudDatabase::Zone& InMemoryCloudDatabase::requireZone(const std::string& name) {
  auto found = zones_.find(name);
  if (found == zones_.end() || found->second.state.deleted)
    throw LocalCloudError(ErrorKind::zoneDeleted, "The record zone was deleted.");
  return found->second;
}

void InMemoryCloudDatabase::announce() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, handler] : handlers_) handlers.push_back(handler);
  }
  for (const auto& handler : handlers) handler();
}

ObservationToken InMemoryCloudDatabase::observe(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  auto id = nextHandler_++;
  handlers_.emplace(id, std::move(handler));
  return ObservationToken([this, id] {
    std::lock_guard lock(mutex_);
    handlers_.erase(id);
  });
}

LocalCloudAccount InMemoryCloudDatabase::account() {
  std::unique_lock lock(mutex_);
  enter(lock, Operation::account);
  return account_;
}

void InMemoryCloudDatabase::setAccount(const LocalCloudAccount& account) {
  {
    std::lock_guard lock(mutex_);
    account_ = account;
  }
  announce();
}

LocalCloudLimits InMemoryCloudDatabase::limits() {
  std::lock_guard lock(mutex_);
  return limits_;
}

void InMemoryCloudDatabase::setLimits(const LocalCloudLimits& limits) {
  {
    std::lock_guard lock(mutex_);
    limits_ = limits;
  }
  announce();
}

std::vector<LocalCloudZone> InMemoryCloudDatabase::zones() {
  std::lock_guard lock(mutex_);
  std::vector<LocalCloudZone> zones;
  for (const auto& [name, zone] : zones_) zones.push_back(zone.state);
  return zones;
}

void InMemoryCloudDatabase::createZones(const std::vector<std::string>& names) {
  {
    std::unique_lock lock(mutex_);
    enter(lock, Operation::createZones);
    requireAccount();
    for (const auto& name : names) {
      auto& zone = zones_[name];
      if (!zone.state.name.empty() && !zone.state.deleted) continue;
      zone = Zone{LocalCloudZone{name, zone.state.epoch + 1, false, {}, 0}, {}, {}};
    }
  }
  announce();
}

void InMemoryCloudDatabase::deleteZone(const std::string& name, const std::string& reason) {
  std::function<void()> after;
  {
    std::unique_lock lock(mutex_);
    enter(lock, Operation::deleteZone);
    requireAccount();
    auto& zone = zones_[name];
    zone = Zone{LocalCloudZone{name, zone.state.epoch, true, reason, 0}, {}, {}};
    after.swap(afterZoneDeletion_);
  }
  announce();
  if (after) after();
}

std::int64_t InMemoryCloudDatabase::recordCount(const std::string& zone) {
  std::lock_guard lock(mutex_);
  const auto found = zones_.find(zone);
  return found == zones_.end() ? 0 : static_cast<std::int64_t>(found->second.records.size());
}

void InMemoryCloudDatabase::ensureSubscription(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (std::find(subscriptions_.begin(), subscriptions_.end(), id) == subscriptions_.end())
    subscriptions_.push_back(id);
}

std::vector<std::string> InMemoryCloudDatabase::subscriptions() {
  std::lock_guard lock(mutex_);
  return subscriptions_;
}

std::string InMemoryCloudDatabase::putAsset(const std::filesystem::path& file) {
  std::optional<std::string> bytes;
  try {
    bytes = readFileIfExists(file, std::size_t{1} << 30);
  } catch (const FileError&) {
  }
  if (!bytes)
    throw LocalCloudError(ErrorKind::assetNotAvailable,
                          "The asset file cannot be read: " + file.string());
  auto hash = sha256Hex(*bytes);
  std::lock_guard lock(mutex_);
  assets_.emplace(hash, std::move(*bytes));
  return hash;
}

void InMemoryCloudDatabase::copyAsset(const std::string& hash,
                                      const std::filesystem::path& target) {
  std::string bytes;
  {
    std::lock_guard lock(mutex_);
    auto found = assets_.find(hash);
    if (found == assets_.end())
      throw LocalCloudError(ErrorKind::assetNotAvailable, "The asset is not available.");
    bytes = found->second;
  }
  try {
    writeFileDurably(target, bytes, 0600);
  } catch (const FileError& error) {
    throw LocalCloudError(ErrorKind::io, error.what());
  }
}

std::vector<LocalCloudWriteResult> InMemoryCloudDatabase::write(
    const std::vector<LocalCloudWrite>& writes, std::int64_t nowMillis) {
  if (writes.empty()) return {};
  std::function<void()> before;
  {
    std::lock_guard lock(mutex_);
    before.swap(beforeWrite_);
  }
  if (before) before();
  std::vector<LocalCloudWriteResult> results;
  bool lost = false;
  {
    std::unique_lock lock(mutex_);
    enter(lock, Operation::write);
    if (limits_.retryAfterUntil > nowMillis)
      throw LocalCloudError(ErrorKind::retryLater, "The cloud database asks to wait.",
                            static_cast<double>(limits_.retryAfterUntil - nowMillis) / 1000.0);
    requireAccount();
    std::int64_t batchBytes = 0;
    for (const auto& write : writes)
      batchBytes += static_cast<std::int64_t>(write.name.size() + write.fields.size());
    if ((limits_.batchItems > 0 && static_cast<std::int64_t>(writes.size()) > limits_.batchItems) ||
        (limits_.batchBytes > 0 && batchBytes > limits_.batchBytes))
      throw LocalCloudError(ErrorKind::limitExceeded, "The batch is too large.");
    std::int64_t used = 0;
    for (const auto& [name, zone] : zones_)
      for (const auto& [recordName, record] : zone.records) used += bytesOf(record, assets_);
    for (const auto& write : writes) {
      using Kind = LocalCloudWriteResult::Kind;
      if (auto failure = recordFailures_.find(write.name); failure != recordFailures_.end()) {
        results.push_back({failure->second, {}});
        continue;
      }
      auto zoneEntry = zones_.find(write.zone);
      if (zoneEntry == zones_.end() || zoneEntry->second.state.deleted) {
        results.push_back({Kind::zoneNotFound, {}});
        continue;
      }
      auto& zone = zoneEntry->second;
      if (static_cast<std::int64_t>(write.fields.size()) >
          LocalCloudDatabase::maxRecordFieldBytes) {
        results.push_back({Kind::limitExceeded, {}});
        continue;
      }
      if (std::any_of(write.assets.begin(), write.assets.end(),
                      [&](const auto& hash) { return !assets_.contains(hash); })) {
        results.push_back({Kind::assetNotAvailable, {}});
        continue;
      }
      auto existing = zone.records.find(write.name);
      std::optional<LocalCloudRecord> server;
      if (existing != zone.records.end()) server = existing->second;
      if (write.expectedTag ? (!server || server->tag != *write.expectedTag) : server.has_value()) {
        results.push_back({server ? Kind::conflict : Kind::unknownItem, server});
        continue;
      }
      LocalCloudRecord stored{write.zone,           write.name,   write.type,
                              write.fields,         write.assets, "t" + std::to_string(++tags_),
                              ++zone.state.sequence};
      auto bytes = bytesOf(stored, assets_);
      auto oldBytes = server ? bytesOf(*server, assets_) : 0;
      if (limits_.quotaBytes > 0 && used - oldBytes + bytes > limits_.quotaBytes) {
        --zone.state.sequence;
        results.push_back({Kind::quotaExceeded, {}});
        continue;
      }
      zone.records[write.name] = stored;
      zone.tombstones.erase(write.name);
      used += bytes - oldBytes;
      results.push_back({Kind::saved, std::move(stored)});
    }
    lost = std::exchange(loseResponse_, false);
  }
  announce();
  if (lost) throw LocalCloudError(ErrorKind::retryLater, "The cloud database's answer was lost.");
  return results;
}

std::vector<std::int64_t> InMemoryCloudDatabase::deleteRecords(
    const std::string& zoneName, const std::vector<std::string>& names) {
  std::vector<std::int64_t> used;
  {
    std::unique_lock lock(mutex_);
    enter(lock, Operation::deleteRecords);
    requireAccount();
    auto& zone = requireZone(zoneName);
    for (const auto& name : names) {
      if (zone.records.erase(name) == 0) continue;
      used.push_back(++zone.state.sequence);
      zone.tombstones[name] = used.back();
    }
  }
  if (!used.empty()) announce();
  return used;
}

std::map<std::string, LocalCloudRecord> InMemoryCloudDatabase::records(
    const std::string& zoneName, const std::vector<std::string>& names) {
  std::unique_lock lock(mutex_);
  enter(lock, Operation::records);
  requireAccount();
  auto& zone = requireZone(zoneName);
  std::map<std::string, LocalCloudRecord> found;
  for (const auto& name : names)
    if (auto record = zone.records.find(name); record != zone.records.end())
      found.emplace(name, record->second);
  return found;
}

LocalCloudChanges InMemoryCloudDatabase::changes(const std::string& zoneName, std::int64_t epoch,
                                                 std::int64_t sequence) {
  std::unique_lock lock(mutex_);
  enter(lock, Operation::changes);
  requireAccount();
  auto& zone = requireZone(zoneName);
  if (epoch != 0 && (epoch != zone.state.epoch || std::exchange(expireToken_, false)))
    throw LocalCloudError(ErrorKind::tokenExpired, "The change token expired.");
  LocalCloudChanges result;
  result.epoch = zone.state.epoch;
  result.sequence = zone.state.sequence;
  bool full = epoch == 0;
  for (const auto& [name, record] : zone.records)
    if (full || record.sequence > sequence) result.changes.push_back({false, record});
  if (!full)
    for (const auto& [name, deletedAt] : zone.tombstones)
      if (deletedAt > sequence) {
        LocalCloudChange change;
        change.deleted = true;
        change.record.zone = zoneName;
        change.record.name = name;
        change.record.sequence = deletedAt;
        result.changes.push_back(std::move(change));
      }
  std::sort(result.changes.begin(), result.changes.end(),
            [](const auto& a, const auto& b) { return a.record.sequence < b.record.sequence; });
  return result;
}

InMemoryCloudGateway::InMemoryCloudGateway(InMemoryCloudDatabase& database,
                                           CloudGatewayStore& store, Options options)
    : CloudDatabaseGateway(database, store, std::move(options)) {
  startWatching();
}

InMemoryCloudGateway::~InMemoryCloudGateway() { stopWatching(); }

}  // namespace kivo
