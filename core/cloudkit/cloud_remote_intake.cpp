#include "cloudkit/cloud_remote_intake.h"

#include <map>

#include "cloudkit/crash_point.h"

namespace kivo {

std::string_view cloudIntakeOutcomeName(CloudIntakeOutcome outcome) noexcept {
  switch (outcome) {
    case CloudIntakeOutcome::stored:
      return "stored";
    case CloudIntakeOutcome::echo:
      return "echo";
    case CloudIntakeOutcome::ignoredStale:
      return "ignoredStale";
    case CloudIntakeOutcome::ignoredSupersededIncarnation:
      return "ignoredSupersededIncarnation";
    case CloudIntakeOutcome::quarantined:
      return "quarantined";
  }
  return "stored";
}

std::optional<std::int64_t> CloudRemoteIntake::versionValue(const CloudRecord& record) {
  const auto field = record.fields.find("v");
  if (field == record.fields.end()) return std::nullopt;
  const std::int64_t* value = field->second.asInteger();
  if (!value) return std::nullopt;
  return *value;
}

CloudRemoteVersion CloudRemoteIntake::versionOf(const CloudRecord& record,
                                                const CloudEntityHeader& header,
                                                Timestamp receivedAt) {
  CloudRemoteVersion version;
  version.entity = {std::string(SyncWire::entityTypeName(header.entityType)), header.entityId};
  version.recordName = version.entity.recordName();
  version.inc = header.inc;
  version.incs = header.incs;
  version.ver = header.ver;
  version.sid = header.sid;
  version.sids = header.sids;
  version.systemFields = record.systemFields.value_or(std::string());
  if (header.payload.kind == CloudEntityPayload::Kind::inlineBytes)
    version.sealed = header.payload.bytes;
  version.blobRefs = header.blobs;
  version.receivedAt = receivedAt;
  return version;
}

namespace {

std::map<std::string, std::string> digestsOf(const std::vector<CloudPinnedAsset>& assets) {
  std::map<std::string, std::string> digests;
  for (const CloudPinnedAsset& asset : assets) digests.emplace(asset.field, asset.sha256);
  return digests;
}

std::vector<std::string> pathsOf(const std::vector<CloudPinnedAsset>& assets) {
  std::vector<std::string> paths;
  for (const CloudPinnedAsset& asset : assets) paths.push_back(asset.path);
  return paths;
}

}  // namespace

CloudBasicRemoteIntake::CloudBasicRemoteIntake(CloudSyncStore store,
                                               std::filesystem::path pinDirectory,
                                               std::function<Timestamp()> clock,
                                               CloudAssetPinner::SyncDirectory syncDirectory)
    : store_(std::move(store)),
      pinner_(std::move(pinDirectory), std::move(syncDirectory)),
      clock_(std::move(clock)) {}

CloudIntakeOutcome CloudBasicRemoteIntake::intake(const CloudRecord& record, bool fullRefetch) {
  // Text that has no JSON form fails before anything is pinned.
  (void)CloudRecord::rawFieldsJSON(record);
  std::optional<CloudRecordRejection> rejection;
  CloudEntityHeader header;
  try {
    CloudRecordCodec::checkVersion(record.fields);
    switch (record.type) {
      case CloudRecordType::blobPart:
        CloudRecordCodec::decodeBlobPart(record);
        throw CloudIntakeError::notAnEntity(record.name);
      case CloudRecordType::keyBundle:
        CloudRecordCodec::decodeKeyBundle(record);
        throw CloudIntakeError::notAnEntity(record.name);
      case CloudRecordType::entity:
        header = CloudRecordCodec::decodeEntity(record);
        break;
    }
  } catch (const CloudRecordRejection& refused) {
    rejection = refused;
  }

  if (rejection) {
    const std::vector<CloudPinnedAsset> pinned = pinner_.pin(record);
    CloudSyncStore::Paths obsolete;
    try {
      obsolete = store_.quarantineRecord(
          std::nullopt,
          {record.name, rejection->reason().description(), versionValue(record),
           CloudRecord::rawFieldsJSON(record, digestsOf(pinned))},
          pinned);
    } catch (const CrashInjected&) {
      throw;
    } catch (...) {
      pinner_.removeFiles(pathsOf(pinned));
      throw;
    }
    pinner_.removeFiles(obsolete);
    return CloudIntakeOutcome::quarantined;
  }

  if (!record.systemFields) throw CloudIntakeError::missingSystemFields(record.name);
  CloudRemoteVersion version = versionOf(record, header, clock_());
  if (header.payload.kind == CloudEntityPayload::Kind::asset) {
    version.pinnedAssets = pinner_.pin(record);
    if (version.pinnedAssets.empty()) throw CloudIntakeError::pinMismatch(record.name);
    version.sealedPath = version.pinnedAssets.front().path;
    version.sealedSha256 = version.pinnedAssets.front().sha256;
  }
  const std::vector<std::string> pins = pathsOf(version.pinnedAssets);
  CloudStoreRemoteOutcome answer;
  try {
    version.rawFields = CloudRecord::rawFieldsJSON(record, digestsOf(version.pinnedAssets));
    answer = store_.storeRemote(std::nullopt, version, deliveryOf(fullRefetch));
  } catch (const CrashInjected&) {
    throw;
  } catch (...) {
    pinner_.removeFiles(pins);
    throw;
  }
  switch (answer.kind) {
    case CloudStoreRemoteOutcome::Kind::stored:
      return CloudIntakeOutcome::stored;
    case CloudStoreRemoteOutcome::Kind::echo:
      pinner_.removeFiles(pins);
      return CloudIntakeOutcome::echo;
    case CloudStoreRemoteOutcome::Kind::ignoredStale:
      pinner_.removeFiles(pins);
      return CloudIntakeOutcome::ignoredStale;
    case CloudStoreRemoteOutcome::Kind::ignoredSupersededIncarnation:
      pinner_.removeFiles(pins);
      return CloudIntakeOutcome::ignoredSupersededIncarnation;
    case CloudStoreRemoteOutcome::Kind::quarantinedDivergent:
      pinner_.removeFiles(answer.obsoletePinnedPaths);
      return CloudIntakeOutcome::quarantined;
  }
  return CloudIntakeOutcome::stored;
}

}  // namespace kivo
