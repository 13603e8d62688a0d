#include "cloudkit/cloud_database_gateway.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "cloudkit/cloud_record_mapping.h"
#include "cloudkit/cloud_sync_store_error.h"
#include "crypto/digest.h"
#include "db/database_error.h"
#include "foundation/base64.h"
#include "foundation/durable_file.h"

namespace kivo {
namespace {

using ErrorKind = LocalCloudError::Kind;

const LocalCloudError* localError(const std::exception& error) {
  return dynamic_cast<const LocalCloudError*>(&error);
}

std::int64_t millisOf(Timestamp time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

CloudAccountState accountStateOf(const LocalCloudAccount& account) {
  switch (account.status) {
    case LocalCloudAccountStatus::available:
      return CloudAccountState::available(sha256Hex(account.userRecordName));
    case LocalCloudAccountStatus::noAccount:
      return CloudAccountState::of(CloudAccountState::Kind::noAccount);
    case LocalCloudAccountStatus::restricted:
      return CloudAccountState::of(CloudAccountState::Kind::restricted);
    case LocalCloudAccountStatus::temporarilyUnavailable:
      return CloudAccountState::of(CloudAccountState::Kind::temporarilyUnavailable);
  }
  return CloudAccountState::of(CloudAccountState::Kind::couldNotDetermine);
}

ZoneRemoval removalOf(const std::string& reason) {
  return zoneRemoval(reason).value_or(ZoneRemoval::deleted);
}

CloudSaveOutcome outcomeOfError(const CloudSyncError& error) {
  using Kind = CloudSyncError::Kind;
  switch (error.kind()) {
    case Kind::offline:
      return CloudSaveOutcome::of(CloudSaveOutcome::Kind::offline);
    case Kind::unauthenticated:
      return CloudSaveOutcome::of(CloudSaveOutcome::Kind::unauthenticated);
    case Kind::quotaExceeded:
      return CloudSaveOutcome::of(CloudSaveOutcome::Kind::quotaExceeded);
    case Kind::limitExceeded:
      return CloudSaveOutcome::of(CloudSaveOutcome::Kind::limitExceeded);
    case Kind::zoneNotFound:
      return CloudSaveOutcome::of(CloudSaveOutcome::Kind::zoneNotFound);
    case Kind::fenced:
      return CloudSaveOutcome::of(CloudSaveOutcome::Kind::fenced);
    case Kind::failed:
      return CloudSaveOutcome::failed(error.code());
  }
  return CloudSaveOutcome::failed(error.code());
}

// The fields of a record in the database's form, each asset as "asset:" and its hash.
std::string fieldsJSON(const CloudRecord& record,
                       const std::map<std::string, std::string>& hashes) {
  nlohmann::json fields = nlohmann::json::object();
  for (const auto& [name, value] : record.fields) {
    if (value.kind() == CloudValue::Kind::asset) {
      fields[name] = {{"asset", {{"_0", "asset:" + hashes.at(name)}}}};
    } else {
      fields[name] = value.toJSON();
    }
  }
  return fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

struct Token {
  std::int64_t epoch = 0;
  std::int64_t sequence = 0;
};

std::optional<Token> decodeToken(const std::optional<std::string>& state, const std::string& zone) {
  if (!state) return std::nullopt;
  auto json = nlohmann::json::parse(*state, nullptr, false);
  if (!json.is_object() || json.value("v", 0) != 1 || !json.contains("zones") ||
      !json["zones"].is_object() || !json["zones"].contains(zone))
    return std::nullopt;
  const auto& entry = json["zones"][zone];
  if (!entry.is_object() || !entry.contains("epoch") || !entry.contains("seq") ||
      !entry["epoch"].is_number_integer() || !entry["seq"].is_number_integer())
    return std::nullopt;
  return Token{entry["epoch"].get<std::int64_t>(), entry["seq"].get<std::int64_t>()};
}

std::string encodeToken(const std::string& zone, Token token) {
  nlohmann::json json = {{"v", 1},
                         {"zones", {{zone, {{"epoch", token.epoch}, {"seq", token.sequence}}}}}};
  return json.dump();
}

}  // namespace

// ---- Error classification -------------------------------------------------------------------

CloudSyncError cloudSyncError(const std::exception& error) {
  if (const auto* sync = dynamic_cast<const CloudSyncError*>(&error)) return *sync;
  if (const auto* local = localError(error)) {
    switch (local->kind()) {
      case ErrorKind::accountUnavailable:
        return CloudSyncError::of(CloudSyncError::Kind::unauthenticated);
      case ErrorKind::zoneDeleted:
        return CloudSyncError::of(CloudSyncError::Kind::zoneNotFound);
      case ErrorKind::tokenExpired:
        return CloudSyncError::failed("changeTokenExpired");
      case ErrorKind::quotaExceeded:
        return CloudSyncError::of(CloudSyncError::Kind::quotaExceeded);
      case ErrorKind::limitExceeded:
        return CloudSyncError::of(CloudSyncError::Kind::limitExceeded);
      case ErrorKind::retryLater:
        return CloudSyncError::of(CloudSyncError::Kind::offline);
      case ErrorKind::assetNotAvailable:
        return CloudSyncError::failed("assetNotAvailable");
      case ErrorKind::io:
        return CloudSyncError::failed("io");
      case ErrorKind::database:
      case ErrorKind::unusableFolder:
      case ErrorKind::newerVersion:
      case ErrorKind::notLocalDisk:
        return CloudSyncError::failed("database");
    }
  }
  if (dynamic_cast<const DatabaseError*>(&error) != nullptr)
    return CloudSyncError::failed("database");
  if (dynamic_cast<const FileError*>(&error) != nullptr) return CloudSyncError::failed("io");
  return CloudSyncError::failed("error");
}

std::optional<double> retryAfterSeconds(const std::exception& error) {
  const auto* local = localError(error);
  if (local == nullptr || local->kind() != ErrorKind::retryLater || local->retryAfterSeconds() <= 0)
    return std::nullopt;
  return local->retryAfterSeconds();
}

bool isZoneGone(const std::exception& error) {
  const auto* local = localError(error);
  return local != nullptr && local->kind() == ErrorKind::zoneDeleted;
}

bool isChangeTokenExpired(const std::exception& error) {
  const auto* local = localError(error);
  return local != nullptr && local->kind() == ErrorKind::tokenExpired;
}

// ---- Construction and state -----------------------------------------------------------------

// One save on its way: the write to send, or the outcome decided without sending.
struct CloudDatabaseGateway::Pending {
  CloudSave save;
  std::optional<LocalCloudWrite> write;
  std::optional<CloudSaveOutcome> outcome;
  std::int64_t size = 0;
  std::int64_t assetBytes = 0;
};

CloudDatabaseGateway::CloudDatabaseGateway(CloudDatabase& database, CloudGatewayStore& store,
                                           Options options)
    : database_(database),
      store_(store),
      zoneName_(options.zoneName),
      blobZoneName_(CloudRecordMapping::blobZoneName(options.zoneName)),
      pinDirectory_(options.pinDirectory),
      maxBatchItems_(std::max<std::int64_t>(options.maxBatchItems, 1)),
      clock_(options.clock ? std::move(options.clock) : [] { return Timestamp::clock::now(); }),
      persistedState_(std::move(options.persistedState)),
      effectiveBatchItems_(maxBatchItems_) {}

CloudDatabaseGateway::~CloudDatabaseGateway() { stopWatching(); }

void CloudDatabaseGateway::startWatching() {
  try {
    auto account = database_.account();
    auto zones = database_.zones();
    std::lock_guard lock(mutex_);
    knownAccount_ = account;
    for (const auto& zone : zones)
      knownZones_[zone.name] = {zone.epoch, zone.deleted, zone.sequence};
  } catch (const std::exception&) {
    // Unknown until the first announcement; nothing to compare with yet.
  }
  queue_ = std::make_unique<SerialQueue>();
  watch_ = database_.observe([this] { queue_->post([this] { refreshFromDatabase(); }); });
}

void CloudDatabaseGateway::stopWatching() {
  watch_.cancel();
  queue_.reset();
}

Timestamp CloudDatabaseGateway::now() const { return clock_(); }

bool CloudDatabaseGateway::isRateLimited() const {
  std::lock_guard lock(mutex_);
  return rateLimitedUntil_ && *rateLimitedUntil_ > now();
}

std::optional<Timestamp> CloudDatabaseGateway::rateLimitedUntil() const {
  std::lock_guard lock(mutex_);
  return rateLimitedUntil_;
}

bool CloudDatabaseGateway::fenced() const {
  std::lock_guard lock(mutex_);
  return fenced_;
}

std::optional<CloudAccountState> CloudDatabaseGateway::lastKnownAccount() const {
  std::lock_guard lock(mutex_);
  return lastKnownAccount_;
}

std::optional<std::string> CloudDatabaseGateway::persistedState() const {
  std::lock_guard lock(mutex_);
  return persistedState_;
}

std::int64_t CloudDatabaseGateway::effectiveBatchItems() const {
  std::lock_guard lock(mutex_);
  return effectiveBatchItems_;
}

std::int64_t CloudDatabaseGateway::skippedRecords() const {
  std::lock_guard lock(mutex_);
  return skippedRecords_;
}

void CloudDatabaseGateway::noteRateLimit(const std::exception& error) {
  auto seconds = retryAfterSeconds(error);
  if (!seconds) return;
  std::lock_guard lock(mutex_);
  rateLimitedUntil_ = now() + std::chrono::duration_cast<Timestamp::duration>(
                                  std::chrono::duration<double>(*seconds));
}

void CloudDatabaseGateway::acquire() {
  std::unique_lock lock(sectionMutex_);
  auto ticket = nextTicket_++;
  sectionReady_.wait(lock, [&] { return serving_ == ticket; });
}

void CloudDatabaseGateway::release() {
  {
    std::lock_guard lock(sectionMutex_);
    ++serving_;
  }
  sectionReady_.notify_all();
}

namespace {
// Holds the exclusive section for a scope.
class Section {
 public:
  explicit Section(CloudDatabaseGateway& gateway) : gateway_(gateway) { gateway_.acquire(); }
  ~Section() { gateway_.release(); }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  CloudDatabaseGateway& gateway_;
};
}  // namespace

std::string CloudDatabaseGateway::zoneOf(std::string_view recordName) const {
  return CloudRecordMapping::inBlobZone(recordName) ? blobZoneName_ : zoneName_;
}

// ---- Account, preparation and zones ----------------------------------------------------------

CloudAccountState CloudDatabaseGateway::accountState() noexcept {
  try {
    return accountStateOf(database_.account());
  } catch (...) {
    return CloudAccountState::of(CloudAccountState::Kind::couldNotDetermine);
  }
}

CloudAccountState CloudDatabaseGateway::prepare() {
  {
    std::lock_guard lock(mutex_);
    fenced_ = false;
  }
  auto account = accountState();
  {
    std::lock_guard lock(mutex_);
    lastKnownAccount_ = account;
  }
  if (account.kind != CloudAccountState::Kind::available) return account;
  flushOutcomes();
  Section section(*this);
  try {
    database_.ensureSubscription(subscriptionID);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // A missing subscription only delays announcements; the next preparation tries again.
  }
  auto zoneState = store_.zoneState();
  if (zoneState.kind == CloudZoneState::Kind::unknown) {
    try {
      std::lock_guard commit(commitMutex_);
      database_.createZones({zoneName_, blobZoneName_});
      auto zones = database_.zones();
      std::lock_guard lock(mutex_);
      for (const auto& zone : zones)
        knownZones_[zone.name] = {zone.epoch, zone.deleted, zone.sequence};
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      noteRateLimit(error);
      throw cloudSyncError(error);
    }
    store_.setZoneState(CloudZoneState::created());
  }
  return account;
}

void CloudDatabaseGateway::noteZoneRemoved(ZoneRemoval reason) {
  try {
    if (store_.zoneState().kind != CloudZoneState::Kind::created) return;
  } catch (...) {
    return;
  }
  try {
    store_.setZoneState(CloudZoneState::removed(reason));
  } catch (...) {
    // Reported all the same: the coordinator learns of the removal from the event.
  }
  events_.yield(CloudGatewayEvent::zoneRemoved(reason));
}

void CloudDatabaseGateway::noteZoneGone(const std::string& zone) {
  std::string reason = "deleted";
  try {
    for (const auto& known : database_.zones())
      if (known.name == zone) reason = known.removalReason;
  } catch (const std::exception&) {
  }
  noteZoneRemoved(removalOf(reason));
}

void CloudDatabaseGateway::noteAccountChange(const CloudAccountState& state) {
  {
    std::lock_guard lock(mutex_);
    if (lastKnownAccount_ && *lastKnownAccount_ == state) return;
    lastKnownAccount_ = state;
    // The fence: nothing of the old account travels on, and the next fetch starts over.
    fenced_ = true;
    ++generation_;
    persistedState_.reset();
  }
  events_.yield(CloudGatewayEvent::accountChanged(state));
}

void CloudDatabaseGateway::noteOwnSequences(const std::string& zone,
                                            const std::vector<std::int64_t>& sequences) {
  std::lock_guard lock(mutex_);
  auto& own = ownSequences_[zone];
  for (auto sequence : sequences)
    if (sequence > knownZones_[zone].sequence) own.insert(sequence);
}

void CloudDatabaseGateway::refreshFromDatabase() {
  std::unique_lock commit(commitMutex_);
  LocalCloudAccount account;
  std::vector<LocalCloudZone> zones;
  try {
    account = database_.account();
    zones = database_.zones();
  } catch (const std::exception&) {
    return;
  }
  std::optional<CloudAccountState> accountChange;
  std::optional<ZoneRemoval> removal;
  bool remoteChange = false;
  {
    std::lock_guard lock(mutex_);
    if (knownAccount_ && *knownAccount_ != account) accountChange = accountStateOf(account);
    knownAccount_ = account;
    for (const auto& zone : zones) {
      if (zone.name != zoneName_ && zone.name != blobZoneName_) continue;
      auto& known = knownZones_[zone.name];
      auto& own = ownSequences_[zone.name];
      if (zone.deleted) {
        if (!known.deleted && !removal) removal = removalOf(zone.removalReason);
        known = {zone.epoch, true, 0};
        own.clear();
        continue;
      }
      if (zone.epoch != known.epoch || known.deleted) {
        remoteChange = remoteChange || (known.epoch != 0 && zone.sequence > 0);
        known = {zone.epoch, false, zone.sequence};
        own.clear();
        continue;
      }
      if (zone.sequence > known.sequence) {
        auto mine = std::distance(own.upper_bound(known.sequence), own.upper_bound(zone.sequence));
        if (zone.sequence - known.sequence > mine) remoteChange = true;
        own.erase(own.begin(), own.upper_bound(zone.sequence));
        known.sequence = zone.sequence;
      }
    }
  }
  commit.unlock();
  if (accountChange) noteAccountChange(*accountChange);
  if (removal) noteZoneRemoved(*removal);
  if (remoteChange) events_.yield(CloudGatewayEvent::remoteChange());
}

void CloudDatabaseGateway::removeZones(bool requireExisting) {
  Section section(*this);
  std::map<std::string, KnownZone> before;
  bool anyExisting = false;
  try {
    for (const auto& zone : database_.zones())
      if ((zone.name == zoneName_ || zone.name == blobZoneName_) && !zone.deleted)
        anyExisting = true;
    if (requireExisting && !anyExisting)
      throw CloudSyncError::of(CloudSyncError::Kind::zoneNotFound);
    std::lock_guard commit(commitMutex_);
    {
      // Our own deletion is no removal to report.
      std::lock_guard lock(mutex_);
      before = knownZones_;
      knownZones_[zoneName_].deleted = true;
      knownZones_[blobZoneName_].deleted = true;
    }
    database_.deleteZone(zoneName_, "deleted");
    database_.deleteZone(blobZoneName_, "deleted");
  } catch (const CloudSyncError&) {
    throw;
  } catch (const Cancelled&) {
    std::lock_guard lock(mutex_);
    if (!before.empty()) knownZones_ = before;
    throw;
  } catch (const std::exception& error) {
    {
      std::lock_guard lock(mutex_);
      if (!before.empty()) knownZones_ = before;
    }
    noteRateLimit(error);
    throw cloudSyncError(error);
  }
  store_.setZoneState(CloudZoneState::removed(ZoneRemoval::deleted));
  std::lock_guard lock(mutex_);
  ++generation_;
  persistedState_.reset();
}

void CloudDatabaseGateway::deleteZones() {
  if (fenced()) throw CloudSyncError::of(CloudSyncError::Kind::fenced);
  if (accountState().kind != CloudAccountState::Kind::available)
    throw CloudSyncError::of(CloudSyncError::Kind::unauthenticated);
  removeZones(false);
}

void CloudDatabaseGateway::resetZones(const std::string& expectedUserHash) {
  if (fenced()) throw CloudSyncError::of(CloudSyncError::Kind::fenced);
  auto account = accountState();
  if (account.kind != CloudAccountState::Kind::available)
    throw CloudSyncError::of(CloudSyncError::Kind::unauthenticated);
  if (account.userHash != expectedUserHash) throw CloudSyncError::of(CloudSyncError::Kind::fenced);
  removeZones(true);
}

std::int64_t CloudDatabaseGateway::remainingRecordCount() {
  try {
    return database_.recordCount(zoneName_) + database_.recordCount(blobZoneName_);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    throw cloudSyncError(error);
  }
}

void CloudDatabaseGateway::cancelOperations() { database_.interrupt(); }

// ---- Outcomes ---------------------------------------------------------------------------------

bool CloudDatabaseGateway::storeTogether(const std::vector<CloudSendResult>& results) {
  try {
    store_.recordSendResults(results);
    return true;
  } catch (const CloudSyncStoreError& error) {
    // Refused as fenced: the attempts belong to an account generation that is over.
    if (error.kind() == CloudSyncStoreError::Kind::accountFenced) return true;
  } catch (const std::exception&) {
  }
  return false;
}

bool CloudDatabaseGateway::storeOutcomes(const std::vector<CloudSendResult>& results) {
  if (results.empty() || storeTogether(results)) return true;
  // One outcome the store cannot take must not hold back the others.
  std::vector<CloudSendResult> unstored;
  if (results.size() == 1) {
    unstored = results;
  } else {
    for (const CloudSendResult& result : results)
      if (!storeTogether({result})) unstored.push_back(result);
  }
  if (unstored.empty()) return true;
  std::lock_guard lock(mutex_);
  held_.insert(held_.end(), unstored.begin(), unstored.end());
  return false;
}

void CloudDatabaseGateway::storeAll(const std::vector<CloudSave>& saves,
                                    const CloudSaveOutcome& outcome) {
  std::vector<CloudSendResult> results;
  results.reserve(saves.size());
  for (const auto& save : saves) results.push_back({save.attemptId, save.accountGeneration, outcome});
  if (!storeOutcomes(results)) throw CloudSyncError::failed("outcomeNotStored");
}

bool CloudDatabaseGateway::flushOutcomes() {
  std::vector<CloudSendResult> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  storeOutcomes(held);
  std::lock_guard lock(mutex_);
  return held_.empty();
}

bool CloudDatabaseGateway::hasUnstoredOutcome(const std::set<std::string>& attemptIds) const {
  std::lock_guard lock(mutex_);
  return std::any_of(held_.begin(), held_.end(),
                     [&](const auto& entry) { return attemptIds.contains(entry.attemptId); });
}

// ---- Records --------------------------------------------------------------------------------

std::filesystem::path CloudDatabaseGateway::pinAsset(const std::string& hash) {
  if (!LocalCloudDatabase::isAssetHash(hash))
    throw LocalCloudError(ErrorKind::assetNotAvailable, "The asset is not available.");
  if (::mkdir(pinDirectory_.c_str(), 0700) != 0 && errno != EEXIST)
    throw LocalCloudError(ErrorKind::io, "The pin folder cannot be made.");
  auto target = pinDirectory_ / hash;
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return target;
  auto temporary = pinDirectory_ / (hash + ".partial");
  database_.copyAsset(hash, temporary);
  std::error_code error;
  std::filesystem::rename(temporary, target, error);
  if (error) throw LocalCloudError(ErrorKind::io, "The pinned asset cannot be kept.");
  return target;
}

std::optional<CloudRecord> CloudDatabaseGateway::cloudRecord(
    const LocalCloudRecord& stored, const std::optional<std::vector<std::string>>& keys) {
  auto type = cloudRecordType(stored.type);
  auto json = nlohmann::json::parse(stored.fields, nullptr, false);
  if (!type || !json.is_object()) return std::nullopt;
  CloudRecord record;
  record.name = stored.name;
  record.type = *type;
  record.systemFields = CloudRecordMapping::SystemFields::encode(stored.name, stored.tag);
  for (const auto& [name, value] : json.items()) {
    if (keys && std::find(keys->begin(), keys->end(), name) == keys->end()) continue;
    const auto* asset = value.is_object() && value.contains("asset") ? &value["asset"] : nullptr;
    if (asset != nullptr) {
      // Anything but text names no asset; the folder's database is written by other programs.
      std::string reference;
      if (asset->is_object())
        if (auto named = asset->find("_0"); named != asset->end() && named->is_string())
          reference = named->get<std::string>();
      if (!reference.starts_with("asset:"))
        throw LocalCloudError(ErrorKind::assetNotAvailable, "The asset is not available.");
      record.fields[name] = CloudValue::asset(pinAsset(reference.substr(6)));
      continue;
    }
    try {
      record.fields[name] = CloudValue::fromJSON(value);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return record;
}

CloudSaveOutcome CloudDatabaseGateway::outcomeOf(const LocalCloudWriteResult& result,
                                                 const CloudSave& save) {
  using Kind = LocalCloudWriteResult::Kind;
  switch (result.kind) {
    case Kind::saved:
      return CloudSaveOutcome::saved(
          CloudRecordMapping::SystemFields::encode(save.record.name, result.record->tag));
    case Kind::conflict:
      try {
        if (auto server = cloudRecord(*result.record, std::nullopt))
          return CloudSaveOutcome::serverRecordChanged(std::move(*server));
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception&) {
      }
      return CloudSaveOutcome::failed("conflictAssetUnavailable");
    case Kind::unknownItem:
      return CloudSaveOutcome::of(CloudSaveOutcome::Kind::unknownItem);
    case Kind::zoneNotFound:
      return CloudSaveOutcome::of(CloudSaveOutcome::Kind::zoneNotFound);
    case Kind::quotaExceeded:
      return CloudSaveOutcome::of(CloudSaveOutcome::Kind::quotaExceeded);
    case Kind::limitExceeded:
      return CloudSaveOutcome::of(CloudSaveOutcome::Kind::limitExceeded);
    case Kind::assetNotAvailable:
      return CloudSaveOutcome::failed("assetNotAvailable");
  }
  return CloudSaveOutcome::failed("database");
}

// ---- Save -----------------------------------------------------------------------------------

void CloudDatabaseGateway::save(const std::vector<CloudSave>& saves) {
  if (saves.empty()) return;
  flushOutcomes();
  if (fenced()) return storeAll(saves, CloudSaveOutcome::of(CloudSaveOutcome::Kind::fenced));
  if (isRateLimited())
    return storeAll(saves, CloudSaveOutcome::of(CloudSaveOutcome::Kind::offline));
  Section section(*this);
  if (fenced()) return storeAll(saves, CloudSaveOutcome::of(CloudSaveOutcome::Kind::fenced));
  std::set<std::string> attemptIds;
  std::int64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
  }
  std::vector<Pending> pending;
  pending.reserve(saves.size());
  for (const auto& save : saves) {
    attemptIds.insert(save.attemptId);
    Pending item{save, std::nullopt, std::nullopt, CloudRecord::estimatedSize(save.record), 0};
    try {
      LocalCloudWrite write;
      write.zone = save.record.type == CloudRecordType::blobPart ? blobZoneName_ : zoneName_;
      write.name = save.record.name;
      write.type = std::string(cloudRecordTypeName(save.record.type));
      if (save.record.systemFields) {
        auto envelope = CloudRecordMapping::SystemFields::decode(*save.record.systemFields);
        if (!envelope || envelope->name != save.record.name)
          throw CloudRecordMappingError::systemFieldsUnreadable();
        write.expectedTag = envelope->tag;
      }
      CloudRecordMapping::checkFields(save.record);
      std::map<std::string, std::string> hashes;
      for (const auto& [name, value] : save.record.fields) {
        const auto* file = value.asAsset();
        if (file == nullptr) continue;
        if (!std::filesystem::is_regular_file(*file))
          throw CloudRecordMappingError::assetFileMissing(name);
        hashes[name] = database_.putAsset(*file);
        write.assets.push_back(hashes[name]);
      }
      item.assetBytes = CloudRecordMapping::assetBytes(save.record);
      write.fields = fieldsJSON(save.record, hashes);
      item.write = std::move(write);
    } catch (const CloudRecordMappingError& error) {
      item.outcome = CloudSaveOutcome::failed(error.outcomeCode());
    } catch (const Cancelled&) {
      item.outcome = CloudSaveOutcome::of(CloudSaveOutcome::Kind::offline);
    } catch (const LocalCloudError& error) {
      item.outcome = outcomeOfError(cloudSyncError(error));
    } catch (const std::exception&) {
      item.outcome = CloudSaveOutcome::failed("mapping");
    }
    pending.push_back(std::move(item));
  }
  bool storeFailed = false;
  sendBatches(pending, generation, storeFailed);
  if (!flushOutcomes() && hasUnstoredOutcome(attemptIds)) storeFailed = true;
  if (storeFailed) throw CloudSyncError::failed("outcomeNotStored");
}

void CloudDatabaseGateway::sendBatches(std::vector<Pending>& pending, std::int64_t generation,
                                       bool& storeFailed) {
  // The outcomes of the items, stored together.
  auto settle = [&](const std::vector<Pending*>& items) {
    std::vector<CloudSendResult> results;
    results.reserve(items.size());
    for (const Pending* item : items)
      results.push_back({item->save.attemptId, item->save.accountGeneration, *item->outcome});
    if (!storeOutcomes(results)) storeFailed = true;
  };
  auto settleAll = [&](const std::vector<Pending*>& items, const CloudSaveOutcome& outcome) {
    for (Pending* item : items) item->outcome = outcome;
    settle(items);
  };
  // Outcomes decided without sending are stored first, in order.
  {
    std::vector<Pending*> decided;
    for (auto& item : pending)
      if (item.outcome && !item.write) decided.push_back(&item);
    settle(decided);
  }
  std::exception_ptr cancelled;
  for (;;) {
    // The next batch: saves not yet settled, one per record, within the batch limits.
    std::vector<Pending*> batch;
    std::set<std::string> names;
    std::int64_t bytes = 0;
    std::int64_t assets = 0;
    std::int64_t limit = effectiveBatchItems();
    for (auto& item : pending) {
      if (item.outcome) continue;
      // A record's next save waits for the outcome of the one before.
      if (names.contains(item.save.record.name)) continue;
      if (!batch.empty()) {
        if (static_cast<std::int64_t>(batch.size()) >= limit) break;
        // The first record always goes; a smaller one further on may still fit.
        if (bytes + item.size > batchByteLimit || assets + item.assetBytes > batchAssetLimit)
          continue;
      }
      batch.push_back(&item);
      names.insert(item.save.record.name);
      bytes += item.size;
      assets += item.assetBytes;
    }
    if (batch.empty()) break;
    bool fencedNow = false;
    {
      std::lock_guard lock(mutex_);
      fencedNow = fenced_ || generation_ != generation;
    }
    if (fencedNow || cancelled) {
      auto outcome = CloudSaveOutcome::of(fencedNow ? CloudSaveOutcome::Kind::fenced
                                                    : CloudSaveOutcome::Kind::offline);
      std::vector<Pending*> unsettled;
      for (auto& item : pending)
        if (!item.outcome) unsettled.push_back(&item);
      settleAll(unsettled, outcome);
      break;
    }
    if (isRateLimited()) {
      settleAll(batch, CloudSaveOutcome::of(CloudSaveOutcome::Kind::offline));
      continue;
    }
    std::vector<LocalCloudWrite> writes;
    writes.reserve(batch.size());
    for (auto* item : batch) writes.push_back(*item->write);
    std::vector<LocalCloudWriteResult> results;
    std::unique_lock commit(commitMutex_);
    try {
      results = database_.write(writes, millisOf(now()));
    } catch (const Cancelled&) {
      cancelled = std::current_exception();
      settleAll(batch, CloudSaveOutcome::of(CloudSaveOutcome::Kind::offline));
      continue;
    } catch (const std::exception& error) {
      noteRateLimit(error);
      auto classified = cloudSyncError(error);
      if (classified.kind() == CloudSyncError::Kind::limitExceeded) {
        std::lock_guard lock(mutex_);
        if (effectiveBatchItems_ > 1) {
          // Too large a batch: smaller ones until a single record is refused on its own.
          effectiveBatchItems_ = std::max<std::int64_t>(effectiveBatchItems_ / 2, 1);
          continue;
        }
      }
      settleAll(batch, outcomeOfError(classified));
      continue;
    }
    std::vector<std::int64_t> sequences;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (results[i].kind == LocalCloudWriteResult::Kind::saved)
        sequences.push_back(results[i].record->sequence);
      try {
        batch[i]->outcome = outcomeOf(results[i], batch[i]->save);
      } catch (...) {
        // The outcomes known so far are kept.
        settle({batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(i)});
        throw;
      }
    }
    settle(batch);
    if (!batch.empty()) noteOwnSequences(batch.front()->write->zone, sequences);
    commit.unlock();
    std::lock_guard lock(mutex_);
    effectiveBatchItems_ = std::min(effectiveBatchItems_ * 2, maxBatchItems_);
  }
  if (cancelled) std::rethrow_exception(cancelled);
}

// ---- Fetches and deletions ------------------------------------------------------------------

void CloudDatabaseGateway::fetchChanges(CloudChangeSink& sink) {
  if (fenced()) throw CloudSyncError::of(CloudSyncError::Kind::fenced);
  if (isRateLimited()) throw CloudSyncError::of(CloudSyncError::Kind::offline);
  Section section(*this);
  for (int attempt = 1;; ++attempt) {
    if (fenced()) throw CloudSyncError::of(CloudSyncError::Kind::fenced);
    std::optional<Token> token;
    {
      std::lock_guard lock(mutex_);
      token = decodeToken(persistedState_, zoneName_);
    }
    bool full = !token;
    LocalCloudChanges changes;
    try {
      if (full && store_.zoneState().kind == CloudZoneState::Kind::created) {
        // A full fetch first looks whether the zone is still there.
        for (const auto& zone : database_.zones())
          if (zone.name == zoneName_ && zone.deleted) {
            noteZoneRemoved(removalOf(zone.removalReason));
            return;
          }
      }
      if (full) sink.beginFullRefetch();
      changes = full ? database_.changes(zoneName_, 0, 0)
                     : database_.changes(zoneName_, token->epoch, token->sequence);
    } catch (const LocalCloudError& error) {
      if (isChangeTokenExpired(error)) {
        {
          std::lock_guard lock(mutex_);
          persistedState_.reset();
        }
        if (attempt == fetchAttempts) throw CloudSyncError::failed("changeTokenExpired");
        continue;
      }
      if (isZoneGone(error)) {
        noteZoneGone(zoneName_);
        return;
      }
      noteRateLimit(error);
      throw cloudSyncError(error);
    }
    // Batches in change order: a record after a deletion opens the next batch.
    std::vector<CloudRecord> records;
    std::vector<std::string> deleted;
    auto deliver = [&] {
      if (records.empty() && deleted.empty()) return;
      sink.receive(records, deleted);
      records.clear();
      deleted.clear();
    };
    for (const auto& change : changes.changes) {
      if (change.deleted) {
        deleted.push_back(change.record.name);
      } else {
        if (!deleted.empty() || records.size() >= 200) deliver();
        std::optional<CloudRecord> record;
        try {
          record = cloudRecord(change.record, std::nullopt);
        } catch (const LocalCloudError& error) {
          throw cloudSyncError(error);
        }
        if (record) {
          records.push_back(std::move(*record));
        } else {
          std::lock_guard lock(mutex_);
          ++skippedRecords_;
        }
      }
    }
    deliver();
    if (full) sink.finishFullRefetch();
    auto state = encodeToken(zoneName_, {changes.epoch, changes.sequence});
    if (persistedState() != state) {
      sink.saveState(state);
      std::lock_guard lock(mutex_);
      persistedState_ = state;
    }
    return;
  }
}

std::map<std::string, CloudRecord> CloudDatabaseGateway::fetchRecords(
    const std::vector<std::string>& recordNames,
    const std::optional<std::vector<std::string>>& desiredKeys) {
  if (fenced()) throw CloudSyncError::of(CloudSyncError::Kind::fenced);
  if (isRateLimited()) throw CloudSyncError::of(CloudSyncError::Kind::offline);
  std::int64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
  }
  std::map<std::string, CloudRecord> result;
  for (std::size_t start = 0; start < recordNames.size(); start += recordsPerRequest) {
    std::map<std::string, std::vector<std::string>> byZone;
    for (std::size_t i = start; i < std::min(recordNames.size(), start + recordsPerRequest); ++i)
      byZone[zoneOf(recordNames[i])].push_back(recordNames[i]);
    for (const auto& [zone, names] : byZone) {
      try {
        auto found = database_.records(zone, names);
        {
          std::lock_guard lock(mutex_);
          if (fenced_ || generation_ != generation)
            throw CloudSyncError::of(CloudSyncError::Kind::fenced);
        }
        for (const auto& [name, stored] : found) {
          if (auto record = cloudRecord(stored, desiredKeys)) {
            result.emplace(name, std::move(*record));
          } else {
            std::lock_guard lock(mutex_);
            ++skippedRecords_;
          }
        }
      } catch (const CloudSyncError&) {
        throw;
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception& error) {
        // A look-up in a zone deleted elsewhere shows the removal as a fetch of changes would.
        if (isZoneGone(error)) noteZoneGone(zone);
        noteRateLimit(error);
        throw cloudSyncError(error);
      }
    }
  }
  return result;
}

void CloudDatabaseGateway::deleteRecords(const std::vector<std::string>& recordNames) {
  if (fenced()) throw CloudSyncError::of(CloudSyncError::Kind::fenced);
  for (std::size_t start = 0; start < recordNames.size(); start += recordsPerRequest) {
    std::map<std::string, std::vector<std::string>> byZone;
    for (std::size_t i = start; i < std::min(recordNames.size(), start + recordsPerRequest); ++i)
      byZone[zoneOf(recordNames[i])].push_back(recordNames[i]);
    for (const auto& [zone, names] : byZone) {
      try {
        std::lock_guard commit(commitMutex_);
        noteOwnSequences(zone, database_.deleteRecords(zone, names));
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception& error) {
        noteRateLimit(error);
        throw cloudSyncError(error);
      }
    }
  }
}

// ---- The folder's gateway -------------------------------------------------------------------

LocalCloudGateway::LocalCloudGateway(const std::filesystem::path& folder, CloudGatewayStore& store,
                                     Options options)
    : LocalCloudGateway(LocalCloudDatabase::open(folder), store, std::move(options)) {}

LocalCloudGateway::LocalCloudGateway(std::unique_ptr<LocalCloudDatabase> database,
                                     CloudGatewayStore& store, Options options)
    : CloudDatabaseGateway(*database, store, std::move(options)), database_(std::move(database)) {
  startWatching();
}

LocalCloudGateway::~LocalCloudGateway() { stopWatching(); }

}  // namespace kivo
