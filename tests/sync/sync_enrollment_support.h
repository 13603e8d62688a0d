#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/curve25519.h"
#include "crypto/symmetric_key.h"
#include "foundation/clock.h"
#include "foundation/uuid_v7.h"
#include "sync/sync_enrollment.h"
#include "sync/sync_test_service.h"

namespace kivo::test {

inline std::string newIdentifier() { return newUUIDv7(std::chrono::system_clock::now()); }

// A device that holds no session yet, with its enrollment against the local sync service: its
// keys, an empty credential store, and its own entries of the service's request log and
// scripts. Its clock is the system's unless a test gives one: the service's flows end six
// minutes after its own now, which a clock standing still would see as too far ahead.
class EnrollingDevice {
 public:
  explicit EnrollingDevice(SyncTestService& service, Clock& clock = SystemClock::shared())
      : service_(service), page_(service.clientOptions()), clock_(clock) {
    enrollment_ = std::make_unique<SyncEnrollment>(service.url(), deviceId_, signingKey_,
                                                   transferKey_.publicKey(), store_,
                                                   service.clientOptions(), clock_);
  }
  ~EnrollingDevice() { enrollment_->close(); }

  SyncEnrollment& enrollment() { return *enrollment_; }
  const std::string& deviceId() const { return deviceId_; }
  const Ed25519PrivateKey& signingKey() const { return signingKey_; }
  MemoryCredentialStore& store() { return *store_; }
  std::int64_t nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch())
        .count();
  }

  // Logins and recoveries this device begins name `accountId`, in place of a passkey.
  void signInAs(const std::string& accountId) {
    service_.control("POST", "/test/sign-in-as",
                     {{"deviceId", deviceId_}, {"accountId", accountId}});
  }
  // The next `count` requests of `path` from this device get `answer`.
  void script(const std::string& path, const nlohmann::json& answer, int count = 1) {
    service_.control(
        "POST", "/test/script",
        {{"path", path}, {"deviceId", deviceId_}, {"count", count}, {"answer", answer}});
  }
  // This device's logged requests after `seq`, as "METHOD path status".
  std::vector<std::string> requestsSince(std::int64_t seq) {
    std::vector<std::string> out;
    for (const nlohmann::json& entry : loggedSince(seq))
      out.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>() +
                    " " + std::to_string(entry["status"].get<int>()));
    return out;
  }
  std::vector<nlohmann::json> loggedSince(std::int64_t seq) {
    std::vector<nlohmann::json> out;
    const nlohmann::json log =
        service_.control("GET", "/test/requests?after=" + std::to_string(seq));
    for (const nlohmann::json& entry : log["requests"])
      if (entry["deviceId"] == deviceId_) out.push_back(entry);
    return out;
  }

  // The sign-in page's "Continue" link, as a browser would follow it.
  std::string continueLink(const SyncAuthFlow& flow) {
    const HttpsResponse page = get(flow.url);
    if (page.status != 200) throw std::runtime_error("sign-in page answered " + page.body);
    const std::string anchor = "id=\"continue\" href=\"";
    const std::size_t start = page.body.find(anchor);
    if (start == std::string::npos) throw std::runtime_error("no Continue link: " + page.body);
    const std::size_t from = start + anchor.size();
    std::string link = page.body.substr(from, page.body.find('"', from) - from);
    for (std::size_t at = link.find("&amp;"); at != std::string::npos; at = link.find("&amp;"))
      link.replace(at, 5, "&");
    return link;
  }
  // A fresh one-time code of the flow, from the page's redirect.
  std::string freshCode(const SyncAuthFlow& flow) {
    const std::optional<std::string> location = get(flow.url + "&auto=1").header("Location");
    if (!location) throw std::runtime_error("the sign-in page did not redirect");
    return location->substr(location->rfind("code=") + 5);
  }

 private:
  HttpsResponse get(const std::string& url) {
    HttpsRequest request;
    request.url = url;
    request.method = "GET";
    request.maxResponseBytes = 1 << 20;
    return page_.perform(request);
  }

  SyncTestService& service_;
  HttpsClient page_;
  Clock& clock_;
  std::string deviceId_ = newIdentifier();
  Ed25519PrivateKey signingKey_{SymmetricKey::random()};
  X25519PrivateKey transferKey_ = X25519PrivateKey::generate();
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  std::unique_ptr<SyncEnrollment> enrollment_;
};

}  // namespace kivo::test
