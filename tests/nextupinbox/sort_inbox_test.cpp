/*
 * Tests a pass through the inbox, in which a sheet shows one note at a time and a key types,
 * archives, trashes or skips it. The fixture creates dated notes, opens the sheet and presses
 * keys, then compares the pass's queue and counts with the sheet's words and the rows in the
 * database. After each key press it also checks that the total still equals the counts plus the
 * queue. Further tests cover undo on the stack shared with the window, notes that leave the inbox
 * elsewhere, and inbox reads that fail.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/text_fit.h"
#include "mainwindow/main_window_test_support.h"
#include "settings/settings_model.h"
#include "sortinbox/sort_inbox_model.h"
#include "sortinbox/sort_inbox_sheet.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

// The title is the first line that is not blank. Blank lines are dropped before the six are
// counted, so "ten lines" gives 1 to 6 although blanks stand between them. Line breaks count
// towards the 600: of the 150-character lines, three fit with their breaks (453) and 147
// characters of the fourth. In the last case 599 letters and the accented e make 600 characters,
// though 601 scalars, so only the z goes.
TEST(SortInboxPreviewTest, LinesTwoToSevenTrimmedWithoutBlankOnesAndAtMost600Characters) {
  const std::string longLine(150, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::string preview;
  };
  const Case cases[] = {
      {"one line", "Title only", ""},
      {"blank lines only", "Title\n\n   \n\t\n\u00A0\u3000\n", ""},
      {"empty", "", ""},
      {"ten lines", "T\n 1 \n\t2\n3\u00A0\n\n4\n  \n5\n6\n7\n8",
       "1\n2\n3\n4\n5\n6"},
      {"title after blank lines", "\n\nTitle\nbody", "body"},
      {"inner spaces kept", "T\n  a  b  ", "a  b"},
      {"six long lines",
       "T\n" + longLine + "\n" + longLine + "\n" + longLine + "\n" + longLine + "\n" + longLine,
       (longLine + "\n" + longLine + "\n" + longLine + "\n" + longLine + "\n" + longLine)
           .substr(0, 600)},
      // A cut never splits a character of several scalars.
      {"cut by characters", "T\n" + std::string(599, 'a') + "e\u0301z", std::string(599, 'a') + "e\u0301"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SortInboxModel::previewText(c.text), c.preview);
  }
}

class SortInboxTest : public MainWindowAppTest {
 protected:
  void SetUp() override {
    launch();
    state().model().setScope(SidebarScope::inbox());
  }

  // Notes created a second apart so that the oldest-first order is the creation order.
  std::vector<std::string> createInbox(const std::vector<std::string>& texts) {
    std::vector<std::string> ids;
    // Starting an hour back keeps the dates in the past, even with a second added for each note.
    const Timestamp start = environment().now() - std::chrono::hours(1);
    for (std::size_t i = 0; i < texts.size(); ++i)
      ids.push_back(environment()
                        .store()
                        .createNote(texts[i], start + std::chrono::seconds(static_cast<int>(i)))
                        .id);
    // The sidebar's count follows the store with a delay. Waiting for it keeps a sheet from
    // opening on an inbox that still looks empty.
    pumpUntil([&] { return model().counts().inbox >= static_cast<std::int64_t>(ids.size()); });
    return ids;
  }

  SortInboxSheet* openSheet() {
    state().showSortInbox();
    settle();
    EXPECT_NE(state().sortInbox(), nullptr) << "inbox count " << model().counts().inbox;
    auto* sheet = sheetShown();
    // The keys of the pass go to the sheet, so it takes the focus before a test presses one.
    if (sheet) sheet->setFocus();
    return sheet;
  }

  SortInboxSheet* sheetShown() {
    return state().window() ? state().window()->findChild<SortInboxSheet*>() : nullptr;
  }
  // Valid only while a pass is open: the window's state holds null before the sheet opens and
  // after it closes.
  SortInboxModel& pass() { return *state().sortInbox(); }
  std::vector<std::string> queueIds() {
    std::vector<std::string> ids;
    for (const NoteListItem& note : pass().queue()) ids.push_back(note.id);
    return ids;
  }
  // Each note of the pass is either counted once or still queued. With four notes of which one is
  // read-only, the start is 1 skipped + 3 queued = 4. A note that leaves the pass uncounted must
  // therefore lower the total too.
  void expectInvariant() {
    const SortInboxSummary& s = pass().summary();
    EXPECT_EQ(pass().totalCount(),
              s.typed + s.archived + s.trashed + s.skipped + static_cast<int>(pass().queue().size()));
  }
  std::string location(const std::string& id) {
    return *scalar<std::string>(environment().database(), "SELECT location FROM note WHERE id = ?", id);
  }
  // One key press, then the end of the event, which closes its undo group.
  void press(SortInboxSheet* sheet, int key) {
    pressKey(sheet, key);
    settle();
    // A key may close the sheet and end the pass, and then there is nothing left to check.
    if (state().sortInbox()) expectInvariant();
  }
  UndoManager& undo() { return *state().undoManager(); }
};

TEST_F(SortInboxTest, ReadOnlyNotesCountAsSkippedAndTheKeysSortTheRestToTheSummary) {
  const auto ids = createInbox({"Oldest\nbody one", "Read only\nx", "Third\n", "Fourth\nfour"});
  environment().store().setReadOnly(ids[1], true);
  settle();
  SortInboxSheet* sheet = openSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(pass().totalCount(), 4);
  EXPECT_EQ(pass().summary().skipped, 1);
  EXPECT_EQ(queueIds(), (std::vector<std::string>{ids[0], ids[2], ids[3]}));
  // The position is the total less the queue, plus one: 4 - 3 + 1 = 2. The read-only note counts
  // as already dealt with, although it is not the first in date order.
  EXPECT_EQ(sheet->positionText(), "2 of 4");
  EXPECT_EQ(sheet->noteTitle(), "Oldest");
  EXPECT_EQ(sheet->previewText(), "body one");

  press(sheet, Qt::Key_T);
  EXPECT_EQ(location(ids[0]), "trash");
  EXPECT_EQ(sheet->positionText(), "3 of 4");
  EXPECT_EQ(sheet->noteTitle(), "Third");
  EXPECT_EQ(sheet->previewText(), "");  // no body lines: no preview text

  press(sheet, Qt::Key_A);
  press(sheet, Qt::Key_A);
  EXPECT_EQ(location(ids[2]), "archive");
  EXPECT_EQ(location(ids[3]), "archive");
  ASSERT_TRUE(sheet->isShowingSummary());
  EXPECT_EQ(sheet->summaryHeading(), "Inbox sorted");
  // Nothing was typed, and a count of zero gets no line.
  EXPECT_EQ(sheet->summaryLines(),
            (QStringList{"2 archived", "1 moved to the Trash", "1 skipped"}));
  const QString shot = QStringLiteral(KIVO_TEST_OUTPUT "/sort-inbox-finished.png");
  EXPECT_TRUE(sheet->grab().save(shot));

  // Return closes the finished sheet and the window drops the pass.
  press(sheet, Qt::Key_Return);
  EXPECT_TRUE(pumpUntil([&] { return state().sortInbox() == nullptr; }));
  EXPECT_EQ(sheetShown(), nullptr);
}

TEST_F(SortInboxTest, OneUndoRevertsTheNoteAndTheQueueTogetherAndRedoSortsItAgain) {
  const auto ids = createInbox({"First\nA line", "Second\nB line"});
  SortInboxSheet* sheet = openSheet();
  ASSERT_NE(sheet, nullptr);
  struct Case {
    int key;
    const char* location;  // after the key
    const char* actionName;
    // A pointer to the one count that the key raises, so a single loop can check all three
    // actions.
    int SortInboxSummary::*count;
  };
  // Each round ends with an undo that brings back both notes and the empty summary, so the next
  // key starts from the same state. Skip leaves the note where it is but is still a step of its
  // own to undo.
  const Case cases[] = {
      {Qt::Key_A, "archive", "Archive", &SortInboxSummary::archived},
      {Qt::Key_T, "trash", "Move to Trash", &SortInboxSummary::trashed},
      {Qt::Key_S, "notes", "Skip", &SortInboxSummary::skipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.actionName);
    press(sheet, c.key);
    EXPECT_EQ(location(ids[0]), c.location);
    EXPECT_EQ(queueIds(), std::vector<std::string>{ids[1]});
    EXPECT_EQ(pass().summary().*c.count, 1);
    EXPECT_EQ(undo().undoActionName(), c.actionName);

    // Ctrl+Z in the sheet is the window's Undo.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier);
    QApplication::sendEvent(sheet, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Z, Qt::ControlModifier);
    QApplication::sendEvent(sheet, &release);
    settle();
    expectInvariant();
    EXPECT_EQ(location(ids[0]), "notes");
    EXPECT_EQ(queueIds(), (std::vector<std::string>{ids[0], ids[1]}));
    EXPECT_EQ(pass().summary(), SortInboxSummary{});
    EXPECT_EQ(sheet->noteTitle(), "First");
    EXPECT_EQ(sheet->previewText(), "A line");
    EXPECT_EQ(sheet->positionText(), "1 of 2");

    // The redo must repeat the whole step, moving the note and shortening the queue; the undo
    // after it resets the round.
    undo().redo();
    settle();
    expectInvariant();
    EXPECT_EQ(location(ids[0]), c.location);
    EXPECT_EQ(queueIds(), std::vector<std::string>{ids[1]});
    EXPECT_EQ(sheet->noteTitle(), "Second");

    undo().undo();
    settle();
    EXPECT_EQ(location(ids[0]), "notes");
    EXPECT_EQ(queueIds(), (std::vector<std::string>{ids[0], ids[1]}));
  }
}

// The card takes the height of its note's preview at the sheet's width, whatever the note
// before it was: after an Undo brings a six-line preview back over a one-line one, all six show,
// in both looks.
TEST_F(SortInboxTest, TheCardShowsEveryPreviewLineAfterAnUndo) {
  createInbox(
      {"Six lines\nThe first line of the body\nThe second line, a little longer than the "
       "first one\nThe third\nThe fourth line of it\nThe fifth\nThe sixth and last "
       "line of the preview",
       "Short\nOne line"});
  SortInboxSheet* sheet = openSheet();
  ASSERT_NE(sheet, nullptr);
  QLabel* preview = nullptr;
  // The sheet hands out no preview label, so it is recognised by its text while the six-line note
  // is showing. The same label is measured again in both looks.
  for (QLabel* label : sheet->findChildren<QLabel*>())
    if (label->text() == sheet->previewText()) preview = label;
  ASSERT_NE(preview, nullptr);
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    const std::string look = mode == AppearanceMode::dark ? "dark" : "light";
    SCOPED_TRACE(look);
    app().settings().set(SettingKeys::appearanceMode, mode);
    settle();
    // Skipping brings up the short note, so the card has shrunk to one line before the undo has to
    // make it grow again.
    press(sheet, Qt::Key_S);
    ASSERT_EQ(sheet->noteTitle(), "Short");
    EXPECT_GT(test::expectEveryLineShown(*sheet), 0);
    undo().undo();
    settle();
    ASSERT_EQ(sheet->noteTitle(), "Six lines");
    EXPECT_GT(test::expectEveryLineShown(*sheet), 1);
    // Six line heights are the least that six body lines can take; a line that wraps needs more.
    EXPECT_GE(preview->height(), 6 * preview->fontMetrics().lineSpacing()) << "six lines";
    EXPECT_TRUE(sheet->grab().save(
        QString::fromStdString(KIVO_TEST_OUTPUT "/sort-inbox-after-undo-" + look + ".png")));
  }
}

// The pass's steps and the window's own share one undo stack: each undo puts its note back in
// the place it had before that step, its dates included, not always among the notes.
TEST_F(SortInboxTest, EachUndoPutsTheNoteBackInThePlaceItHadBeforeItsStep) {
  const auto ids = createInbox({"First\n", "Second\n"});
  SortInboxSheet* sheet = openSheet();
  ASSERT_NE(sheet, nullptr);
  // Joins the location and both dates into one string, with "-" for a missing date. One comparison
  // then also catches a note that came back to the right place with a changed date.
  const auto place = [&](const std::string& id) {
    return *scalar<std::string>(environment().database(),
                                "SELECT location || ' ' || coalesce(archivedAt, '-') || ' ' || "
                                "coalesce(trashedAt, '-') FROM note WHERE id = ?",
                                id);
  };
  const std::string inInbox = place(ids[0]);
  EXPECT_EQ(inInbox, "notes - -");
  EXPECT_EQ(place(ids[1]), inInbox);

  press(sheet, Qt::Key_A);
  // Kept whole, date included, for the comparison after the window's step has been undone.
  const std::string archived = place(ids[0]);
  EXPECT_TRUE(archived.starts_with("archive ")) << archived;
  press(sheet, Qt::Key_T);
  EXPECT_TRUE(place(ids[1]).starts_with("trash ")) << place(ids[1]);
  // The archived note is trashed from the archive by the window, on the same stack.
  ASSERT_TRUE(model().archiveOrTrash({ids[0]}, true, state().undoManager()));
  settle();
  EXPECT_TRUE(place(ids[0]).starts_with("trash ")) << place(ids[0]);
  // Trashing from the window does not recount the pass: the first note stays counted as archived,
  // and the second is the one trashed.
  EXPECT_EQ(pass().summary(), (SortInboxSummary{0, 1, 1, 0}));

  // The newest step is the window's. Undoing it returns the note to the archive and leaves the
  // pass's queue and counts alone.
  undo().undo();
  settle();
  EXPECT_EQ(place(ids[0]), archived) << "back in the archive, not among the notes";
  EXPECT_TRUE(pass().queue().empty());

  undo().undo();
  settle();
  expectInvariant();
  EXPECT_EQ(place(ids[1]), inInbox);
  EXPECT_EQ(queueIds(), std::vector<std::string>{ids[1]});
  // Only the pass's trashing was taken back, so the first note's archiving still counts.
  EXPECT_EQ(pass().summary(), (SortInboxSummary{0, 1, 0, 0}));

  undo().undo();
  settle();
  expectInvariant();
  EXPECT_EQ(place(ids[0]), inInbox);
  EXPECT_EQ(queueIds(), (std::vector<std::string>{ids[0], ids[1]}));
  EXPECT_EQ(pass().summary(), SortInboxSummary{});
  EXPECT_EQ(sheet->noteTitle(), "First");
}

TEST_F(SortInboxTest, TypingANoteSortsItAndARefusedTypeCountsAsSkipped) {
  const auto ids = createInbox({"Plain\nsome text", "Fenced\n```\ncode"});
  SortInboxSheet* sheet = openSheet();
  ASSERT_NE(sheet, nullptr);
  press(sheet, Qt::Key_I);
  EXPECT_EQ(pass().summary().typed, 1);
  EXPECT_EQ(*scalar<std::string>(environment().database(), "SELECT noteType FROM note WHERE id = ?",
                                 ids[0]),
            "idea");
  EXPECT_EQ(undo().undoActionName(), "Set Type");

  // A type tag cannot go after an open code block: the library says so in its banner.
  press(sheet, Qt::Key_L);
  // A refused type still moves the pass on: the note is counted as skipped, and the undo step is
  // named after that.
  EXPECT_EQ(pass().summary().skipped, 1);
  const LibraryBanner refused{LibraryBanner::TagOperationFailed{
      "The type was not set: the end of the note is inside a code block"}};
  const auto& queued = model().queuedBanners();
  // Another banner may be on screen already, so the message counts as shown whether it is current
  // or waiting in the queue.
  EXPECT_TRUE(model().banner() == refused ||
              std::find(queued.begin(), queued.end(), refused) != queued.end());
  EXPECT_TRUE(pass().queue().empty());
  EXPECT_EQ(undo().undoActionName(), "Skip");
  EXPECT_EQ(sheet->summaryLines(), (QStringList{"1 typed", "1 skipped"}));

  // Undoing the typing brings back the exact text and the note.
  undo().undo();
  settle();
  undo().undo();
  settle();
  expectInvariant();
  EXPECT_EQ(*scalar<std::string>(environment().database(), "SELECT text FROM note WHERE id = ?", ids[0]),
            "Plain\nsome text");
  EXPECT_EQ(queueIds(), (std::vector<std::string>{ids[0], ids[1]}));
  EXPECT_FALSE(sheet->isShowingSummary());
}

TEST_F(SortInboxTest, NotesThatLeftTheInboxElsewhereLeaveThePassUncounted) {
  const auto ids = createInbox({"One\n", "Two\n", "Three\n", "Four\n"});
  SortInboxSheet* sheet = openSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->positionText(), "1 of 4");
  // These changes go straight to the store, past the pass. One hits the current note, the other a
  // note further back in the queue.
  environment().store().archive({ids[0]}, environment().now());
  environment().store().trash({ids[2]}, environment().now());
  settle();

  // Any key, skip included, drops a current note that is no longer in the inbox.
  press(sheet, Qt::Key_S);
  // The dropped note lands in no count, so the total falls from 4 to 3 and the sheet stands at 3 -
  // 3 + 1 = 1.
  EXPECT_EQ(pass().summary(), SortInboxSummary{});
  EXPECT_EQ(sheet->positionText(), "1 of 3");
  EXPECT_EQ(sheet->noteTitle(), "Two");

  // Archive the rest: the trashed note leaves uncounted, the others go in one undo group.
  sheet->archiveRestButton()->click();
  settle();
  QMessageBox* alert = sheet->archiveRestAlert();
  ASSERT_NE(alert, nullptr);
  // The question still counts the trashed note, because the queue has not been compared with the
  // inbox again. That happens on confirming, and the total then drops to 2.
  EXPECT_EQ(alert->text(), "Archive 3 notes?");
  EXPECT_EQ(alert->informativeText(), "They stay searchable and can be restored.");
  for (QAbstractButton* button : alert->buttons())
    if (button->text() == "Archive") button->click();
  settle();
  expectInvariant();
  EXPECT_EQ(pass().totalCount(), 2);
  EXPECT_EQ(pass().summary().archived, 2);
  EXPECT_EQ(sheet->summaryLines(), QStringList{"2 archived"});
  EXPECT_EQ(location(ids[1]), "archive");
  EXPECT_EQ(location(ids[3]), "archive");

  // One undo brings both archived notes back. The trashed one does not return to the queue, so the
  // total stays at 2.
  undo().undo();
  settle();
  expectInvariant();
  EXPECT_EQ(location(ids[1]), "notes");
  EXPECT_EQ(location(ids[3]), "notes");
  EXPECT_EQ(queueIds(), (std::vector<std::string>{ids[1], ids[3]}));
  EXPECT_EQ(sheet->positionText(), "1 of 2");
}

TEST_F(SortInboxTest, TheLastNoteAsksForOneNoteAndCancelKeepsIt) {
  createInbox({"Only\n"});
  SortInboxSheet* sheet = openSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->noteTitle(), "Only");
  sheet->archiveRestButton()->click();
  settle();
  ASSERT_NE(sheet->archiveRestAlert(), nullptr);
  EXPECT_EQ(sheet->archiveRestAlert()->text(), "Archive 1 note?");
  for (QAbstractButton* button : sheet->archiveRestAlert()->buttons())
    if (button->text() == "Cancel") button->click();
  settle();
  // Cancel must end the question as well as keep the note, or the sheet would go on waiting for an
  // answer.
  EXPECT_FALSE(sheet->confirmsArchiveRest());
  EXPECT_EQ(pass().queue().size(), 1u);

  const QString shot = QStringLiteral(KIVO_TEST_OUTPUT "/sort-inbox-working.png");
  EXPECT_TRUE(sheet->grab().save(shot));

  // Escape closes the working sheet.
  press(sheet, Qt::Key_Escape);
  EXPECT_TRUE(pumpUntil([&] { return state().sortInbox() == nullptr; }));
}

TEST_F(SortInboxTest, SameInstantNotesQueueByIdAndAnEmptyTitleShowsUntitled) {
  const Timestamp at = environment().now() - std::chrono::minutes(5);
  const std::string a = environment().store().createNote("Later\n", at).id;
  // Created second but dated a second earlier, so it leads the queue. Its text starts with blank
  // lines, which leaves the title empty although there is a body.
  const std::string b = environment().store().createNote("\n\nbody", at - 1s).id;
  const std::string c = environment().store().createNote("Same\n", at).id;
  pumpUntil([&] { return model().counts().inbox >= 3; });
  // Pinned notes take their place by date like the others.
  environment().store().setPinned({c}, true, std::nullopt);
  settle();
  SortInboxSheet* sheet = openSheet();
  ASSERT_NE(sheet, nullptr);
  // The other two share one instant and fall back to the order of their ids. Which id is smaller
  // is not known beforehand, hence min and max.
  EXPECT_EQ(queueIds(), (std::vector<std::string>{b, std::min(a, c), std::max(a, c)}));
  EXPECT_EQ(sheet->noteTitle(), "Untitled");

  // Open ends the pass and shows the note in the window.
  sheet->openButton()->click();
  EXPECT_TRUE(pumpUntil([&] { return state().sortInbox() == nullptr; }));
  EXPECT_EQ(model().focusedNoteID(), b);
  EXPECT_EQ(sheetShown(), nullptr);
}

TEST_F(SortInboxTest, AnInboxOfReadOnlyNotesStartsSorted) {
  const auto ids = createInbox({"Read only\n"});
  environment().store().setReadOnly(ids[0], true);
  settle();
  SortInboxSheet* sheet = openSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(pass().totalCount(), 1);
  EXPECT_EQ(pass().summary().skipped, 1);
  // With its only note skipped from the start the queue is empty, so the sheet opens on the
  // summary without a key press.
  EXPECT_TRUE(sheet->isShowingSummary());
  EXPECT_EQ(sheet->summaryHeading(), "Inbox sorted");
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

// The inbox read fails once the reader is told to.
struct FailingReader {
  // The flag is shared with the readers handed out, so a test can change the answer after a pass
  // has been made. The reader copies the pointer and so does not depend on this struct staying
  // alive.
  std::shared_ptr<bool> fails = std::make_shared<bool>(false);
  SortInboxModel::InboxReader reader() const {
    return [fails = fails](LibraryModel& model) -> std::optional<std::vector<NoteListItem>> {
      if (*fails) return std::nullopt;
      return SortInboxModel::fetchInbox(model);
    };
  }
};

TEST_F(SortInboxTest, AFailedReadNeverPassesForAnEmptyOrSortedInbox) {
  const auto ids = createInbox({"One\n", "Two\n"});
  FailingReader failing;
  *failing.fails = true;
  // The very first read fails here. The pass still exists, but it carries the failure, so its
  // total of 0 is not mistaken for an empty inbox.
  auto broken = SortInboxModel::make(model(), failing.reader());
  EXPECT_TRUE(broken->readFailed());
  EXPECT_EQ(broken->totalCount(), 0);
  const LibraryBanner failure{LibraryBanner::CommandFailed{"sort inbox"}};
  const auto& queued = model().queuedBanners();
  EXPECT_TRUE(model().banner() == failure ||
              std::find(queued.begin(), queued.end(), failure) != queued.end());
  state().setSortInbox(broken);
  settle();
  SortInboxSheet* sheet = sheetShown();
  ASSERT_NE(sheet, nullptr);
  // The sheet has to say that the read failed. The usual "Inbox sorted" would be false here, since
  // both notes are still waiting.
  EXPECT_EQ(sheet->summaryHeading(), "The inbox could not be read.");
  state().setSortInbox(nullptr);
  settle();

  // Archiving the rest on a failed read keeps the queue and the counts and archives nothing.
  *failing.fails = false;
  auto pass = SortInboxModel::make(model(), failing.reader());
  EXPECT_FALSE(pass->readFailed());
  *failing.fails = true;
  // Archiving the rest reads the inbox again to see which notes are still there. When that read
  // fails the call returns 0 and leaves the pass as it was, still unfinished, so it can be tried
  // again.
  EXPECT_EQ(pass->archiveRest(state().undoManager()), 0);
  EXPECT_EQ(pass->queue().size(), 2u);
  EXPECT_EQ(pass->totalCount(), 2);
  EXPECT_EQ(pass->summary(), SortInboxSummary{});
  EXPECT_EQ(location(ids[0]), "notes");
  EXPECT_EQ(location(ids[1]), "notes");
  EXPECT_FALSE(pass->isFinished());
}

}  // namespace
}  // namespace kivo::test
