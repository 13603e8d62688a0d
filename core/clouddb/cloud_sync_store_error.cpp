#include "clouddb/cloud_sync_store_error.h"

namespace kivo {

namespace {

using Kind = CloudSyncStoreError::Kind;

std::string sentence(Kind kind, const std::string& text, std::int64_t expected, std::int64_t actual,
                     SyncBackend backend) {
  switch (kind) {
    case Kind::entityFenced:
      return "The shared-folder record " + text + " is set aside, so nothing is synced for it.";
    case Kind::entityPaused:
      return "Sending " + text + " is paused: the shared folder no longer has it.";
    case Kind::staleAccountGeneration:
      return "The shared folder changed while this step ran (generation " +
             std::to_string(actual) + ", now " + std::to_string(expected) + ").";
    case Kind::inflightExists:
      return "A send of " + text + " is already on its way to the shared folder.";
    case Kind::unknownAttempt:
      return "No send " + text + " is waiting for the shared folder.";
    case Kind::noBasePair:
      return "The shared folder and this library never agreed on a version of " + text + ".";
    case Kind::wouldRegressPair:
      return "The fetched version of " + text + " is older than the one already agreed on.";
    case Kind::backendConflict:
      return "The library already syncs through " + std::string(syncBackendName(backend)) + ".";
    case Kind::invalidRecordName:
      return "The shared-folder record name " + text + " is not valid.";
    case Kind::incarnationReused:
      return "The incarnation " + text + " was already retired.";
    case Kind::quarantineChanged:
      return "The set-aside shared-folder record " + text + " changed meanwhile.";
    case Kind::pinnedPathReused:
      return "The downloaded file " + text + " already belongs to another shared-folder record.";
    case Kind::entityMergePending:
      return "A fetched version of " + text + " must be merged before it is sent.";
    case Kind::pairAdvanced:
      return "The version of " + text + " agreed with the shared folder moved on since this send began.";
    case Kind::accountConflict:
      return "The library syncs with another shared folder.";
    case Kind::accountFenced:
      return "Shared-folder sync is on hold while the folder is checked.";
    case Kind::accountMismatch:
      return "The shared folder is not the one the library syncs with.";
  }
  return {};
}

}  // namespace

CloudSyncStoreError::CloudSyncStoreError(Kind kind, std::string text, std::int64_t expected,
                                         std::int64_t actual, SyncBackend backend)
    : Error(sentence(kind, text, expected, actual, backend)),
      kind_(kind),
      text_(std::move(text)),
      expected_(expected),
      actual_(actual),
      backend_(backend) {}

CloudSyncStoreError CloudSyncStoreError::of(Kind kind, std::string text) {
  return CloudSyncStoreError(kind, std::move(text), 0, 0, SyncBackend::none);
}

CloudSyncStoreError CloudSyncStoreError::staleAccountGeneration(std::int64_t expected,
                                                                std::int64_t actual) {
  return CloudSyncStoreError(Kind::staleAccountGeneration, {}, expected, actual, SyncBackend::none);
}

CloudSyncStoreError CloudSyncStoreError::backendConflict(SyncBackend backend) {
  return CloudSyncStoreError(Kind::backendConflict, {}, 0, 0, backend);
}

CloudSyncStoreError CloudSyncStoreError::accountConflict() {
  return CloudSyncStoreError(Kind::accountConflict, {}, 0, 0, SyncBackend::none);
}

CloudSyncStoreError CloudSyncStoreError::accountFenced() {
  return CloudSyncStoreError(Kind::accountFenced, {}, 0, 0, SyncBackend::none);
}

CloudSyncStoreError CloudSyncStoreError::accountMismatch() {
  return CloudSyncStoreError(Kind::accountMismatch, {}, 0, 0, SyncBackend::none);
}

}  // namespace kivo
