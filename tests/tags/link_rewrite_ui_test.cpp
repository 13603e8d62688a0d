/*
 * Retitles notes in a launched main window and checks what follows: the rewritten links in the
 * notes, the banner that tells of them, the record behind it, and the undo action. The helpers
 * commit a new text through the store and then have the link updater rewrite from the target state
 * taken beforehand. The results surface in three places that have to agree: the database rows, the
 * window model's banners and link rewrites, and the window's undo manager. Undo can come from the
 * banner's button or from the undo manager, and the two leave different things behind.
 */
#include <QPushButton>

#include "environment/link_updater.h"
#include "environment/undo_manager.h"
#include "foundation/log.h"
#include "mainwindow/main_window_test_support.h"
#include "notelist/note_list_texts.h"
#include "test_support/db_test_support.h"

namespace kivo::test {
namespace {

class LinkRewriteUiTest : public MainWindowAppTest {
 protected:
  void SetUp() override { launch(); }
  std::string text(const std::string& id) {
    // Read from the table, so a list not yet refreshed can't hide a change. The id must name an
    // existing note, since the result is dereferenced unchecked.
    return *scalar<std::string>(environment().database(), "SELECT text FROM note WHERE id = ?", id);
  }
  std::vector<std::string> texts(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(text(id));
    return out;
  }
  void write(const std::string& id, const std::string& newText) {
    const auto note = environment().store().note(id);
    ASSERT_TRUE(note);
    // Commits against the revision just read. This changes the text alone: links elsewhere stay as
    // they are until rewriteLinks is called.
    environment().store().commitText(id, newText, note->revision, environment().now(), false);
  }
  // The note's text changes and the links to it follow, as when its editor goes quiet.
  void retitle(const std::string& id, const std::string& newText) {
    // Taken before the write: afterwards the store would describe the note under its new title,
    // and the links to the old one could not be found.
    const auto previous = environment().store().linkTargetState(id);
    ASSERT_TRUE(previous);
    write(id, newText);
    ASSERT_TRUE(environment().linkUpdater()->rewriteLinks(id, *previous, {}));
    settle();
  }
  static std::string message(const std::optional<LibraryBanner>& banner) {
    return banner ? bannerMessage(*banner) : "<none>";
  }
  std::shared_ptr<UndoManager> undo() { return state().undoManager(); }
};

TEST_F(LinkRewriteUiTest, RetitlingShowsTheUpdatedLinksWithUndoThenTheSkippedLockedNote) {
  const std::string alpha = create("Alpha\nbody");
  std::vector<std::string> linking;
  // Two spellings in each note: both become [[Beta]], so titles match without regard to case, and
  // the banner counts 3 notes, not 6 links.
  for (int i = 0; i < 3; ++i)
    linking.push_back(create("Ref " + std::to_string(i) + "\nsee [[Alpha]] and [[alpha]]"));
  const std::string locked = create("Secret\n[[Alpha]]");
  // The flag is set on the row while its text stays readable, so the link is there to find and the
  // skip rests on isLocked.
  exec(environment().database(), "UPDATE note SET isLocked = 1 WHERE id = ?", locked);
  const auto before = texts(linking);
  model().selectNotes({alpha});
  settle();

  retitle(alpha, "Beta\nbody");
  EXPECT_EQ(text(linking[0]), "Ref 0\nsee [[Beta]] and [[Beta]]");
  EXPECT_EQ(message(model().banner()), "Updated links in 3 notes");
  // One banner shows at a time; the second moves up when Undo takes the first away.
  ASSERT_EQ(model().queuedBanners().size(), 1u);
  EXPECT_EQ(bannerMessage(model().queuedBanners()[0]), "1 locked note was not changed");
  EXPECT_EQ(model().linkRewrites().size(), 1u);
  EXPECT_EQ(undo()->undoActionName(), "Update Links");

  auto* action = window().findChild<QPushButton*>("bannerAction");
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->text(), "Undo");
  ASSERT_TRUE(action->isEnabled());
  action->click();
  settle();
  EXPECT_EQ(texts(linking), before) << "byte for byte";
  EXPECT_EQ(message(model().banner()), "1 locked note was not changed");
  EXPECT_TRUE(model().linkRewrites().empty());
  EXPECT_NE(undo()->undoActionName(), "Update Links") << "gone from the Edit menu";
  // The banner's Undo removes the action altogether, where an undo through the manager would leave
  // a redo.
  EXPECT_NE(undo()->redoActionName(), "Update Links");
}

TEST_F(LinkRewriteUiTest, EditUndoRevertsKeepsLaterEditsAndRedoBringsNoBannerBack) {
  const std::string alpha = create("Alpha\nbody");
  const std::string one = create("One\n[[Alpha]]");
  const std::string two = create("Two\n[[Alpha]]");
  retitle(alpha, "Beta\nbody");
  ASSERT_EQ(text(one), "One\n[[Beta]]");
  // Edited after the rewrite, so undoing it here would lose the later words.
  write(two, "Two\n[[Beta]] edited");

  ScopedLogCapture log;
  undo()->undo();
  settle();
  EXPECT_EQ(text(one), "One\n[[Alpha]]");
  EXPECT_EQ(text(two), "Two\n[[Beta]] edited") << "an edit made since is kept";
  EXPECT_EQ(log.count(LogLevel::notice, "undo link rewrite: 1 notes edited since were kept"), 1u);
  EXPECT_FALSE(model().banner()) << "undoing from the menu takes the banner away";
  EXPECT_TRUE(model().linkRewrites().empty());

  undo()->redo();
  settle();
  EXPECT_EQ(text(one), "One\n[[Beta]]");
  EXPECT_FALSE(model().banner());
  undo()->undo();
  settle();
  EXPECT_EQ(text(one), "One\n[[Alpha]]");
}

TEST_F(LinkRewriteUiTest, ARewriteOfOnlyTheRetitledNoteIsUndoableWithoutABanner) {
  const std::string alpha = create("Alpha\n[[Alpha]]");
  retitle(alpha, "Beta\n[[Alpha]]");
  // The note's link to itself follows its own new title.
  ASSERT_EQ(text(alpha), "Beta\n[[Beta]]");
  EXPECT_FALSE(model().banner());
  EXPECT_TRUE(model().linkRewrites().empty());
  EXPECT_EQ(undo()->undoActionName(), "Update Links");
}

TEST_F(LinkRewriteUiTest, ALaterRewriteOfACommonNoteDropsTheEarlierRecord) {
  const std::string alpha = create("Alpha\nbody");
  const std::string gamma = create("Gamma\nbody");
  const std::string both = create("Both\n[[Alpha]] [[Gamma]]");
  retitle(alpha, "Beta\nbody");
  ASSERT_EQ(model().linkRewrites().size(), 1u);
  retitle(gamma, "Delta\nbody");
  EXPECT_EQ(text(both), "Both\n[[Beta]] [[Delta]]");
  // Still one record: the second rewrite changed the note that the first had changed too, and the
  // banner must point at the record that is left.
  ASSERT_EQ(model().linkRewrites().size(), 1u);
  ASSERT_TRUE(model().banner());
  EXPECT_EQ(model().banner()->as<LibraryBanner::LinksUpdated>().rewriteId,
            model().linkRewrites().begin()->first);
  EXPECT_TRUE(model().queuedBanners().empty());
  // Both stay undoable from the Edit menu, newest first.
  undo()->undo();
  undo()->undo();
  settle();
  EXPECT_EQ(text(both), "Both\n[[Alpha]] [[Gamma]]");
}

TEST_F(LinkRewriteUiTest, TheWindowShowingTheRetitledNoteGetsTheBanner) {
  const std::string alpha = create("Alpha\nbody");
  const std::string other = create("Other\n[[Alpha]]");
  std::shared_ptr<MainWindowState> second = app().makeMainWindowState();
  ASSERT_TRUE(second);
  second->model().refresh();
  second->model().selectNotes({alpha});
  model().selectNotes({other});
  settle();
  retitle(alpha, "Beta\nbody");
  EXPECT_EQ(message(second->model().banner()), "Updated links in 1 note");
  EXPECT_FALSE(model().banner());
  EXPECT_EQ(second->undoManager()->undoActionName(), "Update Links");
  // The undo action went to the window that got the banner, so this window has nothing to undo.
  EXPECT_FALSE(undo()->canUndo());
  // A note no window shows goes to the front main window.
  ASSERT_TRUE(environment().linkUpdater()->preferredPresenter);
  ASSERT_NE(app().frontMainWindow(), nullptr);
  EXPECT_EQ(environment().linkUpdater()->preferredPresenter(),
            app().frontMainWindow()->model().linkPresenter());
  app().forgetMainWindow(*second);
}

}  // namespace
}  // namespace kivo::test
