// The application as kivonotes-app composes it (its delegate, its windows, its automation
// socket, its iCloud sync) over the default library of the machine its environment names,
// driven by a test one line at a time (tests/app/command_lines.h):
//
//   {"do": "cloud"}                  what iCloud sync publishes
//   {"do": "editor"}                 the note of the editor the person looks at, and its text
//   {"do": "type", "keys": TEXT}     keys typed into that editor, as a keyboard types them
//   {"do": "grab", "path": PNG}      that editor's window as a picture
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWidget>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/command_lines.h"
#include "cloudsyncui/cloud_sync_controller.h"
#include "editorhost/editor_web_view.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "shell/app_delegate.h"

namespace {

using nlohmann::json;
using namespace kivo;
using kivo::test::CommandLines;

class CloudAppDriver {
 public:
  explicit CloudAppDriver(AppDelegate& delegate) : delegate_(delegate) {}

  void answer(const json& command, const CommandLines::Reply& reply) {
    const std::string what = command.at("do").get<std::string>();
    if (what == "cloud") return reply(cloud());
    if (what == "editor") return reply(editor());
    if (what == "type") return type(command.at("keys").get<std::string>(), reply);
    if (what == "grab") {
      const auto front = delegate_.app()->frontEditorController();
      if (!front) return reply(CommandLines::failure("no editor"));
      QApplication::sendPostedEvents();
      const bool saved = front->webView()->window()->grab().save(
          QString::fromStdString(command.at("path").get<std::string>()));
      return reply(saved ? editor() : CommandLines::failure("not saved"));
    }
    reply(CommandLines::failure("unknown command"));
  }

 private:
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

  json editor() const {
    const auto front = delegate_.app()->frontEditorController();
    if (!front || !front->session()) return json{{"ok", true}, {"note", ""}};
    const std::string id = front->session()->noteId();
    return json{{"ok", true},
                {"note", id},
                {"ready", front->isEditorReady() && front->status().showsNote() &&
                              !front->hasPendingDeliveries(id)},
                {"text", front->session()->text()}};
  }

  // Into the page's own surface once the note's text has the page's focus, as the keyboard
  // would.
  void type(const std::string& keys, const CommandLines::Reply& reply) {
    const auto front = delegate_.app()->frontEditorController();
    if (!front || !front->session()) return reply(CommandLines::failure("no editor"));
    QWidget* window = front->webView()->window();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    front->webView()->setFocus();
    front->focusEditor();
    whenTextFocused(front, 600, [this, front, keys, reply](bool focused) {
      if (!focused) return reply(CommandLines::failure("the note's text never had the focus"));
      QWidget* view = front->webView();
      QTest::keyClicks(view->focusProxy() ? view->focusProxy() : view,
                       QString::fromStdString(keys));
      reply(editor());
    });
  }

  // Asks the page every 50 ms, `tries` times at most, whether the note's text has its focus.
  void whenTextFocused(const std::shared_ptr<QtEditorBridgeController>& editor, int tries,
                       std::function<void(bool)> then) {
    editor->webView()->page()->runJavaScript(
        "!!(document.activeElement && document.activeElement.closest('.cm-content'))",
        QWebEngineScript::MainWorld, [this, editor, tries, then](const QVariant& focused) {
          if (focused.toBool() || tries <= 1) return then(focused.toBool());
          QTimer::singleShot(50, &delegate_, [this, editor, tries, then] {
            editor->focusEditor();
            whenTextFocused(editor, tries - 1, then);
          });
        });
  }

  AppDelegate& delegate_;
};

}  // namespace

int main(int argc, char** argv) {
  kivo::AssetSchemeHandler::registerScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setApplicationName("Kivo Notes");
  QApplication::setQuitOnLastWindowClosed(false);
  AppDelegate delegate(std::vector<std::string>{"kivonotes-app"});
  if (!delegate.app()) {
    std::cout << json{{"ok", false}, {"error", "the library did not open"}}.dump() << std::endl;
    return 1;
  }
  delegate.connectQuitRequests();
  delegate.openScenes();
  delegate.applicationDidFinishLaunching();
  CloudAppDriver driver(delegate);
  CommandLines lines(json{{"ok", true}},
                     [&](const json& command, const CommandLines::Reply& reply) {
                       driver.answer(command, reply);
                     });
  return QApplication::exec();
}
