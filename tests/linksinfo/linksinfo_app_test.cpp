#include <gtest/gtest.h>

#include <QAction>
#include <QToolButton>

#include "history/note_history_sheet.h"
#include "infopanel/info_commands.h"
#include "qt/window_states.h"
#include "infopanel/info_panel_view.h"
#include "mainwindow/main_window_test_support.h"

namespace kivo {
namespace {
using Tab = InfoPanelModel::Tab;

class LinksInfoAppTest : public test::MainWindowAppTest {};

TEST_F(LinksInfoAppTest, AWikiLinkToANewTitleInTheMainWindowMakesAndShowsThatNote) {
  launch();
  const std::string alpha = create("# Alpha\n[[Nowhere]]\n");
  model().revealNote(alpha);
  ASSERT_TRUE(test::pumpUntil([&] { return state().editor->session() != nullptr; }));
  state().links.open(OpenLinkRequest{alpha, LinkKind::wiki, "Nowhere", std::nullopt, false});
  ASSERT_TRUE(test::pumpUntil([&] {
    auto session = state().editor->session();
    return session && session->noteId() != alpha;
  }));
  const std::string made = state().editor->session()->noteId();
  EXPECT_EQ(environment().store().note(made)->text, "# Nowhere");
  EXPECT_EQ(model().focusedNoteID(), made);
}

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

  InfoPanelModel* front = nullptr;
  InfoCommands commands([&front] { return front; });
  const QList<QAction*> items = commands.actions();
  ASSERT_EQ(items.size(), 5);
  const std::vector<std::pair<QString, QKeySequence>> expected{
      {"Toggle Info Panel", QKeySequence()},
      {"Statistics", QKeySequence("Ctrl+Shift+I")},
      {"Table of Contents", QKeySequence("Ctrl+Shift+A")},
      {"Backlinks", QKeySequence("Ctrl+Shift+B")}};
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
  EXPECT_EQ(info.statistics().words, 2);
  button->click();
  EXPECT_FALSE(info.isPresented());
}

TEST_F(LinksInfoAppTest, HistoryOpensForTheShownOrTheFirstSelectedNote) {
  launch();
  const std::string first = create("# First\n");
  const std::string second = create("# Second\n");
  test::settle();
  // The editor shows nothing; both notes are selected: the first in list order.
  model().setSelectedNoteIDs({first, second});
  model().setFocusedNoteID(std::nullopt);
  test::settle();
  std::string expected;
  for (const auto& item : model().items()) {
    if (item.id == first || item.id == second) {
      expected = item.id;
      break;
    }
  }
  ASSERT_FALSE(state().editor->session());
  NoteHistorySheet* sheet = showNoteHistory(app(), &state(), nullptr);
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->model().noteId(), expected);
  EXPECT_EQ(sheet->parentWidget(), state().window());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  sheet->onClose();
  test::settle();

  // A note window that is gone: a window of its own.
  NoteWindowState noteWindow(environment(), second, std::nullopt, std::nullopt);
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

TEST_F(LinksInfoAppTest, LinkingAMentionFromThePanelIsUndoneAsLinkMention) {
  launch();
  const std::string target = create("# Alpha\n");
  const std::string mentioning = create("# Gamma\nAlpha is mentioned here\n");
  model().revealNote(target);
  test::settle();
  InfoPanelModel& info = state().infoPanel();
  info.viewAppeared();
  info.setTab(InfoPanelModel::Tab::backlinks);
  ASSERT_TRUE(test::pumpUntil([&] { return info.backlinks().unlinked.size() == 1; }));
  const Mention mention = info.backlinks().unlinked[0].mentions.at(0);
  info.linkUnlinkedMention(mention);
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
  ASSERT_EQ(lookup.kind, NoteWindowLookup::Kind::ready);
  NoteWindowState& window = *lookup.state;
  ASSERT_NE(window.infoPanel, nullptr);
  InfoPanelModel& info = *window.infoPanel;
  info.show(InfoPanelModel::Tab::statistics);
  EXPECT_EQ(info.noteId(), id);
  EXPECT_EQ(info.statistics().words, 3);
  window.close();
  EXPECT_FALSE(info.isPresented());
  info.refresh();
  EXPECT_EQ(info.noteId(), std::nullopt) << "a closed window shows no note";
}

}  // namespace
}  // namespace kivo
