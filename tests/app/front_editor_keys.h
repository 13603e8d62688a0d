#pragma once

// The note of the editor a person looks at in the application, and keys typed into that editor
// as a keyboard types them: for the programs that drive the application line by line
// (tests/app/command_lines.h).

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWidget>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "editorhost/editor_web_view.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "shell/app_delegate.h"

namespace kivo::test {

class FrontEditorKeys {
 public:
  using json = nlohmann::json;

  explicit FrontEditorKeys(AppDelegate& delegate) : delegate_(delegate) {}

  // The front editor's note, whether it shows it with nothing left to deliver, and its text.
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
  // would; answers editor().
  void type(const std::string& keys, const std::function<void(json)>& reply) {
    const auto front = delegate_.app()->frontEditorController();
    if (!front || !front->session()) return reply(json{{"ok", false}, {"error", "no editor"}});
    QWidget* window = front->webView()->window();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    front->webView()->setFocus();
    front->focusEditor();
    whenTextFocused(front, 600, [this, front, keys, reply](bool focused) {
      if (!focused)
        return reply(json{{"ok", false}, {"error", "the note's text never had the focus"}});
      QWidget* view = front->webView();
      QTest::keyClicks(view->focusProxy() ? view->focusProxy() : view,
                       QString::fromStdString(keys));
      reply(editor());
    });
  }

 private:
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

}  // namespace kivo::test
