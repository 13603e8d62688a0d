#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "applock/app_lock_gate.h"
#include "notewindow/note_window.h"

namespace kivo {

class AppModel;
class NoteWindow;
class NoteWindowState;
struct WindowRequest;

// A note window: behind the lock screen, it asks the model for its state when shown while the
// app is open (or at the first unlock after), and closes itself when the model refuses it or
// it has no note. Owns its state; the model only references it weakly.
class NoteWindowHost final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int defaultWidth = 640;
  static constexpr int defaultHeight = 720;
  static constexpr int minimumWidth = 360;
  static constexpr int minimumHeight = 240;

  using Opener = std::function<void(const WindowRequest&)>;
  NoteWindowHost(AppModel* app, std::optional<std::string> noteId, Opener opener,
                 QWidget* parent = nullptr);
  ~NoteWindowHost() override;

  // The note the window shows; follows the note when the window moves to another.
  const std::optional<std::string>& noteId() const noexcept { return noteId_; }
  NoteWindowState* state() const { return state_.get(); }
  AppLockGate* gate() const { return gate_; }
  bool isDismissed() const noexcept { return dismissed_; }
  // The window's view, once its state exists.
  // None also while the view is being destroyed.
  NoteWindow* noteWindow() const { return qobject_cast<NoteWindow*>(view_.data()); }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void attachState();
  void dismiss();

  AppModel* app_;
  std::optional<std::string> noteId_;
  Opener opener_;
  AppLockGate* gate_;
  QPointer<QWidget> view_;
  std::shared_ptr<NoteWindowState> state_;
  bool dismissed_ = false;
  bool appeared_ = false;
};

}  // namespace kivo
