#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "clouddb/cloud_record.h"

namespace kivo {

// The receiver of one change fetch (the feed sink). Each call may throw; the gateway then ends
// the fetch with that error.
class CloudChangeSink {
 public:
  virtual ~CloudChangeSink() = default;
  // One batch of fetched records and deleted record names, in the order they came.
  virtual void receive(const std::vector<CloudRecord>& records,
                       const std::vector<std::string>& deletedRecordNames) = 0;
  // Persists the engine state reached by the fetch; refuses while records were withheld.
  virtual void saveState(const std::string& engineState) = 0;
  virtual void beginFullRefetch() = 0;
  virtual void finishFullRefetch() = 0;
  // Whether the library let go of what it took from the folder (a backup restored over it), so
  // that this fetch starts from the beginning whatever position the gateway holds.
  virtual bool startsOver() const { return false; }
};

// The gateway's events in the order they were yielded, for one reader. Finishing ends the
// stream once the reader has taken what was yielded before.
class CloudGatewayEventStream {
 public:
  // Dropped once the stream is finished.
  void yield(CloudGatewayEvent event);
  void finish();
  // Waits for the next event; nullopt once finished and drained. Cancelled when `stop` is
  // requested first.
  std::optional<CloudGatewayEvent> next(std::stop_token stop = {});

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<CloudGatewayEvent> pending_;
  bool finished_ = false;
};

// The one interface between the sync coordinator and the cloud database; every call blocks
// until the cloud answered.
class CloudGateway {
 public:
  virtual ~CloudGateway() = default;
  // Readies the account, zones and subscription; the account as found.
  virtual CloudAccountState prepare() = 0;
  virtual CloudAccountState accountState() noexcept = 0;
  // Each save ends with exactly one outcome, written to the store rather than returned.
  virtual void save(const std::vector<CloudSave>& saves) = 0;
  virtual void fetchChanges(CloudChangeSink& sink) = 0;
  // The records of those names that exist; `desiredKeys` absent means whole records.
  virtual std::map<std::string, CloudRecord> fetchRecords(
      const std::vector<std::string>& recordNames,
      const std::optional<std::vector<std::string>>& desiredKeys) = 0;
  virtual void deleteRecords(const std::vector<std::string>& recordNames) = 0;
  virtual void deleteZones() = 0;
  // Deletes and recreates the zones while the account is still the one of `expectedUserHash`.
  virtual void resetZones(const std::string& expectedUserHash) = 0;
  // How many records both zones hold, whatever the zones' state says: what a deletion left.
  virtual std::int64_t remainingRecordCount() = 0;
  virtual CloudGatewayEventStream& events() = 0;
};

}  // namespace kivo
