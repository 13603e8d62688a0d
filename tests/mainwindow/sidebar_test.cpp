#include "mainwindow/main_window_test_support.h"
#include "app/pictured_rows.h"
#include "store/tag_rewrite.h"
#include "library/scope_title.h"
#include "notelist/symbol_images.h"
#include "foundation/tag_icons.h"

namespace kivo::test {
namespace {

TagNode tag(std::string path, bool pinned = false, std::vector<TagNode> children = {}) {
  TagNode node;
  node.id = path;
  node.name = path.substr(path.rfind('/') + 1);
  node.path = std::move(path);
  node.isPinned = pinned;
  node.children = std::move(children);
  return node;
}

std::vector<std::string> paths(const std::vector<TagNode>& nodes) {
  std::vector<std::string> out;
  for (const TagNode& node : nodes) out.push_back(node.path);
  return out;
}

TEST(SidebarOrderTest, PinnedTopLevelTagsComeFirstAndChildrenKeepTheirPlace) {
  const std::vector<TagNode> tree{tag("a"), tag("b", true), tag("c"),
                                  tag("d", true, {tag("d/x"), tag("d/y", true)}), tag("e")};
  const auto ordered = SidebarItemModel::orderedTags(tree);
  EXPECT_EQ(paths(ordered), (std::vector<std::string>{"b", "d", "a", "c", "e"}));
  EXPECT_EQ(paths(ordered[1].children), (std::vector<std::string>{"d/x", "d/y"}));
  EXPECT_TRUE(SidebarItemModel::tagHasChildren(tree, "d"));
  EXPECT_FALSE(SidebarItemModel::tagHasChildren(tree, "d/x"));
  EXPECT_FALSE(SidebarItemModel::tagHasChildren(tree, "D")) << "paths compare exactly";
}

TEST(SidebarRowsTest, PinnedLockedAndArchiveHaveARowOnlyWhileTheyHoldNotes) {
  SidebarCounts counts;
  for (const SidebarScope& scope : SidebarItemModel::fixedScopes()) {
    const bool optional = scope.kind == SidebarScope::Kind::pinned ||
                          scope.kind == SidebarScope::Kind::locked ||
                          scope.kind == SidebarScope::Kind::archive;
    EXPECT_EQ(SidebarItemModel::rowExists(scope, counts), !optional);
  }
  counts.pinned = 1;
  counts.locked = 2;
  counts.archive = 3;
  for (const SidebarScope& scope : SidebarItemModel::fixedScopes())
    EXPECT_TRUE(SidebarItemModel::rowExists(scope, counts));
  EXPECT_EQ(SidebarItemModel::fixedScopes().size(), 12u);
}

// No fixed row is left without a symbol: the bundled set, else one the app paints itself.
TEST(SidebarRowsTest, EveryFixedScopeHasASymbolToShow) {
  for (const SidebarScope& scope : SidebarItemModel::fixedScopes()) {
    const std::string symbol = scopeSystemImage(scope);
    EXPECT_TRUE(!bundledSymbolIcon(symbol, Qt::black).isNull() || isPaintedSymbol(symbol))
        << scopeTitle(scope) << ": " << symbol;
  }
}

TEST_F(MainWindowAppTest, TheSidebarShowsOnlyScopesWithSomethingToShowAndFollowsTheLibrary) {
  launch();
  const std::string note = create("# Plain note");
  QStringList rows = sidebar().rowTitles();
  EXPECT_EQ(rows, (QStringList{"Notes", "Inbox", "Ideas", "Logs", "References", "Untagged", "Todo",
                               "Today", "Trash"}))
      << "no tags, no pinned, locked or archived notes";

  // The first pinned note brings its row; choosing it shows the pinned scope.
  environment().store().setPinned({note}, true);
  ASSERT_TRUE(pumpUntil([&] { return sidebar().rowTitles().contains("Pinned"); }));
  ASSERT_TRUE(sidebar().chooseScope(SidebarScope::pinned()));
  EXPECT_EQ(model().scope(), SidebarScope::pinned());
  EXPECT_EQ(app().defaults().string("MainWindow.scope"), "pinned");

  // Unpinning the last one turns the scope into All Notes, and the row goes.
  environment().store().setPinned({note}, false);
  ASSERT_TRUE(pumpUntil([&] { return model().scope() == SidebarScope::notes(); }));
  EXPECT_FALSE(sidebar().rowTitles().contains("Pinned"));
  EXPECT_EQ(app().defaults().string("MainWindow.scope"), "notes");
  const QModelIndex current = sidebar().currentIndex();
  EXPECT_EQ(sidebar().itemModel()->scopeAt(current), SidebarScope::notes());
}

// A row is kept as it was painted: painted again with the same look it is copied, and what
// shows is what drawing it shows, through a change of scope and of a count.
TEST_F(MainWindowAppTest, ASidebarRowPaintedAgainAsItLookedIsCopiedAndShowsWhatDrawingItShows) {
  launch();
  const std::string archived = create("# Put away\n#work");
  environment().store().archive({archived}, std::chrono::system_clock::now());
  ASSERT_TRUE(pumpUntil([&] { return sidebar().rowTitles().contains("Archive"); }));
  // The paint the new row asks for is one of the launch's: it may still wait in the queue.
  settle();
  const std::vector<PicturedRowsStep> steps = {
      {"painted again after the launch's paints", [] {}, false},
      {"Archive chosen", [&] { ASSERT_TRUE(sidebar().chooseScope(SidebarScope::archive())); },
       true},
      {"Notes chosen again", [&] { ASSERT_TRUE(sidebar().chooseScope(SidebarScope::notes())); },
       false},
      {"a count changed",
       [&] {
         create("# One more");
         ASSERT_TRUE(pumpUntil([&] { return model().counts().notes == 1; }));
       },
       true},
  };
  expectPicturedRows(
      *sidebar().viewport(), steps, [&] { return sidebar().rowDrawings(); },
      [&](bool keep) { sidebar().setKeepsRowPictures(keep); }, [] { settle(); });
}

TEST_F(MainWindowAppTest, TagsFollowTheirTreeAndRightArrowOpensATagOrMovesToTheList) {
  launch();
  create("# Garden\n#home/garden");
  create("# Work\n#work");
  // The two notes may reach the sidebar in separate refreshes.
  const auto tagRows = [&] {
    const QStringList rows = sidebar().rowTitles();
    return rows.mid(rows.indexOf("Tags"));
  };
  const QStringList expected{"Tags", "home", "  garden", "work"};
  EXPECT_TRUE(pumpUntil([&] { return tagRows() == expected; })) << tagRows().join("|").toStdString();

  // The counts follow the setting.
  const auto notesCount = [&] {
    return sidebar()
        .itemModel()
        ->indexOf(SidebarScope::notes())
        .data(SidebarItemModel::countRole)
        .toLongLong();
  };
  EXPECT_TRUE(pumpUntil([&] { return notesCount() == 2; })) << notesCount();
  sidebar().setShowNoteCounts(false);
  EXPECT_EQ(sidebar()
                .itemModel()
                ->indexOf(SidebarScope::notes())
                .data(SidebarItemModel::countRole)
                .toLongLong(),
            0);
  sidebar().setShowNoteCounts(true);

  // A tag with children opens in place and keeps the keyboard; a leaf hands it to the list.
  sidebar().setFocus();
  ASSERT_TRUE(sidebar().chooseScope(SidebarScope::tag("home")));
  pressKey(&sidebar(), Qt::Key_Right);
  EXPECT_TRUE(sidebar().isExpanded(sidebar().itemModel()->indexOf(SidebarScope::tag("home"))));
  EXPECT_EQ(model().scope(), SidebarScope::tag("home"));
  pressKey(&sidebar(), Qt::Key_Right);
  EXPECT_EQ(model().scope(), SidebarScope::tag("home")) << "an open tag keeps its selection";
  EXPECT_TRUE(sidebar().hasFocus());

  ASSERT_TRUE(sidebar().chooseScope(SidebarScope::tag("work")));
  pressKey(&sidebar(), Qt::Key_Right);
  EXPECT_TRUE(pumpUntil([&] { return window().pane() == Pane::noteList; }));

  // A tag renamed away from under its scope leaves All Notes.
  ASSERT_TRUE(sidebar().chooseScope(SidebarScope::tag("work")));
  TagRewrites::renameTag(environment().store(), "work", "job", environment().now(), false);
  ASSERT_TRUE(pumpUntil([&] { return model().scope() == SidebarScope::notes(); }));
}

// A tag without a chosen icon shows the catalogue's suggestion for its name, "number" without one.
TEST_F(MainWindowAppTest, TagRowsShowTheSuggestedSymbolOfTheirName) {
  launch();
  create("# Trip\n#travel");
  create("# Odd\n#zzqx");
  ASSERT_TRUE(pumpUntil([&] { return sidebar().rowTitles().contains("zzqx"); }));
  const std::string suggested = TagIcons::suggestedSymbol("travel");
  ASSERT_NE(suggested, TagIcons::defaultSymbol()) << "the catalogue knows the word";
  ASSERT_FALSE(bundledSymbolIcon(suggested, Qt::black).isNull());
  const auto symbol = [&](const char* path) {
    return sidebar()
        .itemModel()
        ->indexOf(SidebarScope::tag(path))
        .data(SidebarItemModel::symbolRole)
        .toString()
        .toStdString();
  };
  EXPECT_EQ(symbol("travel"), suggested);
  EXPECT_EQ(symbol("zzqx"), TagIcons::defaultSymbol());
}

}  // namespace
}  // namespace kivo::test
