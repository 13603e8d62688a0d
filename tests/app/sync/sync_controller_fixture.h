#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_support.h"
#include "foundation/user_defaults.h"
#include "sync/sync_blob_fixture.h"
#include "sync/sync_keyring.h"
#include "sync/sync_test_service.h"
#include "syncui/sync_controller.h"
#include "syncwire/sync_wire.h"

namespace kivo {

// A controller over the fixture's environment, with factories that count their calls.
class SyncControllerTest : public test::EnvironmentTest {
 protected:
  SyncControllerTest() : defaults_(temp_.path() / "prefs", "sync-tests") {}

  SyncServices services() {
    SyncServices s;
    s.defaults = &defaults_;
    s.serviceURL = service().url();
    s.credentials = [this](const std::string& nameSpace) {
      ++storesMade_;
      if (failStores_) throw SyncKeyringError::status(SyncKeyring::kInteractionNotAllowed);
      store_ = std::make_shared<KeyringSyncStore>(nameSpace, keychain_);
      return store_;
    };
    s.transport = [this](const SyncDeviceIdentity& identity,
                         std::shared_ptr<KeyringSyncStore> store) {
      ++transportsMade_;
      return std::make_shared<HTTPSyncTransport>(service().url(), identity.signingKey,
                                                 std::move(store), service().clientOptions());
    };
    s.engine = [this](AppEnvironment& environment, std::weak_ptr<void> alive,
                      const StoredSyncAccount& account, std::shared_ptr<HTTPSyncTransport> http) {
      ++enginesMade_;
      return makeSyncEngineParts(environment, std::move(alive), account, std::move(http),
                                 test::kObjectHostSuffix, test::objectStoreOptions(service()));
    };
    s.enrollment = [this](const SyncDeviceIdentity& identity,
                          std::shared_ptr<KeyringSyncStore> store) {
      return std::make_shared<SyncEnrollment>(service().url(), identity.id, identity.signingKey,
                                              identity.transferKey.publicKey(), std::move(store),
                                              service().clientOptions());
    };
    s.openURL = [this](const std::string& url) {
      opened_.push_back(url);
      return browserOpens_;
    };
    s.scheduler = scheduler_;
    return s;
  }

  SyncController& controller(SyncLaunchPolicy policy = SyncLaunchPolicy::enabled,
                             bool available = true) {
    if (!environment_) make();
    SyncServices made = services();
    if (adjustServices_) adjustServices_(made);
    controller_ =
        std::make_unique<SyncController>(*environment_, policy, available, std::move(made), "Desk");
    return *controller_;
  }

  // The controller the test made, else the one the environment built.
  SyncController& live() {
    if (controller_) return *controller_;
    return dynamic_cast<SyncController&>(*environment_->sync());
  }

  test::SyncTestService& service() {
    if (!service_) service_ = std::make_unique<test::SyncTestService>();
    return *service_;
  }

  // Registers this library's device identity with a new account on the service and stores its
  // session, as a passkey sign-in would.
  test::SyncTestService::Device signIn() {
    return service().signIn(*live().requireCredentialStore());
  }

  // Runs `body` as a user operation and pumps the main thread until it has finished.
  void act(std::function<void()> body) {
    bool done = false;
    live().runAction(std::move(body), [&] { done = true; });
    waitFor([&] { return done; });
  }
  void waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!condition()) {
      runUntilIdle();
      if (condition()) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // An account whose keys were made here and whose words were saved: ready to sync.
  test::SyncTestService::Device readyAccount() {
    auto device = signIn();
    act([this] {
      live().connect();
      live().refreshAccountState();
    });
    store_->clearPendingRecoveryWords();
    act([this] { live().refreshAccountState(); });
    EXPECT_TRUE(live().ready()) << live().status() << " / " << live().errorMessage().value_or("");
    return device;
  }
  // The device's requests of the key bundle with `method` after `since`.
  std::vector<nlohmann::json> keyRequests(std::int64_t since,
                                          const test::SyncTestService::Device& device,
                                          const std::string& method) {
    std::vector<nlohmann::json> out;
    for (const auto& r : service().requestsSince(since, device))
      if (r["path"] == "/v1/keys" && r["method"] == method) out.push_back(r);
    return out;
  }

  UserDefaults defaults_;
  // The scheduler the controller makes; none unless a test gives one.
  std::function<std::unique_ptr<SyncScheduler>(SyncController&, AppEnvironment&)> scheduler_;
  std::shared_ptr<InMemorySyncKeyring> keychain_ = std::make_shared<InMemorySyncKeyring>();
  std::shared_ptr<KeyringSyncStore> store_;
  int storesMade_ = 0;
  int transportsMade_ = 0;
  int enginesMade_ = 0;
  bool failStores_ = false;
  // The pages the browser was asked to open, and whether it opens them.
  std::vector<std::string> opened_;
  bool browserOpens_ = true;
  // Changes the factories of the next controller().
  std::function<void(SyncServices&)> adjustServices_;
  std::unique_ptr<test::SyncTestService> service_;
  std::unique_ptr<SyncController> controller_;
};

}  // namespace kivo
