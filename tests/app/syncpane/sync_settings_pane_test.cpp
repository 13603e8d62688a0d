// The Sync tab in the application itself, off screen, against the local sync service: the
// sections of each state in their order, the typed secrets that go when the application leaves
// the front, the three dialogs, and the faults a person is shown. The keyring runs on a private
// bus, which also carries the application's own bus name.
#include "syncpane/sync_settings_pane.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_support.h"
#include "app/qt_test_application.h"
#include "app/sync/sync_service_account.h"
#include "app/settings/settings_window_fixture.h"
#include "foundation/app_identity.h"
#include "foundation/user_defaults.h"
#include "pairingui/pairing_sender.h"
#include "privacyui/password_text_field.h"
#include "settings/settings_view.h"
#include "shell/app_delegate.h"
#include "store/note_rows.h"
#include "sync/account_keys.h"
#include "sync/http_sync_transport.h"
#include "sync/keychain_sync_store.h"
#include "sync/recovery_key.h"
#include "sync/sync_keychain.h"
#include "sync/sync_test_service.h"
#include "sync/sync_wire.h"
#include "syncpane/sync_settings_texts.h"
#include "syncui/sync_controller.h"
#include "test_support/db_test_support.h"
#include "test_support/file_bytes.h"
#include "test_support/private_keyring.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
namespace t = sync_settings_texts;
using nlohmann::json;
const std::string kKeyringService(AppIdentity::syncKeychainService);

const PrivateKeyring& keyring() {
  static const PrivateKeyring shared;
  static const bool entered = (shared.enter(), true);
  (void)entered;
  return shared;
}

bool pumpUntil(const std::function<bool()>& condition,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What a person finds in the pane: visible controls by their text, the sections in order.
template <class W>
W* shown(QWidget& root, const std::string& text) {
  for (W* w : root.findChildren<W*>())
    if (w->isVisibleTo(&root) && w->text().toStdString() == text) return w;
  return nullptr;
}

bool showsText(QWidget& root, const std::string& text) { return shown<QLabel>(root, text); }

// The headers of the visible sections, top to bottom ("" for a section without one).
std::vector<std::string> headers(SyncSettingsPane& pane) {
  std::vector<std::string> seen;
  QLayout* layout = pane.content()->layout();
  for (int i = 0; i < layout->count(); ++i) {
    QWidget* w = layout->itemAt(i)->widget();
    if (!w || !w->isVisibleTo(pane.content())) continue;
    if (auto* box = qobject_cast<QGroupBox*>(w)) {
      seen.push_back(box->title().toStdString());
    } else if (w->objectName() == "sync-pairing-requests") {
      seen.push_back("<requests>");
    } else if (w->objectName() == "sync-pairing-receiver") {
      seen.push_back("<receiver>");
    }
  }
  return seen;
}

void screenshot(SyncSettingsPane& pane, const std::string& name) {
  QDir().mkpath(KIVO_SCREENSHOTS);
  QCoreApplication::processEvents();
  const QString base = QString(KIVO_SCREENSHOTS) + "/" + QString::fromStdString(name);
  // The window as it opens, and the whole pane as scrolling shows it.
  ASSERT_TRUE(pane.window()->grab().save(base + ".png"));
  QWidget* content = pane.content();
  content->adjustSize();
  ASSERT_TRUE(content->grab().save(base + "-all.png"));
}

class SyncPaneTest : public ::testing::Test {
 protected:
  SyncPaneTest() {
    (void)keyring();
    confineToFolder(temp_.path());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring().busAddress().c_str(), 1);
    ready_ = useLocalSyncService();
    qt_ = std::make_unique<QtApplication>();
  }
  ~SyncPaneTest() override {
    if (delegate_) quit();
    qt_.reset();
    forgetLocalSyncService();
  }

  // The library's device in an account whose keys are on the service, with `others` more
  // devices named "Laptop 1", "Laptop 2", …
  SyncTestService::Device readyAccount(const fs::path& library, int others = 0) {
    auto store = keyringStoreOf(library);
    SyncTestService::Device device = joinAccount(service_, *store);
    const AccountKeys keys = storeFirstKeys(service_, *store, device.accountId).keys;
    for (int i = 1; i <= others; ++i) {
      auto other = keyringStoreOf(temp_.path() / ("other-" + std::to_string(i)));
      const SyncTestService::Device added = joinAccount(service_, *other, device.accountId);
      transportOf(service_, *other).renameDevice("Laptop " + std::to_string(i), keys.accountID,
                                       added.deviceId, keys.vaultKey);
    }
    return device;
  }

  SyncController& launch(const fs::path& library) {
    fs::create_directories(library);
    ::setenv("KIVONOTES_SYNC_TEST_LIBRARY", "1", 1);
    delegate_ = std::make_unique<AppDelegate>(
        std::vector<std::string>{"kivonotes-app", "--data-dir", library.string()});
    EXPECT_NE(delegate_->app(), nullptr);
    delegate_->connectQuitRequests();
    delegate_->openScenes();
    delegate_->applicationDidFinishLaunching();
    return dynamic_cast<SyncController&>(*delegate_->app()->environment().sync());
  }
  void quit() {
    EXPECT_EQ(runLoop([] { ::raise(SIGTERM); }), 0);
    delegate_.reset();
  }
  // "Settings…" at the Sync tab, its window in front.
  SyncSettingsPane& openPane() {
    QWidget* window = delegate_->scenes()->openSettings();
    settingsWindow_ = window;
    auto* view = window->findChild<SettingsView*>();
    view->select(SettingsTab::sync);
    bringToFront(*window);
    auto* pane = qobject_cast<SyncSettingsPane*>(view->pane(SettingsTab::sync));
    EXPECT_TRUE(pane) << "the Sync tab has no pane";
    return *pane;
  }
  static void bringToFront(QWidget& window) {
    window.show();
    window.activateWindow();
    EXPECT_TRUE(pumpUntil([&] { return window.isActiveWindow(); }));
  }
  // Another window takes the front, and the desktop says the application is no longer active;
  // then the settings window comes back.
  void switchAwayAndBack(const std::function<void()>& whileAway = {}) {
    QWidget other;
    other.resize(200, 100);
    bringToFront(other);
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    QCoreApplication::processEvents();
    if (whileAway) whileAway();
    bringToFront(*settingsWindow_);
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    QCoreApplication::processEvents();
  }
  static std::string describe(SyncController& sync) {
    return sync.status() + " / " + sync.errorMessage().value_or("");
  }
  // The dialog the pane shows, once it is there.
  static QMessageBox* dialogOf(SyncSettingsPane& pane) {
    EXPECT_TRUE(pumpUntil([&] { return pane.dialogBox() && pane.dialogBox()->isVisible(); }));
    return pane.dialogBox();
  }
  static QAbstractButton* buttonOf(QMessageBox& box, const std::string& text) {
    for (QAbstractButton* b : box.buttons())
      if (b->text().toStdString() == text) return b;
    return nullptr;
  }

  TempDir temp_;
  json ready_;
  std::unique_ptr<QtApplication> qt_;
  SyncTestService service_;
  std::unique_ptr<AppDelegate> delegate_;
  QPointer<QWidget> settingsWindow_;
};

// ---- signed out: signing in, setting up, recovering

TEST_F(SyncPaneTest,
       TheSignedOutPaneTakesASetupCodeAndWordsAndForgetsThemWhenTheAppLeavesTheFront) {
  SyncController& sync = launch(temp_.path() / "library");
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); })) << describe(sync);
  QWidget& root = *pane.content();
  EXPECT_EQ(headers(pane), (std::vector<std::string>{"", t::kConnectHeader}));
  EXPECT_TRUE(showsText(root, t::kConnectText));
  for (const char* name : {t::kSignIn, t::kRecoverAccount, t::kSetUpFirst})
    EXPECT_TRUE(shown<QPushButton>(root, name)) << name;
  screenshot(pane, "sync-signed-out");

  // First-time setup: a code of spaces is no code; one with spaces around it is.
  shown<QPushButton>(root, t::kSetUpFirst)->click();
  EXPECT_EQ(headers(pane), (std::vector<std::string>{"", t::kConnectHeader, t::kSetupHeader}));
  auto* code = root.findChild<PasswordTextField*>("sync-setup-code");
  ASSERT_TRUE(code && code->isVisibleTo(&root));
  EXPECT_EQ(code->placeholderText().toStdString(), t::kSetupPlaceholder);
  EXPECT_EQ(code->accessibleName().toStdString(), t::kSetupCode);
  EXPECT_EQ(code->echoMode(), QLineEdit::Password);
  QPushButton* create = shown<QPushButton>(root, t::kCreateAccount);
  ASSERT_TRUE(create);
  EXPECT_FALSE(create->isEnabled());
  QTest::keyClicks(code, "   ");
  EXPECT_FALSE(create->isEnabled()) << "a code of spaces";
  QTest::keyClicks(code, "setup-code ");
  EXPECT_TRUE(create->isEnabled());
  EXPECT_EQ(pane.model().setupCode(), "   setup-code ") << "kept exactly as typed";
  screenshot(pane, "sync-setup");

  // The recovery key: exactly 24 pieces between runs of white space.
  shown<QPushButton>(root, t::kRecoverAccount)->click();
  EXPECT_EQ(headers(pane), (std::vector<std::string>{"", t::kConnectHeader, t::kSetupHeader,
                                                     t::kRecoveryKeyHeader}));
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
  EXPECT_FALSE(create->isEnabled());
  EXPECT_EQ(headers(pane), (std::vector<std::string>{"", t::kConnectHeader, t::kSetupHeader}));

  // Leaving the tab empties what was typed as well.
  QTest::keyClicks(code, "again");
  auto* view = settingsWindow_->findChild<SettingsView*>();
  view->select(SettingsTab::general);
  EXPECT_EQ(pane.model().setupCode(), "");
  view->select(SettingsTab::sync);
  EXPECT_EQ(code->text(), QString());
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
            (std::vector<std::string>{"", "<requests>", t::kSyncHeader, t::kAccountHeader,
                                      t::kThisDeviceHeader, t::kDevicesHeader}));
  EXPECT_TRUE(showsText(root, sync.status()));
  EXPECT_TRUE(showsText(root, t::kLastSync));
  EXPECT_TRUE(showsText(root, "Laptop 1"));
  EXPECT_TRUE(showsText(root, t::kThisDevice));
  std::vector<QPushButton*> removals;
  for (QPushButton* b : root.findChildren<QPushButton*>())
    if (b->isVisibleTo(&root) && b->text().toStdString() == t::kRemoveAccess) removals.push_back(b);
  ASSERT_EQ(removals.size(), 1u) << "this device has no removal button";
  screenshot(pane, "sync-ready");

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
            (std::vector<std::string>{"", "", "<requests>", t::kSyncHeader, t::kAccountHeader,
                                      t::kThisDeviceHeader, t::kDevicesHeader}));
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

// ---- faults a person is shown

TEST_F(SyncPaneTest, ABusyOrFailingServiceAndAnExpiredSignInAreShownAndLoseNothing) {
  const fs::path library = temp_.path() / "library";
  const SyncTestService::Device device = readyAccount(library);
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return sync.ready() && !sync.busy(); })) << describe(sync);
  QWidget& root = *pane.content();
  const std::string noteId = "0190eeee-0000-7000-8000-000000000426";
  const AppDatabase db = delegate_->app()->environment().database();
  db.write([&](Connection& c) {
    return NoteRows::insertNote(c, noteId, "# Written before the faults", {}, std::nullopt);
  });
  struct Case {
    const char* what;
    json answer;
    std::optional<std::string> message;
  } cases[] = {
      {"busy",
       {{"status", 429}, {"error", "rate_limited"}, {"retryAfter", "30"}},
       "The sync service is busy. Your changes are saved here; try again shortly."},
      {"failing", {{"status", 503}, {"error", "unavailable"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_.script(device, "/v1/sync/pull", c.answer);
    shown<QPushButton>(root, t::kSyncNow)->click();
    ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.errorMessage(); })) << describe(sync);
    EXPECT_TRUE(showsText(root, "Sync needs attention"));
    auto* error = root.findChild<QLabel*>("sync-error");
    ASSERT_TRUE(error && error->isVisibleTo(&root));
    if (c.message) EXPECT_EQ(error->text().toStdString(), *c.message);
    EXPECT_FALSE(error->text().isEmpty());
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

// ---- a library folder chosen at launch

class SyncOffPaneTest : public SettingsWindowTest {};

TEST_F(SyncOffPaneTest, ALibraryChosenAtLaunchShowsOnlyTheSyncOffForm) {
  // What a build that offers sync makes of a --data-dir launch.
  adjustInputs = [](AppEnvironment::Inputs& in) {
    in.syncSetupAvailable = true;
    in.syncPolicy = SyncLaunchPolicy::localOnly;
    in.makeSyncController = [](AppEnvironment& environment) {
      return std::make_unique<SyncController>(environment, environment.syncPolicy(),
                                              environment.syncSetupAvailable(), SyncServices{},
                                              "Desk");
    };
  };
  auto* pane = showPane<SyncSettingsPane>(SettingsTab::sync);
  ASSERT_TRUE(pane);
  settle();
  QWidget& root = *pane->content();
  const QList<QGroupBox*> boxes = root.findChildren<QGroupBox*>();
  ASSERT_EQ(boxes.size(), 1);
  EXPECT_EQ(boxes.front()->objectName().toStdString(), "sync-off-library-copy");
  EXPECT_TRUE(showsText(root, t::kSyncOff));
  EXPECT_TRUE(showsText(root, std::string(t::kLaunchFolderStart) + "--data-dir or " +
                                  "MORVELIN_DATA_DIR" + t::kLaunchFolderEnd));
  EXPECT_TRUE(showsText(root, t::kQuitToSync));
  EXPECT_TRUE(root.findChildren<QPushButton*>().empty());
  screenshot("sync-off");
}

}  // namespace
}  // namespace kivo::test
