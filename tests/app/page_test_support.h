#pragma once

// The editor's real page in an offscreen window, for the tests that open, wait on, type into
// and read the page.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSize>
#include <QTest>
#include <QVBoxLayout>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/app_test_support.h"
#include "common/qt_main_executor.h"
#include "editorhost/qt_editor_bridge_controller.h"

namespace kivo::test {

// Runs Qt's loop until `done` holds or `limit` passed; true when it held.
inline bool spinUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

inline void spinFor(std::chrono::milliseconds time) {
  spinUntil([] { return false; }, time);
}

// Runs Qt's loop until every task posted to `main` before this call has run (timers the manual
// clock fired among them); true once they have.
inline bool runPostedTasks(MainExecutor& main) {
  auto ran = std::make_shared<bool>(false);
  main.post([ran] { *ran = true; });
  return spinUntil([&] { return *ran; });
}

// What the script gives in the page's main world, once the page answered.
inline QVariant evaluateIn(QtEditorBridgeController& editor, const QString& script) {
  std::optional<QVariant> result;
  editor.webView()->page()->runJavaScript(script, QWebEngineScript::MainWorld,
                                          [&](const QVariant& value) { result = value; });
  spinUntil([&] { return result.has_value(); });
  return result.value_or(QVariant());
}

// What the page itself holds, from its inspect function; null when it gave nothing readable.
inline nlohmann::json inspectPage(QtEditorBridgeController& editor) {
  const QString text = evaluateIn(editor, "JSON.stringify(window.__morvelin.inspect())").toString();
  return nlohmann::json::parse(text.toStdString(), nullptr, false);
}

// Where keys typed into the page go.
inline QWidget* pageSurface(QtEditorBridgeController& editor) {
  QWidget* view = editor.webView();
  return view->focusProxy() ? view->focusProxy() : view;
}

// Types the keys into the page once its text box has the keyboard: keys sent before reach no
// text box. A page that never takes the keyboard gets them all the same after a while.
inline void typeInto(QtEditorBridgeController& editor, const QString& keys) {
  editor.focusEditor();
  spinUntil([&] {
    return evaluateIn(editor,
                      "!!document.activeElement && "
                      "document.activeElement.classList.contains('cm-content')")
        .toBool();
  });
  editor.webView()->setFocus();
  QTest::keyClicks(pageSurface(editor), keys);
}

// An environment on Qt's loop and a worker thread, and one editor page at a time in a window.
class EditorPageTest : public EnvironmentTest {
 protected:
  // Without `realTime` the manual clock stays: every timer moves only when the test says.
  explicit EditorPageTest(bool realTime = true) : qtMain_(QCoreApplication::instance()) {
    AppEnvironment::Inputs in = inputs();
    in.main = &qtMain_;
    if (realTime) in.clock = nullptr;  // the session's commits run on Qt's loop
    in.worker = &threads_;
    environment_ = std::make_unique<AppEnvironment>(std::move(in));
  }
  ~EditorPageTest() override {
    controller_.reset();
    window_.reset();
    spinFor(std::chrono::milliseconds(50));
  }

  // A new page in a new window of `size`, showing the note; `decorate` adds to the window's
  // layout before the page (a menu bar, say).
  QtEditorBridgeController& openPage(
      const std::string& noteId, std::optional<std::int64_t> caret,
      QtEditorBridgeController::Options options = {}, QSize size = QSize(720, 480),
      const std::function<void(QVBoxLayout&)>& decorate = {}) {
    controller_ = QtEditorBridgeController::make(*environment_, std::move(options));
    window_ = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    if (decorate) decorate(*layout);
    layout->addWidget(controller_->webView());
    window_->resize(size);
    window_->show();
    controller_->showNote(noteId, caret);
    EXPECT_TRUE(spinUntil([&] {
      return controller_->isEditorReady() && controller_->status().showsNote() &&
             !controller_->hasPendingDeliveries(noteId);
    })) << "the page never showed the note";
    return *controller_;
  }

  QVariant evaluate(const QString& script) { return evaluateIn(*controller_, script); }
  nlohmann::json inspect() { return inspectPage(*controller_); }
  QWidget* surface() { return pageSurface(*controller_); }
  void type(const QString& keys) { typeInto(*controller_, keys); }
#ifdef KIVO_TEST_OUTPUT
  // The window as a PNG in the test output's screenshots, for a person to look at.
  void screenshot(const std::string& name) {
    const std::filesystem::path folder = std::filesystem::path(KIVO_TEST_OUTPUT) / "screenshots";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(window_->grab().save(QString::fromStdString((folder / name).string())));
  }
#endif

  QtMainExecutor qtMain_;
  ThreadWorker threads_;
  std::shared_ptr<QtEditorBridgeController> controller_;
  std::unique_ptr<QWidget> window_;
};

}  // namespace kivo::test
