/*
 * Runs the application with its real windows and checks wiki links, the info panel and the note
 * history through buttons, menus, shortcuts and the models behind them. Tests create notes, show
 * one in a window and then wait with pumpUntil or settle, because the editor's page and the lists
 * catch up through the event loop. The fixture's helpers search the live widgets for menus, sheets
 * and note windows, so the tests act on what is really there. Results are read back from the
 * store, the panel's model or the sheet. The main window and a note window have separate panels,
 * and neither may steer the other.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <chrono>

#include "app/menu_test_support.h"
#include "appmodel/note_window_host.h"
#include "history/note_history_sheet.h"
#include "infopanel/info_commands.h"
#include "infopanel/info_panel_view.h"
#include "linksinfo/replace_alert.h"
#include "mainwindow/main_window_test_support.h"
#include "notewindow/window_states.h"

namespace kivo {
namespace {
using Tab = InfoPanelModel::Tab;

class LinksInfoAppTest : public test::MainWindowAppTest {
 protected:
  // The menu of that title in a window's menu bar, evaluated as it is when it opens.
  static QMenu* openedMenu(QWidget& window, const QString& title) {
    // The window must have a menu bar, as the result of findChild is dereferenced; a menu with no
    // such title gives null.
    QMenu* menu = test::menuTitled(*window.findChild<QMenuBar*>(), title);
    // Lets items that are brought up to date on opening do so without putting the menu on screen.
    if (menu != nullptr) emit menu->aboutToShow();
    return menu;
  }
  // Sends no aboutToShow, unlike openedMenu: the item is taken as it stands, in the state a
  // shortcut would find it in. Null when the menu or the item is missing.
  static QAction* menuItem(QWidget& window, const QString& menu, const QString& title) {
    QMenu* opened = test::menuTitled(*window.findChild<QMenuBar*>(), menu);
    return opened != nullptr ? test::itemTitled(*opened, title) : nullptr;
  }
  static NoteHistorySheet* shownSheet() {
    // Qt lists a window here whether or not it has a parent, so sheets attached to a window are
    // found too. The visibility test passes over a sheet that is closed but not yet deleted.
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* sheet = qobject_cast<NoteHistorySheet*>(widget); sheet && sheet->isVisible())
        return sheet;
    return nullptr;
  }
  // The note window showing the note, once its page shows it.
  static NoteWindowHost* noteWindowShowing(const std::string& noteId) {
    NoteWindowHost* found = nullptr;
    // The whole search is repeated on each try, since the window and its page become ready at
    // different times. If the time runs out, found is still null, and callers have to test for
    // that.
    test::pumpUntil([&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* host = qobject_cast<NoteWindowHost*>(widget);
        NoteWindowState* state = host != nullptr ? host->state() : nullptr;
        // A window that has no state, shows another note or has no editor yet is skipped before
        // its editor is read.
        if (state == nullptr || state->noteId() != noteId || !state->editor) continue;
        if (state->editor->status().showsNote()) found = host;
      }
      return found != nullptr;
    });
    return found;
  }
  // Both conditions are needed: the session says which note the editor is on, and the status says
  // that the page has caught up with it.
  bool showsNote(const std::string& noteId) {
    auto session = state().editor->session();
    return session && session->noteId() == noteId && state().editor->status().showsNote();
  }
  // Whether the editor's page answers that it holds exactly the session's text.
  bool pageInSync() {
    // Stays empty until the page replies, so the wait can tell silence from a reply of false. For
    // the caller both end as false.
    std::optional<bool> answer;
    state().editor->confirmInSync([&answer](bool inSync) { answer = inSync; });
    test::pumpUntil([&] { return answer.has_value(); }, std::chrono::seconds(5));
    return answer.value_or(false);
  }
  // A count query gives one row even when nothing matches, so the optional can be dereferenced
  // without a test.
  std::int64_t notesWithText(const std::string& text) {
    return *test::scalar<std::int64_t>(environment().database(),
                                       "SELECT count(*) FROM note WHERE text = ?", text);
  }
};

// Uses the main window's own router with its real callbacks, so the new note must reach the store,
// the editor's session and the list's focus alike.
TEST_F(LinksInfoAppTest, AWikiLinkToANewTitleInTheMainWindowMakesAndShowsThatNote) {
  launch();
  const std::string alpha = create("# Alpha\n[[Nowhere]]\n");
  model().revealNote(alpha);
  ASSERT_TRUE(test::pumpUntil([&] { return state().editor->session() != nullptr; }));
  state().links.open(OpenLinkRequest{alpha, LinkKind::wiki, "Nowhere", std::nullopt, false});
  // The id of the new note is not known beforehand, so the wait is for a session on any note other
  // than alpha.
  ASSERT_TRUE(test::pumpUntil([&] {
    auto session = state().editor->session();
    return session && session->noteId() != alpha;
  }));
  const std::string made = state().editor->session()->noteId();
  EXPECT_EQ(environment().store().note(made)->text, "# Nowhere");
  EXPECT_EQ(model().focusedNoteID(), made);
}

// Builds an InfoCommands of its own next to the real window. First it has no panel to act on, then
// it is given the main window's panel.
TEST_F(LinksInfoAppTest, TheInfoButtonAndTheMenuItemsSteerTheWindowsPanel) {
  launch();
  const std::string alpha = create("# Alpha\none two three\n");
  model().revealNote(alpha);
  test::settle();
  auto* button = pane().findChild<QToolButton*>("InfoButton");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->toolTip(),
            "Info (Ctrl+Shift+I Statistics, Ctrl+Shift+A Contents, Ctrl+Shift+B Backlinks)");
  InfoPanelModel& info = state().infoPanel();

  // Captured by reference, so assigning front later changes what the commands act on. The update()
  // after that assignment brings the enabled state of the items into line.
  InfoPanelModel* front = nullptr;
  InfoCommands commands([&front] { return front; });
  const QList<QAction*> items = commands.actions();
  ASSERT_EQ(items.size(), 5);
  const std::vector<std::pair<QString, QKeySequence>> expected{
      {"Toggle Info Panel", QKeySequence()},
      {"Statistics", QKeySequence("Ctrl+Shift+I")},
      {"Table of Contents", QKeySequence("Ctrl+Shift+A")},
      {"Backlinks", QKeySequence("Ctrl+Shift+B")}};
  // Covers the four real items; the fifth is the separator checked below.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(items[i]->text(), expected[std::size_t(i)].first);
    EXPECT_EQ(items[i]->shortcut(), expected[std::size_t(i)].second);
    EXPECT_FALSE(items[i]->isEnabled()) << "no window in front";
  }
  EXPECT_TRUE(items[4]->isSeparator());
  items[1]->trigger();  // nothing to act on
  EXPECT_FALSE(info.isPresented());

  front = &info;
  commands.update();
  EXPECT_TRUE(items[1]->isEnabled());
  commands.tabAction(Tab::statistics)->trigger();
  EXPECT_TRUE(info.isPresented());
  commands.tabAction(Tab::statistics)->trigger();  // the tab on screen closes the popover
  EXPECT_FALSE(info.isPresented());
  commands.tabAction(Tab::statistics)->trigger();
  commands.tabAction(Tab::backlinks)->trigger();  // stays open, switches
  EXPECT_TRUE(info.isPresented());
  EXPECT_EQ(info.tab(), Tab::backlinks);
  commands.toggleAction()->trigger();
  EXPECT_FALSE(info.isPresented());

  // The button takes the panel from closed to open here, and from open to closed at the end of the
  // test.
  button->click();
  test::settle();
  EXPECT_TRUE(info.isPresented());
  EXPECT_EQ(info.noteId(), alpha);
  // Another note shown: the open panel follows it.
  const std::string beta = create("# Beta\none\n");
  model().revealNote(beta);
  test::settle();
  EXPECT_EQ(info.noteId(), beta);
  info.setTab(Tab::statistics);
  // The heading's word counts but its mark does not: "Beta" and "one" make 2.
  EXPECT_EQ(info.statistics().words, 2);
  button->click();
  EXPECT_FALSE(info.isPresented());
}

// The note is taken from the main window when there is one: the shown note, or else the first
// selected one in list order. Without a main window it is the note window's note, and with neither
// there is no sheet and the result is null.
TEST_F(LinksInfoAppTest, HistoryOpensForTheShownOrTheFirstSelectedNote) {
  launch();
  const std::string first = create("# First\n");
  const std::string second = create("# Second\n");
  test::settle();
  // The editor shows nothing; both notes are selected: the first in list order.
  model().setSelectedNoteIDs({first, second});
  model().setFocusedNoteID(std::nullopt);
  test::settle();
  // The order of the list depends on its sorting, so the expected id is read from the model's
  // items and not assumed from the order of creation.
  std::string expected;
  for (const auto& item : model().items()) {
    if (item.id == first || item.id == second) {
      expected = item.id;
      break;
    }
  }
  // The fallback to the selection is tested only if the editor has no session, so this has to hold
  // first.
  ASSERT_FALSE(state().editor->session());
  NoteHistorySheet* sheet = showNoteHistory(app(), &state(), nullptr);
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->model().noteId(), expected);
  EXPECT_EQ(sheet->parentWidget(), state().window());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  // The sheet may be deleted from here on, so the pointer is assigned anew before it is used
  // again.
  sheet->onClose();
  test::settle();

  // A note window that is gone: a window of its own.
  NoteWindowState noteWindow(environment(), second, std::nullopt, std::nullopt);
  // This state was built without a host widget, so there is no window to attach the sheet to, and
  // it has to come up without a parent.
  sheet = showNoteHistory(app(), nullptr, &noteWindow);
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->model().noteId(), second);
  EXPECT_EQ(sheet->parentWidget(), nullptr);
  EXPECT_TRUE(sheet->isVisible());
  sheet->onClose();
  test::settle();

  EXPECT_EQ(showNoteHistory(app(), nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

// Links one mention, then undoes and redoes it, reading the stored text after each step. The write
// goes to Gamma while the window shows Alpha, so the window's undo manager has to cover a change
// to a note it is not showing.
TEST_F(LinksInfoAppTest, LinkingAMentionFromThePanelIsUndoneAsLinkMention) {
  launch();
  const std::string target = create("# Alpha\n");
  const std::string mentioning = create("# Gamma\nAlpha is mentioned here\n");
  model().revealNote(target);
  test::settle();
  InfoPanelModel& info = state().infoPanel();
  // Plays the panel coming on screen; the viewDisappeared at the end is its counterpart.
  info.viewAppeared();
  info.setTab(InfoPanelModel::Tab::backlinks);
  // The backlinks arrive through the event loop. Stopping here on a failure also protects the
  // index access on the next line.
  ASSERT_TRUE(test::pumpUntil([&] { return info.backlinks().unlinked.size() == 1; }));
  // A copy, because linking takes the entry out of the list it came from.
  const Mention mention = info.backlinks().unlinked[0].mentions.at(0);
  info.linkUnlinkedMention(mention);
  // Read without pumping in between, so the entry has to leave the list during the call itself.
  EXPECT_TRUE(info.backlinks().unlinked.empty());
  EXPECT_EQ(environment().store().note(mentioning)->text, "# Gamma\n[[Alpha]] is mentioned here\n");
  test::settle();  // the event's undo group closes

  UndoManager& undo = *state().undoManager();
  ASSERT_TRUE(undo.canUndo());
  EXPECT_EQ(undo.undoActionName(), "Link Mention");
  undo.undo();
  EXPECT_EQ(environment().store().note(mentioning)->text, "# Gamma\nAlpha is mentioned here\n");
  ASSERT_TRUE(undo.canRedo());
  undo.redo();
  EXPECT_EQ(environment().store().note(mentioning)->text, "# Gamma\n[[Alpha]] is mentioned here\n");
  info.viewDisappeared();
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

TEST_F(LinksInfoAppTest, ANoteWindowHasAnInfoPanelOfItsNote) {
  launch();
  const std::string id = create("# Alpha\none two\n");
  const NoteWindowLookup lookup = app().noteWindowState(id);
  // The state is dereferenced below, so the test stops here unless the lookup reports it as ready.
  ASSERT_EQ(lookup.kind, NoteWindowLookup::Kind::ready);
  NoteWindowState& window = *lookup.state;
  ASSERT_NE(window.infoPanel, nullptr);
  InfoPanelModel& info = *window.infoPanel;
  info.show(InfoPanelModel::Tab::statistics);
  EXPECT_EQ(info.noteId(), id);
  // "Alpha", "one" and "two" make 3.
  EXPECT_EQ(info.statistics().words, 3);
  window.close();
  EXPECT_FALSE(info.isPresented());
  // Closing the window hides the panel at once; the note id is required to be gone only after this
  // refresh.
  info.refresh();
  EXPECT_EQ(info.noteId(), std::nullopt) << "a closed window shows no note";
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

// Opens the sheet from the Note menu twice: in the main window to put an older version back, then
// in a note window to restore a version as a copy.
TEST_F(LinksInfoAppTest, NoteHistoryFromTheNoteMenuOpensForTheShownNoteAndPutsAVersionBack) {
  launchInFront();
  const std::string id = create("# Draft\nnow\n");
  // Both versions are dated in the past, so the text that the replace sets aside later comes out
  // as the newest.
  const Timestamp now = environment().now();
  environment().store().writeSnapshot(id, "# Draft\nfirst\n", now - std::chrono::minutes(2));
  environment().store().writeSnapshot(id, "# Draft\nsecond\n", now - std::chrono::minutes(1));
  model().revealNote(id);
  ASSERT_TRUE(test::pumpUntil([&] { return showsNote(id); }));

  QAction* item = menuItem(host(), "Note", "Note History\u2026");
  ASSERT_NE(item, nullptr);
  ASSERT_TRUE(item->isEnabled());
  QMenu* note = openedMenu(host(), "Note");
  // popup() returns at once, where exec() would block, so the test can go on to take a picture and
  // hide the menu.
  note->popup(host().mapToGlobal(QPoint(200, 30)));
  test::settle();
  EXPECT_TRUE(note->grab().save(QStringLiteral(KIVO_TEST_OUTPUT "/note-menu.png")));
  note->hide();
  test::settle();
  item->trigger();
  NoteHistorySheet* sheet = shownSheet();
  ASSERT_NE(sheet, nullptr) << "the menu opens no sheet";
  EXPECT_EQ(sheet->model().noteId(), id);
  EXPECT_EQ(sheet->parentWidget(), &host());
  // The newest version is chosen without a click; its text appears a little later.
  ASSERT_TRUE(
      test::pumpUntil([&] { return sheet->versionText()->toPlainText() == "# Draft\nsecond\n"; }));
  EXPECT_EQ(sheet->list()->count(), 2);
  EXPECT_TRUE(sheet->grab().save(QStringLiteral(KIVO_TEST_OUTPUT "/note-history-from-menu.png")));

  // The older version put back, after the confirmation, once the page holds what the note holds
  // (until then the sheet asks to try again in a moment).
  ASSERT_TRUE(test::pumpUntil([&] { return pageInSync(); }));
  // Turns null when the sheet is deleted, which the failure message and the wait below rely on.
  // The plain pointer cannot tell.
  QPointer<NoteHistorySheet> guard = sheet;
  // Row 0 is the newest version, so row 1 is "first".
  sheet->list()->setCurrentRow(1);
  // Arranged before the click, because the confirmation comes up during the replace that the click
  // starts.
  test::answerReplaceAlert("Replace");
  sheet->replaceButton()->click();
  ASSERT_TRUE(test::pumpUntil([&] {
    return environment().store().note(id)->text == "# Draft\nfirst\n";
  })) << (guard ? guard->model().notice().value_or("no notice") : "the sheet closed");
  EXPECT_TRUE(test::pumpUntil([&] { return guard.isNull(); })) << "a replace closes the sheet";

  // In a note window the sheet is that window's, for its note; a version restored as a copy
  // opens in a window of its own.
  ASSERT_TRUE(app().openNoteWindow(id));
  NoteWindowHost* window = noteWindowShowing(id);
  ASSERT_NE(window, nullptr);
  item = menuItem(*window, "Note", "Note History\u2026");
  ASSERT_NE(item, nullptr);
  ASSERT_TRUE(item->isEnabled());
  item->trigger();
  sheet = shownSheet();
  ASSERT_NE(sheet, nullptr) << "the note window's menu opens no sheet";
  EXPECT_EQ(sheet->model().noteId(), id);
  EXPECT_EQ(sheet->parentWidget(), window);
  ASSERT_TRUE(test::pumpUntil([&] { return sheet->selectedSnapshot() != nullptr; }));
  // The history now begins with the text that the replace took away, so the newest version reads
  // "now" although the note itself reads "first".
  const std::string version = sheet->model().previewText().value_or("");
  ASSERT_EQ(version, "# Draft\nnow\n") << "the text replaced is the newest version";
  sheet->restoreButton()->click();
  // The original holds "first" by this time, so the count goes from 0 to 1 with the copy. That
  // also means the query for the id below can match only the copy.
  ASSERT_TRUE(test::pumpUntil([&] { return notesWithText(version) == 1; }));
  const std::string copy = *test::scalar<std::string>(
      environment().database(), "SELECT id FROM note WHERE text = ?", version);
  EXPECT_NE(noteWindowShowing(copy), nullptr) << "the copy opens in a window of its own";
  // Restoring as a copy must leave the original as it was.
  EXPECT_EQ(environment().store().note(id)->text, "# Draft\nfirst\n");
  sheet = shownSheet();
  ASSERT_NE(sheet, nullptr) << "the sheet stays open after a copy";
  sheet->closeButton()->click();
  test::settle();
}

// A history whose one version is the note's text now offers nothing to put back or copy; an
// older version, once there, does. Both buttons were offered and did nothing a person could see.
TEST_F(LinksInfoAppTest, AVersionThatIsTheNotesTextNowHasNothingToPutBack) {
  launchInFront();
  const std::string id = create("# Draft\nnow\n");
  const Timestamp now = environment().now();
  // The same text as the note's own, which is what turns both buttons off while the version is
  // still listed and shown.
  environment().store().writeSnapshot(id, "# Draft\nnow\n", now - std::chrono::minutes(1));
  model().revealNote(id);
  ASSERT_TRUE(test::pumpUntil([&] { return showsNote(id); }));
  NoteHistorySheet* sheet = showNoteHistory(app(), &state(), nullptr);
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(test::pumpUntil([&] { return sheet->versionText()->toPlainText() == "# Draft\nnow\n"; }));
  EXPECT_EQ(sheet->list()->count(), 1);
  EXPECT_FALSE(sheet->replaceButton()->isEnabled());
  EXPECT_FALSE(sheet->restoreButton()->isEnabled());
  EXPECT_TRUE(sheet->grab().save(QStringLiteral(KIVO_TEST_OUTPUT "/note-history-current-only.png")));

  // Dated before the other version, so it takes row 1 and not row 0. The open sheet has to pick it
  // up without being presented again.
  environment().store().writeSnapshot(id, "# Draft\nolder\n", now - std::chrono::minutes(2));
  ASSERT_TRUE(test::pumpUntil([&] { return sheet->list()->count() == 2; }));
  sheet->list()->setCurrentRow(1);
  ASSERT_TRUE(
      test::pumpUntil([&] { return sheet->versionText()->toPlainText() == "# Draft\nolder\n"; }));
  EXPECT_TRUE(sheet->replaceButton()->isEnabled());
  EXPECT_TRUE(sheet->restoreButton()->isEnabled());
  sheet->closeButton()->click();
  test::settle();
}

// Checks the items in the real menu bar, where another test builds InfoCommands by itself, and
// then sends the shortcuts as key presses.
TEST_F(LinksInfoAppTest, TheViewMenuHoldsTheInfoItemsAndTheirShortcutsActOnTheWindowInFront) {
  launchInFront();
  const std::string alpha = create("# Alpha\none two three\n");
  model().revealNote(alpha);
  ASSERT_TRUE(test::pumpUntil([&] { return showsNote(alpha); }));

  QMenu* view = openedMenu(host(), "View");
  ASSERT_NE(view, nullptr);
  QStringList titles;
  // A separator becomes a dash, so the grouping is compared together with the titles and their
  // order.
  for (QAction* action : view->actions())
    titles << (action->isSeparator() ? "—" : test::plainText(action));
  const QStringList expected{"Show Editor Only",
                             "Show Notes and Editor",
                             "Show Tags, Notes and Editor",
                             "—",
                             "Toggle Info Panel",
                             "Statistics",
                             "Table of Contents",
                             "Backlinks",
                             "—",
                             "Go Back"};
  // Only the first ten entries are compared, so items added further down do not break this. The
  // message lists the whole menu.
  EXPECT_EQ(titles.mid(0, expected.size()), expected) << titles.join(", ").toStdString();
  const std::vector<std::pair<QString, QKeySequence>> shortcuts{
      {"Toggle Info Panel", QKeySequence()},
      {"Statistics", QKeySequence("Ctrl+Shift+I")},
      {"Table of Contents", QKeySequence("Ctrl+Shift+A")},
      {"Backlinks", QKeySequence("Ctrl+Shift+B")}};
  for (const auto& [title, keys] : shortcuts) {
    QAction* item = menuItem(host(), "View", title);
    ASSERT_NE(item, nullptr) << title.toStdString();
    EXPECT_EQ(item->shortcut(), keys) << title.toStdString();
    EXPECT_TRUE(item->isEnabled()) << title.toStdString();
  }
  view->popup(host().mapToGlobal(QPoint(300, 30)));
  test::settle();
  EXPECT_TRUE(view->grab().save(QStringLiteral(KIVO_TEST_OUTPUT "/view-menu.png")));
  view->hide();
  test::settle();

  // The shortcuts as the keyboard gives them to the note list.
  InfoPanelModel& info = state().infoPanel();
  // The focus is put on the note list, outside the editor, so the shortcuts have to work from
  // there. The wait matters because press() sends its keys to whatever widget has the focus.
  list().listView().setFocus();
  ASSERT_TRUE(test::pumpUntil([&] { return QApplication::focusWidget() == &list().listView(); }));
  // The focus widget is asked for at each press, since opening or closing the panel may move the
  // focus.
  const auto press = [](Qt::Key key) {
    QTest::keyClick(QApplication::focusWidget(), key, Qt::ControlModifier | Qt::ShiftModifier);
    test::settle();
  };
  press(Qt::Key_B);
  EXPECT_TRUE(info.isPresented());
  EXPECT_EQ(info.tab(), Tab::backlinks);
  press(Qt::Key_I);
  EXPECT_TRUE(info.isPresented()) << "another tab switches the open panel";
  EXPECT_EQ(info.tab(), Tab::statistics);
  press(Qt::Key_I);
  EXPECT_FALSE(info.isPresented()) << "the tab on screen closes it";
  menuItem(host(), "View", "Toggle Info Panel")->trigger();
  EXPECT_TRUE(info.isPresented());
  menuItem(host(), "View", "Toggle Info Panel")->trigger();
  EXPECT_FALSE(info.isPresented());

  // A note window's items steer its own panel; its bar has the panel's button.
  ASSERT_TRUE(app().openNoteWindow(alpha));
  NoteWindowHost* window = noteWindowShowing(alpha);
  ASSERT_NE(window, nullptr);
  // The window was found through its state, so state() is not null here. This panel is a different
  // object from info, and the checks below rely on that.
  InfoPanelModel& windowInfo = *window->state()->infoPanel;
  QAction* contents = menuItem(*window, "View", "Table of Contents");
  ASSERT_NE(contents, nullptr);
  ASSERT_TRUE(contents->isEnabled());
  contents->trigger();
  EXPECT_TRUE(windowInfo.isPresented());
  EXPECT_EQ(windowInfo.tab(), Tab::contents);
  EXPECT_FALSE(info.isPresented()) << "the main window's panel stays closed";
  auto* button = window->findChild<QToolButton*>("InfoButton");
  ASSERT_NE(button, nullptr) << "the note window's bar has no info button";
  EXPECT_EQ(button->toolTip(), InfoToolbarButton::helpText);
  // The menu item above left the panel open, so this click has to close it.
  button->click();
  test::settle();
  EXPECT_FALSE(windowInfo.isPresented());
  EXPECT_TRUE(window->grab().save(QStringLiteral(KIVO_TEST_OUTPUT "/note-window-bar.png")));
}

}  // namespace
}  // namespace kivo
