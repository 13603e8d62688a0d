// The Sync tab in the application itself, off screen, against the local sync service: the
// sections of each state in their order, the typed secrets that go when the application leaves
// the front, the three dialogs, and the faults a person is shown. The keyring runs on a private
// bus, which also carries the application's own bus name.
#include "syncpane/sync_settings_pane.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QAbstractItemView>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_support.h"
#include "app/qt_test_application.h"
#include "app/settings/readable_texts.h"
#include "app/settings/settings_window_fixture.h"
#include "app/sync/sync_service_account.h"
#include "app/visible_widgets.h"
#include "attachments/attachment_store.h"
#include "crypto/crypto_envelope.h"
#include "db/note_privacy.h"
#include "editor/appearance_mode.h"
#include "foundation/app_identity.h"
#include "foundation/user_defaults.h"
#include "foundation/uuid_v7.h"
#include "pairingui/pairing_sender.h"
#include "pairingui/pairing_texts.h"
#include "privacy/locked_note_access.h"
#include "privacyui/password_text_field.h"
#include "settings/settings_view.h"
#include "shell/app_delegate.h"
#include "store/note_rows.h"
#include "store/setting_key.h"
#include "sync/account_keys.h"
#include "sync/http_sync_transport.h"
#include "sync/keyring_sync_store.h"
#include "sync/recovery_key.h"
#include "sync/sync_keyring.h"
#include "sync/sync_test_service.h"
#include "syncengine/engine_fixture.h"
#include "syncpane/sync_server_section.h"
#include "syncpane/sync_settings_texts.h"
#include "syncui/sync_controller.h"
#include "syncui/sync_controller_support.h"
#include "syncwire/sync_wire.h"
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
  // A dialog is a window of its own.
  if (QMessageBox* box = pane.dialogBox(); box && box->isVisible()) {
    ASSERT_TRUE(box->grab().save(base + "-dialog.png"));
  }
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
    keys_ = keys;
    for (int i = 1; i <= others; ++i) {
      auto other = keyringStoreOf(temp_.path() / ("other-" + std::to_string(i)));
      const SyncTestService::Device added = joinAccount(service_, *other, device.accountId);
      HTTPSyncTransport transport = transportOf(service_, *other);
      transport.certifyDevice(keys);
      transport.renameDevice("Laptop " + std::to_string(i), keys.accountID, added.deviceId,
                             keys.vaultKey);
    }
    return device;
  }

  SyncController& launch(const fs::path& library, Clock* clock = nullptr) {
    fs::create_directories(library);
    ::setenv("KIVONOTES_SYNC_TEST_LIBRARY", "1", 1);
    delegate_ = std::make_unique<AppDelegate>(
        std::vector<std::string>{"kivonotes-app", "--data-dir", library.string()}, nullptr, clock);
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
  // A note written in the open library, and the library's database.
  AppDatabase writeNote(const std::string& id, const std::string& text) {
    const AppDatabase db = delegate_->app()->environment().database();
    db.write([&](Connection& c) { return NoteRows::insertNote(c, id, text, {}, std::nullopt); });
    return db;
  }
  // One automatic run, started once sync is idle: held, it asks the service nothing.
  void expectAutomaticRunHeld(SyncController& sync, const SyncTestService::Device& device) {
    const std::int64_t before = service_.lastRequest();
    std::optional<AutomaticSyncOutcome> outcome;
    ASSERT_TRUE(pumpUntil([&] {
      if (!sync.busy() && !outcome)
        sync.runAutomatically([&](AutomaticSyncOutcome o) { outcome = o; });
      return outcome.has_value();
    }));
    EXPECT_EQ(outcome->kind, AutomaticSyncOutcome::Kind::blocked);
    EXPECT_TRUE(service_.requestsSince(before, device).empty()) << "an automatic run asked";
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

  // Another device of the account made by readyAccount: a library of its own that syncs through
  // the engine alone, its sync on from the start.
  std::unique_ptr<EngineLibrary> otherDevice(const std::string& name) {
    EngineAccount account(service_, keys_->accountID, keys_->vaultKey);
    return std::make_unique<EngineLibrary>(service_, account.join(temp_.path() / name));
  }
  // A library folder whose notes are protected by `password`, with one locked note; answers the
  // note's id.
  static std::string protectedLibrary(const fs::path& library, const std::string& password,
                                      const std::string& text) {
    const AppPaths paths{library};
    paths.createDirectories();
    const AppDatabase db(paths.databaseURL());
    const NoteStore store(db, nullptr, paths);
    const auto access = NotePrivacy(store).setPassword(password);
    const std::string id = store.createNote(text, Timestamp::clock::now()).id;
    access->lockNote(id);
    return id;
  }
  // The locked note's text as the open library's password shows it, none when the password does
  // not open the notes.
  std::optional<std::string> lockedText(const std::string& password, const std::string& id) {
    try {
      const auto access = NotePrivacy(delegate_->app()->environment().store()).unlock(password);
      if (!access) return std::nullopt;
      const std::optional<Note> note = access->note(id);
      return note ? std::optional(note->text) : std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // One automatic run of the controller, started once nothing else runs.
  static void ranAutomatically(SyncController& sync) {
    std::optional<AutomaticSyncOutcome> outcome;
    bool asked = false;
    ASSERT_TRUE(pumpUntil([&] {
      if (outcome && outcome->kind == AutomaticSyncOutcome::Kind::later) {
        outcome.reset();
        asked = false;
      }
      if (!asked && !sync.busy()) {
        asked = true;
        sync.runAutomatically([&](AutomaticSyncOutcome o) { outcome = o; });
      }
      return outcome.has_value() && outcome->kind != AutomaticSyncOutcome::Kind::later;
    })) << describe(sync);
    EXPECT_EQ(outcome->kind, AutomaticSyncOutcome::Kind::done) << describe(sync);
  }
  // Clicks the button once it is enabled: automatic syncs keep the controller busy at times.
  static void clickWhenEnabled(QWidget& root, const std::string& text) {
    ASSERT_TRUE(pumpUntil([&] {
      QPushButton* button = shown<QPushButton>(root, text);
      return button && button->isEnabled();
    })) << text;
    shown<QPushButton>(root, text)->click();
  }
  // Types the passwords into "Protected Note Changes" and resolves them.
  static void resolve(SyncSettingsPane& pane, const std::string& current,
                      const std::string& replacement = {}) {
    QWidget& root = *pane.content();
    PasswordTextField* fields[2] = {};
    for (auto* field : root.findChildren<PasswordTextField*>()) {
      if (!field->isVisibleTo(&root)) continue;
      const std::string label = field->placeholderText().toStdString();
      if (label == t::kCurrentPassword || label == t::kCurrentReceivedPassword) fields[0] = field;
      if (field->placeholderText().toStdString() == t::kNewPassword) fields[1] = field;
    }
    // Before the first sync only the current password is asked for.
    const bool firstSync = fields[1] == nullptr;
    ASSERT_TRUE(fields[0] && (fields[1] || replacement.empty())) << "no protected changes section";
    QTest::keyClicks(fields[0], QString::fromStdString(current));
    if (!firstSync) QTest::keyClicks(fields[1], QString::fromStdString(replacement));
    clickWhenEnabled(root, firstSync ? t::kSyncProtected : t::kResolve);
    EXPECT_EQ(fields[0]->text(), QString()) << "emptied as the action starts";
    if (!firstSync) {
      EXPECT_EQ(fields[1]->text(), QString());
    }
  }
  // The protected library's first sync, once the tab asks for its notes password.
  static void firstSyncWithPassword(SyncController& sync, SyncSettingsPane& pane,
                                    const std::string& password) {
    ASSERT_TRUE(pumpUntil([&] { return sync.waitingForNotePassword() && !sync.busy(); }))
        << describe(sync);
    resolve(pane, password);
    ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && !sync.waitingForNotePassword(); }))
        << describe(sync);
  }
  static bool showsSection(SyncSettingsPane& pane, const std::string& header) {
    const std::vector<std::string> seen = headers(pane);
    return std::find(seen.begin(), seen.end(), header) != seen.end();
  }

  TempDir temp_;
  json ready_;
  std::optional<AccountKeys> keys_;
  std::unique_ptr<QtApplication> qt_;
  SyncTestService service_;
  std::unique_ptr<AppDelegate> delegate_;
  QPointer<QWidget> settingsWindow_;
};

// ---- the server
// The window in the light and the dark appearance, each of its texts readable in both.
void screenshots(AppDelegate& delegate, SyncSettingsPane& pane, const std::string& name) {
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    const bool dark = mode == AppearanceMode::dark;
    delegate.app()->settings().set(SettingKeys::appearanceMode, mode);
    ASSERT_TRUE(pumpUntil([&] {
      return (pane.window()->palette().color(QPalette::Window).lightnessF() < 0.5) == dark;
    }));
    QCoreApplication::processEvents();
    {
      SCOPED_TRACE(name + (dark ? " in the dark" : " in the light"));
      EXPECT_GT(expectReadableTexts(*pane.content(), dark), 0);
    }
    screenshot(pane, name + (dark ? "-dark" : "-light"));
  }
  delegate.app()->settings().set(SettingKeys::appearanceMode, AppearanceMode::system);
}

// The real sync server of the "syncserver" fixture.
json realSyncServer() {
  const char* folder = std::getenv("KIVO_SYNC_SERVER_DIR");
  if (!folder) throw std::runtime_error("KIVO_SYNC_SERVER_DIR is not set");
  return json::parse(bytesOf(fs::path(folder) / "fixture.json"));
}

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
  EXPECT_TRUE(pumpUntil(refreshShown, std::chrono::seconds(10)))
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
  EXPECT_EQ(sync.errorMessage(), std::string(SyncController::kRemovedFromAccount));
  EXPECT_EQ(sync.status(), "Sync needs attention");
  auto* error = root.findChild<QLabel*>("sync-error");
  ASSERT_TRUE(error && error->isVisibleTo(&root));
  EXPECT_EQ(error->text().toStdString(), SyncController::kRemovedFromAccount);
  EXPECT_TRUE(shown<QPushButton>(root, t::kReconnect)) << "the sign-in is offered again";
  EXPECT_FALSE(shown<QPushButton>(root, t::kSyncNow));
  screenshot(pane, "sync-device-removed");

  // Automatic runs no longer knock at the service, and say nothing new.
  expectAutomaticRunHeld(sync, mine);
  EXPECT_EQ(sync.errorMessage(), std::string(SyncController::kRemovedFromAccount));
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
  EXPECT_EQ(error->text().toStdString(), SyncController::kUpdateThisAppMessage);
  EXPECT_TRUE(sync.ready()) << "the sign-in and the keys stay";
  screenshot(pane, "sync-update-this-computer");

  expectAutomaticRunHeld(sync, mine);
  EXPECT_EQ(sync.status(), "Update Kivo Notes on this computer");
  EXPECT_EQ(scalar<std::string>(db, "SELECT text FROM note WHERE id=?", noteId),
            "# Written before the update");
}

// A note another program writes while the application runs goes out within the scheduler's
// own delay, not at the next periodic pass, and meanwhile the tab does not say all is up to date.
TEST_F(SyncPaneTest, AnotherProgramsNoteGoesOutAtOnceAndNeverShowsAsUpToDate) {
  const fs::path library = temp_.path() / "library";
  const SyncTestService::Device device = readyAccount(library);
  SyncController& sync = launch(library);
  (void)openPane();
  ASSERT_TRUE(pumpUntil([&] {
    return sync.ready() && !sync.busy() && sync.status() == SyncController::kUpToDate;
  })) << describe(sync);
  const std::int64_t before = service_.lastRequest();
  // Each status the tab is given from now on, and whether a pass was running then.
  std::vector<std::pair<std::string, bool>> statuses;
  auto token = sync.observe([&](SyncController::Property property) {
    if (property == SyncController::Property::status)
      statuses.emplace_back(sync.status(), sync.busy());
  });
  {
    // The command-line tool's way: a connection pool of its own, then the change notice.
    const AppPaths paths{library};
    const AppDatabase other = AppDatabase::openExisting(paths.databaseURL());
    NoteStore(other, nullptr, paths).createNote("# From another program", Timestamp::clock::now());
  }
  delegate_->app()->environment().notifier().post();

  // Well before the periodic pass, a minute after the last one.
  ASSERT_TRUE(pumpUntil([&] { return sync.status() != SyncController::kUpToDate; },
                        std::chrono::seconds(20)))
      << describe(sync);
  ASSERT_TRUE(pumpUntil(
      [&] {
        for (const json& r : service_.requestsSince(before, device))
          if (r["path"] == "/v1/sync/push") return true;
        return false;
      },
      std::chrono::seconds(20)))
      << describe(sync);
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.status() == SyncController::kUpToDate; }))
      << describe(sync);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), std::pair(std::string("1 uploads and 0 downloads waiting"), false))
      << "said before the pass starts";
}

// A note whose attachment the service hands out altered waits on its own: the rest of the
// library arrives, and the tab names the note and says why it waits.
TEST_F(SyncPaneTest, AChangeThatCannotBeReadWaitsAloneAndTheTabSaysWhichAndWhy) {
  const fs::path library = temp_.path() / "library";
  readyAccount(library);
  auto other = otherDevice("other");
  const Note note =
      other->store.createNote("Holiday picture\n\n![](one.png)", Timestamp::clock::now());
  AttachmentStore(other->paths, other->db).addData("\x89PNG picture", "one.png", note.id);
  other->store.createNote("Shopping list\n\nmilk", Timestamp::clock::now());
  other->engine->run();
  for (const std::string& hash : other->rows("SELECT hash FROM sync_blob_state")) {
    try {
      service_.control("POST", "/test/tamper", {{"accountId", keys_->accountID}, {"hash", hash}});
    } catch (const std::runtime_error&) {
      // An inline descriptor has no object to alter.
    }
  }

  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && !sync.heldChanges().empty(); }))
      << describe(sync);
  const AppDatabase db = delegate_->app()->environment().database();
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM note WHERE title='Shopping list'"), 1);
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM note WHERE title='Holiday picture'"), 0);
  QWidget& root = *pane.content();
  auto* held = root.findChild<QLabel*>("sync-held-changes");
  ASSERT_TRUE(held && held->isVisibleTo(&root));
  EXPECT_NE(held->text().toStdString().find("\u201CHoliday picture\u201D" +
                                            std::string(SyncController::kHeldUnreadable)),
            std::string::npos)
      << held->text().toStdString();
  EXPECT_EQ(sync.errorMessage(), std::nullopt) << "the pass itself succeeded";
  EXPECT_NE(sync.status(), "All notes are up to date");
  screenshot(pane, "sync-held-change");
}

// A lock here that a plain file of its note keeps from finishing: the passes go on without the
// note, and once it has waited past a pass the tab says so, with what a person can do.
TEST_F(SyncPaneTest, ALockThatStaysUnfinishedIsToldAmongTheHeldChanges) {
  const fs::path library = temp_.path() / "library";
  readyAccount(library);
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.status() == SyncController::kUpToDate; }))
      << describe(sync);
  const AppDatabase db = writeNote("n-waiting", "Passport scans\n\n![](scan.png)");
  const fs::path folder = delegate_->app()->environment().paths().attachmentsURL() / "n-waiting";
  fs::create_directories(folder);
  test::putBytes(folder / "scan.png", "plain picture");
  test::exec(db,
             "INSERT INTO privacy_transition(noteId,targetLocked,filenames) "
             "VALUES('n-waiting',1,'[\"scan.png\"]')");
  auto other = otherDevice("other");
  other->store.createNote("Recipes\n\nbread", Timestamp::clock::now());
  other->engine->run();

  const std::string line = "\u201CPassport scans\u201D" + std::string(SyncController::kLockWaits) +
                           SyncController::kWaitsForWork;
  const auto told = [&] {
    const std::vector<std::string>& held = sync.heldChanges();
    return std::find(held.begin(), held.end(), line) != held.end();
  };
  // Told once it outlasted a pass: the automatic passes may have run one already.
  for (int pass = 0; pass < 3 && !told(); ++pass) {
    sync.syncNow();
    ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); })) << describe(sync);
    EXPECT_EQ(sync.errorMessage(), std::nullopt) << "the pass itself succeeded";
  }
  ASSERT_TRUE(told()) << describe(sync);
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM note WHERE title='Recipes'"), 1);
  other->engine->run();
  EXPECT_EQ(other->count("SELECT COUNT(*) FROM note WHERE id='n-waiting'"), 0)
      << "nothing of the waiting note left";
  auto* held = pane.content()->findChild<QLabel*>("sync-held-changes");
  ASSERT_TRUE(held && held->isVisibleTo(pane.content()));
  screenshot(pane, "sync-held-unfinished-lock");
}

// Random bytes stored as the newest version of a note this computer has: the tab names the note
// with its two ways out. "Send This Computer's Version" sends it over that version and says so;
// "Keep as a Separate Note" keeps this computer's text as a new note.
TEST_F(SyncPaneTest, AnUnreadableVersionOfANoteHereOffersItsTwoWaysOut) {
  const fs::path library = temp_.path() / "library";
  readyAccount(library);
  auto other = otherDevice("other");
  auto intruder = otherDevice("intruder");
  const Note first = other->store.createNote("Garden plan\n\nroses", Timestamp::clock::now());
  const Note second = other->store.createNote("Reading list\n\nnovels", Timestamp::clock::now());
  other->engine->run();
  const auto spoil = [&](const Note& note) {
    const std::int64_t revision = *scalar<std::int64_t>(
        other->db, "SELECT serverRevision FROM sync_shadow WHERE entityId=?", note.id);
    intruder->http->push(
        {SyncMutation::make(newUUIDv7(std::chrono::system_clock::now()), SyncEntityType::note,
                            note.id, revision, false,
                            SyncWire::base64URLEncode(std::string(SymmetricKey::random().bytes())),
                            std::nullopt, {})},
        {});
  };

  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  const AppDatabase db = delegate_->app()->environment().database();
  ASSERT_TRUE(pumpUntil([&] {
    return !sync.busy() &&
           scalar<std::int64_t>(db,
                                "SELECT COUNT(*) FROM note WHERE title IN ('Garden plan', "
                                "'Reading list')") == 2;
  })) << describe(sync);
  spoil(first);
  spoil(second);
  sync.syncNow();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.heldItems().size() == 2; }))
      << describe(sync);
  QWidget& root = *pane.content();
  const auto rowOf = [&](const std::string& name) -> QWidget* {
    for (QWidget* row : root.findChildren<QWidget*>("sync-held-item"))
      for (QLabel* label : row->findChildren<QLabel*>())
        if (label->text().toStdString() == name) return row;
    return nullptr;
  };
  const auto buttonIn = [](QWidget* row, const char* text) -> QPushButton* {
    if (!row) return nullptr;
    for (QPushButton* b : row->findChildren<QPushButton*>())
      if (b->text().toStdString() == text) return b;
    return nullptr;
  };
  QWidget* garden = rowOf("Garden plan");
  ASSERT_TRUE(garden && garden->isVisibleTo(&root));
  ASSERT_NE(buttonIn(garden, "Keep as a Separate Note"), nullptr);
  screenshot(pane, "sync-held-unreadable");

  buttonIn(garden, "Send This Computer's Version")->click();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.heldItems().size() == 1; }))
      << describe(sync);
  auto* held = root.findChild<QLabel*>("sync-held-changes");
  ASSERT_TRUE(held);
  EXPECT_NE(held->text().toStdString().find("\u201CGarden plan\u201D" +
                                            std::string(SyncController::kSentOverUnreadable)),
            std::string::npos)
      << held->text().toStdString();
  other->engine->run();
  EXPECT_EQ(other->count("SELECT COUNT(*) FROM note WHERE text='Garden plan\n\nroses'"), 1)
      << "the other computer takes this computer's version";
  for (const SyncHeldEntity& entity : other->engine->run().held)
    EXPECT_NE(entity.entityId, first.id) << "the unreadable version gave way there too";

  QWidget* reading = rowOf("Reading list");
  ASSERT_NE(buttonIn(reading, "Keep as a Separate Note"), nullptr);
  buttonIn(reading, "Keep as a Separate Note")->click();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.heldItems().empty(); }))
      << describe(sync);
  EXPECT_EQ(
      scalar<std::int64_t>(db, "SELECT COUNT(*) FROM note WHERE text='Reading list\n\nnovels'"), 2);
  other->engine->run();
  EXPECT_EQ(other->count("SELECT COUNT(*) FROM note WHERE text='Reading list\n\nnovels'"), 2)
      << "the separate note arrives; the original stays as it was";
  EXPECT_EQ(sync.errorMessage(), std::nullopt);
}

// ---- decisions the account waits for

// The notes password is asked before a protected library first syncs and again when another
// device changed it; a wrong one changes nothing and leaves the question open.
TEST_F(SyncPaneTest, ProtectedChangesApplyWithTheRightPasswordsAndWrongOnesLoseNothing) {
  const fs::path library = temp_.path() / "library";
  readyAccount(library);
  const std::string id = protectedLibrary(library, "first words", "# Plan\n\nkept locked");
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return sync.waitingForNotePassword() && !sync.busy(); }))
      << describe(sync);
  EXPECT_EQ(sync.status(), "Enter your note password before syncing this protected library");
  EXPECT_TRUE(showsSection(pane, t::kProtectedHeader));
  // Before the first sync the section asks for the password to sync, not to merge changes.
  EXPECT_TRUE(showsText(*pane.content(), t::kProtectedFirstText));
  EXPECT_FALSE(showsText(*pane.content(), t::kProtectedText));
  EXPECT_TRUE(shown<QPushButton>(*pane.content(), t::kSyncProtected));
  for (auto* field : pane.content()->findChildren<PasswordTextField*>()) {
    if (field->placeholderText().toStdString() == t::kNewPassword) {
      EXPECT_FALSE(field->isVisibleTo(pane.content())) << "no password changed elsewhere yet";
    }
  }
  screenshot(pane, "sync-protected-first-sync");

  struct Step {
    const char* what;
    std::string current, replacement;
    bool settles;
  };
  const auto answer = [&](const Step& step) {
    SCOPED_TRACE(step.what);
    resolve(pane, step.current, step.replacement);
    ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && !pane.model().busy(); })) << describe(sync);
    if (step.settles) {
      EXPECT_FALSE(sync.waitingForNotePassword()) << describe(sync);
      EXPECT_FALSE(sync.errorMessage()) << describe(sync);
      EXPECT_FALSE(showsSection(pane, t::kProtectedHeader));
    } else {
      const std::string wrong =
          "That note password did not unlock the protected notes. Please try again.";
      EXPECT_EQ(sync.errorMessage(), wrong);
      EXPECT_TRUE(sync.waitingForNotePassword());
      EXPECT_TRUE(showsSection(pane, t::kProtectedHeader)) << "asked again";
      // An automatic run meanwhile waits for the password as well and keeps the explanation.
      ranAutomatically(sync);
      EXPECT_EQ(sync.errorMessage(), wrong);
      EXPECT_EQ(pane.content()->findChild<QLabel*>("sync-error")->text().toStdString(), wrong);
    }
  };
  answer({"a wrong password before the first sync", "not the words", "", false});
  screenshot(pane, "sync-protected-changes-wrong-password");
  EXPECT_EQ(lockedText("first words", id), "# Plan\n\nkept locked");
  answer({"the password before the first sync", "first words", "", true});

  // Another device takes the note and changes the password.
  auto other = otherDevice("other");
  other->engine->run();
  NotePrivacy(other->store).changePassword("first words", "second words");
  other->engine->run();
  const std::string changed = *other->rows("SELECT envelope FROM crypto_envelope").begin();
  const std::string before = *scalar<std::string>(delegate_->app()->environment().database(),
                                                  "SELECT envelope FROM crypto_envelope");

  clickWhenEnabled(*pane.content(), t::kSyncNow);
  ASSERT_TRUE(pumpUntil([&] { return sync.waitingForNotePassword() && !sync.busy(); }))
      << describe(sync);
  EXPECT_TRUE(showsSection(pane, t::kProtectedHeader));
  answer({"the old password wrong", "first wordz", "second words", false});
  EXPECT_EQ(scalar<std::string>(delegate_->app()->environment().database(),
                                "SELECT envelope FROM crypto_envelope"),
            before);
  EXPECT_EQ(lockedText("first words", id), "# Plan\n\nkept locked");

  answer({"both passwords", "first words", "second words", true});
  EXPECT_EQ(scalar<std::string>(delegate_->app()->environment().database(),
                                "SELECT envelope FROM crypto_envelope"),
            changed);
  EXPECT_EQ(lockedText("second words", id), "# Plan\n\nkept locked");
  EXPECT_EQ(lockedText("first words", id), std::nullopt);
}

// A change that waits for the notes password costs itself alone: the automatic runs go on
// without the password, bring what else the account wrote, and the tab says what waits. They
// used to make no request at all until the password was typed.
TEST_F(SyncPaneTest, AChangeWaitingForTheNotesPasswordHoldsUpNothingElseAndIsNamed) {
  const fs::path library = temp_.path() / "library";
  readyAccount(library);
  protectedLibrary(library, "first words", "# Plan\n\nkept locked");
  SyncController& sync = launch(library);
  SyncSettingsPane& pane = openPane();
  firstSyncWithPassword(sync, pane, "first words");

  auto other = otherDevice("other");
  other->engine->run();
  NotePrivacy(other->store).changePassword("first words", "second words");
  other->engine->run();
  ranAutomatically(sync);
  ASSERT_TRUE(sync.waitingForNotePassword()) << describe(sync);

  other->store.createNote("Shopping list\n\nmilk", Timestamp::clock::now());
  other->engine->run();
  ranAutomatically(sync);
  const AppDatabase db = delegate_->app()->environment().database();
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM note WHERE title='Shopping list'"), 1)
      << "a note of the account arrives while the password change waits";
  EXPECT_TRUE(sync.waitingForNotePassword()) << describe(sync);
  EXPECT_NE(sync.status().find("encrypted change"), std::string::npos) << describe(sync);
  QWidget& root = *pane.content();
  auto* held = root.findChild<QLabel*>("sync-held-changes");
  ASSERT_TRUE(held && held->isVisibleTo(&root));
  EXPECT_NE(held->text().toStdString().find(
                std::string(SyncController::kPasswordChangeWaits) +
                SyncController::kWaitsForNotePassword),
            std::string::npos)
      << held->text().toStdString();
  EXPECT_TRUE(showsSection(pane, t::kProtectedHeader));
  screenshot(pane, "sync-waiting-for-notes-password");

  resolve(pane, "first words", "second words");
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && !pane.model().busy(); })) << describe(sync);
  EXPECT_FALSE(sync.waitingForNotePassword()) << describe(sync);
  EXPECT_TRUE(sync.heldChanges().empty());
}

// The settings window is as tall as the Sync tab's sections, up to the most the tab asks for, and
// follows them as they grow: a short state used to stand in a window of the tab's whole height
// with its lower part empty.
TEST_F(SyncPaneTest, TheWindowIsAsTallAsTheSyncTabsSectionsUpToItsMost) {
  // What the pane's window leaves below its last section, once it has followed them.
  const auto emptyBelow = [](SyncSettingsPane& pane) {
    int bottom = 0;
    QLayout* layout = pane.content()->layout();
    for (int i = 0; i < layout->count(); ++i)
      if (QWidget* w = layout->itemAt(i)->widget(); w && w->isVisibleTo(pane.content()))
        bottom = std::max(bottom, w->geometry().bottom() + 1);
    return pane.geometry().height() - bottom;
  };
  const auto fits = [&](SyncSettingsPane& pane) {
    return pumpUntil(
        [&] {
          QCoreApplication::processEvents();
          const int below = emptyBelow(pane);
          return below >= 0 && below <= 16;
        },
        std::chrono::seconds(10));
  };
  // Sections taller than the most it asks for scroll within it.
  const fs::path library = temp_.path() / "ready";
  readyAccount(library, 3);
  SyncController& ready = launch(library);
  SyncSettingsPane& tall = openPane();
  ASSERT_TRUE(pumpUntil([&] { return !ready.busy() && ready.devices().size() == 4; }))
      << describe(ready);
  QCoreApplication::processEvents();
  EXPECT_LE(tall.geometry().height(), SyncSettingsPane::height);
  EXPECT_LT(emptyBelow(tall), 0) << "the rest is scrolled to";
  screenshot(tall, "sync-window-follows-tall");
  const int most = tall.geometry().height();
  quit();

  UserDefaults::standard().remove("SyncServiceURL");
  const json server = realSyncServer();
  SyncController& sync = launch(temp_.path() / "library");
  SyncSettingsPane& pane = openPane();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy(); })) << describe(sync);
  ASSERT_EQ(headers(pane), (std::vector<std::string>{t::kServerHeader}));
  EXPECT_TRUE(fits(pane)) << emptyBelow(pane) << " px empty below the server's section";
  const int before = pane.geometry().height();
  EXPECT_LT(before, most);
  screenshot(pane, "sync-window-follows-short");

  // The section grows by the certificate's lines: the window with it.
  ASSERT_TRUE(pane.content()->findChild<SyncServerSection*>()->chooseCertificateFile(
      QString::fromStdString(server.at("caFile"))));
  EXPECT_TRUE(fits(pane)) << emptyBelow(pane) << " px empty below the server's section";
  EXPECT_GT(pane.geometry().height(), before);
}

// A computer whose notes password came by sync, as a recovered one's does, never claims the
// password "on this device", after a relaunch too; once the password was typed here it does.
TEST_F(SyncPaneTest, APasswordThatCameBySyncIsNotCalledThePasswordOnThisDevice) {
  const fs::path library = temp_.path() / "library";
  readyAccount(library);
  auto other = otherDevice("other");
  {
    const auto access = NotePrivacy(other->store).setPassword("first words");
    access->lockNote(other->store.createNote("# Plan\n\nkept locked", Timestamp::clock::now()).id);
  }
  other->engine->run();
  // The field of the current password, as its placeholder and its accessible name say it.
  const auto currentField = [&] {
    std::vector<std::string> labels;
    QWidget& root = *openPane().content();
    for (auto* field : root.findChildren<PasswordTextField*>())
      if (field->isVisibleTo(&root) && field->placeholderText() != t::kNewPassword)
        labels.push_back(field->placeholderText().toStdString() + " | " +
                         field->accessibleName().toStdString());
    return labels;
  };
  const auto labelled = [](const char* text) {
    return std::vector<std::string>{std::string(text) + " | " + text};
  };
  const auto changedElsewhere = [&](const std::string& from, const std::string& to) {
    NotePrivacy(other->store).changePassword(from, to);
    other->engine->run();
    auto& sync = dynamic_cast<SyncController&>(*delegate_->app()->environment().sync());
    clickWhenEnabled(*openPane().content(), t::kSyncNow);
    ASSERT_TRUE(pumpUntil([&] { return sync.waitingForNotePassword() && !sync.busy(); }))
        << describe(sync);
  };

  SyncController& first = launch(library);
  ASSERT_TRUE(pumpUntil([&] {
    return !first.busy() && first.lastSync() &&
           scalar<std::int64_t>(delegate_->app()->environment().database(),
                                "SELECT COUNT(*) FROM note WHERE isLocked=1") == 1;
  })) << describe(first);
  quit();
  SyncController& sync = launch(library);
  changedElsewhere("first words", "second words");
  EXPECT_EQ(currentField(), labelled(t::kCurrentReceivedPassword));
  screenshot(openPane(), "sync-protected-changes-received-password");
  // A wrong password typed here makes nothing this computer's own.
  resolve(openPane(), "first wordz", "second words");
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.errorMessage().has_value(); }));
  EXPECT_EQ(currentField(), labelled(t::kCurrentReceivedPassword));

  resolve(openPane(), "first words", "second words");
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && !sync.waitingForNotePassword(); }))
      << describe(sync);
  changedElsewhere("second words", "third words");
  EXPECT_EQ(currentField(), labelled(t::kCurrentPassword));
}

// Two devices whose notes passwords protect different vault keys: the library is copied into a
// verified recovery library beside it, which opens and leaves again by starting the application
// anew.
TEST_F(SyncPaneTest, DifferentNoteVaultsOfferAVerifiedRecoveryLibraryThatOpensAndReturns) {
  const fs::path library = temp_.path() / "library";
  readyAccount(library);
  const std::string id = protectedLibrary(library, "first words", "# Plan\n\nkept locked");
  SyncController& sync = launch(library);
  std::vector<std::vector<std::string>> launched;
  int quits = 0;
  sync.launchApplication = [&](const std::vector<std::string>& arguments) {
    launched.push_back(arguments);
  };
  sync.quitApplication = [&] { ++quits; };
  SyncSettingsPane& pane = openPane();
  QWidget& root = *pane.content();
  firstSyncWithPassword(sync, pane, "first words");

  // Another device's vault under a key of its own reaches this synced library.
  auto other = otherDevice("other");
  other->engine->run();
  const CryptoEnvelope envelope =
      CryptoEnvelope::create("other words", CryptoEnvelope::minimumIterations).first;
  other->exec("UPDATE crypto_envelope SET envelope=? WHERE id=1", envelope.encode());
  other->engine->run();
  clickWhenEnabled(root, t::kSyncNow);
  ASSERT_TRUE(pumpUntil([&] { return sync.waitingForNotePassword() && !sync.busy(); }))
      << describe(sync);
  resolve(pane, "first words", "other words");
  ASSERT_TRUE(pumpUntil([&] { return sync.needsSeparateLibrary() && !sync.busy(); }))
      << describe(sync);
  const std::string differentVaults =
      "The published libraries use different note-password encryption keys. Create a separate "
      "recovery library to reconcile safely; the original and pending changes are kept.";
  EXPECT_EQ(sync.errorMessage(), differentVaults);
  // An automatic run meanwhile keeps the explanation.
  ranAutomatically(sync);
  EXPECT_EQ(sync.errorMessage(), differentVaults);
  EXPECT_TRUE(showsText(root, differentVaults));
  EXPECT_TRUE(showsSection(pane, t::kReconcileHeader));
  EXPECT_TRUE(showsText(root, t::kReconcileText));
  ASSERT_TRUE(shown<QPushButton>(root, t::kCreateCopy));
  EXPECT_FALSE(shown<QPushButton>(root, t::kOpenCopy));
  EXPECT_EQ(lockedText("first words", id), "# Plan\n\nkept locked");
  screenshot(pane, "sync-different-vaults");

  const auto copies = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temp_.path()))
      if (entry.path().filename().string().starts_with("library-Recovery-"))
        found.push_back(entry.path());
    return found;
  };
  const auto askCopy = [&]() -> QMessageBox* {
    clickWhenEnabled(root, t::kCreateCopy);
    QMessageBox* box = dialogOf(pane);
    if (!box) return nullptr;
    EXPECT_EQ(box->text().toStdString(), t::kCopyTitle);
    EXPECT_EQ(box->informativeText().toStdString(), t::kCopyMessage);
    EXPECT_TRUE(buttonOf(*box, t::kCopyAction));
    return box;
  };

  // Dismissed: nothing is made and sync goes on.
  QMessageBox* box = askCopy();
  ASSERT_TRUE(box);
  screenshot(pane, "sync-recovery-copy-dialog");
  buttonOf(*box, "Cancel")->click();
  ASSERT_TRUE(pumpUntil([&] { return !pane.dialogBox(); }));
  EXPECT_FALSE(sync.paused());
  EXPECT_TRUE(copies().empty());

  // A copy that does not verify is removed; the original stays as it was.
  sync.recoveryCopyOptions.afterRestore = [](const AppDatabase& copy) {
    // A note the backup does not hold.
    copy.write([](Connection& c) {
      return NoteRows::insertNote(c, "0190eeee-0000-7000-8000-000000000140", "# Extra", {},
                                  std::nullopt);
    });
  };
  box = askCopy();
  ASSERT_TRUE(box);
  buttonOf(*box, t::kCopyAction)->click();
  ASSERT_TRUE(pumpUntil([&] {
    return !sync.busy() && sync.errorMessage() &&
           sync.errorMessage()->starts_with("The recovery copy");
  })) << describe(sync);
  EXPECT_EQ(sync.errorMessage(),
            "The recovery copy failed verification. Your original library has been kept.");
  auto* error = root.findChild<QLabel*>("sync-error");
  ASSERT_TRUE(error && error->isVisibleTo(&root));
  EXPECT_EQ(error->text().toStdString(), *sync.errorMessage());
  EXPECT_TRUE(copies().empty());
  EXPECT_FALSE(sync.preparedRecoveryLibrary());
  EXPECT_TRUE(sync.paused());
  ASSERT_TRUE(shown<QPushButton>(root, t::kCreateCopy)) << "offered again";
  EXPECT_EQ(lockedText("first words", id), "# Plan\n\nkept locked");
  screenshot(pane, "sync-recovery-copy-failed");

  // The verified copy, beside the original, which stays open and paused.
  sync.recoveryCopyOptions = RecoveryLibraries::defaultCreateOptions();
  box = askCopy();
  ASSERT_TRUE(box);
  buttonOf(*box, t::kCopyAction)->click();
  ASSERT_TRUE(pumpUntil([&] { return !sync.busy() && sync.preparedRecoveryLibrary(); }))
      << describe(sync);
  const PreparedRecoveryLibrary prepared = *sync.preparedRecoveryLibrary();
  EXPECT_EQ(prepared.paths.root, temp_.path() / ("library-Recovery-" + prepared.id));
  EXPECT_EQ(copies(), std::vector<fs::path>{prepared.paths.root});
  EXPECT_EQ(sync.status(), SyncController::kRecoveryLibraryReady);
  EXPECT_TRUE(showsText(root, SyncController::kRecoveryLibraryReady));
  EXPECT_TRUE(sync.paused());
  EXPECT_EQ(delegate_->app()->environment().paths().root, library);
  EXPECT_TRUE(launched.empty());
  ASSERT_TRUE(shown<QPushButton>(root, t::kOpenCopy));
  EXPECT_FALSE(shown<QPushButton>(root, t::kCreateCopy));
  screenshot(pane, "sync-recovery-copy-ready");

  // Opening it pauses the original again and starts the application again on the copy.
  clickWhenEnabled(root, t::kResume);
  ASSERT_TRUE(pumpUntil([&] { return !sync.paused(); })) << describe(sync);
  clickWhenEnabled(root, t::kOpenCopy);
  ASSERT_TRUE(pumpUntil([&] { return !launched.empty(); })) << describe(sync);
  EXPECT_EQ(launched[0], (std::vector<std::string>{"--data-dir", prepared.paths.root.string()}));
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(sync.errorMessage()) << describe(sync);
  EXPECT_TRUE(sync.paused()) << "the original reopens paused";
  EXPECT_EQ(SyncRecoveryLibrary::activeLibrary(AppPaths{library}).root, prepared.paths.root);
  quit();

  // The copy, as that launch opens it: its notes, and the way back.
  ::setenv("KIVONOTES_SYNC_TEST_LIBRARY", "1", 1);
  delegate_ = std::make_unique<AppDelegate>(
      std::vector<std::string>{"kivonotes-app", launched[0][0], launched[0][1]});
  ASSERT_NE(delegate_->app(), nullptr);
  delegate_->connectQuitRequests();
  delegate_->openScenes();
  delegate_->applicationDidFinishLaunching();
  SyncController& copy = dynamic_cast<SyncController&>(*delegate_->app()->environment().sync());
  EXPECT_EQ(delegate_->app()->environment().paths().root, prepared.paths.root);
  ASSERT_TRUE(copy.isRecoveryLibrary());
  copy.launchApplication = [&](const std::vector<std::string>& arguments) {
    launched.push_back(arguments);
  };
  copy.quitApplication = [&] { ++quits; };
  EXPECT_EQ(lockedText("first words", id), "# Plan\n\nkept locked");
  SyncSettingsPane& inCopy = openPane();
  ASSERT_TRUE(pumpUntil([&] { return !copy.busy(); })) << describe(copy);
  QWidget& copyRoot = *inCopy.content();
  EXPECT_TRUE(showsSection(inCopy, t::kRecoveryLibraryHeader));
  EXPECT_TRUE(showsText(copyRoot, t::kRecoveryLibraryText));
  EXPECT_FALSE(showsSection(inCopy, t::kReconcileHeader));
  ASSERT_TRUE(shown<QPushButton>(copyRoot, t::kReturnToOriginal));
  screenshot(inCopy, "sync-recovery-library");
  clickWhenEnabled(copyRoot, t::kReturnToOriginal);
  box = dialogOf(inCopy);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text().toStdString(), t::kOriginalTitle);
  EXPECT_EQ(box->informativeText().toStdString(), t::kOriginalMessage);
  ASSERT_TRUE(buttonOf(*box, t::kOriginalAction));
  screenshot(inCopy, "sync-return-dialog");
  buttonOf(*box, t::kOriginalAction)->click();
  ASSERT_TRUE(pumpUntil([&] { return launched.size() == 2; })) << describe(copy);
  EXPECT_EQ(launched[1], (std::vector<std::string>{"--data-dir", library.string()}));
  EXPECT_EQ(quits, 2);
  EXPECT_TRUE(copy.paused());
  EXPECT_EQ(SyncRecoveryLibrary::activeLibrary(AppPaths{library}).root, library);
  EXPECT_TRUE(fs::exists(prepared.paths.root)) << "the copy stays";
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
                                  "KIVONOTES_DATA_DIR" + t::kLaunchFolderEnd));
  EXPECT_TRUE(showsText(root, t::kQuitToSync));
  EXPECT_TRUE(root.findChildren<QPushButton*>().empty());
  screenshot("sync-off");
}

}  // namespace
}  // namespace kivo::test
