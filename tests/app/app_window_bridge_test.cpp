/*
 * Puts a WindowBridge to work on a real, shown and active Qt window and checks which pane it says
 * has the focus and how it collapses the note list column. Each test calls build() first, because
 * the widget pointers are null until then and the bridge is asked about focus in an active window.
 * The bridge gets its place in the window from an anchor laid over the note list, and its editor
 * separately through setEditorView(). The tests then move the focus or the splitter and compare
 * the bridge's answers and notifications with the widgets' own state.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QListView>
#include <QSplitter>
#include <QTextEdit>
#include <QWindow>
#include <memory>

#include "app/qt_test_application.h"
#include "common/window_bridge.h"

namespace kivo::test {
namespace {

// A main window laid out as the real one: sidebar, note list (with the anchor over it) and
// editor side by side in a splitter.
class WindowBridgeTest : public ::testing::Test {
 protected:
  // With two panes the editor never gets a parent, so the window does not delete it and the test
  // has to.
  void build(int panes = 3) {
    window_ = std::make_unique<QWidget>();
    auto* layout = new QHBoxLayout(window_.get());
    splitter_ = new QSplitter(window_.get());
    layout->addWidget(splitter_);
    sidebar_ = new QListView;
    list_ = new QListView;
    editor_ = new QTextEdit;
    splitter_->addWidget(sidebar_);
    splitter_->addWidget(list_);
    if (panes == 3) splitter_->addWidget(editor_);
    anchor_ = new WindowBridgeAnchor(&bridge_, list_);
    bridge_.setEditorView(editor_);
    window_->resize(900, 500);
    window_->show();
    window_->activateWindow();
    window_->windowHandle()->requestActivate();
    for (int i = 0; i < 50 && QGuiApplication::focusWindow() != window_->windowHandle(); ++i) {
      QCoreApplication::processEvents();
    }
    ASSERT_EQ(QGuiApplication::focusWindow(), window_->windowHandle());
    // QSplitter treats these as proportions of the width it really has, so tests read the sizes
    // back instead of expecting 300.
    splitter_->setSizes(panes == 3 ? QList<int>{200, 300, 400} : QList<int>{300, 600});
  }
  void focus(QWidget* widget) {
    widget->setFocus(Qt::MouseFocusReason);
    QCoreApplication::processEvents();
  }
  bool collapsed() const { return splitter_->sizes().value(1) == 0; }

  // Members are destroyed from the last to the first: the window with its anchor goes before the
  // bridge the anchor points to, and the QApplication goes last.
  QtApplication qt_;
  WindowBridge bridge_;
  std::unique_ptr<QWidget> window_;
  QSplitter* splitter_ = nullptr;
  QListView* sidebar_ = nullptr;
  QListView* list_ = nullptr;
  QTextEdit* editor_ = nullptr;
  WindowBridgeAnchor* anchor_ = nullptr;
};

TEST_F(WindowBridgeTest, TheFocusedPaneIsTheNoteListTheEditorOrNeither) {
  build();
  ASSERT_EQ(bridge_.anchor(), anchor_);
  EXPECT_EQ(anchor_->geometry(), list_->rect()) << "the anchor covers the note list";
  const QPoint listCentre = list_->mapTo(window_.get(), list_->rect().center());
  EXPECT_NE(window_->childAt(listCentre), anchor_) << "clicks reach the list, not the anchor";

  struct Case {
    const char* name;
    QWidget* focused;
    bool noteList;
    bool editor;
  };
  const Case cases[] = {{"note list", list_, true, false},
                        {"editor", editor_->viewport(), false, true},
                        {"sidebar", sidebar_, false, false},
                        {"note list again", list_, true, false}};
  int changes = 0;
  QObject::connect(&bridge_, &WindowBridge::focusChanged, [&changes] { ++changes; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    focus(c.focused);
    EXPECT_EQ(bridge_.isNoteListFocused(), c.noteList);
    EXPECT_EQ(bridge_.isEditorFocused(), c.editor);
    EXPECT_EQ(bridge_.noteListHasFocus(window_.get()), c.noteList);
    EXPECT_EQ(bridge_.editorHasFocus(window_.get()), c.editor);
  }
  EXPECT_EQ(changes, 4);

  // A new editor view replaces the old one in the answer.
  auto* replacement = new QTextEdit;
  splitter_->replaceWidget(2, replacement);
  bridge_.setEditorView(replacement);
  focus(replacement);
  EXPECT_TRUE(bridge_.isEditorFocused());
  // replaceWidget() leaves the old editor without a parent, so nothing else would delete it.
  delete editor_;

  // Out of its window, the anchor answers for nothing.
  focus(list_);
  ASSERT_TRUE(bridge_.isNoteListFocused());
  anchor_->setParent(nullptr);
  EXPECT_FALSE(bridge_.isNoteListFocused());
  EXPECT_FALSE(bridge_.isEditorFocused());
  delete anchor_;
}

TEST_F(WindowBridgeTest, CollapsingTheNoteListTakesItsFocusAndRestoresWhetherItMayCollapse) {
  build();
  // Start from a column that may not collapse: the bridge has to lift this for the collapse and
  // put it back on the expand.
  splitter_->setCollapsible(1, false);
  int told = 0;
  bridge_.onNoteListCollapsedChange = [&told] { ++told; };
  focus(list_);
  ASSERT_TRUE(bridge_.isNoteListFocused());
  const int width = splitter_->sizes().value(1);
  ASSERT_GT(width, 0);

  EXPECT_TRUE(bridge_.setNoteListCollapsed(true));
  EXPECT_TRUE(collapsed());
  EXPECT_EQ(window_->focusWidget(), nullptr) << "no focus is left in a hidden column";
  EXPECT_FALSE(bridge_.isNoteListFocused());
  EXPECT_TRUE(splitter_->isCollapsible(1)) << "collapsible for the collapse";
  EXPECT_EQ(told, 1);

  // Twice in a row keeps what the first collapse saved.
  EXPECT_TRUE(bridge_.setNoteListCollapsed(true));
  EXPECT_EQ(told, 1);

  EXPECT_TRUE(bridge_.setNoteListCollapsed(false));
  EXPECT_FALSE(collapsed());
  EXPECT_EQ(splitter_->sizes().value(1), width) << "the column comes back at its width";
  EXPECT_FALSE(splitter_->isCollapsible(1)) << "not collapsible after the expand";
  EXPECT_EQ(told, 2);
  EXPECT_TRUE(bridge_.setNoteListCollapsed(false));
  EXPECT_EQ(told, 2);

  // The user drags the column shut and open again: the bridge hears both.
  const auto drag = [this](int listWidth) {
    // What the list loses the editor gains, so the total stays: 200, 300, 400 becomes 200, 0, 700
    // for drag(0). setSizes() emits no splitterMoved, so the signal is sent by hand for handle 2,
    // the one between list and editor.
    QList<int> sizes = splitter_->sizes();
    sizes[2] += sizes[1] - listWidth;
    sizes[1] = listWidth;
    splitter_->setSizes(sizes);
    emit splitter_->splitterMoved(sizes[0] + listWidth, 2);
  };
  // QSplitter gives a column that may not collapse its minimum size instead of 0, so this has to
  // come before drag(0).
  splitter_->setCollapsible(1, true);
  drag(0);
  ASSERT_TRUE(collapsed());
  EXPECT_EQ(told, 3);
  drag(width);
  ASSERT_FALSE(collapsed());
  EXPECT_EQ(told, 4);
}

TEST_F(WindowBridgeTest, WithoutThreePanesACollapseFailsAndAnExpandHolds) {
  struct Case {
    const char* name;
    int panes;
  };
  for (const Case& c : {Case{"two panes", 2}, Case{"no splitter", 0}}) {
    SCOPED_TRACE(c.name);
    // A count of 0 still builds three panes; the anchor is then moved under the sidebar and the
    // sidebar out of the splitter.
    build(c.panes == 0 ? 3 : c.panes);
    if (c.panes == 0) {
      // The anchor lies in a window with no splitter above it.
      anchor_->setParent(sidebar_);
      sidebar_->setParent(window_.get());
    }
    const QList<int> sizes = splitter_->sizes();
    EXPECT_FALSE(bridge_.setNoteListCollapsed(true));
    // Expanding succeeds without a usable splitter because the list is not collapsed to begin
    // with.
    EXPECT_TRUE(bridge_.setNoteListCollapsed(false));
    EXPECT_EQ(splitter_->sizes(), sizes) << "nothing moved";
    window_.reset();
    if (c.panes == 2) delete editor_;
    editor_ = nullptr;
  }
}

}  // namespace
}  // namespace kivo::test
