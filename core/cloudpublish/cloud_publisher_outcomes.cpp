#include <algorithm>
#include <map>
#include <variant>

#include "clouddb/cloud_sync_state.h"
#include "clouddb/cloud_sync_store_error.h"
#include "cloudpublish/cloud_outcome_resolver.h"
#include "cloudpublish/cloud_publisher.h"

namespace kivo {

void CloudPublisher::markUnknown(const CloudInflight& send) const {
  store_.setInflightState(send.attemptId, CloudInflight::State::unknown);
  store_.deleteSendResult(send.attemptId);
}

void CloudPublisher::handleOutcome(const CloudInflight& send, const CloudSaveOutcome& outcome,
                                   CloudPublishReport& report) const {
  using Kind = CloudSaveOutcome::Kind;
  switch (outcome.kind()) {
    case Kind::saved:
      return recordSaved(send, outcome.systemFields(), report);
    case Kind::serverRecordChanged: {
      // A send the person chose over a held record goes once more over the record met now,
      // should that one be held too; automatic sends keep to the hold.
      const bool chosen = store_.setAsideReason(send.entity.recordName()) ==
                          CloudSyncStore::localVersionChosen;
      resolveAmbiguous(send, outcome.server(), true, report);
      if (chosen && store_.isQuarantined(send.entity) && held_.resendAfterChange(send.entity))
        std::erase(report.blocked, send.entity);
      return;
    }
    case Kind::failed:
    case Kind::offline:
      // Whether it landed is unknown: settled from its record by a later step.
      return markUnknown(send);
    case Kind::unknownItem:
      if (send.baseSystemFields) return pauseEntity(send, "unknownItem", report);
      return requeue(send, report);
    case Kind::quotaExceeded:
      ++report.quotaHeld;
      return requeue(send, report);
    case Kind::limitExceeded:
    case Kind::zoneNotFound:
    case Kind::unauthenticated:
    case Kind::fenced:
      return requeue(send, report);
  }
}

void CloudPublisher::recordSaved(const CloudInflight& send, const std::string& systemFields,
                                 CloudPublishReport& report) const {
  recordSaved({{&send, systemFields}}, report);
}

void CloudPublisher::recordSaved(const std::vector<SavedSend>& saves,
                                 CloudPublishReport& report) const {
  if (saves.empty()) return;
  CloudSyncStore::SavedSends fields;
  fields.reserve(saves.size());
  for (const SavedSend& save : saves) fields.emplace_back(save.send->attemptId, save.systemFields);
  const std::vector<std::optional<CloudSaveRecorded>> recorded = store_.recordSaved(fields);
  for (std::size_t i = 0; i < saves.size(); ++i) {
    const CloudInflight& send = *saves[i].send;
    if (!recorded[i]) {
      // The entity is fenced: the send is settled again later.
      markUnknown(send);
      report.blocked.push_back(send.entity);
      continue;
    }
    switch (recorded[i]->kind) {
      case CloudSaveRecorded::Kind::recorded:
        ++report.saved;
        break;
      case CloudSaveRecorded::Kind::alreadyRecorded:
        break;
      case CloudSaveRecorded::Kind::pairAdvanced:
        recordAdvancedPair(send, saves[i].systemFields, report);
        break;
    }
    crash_->hit("publisher.afterRecordSaved");
  }
}

void CloudPublisher::recordAdvancedPair(const CloudInflight& send, const std::string& systemFields,
                                        CloudPublishReport& report) const {
  const std::optional<CloudBasePair> pair = store_.basePair(send.entity);
  if (pair && pair->inc == send.inc && listsID(pair->sids, send.attemptId)) {
    store_.abandonAttempt(send.attemptId);
    report.advanced.push_back(send.entity);
    return;
  }
  CloudRemoteVersion version;
  version.recordName = send.entity.recordName();
  version.entity = send.entity;
  version.inc = send.inc;
  version.ver = send.baseVer + 1;
  version.sid = send.attemptId;
  version.sids = send.sids.empty() ? std::vector<std::string>{send.attemptId} : send.sids;
  version.systemFields = systemFields;
  version.sealed = send.sealed;
  version.blobRefs = send.blobRefs;
  version.receivedAt = clock_();
  using Kind = CloudStoreRemoteOutcome::Kind;
  switch (store_.storeRemote(std::nullopt, version, CloudDelivery::serverRecordChanged).kind) {
    case Kind::stored:
      markUnknown(send);
      report.needsMerge.push_back(send.entity);
      return;
    case Kind::echo:
    case Kind::ignoredStale:
    case Kind::ignoredSupersededIncarnation:
      store_.abandonAttempt(send.attemptId);
      report.advanced.push_back(send.entity);
      return;
    case Kind::quarantinedDivergent:
      markUnknown(send);
      report.blocked.push_back(send.entity);
      return;
  }
}

void CloudPublisher::requeue(const CloudInflight& send, CloudPublishReport& report) const {
  store_.setInflightState(send.attemptId, CloudInflight::State::prepared);
  store_.deleteSendResult(send.attemptId);
  ++report.requeued;
}

void CloudPublisher::pauseEntity(const CloudInflight& send, const std::string& reason,
                                 CloudPublishReport& report) const {
  store_.recordMissing(std::nullopt, send.entity, reason);
  markUnknown(send);
  report.paused.push_back(send.entity);
}

CloudPublishReport CloudPublisher::resolveUnknownSends() const {
  CloudPublishReport report;
  const auto [generation, sends] = currentSends();
  std::vector<const CloudInflight*> lost;
  for (const CloudInflight& send : sends) {
    if (send.state != CloudInflight::State::unknown || send.accountGeneration != generation)
      continue;
    if (isBlocked(send.entity)) {
      report.blocked.push_back(send.entity);
      continue;
    }
    // A stored outcome is acted on by a collection.
    if (store_.sendResult(send.attemptId)) continue;
    lost.push_back(&send);
  }
  if (lost.empty()) return report;

  std::vector<std::string> names;
  names.reserve(lost.size());
  for (const CloudInflight* send : lost) names.push_back(send->entity.recordName());
  std::map<std::string, CloudRecord> records;
  try {
    records = gateway_->fetchRecords(names, std::nullopt);
  } catch (const CloudSyncError&) {
    // The sends stay unknown for a later pass.
    return report;
  }
  for (const CloudInflight* send : lost) {
    const auto found = records.find(send->entity.recordName());
    resolveAmbiguous(*send, found == records.end() ? std::nullopt : std::optional(found->second),
                     false, report);
  }
  return report;
}

void CloudPublisher::mergeHandOff(const CloudInflight& send,
                                  const std::optional<CloudRecord>& record,
                                  CloudPublishReport& report) const {
  if (!record) return requeue(send, report);
  // A returned record is no incremental change: like a full refetch, it is not passed over
  // for an incarnation the library already superseded.
  const CloudIntakeOutcome taken = intake_->intake(*record, true);
  markUnknown(send);
  if (store_.hasRemote(send.entity))
    report.needsMerge.push_back(send.entity);
  else if (taken == CloudIntakeOutcome::quarantined)
    report.blocked.push_back(send.entity);
}

void CloudPublisher::resolveAmbiguous(const CloudInflight& send,
                                      const std::optional<CloudRecord>& record,
                                      bool conflictReported, CloudPublishReport& report) const {
  std::optional<CloudEntityHeader> header;
  if (record) {
    CloudDecodedRecord decoded;
    try {
      decoded = CloudRecordCodec::decode(*record);
    } catch (const CloudRecordRejection&) {
      intake_->intake(*record, true);
      markUnknown(send);
      report.blocked.push_back(send.entity);
      return;
    }
    auto* entity = std::get_if<CloudEntityHeader>(&decoded);
    if (entity == nullptr) throw CloudIntakeError::notAnEntity(record->name);
    header = std::move(*entity);
  }
  const std::optional<CloudBasePair> base = store_.basePair(send.entity);
  const CloudAmbiguousDecision decision = CloudOutcomeResolver::decide(
      send, base, header, record ? record->systemFields : std::nullopt, conflictReported);

  using Kind = CloudAmbiguousDecision::Kind;
  switch (decision.kind) {
    case Kind::saveLanded:
      return recordSaved(send, decision.systemFields, report);
    case Kind::resendSameSnapshot:
      if (!conflictReported) return requeue(send, report);
      return mergeHandOff(send, record, report);
    case Kind::pauseEntity:
      if (conflictReported) return mergeHandOff(send, record, report);
      if (base) return pauseEntity(send, "ambiguousSaveRecordAbsent", report);
      return requeue(send, report);
    case Kind::landedThenOverwritten:
    case Kind::mergeConservatively:
      return mergeHandOff(send, record, report);
  }
}

}  // namespace kivo
