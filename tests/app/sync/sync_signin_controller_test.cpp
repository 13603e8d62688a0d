// How a passkey sign-in that waits for the browser ends without its link: the controller
// closing, the flow expiring, a browser that never opens; on a manual main thread and clock,
// against the local sync service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/sync/sync_controller_fixture.h"
#include "app/sync/sync_service_account.h"
#include "http/https_client.h"
#include "sync/http_sync_transport.h"
#include "sync/keyring_sync_store.h"
#include "syncui/sync_controller.h"
#include "syncui/sync_settings_texts.h"
#include "syncwire/sync_service_limits.h"
#include "syncwire/sync_wire.h"

namespace kivo {
namespace {

class SyncSignInControllerTest : public SyncControllerTest {
 protected:
  // Starts "Sign In with a Passkey" for a device the service knows as one of an account's, and
  // runs until it waits for the browser.
  void startSignIn(bool& done) {
    // The service's flows end by its own clock.
    clock_.setWallTime(std::chrono::system_clock::now());
    SyncController& sync = controller();
    const std::string accountId =
        service().control("POST", "/test/accounts")["accountId"].get<std::string>();
    service().control(
        "POST", "/test/sign-in-as",
        {{"deviceId", sync.requireCredentialStore()->identity().id}, {"accountId", accountId}});
    sync.signIn(false, "", [&] { done = true; });
    waitFor([&] { return !opened_.empty() || done; });
    ASSERT_FALSE(done) << sync.status() << " / " << sync.errorMessage().value_or("");
    EXPECT_EQ(sync.status(), "Waiting for passkey authentication");
    EXPECT_TRUE(sync.busy());
    EXPECT_TRUE(sync.hasEnrollment());
  }
  // Where the opened sign-in page sends a browser without script: its sign-in link.
  std::optional<std::string> signInLink() {
    HttpsClient browser(service().clientOptions());
    HttpsRequest page;
    page.url = opened_.front() + "&auto=1";
    page.method = "GET";
    page.maxResponseBytes = 1 << 20;
    return browser.perform(page).header("Location");
  }
  // Closing looks every 10 ms until the sign-in has ended.
  void closing(const std::function<bool()>& condition) {
    waitFor([&] {
      clock_.advance(std::chrono::milliseconds(10));
      return condition();
    });
  }
};

TEST_F(SyncSignInControllerTest, ClosingWhileTheBrowserIsOpenCancelsTheSignIn) {
  bool done = false;
  startSignIn(done);
  bool closed = false;
  live().close([&] { closed = true; });
  closing([&] { return closed && done; });
  EXPECT_FALSE(live().busy());
  EXPECT_EQ(live().status(), "Sync cancelled");
  EXPECT_FALSE(live().errorMessage());
  EXPECT_FALSE(live().hasEnrollment());
  EXPECT_FALSE(live().web()->activeID());
  EXPECT_FALSE(store_->credentials());
}

TEST_F(SyncSignInControllerTest, APageLeftOpenEndsWithItsFlow) {
  bool done = false;
  startSignIn(done);
  // The service's flows end a while after they begin: just before, the page is still open.
  clock_.advance(std::chrono::milliseconds(SyncServiceLimits::flowMilliseconds - 1'000));
  runUntilIdle();
  EXPECT_FALSE(done);
  EXPECT_TRUE(live().web()->activeID());
  // Its end lies as far after the flow's life as the service made the flow after the test began.
  waitFor([&] {
    clock_.advance(std::chrono::seconds(1));
    return done;
  });
  EXPECT_EQ(live().errorMessage(),
            WebAuthenticationError(WebAuthenticationError::Kind::expired).what());
  EXPECT_FALSE(live().busy());
  EXPECT_FALSE(live().hasEnrollment()) << "the failed sign-in's enrollment stayed open";
  EXPECT_FALSE(live().web()->activeID());
  // The next sign-in starts afresh.
  opened_.clear();
  bool again = false;
  live().signIn(false, "", [&] { again = true; });
  waitFor([&] { return !opened_.empty() || again; });
  EXPECT_FALSE(again);
  EXPECT_TRUE(live().web()->activeID());
  bool closed = false;
  live().close([&] { closed = true; });
  closing([&] { return closed && again; });
}

// A browser whose link never comes back (no application takes "morvelin:" links): after a
// minute the tab says so, and the word goes when the sign-in ends.
TEST_F(SyncSignInControllerTest, ALinkThatDoesNotComeBackForAMinuteIsSaid) {
  bool done = false;
  startSignIn(done);
  clock_.advance(std::chrono::seconds(59));
  runUntilIdle();
  EXPECT_FALSE(live().signInLinkLate());
  clock_.advance(std::chrono::seconds(1));
  runUntilIdle();
  EXPECT_TRUE(live().signInLinkLate());
  EXPECT_TRUE(live().signingIn());
  live().cancelSignIn();
  waitFor([&] { return done; });
  EXPECT_FALSE(live().signInLinkLate());
  EXPECT_FALSE(live().signingIn());
}

TEST_F(SyncSignInControllerTest, ABrowserThatDoesNotOpenShowsThePageUntilCancelled) {
  browserOpens_ = false;
  bool done = false;
  SyncController& sync = controller();
  const std::string accountId =
      service().control("POST", "/test/accounts")["accountId"].get<std::string>();
  service().control(
      "POST", "/test/sign-in-as",
      {{"deviceId", sync.requireCredentialStore()->identity().id}, {"accountId", accountId}});
  sync.signIn(false, "", [&] { done = true; });
  waitFor([&] { return sync.signInPageToOpen().has_value(); });
  EXPECT_EQ(opened_.size(), 1u);
  EXPECT_EQ(sync.signInPageToOpen(), opened_.at(0));
  EXPECT_TRUE(sync.signingIn());
  EXPECT_FALSE(done);
  sync.cancelSignIn();
  waitFor([&] { return done; });
  EXPECT_FALSE(sync.signingIn());
  EXPECT_FALSE(sync.signInPageToOpen());
  EXPECT_FALSE(sync.errorMessage()) << "a cancelled sign-in is no failure";
  EXPECT_FALSE(sync.hasEnrollment());
  EXPECT_FALSE(store_->credentials());
}

TEST_F(SyncSignInControllerTest, ALocalOnlyLibraryNeitherSignsInNorChecksWords) {
  SyncController& sync = controller(SyncLaunchPolicy::localOnly);
  bool signedIn = false, recovered = false;
  sync.signIn(true, "code", [&] { signedIn = true; });
  sync.recover("too few words", [&] { recovered = true; });
  EXPECT_TRUE(signedIn);
  EXPECT_TRUE(recovered);
  EXPECT_FALSE(sync.errorMessage());
  EXPECT_EQ(sync.status(), "Sync is off for this library copy");
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(storesMade_, 0) << "the keyring was touched";
}

// ---- the first words, the devices without a sign-in

TEST_F(SyncSignInControllerTest, ContinuingWithTheFirstWordsForgetsThemAndSyncs) {
  controller();
  signIn();
  act([this] {
    live().connect();
    live().refreshAccountState();
  });
  ASSERT_EQ(live().status(), "Save your recovery key");
  ASSERT_TRUE(store_->account()->pendingRecoveryWords);
  bool done = false;
  live().continueToSync([&] { done = true; });
  waitFor([&] { return done; });
  EXPECT_FALSE(live().errorMessage()) << live().status();
  EXPECT_FALSE(store_->account()->pendingRecoveryWords);
  EXPECT_FALSE(live().recoveryWords());
  EXPECT_TRUE(live().ready());
  EXPECT_TRUE(live().lastSync()) << "no pass followed";
}

TEST_F(SyncSignInControllerTest, DeviceOperationsWithoutASignInSendNothing) {
  SyncController& sync = controller();
  bool done = false;
  sync.refreshDevices([&] { done = true; });
  waitFor([&] { return done; });
  EXPECT_FALSE(sync.errorMessage());
  EXPECT_EQ(transportsMade_, 0);
  struct Case {
    const char* name;
    std::function<void(std::function<void()>)> operation;
  } cases[] = {
      {"saving the name", [&](auto finish) { sync.saveDeviceName(finish); }},
      {"removing a device",
       [&](auto finish) { sync.removeDevice("0190eeee-0000-7000-8000-000000000001", finish); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    done = false;
    c.operation([&] { done = true; });
    waitFor([&] { return done; });
    EXPECT_EQ(sync.errorMessage(), "Sign in again with your passkey to reconnect this device.");
    EXPECT_EQ(transportsMade_, 0);
  }
}

// ---- creating the account

TEST_F(SyncSignInControllerTest, CreatingTheAccountWithTheSetupCodeGivesItsFirstKeysAndWords) {
  clock_.setWallTime(std::chrono::system_clock::now());
  const char* dir = std::getenv("KIVO_SYNC_SERVICE_DIR");
  ASSERT_NE(dir, nullptr);
  std::ifstream ready(std::filesystem::path(dir) / "service.json");
  const std::string setupCode =
      nlohmann::json::parse(ready).at("provisioningToken").get<std::string>();
  SyncController& sync = controller();
  bool done = false;
  sync.signIn(true, setupCode, [&] { done = true; });
  waitFor([&] { return !opened_.empty() || done; });
  ASSERT_FALSE(done) << sync.status() << " / " << sync.errorMessage().value_or("");
  // The page as a browser without script sees it: a redirect to the sign-in link.
  const auto link = signInLink();
  ASSERT_TRUE(link);
  EXPECT_TRUE(sync.receiveSignInCallback(*link));
  waitFor([&] { return done; });
  EXPECT_FALSE(sync.errorMessage()) << sync.status();
  EXPECT_EQ(sync.status(), "Save your recovery key");
  ASSERT_TRUE(store_->credentials());
  ASSERT_TRUE(store_->account());
  EXPECT_EQ(store_->account()->keys.accountID, store_->credentials()->accountId);
  EXPECT_TRUE(store_->account()->pendingRecoveryWords);
  // The link is spent with its exchange: handed in again, nothing waits for it.
  EXPECT_FALSE(sync.receiveSignInCallback(*link));
}

// ---- a computer the account removed

// It signs in again as a new computer of the account, whose keys come by pairing as any new
// one's; one that learns of its removal only from the sign-in is told so and why.
TEST_F(SyncSignInControllerTest, AComputerTheAccountRemovedSignsInAgainAsANewOne) {
  clock_.setWallTime(std::chrono::system_clock::now());
  SyncController& sync = controller();
  const test::SyncTestService::Device mine = readyAccount();
  const std::string removedId = store_->identity().id;
  // Another computer of the account removes this one.
  auto other = std::make_shared<KeyringSyncStore>("other", keychain_);
  const SyncDeviceIdentity otherIdentity = other->identity();
  test::joinAccount(service(), *other, mine.accountId);
  const AccountKeys keys = store_->account()->keys;
  const auto removeFromOther = [&](const std::string& deviceId) {
    HTTPSyncTransport transport(service().url(), otherIdentity.signingKey, other,
                                service().clientOptions());
    transport.certifyDevice(keys);
    transport.revokeDevice(deviceId, keys);
  };
  removeFromOther(removedId);
  bool done = false;
  sync.refreshDevices([&] { done = true; });
  waitFor([&] { return done; });
  ASSERT_EQ(sync.errorMessage(), std::string(sync_settings_texts::kRemovedFromAccount));

  // The passkey page, as a browser without script sees it: its redirect to the link.
  const auto passkeyPage = [&](const std::string& deviceId) {
    service().control("POST", "/test/sign-in-as",
                      {{"deviceId", deviceId}, {"accountId", mine.accountId}});
    done = false;
    opened_.clear();
    live().signIn(false, "", [&] { done = true; });
    waitFor([&] { return !opened_.empty() || done; });
    if (done) return;
    const auto link = signInLink();
    ASSERT_TRUE(link);
    EXPECT_TRUE(live().receiveSignInCallback(*link));
    waitFor([&] { return done; });
  };
  // Known removed: the sign-in is a new computer's at once. (The test service knows the new
  // identity's passkey only once the test names it: this first try finds no account.)
  done = false;
  sync.signIn(false, "", [&] { done = true; });
  waitFor([&] { return done; });
  const std::string renewed = store_->identity().id;
  EXPECT_NE(renewed, removedId);
  EXPECT_FALSE(store_->account()) << "the removed computer's keys come again by pairing";
  passkeyPage(renewed);
  EXPECT_FALSE(sync.errorMessage() &&
               *sync.errorMessage() == sync_settings_texts::kRejoinAsNewComputer);
  ASSERT_TRUE(store_->credentials());
  EXPECT_EQ(store_->credentials()->accountId, mine.accountId);
  EXPECT_EQ(store_->credentials()->deviceId, renewed);
  EXPECT_TRUE(sync.needsRecovery()) << sync.status() << " / " << sync.errorMessage().value_or("");

  // Removed again, and told so only by the sign-in: the words say why, and the next sign-in is
  // a new computer's.
  removeFromOther(renewed);
  SyncController& again = controller();
  passkeyPage(renewed);
  EXPECT_EQ(again.errorMessage(), std::string(sync_settings_texts::kRejoinAsNewComputer));
  const std::string third = store_->identity().id;
  EXPECT_NE(third, renewed);
  passkeyPage(third);
  EXPECT_EQ(store_->credentials()->deviceId, third);
  EXPECT_EQ(store_->credentials()->accountId, mine.accountId);
}

}  // namespace
}  // namespace kivo
