#include "clouddb/cloud_feed_sink.h"

#include <nlohmann/json.hpp>

#include "crypto/digest.h"
#include "foundation/durable_file.h"

namespace kivo {

namespace {

std::string sinkMessage(CloudSinkError::Kind kind) {
  switch (kind) {
    case CloudSinkError::Kind::stateWithheld:
      return "The fetch state is withheld: a batch before it was not taken in.";
    case CloudSinkError::Kind::zoneRemoved:
      return "The copy in the shared folder is recorded as removed; the whole copy cannot be fetched.";
  }
  return "The fetched changes were refused.";
}

}  // namespace

CloudSinkError::CloudSinkError(Kind kind) : Error(sinkMessage(kind)), kind_(kind) {}

CloudFeedSink::CloudFeedSink(CloudSyncStore store, CloudAssetPinner pinner,
                             std::shared_ptr<CrashPoint> crash, Generation generation, Clock clock,
                             Decode decode, OnKeyBundle onKeyBundle,
                             OnUnreadableKeyBundle onUnreadableKeyBundle)
    : store_(std::move(store)),
      pinner_(std::move(pinner)),
      crash_(crash ? std::move(crash) : CrashPoint::disabled()),
      generation_(std::move(generation)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      decode_(decode ? std::move(decode) : Decode(decodeRecord)),
      onKeyBundle_(std::move(onKeyBundle)),
      onUnreadableKeyBundle_(std::move(onUnreadableKeyBundle)) {}

std::int64_t CloudFeedSink::currentGeneration() const {
  return generation_ ? generation_() : store_.readGeneration();
}

CloudDecodedRecord CloudFeedSink::decodeRecord(const CloudRecord& record) {
  return CloudRecordCodec::decode(record);
}

std::string CloudFeedSink::rawFields(const CloudRecord& record,
                                     const std::map<std::string, std::string>& digests) {
  return CloudRecord::rawFieldsJSON(record, digests);
}

// ---- Batches -------------------------------------------------------------------------------

void CloudFeedSink::receive(const std::vector<CloudRecord>& records,
                            const std::vector<std::string>& deletedRecordNames) {
  bool full = false;
  {
    std::lock_guard lock(mutex_);
    full = full_;
  }
  try {
    for (const CloudRecord& record : records) {
      crash_->hit("sink.beforeRecord");
      intake(record, full);
      if (full) {
        std::lock_guard lock(mutex_);
        delivered_.insert(record.name);
      }
      crash_->hit("sink.afterRecord");
    }
    for (const std::string& name : deletedRecordNames) recordDeletion(name);
  } catch (...) {
    std::lock_guard lock(mutex_);
    withheld_ = true;
    full_ = false;
    delivered_.clear();
    throw;
  }
  std::lock_guard lock(mutex_);
  withheld_ = false;
}

void CloudFeedSink::saveState(const std::string& engineState) {
  {
    std::lock_guard lock(mutex_);
    if (withheld_) throw CloudSinkError(CloudSinkError::Kind::stateWithheld);
  }
  crash_->hit("sink.beforeStateSave");
  store_.saveEngineState(currentGeneration(), engineState);
}

void CloudFeedSink::beginFullRefetch() {
  if (store_.zoneState().kind == CloudZoneState::Kind::removed)
    throw CloudSinkError(CloudSinkError::Kind::zoneRemoved);
  std::lock_guard lock(mutex_);
  full_ = true;
  delivered_.clear();
  withheld_ = false;
}

bool CloudFeedSink::startsOver() const {
  return store_.database().read([](Connection& c) {
    return c
        .selectOne<bool>(
            "SELECT s.engineState IS NULL AND NOT c.enabled FROM ck_state s, sync_control c "
            "WHERE s.id=1 AND c.id=1")
        .value_or(false);
  });
}

void CloudFeedSink::finishFullRefetch() {
  std::set<std::string> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(delivered_);
    full_ = false;
  }
  const AppDatabase& db = store_.database();
  const std::set<std::string> quarantined =
      db.read([](Connection& c) { return CloudSyncStore::quarantinedRecordNames(c); });
  const std::int64_t generation = currentGeneration();
  const std::vector<CloudEntityRef> known =
      db.read([](Connection& c) { return CloudSyncStore::allRecordKeys(c); });
  for (const CloudEntityRef& entity : known) {
    const std::string name = entity.recordName();
    if (taken.contains(name) || quarantined.contains(name)) continue;
    if (store_.missingRow(entity)) continue;
    if (db.read([&](Connection& c) { return CloudSyncStore::hasFreshIncarnationSend(c, entity); }))
      continue;
    store_.recordMissing(generation, entity, "notReturnedByFullRefetch");
  }
}

void CloudFeedSink::recordDeletion(const std::string& recordName) {
  const std::optional<CloudEntityRef> entity = CloudSyncStore::parseEntityRecordName(recordName);
  if (!entity) return;
  if (!store_.basePair(*entity)) return;
  if (store_.missingRow(*entity)) return;
  // Removing the old record is part of creating the entity anew.
  if (store_.database().read(
          [&](Connection& c) { return CloudSyncStore::hasFreshIncarnationSend(c, *entity); }))
    return;
  store_.recordMissing(currentGeneration(), *entity, "deletedInCloud");
}

// ---- One record ----------------------------------------------------------------------------

CloudIntakeOutcome CloudFeedSink::intake(const CloudRecord& record, bool fullRefetch) {
  if (record.type == CloudRecordType::blobPart) return CloudIntakeOutcome::echo;
  const std::int64_t generation = currentGeneration();
  CloudDecodedRecord decoded;
  try {
    decoded = decode_(record);
  } catch (const CrashInjected&) {
    throw;
  } catch (const CloudRecordRejection& rejection) {
    if (record.type == CloudRecordType::keyBundle && onUnreadableKeyBundle_)
      onUnreadableKeyBundle_();
    return quarantine(record, rejection.reason().description(), generation);
  } catch (const std::exception&) {
    if (record.type == CloudRecordType::keyBundle && onUnreadableKeyBundle_)
      onUnreadableKeyBundle_();
    return quarantine(record, "undecodable", generation);
  }
  if (const auto* entity = std::get_if<CloudEntityHeader>(&decoded))
    return intakeEntity(record, *entity, fullRefetch, generation);
  if (const auto* bundle = std::get_if<CloudKeyBundleHeader>(&decoded)) {
    if (onKeyBundle_) onKeyBundle_(*bundle);
    return CloudIntakeOutcome::stored;
  }
  return CloudIntakeOutcome::echo;
}

CloudIntakeOutcome CloudFeedSink::intakeEntity(const CloudRecord& record,
                                               const CloudEntityHeader& header, bool fullRefetch,
                                               std::int64_t generation) {
  if (!record.systemFields) throw CloudIntakeError::missingSystemFields(record.name);
  CloudRemoteVersion version = versionOf(record, header, clock_());
  pinPayload(pinner_, record, header, version);
  crash_->hit("sink.afterPin");
  return storePinned(store_, pinner_, record, generation, std::move(version),
                     deliveryOf(fullRefetch));
}

CloudIntakeOutcome CloudFeedSink::quarantine(const CloudRecord& record, const std::string& reason,
                                             std::int64_t generation) {
  const std::optional<CloudQuarantineRow> row = store_.database().read(
      [&](Connection& c) { return CloudSyncStore::quarantineRow(c, record.name); });
  if (row && row->ignoredByUser) {
    std::map<std::string, std::string> digests;
    for (const auto& [field, value] : record.fields)
      if (const std::filesystem::path* file = value.asAsset()) {
        const std::optional<std::string> bytes = readFileIfExists(*file);
        if (!bytes) throw FileError("read", *file, ENOENT);
        digests.emplace(field, sha256Hex(*bytes));
      }
    // The person chose to ignore exactly this content.
    if (rawFields(record, digests) == row->rawFields) return CloudIntakeOutcome::quarantined;
  }
  return quarantinePinned(store_, pinner_, record, generation, reason);
}

// ---- Quarantine retry ----------------------------------------------------------------------

bool CloudFeedSink::retryQuarantined(const CloudQuarantineRow& row,
                                     const std::vector<CloudPinnedAsset>& pinnedAssets) {
  CloudRecord record;
  try {
    record = CloudRecord::fromJSON(nlohmann::json::parse(row.rawFields));
  } catch (const std::exception&) {
    return false;
  }
  for (const CloudPinnedAsset& asset : pinnedAssets) {
    pinner_.read(asset);
    record.fields[asset.field] = CloudValue::asset(pinner_.fileURL(asset.path));
  }
  CloudDecodedRecord decoded;
  try {
    decoded = decode_(record);
  } catch (const CrashInjected&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
  const std::int64_t generation = currentGeneration();
  if (const auto* header = std::get_if<CloudEntityHeader>(&decoded)) {
    if (!record.systemFields) return false;
    CloudRemoteVersion version = versionOf(record, *header, clock_());
    if (header->payload.kind == CloudEntityPayload::Kind::asset) {
      const auto cipher =
          std::find_if(pinnedAssets.begin(), pinnedAssets.end(),
                       [](const CloudPinnedAsset& a) { return a.field == "cipherAsset"; });
      if (cipher == pinnedAssets.end()) return false;
      version.sealedPath = cipher->path;
      version.sealedSha256 = cipher->sha256;
    }
    version.rawFields = row.rawFields;
    version.pinnedAssets = pinnedAssets;
    const CloudStoreRemoteOutcome answer =
        store_.storeRemote(generation, version, CloudDelivery::serverRecordChanged);
    switch (answer.kind) {
      case CloudStoreRemoteOutcome::Kind::stored:
        return true;
      case CloudStoreRemoteOutcome::Kind::quarantinedDivergent:
        return false;
      default:
        return release(generation, row);
    }
  }
  if (const auto* bundle = std::get_if<CloudKeyBundleHeader>(&decoded))
    if (onKeyBundle_) onKeyBundle_(*bundle);
  return release(generation, row);
}

bool CloudFeedSink::release(std::int64_t generation, const CloudQuarantineRow& row) {
  const CloudSyncStore::Paths freed = store_.database().write([&](Connection& c) {
    return CloudSyncStore::quarantinedFields(c, generation, row.recordName, row.rawFields);
  });
  pinner_.removeFiles(freed);
  return true;
}

}  // namespace kivo
