// The application itself, off screen, joining an account of the local sync service: a passkey
// sign-in through the user's browser and back through the desktop entry, recovery with the 24
// words on a fresh library, a new recovery key, and naming and removing devices. The keyring
// runs on a private bus, which also carries the application's own bus name.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_support.h"
#include "app/qt_test_application.h"
#include "app/sync/sync_service_account.h"
#include "app/sync/test_browser.h"
#include "foundation/app_identity.h"
#include "foundation/user_defaults.h"
#include "shell/app_delegate.h"
#include "shell/application_bus.h"
#include "store/note_rows.h"
#include "sync/account_key_error.h"
#include "sync/account_keys.h"
#include "sync/http_sync_transport.h"
#include "sync/keyring_sync_store.h"
#include "sync/recovery_key.h"
#include "sync/sync_keyring.h"
#include "sync/sync_test_service.h"
#include "syncui/sync_controller.h"
#include "syncui/sync_settings_texts.h"
#include "syncwire/sync_wire.h"
#include "test_support/db_test_support.h"
#include "test_support/file_bytes.h"
#include "test_support/private_keyring.h"
#include "test_support/run_process.h"

// The environment is read here at the moment of use, so children started by Spawned and runProcess
// see whatever the fixture has set with setenv by then.
extern char** environ;

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
const std::string kKeyringService(AppIdentity::syncKeychainService);
constexpr const char* kWaiting = "Waiting for passkey authentication";
constexpr const char* kCheckWords = "Check all 24 recovery words and their order.";

// Both statics are set up on the first call and shared by the tests of this process. Their order
// matters: the keyring has to exist before it can be entered.
const PrivateKeyring& keyring() {
  static const PrivateKeyring shared;
  // The comma expression runs enter() for its effect and gives the static a value, so entering
  // happens once however often keyring() is called.
  static const bool entered = (shared.enter(), true);
  (void)entered;
  return shared;
}

// A program started beside the application, whose end the test waits for while the
// application's events run.
class Spawned {
 public:
  explicit Spawned(const std::vector<std::string>& args) {
    // posix_spawnp takes writable char pointers, so the arguments are copied. The pointers in argv
    // lead into these strings, which must not be changed or resized before the call.
    std::vector<std::string> store = args;
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed start leaves pid_ at -1. The other methods test for that, because kill and waitpid
    // read -1 as "every process" and "any child".
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  // Kills a child that is still running when a test leaves early, then waits so that no zombie
  // stays. A child already collected is left alone, since the system may have given its number to
  // another process.
  ~Spawned() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Polls without blocking: with WNOHANG, waitpid answers 0 while the child runs, so the
  // application's events can go on between calls. The end is remembered because a child can be
  // collected just once.
  bool ended() {
    if (pid_ <= 0) return true;
    if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }
  // Ask after ended() has collected the child. An exit with code 3 gives 3, and a death by signal
  // gives -1.
  int status() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

class SyncSignInTest : public ::testing::Test {
 protected:
  // The order counts. The bus address is set after confineToFolder, so it holds whatever that call
  // did to the environment, and the service's address and certificate authority are in place
  // before the Qt application is made. A missing service directory throws here and fails the test.
  SyncSignInTest() {
    (void)keyring();
    confineToFolder(temp_.path());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring().busAddress().c_str(), 1);
    ready_ = useLocalSyncService();
    qt_ = std::make_unique<QtApplication>();
  }
  ~SyncSignInTest() override {
    // The application object goes first, while the environment it was made in still stands.
    qt_.reset();
    forgetLocalSyncService();
    ::unsetenv("WAYLAND_DISPLAY");
  }


  // The application on `library`, syncing as the regular library does.
  std::unique_ptr<AppDelegate> launch(const fs::path& library) {
    ::setenv("KIVONOTES_SYNC_TEST_LIBRARY", "1", 1);
    // The variable above has to be set before the delegate is made. The calls below then follow in
    // the order of a start: quit requests, scenes, end of launching.
    auto delegate = std::make_unique<AppDelegate>(
        std::vector<std::string>{"kivonotes-app", "--data-dir", library.string()});
    // An ASSERT cannot stand here, because it returns without a value and this function returns
    // the delegate.
    EXPECT_NE(delegate->app(), nullptr);
    delegate->connectQuitRequests();
    delegate->openScenes();
    delegate->applicationDidFinishLaunching();
    return delegate;
  }
  static SyncController& controllerOf(AppDelegate& delegate) {
    // The cast to a reference throws std::bad_cast if the environment holds some other kind of
    // sync object, so a wrong setup ends the test here.
    return dynamic_cast<SyncController&>(*delegate.app()->environment().sync());
  }
  // Runs the application's events on this thread until the condition holds, and answers false once
  // the limit has passed. The condition is looked at first, so one that already holds returns
  // without running any event.
  static bool pumpUntil(const std::function<bool()>& condition,
                        std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // This handles what is pending, for up to 20 ms, and does not wait for new events. The short
      // sleep after it keeps the loop from using a whole processor.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Runs one user operation to its end.
  static void act(const std::function<void(std::function<void()>)>& operation) {
    bool done = false;
    operation([&] { done = true; });
    // The operation may finish before it returns or during later events; both end the wait. On a
    // timeout the ASSERT leaves this function and marks the test failed, but the calling test goes
    // on with its next line.
    ASSERT_TRUE(pumpUntil([&] { return done; }));
  }
  static void quit(std::unique_ptr<AppDelegate>& delegate) {
    // The signal is raised from inside the running loop, so the application ends by the route that
    // launch connected, and the loop must answer 0. The delegate is destroyed afterwards, which
    // lets a test start another one.
    EXPECT_EQ(runLoop([] { ::raise(SIGTERM); }), 0);
    delegate.reset();
  }
  static std::string describe(SyncController& sync) {
    return sync.status() + " / " + sync.errorMessage().value_or("");
  }

  // A device of an account whose keys are on the service and whose words were saved, and
  // those words.
  std::pair<SyncTestService::Device, std::string> readyAccount(KeyringSyncStore& store) {
    // Joining comes first, because storing the key bundle goes through a transport that works with
    // the credentials joinAccount saved. The words are handed back since the store is given none
    // to keep.
    SyncTestService::Device device = joinAccount(service_, store);
    std::string words = storeFirstKeys(service_, store, device.accountId).words;
    return {std::move(device), std::move(words)};
  }
  // Describes a device that may not have joined an account yet: the account and credentials stay
  // empty, and the id and signing key come from the store's identity.
  static SyncTestService::Device deviceOf(KeyringSyncStore& store) {
    const SyncDeviceIdentity identity = store.identity();
    return {"", identity.id, identity.signingKey, {}};
  }

  // Members are destroyed in reverse order, so the folder outlives everything declared below it.
  TempDir temp_;
  json ready_;
  std::unique_ptr<QtApplication> qt_;
  // As a member it is constructed before the constructor's body runs, hence before the environment
  // is confined to the folder.
  SyncTestService service_;
};

// ---- passkey sign-in through the browser

std::string firstLine(const fs::path& file) {
  std::string text = bytesOf(file);
  // Without a line break find gives npos and the whole text is returned; an empty file gives an
  // empty string.
  return text.substr(0, text.find('\n'));
}

TEST_F(SyncSignInTest, APasskeySignInGoesThroughTheBrowserAndComesBackThroughTheDesktopEntry) {
  const fs::path library = temp_.path() / "library";
  fs::create_directories(library);
  const TestBrowser browser(temp_.path(), ready_.at("caFile").get<std::string>(), library,
                            KIVO_APP_BINARY, std::getenv("XDG_DATA_HOME"),
                            std::getenv("XDG_CONFIG_HOME"));
  ::setenv("WAYLAND_DISPLAY", TestBrowser::kNoDisplay, 1);
  // Checks the ground the test stands on: both schemes must lead to the test's own desktop
  // entries, or the sign-in page and its link would go to other programs.
  for (const auto& [scheme, entry] : {std::pair{"https", "kivotestbrowser.desktop"},
                                      std::pair{"morvelin", "kivotestnotes.desktop"}}) {
    ProcessOptions options;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      // The split is at the first equals sign, so "A=b=c" becomes A with the value "b=c".
      const std::size_t equals = text.find('=');
      if (equals != std::string::npos)
        options.environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    const ProcessResult query =
        runProcess("/usr/bin/xdg-mime",
                   {"query", "default", std::string("x-scheme-handler/") + scheme}, options);
    ASSERT_EQ(query.out, std::string(entry) + "\n") << "the test home's handlers are not set";
  }
  // The account this device's passkey belongs to.
  const std::string nameSpace = syncNamespace(AppPaths{library});
  // The test opens the same keyring namespace as the application will, so the device id named to
  // the service below is the one that signs in. The check of sync.nameSpace() further down holds
  // the two together.
  auto store = keyringStoreOf(nameSpace);
  const std::string accountId =
      service_.control("POST", "/test/accounts")["accountId"].get<std::string>();
  service_.control("POST", "/test/sign-in-as",
                   {{"deviceId", store->identity().id}, {"accountId", accountId}});

  auto delegate = launch(library);
  ApplicationBus bus;
  // Serving the bus name is what brings a link back: the URIs it receives are passed to the
  // running delegate, as the desktop entry's program hands them over.
  ASSERT_TRUE(bus.serve(
      delegate->app()->environment().paths().root,
      [&](const std::vector<std::string>& uris) { delegate->openURLs(uris); }, [] {}));
  SyncController& sync = controllerOf(*delegate);
  ASSERT_EQ(sync.nameSpace(), nameSpace);

  bool signedIn = false;
  sync.signIn(false, "not sent", [&] { signedIn = true; });
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(browser.opened()); })) << describe(sync);
  EXPECT_EQ(sync.status(), kWaiting);
  const std::string page = firstLine(browser.opened());
  EXPECT_TRUE(page.starts_with(ready_.at("url").get<std::string>() + "/auth?flow=")) << page;
  ASSERT_TRUE(sync.web() && sync.web()->activeID());

  // A second sign-in while one waits ends at once and changes nothing.
  bool second = false;
  sync.signIn(true, "", [&] { second = true; });
  // Checked without running events: the refused call must invoke its callback before it returns.
  EXPECT_TRUE(second);
  EXPECT_EQ(sync.status(), kWaiting);

  // A link of another flow, through the desktop entry as well, is dropped; the wait goes on.
  const fs::path log = delegate->app()->environment().paths().logsURL() / "kivonotes-app.log";
  Spawned stray({"xdg-open", "morvelin://sync-auth?flow=another-flow&code=stray"});
  ASSERT_TRUE(pumpUntil([&] { return stray.ended(); }));
  EXPECT_EQ(stray.status(), 0);
  // The end of xdg-open does not show that the link has arrived. The log line does, so the checks
  // after it really look at the state after the drop.
  ASSERT_TRUE(pumpUntil([&] {
    return bytesOf(log).find("a sign-in link was dropped") != std::string::npos;
  })) << "the stray link never reached the application";
  EXPECT_FALSE(signedIn);
  EXPECT_EQ(sync.status(), kWaiting);
  EXPECT_TRUE(sync.web()->activeID());

  // The browser has held the page until now, which kept the first sign-in waiting through the
  // checks above.
  browser.letGo();
  ASSERT_TRUE(pumpUntil([&] { return signedIn; })) << describe(sync);
  EXPECT_FALSE(sync.errorMessage()) << describe(sync);
  // A new account's keys are made at once, and its words wait to be saved.
  EXPECT_EQ(sync.status(), "Save your recovery key");
  EXPECT_TRUE(sync.connected());
  EXPECT_FALSE(sync.hasEnrollment());
  EXPECT_FALSE(sync.web()->activeID());
  const std::string link = firstLine(browser.followed());
  EXPECT_TRUE(link.starts_with("morvelin://sync-auth?flow=")) << link;
  quit(delegate);

  // Read by a separate program after the application has quit, so the session must really be in
  // the keyring and not just in the controller's memory.
  const ProcessResult item =
      keyring().secretTool({"lookup", "xdg:schema", kKeyringService, "account", nameSpace});
  EXPECT_NE(item.out.find("\"accountId\""), std::string::npos) << item.out << item.err;
  EXPECT_EQ(keyringStoreOf(nameSpace)->credentials()->accountId, accountId);
  // The one-time code never reaches the log.
  const std::string code = link.substr(link.find("code=") + 5);
  // A very short code could turn up in the log by chance; with 20 characters or more, its absence
  // means something.
  ASSERT_GE(code.size(), 20u);
  EXPECT_EQ(bytesOf(log).find(code), std::string::npos);
}

// ---- recovery with the words

TEST_F(SyncSignInTest, AFreshLibraryRecoversTheAccountWithItsWordsAndPullsTheOtherLibrarysNotes) {
  const fs::path first = temp_.path() / "first";
  const fs::path fresh = temp_.path() / "fresh";
  fs::create_directories(first);
  fs::create_directories(fresh);
  // Each library has a namespace of its own in the shared keyring, so the two act as two devices
  // of one account.
  auto firstStore = keyringStoreOf(first);
  const auto ready = readyAccount(*firstStore);
  const SyncTestService::Device& device = ready.first;
  const std::string& words = ready.second;
  const std::string noteId = "0190eeee-0000-7000-8000-000000000423";
  {
    auto delegate = launch(first);
    SyncController& sync = controllerOf(*delegate);
    ASSERT_TRUE(pumpUntil([&] { return sync.ready() && !sync.busy(); })) << describe(sync);
    const AppDatabase db = delegate->app()->environment().database();
    db.write([&](Connection& c) {
      // The note is written straight to the database, so the pass started by syncNow has to find
      // it there.
      return NoteRows::insertNote(c, noteId, "# From the first library", {}, std::nullopt);
    });
    act([&](auto done) { sync.syncNow(done); });
    ASSERT_EQ(sync.status(), "All notes are up to date") << describe(sync);
    quit(delegate);
  }

  auto delegate = launch(fresh);
  SyncController& sync = controllerOf(*delegate);
  auto freshStore = keyringStoreOf(fresh);
  const SyncTestService::Device freshDevice = deviceOf(*freshStore);
  // Taken after the launch, so requests made while starting are not counted against the refused
  // words.
  const std::int64_t before = service_.lastRequest();
  std::istringstream split(words);
  std::vector<std::string> list{std::istream_iterator<std::string>(split), {}};
  ASSERT_EQ(list.size(), 24u);
  // One list of 23 words and one of 25, the second made by repeating the first word at the end.
  const std::string fewer = words.substr(0, words.rfind(' '));
  const std::string more = words + " " + list.front();
  for (const std::string& typed : {fewer, more}) {
    bool done = false;
    // Called without act on purpose: the count is checked before the call returns, so done must be
    // true with no events run.
    sync.recover(typed, [&] { done = true; });
    EXPECT_TRUE(done) << "the words were not checked before anything else";
    EXPECT_EQ(sync.errorMessage(), kCheckWords);
    EXPECT_FALSE(sync.busy());
  }
  EXPECT_TRUE(service_.requestsSince(before, freshDevice).empty())
      << json(service_.requestsSince(before, freshDevice)).dump();
  EXPECT_FALSE(freshStore->credentials());

  // The fresh library has no session yet, so this recovery has to join the account as well as open
  // its keys. The service must know beforehand which account the device belongs to.
  service_.control("POST", "/test/sign-in-as",
                   {{"deviceId", freshDevice.deviceId}, {"accountId", device.accountId}});
  // Typed loosely, as a person might.
  std::string loose = words;
  std::replace(loose.begin(), loose.end(), ' ', '\n');
  // The words now stand one to a line, with two spaces before them and one after, and must still
  // be read as the same 24.
  act([&](auto done) { sync.recover("  " + loose + " ", done); });
  EXPECT_FALSE(sync.errorMessage()) << describe(sync);
  EXPECT_TRUE(sync.ready()) << describe(sync);
  EXPECT_FALSE(sync.hasEnrollment());
  const auto account = freshStore->account();
  ASSERT_TRUE(account);
  EXPECT_EQ(account->keys.accountID, device.accountId);
  // The same vault key shows that the account's existing keys were opened and no new ones made.
  EXPECT_TRUE(account->keys.vaultKey == firstStore->account()->keys.vaultKey);
  EXPECT_FALSE(account->pendingRecoveryWords);
  EXPECT_EQ(freshStore->credentials()->accountId, device.accountId);
  const AppDatabase db = delegate->app()->environment().database();
  // No syncNow was called on this library, so the note must have come with the recovery itself.
  EXPECT_EQ(scalar<std::string>(db, "SELECT text FROM note WHERE id=?", noteId),
            "# From the first library")
      << describe(sync);
  quit(delegate);
}

TEST_F(SyncSignInTest, WordsOfAnotherAccountUnlockNothingAndStoreNothing) {
  const fs::path library = temp_.path() / "library";
  fs::create_directories(library);
  auto store = keyringStoreOf(library);
  // Signed in, without the keys: the words open the service's envelope.
  const SyncTestService::Device device = joinAccount(service_, *store);
  const AccountKeys keys = AccountKeys::generate(device.accountId);
  const RecoveryKey recovery = RecoveryKey::generate();
  // The keys go to the service only as an envelope and are not saved in the store. That leaves the
  // device signed in but locked, which is the state needsRecovery waits for below.
  transportOf(service_, *store).storeKeyBundle(keys.makeEnvelope(recovery), 0);

  auto delegate = launch(library);
  SyncController& sync = controllerOf(*delegate);
  ASSERT_TRUE(pumpUntil([&] { return sync.needsRecovery() && !sync.busy(); })) << describe(sync);
  // Freshly generated words are well formed, so they pass the check of count and order and fail
  // later, at the envelope. That is why the message differs from kCheckWords.
  act([&](auto done) { sync.recover(RecoveryKey::generate().words(), done); });
  EXPECT_EQ(sync.errorMessage(),
            "That recovery key does not unlock this account. Check all 24 words.");
  EXPECT_FALSE(store->account());

  // The same controller must take the right words after a failed try, without a restart.
  act([&](auto done) { sync.recover(recovery.words(), done); });
  EXPECT_FALSE(sync.errorMessage()) << describe(sync);
  ASSERT_TRUE(store->account());
  EXPECT_TRUE(store->account()->keys.vaultKey == keys.vaultKey);
  EXPECT_TRUE(sync.ready()) << describe(sync);
  quit(delegate);
}

// ---- a new recovery key

TEST_F(SyncSignInTest, ANewRecoveryKeyWaitsInTheKeyringUntilConfirmedThenReplacesTheOldOne) {
  const fs::path library = temp_.path() / "library";
  fs::create_directories(library);
  auto store = keyringStoreOf(library);
  const auto ready = readyAccount(*store);
  const SyncTestService::Device& device = ready.first;
  const std::string& oldWords = ready.second;
  const std::string notice = syncNamespace(AppPaths{library}) + ".recoveryNotice";
  // A notice left from before is planted under this library's own key, so the test can see that
  // confirming the new recovery key clears it.
  UserDefaults::standard().set(notice, std::string(sync_settings_texts::kReplacedNotice));

  auto delegate = launch(library);
  SyncController& sync = controllerOf(*delegate);
  ASSERT_TRUE(pumpUntil([&] { return sync.ready() && !sync.busy(); })) << describe(sync);
  act([&](auto done) { sync.replaceRecoveryKey(done); });
  EXPECT_EQ(sync.status(), "Save your new recovery key before activating it") << describe(sync);
  EXPECT_FALSE(sync.ready());
  // Kept in a variable because the store's rotation is gone after confirmation, while the checks
  // at the end still need its envelope and words.
  const auto rotation = store->rotation();
  ASSERT_TRUE(rotation);
  EXPECT_FALSE(rotation->confirmed);
  // Until confirmed, the service keeps the old envelope.
  EXPECT_TRUE(transportOf(service_, *store).fetchKeyBundle().envelope == rotation->previousEnvelope);

  const std::int64_t before = service_.lastRequest();
  act([&](auto done) { sync.continueToSync(done); });
  EXPECT_FALSE(sync.errorMessage()) << describe(sync);
  EXPECT_TRUE(sync.ready()) << describe(sync);
  EXPECT_FALSE(sync.recoveryNotice());
  EXPECT_FALSE(sync.recoveryWords());
  int keyPosts = 0;
  for (const json& r : service_.requestsSince(before, device))
    if (r["path"] == "/v1/keys" && r["method"] == "POST") ++keyPosts;
  // Confirming must replace the envelope with a single request, neither skipped nor sent twice.
  EXPECT_EQ(keyPosts, 1);
  quit(delegate);

  EXPECT_FALSE(UserDefaults::standard().string(notice));
  EXPECT_FALSE(store->rotation());
  const SyncKeyBundle bundle = transportOf(service_, *store).fetchKeyBundle();
  EXPECT_TRUE(bundle.envelope == rotation->envelope);
  EXPECT_TRUE(store->account()->envelope == rotation->envelope);
  // The new words open the same vault key as before: the rotation changes the envelope around the
  // keys, not the keys the notes depend on. The old words must then fail on the new envelope.
  EXPECT_TRUE(AccountKeys::openEnvelope(bundle.envelope, RecoveryKey::fromWords(rotation->words))
                  .vaultKey == store->account()->keys.vaultKey);
  EXPECT_THROW(AccountKeys::openEnvelope(bundle.envelope, RecoveryKey::fromWords(oldWords)),
               AccountKeyError);
}

// ---- devices

TEST_F(SyncSignInTest, ARenamedDeviceShowsItsNameElsewhereAndARemovedOneIsRefused) {
  const fs::path desk = temp_.path() / "desk";
  const fs::path laptop = temp_.path() / "laptop";
  fs::create_directories(desk);
  fs::create_directories(laptop);
  auto deskStore = keyringStoreOf(desk);
  const SyncTestService::Device deskDevice = readyAccount(*deskStore).first;
  auto laptopStore = keyringStoreOf(laptop);
  const SyncTestService::Device laptopDevice = joinAccount(service_, *laptopStore, deskDevice.accountId);
  const auto account = deskStore->account();
  // The keys are copied directly into the laptop's store in place of a pairing, so it is ready as
  // soon as it starts.
  laptopStore->saveAccount(account->keys, account->envelope, std::nullopt);

  {
    auto delegate = launch(desk);
    SyncController& sync = controllerOf(*delegate);
    ASSERT_TRUE(pumpUntil([&] { return sync.ready() && !sync.busy(); })) << describe(sync);
    for (const char* blank : {"   ", ""}) {
      // Setting the name does not judge it; the refusal comes from saveDeviceName. Both a name of
      // spaces and an empty one must leave an error.
      sync.setDeviceName(blank);
      act([&](auto done) { sync.saveDeviceName(done); });
      EXPECT_TRUE(sync.errorMessage()) << "a blank name was saved";
    }
    sync.setDeviceName("  Desk in the attic \n");
    act([&](auto done) { sync.saveDeviceName(done); });
    EXPECT_FALSE(sync.errorMessage()) << describe(sync);
    // Outer blanks and the line break are trimmed, while the spaces between the words stay.
    EXPECT_EQ(sync.deviceName(), "Desk in the attic");
    quit(delegate);
  }

  auto delegate = launch(laptop);
  SyncController& sync = controllerOf(*delegate);
  // Being ready does not mean the device list has arrived, so the wait also asks for both rows.
  ASSERT_TRUE(pumpUntil([&] { return sync.ready() && !sync.busy() && sync.devices().size() == 2; }))
      << describe(sync);
  // Looks the row up afresh on each call and returns a copy, so the result stays valid when the
  // list is replaced after a removal.
  const auto named = [&](const std::string& id) -> std::optional<SyncController::Device> {
    for (const auto& row : sync.devices())
      if (row.id == id) return row;
    return std::nullopt;
  };
  ASSERT_TRUE(named(deskDevice.deviceId));
  EXPECT_EQ(named(deskDevice.deviceId)->name, "Desk in the attic");
  ASSERT_TRUE(named(laptopDevice.deviceId));
  EXPECT_TRUE(named(laptopDevice.deviceId)->current);

  // This device's own row sends nothing.
  std::int64_t before = service_.lastRequest();
  act([&](auto done) { sync.removeDevice(laptopDevice.deviceId, done); });
  EXPECT_TRUE(sync.errorMessage());
  EXPECT_TRUE(service_.requestsSince(before, laptopDevice).empty())
      << json(service_.requestsSince(before, laptopDevice)).dump();

  // The mark is taken again so that the count below covers this removal alone.
  before = service_.lastRequest();
  act([&](auto done) { sync.removeDevice(deskDevice.deviceId, done); });
  EXPECT_FALSE(sync.errorMessage()) << describe(sync);
  EXPECT_FALSE(named(deskDevice.deviceId));
  EXPECT_TRUE(named(laptopDevice.deviceId));
  std::vector<std::string> revokes;
  for (const json& r : service_.requestsSince(before, laptopDevice))
    if (r["path"] == "/v1/devices/revoke") revokes.push_back(r.dump());
  // One removal must send one revocation, with no repeat.
  EXPECT_EQ(revokes.size(), 1u);
  quit(delegate);

  // The removed device's next request is refused.
  try {
    (void)transportOf(service_, *deskStore).fetchDevices();
    // Reached only if the request succeeded. An exception of another type is not caught here and
    // fails the test as well.
    ADD_FAILURE() << "the removed device was still served";
  } catch (const SyncHTTPError& error) {
    // Either kind counts as a refusal: an error answered by the service, or a demand to sign in
    // again. Other kinds, which would say nothing about the removal, do not pass.
    EXPECT_TRUE(error.kind() == SyncHTTPError::Kind::server ||
                error.kind() == SyncHTTPError::Kind::authenticationRequired)
        << error.what();
  }
}

// ---- links of the sign-in

TEST(SignInCallbackTest, OnlyTheSyncAuthLinkIsTakenOutBeforeTheInbox) {
  // The cases fix the rule from each side: case is ignored in scheme and host, the query and a
  // lone slash are optional, the host must match whole ("sync-authx" fails), the two slashes are
  // required, and a link buried inside another address does not count.
  struct Case {
    const char* url;
    bool signIn;
  } cases[] = {
      {"morvelin://sync-auth?flow=a&code=b", true},
      {"MORVELIN://Sync-Auth?flow=a&code=b", true},
      {"morvelin://sync-auth", true},
      {"morvelin://sync-auth/?flow=a", true},
      {"morvelin://sync-authx?flow=a", false},
      {"morvelin://pair?code=a", false},
      {"kivonotes://sync-auth?flow=a", false},
      {"morvelin:sync-auth?flow=a", false},
      {"https://example.invalid/morvelin://sync-auth", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isSignInCallback(c.url), c.signIn);
  }
}

}  // namespace
}  // namespace kivo::test
