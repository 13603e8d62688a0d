#pragma once

// Downloads that never leave the process: names answered from a table and exchanges played
// from a script. No test framework here, so that the fuzz targets use them too.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "automation/net/fetch_transport.h"
#include "automation/net/host_resolver.h"

namespace kivo::test {

// Answers lookups from a table and remembers every name it was asked for.
class TableResolver final : public HostResolver {
 public:
  explicit TableResolver(std::map<std::string, std::vector<HostAddress>> table)
      : table_(std::move(table)) {}
  std::vector<HostAddress> addresses(const std::string& host) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(host);
    auto found = table_.find(host);
    if (found == table_.end()) throw HostNotFound(host);
    return found->second;
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::map<std::string, std::vector<HostAddress>> table_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

// A transport that plays a script instead of talking to a server.
class ScriptedTransport final : public FetchTransport {
 public:
  using Script = std::function<Outcome(const Request&, Receiver&)>;
  explicit ScriptedTransport(Script script) : script_(std::move(script)) {}
  Outcome exchange(const Request& request, Receiver& receiver, std::stop_token) override {
    return script_(request, receiver);
  }

 private:
  Script script_;
};

}  // namespace kivo::test
