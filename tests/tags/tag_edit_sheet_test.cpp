#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "environment/undo_manager.h"
#include "foundation/tag_icons.h"
#include "mainwindow/main_window_test_support.h"
#include "tags/tag_edit_sheet.h"

namespace kivo::test {
namespace {

class TagEditSheetTest : public MainWindowAppTest {
 protected:
  void SetUp() override { launch(); }
  std::string text(const std::string& id) {
    return *scalar<std::string>(environment().database(), "SELECT text FROM note WHERE id = ?", id);
  }
  // Opens the sheet from the tag's menu, as a person does.
  TagEditSheet& openFromMenu(const std::string& path) {
    std::optional<TagNode> found;
    std::function<void(const std::vector<TagNode>&)> find = [&](const std::vector<TagNode>& ns) {
      for (const TagNode& n : ns) {
        if (n.path == path) found = n;
        find(n.children);
      }
    };
    // The tag tree is read off the main thread after the note's write: wait for the tag.
    EXPECT_TRUE(pumpUntil([&] {
      find(model().tagTree());
      return found.has_value();
    })) << path;
    auto menu = sidebar().makeTagMenu(*found);
    menu->actions()[0]->trigger();
    settle();
    EXPECT_NE(sidebar().tagEditSheet(), nullptr);
    return *sidebar().tagEditSheet();
  }
  std::vector<std::string> selectedCells(TagEditSheet& sheet) {
    std::vector<std::string> out;
    for (QListWidgetItem* item : sheet.iconGrid()->selectedItems())
      out.push_back(item->toolTip().toStdString());
    return out;
  }
};

TEST_F(TagEditSheetTest, OpensOnTheTagWithTheNameFocusedAndTheDefaultIconChosen) {
  host().show();
  create("Plan\n#work/projects");
  TagEditSheet& sheet = openFromMenu("work/projects");
  ASSERT_TRUE(pumpUntil([&] { return sheet.isVisible(); }));
  EXPECT_EQ(sheet.nameField()->text(), "work/projects");
  EXPECT_TRUE(pumpUntil([&] { return sheet.nameField()->hasFocus(); }));
  EXPECT_TRUE(sheet.windowModality() == Qt::WindowModal);
  EXPECT_EQ(sheet.previewSymbol(), sheet.suggestedSymbol());
  EXPECT_EQ(selectedCells(sheet), (std::vector<std::string>{"Default"}));
  EXPECT_EQ(sheet.iconGrid()->item(0)->toolTip(), "Default");
  EXPECT_EQ(sheet.iconGrid()->count(), int(TagIcons::search("").size()) + 1);
  EXPECT_TRUE(sheet.grab().save(QString(KIVO_TEST_OUTPUT) + "/tag_edit_sheet.png"));

  sheet.searchField()->setText("zzzz-nothing");
  EXPECT_EQ(sheet.iconGrid()->count(), 1) << "only Default is left";
  sheet.searchField()->clear();

  // A typed name changes what the automatic icon would be.
  const std::string before = sheet.suggestedSymbol();
  sheet.nameField()->setText("todo");
  EXPECT_NE(sheet.suggestedSymbol(), before);
  EXPECT_EQ(sheet.previewSymbol(), sheet.suggestedSymbol());

  // Cancel hands nothing on.
  sheet.cancelButton()->click();
  settle();
  EXPECT_EQ(sidebar().tagEditSheet(), nullptr);
  EXPECT_FALSE(sidebar().editing());
}

TEST_F(TagEditSheetTest, SaveIsOfferedOnlyForAValidPathOutsideTheTagItself) {
  int saved = 0;
  TagEditSheet sheet({"work", std::nullopt}, [&](const std::string&, const auto&) { ++saved; });
  struct Case {
    std::string name;
    bool saveable;
  };
  for (const Case& c : std::vector<Case>{{"work/archive", false},
                                         {"archive/work", true},
                                         {"Work", true},
                                         {"", false},
                                         {"  ///  ", false},
                                         {"work", true}}) {
    sheet.nameField()->setText(QString::fromStdString(c.name));
    EXPECT_EQ(sheet.saveButton()->isEnabled(), c.saveable) << c.name;
    // Return in the name field saves only what Save would.
    QMetaObject::invokeMethod(sheet.nameField(), "returnPressed");
    EXPECT_EQ(saved, c.saveable ? 1 : 0) << c.name;
    saved = 0;
  }

  // Escape closes the sheet and hands nothing on.
  sheet.nameField()->setText("archive/work");
  sheet.show();
  pressKey(sheet.nameField(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(saved, 0);
  EXPECT_EQ(sheet.result(), QDialog::Rejected);
  EXPECT_FALSE(sheet.isVisible());

  // The path handed on is the normalised one.
  std::string path;
  std::optional<std::string> icon = "unset";
  TagEditSheet spaced({"work", std::nullopt}, [&](const std::string& p, const auto& i) {
    path = p;
    icon = i;
  });
  spaced.nameField()->setText("  archive /  old   work ");
  spaced.chooseIcon("star.fill");
  EXPECT_EQ(spaced.previewSymbol(), "star.fill");
  spaced.chooseIcon(std::nullopt);
  spaced.saveButton()->click();
  EXPECT_EQ(path, "archive/old work");
  EXPECT_EQ(icon, std::nullopt);

  // An empty chosen icon shows the suggestion and selects no cell.
  TagEditSheet empty({"work", std::string()}, {});
  EXPECT_EQ(empty.previewSymbol(), empty.suggestedSymbol());
  EXPECT_TRUE(empty.iconGrid()->selectedItems().isEmpty());
}

TEST_F(TagEditSheetTest, SavingWritesOnlyWhatChanged) {
  const std::string id = create("Plan\n#work/projects");
  const auto icon = [&] {
    return scalar<std::string>(environment().database(),
                               "SELECT iconName FROM tag WHERE displayPath = 'work/projects'");
  };
  // A new icon only: no note text changes and nothing to undo.
  TagEditSheet& sheet = openFromMenu("work/projects");
  const auto symbols = TagIcons::search("");
  ASSERT_GE(symbols.size(), 2u);
  sheet.chooseIcon(symbols[1]);
  sheet.saveButton()->click();
  settle();
  EXPECT_EQ(icon(), symbols[1]);
  EXPECT_EQ(text(id), "Plan\n#work/projects");
  EXPECT_FALSE(state().undoManager()->canUndo());

  // A new name only: renamed, the icon carried along and not written again.
  TagEditSheet& again = openFromMenu("work/projects");
  again.nameField()->setText("work/current");
  again.saveButton()->click();
  settle();
  EXPECT_EQ(text(id), "Plan\n#work/current");
  EXPECT_EQ(state().undoManager()->undoActionName(), "Rename Tag");

  // A refused rename still puts a new icon on the old path.
  create("Idea\n#log");
  TagEditSheet& refused = openFromMenu("work/current");
  refused.nameField()->setText("idea");
  refused.chooseIcon(symbols[0]);
  refused.saveButton()->click();
  settle();
  EXPECT_EQ(text(id), "Plan\n#work/current");
  EXPECT_EQ(scalar<std::string>(environment().database(),
                                "SELECT iconName FROM tag WHERE displayPath = 'work/current'"),
            symbols[0]);
  ASSERT_TRUE(model().banner());
  EXPECT_TRUE(model().banner()->is<LibraryBanner::TagOperationFailed>());
}

}  // namespace
}  // namespace kivo::test
