// Sync running by itself against the local sync service: the scheduler's runs of the
// controller, their outcomes and texts, and pausing, quiescing, closing and signing out.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "app/sync/sync_controller_fixture.h"
#include "attachments/attachment_store.h"
#include "ocr/application_activation.h"
#include "syncengine/engine_fixture.h"
#include "syncui/sync_settings_texts.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;

class SyncAutomaticTest : public SyncControllerTest {
 protected:
  SyncAutomaticTest() {
    scheduler_ = [this](SyncController& controller, AppEnvironment& library) {
      SyncSchedulerEvents events;
      events.activation = &activation_;
      events.jitter = [] { return 1.0; };
      // The test's time is the manual clock's: a change heard asks its whole second of quiet
      // on it, however long a busy machine took to report it.
      events.changeAge = [](const SyncPendingWork&) { return Clock::Duration{0}; };
      return std::make_unique<SyncScheduler>(controller, controller.lifetime(), library.database(),
                                             library.main(), library.clock(), std::move(events));
    };
  }

  // Runs what is due now on the manual clock, and what it posted, once every change so far has
  // reached the scheduler: on a busy machine the observation thread may report a change only
  // after the test read the next deadline, which the change then moves.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      waitFor([&] { return environment_->database().pool()->observationsSettled(); });
      clock_.advance(0ns);
      runUntilIdle();
    }
  }
  // Moves the clock in steps while nothing runs in between.
  void advance(Clock::Duration by) {
    for (Clock::Duration moved{0}; moved < by; moved += 100ms) {
      clock_.advance(std::min<Clock::Duration>(100ms, by - moved));
      settle();
    }
  }
  // Waits for `condition`, the clock moving 10 ms a round (the controller's polls).
  void waitTicking(const std::function<bool()>& condition) {
    waitFor([&] {
      clock_.advance(10ms);
      return condition();
    });
  }
  // Makes the scheduler and waits for the automatic run it starts at once.
  void startAndWaitForTheRun(SyncController& sync) {
    sync.updateSecretsVisibility(true);
    ASSERT_TRUE(sync.scheduler());
    settle();
    ASSERT_TRUE(sync.busy() || sync.scheduler()->deadline().has_value()) << "no run started";
    // A change the database's observer thread reported late asks for its second of quiet
    // first: the run starts when that is over.
    if (!sync.busy()) advance(*sync.scheduler()->deadline() - clock_.now());
    waitFor([&] { return !sync.busy(); });
    settle();
  }
  std::string defaultsText(const std::string& suffix) {
    const auto value = defaults_.boolean(controller_->nameSpace() + suffix);
    return value ? (*value ? "true" : "false") : "absent";
  }

  ManualApplicationActivation activation_{true};
};

TEST_F(SyncAutomaticTest, ABusyServiceIsNotAskedAgainBeforeItsRetryAfter) {
  SyncController& sync = controller();
  const auto device = readyAccount();
  service().script(device, "/v1/sync/pull",
                   {{"status", 429}, {"error", "slow_down"}, {"retryAfter", "120"}});
  startAndWaitForTheRun(sync);
  EXPECT_EQ(sync.status(), "Sync will retry when the service is ready");
  EXPECT_EQ(sync.errorMessage(), std::nullopt) << "an automatic run never sets the error";
  EXPECT_TRUE(sync.hasEngine()) << "a busy service keeps the engine";
  ASSERT_TRUE(sync.scheduler()->serverNotBefore().has_value());
  EXPECT_EQ(*sync.scheduler()->serverNotBefore() - clock_.now(), 120s);

  const std::int64_t after429 = service().lastRequest();
  activation_.setActive(false);
  activation_.setActive(true);
  insert("typed while the service is busy");
  advance(119s);
  EXPECT_TRUE(service().requestsSince(after429, device).empty())
      << "a request before the service's Retry-After";
  advance(1s);
  // The typed change reaches the scheduler from the database's observer thread; seen late, it
  // asks for its second of quiet from then, so the run may start up to a second after the wait.
  for (int step = 0; step < 10 && !sync.busy() && service().requestsSince(after429, device).empty();
       ++step)
    advance(100ms);
  waitFor([&] { return !sync.busy(); });
  EXPECT_FALSE(service().requestsSince(after429, device).empty()) << "no run after the wait";
  EXPECT_EQ(sync.status(), "All notes are up to date");
}

// A pass whose changes the service keeps turning down while nothing else moves: the automatic
// runs back off from the idle minute instead of coming at once, the Sync tab tells the change
// that does not move, and it never says all is up to date while that change waits.
TEST_F(SyncAutomaticTest, PassesThatMoveNothingBackOffAndTellTheChangeThatWaits) {
  SyncController& sync = controller();
  readyAccount();
  const NoteStore& store = environment_->store();
  const std::string text = "Trip\n\nfirst line";
  const Note note = store.createNote(text, clock_.now());
  const std::string name = AttachmentStore(environment_->paths(), environment_->database())
                               .addData(std::string(4096, 'p'), "f.bin", note.id);
  const std::string linked = text + "\n![](" + name + ")";
  store.commitText(note.id, linked, *store.revision(note.id), clock_.now(), false);
  startAndWaitForTheRun(sync);
  // Synced by hand until the picture is out too.
  const auto waiting = [&] {
    return test::scalar<std::int64_t>(environment_->database(), "SELECT COUNT(*) FROM sync_dirty")
               .value_or(0) > 0;
  };
  for (int pass = 0; pass < 5 && waiting(); ++pass) {
    bool done = false;
    sync.syncNow([&] { done = true; });
    waitFor([&] { return done; });
  }
  // The account's other computer has the note and its picture.
  const auto account = store_->account();
  ASSERT_TRUE(account);
  test::EngineAccount others(service(), account->keys.accountID, account->keys.vaultKey);
  test::EngineLibrary other(service(), others.join(temp_.path() / "other"));
  other.engine->run();
  ASSERT_EQ(other.count("SELECT COUNT(*) FROM attachment WHERE deletedAt IS NULL"), 1);

  // Here the picture's text is read and its file then removed by hand; both computers edit the
  // note: the other's version waits for a picture this one cannot send, and this one's edit is
  // turned down at every pass.
  test::exec(environment_->database(),
             "UPDATE attachment SET ocrText='seen', ocrState='done' WHERE noteId=?", note.id);
  std::filesystem::remove(environment_->paths().attachmentsURL() / note.id / name);
  other.store.commitText(note.id, linked + "\nfrom there", *other.store.revision(note.id),
                         clock_.now(), false);
  other.engine->run();
  store.commitText(note.id, linked + "\nfrom here", *store.revision(note.id), clock_.now(), false);

  const std::string told = "\u201CTrip\u201D" + std::string(sync_settings_texts::kHeldUnmoved);
  const auto tells = [&] {
    return std::count(sync.heldChanges().begin(), sync.heldChanges().end(), told) == 1;
  };
  // The first pass takes in the other computer's version; the next ones move nothing.
  std::vector<Timestamp> runs;
  std::optional<std::size_t> firstTold;
  for (int pass = 0; pass < 6; ++pass) {
    ASSERT_TRUE(sync.scheduler()->deadline().has_value()) << "no run armed";
    advance(*sync.scheduler()->deadline() - clock_.now());
    waitFor([&] { return !sync.busy(); });
    settle();
    runs.push_back(clock_.now());
    EXPECT_NE(sync.status(), "All notes are up to date") << "after pass " << pass;
    if (!firstTold && tells()) firstTold = runs.size() - 1;
  }
  ASSERT_TRUE(firstTold) << ::testing::PrintToString(sync.heldChanges());
  EXPECT_LE(*firstTold, 3u);
  EXPECT_TRUE(tells());
  // From then on each pass comes an idle minute or more after the one before, whatever the
  // passes wrote meanwhile.
  for (std::size_t i = *firstTold + 1; i < runs.size(); ++i)
    EXPECT_GE(runs[i] - runs[i - 1], 60s) << "pass " << i;
  ASSERT_TRUE(sync.scheduler()->deadline().has_value());
  EXPECT_GE(*sync.scheduler()->deadline() - clock_.now(), 60s);
}

TEST_F(SyncAutomaticTest, PendingChangesThatCannotBeReadAreToldInTheProductsWords) {
  make();
  // The count of waiting changes is gone, so the scheduler's first read meets SQLite's error.
  environment_->database().write([](Connection& c) {
    c.execute("ALTER TABLE sync_dirty_total RENAME TO sync_dirty_total_moved");
  });
  SyncController& sync = controller();
  sync.updateSecretsVisibility(true);
  ASSERT_TRUE(sync.scheduler());
  waitFor([&] { return sync.errorMessage().has_value(); });
  EXPECT_EQ(sync.errorMessage(), std::optional<std::string>(sync_settings_texts::kDatabaseFailed));
  environment_->database().write([](Connection& c) {
    c.execute("ALTER TABLE sync_dirty_total_moved RENAME TO sync_dirty_total");
  });
}

TEST_F(SyncAutomaticTest, AServiceThatServesOnlyNewerBuildsHoldsSyncUntilTheNextSyncByHand) {
  SyncController& sync = controller();
  const auto device = readyAccount();
  // The service's answer to a build older than it serves.
  service().script(device, "/v1/sync/push",
                   {{"status", 426}, {"error", "client_outdated"}, {"retryAfter", "86400"}});
  insert("typed before the update");
  startAndWaitForTheRun(sync);
  EXPECT_EQ(sync.status(), "Update Kivo Notes on this computer");
  EXPECT_EQ(sync.errorMessage(),
            std::optional<std::string>(sync_settings_texts::kUpdateThisAppMessage));
  EXPECT_TRUE(sync.ready()) << "the sign-in and the keys stay";
  EXPECT_TRUE(sync.hasEngine());

  // Nothing more is asked by itself, whatever is typed and however long it waits.
  const std::int64_t held = service().lastRequest();
  insert("typed while held");
  advance(2s);
  advance(601s);
  waitFor([&] { return !sync.busy(); });
  EXPECT_TRUE(service().requestsSince(held, device).empty()) << "an automatic run while held";
  EXPECT_EQ(sync.status(), "Update Kivo Notes on this computer");

  // Syncing by hand asks again; both changes were kept and leave.
  bool done = false;
  sync.syncNow([&] { done = true; });
  waitFor([&] { return done; });
  EXPECT_EQ(sync.status(), "All notes are up to date") << sync.errorMessage().value_or("");
  std::size_t pushed = 0;
  for (const auto& request : service().requestsSince(held, device))
    if (request["path"] == "/v1/sync/push" && request["status"] == 200) ++pushed;
  EXPECT_GE(pushed, 1u);
  EXPECT_EQ(sync.errorMessage(), std::nullopt);
}

TEST_F(SyncAutomaticTest, ARunSyncsWhenThePreferencesFileCannotBeWritten) {
  // Whether the device is connected is remembered for nobody to read back: a preferences
  // folder that cannot be written must not keep the notes from syncing.
  SyncController& sync = controller();
  const auto device = readyAccount();
  const std::int64_t before = service().lastRequest();
  std::filesystem::remove_all(temp_.path() / "prefs");
  std::ofstream(temp_.path() / "prefs") << "a file where the folder was";
  insert("typed while the preferences cannot be saved");

  startAndWaitForTheRun(sync);
  EXPECT_EQ(sync.status(), "All notes are up to date");
  EXPECT_TRUE(sync.connected());
  EXPECT_EQ(defaultsText(".connected"), "true");
  bool pushed = false;
  for (const auto& request : service().requestsSince(before, device))
    pushed = pushed || request["path"] == "/v1/sync/push";
  EXPECT_TRUE(pushed) << "the typed note was not sent";
}

TEST_F(SyncAutomaticTest, AnExpiredSignInStopsAutomaticSyncWithoutAnotherRequest) {
  SyncController& sync = controller();
  const auto device = readyAccount();
  SyncCredentials expired = *store_->credentials();
  expired.accessExpiresAt = 1;
  expired.refreshExpiresAt = 2;
  store_->saveCredentials(expired);
  const std::int64_t before = service().lastRequest();

  startAndWaitForTheRun(sync);
  EXPECT_EQ(sync.status(), "Sign in again to reconnect sync");
  EXPECT_FALSE(sync.hasEngine()) << "the engine is closed";
  EXPECT_FALSE(sync.ready());
  EXPECT_EQ(sync.errorMessage(), std::nullopt);
  advance(301s);
  waitFor([&] { return !sync.busy(); });
  EXPECT_TRUE(service().requestsSince(before, device).empty())
      << "a request with an expired sign-in";
  EXPECT_EQ(sync.status(), "Sign in again to reconnect sync");
}

TEST_F(SyncAutomaticTest, APauseIsKeptAcrossLaunchesAndStopsAutomaticRuns) {
  SyncController& sync = controller();
  const auto device = readyAccount();
  bool done = false;
  sync.setPaused(true, [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(sync.status(), "Sync paused");
  EXPECT_EQ(defaultsText(".paused"), "true");

  // The library opened again starts paused and runs nothing by itself.
  controller_.reset();
  SyncController& again = controller();
  EXPECT_TRUE(again.paused());
  const std::int64_t before = service().lastRequest();
  again.updateSecretsVisibility(true);
  advance(61s);
  EXPECT_FALSE(again.busy());
  EXPECT_TRUE(service().requestsSince(before, device).empty());

  // Resuming stores false and syncs at once.
  done = false;
  again.setPaused(false, [&] { done = true; });
  waitTicking([&] { return done; });
  EXPECT_EQ(defaultsText(".paused"), "false");
  EXPECT_FALSE(service().requestsSince(before, device).empty());
  EXPECT_EQ(again.errorMessage(), std::nullopt);
}

TEST_F(SyncAutomaticTest, QuiesceWaitsForTheActionAtMostItsTimeout) {
  SyncController& sync = controller();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool actionDone = false;
  sync.runAction([released] { released.wait(); }, [&] { actionDone = true; });
  ASSERT_TRUE(sync.busy());

  std::optional<bool> quiet;
  sync.quiesce(30s, [&](bool q) { quiet = q; });
  EXPECT_EQ(sync.quiesceDepth, 1);
  advance(29s);
  EXPECT_FALSE(quiet.has_value()) << "quiesce gave up early";
  advance(1s);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_FALSE(*quiet);
  EXPECT_EQ(sync.quiesceDepth, 1) << "the depth stays until the quiesce ends";

  // A nested quiesce: only the last resume lets sync run again.
  release.set_value();
  waitFor([&] { return actionDone; });
  std::optional<bool> second;
  sync.quiesce(30s, [&](bool q) { second = q; });
  EXPECT_EQ(second, true) << "nothing runs: quiet at once";
  EXPECT_EQ(sync.quiesceDepth, 2);
  sync.resume();
  EXPECT_EQ(sync.quiesceDepth, 1);
  bool refused = true;
  sync.runAction([&] { refused = false; }, [] {});
  waitFor([&] { return !sync.busy(); });
  EXPECT_TRUE(refused) << "an action ran while quiesced";
  sync.resume();
  EXPECT_EQ(sync.quiesceDepth, 0);
}

TEST_F(SyncAutomaticTest, SigningOutKeepsTheNotesAndTheDeviceIdentity) {
  SyncController& sync = controller();
  readyAccount();
  startAndWaitForTheRun(sync);
  const std::string id = insert("Kept note");
  defaults_.set(sync.nameSpace() + ".recoveryNotice", std::string("a notice"));
  const std::string deviceID = store_->identity().id;

  // A failing keyring leaves sync paused and says so.
  keychain_->failWith(SyncKeyring::kInteractionNotAllowed);
  bool done = false;
  sync.signOut([&] { done = true; });
  waitTicking([&] { return done; });
  EXPECT_EQ(sync.status(), "Sync paused. Sign out needs attention.");
  EXPECT_TRUE(sync.errorMessage().has_value());
  EXPECT_EQ(defaultsText(".paused"), "true");
  EXPECT_FALSE(sync.stopping()) << "a new attempt is accepted";
  keychain_->failWith(0);

  done = false;
  sync.signOut([&] { done = true; });
  waitTicking([&] { return done; });
  EXPECT_EQ(sync.status(), "Signed out. Your notes remain on this device.");
  EXPECT_EQ(sync.errorMessage(), std::nullopt);
  EXPECT_FALSE(sync.connected());
  EXPECT_FALSE(sync.ready());
  EXPECT_FALSE(sync.paused());
  EXPECT_FALSE(sync.scheduler()) << "the scheduler stopped and went";
  EXPECT_FALSE(sync.hasEngine());
  EXPECT_FALSE(sync.hasTransport());
  EXPECT_EQ(defaultsText(".paused"), "false");
  EXPECT_EQ(defaultsText(".connected"), "false");
  EXPECT_EQ(defaults_.string(sync.nameSpace() + ".recoveryNotice"), std::nullopt);
  EXPECT_FALSE(store_->credentials().has_value());
  EXPECT_FALSE(store_->account().has_value());
  const auto item = keychain_->data(sync.nameSpace());
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(nlohmann::json::parse(*item).value("deviceID", ""), deviceID);
  EXPECT_EQ(storedText(id), "Kept note");
}

TEST_F(SyncAutomaticTest, AClosedOrLocalOnlyControllerStartsNothing) {
  struct Case {
    const char* name;
    SyncLaunchPolicy policy;
    bool close;
    AutomaticSyncOutcome outcome;
  } cases[] = {
      {"a library copy", SyncLaunchPolicy::localOnly, false, AutomaticSyncOutcome::blocked()},
      {"closed", SyncLaunchPolicy::enabled, true, AutomaticSyncOutcome::later()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncController& sync = controller(c.policy);
    if (c.close) {
      bool closed = false;
      sync.close([&] { closed = true; });
      waitTicking([&] { return closed; });
      EXPECT_TRUE(sync.stopping());
    }
    sync.updateSecretsVisibility(true);
    EXPECT_FALSE(sync.scheduler()) << "a scheduler was made";
    std::optional<AutomaticSyncOutcome> outcome;
    sync.runAutomatically([&](AutomaticSyncOutcome o) { outcome = o; });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_FALSE(sync.busy());
    bool ran = false;
    sync.runAction([&] { ran = true; });
    waitFor([&] { return !sync.busy(); });
    EXPECT_FALSE(ran) << "a user action ran";
  }
}

// What quitting does to sync: the environment closes it without waiting, and the library goes
// with the application while the service still holds a request of the automatic run.
TEST_F(SyncAutomaticTest, QuittingClosesSyncWhileTheServiceHoldsARequest) {
  AppEnvironment::Inputs in = inputs();
  in.syncSetupAvailable = true;
  in.makeSyncController = [this](AppEnvironment& environment) {
    return std::make_unique<SyncController>(environment, SyncLaunchPolicy::enabled, true,
                                            services(), "Desk");
  };
  environment_ = std::make_unique<AppEnvironment>(in);
  const auto device = readyAccount();
  const std::string id = insert("Groceries");
  auto shown = std::make_shared<test::TestEditor>(*environment_, &main_);
  environment_->registerEditor(shown);
  shown->show(id);
  type(*shown->session(), " and milk");

  const std::string hold = service().control(
      "POST", "/test/hold", {{"path", "/v1/sync/pull"}, {"deviceId", device.deviceId}})["holdId"];
  auto held = std::async(std::launch::async, [&] {
    return service().control("POST", "/test/hold/wait", {{"holdId", hold}})["held"].get<bool>();
  });
  environment_->startSync();
  settle();
  waitTicking([&] { return held.wait_for(0ms) == std::future_status::ready; });
  ASSERT_TRUE(held.get()) << "the automatic run never reached the service";
  EXPECT_EQ(storedText(id), "Groceries and milk") << "the typed text is committed before sync";

  const std::int64_t atQuit = service().lastRequest();
  environment_->closeSync();
  EXPECT_TRUE(environment_->syncClosed());
  EXPECT_FALSE(live().scheduler() && live().scheduler()->active()) << "the scheduler stopped";
  // The service lets the request go only once the environment is gone, or, were quitting to
  // wait for it, long past any machine's quit, which says so.
  std::promise<void> quit;
  auto release = std::async(std::launch::async, [&, gone = quit.get_future()] {
    const bool waited = gone.wait_for(120s) == std::future_status::timeout;
    service().control("POST", "/test/hold/release", {{"holdId", hold}, {"action", "finish"}});
    return waited;
  });
  environment_.reset();
  quit.set_value();
  EXPECT_FALSE(release.get()) << "quitting waited for the service";
  for (const auto& request : service().requestsSince(atQuit, device))
    EXPECT_EQ(request["path"], "/v1/sync/pull") << "a request after sync was closed";
}

}  // namespace
}  // namespace kivo
