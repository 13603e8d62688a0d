#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "clouddb/cloud_gateway.h"

namespace kivo::test {

// A gateway whose account answers and records a test sets; record lookups keep only the asked
// fields, as the real gateways do.
class ScriptedCloudGateway final : public CloudGateway {
 public:
  explicit ScriptedCloudGateway(CloudAccountState account) : accounts_{std::move(account)} {}

  // The answers of the next account questions, in order; the last one stays.
  void answerAccount(std::vector<CloudAccountState> states) {
    std::lock_guard lock(mutex_);
    accounts_.assign(states.begin(), states.end());
  }
  void putRecord(CloudRecord record) {
    std::lock_guard lock(mutex_);
    records_[record.name] = std::move(record);
  }
  int prepareCalls() const {
    std::lock_guard lock(mutex_);
    return prepares_;
  }
  int fetchCalls() const {
    std::lock_guard lock(mutex_);
    return fetches_;
  }

  CloudAccountState prepare() override {
    std::lock_guard lock(mutex_);
    ++prepares_;
    return nextAccount();
  }
  CloudAccountState accountState() noexcept override {
    std::lock_guard lock(mutex_);
    return nextAccount();
  }
  void save(const std::vector<CloudSave>&) override { throw std::logic_error("not scripted"); }
  void fetchChanges(CloudChangeSink&) override { throw std::logic_error("not scripted"); }
  std::map<std::string, CloudRecord> fetchRecords(
      const std::vector<std::string>& names,
      const std::optional<std::vector<std::string>>& desiredKeys) override {
    std::lock_guard lock(mutex_);
    ++fetches_;
    std::map<std::string, CloudRecord> found;
    for (const std::string& name : names) {
      auto it = records_.find(name);
      if (it == records_.end()) continue;
      CloudRecord record = it->second;
      if (desiredKeys)
        std::erase_if(record.fields, [&](const auto& field) {
          return std::find(desiredKeys->begin(), desiredKeys->end(), field.first) ==
                 desiredKeys->end();
        });
      found.emplace(name, std::move(record));
    }
    return found;
  }
  void deleteRecords(const std::vector<std::string>&) override {
    throw std::logic_error("not scripted");
  }
  void deleteZones() override { throw std::logic_error("not scripted"); }
  void resetZones(const std::string&) override { throw std::logic_error("not scripted"); }
  std::int64_t remainingRecordCount() override { throw std::logic_error("not scripted"); }
  CloudGatewayEventStream& events() override { return events_; }

 private:
  CloudAccountState nextAccount() {
    CloudAccountState state = accounts_.front();
    if (accounts_.size() > 1) accounts_.pop_front();
    return state;
  }

  mutable std::mutex mutex_;
  std::deque<CloudAccountState> accounts_;
  std::map<std::string, CloudRecord> records_;
  int prepares_ = 0;
  int fetches_ = 0;
  CloudGatewayEventStream events_;
};

}  // namespace kivo::test
