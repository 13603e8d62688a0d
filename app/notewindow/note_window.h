#pragma once

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "db/observation_token.h"

namespace kivo {

class AppEnvironment;
class NoteWindowState;

// One line of text cut at its end when the space is short; the whole text is its tool tip.
class ElidedTitle final : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedTitle(QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const noexcept { return full_; }
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  QString full_;
};

// The content of a note window: a bar with the note's title and the info button, the editor,
// and over it the locked-note pane or "Note Not Found" when the note cannot be shown. The
// window takes the note's title; the state follows the window it is shown in.
class NoteWindow final : public QWidget {
  Q_OBJECT
 public:
  // The pane asking for a locked note's password, and the info panel's button; none until
  // the privacy and info views are wired in.
  using LockedPaneMaker = std::function<QWidget*(AppEnvironment&, const std::string& noteId)>;
  using InfoButtonMaker = std::function<QWidget*(NoteWindowState&)>;
  static LockedPaneMaker& lockedNotePane();
  static InfoButtonMaker& infoButton();

  explicit NoteWindow(NoteWindowState& state, QWidget* parent = nullptr);
  ~NoteWindow() override;

  NoteWindowState& state() const noexcept { return state_; }
  ElidedTitle* titleView() const { return title_; }
  // What covers the editor now: "Note Not Found", the locked-note pane, or none.
  QWidget* overlay() const;
  bool editorShows() const noexcept { return editorShows_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void sync();

  NoteWindowState& state_;
  ElidedTitle* title_;
  QWidget* editorArea_;
  QPointer<QWidget> container_;
  QLabel* notFound_;
  QPointer<QWidget> lockedPane_;
  std::optional<std::string> lockedPaneNote_;
  bool editorShows_ = false;
  ObservationToken stateObservation_;
  ObservationToken statusObservation_;
};

}  // namespace kivo
