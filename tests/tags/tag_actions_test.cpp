/*
 * Works the sidebar's tag menu, drops and questions in a launched window and checks what they do
 * to the notes. A nesting or a deletion first opens a confirmation alert, and the texts change
 * once its button is pressed; dropped notes are tagged without asking. Texts are read from the
 * database, while tags come from the model's tree, which can arrive later than the note list, so
 * some tests pump events until a tag shows. Undo runs through the window's undo manager and has to
 * restore both texts and scope. The last test checks the wording of a confirmation without a
 * window.
 */
#include <chrono>
#include <map>
#include <thread>
#include <QLabel>
#include <QMimeData>
#include <QMessageBox>
#include <QPushButton>

#include "environment/undo_manager.h"
#include "foundation/log.h"
#include "mainwindow/main_window_test_support.h"
#include "notelist/note_list_texts.h"
#include "tags/tag_actions.h"

namespace kivo::test {
namespace {

// Reads up to a terminating zero, so the constant has to end in one.
QString tagType() { return QString::fromLatin1(TagDragItem::contentType.data()); }
QString notesType() { return QString::fromLatin1(noteIdsMimeType.data()); }

class TagActionsTest : public MainWindowAppTest {
 protected:
  void SetUp() override { launch(); }

  std::string text(const std::string& id) {
    return *scalar<std::string>(environment().database(), "SELECT text FROM note WHERE id = ?", id);
  }
  std::vector<std::string> texts(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(text(id));
    return out;
  }
  // Looks the path up in the model's tree by its exact spelling and returns a copy, or nothing
  // while the sidebar's read has yet to bring the tag. That makes it usable as a condition to wait
  // on.
  std::optional<TagNode> node(const std::string& path) {
    // A std::function, so that the lambda can call itself through the reference it captures.
    std::function<std::optional<TagNode>(const std::vector<TagNode>&)> find =
        [&](const std::vector<TagNode>& nodes) -> std::optional<TagNode> {
      for (const TagNode& n : nodes) {
        if (n.path == path) return n;
        // Depth first: "b/c" is no top-level tag and is found among the children of "b".
        if (auto found = find(n.children)) return found;
      }
      return std::nullopt;
    };
    return find(model().tagTree());
  }
  // Null while no question is open.
  QMessageBox* alert() { return sidebar().tagConfirmationAlert(); }
  void press(const QString& button) {
    // A failed assertion leaves this helper but not the test that called it.
    ASSERT_NE(alert(), nullptr);
    for (QAbstractButton* b : alert()->buttons()) {
      if (b->text() == button) {
        b->click();
        settle();
        // Leaves the loop at once, because the click may have closed the alert that owns the
        // remaining buttons.
        return;
      }
    }
    FAIL() << "no button " << button.toStdString();
  }
  std::vector<std::string> menuTexts(QMenu& menu, std::vector<bool>* enabled = nullptr) {
    std::vector<std::string> out;
    for (QAction* action : menu.actions()) {
      // A separator keeps its place as "-", so an index into the result is also an index into the
      // menu's actions and into `enabled`.
      out.push_back(action->isSeparator() ? "-" : action->text().toStdString());
      if (enabled) enabled->push_back(action->isEnabled());
    }
    return out;
  }
  std::shared_ptr<UndoManager> undo() { return state().undoManager(); }
};

TEST_F(TagActionsTest, TheMenuOffersPinOnlyOnTopLevelTagsAndDisablesWhatCannotBeDone) {
  create("One\n#work/projects #side");
  environment().store().setTagPinned("side", true);
  model().refresh();
  std::map<std::string, TagNode> nodes;
  for (const std::string path : {"work", "work/projects", "side"}) {
    ASSERT_TRUE(node(path)) << path;
    nodes[path] = *node(path);
  }
  // Type tags have no row of their own; a tag spelled like one is still refused.
  nodes["Idea"] = nodes["side"];
  // A copy of "side" with another path, unpinned so that the menu offers "Pin Tag" again.
  nodes["Idea"].path = "Idea";
  nodes["Idea"].isPinned = false;
  // Opened before the menus are made, so that "work" is the current workspace and its item is
  // disabled.
  ASSERT_TRUE(model().openWorkspace("work"));
  settle();

  struct Case {
    std::string path;
    std::vector<std::string> items;
    bool workspaceEnabled;
  };
  const std::vector<Case> cases{
      {"work", {"Edit Tag\u2026", "Pin Tag", "Set as Workspace", "Export Notes\u2026", "-",
                "Delete Tag\u2026"}, false},
      {"work/projects", {"Edit Tag\u2026", "Set as Workspace", "Export Notes\u2026", "-",
                         "Delete Tag\u2026"}, true},
      {"side", {"Edit Tag\u2026", "Unpin Tag", "Set as Workspace", "Export Notes\u2026", "-",
                "Delete Tag\u2026"}, true},
      {"Idea", {"Edit Tag\u2026", "Pin Tag", "Set as Workspace", "Export Notes\u2026", "-",
                "Delete Tag\u2026"}, false},
  };
  for (const Case& c : cases) {
    auto menu = sidebar().makeTagMenu(nodes[c.path]);
    std::vector<bool> enabled;
    EXPECT_EQ(menuTexts(*menu, &enabled), c.items) << c.path;
    // Found by its text because its place varies: index 2 in the menu of "work", index 1 in that
    // of "work/projects", which has no pin item.
    const auto workspace = std::find(c.items.begin(), c.items.end(), "Set as Workspace");
    EXPECT_EQ(enabled[std::size_t(workspace - c.items.begin())], c.workspaceEnabled) << c.path;
    // Export Notes is third from the end in both shapes of menu: index 3 of 6 entries, index 2 of
    // 5.
    EXPECT_TRUE(menu->actions()[menu->actions().size() - 3]->isEnabled())
        << "the window's export can start: " << c.path;
  }
  // Another spelling of the workspace's tag is still the workspace.
  TagNode upper = nodes["work"];
  upper.path = "WORK";
  auto menu = sidebar().makeTagMenu(upper);
  EXPECT_FALSE(menu->actions()[2]->isEnabled());

  std::string exported;
  // Takes the place of the real export and notes the path it was asked for.
  sidebar().exportTag = [&](const std::string& path) { exported = path; };
  menu = sidebar().makeTagMenu(nodes["side"]);
  ASSERT_TRUE(menu->actions()[3]->isEnabled());
  menu->actions()[3]->trigger();
  EXPECT_EQ(exported, "side");
  menu->actions()[1]->trigger();  // Unpin Tag
  // Read with no settle in between, so the pin has to be written by the time trigger() returns.
  EXPECT_FALSE(*scalar<bool>(environment().database(),
                             "SELECT isPinned FROM tag WHERE displayPath = 'side'"));
}

TEST_F(TagActionsTest, NestingATagByDragAsksFirstAndUndoRestoresTheTextsByteForByte) {
  host().show();
  create("A\n#a");
  // The third note holds the tag and a subtag of it: both must move, yet the note counts once in
  // the question's "3 notes".
  std::vector<std::string> ids{create("B1\n#b"), create("B2\nx #b y"), create("B3\n#b/c #b")};
  const auto before = texts(ids);
  // The sidebar reads the tags after the list: its rows are dragged once it shows the last note's.
  ASSERT_TRUE(pumpUntil([&] { return node("b/c").has_value(); }));

  // The payload a dragged row carries.
  const QModelIndex rowB = sidebar().itemModel()->indexOf(SidebarScope::tag("b"));
  // mimeData() hands its object to the caller. The two events below merely point to it, so it has
  // to outlive them.
  std::unique_ptr<QMimeData> dragged(sidebar().itemModel()->mimeData({rowB}));
  ASSERT_TRUE(dragged && dragged->hasFormat(tagType()));
  EXPECT_EQ(dragged->data(tagType()).toStdString(), R"({"path":"b"})");

  // Dropped on the row of "a" as the view receives it.
  const QRect target = sidebar().visualRect(sidebar().itemModel()->indexOf(SidebarScope::tag("a")));
  QDragEnterEvent enter(target.center(), Qt::MoveAction, dragged.get(), Qt::LeftButton,
                        Qt::NoModifier);
  // Sent to the viewport, whose coordinates visualRect() uses. sendEvent() returns after delivery,
  // so the result can be checked on the next line.
  QApplication::sendEvent(sidebar().viewport(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_EQ(sidebar().dropTargetTag(), "a") << "the row under the drag is highlighted";
  EXPECT_TRUE(sidebar().grab().save(QString(KIVO_TEST_OUTPUT) + "/tag_drop_target.png"));
  QDropEvent drop(QPointF(target.center()), Qt::MoveAction, dragged.get(), Qt::LeftButton,
                  Qt::NoModifier);
  QApplication::sendEvent(sidebar().viewport(), &drop);
  EXPECT_TRUE(drop.isAccepted());
  // The highlight goes with the drop itself, while the alert is looked for after events have run.
  EXPECT_FALSE(sidebar().dropTargetTag());
  settle();
  ASSERT_NE(alert(), nullptr);
  EXPECT_EQ(alert()->text().toStdString(), "Move \u201Cb\u201D to \u201Ca/b\u201D?");
  EXPECT_EQ(alert()->informativeText().toStdString(), "#b becomes #a/b in 3 notes.");
  EXPECT_TRUE(alert()->windowModality() == Qt::WindowModal);
  EXPECT_TRUE(host().grab().save(QString(KIVO_TEST_OUTPUT) + "/tag_nest_confirmation.png"));
  EXPECT_TRUE(alert()->grab().save(QString(KIVO_TEST_OUTPUT) + "/tag_nest_alert.png"));
  EXPECT_EQ(texts(ids), before) << "nothing before Move";
  press("Move");
  EXPECT_EQ(alert(), nullptr);
  EXPECT_FALSE(sidebar().confirmation());
  // The subtag moves along with its parent: #b/c becomes #a/b/c.
  EXPECT_EQ(texts(ids), (std::vector<std::string>{"B1\n#a/b", "B2\nx #a/b y", "B3\n#a/b/c #a/b"}));
  EXPECT_TRUE(node("a/b"));
  // Nesting is carried out as a rename, from "b" to "a/b", and is undone under that name.
  EXPECT_EQ(undo()->undoActionName(), "Rename Tag");

  undo()->undo();
  settle();
  EXPECT_EQ(texts(ids), before);
  EXPECT_TRUE(node("b"));
  undo()->redo();
  settle();
  EXPECT_EQ(text(ids[0]), "B1\n#a/b");
}

TEST_F(TagActionsTest, DropsThatCannotNestAreRefusedWithoutAnAlert) {
  create("One\n#a/b #c #d");
  struct Case {
    std::string dragged, target;
  };
  // In turn: into its own subtag, onto itself, onto the parent it already has, and the same in
  // another spelling, which shows that case is ignored.
  for (const Case& c : std::vector<Case>{{"a", "a/b"}, {"a", "a"}, {"a/b", "a"}, {"A/B", "a"}}) {
    EXPECT_FALSE(sidebar().dropOnTag(c.target, {{SidebarDropItem::Tag{c.dragged}}}))
        << c.dragged << " onto " << c.target;
    EXPECT_EQ(alert(), nullptr) << c.dragged << " onto " << c.target;
  }
  EXPECT_FALSE(sidebar().dropOnTag("c", {}));

  // Two tags at once: only the first that can move there is asked about.
  EXPECT_TRUE(sidebar().dropOnTag(
      "c", {{SidebarDropItem::Tag{"c"}}, {SidebarDropItem::Tag{"a/b"}}, {SidebarDropItem::Tag{"d"}}}));
  // "c" can't go onto itself and is passed over. "a/b" can move and keeps its last part, giving
  // "c/b". "d" could move as well, but one question is asked per drop.
  ASSERT_NE(alert(), nullptr);
  EXPECT_EQ(alert()->text().toStdString(), "Move \u201Ca/b\u201D to \u201Cc/b\u201D?");
  EXPECT_EQ(alert()->informativeText().toStdString(), "#a/b becomes #c/b in 1 note.");
  // Paths are never read as markup.
  EXPECT_EQ(alert()->textFormat(), Qt::PlainText);
  // The alert's own textFormat() speaks for the main text. The informative text has a label of its
  // own, found here by the name Qt gives it.
  auto* informative = alert()->findChild<QLabel*>("qt_msgbox_informativelabel");
  ASSERT_NE(informative, nullptr);
  EXPECT_EQ(informative->textFormat(), Qt::PlainText);
  // Escape closes it and nothing moves.
  pressKey(alert(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(alert(), nullptr);
  EXPECT_FALSE(sidebar().confirmation());
  EXPECT_TRUE(node("a/b"));
}

TEST_F(TagActionsTest, DroppedNotesAreTaggedAtOnceAndUnreadablePayloadsAreLoggedAndIgnored) {
  create("X\n#x");
  const std::string one = create("One\nbody");
  const std::string two = create("Two\nbody");
  QMimeData notes;
  notes.setData(notesType(), QByteArray::fromStdString(noteDragPayload({one, two})));
  EXPECT_TRUE(sidebar().dropOnTag("x", SidebarDropItem::fromMimeData(notes)));
  settle();
  EXPECT_EQ(alert(), nullptr);
  // Checks that the tag is there and leaves open where in the text it was put.
  EXPECT_NE(text(one).find("#x"), std::string::npos) << text(one);
  EXPECT_NE(text(two).find("#x"), std::string::npos) << text(two);

  // Notes and a tag together: the notes are tagged and the nesting is asked about.
  create("Y\n#y");
  QMimeData both;
  both.setData(notesType(), QByteArray::fromStdString(noteDragPayload({one})));
  both.setData(tagType(), R"({"path":"y"})");
  EXPECT_TRUE(sidebar().dropOnTag("x", SidebarDropItem::fromMimeData(both)));
  // The question concerns the tag alone: Cancel leaves "y" at the top level.
  EXPECT_NE(alert(), nullptr);
  press("Cancel");
  EXPECT_TRUE(node("y"));

  // Four ways to be unreadable: no JSON at all, an object without a path, a path that is a number,
  // and an array in place of an object.
  for (const QByteArray& bad : {QByteArray("not json"), QByteArray(R"({"tag":"y"})"),
                                QByteArray(R"({"path":3})"), QByteArray("[]")}) {
    // A new capture for each payload, so the count of one error can't include an earlier
    // payload's.
    ScopedLogCapture log;
    QMimeData data;
    data.setData(tagType(), bad);
    EXPECT_FALSE(sidebar().dropOnTag("x", SidebarDropItem::fromMimeData(data))) << bad.data();
    EXPECT_EQ(alert(), nullptr);
    EXPECT_EQ(log.count(LogLevel::error, "dropped tag"), 1u) << bad.data();
  }
}

TEST_F(TagActionsTest, DeletingATagAsksWithItsNoteCountAndUndoBringsItBack) {
  const std::string id = create("One\n#gone #kept");
  // The tag's row arrives with the sidebar's refresh, which may come after the list's.
  ASSERT_TRUE(pumpUntil([&] { return sidebar().chooseScope(SidebarScope::tag("gone")); }));
  ASSERT_EQ(model().scope(), SidebarScope::tag("gone"));
  sidebar().askToDeleteTag("gone");
  ASSERT_NE(alert(), nullptr);
  EXPECT_EQ(alert()->text().toStdString(), "Delete Tag \u201Cgone\u201D?");
  EXPECT_EQ(alert()->informativeText().toStdString(),
            "The tag is removed from 1 note. The notes themselves are kept.");
  press("Cancel");
  EXPECT_EQ(text(id), "One\n#gone #kept");

  // A tag that no note has is still asked about, with a count of 0 and the plural "notes".
  sidebar().askToDeleteTag("nothing");
  EXPECT_EQ(alert()->informativeText().toStdString(),
            "The tag is removed from 0 notes. The notes themselves are kept.");
  // Asked while the question about "nothing" is still open: the new question takes its place, as
  // the deletion of "gone" below shows.
  sidebar().askToDeleteTag("gone");
  press("Delete Tag");
  // The space after the deleted tag goes too, leaving no gap before #kept.
  EXPECT_EQ(text(id), "One\n#kept");
  // The window was showing the deleted tag, so it falls back to Notes. The undo has to bring back
  // the scope as well as the text.
  EXPECT_EQ(model().scope(), SidebarScope::notes());
  undo()->undo();
  settle();
  EXPECT_EQ(text(id), "One\n#gone #kept");
  EXPECT_EQ(model().scope(), SidebarScope::tag("gone"));
}

// The sidebar's read after the deletion can reach the window after the undo has brought the tag
// back: a tree read before the tag's scope was chosen again does not send the window to Notes.
TEST_F(TagActionsTest, AnUndoBeforeTheDeletionsSidebarArrivesStaysInTheTag) {
  const std::string id = create("One\n#gone #kept");
  ASSERT_TRUE(pumpUntil([&] { return sidebar().chooseScope(SidebarScope::tag("gone")); }));
  settle();
  // No settle after this call: the sidebar's answer must still be waiting when the undo runs.
  model().deleteTag("gone", undo());
  ASSERT_EQ(model().scope(), SidebarScope::notes());
  // The deletion's reads end on their threads; their answers wait for the main thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  undo()->undo();
  // Checked before events run, then again after settle() has delivered the late tree, which was
  // read while the tag was gone.
  ASSERT_EQ(model().scope(), SidebarScope::tag("gone"));
  settle();
  EXPECT_EQ(model().scope(), SidebarScope::tag("gone"));
  EXPECT_TRUE(pumpUntil(
      [&] { return sidebar().itemModel()->indexOf(SidebarScope::tag("gone")).isValid(); }));
  EXPECT_EQ(model().scope(), SidebarScope::tag("gone"));
  EXPECT_EQ(text(id), "One\n#gone #kept");
}

TEST_F(TagActionsTest, MovingATagIntoItsOwnSubtagIsRefusedWithABannerAndChangesNoText) {
  create("Plan\n#work");
  create("Log #work/x and #home");
  // Every note's text as one string. hex() keeps a comma inside a text from passing for the
  // separator and shows a change of a single byte; the order by id makes two readings comparable.
  const auto everyText = [&] {
    return *scalar<std::string>(environment().database(),
                                "SELECT group_concat(hex(text), ',') FROM (SELECT text FROM note "
                                "ORDER BY id)");
  };
  const std::string before = everyText();
  // The target lies under the tag itself, so the rename returns false before any note is touched
  // and leaves nothing to undo.
  EXPECT_FALSE(model().renameTag("work", "work/archive", undo()));
  settle();
  ASSERT_TRUE(model().banner().has_value());
  EXPECT_EQ(*model().banner(), (LibraryBanner{LibraryBanner::TagOperationFailed{
                                   "\u201Cwork\u201D can\u2019t be moved into its own subtag"}}));
  EXPECT_EQ(everyText(), before);
  EXPECT_FALSE(undo()->canUndo());
}

TEST(TagConfirmationTextTest, PathsThatNeedTheClosedFormAreWrittenClosed) {
  const TagConfirmation nest{TagConfirmation::Nest{"my tag", "a/my tag", 2}};
  // A space would end a plain #my, so both paths get a closing #. The id below uses the bare
  // paths.
  EXPECT_EQ(nest.message(), "#my tag# becomes #a/my tag# in 2 notes.");
  EXPECT_EQ(nest.id(), "nest:my tag>a/my tag");
  // A single # is put before the path and none after it: three characters become four.
  EXPECT_EQ(TagConfirmation::literal("###"), "####") << "not a tag: the raw path";
}

}  // namespace
}  // namespace kivo::test
