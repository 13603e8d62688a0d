/*
 * Checks the note history at two levels: the sheet with its list, text and buttons, and the model
 * beneath it, which reads versions, puts one back or makes a copy. The fixture stores versions a
 * minute apart on a clock it moves by hand, so their order is fixed, and it runs the event loop
 * itself, because changes in the database arrive later. A replace needs a yes from both the
 * confirmation and syncEditors before it writes. A locked note's versions need the vault, and the
 * app lock empties the model and closes the sheet.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <filesystem>

#include "app/app_test_support.h"
#include "app/notes_password.h"
#include "history/note_history_model.h"
#include "history/note_history_sheet.h"
#include "linksinfo/replace_alert.h"
#include "test_support/db_test_support.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;

// A library with a notes password (unlocked at first) and notes with stored versions.
class NoteHistoryTest : public test::EnvironmentTest {
 protected:
  // The password is stored through a database opened in a scope of its own, so that connection is
  // closed again before the environment is built.
  NoteHistoryTest() {
    {
      AppDatabase db = openDatabase();
      test::storeNotesPassword(db);
    }
    AppEnvironment::Inputs in = inputs(false);
    in.authenticator = std::make_shared<test::YesAuthenticator>();
    environment_ = std::make_unique<AppEnvironment>(in);
    unlockVault();
  }
  ~NoteHistoryTest() override {
    // Sheets are presented here without a parent, so no widget deletes the ones a test leaves
    // open. They have to go before the environment that their models refer to. The loop runs over
    // a copy of Qt's list, so deleting does not disturb it.
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (qobject_cast<NoteHistorySheet*>(widget)) delete widget;
    runUntilIdle();
  }

  void unlockVault() {
    // The optional tells whether the callback ran at all; the exception pointer inside it is null
    // on success.
    std::optional<std::exception_ptr> unlocked;
    environment_->vault().unlock("pw", [&](std::exception_ptr error) { unlocked = error; });
    runUntilIdle();
    ASSERT_TRUE(unlocked.has_value());
    ASSERT_EQ(*unlocked, nullptr);
  }
  void lockVault() {
    bool done = false;
    environment_->vault().lockNow([&] { done = true; });
    runUntilIdle();
    ASSERT_TRUE(done);
  }
  void runUntilIdle() {
    // Work can pass back and forth between the fixture's own queue and Qt's events, so both are
    // emptied in turn, three times over.
    for (int i = 0; i < 3; ++i) {
      EnvironmentTest::runUntilIdle();
      QCoreApplication::processEvents();
    }
  }

  // Observations deliver from the database's own thread.
  void settleUntil(const std::function<bool()>& done) {
    // Real time, not the fixture's clock. After ten seconds this returns without a failure, so
    // callers have to check the condition again themselves.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      runUntilIdle();
      QThread::msleep(5);
    }
  }

  // A note whose versions were kept a minute apart: `versions` oldest first, then `current`.
  std::string noteWithVersions(const std::vector<std::string>& versions,
                               const std::string& current) {
    // The note is inserted with its final text and the versions are written afterwards. For "one"
    // and "two" they are stamped one and two minutes after the start, and the clock is left at
    // three.
    const std::string id = insert(current);
    for (const std::string& text : versions) {
      clock_.advance(std::chrono::minutes(1));
      environment_->store().writeSnapshot(id, text, clock_.now());
    }
    // Leaves the clock past the newest version, so a version that a test writes next sorts above
    // it.
    clock_.advance(std::chrono::minutes(1));
    return id;
  }

  NoteHistorySheet* present(const std::string& noteId) {
    auto model = std::make_shared<NoteHistoryModel>(noteId, *environment_);
    NoteHistorySheet* sheet = NoteHistorySheet::present(model, nullptr);
    runUntilIdle();
    return sheet;
  }
};

// Versions are listed from newest to oldest: written as one, two, three, they put "three" in row 0
// and "one" in row 2.
TEST_F(NoteHistoryTest, TheNewestVersionIsChosenAndShownInTheMonospacedPane) {
  const std::string id = noteWithVersions({"one\n", "two\n", "three\n"}, "now\n");
  NoteHistorySheet* sheet = present(id);
  EXPECT_EQ(sheet->content(), "list");
  ASSERT_EQ(sheet->model().items().size(), 3u);
  EXPECT_EQ(sheet->list()->count(), 3);
  EXPECT_EQ(sheet->list()->currentRow(), 0);
  EXPECT_EQ(sheet->selection(), sheet->model().items()[0].id);
  EXPECT_EQ(sheet->versionText()->toPlainText(), "three\n");
  EXPECT_EQ(sheet->versionText()->font().family(),
            QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
  EXPECT_TRUE(sheet->restoreButton()->isEnabled());
  EXPECT_TRUE(sheet->replaceButton()->isEnabled());
  EXPECT_EQ(sheet->windowTitle(), "Note History");
  sheet->grab().save(QString(KIVO_TEST_OUTPUT) + "/note_history_sheet.png");

  // Choosing an older one shows it; a version arriving meanwhile keeps the choice.
  sheet->list()->setCurrentRow(2);
  EXPECT_EQ(sheet->versionText()->toPlainText(), "one\n");
  const std::string chosen = *sheet->selection();
  environment_->store().writeSnapshot(id, "four\n", clock_.now());
  // "four" enters at the top and moves the chosen version from row 2 to row 3, so the choice has
  // to be kept by id and not by row.
  settleUntil([&] { return sheet->model().items().size() == 4; });
  ASSERT_EQ(sheet->model().items().size(), 4u);
  EXPECT_EQ(sheet->selection(), chosen);
  EXPECT_EQ(sheet->versionText()->toPlainText(), "one\n");

  // Escape closes the sheet and the model.
  QPointer<NoteHistorySheet> guard = sheet;
  QTest::keyClick(sheet, Qt::Key_Escape);
  runUntilIdle();
  // processEvents can leave deferred deletions waiting when no event loop is running, so they are
  // sent explicitly before the guard is read.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(guard.isNull());
}

TEST_F(NoteHistoryTest, ANoteWithoutVersionsSaysSo) {
  const std::string id = insert("only now\n");
  NoteHistorySheet* sheet = present(id);
  EXPECT_EQ(sheet->content(), "empty");
  EXPECT_EQ(sheet->messageLabel()->text(), "No earlier versions yet.");
  EXPECT_FALSE(sheet->restoreButton()->isEnabled());
  EXPECT_FALSE(sheet->replaceButton()->isEnabled());
  // An empty history must not be mistaken for a locked one.
  EXPECT_FALSE(sheet->model().needsVault());
}

TEST_F(NoteHistoryTest, ReplaceAfterConfirmingPutsTheVersionBackAndKeepsTheTextItReplaced) {
  const std::string id = noteWithVersions({"one\n", "two\n", "three\n"}, "now\n");
  NoteHistorySheet* sheet = present(id);
  QPointer<NoteHistorySheet> guard = sheet;
  // The revision shows whether anything was written: it stays the same after Cancel and goes up by
  // exactly one for the replace.
  const std::int64_t revision = environment_->store().note(id)->revision;
  sheet->list()->setCurrentRow(1);

  // Cancel changes nothing and the sheet stays.
  test::answerReplaceAlert("Cancel");
  sheet->replaceButton()->click();
  runUntilIdle();
  EXPECT_EQ(environment_->store().note(id)->revision, revision);
  ASSERT_FALSE(guard.isNull());

  test::answerReplaceAlert("Replace");
  sheet->replaceButton()->click();
  runUntilIdle();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(environment_->store().note(id)->revision, revision + 1);
  EXPECT_EQ(storedText(id), "two\n");
  // The text that was replaced becomes the newest version, so the replace can itself be taken
  // back.
  const auto after = environment_->store().snapshots(id);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(environment_->store().snapshotText(after.front().id), "now\n");
  EXPECT_TRUE(guard.isNull()) << "a successful replace closes the sheet";
}

// Drives the model without a sheet, so the callbacks can be set one at a time: no confirmation,
// then a confirmation with an editor that is not in sync, then both agreeing.
TEST_F(NoteHistoryTest, ReplaceRefusesWhileTypingIsNotSavedAndCoversWhatWasSavedBeforeTheWrite) {
  const std::string id = noteWithVersions({"one\n"}, "now\n");
  NoteHistoryModel model(id, *environment_);
  ASSERT_EQ(model.items().size(), 1u);
  const NoteSnapshot snapshot = model.items()[0];
  std::optional<bool> answer;
  auto done = [&answer](bool replaced) { answer = replaced; };

  model.replace(snapshot, done);  // no confirmation installed
  // Without a confirmation callback the answer is no. It is read without running the loop, so done
  // has to be called before replace() returns.
  EXPECT_EQ(answer, false);

  model.confirmReplace = [] { return true; };
  model.syncEditors = [](const std::string&, std::function<void(bool)> reply) { reply(false); };
  model.replace(snapshot, done);
  EXPECT_EQ(answer, false);
  EXPECT_EQ(model.notice(), NoteHistoryTexts::typingNotSaved);

  // The note changes between the check and the write.
  model.syncEditors = [this, id](const std::string&, std::function<void(bool)> reply) {
    // Types and saves inside the sync step, so a revision read before that step would be out of
    // date at the write.
    auto session = environment_->openSession(id);
    type(*session, "more");
    environment_->flushNote(id);
    reply(true);
  };
  const std::int64_t before = environment_->store().note(id)->revision;
  model.replace(snapshot, done);
  runUntilIdle();
  // Typing that was saved before the revision was read is covered; the write goes through.
  EXPECT_EQ(answer, true);
  // Greater, not one more, because the saved typing raises the revision as well as the replace.
  EXPECT_GT(environment_->store().note(id)->revision, before);
  EXPECT_EQ(storedText(id), "one\n");
}

// The copy is returned whether or not it could be opened, and the notice alone tells of the
// failure. A later copy that does open clears the notice.
TEST_F(NoteHistoryTest, ARestoredCopyThatCannotOpenIsStillMadeAndSaysSo) {
  const std::string id = noteWithVersions({"one\n", "two\n"}, "now\n");
  NoteHistoryModel model(id, *environment_);
  ASSERT_EQ(model.items().size(), 2u);
  // Copied out of items(), which becomes shorter when the version is deleted below. Index 1 is the
  // older of the two, "one".
  const NoteSnapshot older = model.items()[1];
  const auto copy = model.restoreAsCopy(older);  // the default openNote answers false
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->id, id);
  EXPECT_EQ(storedText(copy->id), "one\n");
  EXPECT_EQ(model.notice(), NoteHistoryTexts::copyNotOpened);
  EXPECT_EQ(storedText(id), "now\n");

  std::vector<std::string> opened;
  model.openNote = [&opened](const std::string& noteId) {
    opened.push_back(noteId);
    return true;
  };
  const auto second = model.restoreAsCopy(older);
  ASSERT_TRUE(second);
  EXPECT_EQ(opened, std::vector<std::string>{second->id});
  EXPECT_FALSE(model.notice());

  // A previewed version that disappears takes the preview with it at the next reload.
  ASSERT_TRUE(model.preview(older));
  EXPECT_EQ(model.previewText(), "one\n");
  // Deleted directly in the database and followed by an explicit reload, so the test does not have
  // to wait for an observation.
  test::exec(environment_->database(), "DELETE FROM note_snapshot WHERE id = ?", older.id);
  model.reload();
  EXPECT_EQ(model.items().size(), 1u);
  EXPECT_FALSE(model.previewedId());
  EXPECT_FALSE(model.previewText());
  model.close();
  // Closing a second time has to be harmless.
  model.close();
}

TEST_F(NoteHistoryTest, ALockedNoteWaitsForTheVaultAndTheAppLockClosesTheSheet) {
  const std::string id = noteWithVersions({}, "secret now\n");
  environment_->vault().access()->lockNote(id);
  clock_.advance(std::chrono::minutes(1));
  // Written through the vault's access, as the note is locked by now. The vault itself is still
  // open at this point and is locked only afterwards.
  environment_->vault().access()->writeSnapshot(id, "secret one\n", clock_.now());
  runUntilIdle();
  lockVault();
  NoteHistorySheet* sheet = present(id);
  EXPECT_TRUE(sheet->model().needsVault());
  EXPECT_EQ(sheet->content(), "vault");
  EXPECT_FALSE(sheet->restoreButton()->isEnabled());
  EXPECT_FALSE(sheet->replaceButton()->isEnabled());

  unlockVault();
  // Unlocking has to fill the sheet that is already open; it is not presented again.
  settleUntil([&] { return !sheet->model().items().empty(); });
  EXPECT_FALSE(sheet->model().needsVault());
  EXPECT_EQ(sheet->content(), "list");
  ASSERT_FALSE(sheet->model().items().empty());
  EXPECT_EQ(sheet->versionText()->toPlainText(), "secret one\n");

  std::optional<AppLock::EnableResult> enabled;
  environment_->appLock().setEnabled(true, [&](AppLock::EnableResult r) { enabled = r; });
  runUntilIdle();
  ASSERT_EQ(enabled, AppLock::EnableResult::enabled);
  // A second model without a sheet, made before the lock, so there is still something to inspect
  // once the sheet and its own model are out of reach.
  auto model = std::make_shared<NoteHistoryModel>(id, *environment_);
  QPointer<NoteHistorySheet> guard = sheet;
  environment_->appLock().lockNow();
  runUntilIdle();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(guard.isNull());
  EXPECT_TRUE(model->isAppLocked());
  EXPECT_TRUE(model->items().empty());
  EXPECT_FALSE(model->previewText());
}

}  // namespace
}  // namespace kivo
