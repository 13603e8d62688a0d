#include "clouddb/cloud_remote_intake.h"

#include <map>

#include "clouddb/crash_point.h"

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

// What the store's answer to a fetched version means; the copies it left unneeded go.
CloudIntakeOutcome settleStoredVersion(const CloudStoreRemoteOutcome& answer,
                                       const CloudAssetPinner& pinner,
                                       const std::vector<std::string>& pins) {
  using Kind = CloudStoreRemoteOutcome::Kind;
  switch (answer.kind) {
    case Kind::stored:
      return CloudIntakeOutcome::stored;
    case Kind::quarantinedDivergent:
      pinner.removeFiles(answer.obsoletePinnedPaths);
      return CloudIntakeOutcome::quarantined;
    case Kind::echo:
      pinner.removeFiles(pins);
      return CloudIntakeOutcome::echo;
    case Kind::ignoredStale:
      pinner.removeFiles(pins);
      return CloudIntakeOutcome::ignoredStale;
    case Kind::ignoredSupersededIncarnation:
      pinner.removeFiles(pins);
      return CloudIntakeOutcome::ignoredSupersededIncarnation;
  }
  return CloudIntakeOutcome::stored;
}

}  // namespace

void CloudRemoteIntake::pinPayload(const CloudAssetPinner& pinner, const CloudRecord& record,
                                   const CloudEntityHeader& header, CloudRemoteVersion& version) {
  if (header.payload.kind != CloudEntityPayload::Kind::asset) return;
  version.pinnedAssets = pinner.pin(record);
  if (version.pinnedAssets.empty()) throw CloudIntakeError::pinMismatch(record.name);
  version.sealedPath = version.pinnedAssets.front().path;
  version.sealedSha256 = version.pinnedAssets.front().sha256;
}

CloudIntakeOutcome CloudRemoteIntake::storePinned(
    const CloudSyncStore& store, const CloudAssetPinner& pinner, const CloudRecord& record,
    std::optional<std::int64_t> generation, CloudRemoteVersion version, CloudDelivery delivery) {
  const std::vector<std::string> pins = CloudAssetPinner::paths(version.pinnedAssets);
  CloudStoreRemoteOutcome answer;
  try {
    version.rawFields =
        CloudRecord::rawFieldsJSON(record, CloudAssetPinner::digests(version.pinnedAssets));
    answer = store.storeRemote(generation, version, delivery);
  } catch (const CrashInjected&) {
    throw;
  } catch (...) {
    pinner.removeFiles(pins);
    throw;
  }
  return settleStoredVersion(answer, pinner, pins);
}

CloudIntakeOutcome CloudRemoteIntake::quarantinePinned(const CloudSyncStore& store,
                                                       const CloudAssetPinner& pinner,
                                                       const CloudRecord& record,
                                                       std::optional<std::int64_t> generation,
                                                       std::string reason) {
  const std::vector<CloudPinnedAsset> pinned = pinner.pin(record);
  CloudSyncStore::Paths obsolete;
  try {
    obsolete = store.quarantineRecord(
        generation,
        {record.name, std::move(reason), versionValue(record),
         CloudRecord::rawFieldsJSON(record, CloudAssetPinner::digests(pinned))},
        pinned);
  } catch (const CrashInjected&) {
    throw;
  } catch (...) {
    pinner.removeFiles(CloudAssetPinner::paths(pinned));
    throw;
  }
  pinner.removeFiles(obsolete);
  return CloudIntakeOutcome::quarantined;
}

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
    return quarantinePinned(store_, pinner_, record, std::nullopt,
                            rejection->reason().description());
  }

  if (!record.systemFields) throw CloudIntakeError::missingSystemFields(record.name);
  CloudRemoteVersion version = versionOf(record, header, clock_());
  pinPayload(pinner_, record, header, version);
  return storePinned(store_, pinner_, record, std::nullopt, std::move(version),
                     deliveryOf(fullRefetch));
}

}  // namespace kivo
