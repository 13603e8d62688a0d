#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSplitter>
#include <QWidget>
#include <functional>
#include <optional>

namespace kivo {

class WindowBridgeAnchor;

// Focus and note-list collapse of one main window: which of the note list and the editor has
// the keyboard focus, and the collapsed state of the note list column of the window's
// three-pane splitter (sidebar, note list, editor). Finds both through an anchor widget that
// lies over the note list. Main thread only.
class WindowBridge final : public QObject {
  Q_OBJECT
 public:
  WindowBridge();
  ~WindowBridge() override;

  bool isNoteListFocused() const noexcept { return isNoteListFocused_; }
  bool isEditorFocused() const noexcept { return isEditorFocused_; }

  // The editor's view; set again whenever the editor replaces it.
  void setEditorView(QWidget* view);
  QWidget* editorView() const { return editorView_.data(); }
  // Called after the note list column collapsed or expanded, by the bridge or by the user.
  std::function<void()> onNoteListCollapsedChange;

  // The anchor, once it lies in a window.
  QWidget* anchor() const;

  void updateFocus();
  bool noteListHasFocus(const QWidget* window) const;
  bool editorHasFocus(const QWidget* window) const;
  // Whether the note list column is now in the requested state. Without a three-pane splitter
  // nothing changes: an expand is already true, a collapse cannot happen.
  bool setNoteListCollapsed(bool collapsed);
  // Whether the note list column is collapsed; none while no three-pane splitter is found.
  std::optional<bool> isNoteListCollapsed() const;

 signals:
  void focusChanged();

 private:
  friend class WindowBridgeAnchor;
  void anchorMoved(WindowBridgeAnchor* anchor);
  QSplitter* splitter() const;
  void observeNoteListItem();
  void collapseMaybeChanged();
  void setFocus(bool noteList, bool editor);

  bool isNoteListFocused_ = false;
  bool isEditorFocused_ = false;
  QPointer<QWidget> editorView_;
  QPointer<WindowBridgeAnchor> anchor_;
  QMetaObject::Connection responderObservation_;
  QPointer<QSplitter> observedSplitter_;
  QMetaObject::Connection collapseObservation_;
  bool observedCollapsed_ = false;
  std::optional<bool> savedCanCollapse_;
  int expandedSize_ = 0;
};

// The invisible widget that connects a bridge to its window: placed over the note list, it
// follows its parent's size and never takes the mouse.
class WindowBridgeAnchor final : public QWidget {
  Q_OBJECT
 public:
  WindowBridgeAnchor(WindowBridge* bridge, QWidget* parent);
  WindowBridge* bridge() const { return bridge_.data(); }
  void setBridge(WindowBridge* bridge);

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void followParent();
  QPointer<WindowBridge> bridge_;
  QPointer<QWidget> followed_;
};

}  // namespace kivo
