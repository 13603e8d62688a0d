#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "clouddb/cloud_gateway.h"
#include "clouddb/cloud_record.h"
#include "clouddb/cloud_sync_store.h"
#include "cloudkeys/cloud_key_bundle.h"

namespace kivo {

// The key columns of the one ck_state row.
struct CloudKeyLocalState {
  std::optional<std::string> accountId;
  CloudRecoveryState recovery = CloudRecoveryState::none;
  std::int64_t bundleRevision = 0;

  bool operator==(const CloudKeyLocalState&) const = default;
};

class CloudKeyStateStore {
 public:
  virtual ~CloudKeyStateStore() = default;
  virtual CloudKeyLocalState loadKeyState() = 0;
  virtual void saveKeyState(const std::optional<std::string>& accountId,
                            CloudRecoveryState recovery, std::int64_t bundleRevision) = 0;
};

class CloudSendResultSource {
 public:
  virtual ~CloudSendResultSource() = default;
  // The outcome recorded for the attempt; nullopt while there is none yet.
  virtual std::optional<CloudSaveOutcome> sendResult(const std::string& attemptId) = 0;
};

// The key state and send results in the library database, through its iCloud sync store: one
// read or one write transaction per call.
class CloudSyncKeyStateStore final : public CloudKeyStateStore, public CloudSendResultSource {
 public:
  explicit CloudSyncKeyStateStore(const CloudSyncStore& store) : store_(store) {}

  // No row reads {none, none, 0}; a NULL or unknown recovery state reads as none.
  CloudKeyLocalState loadKeyState() override;
  // Replaces the three columns at once. A missing row is an error, not a silent no-op: a caller
  // would otherwise report a state it never stored.
  void saveKeyState(const std::optional<std::string>& accountId, CloudRecoveryState recovery,
                    std::int64_t bundleRevision) override;
  std::optional<CloudSaveOutcome> sendResult(const std::string& attemptId) override;

 private:
  const CloudSyncStore& store_;
};

// How a bundle write ended.
struct CloudKeyBundleWrite {
  enum class Kind { conflict, written, notWritten };
  Kind kind = Kind::notWritten;
  // `conflict`: the record as it is now; nullopt when it is gone.
  std::optional<FetchedKeyBundle> found;

  static CloudKeyBundleWrite written() { return {Kind::written, std::nullopt}; }
  static CloudKeyBundleWrite notWritten() { return {Kind::notWritten, std::nullopt}; }
  static CloudKeyBundleWrite conflict(std::optional<FetchedKeyBundle> found) {
    return {Kind::conflict, std::move(found)};
  }
  bool operator==(const CloudKeyBundleWrite&) const = default;
};

// The one KeyBundle record of the user's cloud database. A save's outcome arrives later through
// the send results; the store waits for it a bounded time and, when it stays unknown, reads the
// record back to tell what happened. It never retries a save on its own.
class CloudKeyBundleStore {
 public:
  static constexpr std::string_view recordName = "keybundle";
  static constexpr std::string_view attemptPrefix = "kb-";
  static constexpr std::chrono::milliseconds pollInterval{10};

  // `currentGeneration`, when set, is asked at every write instead of `accountGeneration`.
  CloudKeyBundleStore(CloudGateway& gateway, CloudSendResultSource& results,
                      std::int64_t accountGeneration = 0,
                      std::chrono::duration<double> outcomeTimeout = std::chrono::seconds(20),
                      std::function<std::int64_t()> currentGeneration = nullptr);

  CloudGateway& gateway() const noexcept { return *gateway_; }
  std::chrono::duration<double> outcomeTimeout() const noexcept { return outcomeTimeout_; }

  // nullopt when the cloud holds no "keybundle" record; bundleUnreadable for one that does not
  // decode.
  std::optional<FetchedKeyBundle> fetch();
  // A write without a base: it lands only where no bundle exists yet.
  CloudKeyBundleWrite create(const CloudKeyBundle& bundle, std::stop_token stop = {});
  CloudKeyBundleWrite write(const CloudKeyBundle& bundle,
                            const std::optional<FetchedKeyBundle>& base, std::stop_token stop = {});
  // A base without system fields is answered with a conflict carrying it, and nothing is saved.
  CloudKeyBundleWrite replace(const FetchedKeyBundle& base, const CloudKeyBundle& bundle,
                              std::stop_token stop = {});
  // Polls the send results until the deadline; Cancelled when `stop` is requested.
  std::optional<CloudSaveOutcome> awaitOutcome(const std::string& attemptId,
                                               std::stop_token stop = {});

 private:
  CloudGateway* gateway_;
  CloudSendResultSource* results_;
  std::int64_t accountGeneration_;
  std::chrono::duration<double> outcomeTimeout_;
  std::function<std::int64_t()> currentGeneration_;
};

}  // namespace kivo
