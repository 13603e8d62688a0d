// The application as kivonotes-app composes it (its delegate, its library, its keyring on the
// session bus it was given, its sync services), with the pairing sections in a window of their
// own as the Sync settings show them, driven by a test one line at a time: each command is a
// JSON object on standard input, each answer one JSON object on standard output.
//
//   pairing_app_driver --data-dir LIBRARY (--new-account | --account ID)
//
// Before the application starts, the library's device joins the test service's account: a new
// one whose keys it makes (connected), or the one named, without its keys (a new device).

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/command_lines.h"
#include "app/sync/sync_service_account.h"
#include "editorhost/editor_web_view.h"
#include "foundation/app_identity.h"
#include "foundation/user_defaults.h"
#include "pairingui/pairing_receiver.h"
#include "pairingui/pairing_sender.h"
#include "shell/app_delegate.h"
#include "store/note_rows.h"
#include "sync/account_keys.h"
#include "sync/http_sync_transport.h"
#include "sync/keychain_sync_store.h"
#include "sync/recovery_key.h"
#include "sync/sync_keychain.h"
#include "sync/sync_test_service.h"
#include "sync/sync_wire.h"
#include "syncui/pairing_requests_refresh.h"
#include "syncui/sync_controller.h"
#include "test_support/db_test_support.h"
#include "test_support/file_bytes.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace kivo;

// Joins the library's device to `accountId`, or to a new account whose keys it makes and whose
// words count as saved; answers the account and the device.
std::pair<std::string, std::string> joinAccount(test::SyncTestService& service,
                                                const fs::path& library, std::string accountId) {
  auto store = test::keyringStoreOf(library);
  const bool makesKeys = accountId.empty();
  const test::SyncTestService::Device device = test::joinAccount(service, *store, accountId);
  if (makesKeys) (void)test::storeFirstKeys(service, *store, device.accountId);
  return {device.accountId, device.deviceId};
}

// The window the pairing sections live in, and another one to make it lose the front.
class PairingDriver {
 public:
  explicit PairingDriver(AppDelegate& delegate)
      : delegate_(delegate),
        sync_(dynamic_cast<SyncController&>(*delegate.app()->environment().sync())),
        refresh_(sync_, delegate.app()->environment().clock(),
                 delegate.app()->environment().main()) {
    elsewhere_.setWindowTitle("Elsewhere");
    elsewhere_.resize(200, 100);
    // An automatic sync may replace a status before the test asks again, so every status the
    // controller showed is kept.
    statuses_.push_back(sync_.status());
    observation_ = sync_.observe([this](SyncController::Property property) {
      if (property == SyncController::Property::status && statuses_.back() != sync_.status())
        statuses_.push_back(sync_.status());
    });
  }

  ~PairingDriver() {
    watcher_.changed = nullptr;
    delete window_;
  }

  void answer(const json& command, const std::function<void(json)>& reply) {
    const std::string what = command.at("do").get<std::string>();
    if (what == "state") return reply(state());
    if (what == "receive") return sync_.receiveSyncKeyIfIdle([this, reply] { reply(state()); });
    if (what == "sync") return sync_.syncNow([this, reply] { reply(state()); });
    if (what == "show") return reply(show(command.at("view").get<std::string>()));
    if (what == "front" || what == "away") {
      QWidget* front = what == "front" ? window_ : &elsewhere_;
      if (!front) return reply(failure("no pairing window"));
      front->show();
      front->raise();
      front->activateWindow();
      QApplication::setActiveWindow(front);
      return reply(state());
    }
    if (what == "click" || what == "tick" || what == "enabled") {
      QAbstractButton* button = buttonWithText(command.at("text").get<std::string>());
      if (!button) return reply(failure("no such button"));
      if (what == "enabled") return reply(json{{"ok", true}, {"value", button->isEnabled()}});
      if (!button->isEnabled()) return reply(failure("disabled"));
      if (what == "tick" && button->isChecked()) return reply(state());
      button->click();
      return reply(state());
    }
    if (what == "shows") {
      return reply(json{{"ok", true}, {"value", shows(command.at("text").get<std::string>())}});
    }
    if (what == "words") {
      QLabel* words = visibleChild<QLabel>("verificationWords");
      return reply(json{{"ok", true}, {"value", words ? words->text().toStdString() : ""}});
    }
    if (what == "qr") {
      return reply(json{{"ok", true}, {"value", visibleChild<QLabel>("pairingQRCode") != nullptr}});
    }
    if (what == "clipboard") {
      return reply(json{{"ok", true}, {"value", QApplication::clipboard()->text().toStdString()}});
    }
    if (what == "paste") {
      auto* field = window_ ? window_->findChild<QPlainTextEdit*>() : nullptr;
      if (!field || !field->isVisible()) return reply(failure("no code field"));
      field->setPlainText(QString::fromStdString(command.at("text").get<std::string>()));
      return reply(state());
    }
    if (what == "grab") {
      if (!window_) return reply(failure("no pairing window"));
      QApplication::sendPostedEvents();
      if (QLayout* layout = window_->layout()) layout->activate();
      const bool saved =
          window_->grab().save(QString::fromStdString(command.at("path").get<std::string>()));
      return reply(saved ? state() : failure("not saved"));
    }
    if (what == "note") {
      const AppDatabase db = delegate_.app()->environment().database();
      const std::string id = command.at("id").get<std::string>();
      const std::string text = command.at("text").get<std::string>();
      db.write([&](Connection& c) { return NoteRows::insertNote(c, id, text, {}, std::nullopt); });
      return reply(state());
    }
    if (what == "notes") {
      const AppDatabase db = delegate_.app()->environment().database();
      return reply(json{{"ok", true},
                        {"value", test::textColumn(db,
                                                   "SELECT id || ' ' || text FROM note "
                                                   "ORDER BY id")}});
    }
    reply(failure("unknown command"));
  }

 private:
  static json failure(const std::string& why) { return json{{"ok", false}, {"error", why}}; }

  json state() const {
    return json{{"ok", true},
                {"ready", sync_.ready()},
                {"busy", sync_.busy()},
                {"status", sync_.status()},
                {"error", sync_.errorMessage().value_or("")},
                {"receiving", sync_.receiving()},
                {"pendingPairing", sync_.pendingPairing().has_value()},
                {"requests", sync_.pendingDeviceRequests().size()},
                {"active", window_ && window_->isActiveWindow()},
                {"refreshing", refresh_.running()},
                {"statuses", statuses_}};
  }

  // The new device's section as the Sync settings show it, or the sheet "Connect Another
  // Device" of the connected one; the requests are refreshed while the sheet is on screen in
  // the active window.
  json show(const std::string& view) {
    if (window_) return failure("already shown");
    if (view == "receiver") {
      auto* window = new QWidget();
      window->setWindowTitle("Sync");
      auto* layout = new QVBoxLayout(window);
      layout->addWidget(new PairingReceiver(sync_, window));
      layout->addStretch();
      window->resize(520, 640);
      window_ = window;
    } else if (view == "sender") {
      window_ = new PairingSender(sync_);
      window_->setWindowTitle("Connect Another Device");
    } else {
      return failure("no such view");
    }
    window_->installEventFilter(&watcher_);
    watcher_.changed = [this] {
      refresh_.setRunning(window_->isVisible() && window_->isActiveWindow());
    };
    window_->show();
    window_->activateWindow();
    QApplication::setActiveWindow(window_);
    return state();
  }

  QAbstractButton* buttonWithText(const std::string& text) const {
    if (!window_) return nullptr;
    for (QAbstractButton* b : window_->findChildren<QAbstractButton*>())
      if (b->isVisible() && b->text().toStdString() == text) return b;
    return nullptr;
  }
  bool shows(const std::string& text) const {
    if (!window_) return false;
    for (QLabel* l : window_->findChildren<QLabel*>())
      if (l->isVisible() && l->text().toStdString() == text) return true;
    for (QGroupBox* g : window_->findChildren<QGroupBox*>())
      if (g->isVisible() && g->title().toStdString() == text) return true;
    return buttonWithText(text) != nullptr;
  }
  template <class W>
  W* visibleChild(const char* name) const {
    if (!window_) return nullptr;
    for (W* w : window_->findChildren<W*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }

  // Hears the pairing window's showing, hiding and activation.
  struct Watcher : QObject {
    std::function<void()> changed;
    bool eventFilter(QObject* object, QEvent* event) override {
      const QEvent::Type type = event->type();
      if (changed && (type == QEvent::Show || type == QEvent::Hide ||
                      type == QEvent::WindowActivate || type == QEvent::WindowDeactivate))
        QTimer::singleShot(0, this, [this] {
          if (changed) changed();
        });
      return QObject::eventFilter(object, event);
    }
  };

  AppDelegate& delegate_;
  SyncController& sync_;
  PairingRequestsRefresh refresh_;
  Watcher watcher_;
  std::vector<std::string> statuses_;
  ObservationToken observation_;
  QWidget* window_ = nullptr;
  QWidget elsewhere_;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path library;
  std::string accountId;
  bool newAccount = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) library = argv[++i];
    if (arg == "--account" && i + 1 < argc) accountId = argv[++i];
    if (arg == "--new-account") newAccount = true;
  }
  if (library.empty() || newAccount == !accountId.empty()) {
    std::fputs("usage: pairing_app_driver --data-dir LIBRARY (--new-account | --account ID)\n",
               stderr);
    return 64;
  }
  try {
    (void)test::useLocalSyncService();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  ::setenv("KIVONOTES_SYNC_TEST_LIBRARY", "1", 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  fs::create_directories(library);
  test::SyncTestService service;
  std::string deviceId;
  try {
    std::tie(accountId, deviceId) = joinAccount(service, library, accountId);
  } catch (const std::exception& e) {
    std::cout << json{{"ok", false}, {"error", e.what()}}.dump() << std::endl;
    return 1;
  }

  kivo::AssetSchemeHandler::registerScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setApplicationName("Kivo Notes");
  QApplication::setQuitOnLastWindowClosed(false);
  AppDelegate delegate(std::vector<std::string>{"kivonotes-app", "--data-dir", library.string()});
  if (!delegate.app()) {
    std::cout << json{{"ok", false}, {"error", "the library did not open"}}.dump() << std::endl;
    return 1;
  }
  delegate.connectQuitRequests();
  delegate.openScenes();
  delegate.applicationDidFinishLaunching();
  PairingDriver driver(delegate);
  test::CommandLines lines(json{{"ok", true}, {"accountId", accountId}, {"deviceId", deviceId}},
                           [&](const json& command, const test::CommandLines::Reply& reply) {
                             driver.answer(command, reply);
                           });
  return QApplication::exec();
}
