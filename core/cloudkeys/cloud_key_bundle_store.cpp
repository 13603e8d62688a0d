#include "cloudkeys/cloud_key_bundle_store.h"

#include <thread>

#include "db/database_error.h"
#include "foundation/uuid_v7.h"

namespace kivo {

// ---- Local state

CloudKeyLocalState CloudSyncKeyStateStore::loadKeyState() {
  return store_.database().read([](Connection& db) {
    Statement row =
        db.prepare("SELECT accountId, recoveryState, bundleRevision FROM ck_state WHERE id=1");
    CloudKeyLocalState state;
    if (!row.step()) return state;
    if (!row.isNull(0)) state.accountId = row.columnText(0);
    if (!row.isNull(1))
      state.recovery = cloudRecoveryState(row.columnText(1)).value_or(CloudRecoveryState::none);
    if (!row.isNull(2)) state.bundleRevision = row.columnInt64(2);
    return state;
  });
}

void CloudSyncKeyStateStore::saveKeyState(const std::optional<std::string>& accountId,
                                          CloudRecoveryState recovery,
                                          std::int64_t bundleRevision) {
  static constexpr std::string_view sql =
      "UPDATE ck_state SET accountId=?, recoveryState=?, bundleRevision=? WHERE id=1";
  store_.database().write([&](Connection& db) {
    const int changed =
        db.execute(sql, accountId, cloudRecoveryStateText(recovery), bundleRevision);
    // SQLITE_NOTFOUND: the row the migration inserts is gone.
    if (changed != 1)
      throw DatabaseError(12, "The shared-folder sync state of this library is missing.",
                          std::string(sql));
  });
}

std::optional<CloudSaveOutcome> CloudSyncKeyStateStore::sendResult(const std::string& attemptId) {
  auto result = store_.sendResult(attemptId);
  if (!result) return std::nullopt;
  return std::move(result->second);
}

// ---- The record

CloudKeyBundleStore::CloudKeyBundleStore(CloudGateway& gateway, CloudSendResultSource& results,
                                         std::int64_t accountGeneration,
                                         std::chrono::duration<double> outcomeTimeout,
                                         std::function<std::int64_t()> currentGeneration)
    : gateway_(&gateway),
      results_(&results),
      accountGeneration_(accountGeneration),
      outcomeTimeout_(outcomeTimeout),
      currentGeneration_(std::move(currentGeneration)) {}

std::optional<FetchedKeyBundle> CloudKeyBundleStore::fetch() {
  const std::string name(recordName);
  const auto records = gateway_->fetchRecords({name}, std::nullopt);
  const auto found = records.find(name);
  if (found == records.end()) return std::nullopt;
  return FetchedKeyBundle{CloudKeyBundleCodec::decode(found->second), found->second.systemFields};
}

CloudKeyBundleWrite CloudKeyBundleStore::create(const CloudKeyBundle& bundle,
                                                std::stop_token stop) {
  return write(bundle, std::nullopt, std::move(stop));
}

CloudKeyBundleWrite CloudKeyBundleStore::replace(const FetchedKeyBundle& base,
                                                 const CloudKeyBundle& bundle,
                                                 std::stop_token stop) {
  if (!base.systemFields) return CloudKeyBundleWrite::conflict(base);
  return write(bundle, base, std::move(stop));
}

CloudKeyBundleWrite CloudKeyBundleStore::write(const CloudKeyBundle& bundle,
                                               const std::optional<FetchedKeyBundle>& base,
                                               std::stop_token stop) {
  const std::string attemptId =
      std::string(attemptPrefix) + newUUIDv7(std::chrono::system_clock::now());
  CloudRecord record =
      CloudKeyBundleCodec::encode(bundle, base ? base->systemFields : std::optional<std::string>());
  const std::int64_t generation = currentGeneration_ ? currentGeneration_() : accountGeneration_;
  gateway_->save({CloudSave{attemptId, generation, std::move(record)}});

  const std::optional<CloudSaveOutcome> outcome = awaitOutcome(attemptId, stop);
  using Kind = CloudSaveOutcome::Kind;
  if (outcome && outcome->kind() == Kind::saved) return CloudKeyBundleWrite::written();
  if (outcome && outcome->kind() == Kind::serverRecordChanged) {
    CloudKeyBundle server = CloudKeyBundleCodec::decode(outcome->server());
    if (server == bundle) return CloudKeyBundleWrite::written();
    return CloudKeyBundleWrite::conflict(
        FetchedKeyBundle{std::move(server), outcome->server().systemFields});
  }
  if (outcome && outcome->kind() == Kind::unknownItem) return CloudKeyBundleWrite::conflict({});

  // Failed, or no answer in time: what the cloud holds now decides.
  std::optional<FetchedKeyBundle> now = fetch();
  if (now && now->bundle == bundle) return CloudKeyBundleWrite::written();
  if (!base && !now) return CloudKeyBundleWrite::notWritten();
  if (base && now && now->bundle == base->bundle) return CloudKeyBundleWrite::notWritten();
  return CloudKeyBundleWrite::conflict(std::move(now));
}

std::optional<CloudSaveOutcome> CloudKeyBundleStore::awaitOutcome(const std::string& attemptId,
                                                                  std::stop_token stop) {
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(outcomeTimeout_);
  for (;;) {
    if (std::optional<CloudSaveOutcome> outcome = results_->sendResult(attemptId)) return outcome;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    throwIfCancelled(stop);
    std::this_thread::sleep_for(pollInterval);
  }
}

}  // namespace kivo
