// The Sync tab in the application itself, off screen, against the local sync service: the
// sections of each state in their order, the typed secrets that go when the application leaves
// the front, the three dialogs, and the faults a person is shown. The keyring runs on a private
// bus, which also carries the application's own bus name.

#include "app/syncpane/sync_pane_fixture.h"

#include <QFileSystemModel>

namespace kivo::test {
namespace {

TEST_F(SyncPaneTest, WithoutAServerTheTabAsksForItAndSavesItOnlyOnceTheServerAnswered) {
  UserDefaults::standard().remove("SyncServiceURL");
  const json server = realSyncServer();
  const std::string url = server.at("url");
  SyncController& sync = launch(temp_.path() / "library");
  SyncSettingsPane& pane = openPane();
  QWidget& root = *pane.content();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); })) << describe(sync);
  EXPECT_EQ(headers(pane), (std::vector<std::string>{t::kServerHeader}));
  auto* address = root.findChild<QLineEdit*>("sync-server-address");
  auto* problem = root.findChild<QLabel*>("sync-server-problem");
  auto* check = root.findChild<QPushButton*>("sync-server-check");
  auto* save = root.findChild<QPushButton*>("sync-server-save");
  auto* result = root.findChild<QLabel*>("sync-server-result");
  ASSERT_TRUE(address && problem && check && save && result);
  EXPECT_FALSE(problem->isVisibleTo(&root));
  EXPECT_FALSE(check->isEnabled());
  screenshots(*delegate_, pane, "sync-no-server");

  QTest::keyClicks(address, "http://" + QString::fromStdString(url.substr(8)));
  EXPECT_TRUE(problem->isVisibleTo(&root));
  EXPECT_NE(problem->text().indexOf("https://"), -1) << problem->text().toStdString();
  EXPECT_EQ(address->accessibleDescription(), problem->text()) << "read with the field";
  EXPECT_FALSE(check->isEnabled());
  screenshots(*delegate_, pane, "sync-server-invalid");

  // The server's own certificate is not among the system's.
  address->clear();
  QTest::keyClicks(address, QString::fromStdString(url));
  EXPECT_FALSE(problem->isVisibleTo(&root));
  ASSERT_TRUE(check->isEnabled());
  // Pressed from the keyboard: the keyboard waits on the result, which is read out when it
  // comes. It used to go on to the Settings tab bar, and the result was never heard.
  auto* section = root.findChild<SyncServerSection*>();
  pane.window()->activateWindow();
  check->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(pumpUntil([&] { return check->hasFocus(); }));
  QTest::keyClick(check, Qt::Key_Space);
  EXPECT_EQ(QApplication::focusWidget(), result);
  ASSERT_TRUE(pumpUntil([&] { return check->isEnabled(); }));
  EXPECT_NE(result->text().indexOf("not trusted"), -1) << result->text().toStdString();
  EXPECT_EQ(QApplication::focusWidget(), result);
  EXPECT_EQ(section->announcements(), 1);
  EXPECT_FALSE(save->isEnabled());
  screenshots(*delegate_, pane, "sync-server-untrusted");

  ASSERT_TRUE(section->chooseCertificateFile(QString::fromStdString(server.at("caFile"))));
  auto* fingerprint = root.findChild<QLabel*>("sync-server-fingerprint");
  EXPECT_TRUE(fingerprint->isVisibleTo(&root));
  EXPECT_FALSE(result->isVisibleTo(&root)) << "stale: " << result->text().toStdString();
  check->setFocus(Qt::TabFocusReason);
  QTest::keyClick(check, Qt::Key_Space);
  ASSERT_TRUE(pumpUntil([&] { return save->isEnabled(); })) << result->text().toStdString();
  EXPECT_NE(result->text().indexOf("Reachable"), -1);
  // Tab from the result goes on to Use This Server. It went back to the tab bar.
  ASSERT_EQ(QApplication::focusWidget(), result);
  QTest::keyClick(result, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), save)
      << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                      : "nothing");
  screenshots(*delegate_, pane, "sync-server-reachable");
  // Another address says nothing of the one reached.
  QTest::keyClick(address, Qt::Key_Backspace);
  address->end(false);
  QTest::keyClicks(address, "/?");
  EXPECT_TRUE(problem->isVisibleTo(&root));
  EXPECT_FALSE(result->isVisibleTo(&root)) << "stale: " << result->text().toStdString();
  address->clear();
  QTest::keyClicks(address, QString::fromStdString(url));
  check->click();
  ASSERT_TRUE(pumpUntil([&] { return save->isEnabled(); })) << result->text().toStdString();
  save->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(pumpUntil([&] { return save->hasFocus(); }));
  QTest::keyClick(save, Qt::Key_Space);
  EXPECT_TRUE(QApplication::focusWidget() == result || QApplication::focusWidget() == save)
      << "the keyboard went on to "
      << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                      : "nothing");
  EXPECT_EQ(sync.serviceURL(), url);
  EXPECT_EQ(UserDefaults::standard().string("SyncServiceURL"), url);
  EXPECT_EQ(headers(pane), (std::vector<std::string>{t::kServerHeader, "", t::kConnectHeader}));
  EXPECT_FALSE(save->isEnabled()) << "the saved server again is no change";
  screenshots(*delegate_, pane, "sync-server-set");
}

// ---- signed out: signing in, setting up, recovering

// Return in the setup code's field starts the setup; a failure puts the keyboard on its message,
// as a pressed button's does. It used to be said only through an alert, which is never heard.
TEST_F(SyncPaneTest, AFailedSetupStartedWithReturnInTheCodeIsReadOut) {
  // A server that is not there: the setup fails the same way whatever else runs.
  UserDefaults::standard().set("SyncServiceURL", std::string("https://127.0.0.1:9"));
  const auto forget = qScopeGuard([] { UserDefaults::standard().remove("SyncServiceURL"); });
  SyncController& sync = launch(temp_.path() / "library");
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); })) << describe(sync);
  QWidget& root = *pane.content();
  shown<QPushButton>(root, t::kSetUpFirst)->click();
  auto* code = root.findChild<PasswordTextField*>("sync-setup-code");
  ASSERT_TRUE(code && code->isVisibleTo(&root));
  pane.window()->activateWindow();
  code->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(pumpUntil([&] { return code->hasFocus(); }));
  QTest::keyClicks(code, "not-the-code");
  QTest::keyClick(code, Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] {
    return !sync.busy() && !pane.model().busy() && sync.errorMessage();
  })) << describe(sync);
  QCoreApplication::processEvents();
  auto* error = root.findChild<QLabel*>("sync-error");
  ASSERT_TRUE(error && error->isVisibleTo(&root));
  EXPECT_EQ(error->text().toStdString(), *sync.errorMessage());
  EXPECT_EQ(pane.alerts(), 1);
  // An alert alone is never heard: the keyboard is on the message, which a screen reader reads.
  QWidget* focused = QApplication::focusWidget();
  EXPECT_EQ(focused, error) << (focused ? focused->objectName().toStdString() : "nothing");
  screenshot(pane, "sync-setup-failed");
}

TEST_F(SyncPaneTest,
       TheSignedOutPaneTakesASetupCodeAndWordsAndForgetsThemWhenTheAppLeavesTheFront) {
  SyncController& sync = launch(temp_.path() / "library");
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); })) << describe(sync);
  QWidget& root = *pane.content();
  EXPECT_EQ(headers(pane), (std::vector<std::string>{t::kServerHeader, "", t::kConnectHeader}));
  EXPECT_TRUE(showsText(root, t::kConnectText));
  for (const char* name : {t::kSignIn, t::kRecoverAccount, t::kSetUpFirst})
    EXPECT_TRUE(shown<QPushButton>(root, name)) << name;
  screenshots(*delegate_, pane, "sync-signed-out");

  // First-time setup: the code is sent as typed, and none is asked for, as a server with open
  // registration takes later accounts without one.
  shown<QPushButton>(root, t::kSetUpFirst)->click();
  EXPECT_EQ(headers(pane),
            (std::vector<std::string>{t::kServerHeader, "", t::kConnectHeader, t::kSetupHeader}));
  auto* code = root.findChild<PasswordTextField*>("sync-setup-code");
  ASSERT_TRUE(code && code->isVisibleTo(&root));
  EXPECT_EQ(code->placeholderText().toStdString(), t::kSetupPlaceholder);
  EXPECT_EQ(code->accessibleName().toStdString(), t::kSetupCode);
  EXPECT_EQ(code->echoMode(), QLineEdit::Password);
  QPushButton* create = shown<QPushButton>(root, t::kCreateAccount);
  ASSERT_TRUE(create);
  EXPECT_TRUE(create->isEnabled()) << "no code";
  QTest::keyClicks(code, "   setup-code ");
  EXPECT_TRUE(create->isEnabled());
  EXPECT_EQ(pane.model().setupCode(), "   setup-code ") << "kept exactly as typed";
  screenshot(pane, "sync-setup");

  // The recovery key: exactly 24 pieces between runs of white space.
  shown<QPushButton>(root, t::kRecoverAccount)->click();
  EXPECT_EQ(headers(pane), (std::vector<std::string>{t::kServerHeader, "", t::kConnectHeader,
                                                     t::kSetupHeader, t::kRecoveryKeyHeader}));
  auto* words = root.findChild<QPlainTextEdit*>("sync-recovery-words");
  ASSERT_TRUE(words && words->isVisibleTo(&root));
  EXPECT_EQ(words->accessibleName().toStdString(), t::kWordsLabel);
  QPushButton* unlock = shown<QPushButton>(root, t::kUnlock);
  ASSERT_TRUE(unlock);
  std::string loose;
  for (int i = 1; i <= 24; ++i)
    loose += "word" + std::to_string(i) + (i % 6 == 0 ? "\n" : i % 2 ? "  " : " \t");
  struct Case {
    std::string typed;
    bool enabled;
  } cases[] = {
      {loose, true},
      {"\n  " + loose + "\n\n", true},
      {loose.substr(0, loose.rfind("word24")), false},
      {loose + " word25", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    words->setPlainText(QString::fromStdString(c.typed));
    EXPECT_EQ(unlock->isEnabled(), c.enabled);
  }
  words->setPlainText(QString::fromStdString(loose));
  screenshot(pane, "sync-recovery-entry");

  // Away and back: the code and the words are gone, the recovery entry is folded.
  switchAwayAndBack([&] {
    EXPECT_EQ(code->text(), QString());
    EXPECT_EQ(words->toPlainText(), QString());
  });
  EXPECT_EQ(pane.model().setupCode(), "");
  EXPECT_EQ(pane.model().words(), "");
  EXPECT_EQ(code->text(), QString());
  EXPECT_EQ(words->toPlainText(), QString());
  EXPECT_EQ(headers(pane),
            (std::vector<std::string>{t::kServerHeader, "", t::kConnectHeader, t::kSetupHeader}));

  // Leaving the tab empties what was typed as well.
  QTest::keyClicks(code, "again");
  auto* view = settingsWindow_->findChild<SettingsView*>();
  view->select(SettingsTab::general);
  EXPECT_EQ(pane.model().setupCode(), "");
  view->select(SettingsTab::sync);
  EXPECT_EQ(code->text(), QString());
}

// A server with open registration and an account already: a second account is made without a
// setup code. The button used to wait for one, which then took any text.
TEST_F(SyncPaneTest, AnAccountAfterTheFirstIsCreatedWithoutASetupCode) {
  (void)service_.control("POST", "/test/accounts");
  SyncController& sync = launch(temp_.path() / "library");
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); })) << describe(sync);
  QWidget& root = *pane.content();
  shown<QPushButton>(root, t::kSetUpFirst)->click();
  auto* code = root.findChild<PasswordTextField*>("sync-setup-code");
  ASSERT_TRUE(code && code->text().isEmpty());
  QPushButton* create = shown<QPushButton>(root, t::kCreateAccount);
  ASSERT_TRUE(create && create->isEnabled());
  create->click();
  ASSERT_TRUE(pumpUntil([&] { return sync.signingIn() || !sync.busy(); })) << describe(sync);
  EXPECT_TRUE(sync.signingIn()) << "the service began the registration: " << describe(sync);
  EXPECT_EQ(sync.errorMessage(), std::nullopt);
  root.findChild<QPushButton*>("sync-cancel-sign-in")->click();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && !sync.signingIn(); })) << describe(sync);
}

// ---- a ready device

TEST_F(SyncPaneTest, AReadyDeviceListsItsSectionsAndDevicesAndAsksBeforeEachAccountChange) {
  const fs::path library = temp_.path() / "library";
  const SyncTestService::Device device = readyAccount(library, 1);
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] {
    return sync.ready() && !sync.busy() && sync.devices().size() == 2 && sync.lastSync();
  })) << describe(sync);
  QWidget& root = *pane.content();
  EXPECT_EQ(headers(pane),
            (std::vector<std::string>{t::kServerHeader, "", "<requests>", t::kSyncHeader,
                                      t::kAccountHeader, t::kThisDeviceHeader, t::kDevicesHeader,
                                      t::kPasskeysHeader}));
  EXPECT_TRUE(showsText(root, sync.status()));
  EXPECT_TRUE(showsText(root, t::kLastSync));
  EXPECT_TRUE(showsText(root, "Laptop 1"));
  EXPECT_TRUE(showsText(root, t::kThisDevice));
  std::vector<QPushButton*> removals;
  for (QPushButton* b : root.findChildren<QPushButton*>())
    if (b->isVisibleTo(&root) && b->text().toStdString() == t::kRemoveAccess) removals.push_back(b);
  ASSERT_EQ(removals.size(), 1u) << "this device has no removal button";
  screenshots(*delegate_, pane, "sync-ready");

  // A blank name is not sent; the field writes the controller's name at once.
  auto* name = root.findChild<QLineEdit*>("sync-device-name");
  ASSERT_TRUE(name);
  name->selectAll();
  QTest::keyClicks(name, "   ");
  EXPECT_EQ(sync.deviceName(), "   ");
  EXPECT_FALSE(shown<QPushButton>(root, t::kSaveName)->isEnabled());
  QTest::keyClicks(name, "Desk");
  EXPECT_TRUE(shown<QPushButton>(root, t::kSaveName)->isEnabled());

  // Removal: dismissed, nothing is sent.
  std::int64_t before = service_.lastRequest();
  removals.front()->click();
  QMessageBox* box = dialogOf(pane);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text().toStdString(), t::kRemoveTitle);
  EXPECT_EQ(box->informativeText().toStdString(), t::kRemoveMessage);
  ASSERT_TRUE(buttonOf(*box, "Remove Laptop 1"));
  buttonOf(*box, "Cancel")->click();
  ASSERT_TRUE(pumpUntil([&] { return !pane.dialogBox(); }));
  EXPECT_FALSE(pane.model().revokeTarget());
  for (const json& r : service_.requestsSince(before, device))
    EXPECT_NE(r["path"], "/v1/devices/revoke");

  // Sign-out: asked with its text, dismissed.
  shown<QPushButton>(root, t::kSignOut)->click();
  box = dialogOf(pane);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text().toStdString(), t::kSignOutTitle);
  EXPECT_EQ(box->informativeText().toStdString(), t::kSignOutMessage);
  EXPECT_EQ(buttonOf(*box, t::kSignOut) ? box->buttonRole(buttonOf(*box, t::kSignOut)) : -1,
            QMessageBox::DestructiveRole);
  buttonOf(*box, "Cancel")->click();
  ASSERT_TRUE(pumpUntil([&] { return !pane.dialogBox(); }));
  EXPECT_TRUE(sync.ready());

  // A new recovery key: its words replace every section below the status, unconfirmed.
  pane.model().setRecoverySaved(true);
  shown<QPushButton>(root, t::kReplaceKey)->click();
  box = dialogOf(pane);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text().toStdString(), t::kReplaceTitle);
  EXPECT_EQ(box->informativeText().toStdString(), t::kReplaceMessage);
  // The key bundle's fetch waits until the settings window is in front again, as the desktop
  // brings it back once the dialog closes.
  const std::string hold = service_.control(
      "POST", "/test/hold", {{"path", "/v1/keys"}, {"deviceId", device.deviceId}})["holdId"];
  buttonOf(*box, t::kCreateNewKey)->click();
  ASSERT_TRUE(pumpUntil([&] {
    return service_
        .control("POST", "/test/hold/wait", {{"holdId", hold}, {"timeoutMs", 10}})["held"]
        .get<bool>();
  }));
  bringToFront(*settingsWindow_);
  service_.control("POST", "/test/hold/release", {{"holdId", hold}, {"action", "finish"}});
  ASSERT_TRUE(pumpUntil([&] { return sync.recoveryWords() && !sync.busy(); })) << describe(sync);
  EXPECT_EQ(headers(pane), (std::vector<std::string>{"", t::kSaveKeyHeader}));
  EXPECT_FALSE(shown<QCheckBox>(root, t::kSavedAll)->isChecked());
  EXPECT_FALSE(shown<QPushButton>(root, t::kContinue)->isEnabled());
  EXPECT_FALSE(root.findChild<QWidget*>("recovery-word-grid")->isVisibleTo(&root));
  shown<QToolButton>(root, t::kShowWords)->click();
  const std::vector<std::string> list = SyncSettingsModel::splitWords(*sync.recoveryWords());
  ASSERT_EQ(list.size(), 24u);
  EXPECT_TRUE(showsText(root, "1. " + list[0]));
  EXPECT_TRUE(showsText(root, "24. " + list[23]));
  QLabel* seventh = shown<QLabel>(root, "7. " + list[6]);
  ASSERT_TRUE(seventh);
  EXPECT_EQ(seventh->accessibleName().toStdString(), "Word 7, " + list[6]);
  // Two columns, row by row.
  EXPECT_EQ(shown<QLabel>(root, "1. " + list[0])->y(), shown<QLabel>(root, "2. " + list[1])->y());
  EXPECT_LT(shown<QLabel>(root, "1. " + list[0])->x(), shown<QLabel>(root, "2. " + list[1])->x());
  EXPECT_LT(shown<QLabel>(root, "1. " + list[0])->y(), shown<QLabel>(root, "3. " + list[2])->y());
  screenshot(pane, "sync-recovery-words");

  // Away and back: the words are gone from the controller and the pane.
  switchAwayAndBack();
  EXPECT_FALSE(sync.recoveryWords());
  EXPECT_FALSE(showsText(root, "1. " + list[0]));
  const std::vector<std::string> after = headers(pane);
  EXPECT_EQ(std::find(after.begin(), after.end(), t::kSaveKeyHeader), after.end());
}

TEST_F(SyncPaneTest, ThePasskeysAreListedAndEachRemovalSaysWhatFollowsBeforeItIsSent) {
  const fs::path library = temp_.path() / "library";
  const SyncTestService::Device device = readyAccount(library, 1);
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] {
    return sync.ready() && !sync.busy() && sync.devices().size() == 2 && sync.lastSync();
  })) << describe(sync);
  std::string thisName;
  std::string laptop;
  for (const SyncController::Device& d : sync.devices()) {
    if (d.current) thisName = d.name;
    if (!d.current) laptop = d.id;
  }
  // This computer's passkey, which it signed in with, and one the laptop's browser made with
  // this computer's code and has signed in with.
  const auto addPasskey = [&](json passkey) {
    passkey["accountId"] = device.accountId;
    return service_.control("POST", "/test/passkeys", passkey)["passkeyId"].get<std::string>();
  };
  const std::string own =
      addPasskey({{"madeOn", device.deviceId}, {"signedIn", {device.deviceId}}});
  const std::string byCode = addPasskey(
      {{"madeOn", laptop},
       {"codeDevice", device.deviceId},
       {"lastUsed",
        sync_controller_support::millisecondsSince1970(std::chrono::system_clock::now())},
       {"signedIn", {laptop}}});
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); }));
  sync.refreshDevices();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.passkeys().size() == 2; }))
      << describe(sync);
  QWidget& root = *pane.content();
  EXPECT_TRUE(showsSection(pane, t::kPasskeysHeader));
  EXPECT_FALSE(shown<QLabel>(root, t::kNoPasskeys));
  EXPECT_TRUE(showsText(root, t::kPasskeyFrom + thisName));
  EXPECT_TRUE(showsText(root, t::kPasskeyFrom + std::string("Laptop 1")));
  EXPECT_TRUE(showsText(root, t::kPasskeyCodeOf + thisName));
  EXPECT_TRUE(showsText(root, t::kPasskeyNoCode));
  EXPECT_TRUE(showsText(root, t::kPasskeyNeverUsed));
  EXPECT_TRUE(showsText(root, t::kPasskeySignedIn));
  screenshots(*delegate_, pane, "sync-passkeys");

  // The passkey's row, its Remove button.
  const auto removeButton = [&](const std::string& id) -> QPushButton* {
    for (QWidget* row : root.findChildren<QWidget*>())
      if (row->isVisibleTo(&root) && row->property("passkeyId").toString().toStdString() == id)
        return shown<QPushButton>(*row, t::kRemovePasskey);
    return nullptr;
  };
  const auto removalSays = [&](const std::string& id) {
    EXPECT_TRUE(pumpUntil([&] {
      QPushButton* b = removeButton(id);
      return b && b->isEnabled();
    })) << id;
    removeButton(id)->click();
    QMessageBox* box = dialogOf(pane);
    EXPECT_EQ(box->text().toStdString(), t::kRemovePasskeyTitle);
    EXPECT_EQ(box->buttonRole(buttonOf(*box, t::kRemovePasskey)), QMessageBox::DestructiveRole);
    return box;
  };
  const std::string base = t::kRemovePasskeyMessage;
  const std::string current = base + "\n\n" + t::kRemovePasskeyCurrent;

  // The one this computer signed in with, asked about and dismissed: nothing is sent.
  const std::int64_t before = service_.lastRequest();
  QMessageBox* box = removalSays(own);
  EXPECT_EQ(box->informativeText().toStdString(), current);
  buttonOf(*box, "Cancel")->click();
  ASSERT_TRUE(pumpUntil([&] { return !pane.dialogBox(); }));
  EXPECT_FALSE(pane.model().removePasskeyTarget());
  for (const json& r : service_.requestsSince(before, device))
    EXPECT_NE(r["path"], "/v1/passkeys/remove");

  // The laptop's: nothing more to say; removed.
  box = removalSays(byCode);
  EXPECT_EQ(box->informativeText().toStdString(), base);
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); }));
  buttonOf(*box, t::kRemovePasskey)->click();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.passkeys().size() == 1; }))
      << describe(sync);
  EXPECT_EQ(sync.passkeys()[0].id, own);
  EXPECT_FALSE(removeButton(byCode));

  // This computer's, now the account's last: both said; removed, and this computer stays
  // connected.
  box = removalSays(own);
  EXPECT_EQ(box->informativeText().toStdString(), current + "\n\n" + t::kRemovePasskeyLast);
  screenshot(pane, "sync-passkey-last");
  // An automatic pass may have begun meanwhile; the controller takes one operation at a time.
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); }));
  buttonOf(*box, t::kRemovePasskey)->click();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.passkeys().empty(); })) << describe(sync);
  EXPECT_TRUE(shown<QLabel>(root, t::kNoPasskeys));
  EXPECT_TRUE(sync.ready());
  screenshot(pane, "sync-no-passkeys");
}

TEST_F(SyncPaneTest, APausedDeviceOffersResumeAndKeepsSyncNowAndANewKeyDisabled) {
  const fs::path library = temp_.path() / "library";
  readyAccount(library);
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return sync.ready() && !sync.busy(); })) << describe(sync);
  QWidget& root = *pane.content();
  QCheckBox* pause = shown<QCheckBox>(root, t::kPause);
  ASSERT_TRUE(pause);
  pause->click();
  ASSERT_TRUE(pumpUntil([&] { return sync.paused() && !sync.busy(); })) << describe(sync);
  EXPECT_EQ(headers(pane),
            (std::vector<std::string>{t::kServerHeader, "", "", "<requests>", t::kSyncHeader,
                                      t::kAccountHeader, t::kThisDeviceHeader, t::kDevicesHeader,
                                      t::kPasskeysHeader}));
  EXPECT_TRUE(showsText(root, "Sync paused"));
  EXPECT_TRUE(pause->isChecked());
  EXPECT_FALSE(shown<QPushButton>(root, t::kSyncNow)->isEnabled());
  EXPECT_FALSE(shown<QPushButton>(root, t::kReplaceKey)->isEnabled());
  EXPECT_TRUE(shown<QPushButton>(root, t::kSignOut)->isEnabled());
  screenshot(pane, "sync-paused");

  shown<QPushButton>(root, t::kResume)->click();
  ASSERT_TRUE(pumpUntil([&] { return !sync.paused() && !sync.busy(); })) << describe(sync);
  EXPECT_FALSE(pause->isChecked());
  EXPECT_FALSE(shown<QPushButton>(root, t::kResume));
}

// ---- pairing, hosted

TEST_F(SyncPaneTest, ANewDeviceShowsThePairingSectionAndLeavingTheTabEndsItsInvitation) {
  const fs::path library = temp_.path() / "library";
  auto store = keyringStoreOf(library);
  // Signed in to an account whose keys this device lacks.
  const SyncTestService::Device device = joinAccount(service_, *store);
  const AccountKeys keys = AccountKeys::generate(device.accountId);
  transportOf(service_, *store).storeKeyBundle(keys.makeEnvelope(RecoveryKey::generate()), 0);
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return sync.receivingInvitation() && !sync.busy(); }))
      << describe(sync);
  QWidget& root = *pane.content();
  const std::vector<std::string> sections = headers(pane);
  EXPECT_NE(std::find(sections.begin(), sections.end(), "<receiver>"), sections.end());
  EXPECT_EQ(std::find(sections.begin(), sections.end(), t::kSyncHeader), sections.end());
  ASSERT_TRUE(shown<QPushButton>(root, t::kUseRecoveryKey));
  shown<QPushButton>(root, t::kUseRecoveryKey)->click();
  EXPECT_EQ(headers(pane).back(), t::kRecoveryKeyHeader);
  screenshot(pane, "sync-new-device");

  // Leaving the tab with an open invitation cancels the pairing.
  settingsWindow_->findChild<SettingsView*>()->select(SettingsTab::general);
  EXPECT_TRUE(pumpUntil([&] { return !sync.receivingInvitation() && !sync.busy(); }))
      << describe(sync);
}

TEST_F(SyncPaneTest, ConnectAnotherDeviceOpensThePairingSheetUntilItCloses) {
  const fs::path library = temp_.path() / "library";
  const SyncTestService::Device device = readyAccount(library);
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return sync.ready() && !sync.busy(); })) << describe(sync);
  shown<QPushButton>(*pane.content(), t::kConnectAnother)->click();
  ASSERT_TRUE(pumpUntil([&] { return pane.pairingSheet() && pane.pairingSheet()->isVisible(); }));
  EXPECT_TRUE(pane.model().showingPairing());

  // With the sheet in front the requests it lists are still fetched: the sheet is the
  // window's own, not another window.
  bringToFront(*pane.pairingSheet());
  const std::int64_t inFront = service_.lastRequest();
  EXPECT_TRUE(pumpUntil([&] {
    for (const json& r : service_.requestsSince(inFront, device))
      if (r["method"] == "GET" && r["path"] == "/v1/transfers/pending") return true;
    return false;
  })) << "no request was fetched while the sheet was in front";
  pane.pairingSheet()->close();
  ASSERT_TRUE(pumpUntil([&] { return !pane.pairingSheet(); }));
  EXPECT_FALSE(pane.model().showingPairing());
}

// ---- the keyboard

TEST_F(SyncPaneTest, TabLeavesTheRecoveryWordsAndAPasskeySignInKeepsTheKeyboardOffTheSetupCode) {
  // The passkey this device signs in with belongs to an account, so that the sign-in waits.
  const std::string accountId =
      service_.control("POST", "/test/accounts")["accountId"].get<std::string>();
  service_.control("POST", "/test/sign-in-as",
                   {{"deviceId", keyringStoreOf(temp_.path() / "library")->identity().id},
                    {"accountId", accountId}});
  SyncController& sync = launch(temp_.path() / "library");
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); })) << describe(sync);
  QWidget& root = *pane.content();
  shown<QPushButton>(root, t::kSetUpFirst)->click();
  shown<QPushButton>(root, t::kRecoverAccount)->click();

  // A tab is never part of the words: Tab goes on to the next control.
  auto* words = root.findChild<QPlainTextEdit*>("sync-recovery-words");
  ASSERT_TRUE(words && words->isVisibleTo(&root));
  words->setFocus();
  QTest::keyClicks(words, "alpha");
  QTest::keyClick(words, Qt::Key_Tab);
  EXPECT_EQ(words->toPlainText().toStdString(), "alpha");
  EXPECT_FALSE(words->hasFocus());

  // Pressed by keyboard, the sign-in disables the buttons below it: the keyboard waits on the
  // status line, which says what runs, and never lands in the setup code.
  QPushButton* signIn = shown<QPushButton>(root, t::kSignIn);
  ASSERT_TRUE(signIn);
  signIn->setFocus();
  QTest::keyClick(signIn, Qt::Key_Space);
  ASSERT_TRUE(pumpUntil([&] { return sync.status() == "Waiting for passkey authentication"; }))
      << describe(sync);
  QCoreApplication::processEvents();
  // This device is in no account: the sign-in may have failed meanwhile, and the keyboard moved
  // on to its message.
  QWidget* focused = QApplication::focusWidget();
  EXPECT_TRUE(focused == root.findChild<QLabel*>("sync-status") ||
              focused == root.findChild<QLabel*>("sync-error"))
      << (focused ? focused->objectName().toStdString() : "nothing");
  EXPECT_FALSE(root.findChild<PasswordTextField*>("sync-setup-code")->hasFocus());
  screenshot(pane, "sync-passkey-waiting");

  // While the browser's link is awaited, the sign-in can be cancelled; nothing is signed in.
  ASSERT_TRUE(pumpUntil([&] {
    auto* cancel = root.findChild<QPushButton*>("sync-cancel-sign-in");
    return cancel && cancel->isVisibleTo(&root);
  })) << describe(sync);
  screenshots(*delegate_, pane, "sync-signing-in");
  root.findChild<QPushButton*>("sync-cancel-sign-in")->click();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && !sync.signingIn(); })) << describe(sync);
  EXPECT_FALSE(root.findChild<QPushButton*>("sync-cancel-sign-in")->isVisibleTo(&root));
  EXPECT_FALSE(sync.connected());
  EXPECT_TRUE(shown<QPushButton>(root, t::kSignIn)->isEnabled());
}

// A sign-in whose link does not come back for a minute (no application takes the browser's
// "morvelin:" links): the tab says what to do, and the word goes with the sign-in.
TEST_F(SyncPaneTest, ASignInWaitingAMinuteForItsLinkSaysWhatToDo) {
  const std::string accountId =
      service_.control("POST", "/test/accounts")["accountId"].get<std::string>();
  service_.control("POST", "/test/sign-in-as",
                   {{"deviceId", keyringStoreOf(temp_.path() / "library")->identity().id},
                    {"accountId", accountId}});
  ManualClock clock(
      std::chrono::time_point_cast<Timestamp::duration>(std::chrono::system_clock::now()));
  SyncController& sync = launch(temp_.path() / "library", &clock);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); })) << describe(sync);
  QWidget& root = *pane.content();
  shown<QPushButton>(root, t::kSetUpFirst)->click();
  shown<QPushButton>(root, t::kSignIn)->click();
  ASSERT_TRUE(pumpUntil([&] { return sync.signingIn(); })) << describe(sync);
  auto* late = root.findChild<QLabel*>("sync-sign-in-late");
  ASSERT_TRUE(late);
  clock.advance(std::chrono::seconds(59));
  QCoreApplication::processEvents();
  EXPECT_FALSE(late->isVisibleTo(&root));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(pumpUntil([&] { return late->isVisibleTo(&root); })) << describe(sync);
  EXPECT_EQ(late->text().toStdString(),
            "No sign-in has come back from your browser for a minute. When the page has said "
            "that you are signed in, press its \u201COpen Kivo Notes\u201D. If that does nothing, "
            "this copy of Kivo Notes does not receive its sign-in links: use the installed Kivo "
            "Notes, or start a development build with make run. Then press \u201CCancel "
            "Sign-In\u201D and sign in again.");
  screenshot(pane, "sync-sign-in-late");
  root.findChild<QPushButton*>("sync-cancel-sign-in")->click();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && !sync.signingIn(); })) << describe(sync);
  EXPECT_FALSE(late->isVisibleTo(&root));
}

// A passkey sign-in pressed by keyboard that fails: the keyboard goes from the button to the status
// line while it runs and then onto the failure message, which a screen reader reads as it gets
// the focus, and to nothing else; the setup code, which the person never chose, is never reached.
TEST_F(SyncPaneTest, AFailedPasskeySignInPressedByKeyboardPutsTheKeyboardOnItsMessage) {
  SyncController& sync = launch(temp_.path() / "library");
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); })) << describe(sync);
  QWidget& root = *pane.content();
  shown<QPushButton>(root, t::kSetUpFirst)->click();
  QPushButton* signIn = shown<QPushButton>(root, t::kSignIn);
  ASSERT_TRUE(signIn);
  signIn->setFocus();
  ASSERT_TRUE(pumpUntil([&] { return signIn->hasFocus(); }));
  std::vector<QWidget*> focused;
  const QMetaObject::Connection watch =
      QObject::connect(qApp, &QApplication::focusChanged, [&](QWidget*, QWidget* now) {
        if (now != nullptr) focused.push_back(now);
      });
  const auto unwatch = qScopeGuard([&] { QObject::disconnect(watch); });
  // The service knows no account of this device: the sign-in fails as it starts.
  QTest::keyClick(signIn, Qt::Key_Space);
  ASSERT_TRUE(pumpUntil([&] {
    return !sync.busy() && !pane.model().busy() && sync.errorMessage();
  })) << describe(sync);
  QCoreApplication::processEvents();
  const std::string message = *sync.errorMessage();
  auto* error = root.findChild<QLabel*>("sync-error");
  ASSERT_TRUE(error && error->isVisibleTo(&root));
  EXPECT_EQ(error->text().toStdString(), message);
  EXPECT_EQ(QApplication::focusWidget(), error) << "the failure is not where the keyboard is";
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(error);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->state().focused);
  EXPECT_EQ(read->text(QAccessible::Name).toStdString(), message);
  const std::vector<QWidget*> expected{root.findChild<QLabel*>("sync-status"), error};
  EXPECT_EQ(focused, expected) << "the keyboard went where the person did not send it";
  screenshot(pane, "sync-passkey-failed");

  // The message's red reads in Dark as well.
  delegate_->app()->settings().set(SettingKeys::appearanceMode, AppearanceMode::dark);
  ASSERT_TRUE(pumpUntil(
      [&] { return settingsWindow_->palette().color(QPalette::Window).lightnessF() < 0.5; }));
  QCoreApplication::processEvents();
  root.adjustSize();
  EXPECT_GT(expectReadableTexts(root, true), 3);
  screenshot(pane, "sync-passkey-failed-dark");
}

// ---- faults a person is shown

TEST_F(SyncPaneTest, ABusyOrFailingServiceAndAnExpiredSignInAreShownAndLoseNothing) {
  const fs::path library = temp_.path() / "library";
  const SyncTestService::Device device = readyAccount(library);
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return sync.ready() && !sync.busy(); })) << describe(sync);
  QWidget& root = *pane.content();
  const std::string noteId = "0190eeee-0000-7000-8000-000000000426";
  const AppDatabase db = writeNote(noteId, "# Written before the faults");
  struct Case {
    const char* what;
    json answer;
    std::optional<std::string> message;
  } cases[] = {
      {"busy",
       {{"status", 429}, {"error", "rate_limited"}, {"retryAfter", "30"}},
       "The sync service is busy. Your changes are saved here; try again shortly."},
      {"failing", {{"status", 503}, {"error", "unavailable"}}, std::nullopt},
      // Signing in again would not mend it: the words say what would.
      {"a clock ten minutes ahead",
       {{"status", 401},
        {"body",
         {{"error", "clock_skew"},
          {"serverTime",
           sync_controller_support::millisecondsSince1970(std::chrono::system_clock::now()) -
               600'000}}}},
       "This computer's clock is off by 10 minutes (it is ahead). Turn on automatic date and "
       "time, then try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_.script(device, "/v1/sync/pull", c.answer);
    shown<QPushButton>(root, t::kSyncNow)->click();
    ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.errorMessage(); })) << describe(sync);
    EXPECT_TRUE(showsText(root, "Sync needs attention"));
    auto* error = root.findChild<QLabel*>("sync-error");
    ASSERT_TRUE(error && error->isVisibleTo(&root));
    if (c.message) {
      EXPECT_EQ(error->text().toStdString(), *c.message);
    }
    EXPECT_FALSE(error->text().isEmpty());
    if (c.answer.contains("body")) screenshot(pane, "sync-clock-off");
  }
  screenshot(pane, "sync-needs-attention");

  // The next pass sends what was written meanwhile.
  const std::int64_t before = service_.lastRequest();
  shown<QPushButton>(root, t::kSyncNow)->click();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && !sync.errorMessage(); })) << describe(sync);
  bool pushed = false;
  for (const json& r : service_.requestsSince(before, device))
    pushed = pushed || r["path"] == "/v1/sync/push";
  EXPECT_TRUE(pushed);
  EXPECT_FALSE(root.findChild<QLabel*>("sync-error")->isVisibleTo(&root));
  EXPECT_EQ(scalar<std::string>(db, "SELECT text FROM note WHERE id=?", noteId),
            "# Written before the faults");

  // An expired sign-in ends automatic sync with the words to sign in again.
  auto store = keyringStoreOf(library);
  SyncCredentials expired = *store->credentials();
  expired.accessExpiresAt = 1;
  expired.refreshExpiresAt = 2;
  store->saveCredentials(expired);
  quit();
  SyncController& again = launch(library);
  SyncSettingsPane& reopened = openPane();
  ASSERT_TRUE(pumpUntil([&] { return again.status() == "Sign in again to reconnect sync"; }))
      << describe(again);
  ASSERT_TRUE(pumpUntil([&] { return !again.busy(); }));
  EXPECT_TRUE(showsText(*reopened.content(), "Sign in again to reconnect sync"));
  const std::vector<std::string> sections = headers(reopened);
  EXPECT_EQ(std::find(sections.begin(), sections.end(), t::kSyncHeader), sections.end())
      << "the ready sections stay hidden";
  screenshot(reopened, "sync-sign-in-again");
  EXPECT_EQ(scalar<std::string>(delegate_->app()->environment().database(),
                                "SELECT text FROM note WHERE id=?", noteId),
            "# Written before the faults");
}

// A signed-in, paired computer makes the one-time code by which another computer's sign-in page
// has its browser make its own passkey for the account.
TEST_F(SyncPaneTest, APairedComputerShowsACodeForAnotherComputersPasskey) {
  const fs::path library = temp_.path() / "library";
  const SyncTestService::Device mine = readyAccount(library);
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return sync.ready() && !sync.busy(); })) << describe(sync);
  QWidget& root = *pane.content();
  auto* code = root.findChild<QLabel*>("sync-passkey-code");
  ASSERT_TRUE(code);
  EXPECT_FALSE(code->isVisibleTo(&root)) << "no code before it is asked for";
  const std::int64_t before = service_.lastRequest();
  clickWhenEnabled(root, t::kAddPasskey);
  ASSERT_TRUE(pumpUntil([&] { return sync.passkeyCode() && !sync.busy(); })) << describe(sync);
  EXPECT_FALSE(sync.errorMessage()) << describe(sync);
  ASSERT_TRUE(code->isVisibleTo(&root));
  EXPECT_EQ(code->text().toStdString(),
            std::string(t::kPasskeyCodeBefore) + *sync.passkeyCode() + t::kPasskeyCodeAfter);
  EXPECT_TRUE(
      std::regex_match(*sync.passkeyCode(), std::regex("[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}")));
  bool asked = false;
  for (const json& r : service_.requestsSince(before, mine))
    asked = asked || r["path"] == "/v1/auth/passkey-code";
  EXPECT_TRUE(asked);
  screenshot(pane, "sync-passkey-code");

  // Once a passkey made with a code is listed, the used code is no longer offered.
  service_.control("POST", "/test/passkeys",
                   {{"accountId", mine.accountId}, {"codeDevice", mine.deviceId}});
  switchAwayAndBack();
  EXPECT_TRUE(pumpUntil([&] { return !code->isVisibleTo(&root) && !sync.busy(); }))
      << "the used code is still shown";
  EXPECT_TRUE(sync.passkeyCode()) << "it has not expired";
}

// The certificate chooser starts in the home folder, where a copied CA file lies, and completes
// its names there. It started in the working folder of whoever started the application.
TEST_F(SyncPaneTest, TheCertificateChooserStartsInTheHomeFolder) {
  const fs::path home = fs::path(qgetenv("HOME").toStdString());
  fs::create_directories(home);
  for (const char* name : {"ca.pem", "ca-key.pem"}) std::ofstream(home / name) << "not a PEM\n";
  launch(temp_.path() / "library");
  SyncSettingsPane& pane = openPane();
  auto* section = pane.content()->findChild<SyncServerSection*>();
  ASSERT_TRUE(section);
  QPointer<QFileDialog> chooser = section->askForCertificateFile();
  QCoreApplication::processEvents();
  ASSERT_TRUE(chooser);
  EXPECT_EQ(QDir(chooser->directory()).canonicalPath().toStdString(),
            QDir(QString::fromStdString(home.string())).canonicalPath().toStdString());
  auto* name = chooser->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_TRUE(name && name->completer());
  // The chooser reads the folder on a thread of its own: a name typed before it has read it
  // completes nothing, however long one waits after.
  auto* files = chooser->findChild<QFileSystemModel*>();
  ASSERT_TRUE(files);
  const QString homePath = QString::fromStdString(home.string());
  ASSERT_TRUE(pumpUntil([&] { return files->rowCount(files->index(homePath)) >= 2; }))
      << "the chooser never read the home folder";
  name->setFocus();
  QTest::keyClicks(name, "ca");
  QAbstractItemView* list = name->completer()->popup();
  EXPECT_TRUE(pumpUntil([&] { return list->isVisible(); })) << "no completion from the home folder";
  ASSERT_TRUE(chooser->grab().save(QString(KIVO_SCREENSHOTS) + "/certificate-chooser-home.png"));
  chooser->reject();
  pumpUntil([&] { return !chooser; }, std::chrono::seconds(5));
}

// The requests' section, hidden while its window came to the front, hears no activation: shown
// again it showed its header alone, without rows or "Refresh Requests", until the window left
// the front and came back.
TEST_F(SyncPaneTest, TheRequestsShownAgainInTheWindowInFrontListAndRefresh) {
  const fs::path library = temp_.path() / "library";
  readyAccount(library);
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return sync.ready() && !sync.busy(); })) << describe(sync);
  QWidget& root = *pane.content();
  const auto refreshShown = [&] {
    return shown<QPushButton>(root, pairing_texts::kRefreshRequests) != nullptr;
  };
  ASSERT_TRUE(pumpUntil(refreshShown));
  QWidget* holder = root.findChild<QWidget*>("sync-pairing-requests");
  ASSERT_TRUE(holder);
  QWidget other;
  other.resize(200, 100);
  bringToFront(other);
  ASSERT_TRUE(pumpUntil([&] { return !refreshShown(); })) << "an inactive window lists nothing";
  // Hidden when the window comes back; the pane's next look shows it again.
  holder->hide();
  bringToFront(*settingsWindow_);
  ASSERT_TRUE(pumpUntil([&] { return holder->isVisible(); }));
  EXPECT_TRUE(pumpUntil(refreshShown))
      << "the window in front shows the requests' header alone";
}

// A device removed from the account on another device is told so at its next pass, stops
// syncing and offers the sign-in again.
TEST_F(SyncPaneTest, AComputerRemovedFromTheAccountSaysSoStopsAndOffersToSignInAgain) {
  const fs::path library = temp_.path() / "library";
  const SyncTestService::Device mine = readyAccount(library);
  auto other = keyringStoreOf(temp_.path() / "other");
  joinAccount(service_, *other, mine.accountId);
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return sync.ready() && !sync.busy(); })) << describe(sync);
  QWidget& root = *pane.content();
  // The other computer holds the account's keys, as only such a device may remove one.
  HTTPSyncTransport transport = transportOf(service_, *other);
  transport.certifyDevice(keyringStoreOf(library)->account()->keys);
  transport.revokeDevice(mine.deviceId, keyringStoreOf(library)->account()->keys);

  clickWhenEnabled(root, t::kSyncNow);
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && !sync.ready(); })) << describe(sync);
  EXPECT_EQ(sync.errorMessage(), std::string(sync_settings_texts::kRemovedFromAccount));
  EXPECT_EQ(sync.status(), "Sync needs attention");
  auto* error = root.findChild<QLabel*>("sync-error");
  ASSERT_TRUE(error && error->isVisibleTo(&root));
  EXPECT_EQ(error->text().toStdString(), sync_settings_texts::kRemovedFromAccount);
  EXPECT_TRUE(shown<QPushButton>(root, t::kReconnect)) << "the sign-in is offered again";
  EXPECT_FALSE(shown<QPushButton>(root, t::kSyncNow));
  screenshot(pane, "sync-device-removed");

  // Automatic runs no longer knock at the service, and say nothing new.
  expectAutomaticRunHeld(sync, mine);
  EXPECT_EQ(sync.errorMessage(), std::string(sync_settings_texts::kRemovedFromAccount));
}

// A service that serves only newer builds than this one is told at the next pass: the tab says to
// update this computer, automatic runs stop asking, and what was written stays here.
TEST_F(SyncPaneTest, AServiceForNewerBuildsSaysToUpdateThisComputerAndStopsAskingByItself) {
  const fs::path library = temp_.path() / "library";
  const SyncTestService::Device mine = readyAccount(library);
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return sync.ready() && !sync.busy(); })) << describe(sync);
  QWidget& root = *pane.content();
  const std::string noteId = "0190eeee-0000-7000-8000-000000000427";
  const AppDatabase db = writeNote(noteId, "# Written before the update");
  service_.script(mine, "/v1/sync/push",
                  {{"status", 426}, {"error", "client_outdated"}, {"retryAfter", "86400"}});

  clickWhenEnabled(root, t::kSyncNow);
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.errorMessage(); })) << describe(sync);
  EXPECT_EQ(sync.status(), "Update Kivo Notes on this computer");
  EXPECT_TRUE(showsText(root, "Update Kivo Notes on this computer"));
  auto* error = root.findChild<QLabel*>("sync-error");
  ASSERT_TRUE(error && error->isVisibleTo(&root));
  EXPECT_EQ(error->text().toStdString(), sync_settings_texts::kUpdateThisAppMessage);
  EXPECT_TRUE(sync.ready()) << "the sign-in and the keys stay";
  screenshot(pane, "sync-update-this-computer");

  expectAutomaticRunHeld(sync, mine);
  EXPECT_EQ(sync.status(), "Update Kivo Notes on this computer");
  EXPECT_EQ(scalar<std::string>(db, "SELECT text FROM note WHERE id=?", noteId),
            "# Written before the update");
}

}  // namespace
}  // namespace kivo::test
