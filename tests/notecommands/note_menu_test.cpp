#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include "mainwindow/main_window_test_support.h"
#include "menus/menu_mnemonics.h"
#include "notecommands/note_type_menu.h"
#include "notecommands/note_type_toolbar_menu.h"

namespace kivo::test {
namespace {

class NoteMenuTest : public MainWindowAppTest {
 protected:
  QMenu& menu(const QString& title) {
    for (QAction* action : window().menuBar()->actions())
      if (action->menu() && MenuMnemonics::plain(action->text()) == title) return *action->menu();
    ADD_FAILURE() << "no menu " << title.toStdString();
    static QMenu none;
    return none;
  }
  // The item of the Note menu (or one of its submenus) with this title, as the menu shows it.
  QAction* item(const QString& title) {
    QMenu& note = menu("Note");
    emit note.aboutToShow();
    std::vector<QMenu*> menus{&note};
    for (std::size_t i = 0; i < menus.size(); ++i) {
      for (QAction* action : menus[i]->actions()) {
        if (action->menu()) menus.push_back(action->menu());
        if (MenuMnemonics::plain(action->text()) == title) return action;
      }
    }
    return nullptr;
  }
  // The shown Remove Tag entry's title; empty when the menu has none.
  QString removeTagEntry() {
    QMenu& note = menu("Note");
    emit note.aboutToShow();
    for (QAction* action : note.actions())
      if (action->isVisible() && MenuMnemonics::plain(action->text()).startsWith("Remove Tag"))
        return MenuMnemonics::plain(action->text());
    return {};
  }
  bool enabled(const char* title) {
    QAction* action = item(QString::fromUtf8(title));
    EXPECT_NE(action, nullptr) << title;
    return action && action->isEnabled();
  }
  QString undoTitle() {
    QMenu& edit = menu("Edit");
    emit edit.aboutToShow();
    return MenuMnemonics::plain(edit.actions().front()->text());
  }
  void undo() {
    QMenu& edit = menu("Edit");
    emit edit.aboutToShow();
    edit.actions().front()->trigger();
    settle();
  }
  std::string location(const std::string& id) {
    return *scalar<std::string>(environment().database(), "SELECT location FROM note WHERE id = ?",
                                id);
  }
  NoteTypeToolbarMenu& typeMenu() {
    return *window().findChild<NoteTypeToolbarMenu*>("NoteTypeToolbarMenu");
  }
};

TEST_F(NoteMenuTest, ItemsFollowTheScopeAndTheSelection) {
  launch();
  const std::string trashed = create("# Old");
  create("# Other");
  environment().store().trash({trashed}, environment().now());
  model().setScope(SidebarScope::trash());
  model().refresh();
  model().selectNotes({trashed});
  settle();
  for (const char* on : {"Open In New Window", "Pin", "Restore", "Delete Permanently\u2026"})
    EXPECT_TRUE(enabled(on)) << on;
  for (const char* off : {"Archive", "Move to Trash", "Duplicate", "Remind Me\u2026",
                          "Note History\u2026", "Lock Note", "Remove Lock from Note"})
    EXPECT_FALSE(enabled(off)) << off;
  for (const char* off : {"Idea", "Log", "Reference", "Remove Type"})
    EXPECT_FALSE(enabled(off)) << off << " in the trash";

  model().setScope(SidebarScope::notes());
  const std::string a = create("# A #work/projects");
  const std::string b = create("# B #work/projects");
  model().setScope(SidebarScope::tag("work/projects"));
  model().refresh();
  model().selectNotes({});
  settle();
  EXPECT_EQ(removeTagEntry(), "") << "no selection";
  model().selectNotes({a, b});
  environment().store().setPinned({a}, true, std::string("work/projects"));
  model().refresh();
  settle();
  EXPECT_EQ(removeTagEntry(), QString::fromUtf8("Remove Tag \u201Cwork/projects\u201D"));
  EXPECT_TRUE(enabled("Pin")) << "one of the two is pinned in the tag";
  EXPECT_TRUE(enabled("Archive"));
  environment().store().setPinned({b}, true, std::string("work/projects"));
  model().refresh();
  settle();
  EXPECT_NE(item("Unpin"), nullptr);

  QMenu& note = menu("Note");
  note.popup(window().mapToGlobal(QPoint(40, 40)));
  settle();
  EXPECT_TRUE(note.grab().save(QString(KIVO_TEST_OUTPUT) + "/note_menu.png"));
  note.hide();
}

TEST_F(NoteMenuTest, MenuActionsUndoFromTheEditMenu) {
  launch();
  const std::string a = create("# A");
  const std::string b = create("# B");
  const std::string c = create("# C");
  const auto live = [this] { return count("SELECT COUNT(*) FROM note WHERE deletedAt IS NULL"); };
  const std::int64_t start = live();

  model().selectNotes({a, b, c});
  settle();
  const std::string first = model().items().front().id;
  item("Duplicate")->trigger();
  settle();
  EXPECT_EQ(live(), start + 3);
  EXPECT_EQ(model().selectedNoteIDs().size(), 3u);
  ASSERT_TRUE(model().focusedNoteID());
  EXPECT_EQ(environment().store().note(*model().focusedNoteID())->text,
            environment().store().note(first)->text);
  EXPECT_EQ(undoTitle(), "Undo Duplicate");
  undo();
  EXPECT_EQ(live(), start) << "one undo removes the three copies";

  // The list shows C, B, A, newest first: archiving B focuses A below it, archiving A (the
  // last) the note above.
  model().selectNotes({b});
  settle();
  item("Archive")->trigger();
  settle();
  EXPECT_EQ(location(b), "archive");
  EXPECT_EQ(model().focusedNoteID(), a);
  item("Archive")->trigger();
  settle();
  EXPECT_EQ(model().focusedNoteID(), c);

  model().setScope(SidebarScope::archive());
  model().refresh();
  model().selectNotes({b});
  settle();
  item("Move to Trash")->trigger();
  settle();
  EXPECT_EQ(location(b), "trash");
  EXPECT_EQ(undoTitle(), "Undo Move to Trash");
  undo();
  EXPECT_EQ(location(b), "archive");
}

TEST_F(NoteMenuTest, TypeShortcutsAndTheToolbarMenuShowTheSelectionsType) {
  launch();
  const std::string idea = create("# Thought\n\n#idea");
  const std::string plain = create("# Plain");
  const std::string log = create("# Day\n\n#log");
  model().selectNotes({idea, plain});
  settle();
  EXPECT_EQ(typeMenu().text(), "Mixed");
  EXPECT_EQ(typeMenu().accessibleName(), "Note type: mixed");
  EXPECT_EQ(typeMenu().toolTip(), "Note type");

  QAction* ideaItem = item("Idea");
  ASSERT_NE(ideaItem, nullptr);
  EXPECT_EQ(ideaItem->shortcut(), QKeySequence("Alt+1"));
  ideaItem->trigger();
  settle();
  for (const std::string& id : {idea, plain})
    EXPECT_TRUE(pumpUntil([&] {
      for (const NoteListKey& key : model().items())
        if (key.id == id) return key.noteType == NoteType::idea;
      return false;
    })) << id;
  EXPECT_EQ(typeMenu().text(), "Idea");
  EXPECT_EQ(typeMenu().accessibleName(), "Note type: Idea");
  EXPECT_TRUE(host().grab().save(QString(KIVO_TEST_OUTPUT) + "/note_type_toolbar.png"));
  for (QAction* action : typeMenu().menu()->actions())
    EXPECT_TRUE(action->shortcut().isEmpty()) << "each shortcut exists once, in the Note menu";

  model().selectNotes({log});
  settle();
  EXPECT_EQ(typeMenu().text(), "Log");
  model().setScope(SidebarScope::trash());
  settle();
  EXPECT_FALSE(typeMenu().isEnabled());
}

// A real Ctrl+Backspace goes through the menu's shortcut and the window's key handling: the
// selection is trashed once, never the note the focus moved on to.
TEST_F(NoteMenuTest, CtrlBackspaceInTheListTrashesTheSelectionOnce) {
  launch();
  const std::string a = create("# A");
  const std::string b = create("# B");
  const std::string c = create("# C");
  host().show();
  host().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host()));
  window().setPane(Pane::noteList);
  ASSERT_TRUE(pumpUntil([&] { return state().bridge().isNoteListFocused(); }));
  model().selectNotes({b});
  settle();
  QTest::keyClick(&list().listView(), Qt::Key_Backspace, Qt::ControlModifier);
  settle();
  EXPECT_EQ(location(b), "trash");
  EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE location = 'trash'"), 1);
  EXPECT_EQ(location(a), "notes");
  EXPECT_EQ(location(c), "notes");
}

// A click on a scope paints the new list first; the toolbar's type menu and the Note menu take
// the new selection after that frame, and a shortcut pressed before then meets them taken.
TEST_F(NoteMenuTest, AScopesListIsPaintedBeforeTheMenusTakeItsSelectionAndShortcutsMeetItTaken) {
  launch();
  const std::string idea = create("# Thought\n\n#idea");
  const std::string log = create("# Day\n\n#log");
  environment().store().archive({log}, environment().now());
  ASSERT_TRUE(
      pumpUntil([&] { return sidebar().itemModel()->indexOf(SidebarScope::archive()).isValid(); }));
  host().show();
  host().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host()));
  sidebar().chooseScope(SidebarScope::notes());
  model().selectNotes({idea});
  settle();
  ASSERT_EQ(typeMenu().text(), "Idea");

  struct FirstPaint : QObject {
    std::function<QString()> read;
    std::optional<QString> seen;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint && !seen) seen = read();
      return false;
    }
  } firstPaint;
  firstPaint.read = [this] { return typeMenu().text(); };
  list().listView().viewport()->installEventFilter(&firstPaint);
  ASSERT_TRUE(sidebar().chooseScope(SidebarScope::archive()));
  ASSERT_EQ(model().focusedNoteID(), log);
  ASSERT_TRUE(pumpUntil([&] { return typeMenu().text() == "Log"; }));
  list().listView().viewport()->removeEventFilter(&firstPaint);
  ASSERT_TRUE(firstPaint.seen);
  EXPECT_EQ(firstPaint.seen->toStdString(), "Idea")
      << "the list painted before the toolbar took the selection";

  // Restore is off in Notes; right after the click back to the Archive its shortcut restores.
  sidebar().chooseScope(SidebarScope::notes());
  settle();
  ASSERT_FALSE(enabled("Restore"));
  sidebar().chooseScope(SidebarScope::archive());
  QTest::keyClick(&sidebar(), Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
  settle();
  EXPECT_EQ(location(log), "notes");
}

TEST(NoteTypeMenuTest, ItemsAndToolbarTexts) {
  std::vector<std::string> titles;
  std::vector<std::string> shortcuts;
  for (const NoteTypeMenu::Item& item : NoteTypeMenu::items()) {
    titles.push_back(item.title);
    shortcuts.push_back(NoteTypeMenu::shortcut(item));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Idea", "Log", "Reference", "Remove Type"}));
  EXPECT_EQ(shortcuts, (std::vector<std::string>{"Alt+1", "Alt+2", "Alt+3", "Alt+0"}));
  NoteCommandState state;
  state.onlyReadOnlyTypeable = true;
  EXPECT_EQ(NoteTypeMenu::toolbarTitle(state), "No type");
  EXPECT_EQ(NoteTypeMenu::toolbarAccessibleName(state), "Note type: none");
  EXPECT_EQ(NoteTypeMenu::toolbarToolTip(state), "Read-only notes keep their type");
  EXPECT_FALSE(NoteTypeMenu::isEnabled(state));
  state.currentType = NoteType::reference;
  state.hasTypeable = true;
  EXPECT_EQ(NoteTypeMenu::toolbarTitle(state), "Reference");
  EXPECT_TRUE(NoteTypeMenu::isEnabled(state));
}

}  // namespace
}  // namespace kivo::test
