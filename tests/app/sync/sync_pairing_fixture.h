#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/sync/sync_controller_fixture.h"
#include "app/sync/sync_service_account.h"
#include "syncui/sync_controller.h"
#include "syncwire/sync_wire.h"

namespace kivo {

inline constexpr const char* kInvalidState =
    "The saved sync identity is invalid. Reconnect this device using your passkey and recovery "
    "key.";

// A connected library (the fixture's own) and a new one on the same account without its keys,
// both controllers on one manual main thread and clock, each library with its own keyring.
class SyncPairingTest : public SyncControllerTest {
 protected:
  // The library on the other computer: the same account, no keys yet.
  struct NewDevice {
    std::unique_ptr<AppEnvironment> environment;
    std::shared_ptr<InMemorySyncKeyring> keychain = std::make_shared<InMemorySyncKeyring>();
    std::shared_ptr<KeyringSyncStore> store;
    std::unique_ptr<SyncController> controller;
    std::optional<test::SyncTestService::Device> device;
  };

  SyncPairingTest() {
    // The service's transfers expire by its own clock.
    clock_.setWallTime(std::chrono::system_clock::now());
  }
  ~SyncPairingTest() override {
    if (other_.controller) other_.controller.reset();
    runUntilIdle();
    other_.environment.reset();
  }

  // The connected library, ready, and the new one signed in to its account, needing the key.
  SyncController& connected() {
    SyncController& sync = controller();
    account_ = readyAccount();
    sync.updateSecretsVisibility(true);
    return sync;
  }
  SyncController& newDevice() {
    AppEnvironment::Inputs in = inputs();
    in.paths = AppPaths{temp_.path() / "Other"};
    in.vaultKeyCache = std::make_shared<InMemoryVaultKeyCache>();
    in.notifierFolder = temp_.path() / "notify-other";
    other_.environment = std::make_unique<AppEnvironment>(in);
    SyncServices s = services();
    s.credentials = [this](const std::string& nameSpace) {
      other_.store = std::make_shared<KeyringSyncStore>(nameSpace, other_.keychain);
      return other_.store;
    };
    other_.controller = std::make_unique<SyncController>(
        *other_.environment, SyncLaunchPolicy::enabled, true, s, "Laptop");
    SyncController& sync = *other_.controller;
    other_.device =
        test::joinAccount(service(), *sync.requireCredentialStore(), account_->accountId);
    on(sync, [&] {
      sync.connect();
      sync.refreshAccountState();
    });
    EXPECT_TRUE(sync.needsRecovery()) << sync.status();
    sync.updateSecretsVisibility(true);
    return sync;
  }

  void on(SyncController& sync, std::function<void()> body) {
    bool done = false;
    sync.runAction(std::move(body), [&] { done = true; });
    waitFor([&] { return done; });
  }
  // Runs `operation(done)` to its end.
  void run(const std::function<void(std::function<void()>)>& operation) {
    bool done = false;
    operation([&] { done = true; });
    waitFor([&] { return done; });
  }
  // Lets time pass in small steps until `condition` holds.
  void passTimeUntil(const std::function<bool()>& condition) {
    waitFor([&] {
      clock_.advance(std::chrono::milliseconds(100));
      return condition();
    });
  }
  // Starts receiving on the new device and waits until its first round is over and it pauses.
  void startReceiving(SyncController& sync) {
    // A transfer expires at most 600 s after the service made it, which is not ahead of this
    // clock only while this clock does not lag the service's, however slowly the machine runs.
    clock_.setWallTime(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const std::int64_t since = service().lastRequest();
    run([&](auto done) { sync.receiveSyncKeyIfIdle(done); });
    ASSERT_TRUE(sync.receivingInvitation()) << sync.errorMessage().value_or("");
    waitFor([&] {
      return !sync.receiving() || (requests(since, *other_.device).size() >= 3 && pausing());
    });
    ASSERT_TRUE(sync.receiving()) << sync.errorMessage().value_or("");
  }
  bool pausing() { return clock_.scheduledCount() == 1; }
  std::vector<std::string> requests(std::int64_t since, const test::SyncTestService::Device& d) {
    std::vector<std::string> paths;
    for (const auto& r : service().requestsSince(since, d))
      paths.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return paths;
  }
  // How often this device has asked for its request list since then.
  std::size_t requestListAsks(std::int64_t since) {
    std::size_t n = 0;
    for (const std::string& r : requests(since, *account_)) n += r == "GET /v1/transfers/pending";
    return n;
  }
  // The `n`th ask for the request list since then has been answered, and the pause after it
  // waits.
  void requestListAnswered(std::int64_t since, std::size_t n) {
    waitFor([&] { return requestListAsks(since) >= n && clock_.scheduledCount() == 1; });
    EXPECT_EQ(requestListAsks(since), n);
  }
  std::vector<nlohmann::json> acks(std::int64_t since) {
    std::vector<nlohmann::json> out;
    for (const auto& r : service().requestsSince(since, *other_.device))
      if (r["path"] == "/v1/transfers/ack") out.push_back(r);
    return out;
  }
  // The next challenge this device posts waits at the service until released; whether it has
  // arrived.
  std::string holdPrepare() {
    return service().control(
        "POST", "/test/hold",
        {{"path", "/v1/transfers/prepare"}, {"deviceId", account_->deviceId}})["holdId"];
  }
  bool held(const std::string& hold) {
    return service()
        .control("POST", "/test/hold/wait", {{"holdId", hold}, {"timeoutMs", 10}})
        .value("held", false);
  }
  // The listed request of the new device, as the connected one sees it.
  SyncPendingTransferRequest listedRequest(SyncController& sync) {
    run([&](auto done) { sync.refreshPairingRequests(done); });
    EXPECT_EQ(sync.pendingDeviceRequests().size(), 1u) << sync.pairingRequestError().value_or("");
    return sync.pendingDeviceRequests().empty() ? SyncPendingTransferRequest{}
                                                : sync.pendingDeviceRequests().front();
  }

  std::optional<test::SyncTestService::Device> account_;
  NewDevice other_;
};

}  // namespace kivo
