#include "clouddb/cloud_database_gateway.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "clouddb/cloud_database_gateway_section.h"
#include "clouddb/cloud_record_mapping.h"
#include "clouddb/cloud_sync_store_error.h"
#include "crypto/digest.h"
#include "db/database_error.h"
#include "foundation/durable_file.h"

namespace kivo {
namespace {

using ErrorKind = LocalCloudError::Kind;
using cloud_database_gateway_section::Section;

const LocalCloudError* localError(const std::exception& error) {
  return dynamic_cast<const LocalCloudError*>(&error);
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

bool CloudDatabaseGateway::zonesStillGone() {
  try {
    int present = 0;
    for (const auto& zone : database_.zones())
      if ((zone.name == zoneName_ || zone.name == blobZoneName_) && !zone.deleted) ++present;
    return present < 2;
  } catch (const std::exception&) {
    // Unreadable now: the removal the caller saw stands.
    return true;
  }
}

void CloudDatabaseGateway::noteZoneRemoved(ZoneRemoval reason) {
  try {
    if (store_.zoneState().kind != CloudZoneState::Kind::created) return;
  } catch (...) {
    return;
  }
  {
    // The removal was seen a while ago, perhaps before the zones were made again (upload again):
    // making zones takes this lock, so the zones read under it are the ones that count.
    std::lock_guard commit(commitMutex_);
    if (!zonesStillGone()) return;
    try {
      store_.setZoneState(CloudZoneState::removed(reason));
    } catch (...) {
      // Reported all the same: the coordinator learns of the removal from the event.
    }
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

// ---- Fetches and deletions ------------------------------------------------------------------

void CloudDatabaseGateway::fetchChanges(CloudChangeSink& sink) {
  if (fenced()) throw CloudSyncError::of(CloudSyncError::Kind::fenced);
  if (isRateLimited()) throw CloudSyncError::of(CloudSyncError::Kind::offline);
  Section section(*this);
  for (int attempt = 1;; ++attempt) {
    if (fenced()) throw CloudSyncError::of(CloudSyncError::Kind::fenced);
    const bool startOver = attempt == 1 && sink.startsOver();
    std::optional<Token> token;
    {
      std::lock_guard lock(mutex_);
      if (startOver) persistedState_.reset();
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
