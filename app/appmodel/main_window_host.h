#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "applock/app_lock_gate.h"
#include "mainwindow/main_window.h"

namespace kivo {

class AppModel;
class MainWindowState;
struct WindowRequest;

// A main window: behind the lock screen, it makes its state when shown while the app is open
// (or at the first unlock after), and hands the model its way of opening windows. Owns its
// state; the model only references it weakly.
class MainWindowHost final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int defaultWidth = 1100;
  static constexpr int defaultHeight = 700;
  static constexpr int minimumWidth = 760;
  static constexpr int minimumHeight = 420;

  using Opener = std::function<void(const WindowRequest&)>;
  MainWindowHost(AppModel* app, const std::optional<std::string>& startupError, Opener opener,
                 QWidget* parent = nullptr);
  ~MainWindowHost() override;

  // What the window says while it has no view of its own.
  QString text() const { return label_ != nullptr ? label_->text() : QString(); }
  MainWindowState* state() const { return state_.get(); }
  // The window's view, once its state exists.
  // None also while the view is being destroyed: focus changes during its teardown ask for it.
  MainWindow* mainWindow() const { return qobject_cast<MainWindow*>(view_.data()); }
  AppLockGate* gate() const { return gate_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void makeState();

  AppModel* app_;
  std::optional<std::string> startupError_;
  Opener opener_;
  AppLockGate* gate_;
  QPointer<QLabel> label_;
  QPointer<QWidget> view_;
  std::shared_ptr<MainWindowState> state_;
  bool appeared_ = false;
  // The editor's page has handed over what it holds: the window may go.
  bool editorHandedOver_ = false;
};

}  // namespace kivo
