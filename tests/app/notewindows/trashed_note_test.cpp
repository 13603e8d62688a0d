// A note in the Trash opened in a main window: the editor pane says why it is not edited and
// brings it back with Restore, and its row has its menu there.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include "app/notewindows/fixture.h"
#include "appmodel/main_window_host.h"
#include "db/note.h"
#include "library/library_model.h"
#include "mainwindow/editor_pane.h"
#include "mainwindow/main_window.h"
#include "mainwindow/main_window_texts.h"
#include "notelist/note_list_view.h"

namespace kivo::test {
namespace {

using TrashedNoteTest = NoteWindowsTest;

QStringList titles(const QMenu& menu) {
  QStringList out;
  for (const QAction* action : menu.actions())
    if (!action->isSeparator()) out << action->text();
  return out;
}

// It opened with no sign that it was in the Trash, typing did nothing and said nothing, and no
// Restore was in view.
TEST_F(TrashedNoteTest, ItSaysItIsInTheTrashAndRestoreBringsItBackToBeEdited) {
  const std::string id = newNote("# Old plan\ntext");
  const std::string kept = newNote("# Current\ntext");
  app().environment().store().trash({id}, clock_.now());
  MainWindowHost* host = scenes().openMainWindow();
  host->resize(1100, 700);
  settle();
  MainWindow* window = host->mainWindow();
  ASSERT_TRUE(window);
  LibraryModel& library = host->state()->model();
  EditorPane* pane = window->editorPane();

  library.selectNotes({kept});
  settle();
  EXPECT_FALSE(pane->locationBar()->isVisibleTo(pane)) << "a note in Notes is edited";

  library.setScope(SidebarScope::trash());
  library.refresh();
  library.selectNotes({id});
  settle();
  ASSERT_EQ(library.focusedNoteID(), id);
  ASSERT_TRUE(pane->locationBar()->isVisibleTo(pane));
  EXPECT_EQ(pane->locationText()->text().toStdString(), mainwindow_texts::noteInTrash);
  EXPECT_EQ(pane->restoreButton()->text().toStdString(), mainwindow_texts::restore);
  saveScreenshot(host->grab(), "trashed-note.png");

  // The row's menu in the Trash, as a right click on the row opens it.
  QListView& rows = window->noteList()->listView();
  const QModelIndex first = rows.model()->index(0, 0);
  ASSERT_TRUE(first.isValid());
  const QPoint at = rows.visualRect(first).center();
  QContextMenuEvent click(QContextMenuEvent::Mouse, at, rows.viewport()->mapToGlobal(at));
  QCoreApplication::sendEvent(rows.viewport(), &click);
  settle();
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_TRUE(menu) << "no menu on the row";
  EXPECT_TRUE(titles(*menu).contains("Restore")) << titles(*menu).join(", ").toStdString();
  EXPECT_TRUE(titles(*menu).contains("Delete Permanently…"));
  menu->close();
  settle();

  pane->restoreButton()->click();
  settle();
  EXPECT_EQ(app().environment().store().note(id)->location, NoteLocation::notes);
  EXPECT_FALSE(pane->locationBar()->isVisibleTo(pane));
}

}  // namespace
}  // namespace kivo::test
