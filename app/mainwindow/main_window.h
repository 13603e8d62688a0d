#pragma once

#include <QKeyEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QSplitter>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "db/observation_token.h"
#include "mainwindow/main_window_state.h"

namespace kivo {

class EditorPane;

class NoteListView;
class SidebarView;

// Which pane of a main window has the keyboard focus; none while the editor (or nothing) has.
enum class Pane { sidebar, noteList };

// What a focused main window publishes for the menu commands, read when a menu is shown.
struct MainWindowFocusedValues {
  MainWindowState* mainWindow = nullptr;
  bool noteListFocused = false;
  WindowCommandState windowCommandState;
  bool editorFocused = false;
  bool hasFocusedNote = false;
};

// The content of a main window: the sidebar, the note list and the editor pane in one
// splitter over the window's state; the confirmation alert; and the slots where the sheets and
// presentations of other areas attach.
class MainWindow final : public QWidget {
  Q_OBJECT
 public:
  // Column widths: minimum, ideal, maximum.
  static constexpr int sidebarWidths[3] = {180, 220, 320};
  static constexpr int noteListWidths[3] = {240, 300, 440};
  // The editor's width below which a heading wraps a few letters a line: on a narrower window
  // the note list gives way to its minimum, and then the sidebar hides until there is room.
  static constexpr int editorReadableWidth = 360;

  // Attaches one area's presentations (password sheet, import, export, backup, palette) to a
  // new window; each area registers its own.
  using Presentation = std::function<void(MainWindow&)>;
  static std::vector<Presentation>& presentations();
  // Makes the sort-the-inbox sheet; the sheet's issue sets it. While it is empty no sheet shows.
  using SortInboxSheetFactory = std::function<QWidget*(MainWindowState&, SortInboxModel&)>;
  static SortInboxSheetFactory& sortInboxSheetFactory();

  explicit MainWindow(MainWindowState& state, QWidget* parent = nullptr);
  ~MainWindow() override;

  MainWindowState& state() noexcept { return state_; }
  QSplitter* splitter() const { return splitter_; }
  SidebarView* sidebar() const { return sidebar_; }
  NoteListView* noteList() const { return noteList_; }
  EditorPane* editorPane() const { return editorPane_; }
  // The toolbar's primary-action place: "New Note", then the next-up button once it lands.
  QWidget* toolbarSlot() const { return toolbarSlot_; }
  // The menu bar of the window it is shown in; none while it has no host.
  QMenuBar* menuBar() const;
  QMessageBox* confirmationAlert() const { return alert_.data(); }

  std::optional<Pane> pane() const;
  void setPane(std::optional<Pane> pane);
  MainWindowFocusedValues focusedValues() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // The application's key events, for the keys this window acts on whatever widget has them.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void showScopeTitle();
  void applyColumnVisibility();
  // Whether the window has room for the sidebar beside the list and a readable editor.
  bool roomForSidebar() const;
  // Whether the sidebar shows: by the columns' value, where there is room or it was asked for.
  bool showsSidebar() const;
  // Narrows the list toward its minimum while the editor is below its readable width.
  void keepEditorReadable();
  void splitterMoved();
  void presentConfirmation();
  void revealRecoveredNote(const QVariantMap& userInfo);
  void focusEditor();
  // Whether the key moves the focus to another pane, and backwards if so.
  static std::optional<bool> paneKey(const QKeyEvent& key);
  void focusNextPane(bool backwards);

  MainWindowState& state_;
  QSplitter* splitter_ = nullptr;
  SidebarView* sidebar_ = nullptr;
  NoteListView* noteList_ = nullptr;
  EditorPane* editorPane_ = nullptr;
  QWidget* toolbarSlot_ = nullptr;
  QPointer<QMessageBox> alert_;
  QPointer<QWidget> sortInboxSheet_;
  bool appeared_ = false;
  bool applying_ = false;
  ObservationToken stateObservation_;
  ObservationToken modelObservation_;
  ObservationToken searchObservation_;
  ObservationToken settingsObservation_;
};

}  // namespace kivo
