// The application as kivonotes-app composes it (its delegate, its windows, its automation
// socket, its iCloud sync) over the default library of the machine its environment names,
// driven by a test one line at a time (tests/app/command_lines.h):
//
//   {"do": "cloud"}                  what iCloud sync publishes
//   {"do": "editor"}                 the note of the editor the person looks at, and its text
//   {"do": "type", "keys": TEXT}     keys typed into that editor, as a keyboard types them
//   {"do": "grab", "path": PNG}      that editor's window as a picture
//
// and its own settings window, opened through "Settings…" as a person opens it:
//
//   {"do": "settings"}                        opens it; answers its tabs' labels
//   {"do": "tab", "text": LABEL}              chooses that tab
//   {"do": "pane"}                            what the iCloud tab and its open sheet show
//   {"do": "click", "text": T}                clicks the shown, enabled button with that text
//   {"do": "enabled", "text": T}              whether that shown button is enabled
//   {"do": "shows", "text": T}                whether a shown label or button has that text
//   {"do": "typeInto", "field": NAME, "text": T}  types into the shown field of that name;
//                                             with "over": true, over all it holds
//   {"do": "field", "field": NAME}            that field's text
//   {"do": "grabSettings", "path": PNG}       the front one of the window and its sheets
//
// and what a person cannot do but wait for:
//
//   {"do": "clipboard"}                       the clipboard's text and password-manager hint,
//                                             and how long ago it changed on the app's clock
//   {"do": "advanceClock", "seconds": N}      the application's clock moved N seconds on
//                                             (or "milliseconds": N)
//   {"do": "holdClock"}                       the application's clock stands still until moved
//   {"do": "releaseClock"}                    and follows the system's clock again
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/command_lines.h"
#include "app/front_editor_keys.h"
#include "app/settings_window.h"
#include "cloudpane/cloud_sync_settings_view.h"
#include "cloudsheets/cloud_recovery_key_sheet.h"
#include "cloudsyncui/cloud_sync_controller.h"
#include "editorhost/editor_web_view.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/clock.h"
#include "shell/app_delegate.h"

namespace {

using nlohmann::json;
using namespace kivo;
using kivo::test::CommandLines;

// The system's clock, which the driver can also move on: what falls due in the skipped time is
// posted at once, everything else keeps its time on the system's clock. Held, it stands still
// whatever the system's clock does, and only moving it on runs what falls due.
class MovableClock final : public Clock {
 public:
  Timestamp now() const override {
    return system_.now() + (continuousNow() - system_.continuousNow());
  }
  // Read once from the system's clock, so that a held clock reads the same each time.
  Duration continuousNow() const override {
    const std::lock_guard lock(heldMutex_);
    return heldSince_.value_or(system_.continuousNow()) - standing_ + skipped();
  }
  Timer schedule(Duration delay, MainExecutor& executor, std::function<void()> task) override {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // Whichever comes first, the system's clock or a move, runs the task; the other finds it ran.
    std::function<void()> once = [cancelled, ran, task = std::move(task)] {
      if (!cancelled->load() && !ran->exchange(true)) task();
    };
    const std::lock_guard lock(mutex_);
    std::erase_if(waiting_, [](const auto& entry) {
      return entry.second.ran->load() || entry.second.cancelled->load();
    });
    // What is due now runs now, held or not.
    if (delay <= Duration::zero()) system_.schedule(delay, executor, once).detach();
    else if (!held()) onSystemClock(delay, executor, once);
    waiting_.emplace(continuousNow() + delay,
                     Waiting{ran, cancelled, &executor, once,
                             detail::DueTask(executor, std::move(once), cancelled)});
    return Timer(cancelled);
  }

  void advance(Duration by) {
    std::vector<detail::DueTask> due;
    {
      const std::lock_guard lock(mutex_);
      skipped_ += by.count();
      const auto end = waiting_.upper_bound(continuousNow());
      for (auto entry = waiting_.begin(); entry != end; ++entry)
        due.push_back(std::move(entry->second.task));
      waiting_.erase(waiting_.begin(), end);
    }
    for (detail::DueTask& task : due) std::move(task).post();
  }

  void hold() {
    const std::lock_guard lock(heldMutex_);
    if (!heldSince_) heldSince_ = system_.continuousNow();
    held_->store(true);
  }

  // The clock moves with the system's again from where it stood; what waits is timed from there.
  void release() {
    const std::lock_guard lock(mutex_);
    {
      const std::lock_guard standingLock(heldMutex_);
      if (!heldSince_) return;
      standing_ += system_.continuousNow() - *heldSince_;
      heldSince_.reset();
      held_->store(false);
    }
    for (auto& [due, waiting] : waiting_)
      if (!waiting.ran->load() && !waiting.cancelled->load())
        onSystemClock(due - continuousNow(), *waiting.executor, waiting.once);
  }

 private:
  struct Waiting {
    std::shared_ptr<std::atomic<bool>> ran;
    std::shared_ptr<std::atomic<bool>> cancelled;
    MainExecutor* executor;
    std::function<void()> once;
    detail::DueTask task;
  };
  Duration skipped() const { return Duration(skipped_.load()); }
  bool held() const { return held_->load(); }
  // While the clock stands, the system's clock runs nothing: the hold is checked when it fires.
  void onSystemClock(Duration delay, MainExecutor& executor, std::function<void()> once) {
    system_
        .schedule(std::max(delay, Duration::zero()), executor,
                  [held = held_, once = std::move(once)] {
                    if (!held->load()) once();
                  })
        .detach();
  }

  SystemClock& system_ = SystemClock::shared();
  std::atomic<Duration::rep> skipped_{0};
  std::mutex mutex_;
  mutable std::mutex heldMutex_;
  Duration standing_{0};  // how long the clock stood still before
  std::optional<Duration> heldSince_;
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
  std::multimap<Duration, Waiting> waiting_;
};

class CloudAppDriver {
 public:
  CloudAppDriver(AppDelegate& delegate, MovableClock& clock) : delegate_(delegate), clock_(clock) {
    // When the clipboard last changed, on the clock that times its clearing: a test moves the
    // clock on from then, however long its own steps took since.
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged,
                     [this] { clipboardChangedAt_ = clock_.continuousNow(); });
  }

  void answer(const json& command, const CommandLines::Reply& reply) {
    const std::string what = command.at("do").get<std::string>();
    if (what == "cloud") return reply(cloud());
    if (what == "clipboard") {
      const QMimeData* data = QGuiApplication::clipboard()->mimeData();
      const bool has = data != nullptr;
      return reply(
          json{{"ok", true},
               {"text", has ? data->text().toStdString() : ""},
               {"hint", has ? data->data("x-kde-passwordManagerHint").toStdString() : ""},
               {"changedMillisecondsAgo", std::chrono::duration_cast<std::chrono::milliseconds>(
                                              clock_.continuousNow() - clipboardChangedAt_)
                                              .count()}});
    }
    if (what == "holdClock" || what == "releaseClock") {
      what == "holdClock" ? clock_.hold() : clock_.release();
      return reply(json{{"ok", true}});
    }
    if (what == "advanceClock") {
      clock_.advance(command.contains("milliseconds")
                         ? Clock::Duration(std::chrono::milliseconds(
                               command.at("milliseconds").get<std::int64_t>()))
                         : Clock::Duration(std::chrono::seconds(command.at("seconds").get<int>())));
      return reply(json{{"ok", true}});
    }
    if (what == "editor") return reply(keys_.editor());
    if (what == "type") return keys_.type(command.at("keys").get<std::string>(), reply);
    if (what == "grab") {
      const auto front = delegate_.app()->frontEditorController();
      if (!front) return reply(CommandLines::failure("no editor"));
      QApplication::sendPostedEvents();
      const bool saved = front->webView()->window()->grab().save(
          QString::fromStdString(command.at("path").get<std::string>()));
      return reply(saved ? keys_.editor() : CommandLines::failure("not saved"));
    }
    if (what == "settings") {
      if (!settings_) settings_ = test::openSettingsWindow();
      if (!settings_) return reply(CommandLines::failure("no settings window"));
      return reply(json{{"ok", true}, {"tabs", test::tabLabels(*settings_)}});
    }
    if (!settings_) return reply(CommandLines::failure("no settings window"));
    const auto text = [&](const char* key) { return command.at(key).get<std::string>(); };
    if (what == "tab") {
      if (!test::chooseTab(*settings_, QString::fromStdString(text("text"))))
        return reply(CommandLines::failure("no such tab"));
      return reply(pane());
    }
    if (what == "pane") return reply(pane());
    if (what == "click" || what == "enabled") {
      QAbstractButton* button = test::buttonWithText(roots(), text("text"));
      if (!button) return reply(CommandLines::failure("no such button"));
      if (what == "enabled") return reply(json{{"ok", true}, {"value", button->isEnabled()}});
      if (!button->isEnabled()) return reply(CommandLines::failure("disabled"));
      button->click();
      return reply(pane());
    }
    if (what == "shows")
      return reply(json{{"ok", true}, {"value", test::showsText(roots(), text("text"))}});
    if (what == "typeInto" || what == "field") {
      const QString name = QString::fromStdString(text("field"));
      QWidget* field = test::visibleTextField(roots(), name);
      if (!field) return reply(CommandLines::failure("no such field"));
      if (what == "typeInto") {
        field->setFocus();
        if (command.value("over", false)) QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(field, QString::fromStdString(text("text")));
        return reply(pane());
      }
      return reply(json{{"ok", true}, {"value", test::fieldText(*field).toStdString()}});
    }
    if (what == "grabSettings") {
      QWidget* front = roots().front();
      QApplication::sendPostedEvents();
      const bool saved = front->grab().save(QString::fromStdString(text("path")));
      return reply(saved ? pane() : CommandLines::failure("not saved"));
    }
    reply(CommandLines::failure("unknown command"));
  }

 private:
  // The settings window's open sheet or dialog, if any, then the window itself: where a person
  // looks for a control.
  std::vector<QWidget*> roots() const {
    std::vector<QWidget*> out;
    for (QWidget* top : QApplication::topLevelWidgets())
      if (top->isVisible() && qobject_cast<QDialog*>(top) && top->parentWidget() &&
          top->parentWidget()->window() == settings_)
        out.push_back(top);
    out.push_back(settings_.data());
    return out;
  }

  // The iCloud tab's switch, status block and recovery-words entry, and the open sheet: its
  // title, the recovery words it shows and the positions it asks back.
  json pane() const {
    json out{{"ok", true}};
    if (auto* view = settings_->findChild<CloudSyncSettingsView*>(); view && view->isVisible()) {
      const auto label = [&](const char* name) {
        auto* l = view->findChild<QLabel*>(name);
        return l && l->isVisibleTo(view) ? l->text().toStdString() : std::string();
      };
      auto* on = view->findChild<QCheckBox*>("cloud-sync-switch");
      out["switch"] = on && on->isVisibleTo(view) ? json(on->isChecked()) : json(nullptr);
      out["headline"] = label("cloud-sync-headline");
      out["status"] = label("cloud-sync-status");
      out["lastSync"] = label("cloud-sync-last-sync");
      out["notice"] = label("cloud-sync-notice");
      out["problem"] = label("cloud-sync-problem");
    }
    const std::vector<QWidget*> shown = roots();
    out["sheet"] = shown.front() != settings_ ? shown.front()->objectName().toStdString() : "";
    if (auto* sheet = dynamic_cast<CloudRecoveryKeySheet*>(shown.front())) {
      json words = json::array();
      for (const QString& word : sheet->shownWords()) words.push_back(word.toStdString());
      json asked = json::array();
      for (QLineEdit* field : sheet->checkFields())
        asked.push_back(field->accessibleName().toStdString());
      out["words"] = words;
      out["asked"] = asked;
      auto* error = sheet->findChild<QLabel*>("cloud-recovery-error");
      out["error"] = error && error->isVisibleTo(sheet) ? error->text().toStdString() : "";
    }
    if (auto* box = qobject_cast<QMessageBox*>(shown.front())) {
      out["dialog"] = box->text().toStdString();
      out["message"] = box->informativeText().toStdString();
    }
    return out;
  }

  json cloud() const {
    auto* controller =
        dynamic_cast<CloudSyncController*>(delegate_.app()->environment().cloudSync());
    if (controller == nullptr) return CommandLines::failure("no iCloud sync");
    return json{{"ok", true},
                {"upToDate", controller->state().kind() == CloudSyncState::Kind::upToDate},
                {"message", controller->state().message()},
                {"on", controller->isOn()},
                {"working", controller->isWorking()},
                {"problem", controller->problem().value_or("")}};
  }

  AppDelegate& delegate_;
  test::FrontEditorKeys keys_{delegate_};
  MovableClock& clock_;
  Clock::Duration clipboardChangedAt_{};
  // The application's own settings window, which it closes as it quits.
  QPointer<QWidget> settings_;
};

}  // namespace

int main(int argc, char** argv) {
  kivo::AssetSchemeHandler::registerScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setApplicationName("Kivo Notes");
  QApplication::setQuitOnLastWindowClosed(false);
  MovableClock clock;
  AppDelegate delegate(std::vector<std::string>{"kivonotes-app"}, nullptr, &clock);
  if (!delegate.app()) {
    std::cout << json{{"ok", false}, {"error", "the library did not open"}}.dump() << std::endl;
    return 1;
  }
  delegate.connectQuitRequests();
  delegate.openScenes();
  delegate.applicationDidFinishLaunching();
  CloudAppDriver driver(delegate, clock);
  CommandLines lines(json{{"ok", true}},
                     [&](const json& command, const CommandLines::Reply& reply) {
                       driver.answer(command, reply);
                     });
  return QApplication::exec();
}
