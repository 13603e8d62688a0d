#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>

#include "db/observation_token.h"
#include "editor/selection_range.h"
#include "infopanel/info_panel_model.h"

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace kivo {

// The panel: the tab picker, the Detach button (not in the detached window) and the shown tab:
// statistics, the headings to jump to, or the notes that link to or mention this one.
class InfoPanelView final : public QWidget {
  Q_OBJECT
 public:
  InfoPanelView(InfoPanelModel& info, bool isDetached, QWidget* parent = nullptr);
  ~InfoPanelView() override;

  InfoPanelModel& info() const { return info_; }
  QAbstractButton* tabButton(InfoPanelModel::Tab tab) const;
  QToolButton* detachButton() const { return detach_; }
  // The content widget of the tab on screen.
  QWidget* content() const;
  // Re-reads the model; the model's changes call it.
  void rebuild();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* buildEmpty(const QString& title);
  QWidget* buildStatistics();
  QWidget* buildContents();
  QWidget* buildBacklinks();
  void watchShownNote();

  InfoPanelModel& info_;
  bool isDetached_;
  bool onScreen_ = false;
  ObservationToken modelObservation_;
  ObservationToken selectionObservation_;
  ObservationToken shownNoteObservation_;
  std::optional<std::string> lastShownNote_;
  std::optional<SelectionRange> lastSelection_;
  QButtonGroup* tabs_ = nullptr;
  QToolButton* detach_ = nullptr;
  QVBoxLayout* body_ = nullptr;
  QWidget* content_ = nullptr;
};

// The Info popover of a window's toolbar button: 320 × 400, below its anchor.
class InfoPopover final : public QWidget {
  Q_OBJECT
 public:
  InfoPopover(InfoPanelModel& info, QWidget* parent);
  InfoPanelView* view() const { return view_; }
  // Shows it below `anchor` (global coordinates).
  void popUp(const QRect& anchor);

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  InfoPanelModel& info_;
  InfoPanelView* view_;
};

// The panel in a window of its own: a tool window on top, "Info", hidden while the application
// is in the background.
class DetachedInfoPanel final : public QWidget {
  Q_OBJECT
 public:
  explicit DetachedInfoPanel(InfoPanelModel& info);
  InfoPanelView* view() const { return view_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  InfoPanelModel& info_;
  InfoPanelView* view_;
  bool hiddenForInactive_ = false;
};

// Keeps a toolbar button's popover in step with the model's isPresented.
class InfoToolbarButton final : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* helpText =
      "Info (Ctrl+Shift+I Statistics, Ctrl+Shift+A Contents, Ctrl+Shift+B Backlinks)";
  InfoToolbarButton(InfoPanelModel& info, QAbstractButton* button);
  // The toolbar's "Info" button over `info`, named "InfoButton".
  static QWidget* make(InfoPanelModel& info, QWidget* parent);
  InfoPopover* popover() const { return popover_; }

 private:
  void sync();

  InfoPanelModel& info_;
  QAbstractButton* button_;
  QPointer<InfoPopover> popover_;
  ObservationToken observation_;
};

}  // namespace kivo
