/*
 * Drives the table, callout and heading menus of an editor through a fixture that swaps the real
 * page for a recording one and the popup for a hook that keeps the menu. A test shows a note,
 * requests a menu, reads its items, triggers some, and then checks the commands the page received
 * or the text on the clipboard. The fixture holds one caught menu at a time, so items have to be
 * triggered before the next request. Other tests call the folding rule and the menu placement
 * directly, and the last ones cover the cached heading list and the heading search built on the
 * same editor.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_support.h"
#include "app/editorhost/recording_page.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/log.h"
#include "parser/note_parser.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;
using Host = HostToEditorMessage;
using test::RecordingPage;

class BlockMenusTest : public test::EnvironmentTest {
 protected:
  // The minimum log level is set through a static call and outlives the test, so the destructor
  // sets it to notice again. Debug entries have to get through here because several tests count
  // the messages of ignored requests.
  BlockMenusTest() {
    make();
    fs::create_directories(temp_.path() / "NoPage");
    Log::setMinimumLevel(LogLevel::debug);
  }
  ~BlockMenusTest() override {
    Log::setMinimumLevel(LogLevel::notice);
    // The controller goes first and the main queue is drained after it, while the environment of
    // the base class still exists. Work left over from the editor thus runs before its
    // surroundings are torn down.
    controller_.reset();
    main_.runUntilIdle();
  }

  // An editor showing a note with this text, its menus caught instead of shown.
  QtEditorBridgeController& show(const std::string& text, bool readOnly = false) {
    noteId_ = insert(text);
    // The flag is set before the editor opens the note, so the note is already read-only when it
    // is loaded.
    if (readOnly) environment_->store().setReadOnly(noteId_, true);
    controller_ = test::editorOnRecordingPage(*environment_, temp_.path() / "NoPage", page_);
    // The page reports ready before the note is shown, so the load goes out at once. The hooks
    // below are replaced before a test can ask for a menu.
    controller_->handleScriptMessage(R"({"type":"ready","version":5})");
    controller_->showNote(noteId_);
    BlockMenus& menus = controller_->blockMenus();
    menus.popUp = [this](QMenu* menu, const CaretRect& rect) {
      // Takes ownership and deletes the menu caught before. Pointers to items of the earlier menu
      // are dead from here on, so a test has to be done with them before it requests another menu.
      shown_.reset(menu);
      shownAt_ = rect;
    };
    menus.beep = [this] { ++beeps_; };
    return *controller_;
  }

  // Compares the exact text and returns the first match. A missing title is recorded as a test
  // failure on top of the null result, so the log names the title that was looked for.
  static QAction* item(QMenu* menu, const QString& title) {
    for (QAction* action : menu->actions())
      if (action->text() == title) return action;
    ADD_FAILURE() << "no item " << title.toStdString();
    return nullptr;
  }
  // Titles of the items in order, separators as "-".
  static std::vector<std::string> titles(QMenu* menu) {
    std::vector<std::string> found;
    for (QAction* action : menu->actions())
      found.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    return found;
  }
  // Copies out the commands recorded so far, in the order they were sent. Take the copy after the
  // last trigger, since it doesn't grow with later ones.
  std::vector<Host::ApplyCommand> commands() const { return page_->all<Host::ApplyCommand>(); }

  std::shared_ptr<QtEditorBridgeController> controller_;
  // Borrowed, and null until show() has made the editor.
  RecordingPage* page_ = nullptr;
  std::string noteId_;
  // Stays null until a first menu is caught, which is how a test proves that a refused request
  // opened nothing.
  std::unique_ptr<QMenu> shown_;
  CaretRect shownAt_;
  // Grows over the whole test, so checks compare it with a count taken just before the call.
  int beeps_ = 0;
};

// The parameters pair each position with its total (row, rows, column, columns), while the request
// wants both positions first and then both totals. Swapping two of them still compiles, as all
// four are integers. Positions count from 0 and row 0 is the header, which is included in the
// total.
TableMenuRequest tableRequest(const std::string& noteId, std::int64_t row, std::int64_t rows,
                              std::int64_t column, std::int64_t columns) {
  return {noteId, "m-7", row, column, rows, columns, {10, 20, 30, 16}};
}

// The request's numbers decide which moves are possible, not the note's text: the note holds one
// data row, yet the cases speak of three and four rows. Row 1 of 3 can't move up because the
// header is above it, and row 0 of 3 is the header itself and moves neither way. Row 2 of 3 is the
// last and can only go up, while row 2 of 4 has a neighbour on both sides. Column 1 of 2 is the
// last, so only left remains.
TEST_F(BlockMenusTest, TableItemsFollowTheCellAndTheTableAndCarryTheMenuIdBack) {
  QtEditorBridgeController& editor = show("| a | b | c |\n| - | - | - |\n| 1 | 2 | 3 |\n");
  struct Case {
    std::int64_t row, rows, column, columns;
    bool up, down, left, right;
  };
  for (const Case& c :
       {Case{1, 3, 0, 3, false, true, false, true}, Case{0, 3, 1, 3, false, false, true, true},
        Case{2, 3, 2, 3, true, false, true, false}, Case{2, 4, 1, 2, true, true, true, false}}) {
    SCOPED_TRACE(::testing::Message() << "row " << c.row << " of " << c.rows << ", column "
                                      << c.column << " of " << c.columns);
    editor.blockMenus().showTableMenu(tableRequest(noteId_, c.row, c.rows, c.column, c.columns));
    ASSERT_TRUE(shown_);
    EXPECT_EQ(titles(shown_.get()),
              (std::vector<std::string>{"Add Row", "Add Column", "Delete Row", "Delete Column", "-",
                                        "Move Row Up", "Move Row Down", "Move Column Left",
                                        "Move Column Right", "-", "Copy Table As"}));
    // Adding and deleting stay possible in each of the cases, the header row included.
    for (const char* always : {"Add Row", "Add Column", "Delete Row", "Delete Column"})
      EXPECT_TRUE(item(shown_.get(), always)->isEnabled()) << always;
    EXPECT_EQ(item(shown_.get(), "Move Row Up")->isEnabled(), c.up);
    EXPECT_EQ(item(shown_.get(), "Move Row Down")->isEnabled(), c.down);
    EXPECT_EQ(item(shown_.get(), "Move Column Left")->isEnabled(), c.left);
    EXPECT_EQ(item(shown_.get(), "Move Column Right")->isEnabled(), c.right);
  }
  EXPECT_EQ(shownAt_, (CaretRect{10, 20, 30, 16}));

  // The menu still held is that of the last case, row 2 of 4, where moving up is enabled. Both
  // triggers have to carry the menu id of the request, which lets the page tell which table is
  // meant.
  item(shown_.get(), "Move Row Up")->trigger();
  QMenu* copyAs = item(shown_.get(), "Copy Table As")->menu();
  ASSERT_NE(copyAs, nullptr);
  EXPECT_EQ(titles(copyAs), (std::vector<std::string>{"CSV", "HTML", "Markdown"}));
  item(copyAs, "HTML")->trigger();
  const auto sent = commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, EditorCommandName::tableMoveRow);
  EXPECT_EQ(sent[0].args, (CommandArguments{{"direction", CommandArgument::ofString("up")},
                                            {"menuId", CommandArgument::ofString("m-7")}}));
  EXPECT_EQ(sent[1].name, EditorCommandName::copyTable);
  EXPECT_EQ(sent[1].args, (CommandArguments{{"format", CommandArgument::ofString("html")},
                                            {"menuId", CommandArgument::ofString("m-7")}}));
}

// Copying and folding leave the text as it is and stay enabled, while whatever would change the
// note is disabled. The note has one block of each kind, so all three menus can be asked for.
TEST_F(BlockMenusTest, AReadOnlyNoteOffersOnlyItsReadingItems) {
  QtEditorBridgeController& editor =
      show("# Plans\n\ntext\n\n> [!tip] t\n\n| a | b |\n| - | - |\n| 1 | 2 |\n", true);
  ASSERT_FALSE(editor.status().isEditable());

  editor.blockMenus().showTableMenu(tableRequest(noteId_, 1, 3, 0, 2));
  ASSERT_TRUE(shown_);
  for (QAction* action : shown_->actions()) {
    // A separator is a QAction too, with an enabled state of its own that would spoil the
    // comparison below.
    if (action->isSeparator()) continue;
    EXPECT_EQ(action->isEnabled(), action->text() == "Copy Table As")
        << action->text().toStdString();
  }
  QMenu* copyAs = item(shown_.get(), "Copy Table As")->menu();
  for (QAction* action : copyAs->actions()) EXPECT_TRUE(action->isEnabled());
  // Triggered before the callout menu is requested, because catching that one deletes this menu.
  item(copyAs, "CSV")->trigger();

  editor.blockMenus().showCalloutMenu({noteId_, "c-1", CalloutType::tip, {}});
  ASSERT_TRUE(shown_);
  for (QAction* action : shown_->actions()) EXPECT_FALSE(action->isEnabled());

  editor.blockMenus().showHeadingMenu({noteId_, "h-1", 1, 1, false, {}});
  ASSERT_TRUE(shown_);
  EXPECT_TRUE(item(shown_.get(), "Fold")->isEnabled());
  EXPECT_TRUE(item(shown_.get(), "Copy Link to Here")->isEnabled());
  EXPECT_FALSE(item(shown_.get(), "Heading Level")->isEnabled());
  item(shown_.get(), "Fold")->trigger();

  // The copy from the table menu and the fold from the heading menu reach the page in that order.
  // Nothing was triggered in the callout menu, so a third command would be a stray one.
  const auto sent = commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, EditorCommandName::copyTable);
  EXPECT_EQ(sent[1].name, EditorCommandName::toggleFold);
  EXPECT_EQ(sent[1].args, (CommandArguments{{"menuId", CommandArgument::ofString("h-1")}}));
}

TEST_F(BlockMenusTest, CalloutMenuChecksTheTypeAndSetsTheChosenOne) {
  QtEditorBridgeController& editor = show("> [!warning] careful\n> body\n");
  editor.blockMenus().showCalloutMenu({noteId_, "c-9", CalloutType::warning, {}});
  ASSERT_TRUE(shown_);
  EXPECT_EQ(titles(shown_.get()),
            (std::vector<std::string>{"Note", "Tip", "Important", "Warning", "Caution"}));
  for (QAction* action : shown_->actions()) {
    EXPECT_TRUE(action->isEnabled());
    // Comparing the two conditions for each item proves both that Warning is checked and that none
    // of the other four is.
    EXPECT_EQ(action->isChecked(), action->text() == "Warning") << action->text().toStdString();
  }
  item(shown_.get(), "Caution")->trigger();
  const auto sent = commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, EditorCommandName::setCalloutType);
  EXPECT_EQ(sent[0].args, (CommandArguments{{"type", CommandArgument::ofString("caution")},
                                            {"menuId", CommandArgument::ofString("c-9")}}));
}

TEST_F(BlockMenusTest, AHeadingRequestMustMatchTheSessionText) {
  QtEditorBridgeController& editor = show("Title\n## Plans\nbody\n");
  ScopedLogCapture log;
  editor.blockMenus().showHeadingMenu({noteId_, "h", 2, 3, false, {}});
  editor.blockMenus().showHeadingMenu({noteId_, "h", 3, 2, false, {}});
  editor.blockMenus().showHeadingMenu({"other-note", "h", 2, 2, false, {}});
  editor.blockMenus().showTableMenu(tableRequest("other-note", 1, 3, 0, 3));
  editor.blockMenus().showCalloutMenu({"other-note", "c", CalloutType::note, {}});
  // No menu was caught before in this test, so a null pointer means that all five requests were
  // refused.
  EXPECT_FALSE(shown_);
  EXPECT_EQ(log.count(LogLevel::debug,
                      "heading menu ignored: note " + noteId_ + " line 2 level 3 is no heading"),
            1u);
  EXPECT_EQ(log.count(LogLevel::debug,
                      "heading menu ignored: note " + noteId_ + " line 3 level 2 is no heading"),
            1u);
  EXPECT_EQ(log.count(LogLevel::debug, "heading menu ignored: note other-note is not shown"), 1u);
  EXPECT_EQ(log.count(LogLevel::debug, "table menu ignored: note other-note is not shown"), 1u);
  EXPECT_EQ(log.count(LogLevel::debug, "callout menu ignored: note other-note is not shown"), 1u);
  EXPECT_TRUE(commands().empty());

  editor.blockMenus().showHeadingMenu({noteId_, "h-2", 2, 2, false, {}});
  ASSERT_TRUE(shown_);
  EXPECT_EQ(titles(shown_.get()),
            (std::vector<std::string>{"Fold", "Fold All Headings", "Unfold All Headings", "-",
                                      "Copy Link to Here", "-", "Heading Level"}));
  QMenu* levels = item(shown_.get(), "Heading Level")->menu();
  ASSERT_NE(levels, nullptr);
  EXPECT_EQ(titles(levels), (std::vector<std::string>{"H1", "H2", "H3", "H4", "H5", "H6"}));
  for (QAction* action : levels->actions()) {
    EXPECT_TRUE(action->isEnabled());
    EXPECT_EQ(action->isChecked(), action->text() == "H2");
  }
  item(levels, "H4")->trigger();
  // Folding all headings concerns the whole note, so the command carries no arguments at all, not
  // even the menu id. The level command before it sends the number 4, not the title "H4".
  item(shown_.get(), "Fold All Headings")->trigger();
  const auto sent = commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, EditorCommandName::heading);
  EXPECT_EQ(sent[0].args, (CommandArguments{{"level", CommandArgument::ofInt(4)},
                                            {"menuId", CommandArgument::ofString("h-2")}}));
  EXPECT_EQ(sent[1].name, EditorCommandName::foldAll);
  EXPECT_EQ(sent[1].args, std::nullopt);
}

TEST_F(BlockMenusTest, CopyLinkToHereIsRefusedWithItsReason) {
  QtEditorBridgeController& editor = show("Trip\n## Plans\none\n## Plans\ntwo\n");
  editor.blockMenus().showHeadingMenu({noteId_, "h", 2, 2, false, {}});
  ASSERT_TRUE(shown_);
  QAction* first = item(shown_.get(), "Copy Link to Here");
  EXPECT_TRUE(first->isEnabled());
  // Qt answers with the item's own text when no tooltip was set, so both forms mean that no reason
  // is given.
  EXPECT_TRUE(first->toolTip().isEmpty() || first->toolTip() == first->text());
  first->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "[[Trip/Plans]]");

  editor.blockMenus().showHeadingMenu({noteId_, "h", 4, 2, false, {}});
  ASSERT_TRUE(shown_);
  QAction* second = item(shown_.get(), "Copy Link to Here");
  EXPECT_FALSE(second->isEnabled());
  EXPECT_EQ(second->toolTip().toStdString(),
            "This heading can't be linked: its text appears earlier in the note");

  editor.blockMenus().isTrashed = [](const std::string&) { return true; };
  editor.blockMenus().showHeadingMenu({noteId_, "h", 2, 2, false, {}});
  ASSERT_TRUE(shown_);
  EXPECT_FALSE(item(shown_.get(), "Copy Link to Here")->isEnabled());
  EXPECT_EQ(item(shown_.get(), "Copy Link to Here")->toolTip().toStdString(),
            "This heading can't be linked: the note is in the Trash");
}

// Uses the hook as the controller sets it up, where other tests replace it. The note is trashed
// after it was shown and the answer still follows, so the store is asked at the time of the call.
// An unknown id gives false.
TEST_F(BlockMenusTest, ANoteInTheTrashIsToldByTheStore) {
  QtEditorBridgeController& editor = show("Trip\n## Plans\none\n");
  environment_->store().trash({noteId_}, clock_.now());
  EXPECT_TRUE(editor.blockMenus().isTrashed(noteId_));
  EXPECT_FALSE(editor.blockMenus().isTrashed("no-such-note"));
}

TEST_F(BlockMenusTest, CopyLinkToHereFollowsTheCaretLine) {
  // Offsets in UTF-16 units: "## Plans" starts at 5, "body é 🙂" at 14 ("é" is 1 unit, the
  // emoji 2) and "## Later" at 24.
  QtEditorBridgeController& editor = show("Trip\n## Plans\nbody é 🙂\n## Later");
  QGuiApplication::clipboard()->setText("before");
  struct Case {
    std::int64_t head;
    bool copied;
    const char* clipboard;
  };
  // The offsets around the third line tell the units apart. Counted in code points "## Later"
  // would start at 23, which must still be refused, and counted in UTF-8 bytes it would start at
  // 27, yet 24 has to be accepted. Offset 2 lies in the title and 16 in the body. 1000 is past the
  // end and is taken as the last line, while -4 copies nothing.
  for (const Case& c :
       {Case{6, true, "[[Trip/Plans]]"}, Case{2, false, "before"}, Case{16, false, "before"},
        Case{23, false, "before"}, Case{-4, false, "before"}, Case{24, true, "[[Trip/Later]]"},
        Case{1000, true, "[[Trip/Later]]"}}) {
    SCOPED_TRACE(c.head);
    // Set again for each case, or a link copied by one case would pass for the result of the next.
    QGuiApplication::clipboard()->setText("before");
    const int beeps = beeps_;
    editor.status().setSelection(SelectionRange{c.head, c.head});
    EXPECT_EQ(editor.blockMenus().copyLinkToHere(), c.copied);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), c.clipboard);
    EXPECT_EQ(beeps_, beeps + (c.copied ? 0 : 1));
  }

  // Starts after the loop, whose refusals were logged with the same text and would otherwise raise
  // the count above 1.
  ScopedLogCapture log;
  editor.status().setSelection(SelectionRange{2, 2});
  editor.blockMenus().copyLinkToHere();
  EXPECT_EQ(log.count(LogLevel::debug,
                      "copy link ignored: the caret of note " + noteId_ + " is not in a heading"),
            1u);
  editor.blockMenus().isTrashed = [](const std::string&) { return true; };
  editor.status().setSelection(SelectionRange{6, 6});
  EXPECT_FALSE(editor.blockMenus().copyLinkToHere());
  EXPECT_EQ(log.count(LogLevel::debug,
                      "copy link ignored: note " + noteId_ + ": the note is in the Trash"),
            1u);
  // Without a selection there is no caret line to look at, and the call is refused with a beep
  // like the others.
  editor.status().setSelection(std::nullopt);
  const int beeps = beeps_;
  EXPECT_FALSE(editor.blockMenus().copyLinkToHere());
  EXPECT_EQ(beeps_, beeps + 1);
}

TEST(BlockMenuFolding, AHeadingFoldsWhenItsSectionHoldsText) {
  const auto headings = [](const std::string& text) { return NoteParser::metadata(text).headings; };
  struct Case {
    const char* text;
    int level, line;
    bool folds;
  };
  // A section runs to the next heading of the same or a higher level. In "# A, ## B, # C, x" the
  // section of B ends at C, so x doesn't count for it, while A can fold because the line "## B" is
  // content of its own. Spaces, tabs and the ideographic space U+3000 count as blank. The last
  // line needs no newline, and empty text simply can't fold.
  for (const Case& c : {
           Case{"## A\n\n### B\ntext\n", 2, 1, true},
           Case{"## A\n\n \t\n## B\ntext\n", 2, 1, false},
           Case{"## A\n\u3000\n", 2, 1, false},
           Case{"## A\n\nlast", 2, 1, true},
           Case{"## A", 2, 1, false},
           Case{"", 2, 1, false},
           Case{"# A\n## B\n# C\nx\n", 2, 2, false},
           Case{"# A\n## B\n# C\nx\n", 1, 1, true},
       }) {
    SCOPED_TRACE(c.text);
    // The level comes before the line here, the reverse of the order in a heading menu request.
    EXPECT_EQ(BlockMenus::canFold(c.text, c.level, c.line, headings(c.text)), c.folds);
  }
}

TEST_F(BlockMenusTest, FoldIsOfferedWhenTheHeadingCanFoldOrIsFolded) {
  QtEditorBridgeController& editor = show("T\n## Empty\n\n## Full\n\n### Sub\nx\n");
  struct Case {
    std::int64_t line;
    bool folded;
    const char* title;
    bool enabled;
  };
  for (const Case& c : {Case{2, false, "Fold", false}, Case{2, true, "Unfold", true},
                        Case{4, false, "Fold", true}}) {
    SCOPED_TRACE(c.line);
    editor.blockMenus().showHeadingMenu({noteId_, "h", c.line, 2, c.folded, {}});
    ASSERT_TRUE(shown_);
    EXPECT_EQ(shown_->actions().front()->text().toStdString(), c.title);
    EXPECT_EQ(shown_->actions().front()->isEnabled(), c.enabled);
  }
  editor.blockMenus().features.clear();
  editor.blockMenus().showHeadingMenu({noteId_, "h", 4, 2, false, {}});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(shown_->actions()[i]->isEnabled());
}

// Each menu as a person sees it: its items in order, which of them can be chosen and which is
// checked, and no shortcut on any.
struct MenuRow {
  std::string title;  // "-" for a separator
  // The defaults describe an ordinary item, so a row such as {"Add Row"} stands for one that is
  // enabled and unchecked.
  bool enabled = true;
  bool checked = false;
  bool operator==(const MenuRow&) const = default;
};

// Lets GoogleTest print readable rows when two menus differ. It has to be in the namespace of
// MenuRow to be found.
std::ostream& operator<<(std::ostream& out, const MenuRow& row) {
  return out << row.title << (row.enabled ? "" : " (disabled)") << (row.checked ? " (checked)" : "");
}

std::vector<MenuRow> rows(QMenu* menu) {
  std::vector<MenuRow> found;
  for (QAction* action : menu->actions()) {
    EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();
    // A separator keeps the default state in its row, so its own enabled flag has no say in a
    // comparison.
    if (action->isSeparator())
      found.push_back({"-"});
    else
      found.push_back({action->text().toStdString(), action->isEnabled(), action->isChecked()});
  }
  return found;
}

TEST_F(BlockMenusTest, TheMenusForAPersonToLookAt) {
  QtEditorBridgeController& editor = show(
      "Trip\n## Plans\none\n## Plans\n\n| a | b |\n| - | - |\n| 1 | 2 |\n\n> [!warning] Mind the "
      "gap\n");
  // The pictures are written here. The folder has to exist, since saving a pixmap doesn't create
  // one and returns false, which fails the test.
  const fs::path dir = KIVO_TEST_OUTPUT;
  const MenuRow separator{"-"};

  // The first data row of a two-row, two-column table, opened on its first cell.
  editor.blockMenus().showTableMenu(tableRequest(noteId_, 1, 2, 0, 2));
  ASSERT_TRUE(shown_);
  // popup() returns at once where exec() would wait for a choice, so the test can read and grab
  // the open menu.
  shown_->popup(QPoint(20, 20));
  EXPECT_EQ(rows(shown_.get()), (std::vector<MenuRow>{{"Add Row"},
                                                      {"Add Column"},
                                                      {"Delete Row"},
                                                      {"Delete Column"},
                                                      separator,
                                                      {"Move Row Up", false},
                                                      {"Move Row Down", false},
                                                      {"Move Column Left", false},
                                                      {"Move Column Right"},
                                                      separator,
                                                      {"Copy Table As"}}));
  QMenu* copyAs = item(shown_.get(), "Copy Table As")->menu();
  ASSERT_NE(copyAs, nullptr);
  // Placed at the right edge of the open menu and near its bottom, beside the last item it belongs
  // to. The size is read after the parent was opened.
  copyAs->popup(QPoint(20 + shown_->width(), 20 + shown_->height() - 30));
  EXPECT_EQ(rows(copyAs), (std::vector<MenuRow>{{"CSV"}, {"HTML"}, {"Markdown"}}));
  EXPECT_TRUE(shown_->grab().save(QString::fromStdString((dir / "table-menu.png").string())));
  EXPECT_TRUE(
      copyAs->grab().save(QString::fromStdString((dir / "copy-table-as-menu.png").string())));

  // The second "Plans": it folds the table below it, and cannot be linked.
  editor.blockMenus().showHeadingMenu({noteId_, "h", 4, 2, false, {}});
  ASSERT_TRUE(shown_);
  shown_->popup(QPoint(20, 20));
  EXPECT_EQ(rows(shown_.get()), (std::vector<MenuRow>{{"Fold"},
                                                      {"Fold All Headings"},
                                                      {"Unfold All Headings"},
                                                      separator,
                                                      {"Copy Link to Here", false},
                                                      separator,
                                                      {"Heading Level"}}));
  EXPECT_EQ(item(shown_.get(), "Copy Link to Here")->toolTip(),
            "This heading can't be linked: its text appears earlier in the note");
  QMenu* levels = item(shown_.get(), "Heading Level")->menu();
  ASSERT_NE(levels, nullptr);
  levels->popup(QPoint(20 + shown_->width(), 20));
  EXPECT_EQ(rows(levels), (std::vector<MenuRow>{{"H1"},
                                                {"H2", true, true},
                                                {"H3"},
                                                {"H4"},
                                                {"H5"},
                                                {"H6"}}));
  EXPECT_TRUE(shown_->grab().save(QString::fromStdString((dir / "heading-menu.png").string())));
  EXPECT_TRUE(
      levels->grab().save(QString::fromStdString((dir / "heading-level-menu.png").string())));

  editor.blockMenus().showCalloutMenu({noteId_, "c", CalloutType::warning, {}});
  ASSERT_TRUE(shown_);
  shown_->popup(QPoint(20, 20));
  EXPECT_EQ(rows(shown_.get()), (std::vector<MenuRow>{{"Note"},
                                                      {"Tip"},
                                                      {"Important"},
                                                      {"Warning", true, true},
                                                      {"Caution"}}));
  EXPECT_TRUE(shown_->grab().save(QString::fromStdString((dir / "callout-menu.png").string())));
}

// Goes through the same entry as a message from the page, so the JSON fields are tested along with
// the menu. The four numbers of the rectangle differ, which would expose a mix-up. Row 1 of 2 is
// the last row and can't move down, and column 1 has a neighbour on its left.
TEST_F(BlockMenusTest, ThePagesRequestsReachTheMenus) {
  show("| a | b |\n| - | - |\n| 1 | 2 |\n");
  controller_->handleScriptMessage(
      nlohmann::json{{"type", "tableMenu"},
                     {"noteId", noteId_},
                     {"menuId", "t-3"},
                     {"row", 1},
                     {"column", 1},
                     {"rows", 2},
                     {"columns", 2},
                     {"rect", {{"x", 4}, {"y", 5}, {"width", 6}, {"height", 7}}}}
          .dump());
  ASSERT_TRUE(shown_);
  EXPECT_EQ(shownAt_, (CaretRect{4, 5, 6, 7}));
  EXPECT_FALSE(item(shown_.get(), "Move Row Down")->isEnabled());
  EXPECT_TRUE(item(shown_.get(), "Move Column Left")->isEnabled());
}

TEST(BlockMenuPlacement, TheMenuOpensUnderTheCaretInsideTheView) {
  struct Case {
    CaretRect rect;
    double scale;
    QPointF at;
  };
  const QSizeF view(400, 300);
  // The point is the lower left corner of the caret rectangle, scaled and moved into the 400 by
  // 300 view. At 1.5 the corner (10, 36) becomes (15, 54). A rectangle at 390, 295 is pushed back
  // by its size of 30 by 16 to 370, 284, which puts its lower edge at 300. One beyond the upper
  // left lands at 0, 0 with the menu at 16. An empty rectangle counts as one unit high after
  // scaling, hence 201.
  for (const Case& c : {
           Case{{10, 20, 30, 16}, 1.0, {10, 36}},
           Case{{10, 20, 30, 16}, 1.5, {15, 54}},
           Case{{-50, -40, 30, 16}, 1.0, {0, 16}},
           Case{{390, 295, 30, 16}, 1.0, {370, 300}},
           Case{{100, 100, 0, 0}, 2.0, {200, 201}},
       }) {
    SCOPED_TRACE(::testing::Message() << c.rect.x << "," << c.rect.y << " ×" << c.scale);
    const QPointF at = blockMenuLocation(c.rect, view, c.scale);
    EXPECT_DOUBLE_EQ(at.x(), c.at.x());
    EXPECT_DOUBLE_EQ(at.y(), c.at.y());
  }
}

TEST_F(BlockMenusTest, HeadingsAreParsedOncePerRevision) {
  QtEditorBridgeController& editor = show("T\n# Intro\n## Plans\n## Notes\n");
  HeadingsCache& cache = editor.headingsCache();
  // Opening the note may already have parsed something, so the checks count from here.
  const int before = cache.parseCount();
  const auto entries = cache.entries(editor.session());
  EXPECT_EQ(entries, (std::vector<HeadingsCache::Entry>{{1, "Intro"}, {2, "Plans"}, {2, "Notes"}}));
  EXPECT_EQ(cache.entries(editor.session()), entries);
  EXPECT_EQ(cache.parseCount(), before + 1);
  // Asking without a session gives an empty list and must not cost a parse.
  EXPECT_TRUE(cache.entries(nullptr).empty());
  EXPECT_EQ(cache.parseCount(), before + 1);

  // The edit raises the session's revision, which makes the cached list stale. The next read
  // parses once more and the one after it is served from the cache.
  type(*editor.session(), "### Later\n");
  EXPECT_EQ(cache.entries(editor.session()).size(), 4u);
  EXPECT_EQ(cache.parseCount(), before + 2);
  cache.entries(editor.session());
  EXPECT_EQ(cache.parseCount(), before + 2);

  // A detached session leaves nothing behind but the count.
  editor.closeNote();
  EXPECT_FALSE(cache.noteId());
  EXPECT_EQ(cache.revision(), -1);
  EXPECT_EQ(cache.parseCount(), before + 2);
}

// Without a current heading the search begins at the first one going forward and at the last one
// going backward. From the last heading a forward search ends instead of starting over.
TEST_F(BlockMenusTest, TheHeadingsSearchFiltersByLabelAndDoesNotWrap) {
  QtEditorBridgeController& editor = show("T\n# Intro\n## Plans\n## Notes\n");
  EditorHeadingsRotor* rotor = editor.headingsRotor();
  ASSERT_NE(rotor, nullptr);
  using D = EditorHeadingsRotor::Direction;
  const auto label = [&](const std::string& filter, const HeadingElement* current, D direction) {
    const auto found = rotor->result(filter, current, direction);
    return found ? found->label : std::string("none");
  };
  EXPECT_EQ(label("", nullptr, D::next), "H1 Intro");
  EXPECT_EQ(label("", nullptr, D::previous), "H2 Notes");
  const auto notes = rotor->result("", nullptr, D::previous);
  EXPECT_EQ(label("", notes->element.get(), D::next), "none");
  EXPECT_EQ(label("", notes->element.get(), D::previous), "H2 Plans");
  // The filter is trimmed and ignores case. It is matched against the whole label including the
  // level, so "h2" finds the level 2 headings though none has it in its text.
  EXPECT_EQ(label("  plans ", nullptr, D::next), "H2 Plans");
  EXPECT_EQ(label("h2", nullptr, D::next), "H2 Plans");
  EXPECT_EQ(label("h2", nullptr, D::previous), "H2 Notes");
  EXPECT_EQ(label("nothing", nullptr, D::next), "none");
  // The identifier counts from 0, so the third heading is 2. The scroll message further down uses
  // the same index.
  EXPECT_EQ(notes->element->identifier(), "heading-2");

  // An unchanged heading keeps its element; one whose text changed gets a new one.
  const auto intro = rotor->result("", nullptr, D::next)->element;
  type(*editor.session(), "more\n");
  EXPECT_EQ(rotor->result("", nullptr, D::next)->element, intro);
  const auto length = static_cast<std::int64_t>(editor.session()->text().size());
  // Keeps 4 units, deletes none and inserts "X", then keeps the rest. In "T\n# Intro" offset 4 is
  // the "I", which gives "XIntro". The byte size of the text serves as its length in UTF-16 units
  // because the note is plain ASCII.
  editor.session()->apply(
      "rename", editor.session()->revision(),
      ChangeSet::fromJson(nlohmann::json::array({4, nlohmann::json::array({0, "X"}), length - 4})));
  const auto renamed = rotor->result("", nullptr, D::next);
  EXPECT_EQ(renamed->label, "H1 XIntro");
  EXPECT_NE(renamed->element, intro);

  // Pressing or focusing a heading scrolls the editor to it; unfocusing does nothing.
  const std::size_t scrolls = page_->count<Host::ScrollToHeading>();
  notes->element->press();
  notes->element->setFocused(true);
  notes->element->setFocused(false);
  const auto sent = page_->all<Host::ScrollToHeading>();
  ASSERT_EQ(sent.size(), scrolls + 2);
  EXPECT_EQ(sent.back().index, 2);

  std::optional<EditorHeadingsRotor::Result> offMain;
  // The search gives no result off the main thread, although the same call finds a heading on it.
  // Joining at once makes the result safe to read and keeps the captured references alive.
  std::thread([&] { offMain = rotor->result("", nullptr, D::next); }).join();
  EXPECT_FALSE(offMain);
}

TEST_F(BlockMenusTest, ANoteWithoutHeadingsFindsNoHeading) {
  QtEditorBridgeController& editor = show("Just text\nand more\n");
  for (auto direction :
       {EditorHeadingsRotor::Direction::next, EditorHeadingsRotor::Direction::previous})
    EXPECT_FALSE(editor.headingsRotor()->result("", nullptr, direction));
}

}  // namespace
}  // namespace kivo
