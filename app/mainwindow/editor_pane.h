#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "db/observation_token.h"
#include "editorhost/qt_editor_bridge_controller.h"

class QMessageBox;

namespace kivo {

class AppEnvironment;
class MainWindowState;

// Places a controller's web view: the view belongs to the controller and outlives this
// container, which only lends it a place. `place` puts the controller's current view here again
// (after the controller replaced it).
class EditorWebView final : public QWidget {
  Q_OBJECT
 public:
  explicit EditorWebView(QtEditorBridgeController* controller, QWidget* parent = nullptr);
  ~EditorWebView() override;
  void place();
  QWidget* view() const { return view_.data(); }

 private:
  QtEditorBridgeController* controller_;
  QPointer<QWidget> view_;
};

// Stands in for the privacy UI's locked-note pane until it lands: it shows nothing of the note.
class LockedNotePaneStandIn final : public QWidget {
  Q_OBJECT
 public:
  LockedNotePaneStandIn(std::string noteId, QWidget* parent = nullptr);
  const std::string& noteId() const noexcept { return noteId_; }

 private:
  std::string noteId_;
};

// The right-hand column of a main window: the editor's web view, "No Note Selected" or the
// locked-note pane over it, the banner of text at risk with its discard question, and the
// editor kept on the note the list has focused.
class EditorPane final : public QWidget {
  Q_OBJECT
 public:
  // Makes the pane shown over a locked note; the privacy UI sets it. Until then a stand-in.
  using LockedPaneFactory =
      std::function<QWidget*(AppEnvironment& environment, const std::string& noteId)>;
  static LockedPaneFactory& lockedPaneFactory();

  explicit EditorPane(MainWindowState& state, QWidget* parent = nullptr);
  ~EditorPane() override;

  // Whether the web view shows (a note is focused and it is not locked).
  bool isWebViewVisible() const;
  EditorWebView* webViewSlot() const { return webView_; }
  QLabel* placeholder() const { return placeholder_; }
  QWidget* lockedPane() const { return lockedPane_.data(); }
  QWidget* recoveryBanner() const { return banner_; }
  QLabel* recoveryText() const { return bannerText_; }
  QPushButton* retryButton() const { return retry_; }
  QPushButton* discardButton() const { return discard_; }
  // Over a note in the Trash or the archive: why it is not edited, and "Restore".
  QWidget* locationBar() const { return locationBar_; }
  QLabel* locationText() const { return locationText_; }
  QPushButton* restoreButton() const { return restore_; }
  QMessageBox* discardAlert() const { return discardAlert_.data(); }
  // Where the note-type menu and the info button go; empty until those land.
  QWidget* noteTypeMenuSlot() const { return noteTypeMenuSlot_; }
  QWidget* infoButtonSlot() const { return infoButtonSlot_; }
  const std::optional<QtEditorBridgeController::BrowserDiscardToken>& browserDiscardToken()
      const noexcept {
    return browserDiscardToken_;
  }

  void askToDiscard();
  void confirmDiscard();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void update();
  void showLocation();
  void restoreFocusedNote();
  // The newly focused note opens once the window has painted the change that focused it.
  void loadAfterPaint();

  MainWindowState& state_;
  QtEditorBridgeController* editor_;
  EditorWebView* webView_ = nullptr;
  QWidget* overlay_ = nullptr;
  QLabel* placeholder_ = nullptr;
  QPointer<QWidget> lockedPane_;
  std::optional<std::string> lockedPaneNoteId_;
  QWidget* banner_ = nullptr;
  QLabel* bannerText_ = nullptr;
  QPushButton* retry_ = nullptr;
  QPushButton* discard_ = nullptr;
  QWidget* locationBar_ = nullptr;
  QLabel* locationText_ = nullptr;
  QPushButton* restore_ = nullptr;
  QWidget* noteTypeMenuSlot_ = nullptr;
  QWidget* infoButtonSlot_ = nullptr;
  QPointer<QMessageBox> discardAlert_;
  std::optional<QtEditorBridgeController::BrowserDiscardToken> browserDiscardToken_;
  bool appeared_ = false;
  bool loadPending_ = false;
  ObservationToken modelObservation_;
  ObservationToken statusObservation_;
};

}  // namespace kivo
