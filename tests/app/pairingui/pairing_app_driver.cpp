// The application as kivonotes-app composes it (its delegate, its library, its keyring on the
// session bus it was given, its sync services, the bus name later launches hand their links
// to), driven by a test one line at a time: each command is a JSON object on standard input,
// each answer one JSON object on standard output. The pairing sections show in a window of
// their own as the Sync settings show them, or the application's own settings window opens at
// its Sync tab through "Settings…", as a person opens it.
//
//   pairing_app_driver --data-dir LIBRARY (--new-account | --account ID | --signed-out |
//                                          --own-server | --own-server-first-launch)
//
// Before the application starts, the library's device joins the test service's account: a new
// one whose keys it makes (connected), or the one named, without its keys (a new device); or
// it stays signed out, for the Sync tab to sign in. With --own-server no server is set at all:
// the Sync tab asks for one, as on a first launch, and the test service is not used; with
// --own-server-first-launch a library this launch makes also gets the getting-started notes, as
// a person's first launch does.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/command_lines.h"
#include "app/front_editor_keys.h"
#include "app/settings_window.h"
#include "app/sync/sync_service_account.h"
#include "attachments/attachment_markdown.h"
#include "attachments/attachment_store.h"
#include "editor/appearance_mode.h"
#include "editorhost/editor_web_view.h"
#include "environment/note_lock_outcome.h"
#include "foundation/app_identity.h"
#include "foundation/user_defaults.h"
#include "pairingui/pairing_receiver.h"
#include "pairingui/pairing_sender.h"
#include "settings/settings_model.h"
#include "settings/settings_view.h"
#include "shell/app_delegate.h"
#include "shell/application_bus.h"
#include "store/import_records.h"
#include "store/note_rows.h"
#include "store/note_sort.h"
#include "store/setting_key.h"
#include "store/settings.h"
#include "sync/account_keys.h"
#include "sync/http_sync_transport.h"
#include "sync/keyring_sync_store.h"
#include "sync/recovery_key.h"
#include "sync/sync_keyring.h"
#include "sync/sync_test_service.h"
#include "syncpane/sync_server_section.h"
#include "syncpane/sync_settings_pane.h"
#include "syncui/pairing_requests_refresh.h"
#include "syncui/sync_controller.h"
#include "syncwire/sync_wire.h"
#include "test_support/db_test_support.h"
#include "test_support/file_bytes.h"
#include "vault/note_vault.h"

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

// The window the test drives (the pairing sections, the sheet or the settings window), and
// another one to make it lose the front.
class PairingDriver {
 public:
  explicit PairingDriver(AppDelegate& delegate)
      : delegate_(delegate),
        sync_(dynamic_cast<SyncController&>(*delegate.app()->environment().sync())),
        refresh_(sync_, delegate.app()->environment().clock(),
                 delegate.app()->environment().main()) {
    elsewhere_.setWindowTitle("Elsewhere");
    elsewhere_.resize(200, 100);
    // An automatic sync may replace a status, or clear an error line, before the test asks
    // again, so every status and every error the controller showed is kept.
    statuses_.push_back(sync_.status());
    observation_ = sync_.observe([this](SyncController::Property property) {
      if (property == SyncController::Property::status && statuses_.back() != sync_.status())
        statuses_.push_back(sync_.status());
      if (property == SyncController::Property::errorMessage && sync_.errorMessage())
        errors_.push_back(*sync_.errorMessage());
    });
  }

  ~PairingDriver() {
    watcher_.changed = nullptr;
    // The settings window belongs to the application, which closes it as it quits.
    if (!settings_) delete window_.data();
  }

  void answer(const json& command, const std::function<void(json)>& reply) {
    const std::string what = command.at("do").get<std::string>();
    if (what == "state") return reply(state());
    if (what == "receive") return sync_.receiveSyncKeyIfIdle([this, reply] { reply(state()); });
    if (what == "sync") return sync_.syncNow([this, reply] { reply(state()); });
    if (what == "show") return reply(show(command.at("view").get<std::string>()));
    if (what == "front" || what == "away") {
      QWidget* front = what == "front" ? frontWindow() : &elsewhere_;
      if (!front) return reply(failure("no pairing window"));
      front->show();
      front->raise();
      front->activateWindow();
      QApplication::setActiveWindow(front);
      return reply(state());
    }
    if (what == "click" || what == "tick" || what == "enabled") {
      // With a row, the button of that row alone, as a person picks a device's by its name.
      QAbstractButton* button = command.contains("row")
                                    ? buttonInRow(command.at("text").get<std::string>(),
                                                  command.at("row").get<std::string>())
                                    : buttonWithText(command.at("text").get<std::string>());
      if (!button) return reply(failure("no such button"));
      if (what == "enabled") return reply(json{{"ok", true}, {"value", button->isEnabled()}});
      if (!button->isEnabled()) return reply(failure("disabled"));
      if (what == "tick" && button->isChecked()) return reply(state());
      button->click();
      return reply(state());
    }
    if (what == "tab") {
      // The settings window's tab with that label, chosen as a click on it chooses it.
      if (!window_) return reply(failure("no tabs"));
      if (!test::chooseTab(*window_, QString::fromStdString(command.at("text").get<std::string>())))
        return reply(failure("no such tab"));
      return reply(state());
    }
    if (what == "type") {
      // Typed key by key into the visible field of that name, placeholder or accessible name.
      const QString name = QString::fromStdString(command.at("field").get<std::string>());
      const QString text = QString::fromStdString(command.at("text").get<std::string>());
      QWidget* field = textField(name);
      if (!field) return reply(failure("no such field"));
      field->setFocus();
      QTest::keyClicks(field, text);
      return reply(state());
    }
    // The editor a person looks at, and keys typed into it.
    if (what == "editor") return reply(keys_.editor());
    if (what == "keys") return keys_.type(command.at("keys").get<std::string>(), reply);
    if (what == "appearance") {
      // The light or the dark appearance, answered once the front window shows it.
      const bool dark = command.at("mode").get<std::string>() == "dark";
      delegate_.app()->settings().set(SettingKeys::appearanceMode,
                                      dark ? AppearanceMode::dark : AppearanceMode::light);
      return whenShown(dark, reply, 600);
    }
    if (what == "certificate") {
      // The file a person picks in the dialog of "Choose Certificate File…".
      SyncServerSection* section = window_ ? window_->findChild<SyncServerSection*>() : nullptr;
      if (!section) return reply(failure("no server rows"));
      if (!section->chooseCertificateFile(
              QString::fromStdString(command.at("path").get<std::string>())))
        return reply(failure("not a certificate"));
      return reply(state());
    }
    if (what == "field") {
      const QString name = QString::fromStdString(command.at("field").get<std::string>());
      const QWidget* field = textField(name);
      if (!field) return reply(json{{"ok", true}, {"value", nullptr}});
      return reply(json{{"ok", true}, {"value", test::fieldText(*field).toStdString()}});
    }
    if (what == "shows") {
      return reply(json{{"ok", true}, {"value", shows(command.at("text").get<std::string>())}});
    }
    if (what == "words") {
      QLabel* words = visibleChild<QLabel>("verificationWords");
      return reply(json{{"ok", true}, {"value", words ? words->text().toStdString() : ""}});
    }
    if (what == "cells") {
      // The one-time recovery words as the grid shows them, row by row.
      QWidget* grid = visibleChild<QWidget>("recovery-word-grid");
      json cells = json::array();
      if (auto* layout = grid ? qobject_cast<QGridLayout*>(grid->layout()) : nullptr)
        for (int i = 0; i < layout->count(); ++i)
          if (auto* cell = qobject_cast<QLabel*>(layout->itemAt(i)->widget()))
            cells.push_back(cell->text().toStdString());
      return reply(json{{"ok", true}, {"value", cells}});
    }
    if (what == "qr") {
      return reply(json{{"ok", true}, {"value", visibleChild<QLabel>("pairingQRCode") != nullptr}});
    }
    if (what == "clipboard") {
      return reply(json{{"ok", true}, {"value", QApplication::clipboard()->text().toStdString()}});
    }
    if (what == "paste") {
      QPlainTextEdit* field = nullptr;
      if (window_)
        for (QPlainTextEdit* edit : window_->findChildren<QPlainTextEdit*>())
          if (edit->isVisible() && edit->objectName() != "sync-recovery-words") field = edit;
      if (!field) return reply(failure("no code field"));
      field->setPlainText(QString::fromStdString(command.at("text").get<std::string>()));
      return reply(state());
    }
    if (what == "grab") {
      // The front window as a person sees it; for the settings window also the whole Sync tab
      // as scrolling shows it, beside it with "-all".
      QWidget* front = frontWindow();
      if (!front) return reply(failure("no pairing window"));
      QApplication::sendPostedEvents();
      if (QLayout* layout = front->layout()) layout->activate();
      const QString path = QString::fromStdString(command.at("path").get<std::string>());
      bool saved = front->grab().save(path);
      if (SyncSettingsPane* pane = syncPane(); pane && front == window_) {
        QWidget* content = pane->content();
        content->adjustSize();
        saved = saved && content->grab().save(QString(path).replace(".png", "-all.png"));
      }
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
    if (what == "library") return change(command, reply);
    if (what == "account") {
      const auto credentials = test::keyringStoreOf(sync_.nameSpace())->credentials();
      return reply(json{{"ok", true}, {"value", credentials ? credentials->accountId : ""}});
    }
    if (what == "content") return reply(json{{"ok", true}, {"value", content()}});
    reply(failure("unknown command"));
  }

 private:
  // A change to the library as the application makes it: on its store as its automation does,
  // locks and the notes password through its own vault. The running application's sync carries
  // it.
  void change(const json& command, const std::function<void(json)>& reply) {
    AppEnvironment& environment = delegate_.app()->environment();
    const NoteStore& store = environment.store();
    const std::string op = command.at("op").get<std::string>();
    const auto now = environment.clock().now();
    const auto text = [&](const char* key) { return command.at(key).get<std::string>(); };
    const auto finished = [reply](std::exception_ptr error) {
      if (!error) return reply(json{{"ok", true}});
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        reply(failure(e.what()));
      }
    };
    if (op == "create")
      return reply(json{{"ok", true}, {"id", store.createNote(text("text"), now).id}});
    if (op == "edit") {
      const std::string id = text("id");
      store.commitText(id, text("text"), *store.revision(id), now, false);
    } else if (op == "delete") {
      // As the application's Delete does: to the trash.
      store.trash({text("id")}, now);
    } else if (op == "lock") {
      // The first lock sets the notes password.
      const std::vector<std::string> ids{text("id")};
      return environment.vault().createPassword(
          text("password"), [&environment, ids, finished](std::exception_ptr error) {
            if (error) return finished(error);
            environment.lockNotes(ids, [finished](NoteLockOutcome outcome, std::exception_ptr e) {
              if (!e && !outcome.skipped.empty())
                e = std::make_exception_ptr(std::runtime_error("the note was not locked"));
              finished(e);
            });
          });
    } else if (op == "unlock") {
      return environment.vault().unlock(text("password"), finished);
    } else if (op == "password") {
      return environment.vault().changePassword(text("old"), text("new"), finished);
    } else if (op == "attach") {
      // Bytes of the size asked for, linked at the note's end.
      const std::string id = text("id");
      std::string bytes(command.at("size").get<std::size_t>(), '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
      const std::string name = AttachmentStore(environment.paths(), environment.database())
                                   .addData(bytes, text("name"), id);
      const Note note = *store.note(id);
      store.commitText(id, note.text + "\n\n" + AttachmentMarkdown::link(name), *store.revision(id),
                       now, false);
      return reply(json{{"ok", true}, {"name", name}});
    } else if (op == "tag") {
      store.setTagIcon(text("tag"), text("icon"));
      store.setTagPinned(text("tag"), true);
    } else if (op == "sort") {
      delegate_.app()->settings().set(SettingKeys::noteSort, *noteSortFromRaw(text("value")));
    } else if (op == "import") {
      // A Markdown file as an importer records it, with its source's reference.
      const fs::path file = text("file");
      ImportedNoteDraft draft;
      draft.text = test::bytesOf(file);
      draft.createdAt = now;
      draft.modifiedAt = now;
      const Note note = ImportRecords::importNote(
          store, draft,
          ExternalRefWrite{"markdown", file.filename().string(), now, "", "", SourceMetadata{}});
      return reply(json{{"ok", true}, {"id", note.id}});
    } else {
      return reply(failure("no such change"));
    }
    reply(json{{"ok", true}});
  }

  // What two libraries of one account must agree on, as rows; attachments with their files'
  // SHA-256.
  json content() const {
    AppEnvironment& environment = delegate_.app()->environment();
    const AppDatabase db = environment.database();
    const auto rows = [&](const char* sql) { return test::textColumn(db, sql); };
    json attachments = json::array();
    for (const std::string& row :
         rows("SELECT noteId || '|' || filename FROM attachment WHERE deletedAt IS NULL "
              "ORDER BY noteId, filename")) {
      const auto bar = row.find('|');
      const fs::path file =
          environment.paths().attachmentsURL() / row.substr(0, bar) / row.substr(bar + 1);
      attachments.push_back(row + "|" +
                            (fs::exists(file) ? sha256OfFile(file).first : "<missing>"));
    }
    return json{
        {"notes", rows("SELECT id || '|' || text || '|' || location || '|' || isLocked FROM note "
                       "ORDER BY id")},
        {"tags", rows("SELECT pathKey || '|' || displayPath || '|' || IFNULL(iconName, '') || "
                      "'|' || isPinned FROM tag ORDER BY pathKey")},
        {"settings", rows("SELECT key || '|' || value FROM setting WHERE key IN "
                          "('hideMarkdown','showNoteCounts','autoSortTodos','showHeadingLevels',"
                          "'autocomplete','startNoteTemplate','tagPosition','noteSort') "
                          "ORDER BY key")},
        {"externalRefs", rows("SELECT source || '|' || externalId || '|' || IFNULL(noteId, '') "
                              "FROM external_ref ORDER BY source, externalId")},
        {"attachments", attachments}};
  }

  // Answers once the front window's palette is dark or light as asked, looking every 50 ms at
  // most `left` times more.
  void whenShown(bool dark, const std::function<void(json)>& reply, int left) {
    QWidget* front = frontWindow();
    if (!front) return reply(failure("no window"));
    if ((front->palette().color(QPalette::Window).lightnessF() < 0.5) == dark)
      return reply(state());
    if (left == 0) return reply(failure("the appearance did not change"));
    QTimer::singleShot(50, &elsewhere_,
                       [this, dark, reply, left] { whenShown(dark, reply, left - 1); });
  }

  static json failure(const std::string& why) { return json{{"ok", false}, {"error", why}}; }

  json state() const {
    QWidget* front = frontWindow();
    return json{{"ok", true},
                {"ready", sync_.ready()},
                {"busy", sync_.busy()},
                {"status", sync_.status()},
                {"error", sync_.errorMessage().value_or("")},
                {"receiving", sync_.receiving()},
                {"pendingPairing", sync_.pendingPairing().has_value()},
                {"requests", sync_.pendingDeviceRequests().size()},
                {"active", front && front->isActiveWindow()},
                {"refreshing", refresh_.running()},
                {"statuses", statuses_},
                {"errors", errors_}};
  }

  // The new device's section as the Sync settings show it, the sheet "Connect Another Device"
  // of the connected one (its requests refreshed while it is on screen in the active window),
  // or the application's settings window at its Sync tab, which keeps its requests current
  // itself.
  json show(const std::string& view) {
    if (window_) return failure("already shown");
    if (view == "settings") return openSettings();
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

  // "Settings…" as the application's menu offers it; the window it opens is the one driven.
  json openSettings() {
    window_ = test::openSettingsWindow();
    if (!window_) return failure("no settings window");
    settings_ = true;
    return state();
  }
  SyncSettingsPane* syncPane() const {
    return window_ ? window_->findChild<SyncSettingsPane*>() : nullptr;
  }
  // The window on top: the Sync tab's open sheet or dialog, else the driven one.
  QWidget* frontWindow() const {
    if (SyncSettingsPane* pane = syncPane()) {
      if (QMessageBox* box = pane->dialogBox(); box && box->isVisible()) return box;
      if (PairingSender* sheet = pane->pairingSheet(); sheet && sheet->isVisible()) return sheet;
    }
    return window_.data();
  }

  // Where controls are looked for: the front window (a sheet or a dialog of the settings
  // window) first, as a person looks there first.
  std::vector<QWidget*> roots() const {
    std::vector<QWidget*> out;
    if (QWidget* front = frontWindow()) out.push_back(front);
    if (window_ && window_ != out.front()) out.push_back(window_);
    return out;
  }
  QAbstractButton* buttonWithText(const std::string& text) const {
    return test::buttonWithText(roots(), text);
  }
  // The shown button with that text whose row, the nearest widget around it that holds a label
  // reading `row`, holds no other such button.
  QAbstractButton* buttonInRow(const std::string& text, const std::string& row) const {
    const QString wanted = QString::fromStdString(text);
    const QString name = QString::fromStdString(row);
    for (QWidget* root : roots())
      for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (!button->isVisible() || button->text() != wanted) continue;
        for (QWidget* around = button->parentWidget(); around && around != root;
             around = around->parentWidget()) {
          const QList<QLabel*> labels = around->findChildren<QLabel*>();
          if (std::none_of(labels.begin(), labels.end(),
                           [&](QLabel* l) { return l->isVisible() && l->text() == name; }))
            continue;
          const QList<QAbstractButton*> buttons = around->findChildren<QAbstractButton*>();
          if (std::count_if(buttons.begin(), buttons.end(), [&](QAbstractButton* b) {
                return b->isVisible() && b->text() == wanted;
              }) == 1)
            return button;
          break;
        }
      }
    return nullptr;
  }
  bool shows(const std::string& text) const { return test::showsText(roots(), text); }
  template <class W>
  W* visibleChild(const char* name) const {
    return test::visibleChild<W>(roots(), name);
  }
  // Fields are looked for in the driven window only.
  QWidget* textField(const QString& name) const {
    return window_ ? test::visibleTextField({window_.data()}, name) : nullptr;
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
  test::FrontEditorKeys keys_{delegate_};
  SyncController& sync_;
  PairingRequestsRefresh refresh_;
  Watcher watcher_;
  std::vector<std::string> statuses_;
  std::vector<std::string> errors_;
  ObservationToken observation_;
  QPointer<QWidget> window_;
  bool settings_ = false;
  QWidget elsewhere_;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path library;
  std::string accountId;
  int joins = 0;
  bool signedOut = false;
  bool ownServer = false;
  bool firstLaunch = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) library = argv[++i];
    if (arg == "--account" && i + 1 < argc) accountId = argv[++i], ++joins;
    if (arg == "--new-account") ++joins;
    if (arg == "--signed-out") signedOut = true, ++joins;
    if (arg == "--own-server") signedOut = ownServer = true, ++joins;
    if (arg == "--own-server-first-launch") signedOut = ownServer = firstLaunch = true, ++joins;
  }
  if (library.empty() || joins != 1) {
    std::fputs(
        "usage: pairing_app_driver --data-dir LIBRARY (--new-account | --account ID | "
        "--signed-out | --own-server | --own-server-first-launch)\n",
        stderr);
    return 64;
  }
  try {
    if (!ownServer) (void)test::useLocalSyncService();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  ::setenv("KIVONOTES_SYNC_TEST_LIBRARY", "1", 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  // The library's folder is made here, before the application opens it, for its keyring's sake.
  firstLaunch = firstLaunch && !fs::exists(library);
  fs::create_directories(library);
  std::string deviceId;
  try {
    if (signedOut) {
      deviceId = test::keyringStoreOf(library)->identity().id;
    } else {
      test::SyncTestService service;
      std::tie(accountId, deviceId) = joinAccount(service, library, accountId);
    }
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
  if (firstLaunch) delegate.app()->environment().seedGettingStartedNotes(true);
  delegate.connectQuitRequests();
  // A later launch for this library, such as the sign-in page's link, hands its links over.
  ApplicationBus bus;
  bus.serve(
      delegate.app()->environment().paths().root,
      [&delegate](const std::vector<std::string>& uris) { delegate.openURLs(uris); },
      [&delegate] { delegate.bringForward(); });
  delegate.openScenes();
  delegate.applicationDidFinishLaunching();
  PairingDriver driver(delegate);
  test::CommandLines lines(json{{"ok", true}, {"accountId", accountId}, {"deviceId", deviceId}},
                           [&](const json& command, const test::CommandLines::Reply& reply) {
                             driver.answer(command, reply);
                           });
  return QApplication::exec();
}
