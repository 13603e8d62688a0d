// The gateway's sending side: each save checked and sent in batches that shrink when the
// database refuses their size, and every outcome stored before the next batch goes.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "clouddb/cloud_database_gateway.h"
#include "clouddb/cloud_database_gateway_section.h"
#include "clouddb/cloud_record_mapping.h"
#include "clouddb/cloud_sync_store_error.h"

namespace kivo {
namespace {

using ErrorKind = LocalCloudError::Kind;
using cloud_database_gateway_section::Section;

std::int64_t millisOf(Timestamp time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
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

}  // namespace

// One save on its way: the write to send, or the outcome decided without sending.
struct CloudDatabaseGateway::Pending {
  CloudSave save;
  std::optional<LocalCloudWrite> write;
  std::optional<CloudSaveOutcome> outcome;
  std::int64_t size = 0;
  std::int64_t assetBytes = 0;
};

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
  for (const auto& save : saves)
    results.push_back({save.attemptId, save.accountGeneration, outcome});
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

}  // namespace kivo
