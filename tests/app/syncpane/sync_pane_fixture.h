#pragma once

// What the tests of the Sync tab in the application share: the application off screen against the
// local sync service, its keyring on a private bus, and what they look at in the tab.

#include <gtest/gtest.h>
#include <signal.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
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
#include <tuple>
#include <utility>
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
#include "syncpane/sync_settings_pane.h"
#include "syncui/sync_controller.h"
#include "syncui/sync_controller_support.h"
#include "syncui/sync_settings_texts.h"
#include "syncwire/sync_wire.h"
#include "test_support/db_test_support.h"
#include "test_support/file_bytes.h"
#include "test_support/private_keyring.h"

namespace kivo::test {

namespace fs = std::filesystem;
namespace t = sync_settings_texts;
using nlohmann::json;
inline const std::string kKeyringService(AppIdentity::syncKeychainService);

inline const PrivateKeyring& keyring() {
  static const PrivateKeyring shared;
  static const bool entered = (shared.enter(), true);
  (void)entered;
  return shared;
}

inline bool pumpUntil(const std::function<bool()>& condition,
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
inline std::vector<std::string> headers(SyncSettingsPane& pane) {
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

inline void screenshot(SyncSettingsPane& pane, const std::string& name) {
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
  // A protected library launched, its tab open and first synced with `password`.
  std::pair<SyncController*, SyncSettingsPane*> syncedProtectedLibrary(
      const std::string& password) {
    const fs::path library = temp_.path() / "library";
    readyAccount(library);
    protectedLibrary(library, password, "# Plan\n\nkept locked");
    SyncController& sync = launch(library);
    SyncSettingsPane& pane = openPane();
    firstSyncWithPassword(sync, pane, password);
    return {&sync, &pane};
  }
  // The same, and another computer's open note "Holiday" with its picture sea.png, taken here.
  struct SharedPicture {
    SyncController* sync = nullptr;
    SyncSettingsPane* pane = nullptr;
    std::unique_ptr<EngineLibrary> other;
    std::shared_ptr<LockedNoteAccess> access;  // the other computer's notes, open
    Note note;
  };
  void sharePicture(const std::string& password, SharedPicture& shared) {
    std::tie(shared.sync, shared.pane) = syncedProtectedLibrary(password);
    shared.other = otherDevice("other");
    EngineLibrary& other = *shared.other;
    other.engine->run();
    shared.access = NotePrivacy(other.store).unlock(password);
    ASSERT_TRUE(shared.access);
    shared.note = other.store.createNote("Holiday\n\n![](sea.png)", Timestamp::clock::now());
    AttachmentStore(other.paths, other.db).addData("\x89PNG the sea", "sea.png", shared.note.id);
    other.engine->run(shared.access, password);
    const AppDatabase db = delegate_->app()->environment().database();
    clickWhenEnabled(*shared.pane->content(), t::kSyncNow);
    ASSERT_TRUE(pumpUntil([&] {
      return !shared.sync->busy() &&
             scalar<std::int64_t>(db, "SELECT COUNT(*) FROM attachment WHERE noteId=?",
                                  shared.note.id) == 1;
    })) << describe(*shared.sync);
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
inline void screenshots(AppDelegate& delegate, SyncSettingsPane& pane, const std::string& name) {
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
inline json realSyncServer() {
  const char* folder = std::getenv("KIVO_SYNC_SERVER_DIR");
  if (!folder) throw std::runtime_error("KIVO_SYNC_SERVER_DIR is not set");
  return json::parse(bytesOf(fs::path(folder) / "fixture.json"));
}

}  // namespace kivo::test
