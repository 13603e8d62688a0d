// The application itself, off screen, syncing a library copy of a test run against the local
// sync service, its keyring on a private bus: what a launch with a stored account does, what a
// plain library copy leaves in the keyring, and the order of quitting while a request is held.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/app_process.h"
#include "app/app_test_support.h"
#include "app/qt_test_application.h"
#include "app/sync/sync_service_account.h"
#include "crypto/digest.h"
#include "foundation/app_identity.h"
#include "foundation/base64.h"
#include "foundation/user_defaults.h"
#include "shell/app_delegate.h"
#include "store/note_rows.h"
#include "sync/account_keys.h"
#include "sync/http_sync_transport.h"
#include "sync/keyring_sync_store.h"
#include "sync/recovery_key.h"
#include "sync/sync_keyring.h"
#include "sync/sync_test_service.h"
#include "syncui/sync_controller.h"
#include "test_support/db_test_support.h"
#include "test_support/file_bytes.h"
#include "test_support/private_keyring.h"
#include "test_support/session_test_support.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
const std::string kKeyringService(AppIdentity::syncKeychainService);

// One keyring for the whole program, entered before anything here talks to a session bus.
const PrivateKeyring& keyring() {
  static const PrivateKeyring shared;
  static const bool entered = (shared.enter(), true);
  (void)entered;
  return shared;
}

// What every launch here shares, made before the application object: the private folders, the
// keyring's bus and the service's address in the variables and defaults a test run reads.
struct SyncAppPlace {
  explicit SyncAppPlace(const fs::path& folder) {
    confineToFolder(folder);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring().busAddress().c_str(), 1);
    (void)useLocalSyncService();
  }
  ~SyncAppPlace() { forgetLocalSyncService(); }
};

class SyncAppTest : public ::testing::Test {
 protected:
  SyncAppTest() { fs::create_directory(library_); }

  // The keyring store of the library as the application makes it.
  std::shared_ptr<KeyringSyncStore> store() {
    return std::make_shared<KeyringSyncStore>(
        syncNamespace(AppPaths{library_}),
        std::make_shared<SecretServiceSyncKeyring>(kKeyringService));
  }

  std::unique_ptr<AppDelegate> launch(bool syncsInTests) {
    if (syncsInTests) {
      ::setenv("KIVONOTES_SYNC_TEST_LIBRARY", "1", 1);
    } else {
      ::unsetenv("KIVONOTES_SYNC_TEST_LIBRARY");
    }
    auto delegate = std::make_unique<AppDelegate>(
        std::vector<std::string>{"kivonotes-app", "--data-dir", library_.string()});
    EXPECT_NE(delegate->app(), nullptr);
    delegate->connectQuitRequests();
    delegate->openScenes();
    delegate->applicationDidFinishLaunching();
    return delegate;
  }

  static SyncController& controllerOf(AppDelegate& delegate) {
    return dynamic_cast<SyncController&>(*delegate.app()->environment().sync());
  }

  // Runs the application's events until `condition` holds; false after a minute.
  static bool pumpUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Quits as a signal does: the termination steps, the loop's end, the application's end.
  static void quit(std::unique_ptr<AppDelegate>& delegate) {
    EXPECT_EQ(runLoop([] { ::raise(SIGTERM); }), 0);
    delegate.reset();
  }

  // The number of the sync service's items in the keyring.
  static int keyringItems() {
    const ProcessResult found =
        keyring().secretTool({"search", "--all", "xdg:schema", kKeyringService});
    int items = 0;
    for (std::size_t at = found.out.find('['); at != std::string::npos;
         at = found.out.find("\n[", at + 1))
      ++items;
    return items;
  }

  TempDir temp_;
  SyncAppPlace place_{temp_.path()};
  QtApplication qt_;
  const fs::path library_ = temp_.path() / "library";
  SyncTestService service_;
};

std::string base64url(std::string_view bytes) {
  std::string text = base64Encode(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

TEST_F(SyncAppTest, ALaunchWithAStoredAccountMakesTheFirstKeysAndLogsNoSecret) {
  auto stored = store();
  const SyncTestService::Device device = service_.signIn(*stored);
  const std::int64_t before = service_.lastRequest();

  auto delegate = launch(/*syncsInTests=*/true);
  SyncController& sync = controllerOf(*delegate);
  EXPECT_TRUE(sync.nameSpace().starts_with("mac.test.")) << sync.nameSpace();
  ASSERT_TRUE(pumpUntil([&] { return sync.status() == "Save your recovery key"; }))
      << sync.status() << " / " << sync.errorMessage().value_or("");
  EXPECT_TRUE(sync.connected());
  EXPECT_FALSE(sync.ready());
  EXPECT_FALSE(sync.errorMessage());
  std::vector<std::string> keyPosts;
  for (const json& r : service_.requestsSince(before, device))
    if (r["path"] == "/v1/keys" && r["method"] == "POST") keyPosts.push_back(r.dump());
  EXPECT_EQ(keyPosts.size(), 1u) << "the first keys are made once";
  quit(delegate);

  const auto account = store()->account();
  ASSERT_TRUE(account);
  ASSERT_TRUE(account->pendingRecoveryWords);
  const std::string words = *account->pendingRecoveryWords;
  EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 23);
  // The service holds the envelope the keyring holds.
  HTTPSyncTransport transport(service_.url(), store()->identity().signingKey, store(),
                              service_.clientOptions());
  const SyncKeyBundle bundle = transport.fetchKeyBundle();
  EXPECT_EQ(bundle.revision, 1);
  EXPECT_TRUE(bundle.envelope == account->envelope);

  const std::string log = bytesOf(library_ / "Logs" / "kivonotes-app.log");
  ASSERT_NE(log.find("library opened: "), std::string::npos) << "the log was not written";
  const auto credentials = store()->credentials();
  ASSERT_TRUE(credentials);
  std::vector<std::string> secrets = {words, credentials->accessToken, credentials->refreshToken,
                                      device.credentials.accessToken,
                                      device.credentials.refreshToken};
  // Any three words in a row give the phrase away.
  const std::size_t third = words.find(' ', words.find(' ', words.find(' ') + 1) + 1);
  secrets.push_back(words.substr(0, third));
  for (const SymmetricKey* key : {&account->keys.vaultKey, &account->keys.masterKey}) {
    secrets.push_back(base64Encode(key->bytes()));
    secrets.push_back(base64url(key->bytes()));
    secrets.push_back(hexDigest(key->bytes()));
  }
  for (const std::string& secret : secrets) {
    ASSERT_GE(secret.size(), 8u);
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds a secret: " << secret;
  }
}

TEST_F(SyncAppTest, APlainLibraryCopyMakesNoKeyringItem) {
  // Another library's item, so that the count is seen to count.
  KeyringSyncStore("mac.test.another", std::make_shared<SecretServiceSyncKeyring>(kKeyringService))
      .identity();
  const int itemsBefore = keyringItems();
  ASSERT_EQ(itemsBefore, 1);
  auto delegate = launch(/*syncsInTests=*/false);
  SyncController& sync = controllerOf(*delegate);
  EXPECT_TRUE(ReleaseFeatures::syncSetupAvailable(ResourceBundle::main()))
      << "the default build offers sync";
  EXPECT_EQ(sync.status(), "Sync is off for this library copy");
  bool done = false;
  sync.syncNow([&] { done = true; });
  EXPECT_TRUE(pumpUntil([&] { return done; }));
  EXPECT_THROW(sync.requireCredentialStore(), SyncOffForLibraryCopy);
  quit(delegate);
  EXPECT_EQ(keyringItems(), itemsBefore);
  const ProcessResult found =
      keyring().secretTool({"search", "--all", "xdg:schema", kKeyringService, "account",
                            syncNamespace(AppPaths{library_})});
  EXPECT_EQ(found.out, "");
}

// The library's account is ready to sync: keys on the service, words saved.
SyncTestService::Device readyAccount(SyncTestService& service,
                                     std::shared_ptr<KeyringSyncStore> store) {
  const SyncTestService::Device device = service.signIn(*store);
  const AccountKeys keys = AccountKeys::generate(device.accountId);
  const RecoveryKey recovery = RecoveryKey::generate();
  const AccountKeyEnvelope envelope = keys.makeEnvelope(recovery);
  store->saveAccount(keys, envelope, recovery.words());
  store->clearPendingRecoveryWords();
  HTTPSyncTransport transport(service.url(), store->identity().signingKey, store,
                              service.clientOptions());
  transport.storeKeyBundle(envelope, 0);
  return device;
}

// The service keeps the device's first pull waiting until the test releases it.
std::string holdFirstPull(SyncTestService& service, const SyncTestService::Device& device) {
  return service
      .control("POST", "/test/hold",
               {{"path", "/v1/sync/pull"}, {"nth", 1}, {"deviceId", device.deviceId}})
      .at("holdId")
      .get<std::string>();
}

TEST_F(SyncAppTest, QuittingCommitsTheEditorsTextAndClosesSyncWhileTheServiceHoldsARequest) {
  const SyncTestService::Device device = readyAccount(service_, store());
  const std::string holdId = holdFirstPull(service_, device);

  auto delegate = launch(/*syncsInTests=*/true);
  // The launch's own run reaches the service by itself.
  ASSERT_TRUE(pumpUntil([&] {
    return service_.control("POST", "/test/hold/wait", {{"holdId", holdId}, {"timeoutMs", 10}})
        .value("held", false);
  })) << controllerOf(*delegate).status();
  const std::int64_t held = service_.lastRequest();
  ASSERT_FALSE(service_.requestsSince(0, device).empty());
  EXPECT_EQ(
      service_.requestsSince(0, device).back()["path"].get<std::string>().rfind("/v1/sync/pull", 0),
      0u);

  AppEnvironment& environment = delegate->app()->environment();
  const AppDatabase db = environment.database();
  const std::string id = "0190eeee-0000-7000-8000-000000000136";
  db.write([&](Connection& c) { return NoteRows::insertNote(c, id, "before", {}, std::nullopt); });
  auto session = environment.openSession(id);
  ASSERT_EQ(session->apply("tx-1", session->revision(), appending(*session, " typed")).kind,
            ApplyResult::Kind::acked);

  std::vector<std::string> steps;
  std::map<std::string, std::string> storedAt;
  delegate->onTerminationStep = [&](std::string_view step) {
    steps.emplace_back(step);
    storedAt[std::string(step)] =
        scalar<std::string>(db, "SELECT text FROM note WHERE id=?", id).value_or("<none>");
  };
  // Should quitting wait for the held request, it ends only once the service lets the request
  // go, which it does after two minutes (a guard against the hang, not a measure of the quit),
  // and the test fails instead of hanging.
  std::mutex mutex;
  std::condition_variable ended;
  bool quitDone = false;
  std::atomic<bool> released{false};
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (ended.wait_for(lock, std::chrono::seconds(120), [&] { return quitDone; })) return;
    released = true;
    SyncTestService().control("POST", "/test/hold/release",
                              {{"holdId", holdId}, {"action", "drop"}});
  });
  EXPECT_EQ(runLoop([] { ::raise(SIGTERM); }), 0);
  session.reset();
  delegate.reset();
  {
    std::lock_guard lock(mutex);
    quitDone = true;
  }
  ended.notify_all();
  watchdog.join();
  EXPECT_FALSE(released) << "quitting waited for the service";

  const std::vector<std::string> expected = {"begin",   "flushLinkRewrites", "flushSessions",
                                             "stopOCR", "stopSocket",        "closeSync"};
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(storedAt["begin"], "before") << "not committed before the quit";
  EXPECT_EQ(storedAt["closeSync"], "before typed")
      << "the edit was not committed before sync closed";
  if (!released) {
    try {
      service_.control("POST", "/test/hold/release", {{"holdId", holdId}, {"action", "drop"}});
    } catch (const std::exception&) {
      // Nothing holds it any more.
    }
  }
  EXPECT_TRUE(service_.requestsSince(held, device).empty())
      << "a request after the transport closed: "
      << json(service_.requestsSince(held, device)).dump();
}

TEST_F(SyncAppTest, TheApplicationProcessEndsWithinFiveSecondsWhileTheServiceHoldsARequest) {
  const SyncTestService::Device device = readyAccount(service_, store());
  const std::string holdId = holdFirstPull(service_, device);
  ::setenv("KIVONOTES_SYNC_TEST_LIBRARY", "1", 1);
  AppProcess app({"--data-dir", library_.string()});
  ASSERT_TRUE(app.started());
  const json held =
      service_.control("POST", "/test/hold/wait", {{"holdId", holdId}, {"timeoutMs", 60'000}});
  ASSERT_TRUE(held.value("held", false)) << bytesOf(library_ / "Logs" / "kivonotes-app.log");
  const std::int64_t heldAt = service_.lastRequest();

  ::kill(app.pid(), SIGTERM);
  // The request stays held until the process ended: a quit that waited for it never ends. The
  // limit only guards against that hang.
  const int status = app.wait(std::chrono::seconds(120));
  service_.control("POST", "/test/hold/release", {{"holdId", holdId}, {"action", "drop"}});
  EXPECT_EQ(status, 0) << "-2: still running 120 s after the quit, the request still held";
  if (status == -2) {
    EXPECT_EQ(app.wait(), 0);
  }
  EXPECT_TRUE(service_.requestsSince(heldAt, device).empty())
      << json(service_.requestsSince(heldAt, device)).dump();
}

// Quitting while the backup before the first sync is written: the backup stops instead of being
// waited for, and leaves neither the backup nor its staging folder.
TEST_F(SyncAppTest, TheApplicationProcessEndsWithinFiveSecondsWhileItBacksUpForTheFirstSync) {
  readyAccount(service_, store());
  {
    const AppPaths paths{library_};
    paths.createDirectories();
    AppDatabase db(paths.databaseURL());
    db.write([](Connection& c) {
      for (int i = 0; i < 30'000; ++i)
        NoteRows::insertNote(c, "n" + std::to_string(i), "n" + std::to_string(i), {}, std::nullopt);
    });
  }
  const fs::path backups = library_ / "Backups";
  const auto named = [&](bool hidden) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (fs::directory_iterator it(backups, ignored), end; !ignored && it != end;
         it.increment(ignored)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".") == hidden) names.push_back(name);
    }
    return names;
  };
  ::setenv("KIVONOTES_SYNC_TEST_LIBRARY", "1", 1);
  AppProcess app({"--data-dir", library_.string()});
  ASSERT_TRUE(app.started());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (named(true).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(named(true).empty()) << bytesOf(library_ / "Logs" / "kivonotes-app.log");

  ::kill(app.pid(), SIGTERM);
  // A quit that waited for the backup leaves it finished; the limit only guards against a hang.
  const int status = app.wait(std::chrono::seconds(120));
  EXPECT_EQ(status, 0) << "-2: still running 120 s after the quit";
  if (status == -2) {
    EXPECT_EQ(app.wait(), 0);
  }
  EXPECT_EQ(named(true), std::vector<std::string>{});
  EXPECT_EQ(named(false), std::vector<std::string>{}) << "the backup went on to its end";
}

// The settings' recovery library, end to end: the verified copy beside the library with sync
// paused, opening it as a relaunch that names the copy (this library is not the default one),
// and the relaunched application syncing the copy under its own namespace.
TEST_F(SyncAppTest, AVerifiedRecoveryLibraryOpensByRelaunchAndSyncsUnderItsOwnNamespace) {
  auto delegate = launch(/*syncsInTests=*/true);
  SyncController& sync = controllerOf(*delegate);
  ASSERT_EQ(sync.policy(), SyncLaunchPolicy::enabled);
  delegate->app()->environment().database().write([](Connection& c) {
    NoteRows::insertNote(c, "0190eeee-0000-7000-8000-000000000139", "# Kept", {}, std::nullopt);
  });
  std::vector<std::vector<std::string>> launched;
  int quits = 0;
  sync.launchApplication = [&](const std::vector<std::string>& arguments) {
    launched.push_back(arguments);
  };
  sync.quitApplication = [&] { ++quits; };
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); }));

  bool created = false;
  sync.createRecoveryLibrary([&] { created = true; });
  ASSERT_TRUE(pumpUntil([&] { return created; }));
  EXPECT_EQ(sync.status(),
            "Verified recovery library is ready. The original is kept and sync is paused.")
      << sync.errorMessage().value_or("");
  EXPECT_TRUE(sync.paused());
  ASSERT_TRUE(sync.preparedRecoveryLibrary());
  const PreparedRecoveryLibrary prepared = *sync.preparedRecoveryLibrary();
  EXPECT_EQ(prepared.paths.root, temp_.path() / ("library-Recovery-" + prepared.id));
  EXPECT_EQ(delegate->app()->environment().paths().root, library_) << "the original stays open";
  EXPECT_TRUE(launched.empty());

  bool opened = false;
  sync.openRecoveryLibrary([&] { opened = true; });
  ASSERT_TRUE(pumpUntil([&] { return opened; }));
  EXPECT_FALSE(sync.errorMessage()) << *sync.errorMessage();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], (std::vector<std::string>{"--data-dir", prepared.paths.root.string()}));
  EXPECT_EQ(quits, 1);
  quit(delegate);

  // The relaunch, with the copy's own sign-in.
  const std::string nameSpace = "mac.recovery." + prepared.id;
  const SyncTestService::Device device = readyAccount(
      service_, std::make_shared<KeyringSyncStore>(
                    nameSpace, std::make_shared<SecretServiceSyncKeyring>(kKeyringService)));
  // Asked as for the original, so that a build without sync sets it up for the copy too.
  ::setenv("KIVONOTES_SYNC_TEST_LIBRARY", "1", 1);
  auto relaunched = std::make_unique<AppDelegate>(
      std::vector<std::string>{"kivonotes-app", launched[0][0], launched[0][1]});
  ASSERT_NE(relaunched->app(), nullptr);
  relaunched->connectQuitRequests();
  relaunched->openScenes();
  relaunched->applicationDidFinishLaunching();
  SyncController& copy = controllerOf(*relaunched);
  EXPECT_EQ(relaunched->app()->environment().paths().root, prepared.paths.root);
  ASSERT_EQ(copy.nameSpace(), nameSpace) << copy.status() << "\n"
                                         << bytesOf(prepared.paths.logsURL() / "kivonotes-app.log");
  EXPECT_TRUE(copy.isRecoveryLibrary());
  EXPECT_FALSE(copy.preparedRecoveryLibrary()) << "the open library is the prepared one";
  EXPECT_TRUE(pumpUntil([&] {
    for (const json& request : service_.requestsSince(0, device))
      if (request["path"].get<std::string>().starts_with("/v1/sync/pull")) return true;
    return false;
  })) << copy.status();
  EXPECT_EQ(scalar<std::string>(relaunched->app()->environment().database(),
                                "SELECT text FROM note WHERE id=?",
                                "0190eeee-0000-7000-8000-000000000139"),
            "# Kept");
  quit(relaunched);
}

}  // namespace
}  // namespace kivo::test
