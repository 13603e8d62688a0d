#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/timestamp.h"

namespace kivo {

class Connection;

// Byte fields (system fields, sealed payloads, raw fields) are held as std::string, as the
// records of the cloud are; the store binds them as blobs.

// Whether a list of save attempts or incarnations (sids, incs) names `id`.
inline bool listsID(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

struct CloudEntityRef {
  std::string entityType;
  std::string entityId;

  // "e.", the type, ".", the id: the name of the entity's record and of it in errors.
  std::string recordName() const { return "e." + entityType + "." + entityId; }
  bool operator==(const CloudEntityRef&) const = default;
  auto operator<=>(const CloudEntityRef&) const = default;
};

// A ck_record row: the version this library and the cloud last agreed on.
struct CloudBasePair {
  CloudEntityRef entity;
  std::string systemFields;
  std::string ancestor;
  std::int64_t ver = 0;
  std::string inc;
  std::vector<std::string> supersededIncs;
  std::vector<std::string> sids;

  bool operator==(const CloudBasePair&) const = default;
};

// A ck_inflight row: one prepared send.
struct CloudInflight {
  enum class State { prepared, sending, unknown };

  CloudEntityRef entity;
  std::string localId;
  // The sync_dirty generation the send captured.
  std::int64_t generation = 0;
  std::string attemptId;
  std::optional<std::string> baseSystemFields;
  std::optional<std::string> baseAncestor;
  std::int64_t baseVer = 0;
  std::string inc;
  std::string sealed;
  std::vector<std::string> blobRefs;
  State state = State::prepared;
  // ck_inflight.generationOfAccount.
  std::int64_t accountGeneration = 0;
  Timestamp preparedAt;
  // Empty means a chain of the send's own attempt id alone, which is what the store writes.
  std::vector<std::string> sids;

  bool operator==(const CloudInflight&) const = default;
};

std::string_view cloudInflightStateName(CloudInflight::State state) noexcept;

struct CloudPinnedAsset {
  std::string field;
  std::string path;
  std::int64_t size = 0;
  std::string sha256;

  bool operator==(const CloudPinnedAsset&) const = default;
};

// A ck_remote row, plus what a version carries on its way in for a quarantine.
struct CloudRemoteVersion {
  enum class Waiting { unlock, dependency };

  std::string recordName;
  CloudEntityRef entity;
  std::string inc;
  std::vector<std::string> incs;
  std::int64_t ver = 0;
  std::string sid;
  std::vector<std::string> sids;
  std::string systemFields;
  std::optional<std::string> sealed;
  std::optional<std::string> sealedPath;
  std::optional<std::string> sealedSha256;
  std::vector<std::string> blobRefs;
  Timestamp receivedAt;
  std::optional<Waiting> waitingFor;
  // Not stored: empty in a version read from ck_remote.
  std::string rawFields;
  std::vector<CloudPinnedAsset> pinnedAssets;

  bool operator==(const CloudRemoteVersion&) const = default;
};

std::string_view cloudWaitingName(CloudRemoteVersion::Waiting waiting) noexcept;

// What a quarantine takes in.
struct CloudQuarantineRecord {
  std::string recordName;
  std::string reason;
  std::optional<std::int64_t> v;
  std::string rawFields;

  bool operator==(const CloudQuarantineRecord&) const = default;
};

// A ck_quarantine row.
struct CloudQuarantineRow {
  std::string recordName;
  // Only when both entity columns hold a value.
  std::optional<CloudEntityRef> entity;
  std::string reason;
  std::optional<std::int64_t> v;
  std::string rawFields;
  std::vector<CloudPinnedAsset> pinnedAssets;
  bool ignoredByUser = false;
  std::int64_t attempts = 0;

  bool operator==(const CloudQuarantineRow&) const = default;
};

// A ck_missing row (its detection time is not read).
struct CloudMissingRow {
  CloudEntityRef entity;
  std::int64_t lastVer = 0;
  std::string lastInc;
  std::string reason;

  bool operator==(const CloudMissingRow&) const = default;
};

enum class CloudDelivery { incremental, fullRefetch, serverRecordChanged };

struct CloudStoreRemoteOutcome {
  enum class Kind {
    quarantinedDivergent,
    stored,
    echo,
    ignoredStale,
    ignoredSupersededIncarnation
  };
  Kind kind = Kind::stored;
  // `quarantinedDivergent`: pinned files the quarantine no longer needs.
  std::vector<std::string> obsoletePinnedPaths;

  static CloudStoreRemoteOutcome of(Kind kind) { return {kind, {}}; }
  bool operator==(const CloudStoreRemoteOutcome&) const = default;
};

struct CloudSaveRecorded {
  enum class Kind { recorded, alreadyRecorded, pairAdvanced };
  Kind kind = Kind::alreadyRecorded;
  // `recorded`: the save's dirty mark was cleared (no local change came after it).
  bool clearedDirty = false;

  static CloudSaveRecorded recorded(bool clearedDirty) { return {Kind::recorded, clearedDirty}; }
  static CloudSaveRecorded of(Kind kind) { return {kind, false}; }
  bool operator==(const CloudSaveRecorded&) const = default;
};

struct CloudIncarnationPlan {
  std::string inc;
  std::vector<std::string> supersededIncs;

  bool operator==(const CloudIncarnationPlan&) const = default;
};

// What a recorded save must still match: the account generation and the iCloud user.
struct CloudWriteGuard {
  std::int64_t generation = 0;
  std::string accountHash;
  // Inside the caller's write: staleAccountGeneration of CloudSyncStoreError when the generation
  // moved, accountMismatch unless the bound user is `accountHash`.
  void verify(Connection& connection) const;

  bool operator==(const CloudWriteGuard&) const = default;
};

}  // namespace kivo

template <>
struct std::hash<kivo::CloudEntityRef> {
  std::size_t operator()(const kivo::CloudEntityRef& ref) const noexcept {
    const std::size_t a = std::hash<std::string>()(ref.entityType);
    return a ^
           (std::hash<std::string>()(ref.entityId) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};
