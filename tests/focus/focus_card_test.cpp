/*
 * Tests which single item the card offers at a given moment, and what acting on it changes in the
 * store. Tests insert notes, reminders and hides as rows, ask for the candidate, then hide, open
 * or toggle it and ask again, so the second answer shows what the action wrote. Due reminders go
 * before open to-dos. The caller passes the time to these calls, and a UTC calendar decides where
 * a day ends. The later tests cover refused toggles, write conflicts and the preparation for a
 * lock.
 */
#include "focus/focus_card.h"

#include <gtest/gtest.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/note_privacy_error.h"
#include "test_support/error_of.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

std::unique_ptr<icu::Calendar> utcCalendar() {
  // The constructor reports a failure only through status, so it has to be checked before the
  // calendar is used.
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8("UTC")), status);
  EXPECT_TRUE(U_SUCCESS(status));
  return calendar;
}

Timestamp utc(const char* text) { return *parseTimestamp(text); }

class FocusCardTest : public StoreTest {
 protected:
  FocusCardTest() : card_(store_), calendar_(utcCalendar()) {}

  // Without an anchor, line and hash are both stored as NULL and the reminder belongs to the whole
  // note. Without firedAt it counts as still pending.
  void ping(const std::string& id, const std::string& noteId, const char* fireAt,
            std::optional<LineAnchor> anchor = std::nullopt, const char* firedAt = nullptr) {
    std::optional<std::int64_t> line;
    std::optional<std::string> hash;
    if (anchor) {
      line = anchor->line;
      hash = anchor->hash;
    }
    std::optional<Timestamp> fired;
    if (firedAt) fired = utc(firedAt);
    exec(
        "INSERT INTO note_ping (id, noteId, anchorLine, anchorHash, fireAt, firedAt, createdAt) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        id, noteId, line, hash, utc(fireAt), fired, utc("2026-01-01 00:00:00.000"));
  }
  void opened(const std::string& noteId, const char* at) {
    exec("INSERT INTO note_ui_state (noteId, lastOpenedAt) VALUES (?, ?)", noteId, utc(at));
  }
  // Stores the note with a capture source; only that makes it show up as a capture.
  Note captured(const std::string& id, const std::string& text, Timestamp date) {
    return db_.write([&](Connection& c) {
      return NoteRows::insertNote(c, id, text, date, CaptureSource::share);
    });
  }
  std::optional<FocusCandidate> candidateAt(const char* now) { return card_.candidate(utc(now)); }
  // A key starts with the kind of candidate and goes on with its id, so one string comparison
  // checks both.
  static std::string keyOf(const std::optional<FocusCandidate>& candidate) {
    return candidate ? candidate->key() : "none";
  }
  // A missing candidate fails the expectation but still yields an empty to-do, so the test runs
  // on. A candidate of another kind makes std::get throw.
  static TodoCandidate todoOf(const std::optional<FocusCandidate>& candidate) {
    EXPECT_TRUE(candidate && std::holds_alternative<TodoCandidate>(candidate->value));
    return candidate ? std::get<TodoCandidate>(candidate->value) : TodoCandidate{};
  }

  FocusCard card_;
  std::unique_ptr<icu::Calendar> calendar_;
};

TEST_F(FocusCardTest, APoolHideEmptiesTheCardUntilItEnds) {
  insert("n1", "Errands\n- [ ] milk\n");
  ping("p1", "n1", "2026-01-01 08:00:00.000");
  // The hide lasts until the next day begins in the calendar given: set at 09:30 on the first, it
  // ends at 00:00 on the second.
  card_.hidePool(utc("2026-01-01 09:30:00.000"), *calendar_);
  EXPECT_EQ(*scalar<std::string>("SELECT hiddenUntil FROM focus_hide WHERE candidateKey = 'pool'"),
            "2026-01-02 00:00:00.000");
  EXPECT_EQ(keyOf(candidateAt("2026-01-01 23:59:59.999")), "none");
  // The end is exclusive: at the stored time itself the card is back.
  EXPECT_EQ(keyOf(candidateAt("2026-01-02 00:00:00.000")), "ping:p1");
  // Asking for the candidate also deletes hides that have run out.
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM focus_hide"), 0);
}

TEST_F(FocusCardTest, DueRemindersComeFirstInDueOrderThenByIdAndHideOneByOne) {
  insert("n1", "Errands\n- [ ] milk\n");
  ping("pb", "n1", "2026-01-01 08:00:00.000");
  // Due at the same time as pb and stored after it, so only the order by id can put it first.
  ping("pa", "n1", "2026-01-01 08:00:00.000", LineAnchor::make(1, "Errands"));
  ping("p0", "n1", "2026-01-01 12:00:00.000", LineAnchor::make(2, "x\n- [ ] milk"));  // later
  const Timestamp now = utc("2026-01-01 09:00:00.000");
  EXPECT_EQ(keyOf(card_.candidate(now)), "ping:pa");
  card_.hide(*card_.candidate(now), now, *calendar_);
  EXPECT_EQ(keyOf(card_.candidate(now)), "ping:pb");
  card_.hide(*card_.candidate(now), now, *calendar_);
  // The hash covers the anchored line alone: it is made here from a text whose first line is "x",
  // yet it matches the to-do below "Errands".
  EXPECT_EQ(keyOf(card_.candidate(now)), "todo:n1:2:" + LineAnchor::make(2, "x\n- [ ] milk")->hash);
  // The hide records its note as well as its key; preparing for a lock needs that to find the
  // hides of one note.
  EXPECT_EQ(*scalar<std::string>("SELECT noteId FROM focus_hide WHERE candidateKey = 'ping:pa'"),
            "n1");
}

TEST_F(FocusCardTest, AReminderShowsItsLineUnlessTheNoteIsLocked) {
  insert("n1", "Plan\n\n- [ ] call the bank\n");
  insert("n2", "Secret\n- [ ] hidden line\n");
  ping("p1", "n1", "2026-01-01 08:00:00.000", LineAnchor::make(3, "a\nb\n- [ ] call the bank"));
  ping("p2", "n2", "2026-01-01 07:00:00.000", LineAnchor::make(2, "a\n- [ ] hidden line"));
  lock("n2");
  const auto locked = candidateAt("2026-01-01 09:00:00.000");
  ASSERT_TRUE(locked);
  // A locked note's reminder still shows the title, but neither the line nor its place in the
  // text.
  EXPECT_EQ(std::get<ReminderCandidate>(locked->value),
            (ReminderCandidate{"p2", "n2", "Secret", std::nullopt, std::nullopt, true}));

  exec("DELETE FROM note_ping WHERE id = 'p2'");
  const auto shown = candidateAt("2026-01-01 09:00:00.000");
  ASSERT_TRUE(shown);
  // The line is shown without its checkbox.
  EXPECT_EQ(std::get<ReminderCandidate>(shown->value),
            (ReminderCandidate{"p1", "n1", "Plan", "call the bank", 6, false}));
}

TEST_F(FocusCardTest, ToDosComeFromTheNoteOpenedLongestAgoAndNeverFromATemplate) {
  // This is the oldest note, so its to-do would come first if templates were not left out.
  insert("tpl", "Checklist #template\n- [ ] step one\n", at(-100));
  insert("older", "Older\n- [x] done\n- [ ] first\n- [ ] second\n", at(10));
  insert("newer", "Newer\n- [ ] other\n", at(5));
  // A note that was never opened is placed by its last change instead, so this one opening is
  // enough to put "newer" in front.
  opened("newer", "2025-01-01 00:00:00.000");
  const char* now = "2026-06-01 00:00:00.000";

  auto todo = todoOf(candidateAt(now));
  EXPECT_EQ(todo.noteId, "newer");  // opened before the other was last modified
  card_.hide(FocusCandidate{todo}, utc(now), *calendar_);

  todo = todoOf(candidateAt(now));
  EXPECT_EQ(todo.noteId, "older");
  EXPECT_EQ(todo.lineText, "first");
  EXPECT_EQ(todo.anchor.line, 3);
  card_.hide(FocusCandidate{todo}, utc(now), *calendar_);

  // Three lines pushed in above the hidden to-do: it stays hidden where it went.
  exec(
      "UPDATE note SET text = 'Older\n\n\n\n- [x] done\n- [ ] first\n- [ ] second\n' WHERE id = "
      "'older'");
  todo = todoOf(candidateAt(now));
  EXPECT_EQ(todo.lineText, "second");
  EXPECT_EQ(todo.anchor.line, 7);
  card_.hide(FocusCandidate{todo}, utc(now), *calendar_);
  EXPECT_EQ(keyOf(candidateAt(now)), "none");  // the template's to-do never shows
}

TEST_F(FocusCardTest, MalformedToDoKeysHideNothing) {
  // The id contains a colon, so a key has to be split from its end: the hash last, the line before
  // it, and whatever is left is the note id.
  insert("a:b", "Colon\n- [ ] one\n");
  const char* now = "2026-06-01 00:00:00.000";
  const std::string hash = todoOf(candidateAt(now)).anchor.hash;
  // In turn: an empty line number, one that is no number, no note id, no hash, and a key that is
  // well formed but names the note "a". None of them may hide the to-do of "a:b".
  for (const std::string& key :
       std::vector<std::string>{"todo:a:b::" + hash, "todo:a:b:x2:" + hash, "todo:2:" + hash,
                                "todo:a:b:2", "todo:a:2:" + hash}) {
    exec("DELETE FROM focus_hide");
    exec("INSERT INTO focus_hide VALUES (?, NULL, '2027-01-01 00:00:00.000')", key);
    EXPECT_EQ(todoOf(candidateAt(now)).noteId, "a:b") << key;
  }
  exec("INSERT INTO focus_hide VALUES (?, NULL, '2027-01-01 00:00:00.000')", "todo:a:b:2:" + hash);
  EXPECT_EQ(keyOf(candidateAt(now)), "none");
}

TEST_F(FocusCardTest, ACaptureShowsUntilItsNoteIsOpened) {
  captured("c2", "Second capture\n", at(20));
  // Stored second but captured earlier, so it is offered first.
  captured("c1", "First capture\n", at(10));
  const Timestamp now = at(100);
  auto candidate = card_.candidate(now);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(std::get<NoteCandidate>(candidate->value), (NoteCandidate{"c1", "First capture"}));
  // Opening records a time for the note, after which it no longer counts as an unseen capture.
  card_.markOpened(*candidate, now);
  EXPECT_EQ(keyOf(card_.candidate(now)), "note:c2");
}

TEST_F(FocusCardTest, OpeningAReminderEndsIt) {
  insert("n1", "Note\n");
  ping("p1", "n1", "2026-01-01 08:00:00.000");
  const Timestamp now = utc("2026-01-01 09:00:00.000");
  card_.markOpened(*card_.candidate(now), now);
  // The reminder is deleted, not just marked as fired, so it cannot come back at a later time.
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM note_ping"), 0);
  EXPECT_TRUE(store_.lastOpenedAt("n1"));
}

TEST_F(FocusCardTest, CheckingAToDoOffAndUndoingIt) {
  insert("n1", "List\n- [ ] milk\n- [ ] eggs\n");
  const Timestamp now = at(50);
  const TodoCandidate todo = todoOf(card_.candidate(now));
  // The result holds the whole text before and after the change. An undo needs both: one to put
  // back, the other to see that nothing else has changed since.
  const TodoToggle toggle = card_.toggleTodo(todo, now);
  EXPECT_EQ(toggle,
            (TodoToggle{"n1", "List\n- [ ] milk\n- [ ] eggs\n", "List\n- [x] milk\n- [ ] eggs\n"}));
  EXPECT_EQ(text("n1"), toggle.after);
  // The note's count of open to-dos is kept in step with the text: two before, one now.
  EXPECT_EQ(*scalar<std::int64_t>("SELECT openTodos FROM note_stats WHERE noteId = 'n1'"), 1);
  EXPECT_TRUE(card_.undoToggle(toggle, now));
  EXPECT_EQ(text("n1"), toggle.before);

  // Edited after the toggle: the undo leaves the text alone.
  const TodoToggle again = card_.toggleTodo(todo, now);
  exec("UPDATE note SET text = text || 'more\n' WHERE id = 'n1'");
  // The stored text is no longer the toggle's result, so putting the old text back would lose the
  // added line.
  EXPECT_FALSE(card_.undoToggle(again, now));
  EXPECT_EQ(text("n1"), again.after + "more\n");
}

TEST_F(FocusCardTest, CheckingOffRefusesWhatCannotBeChecked) {
  using K = FocusCardError::Kind;
  const std::string original = "List\n- [ ] milk\n";
  // Each case sets just one of the two errors: the card's own for a note that is there but not fit
  // for it, the store's for a locked or missing one.
  const struct {
    const char* name;
    const char* arrange;
    std::optional<K> focusError;
    std::optional<StoreError::Kind> storeError;
  } cases[] = {
      {"read-only", "UPDATE note SET isReadOnly = 1", K::readOnly, std::nullopt},
      {"archived", "UPDATE note SET location = 'archive'", K::notInNotes, std::nullopt},
      {"deleted", "UPDATE note SET deletedAt = '2026-01-01 00:00:00.000'", K::notInNotes,
       std::nullopt},
      {"line edited", "UPDATE note SET text = 'List\n- [ ] butter\n'", K::todoGone, std::nullopt},
      {"already done", "UPDATE note SET text = 'List\n- [x] milk\n'", K::todoGone, std::nullopt},
      {"locked", "UPDATE note SET isLocked = 1", std::nullopt, StoreError::Kind::noteLocked},
      {"gone", "DELETE FROM note", std::nullopt, StoreError::Kind::noteNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM note");
    insert("n1", original);
    // Taken before the note is changed, so the candidate is out of date by the time it is toggled.
    // The refusal must come from a fresh check in toggleTodo, not from the choice of candidate.
    const TodoCandidate todo = todoOf(card_.candidate(at(1)));
    exec(c.arrange);
    if (c.focusError) {
      auto error = errorOf<FocusCardError>([&] { card_.toggleTodo(todo, at(2)); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), *c.focusError);
      EXPECT_EQ(error->noteId(), "n1");
    } else {
      auto error = errorOf<StoreError>([&] { card_.toggleTodo(todo, at(2)); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), *c.storeError);
    }
  }
}

TEST_F(FocusCardTest, AWriteOverAMovedRevisionIsAConflict) {
  insert("n1", "List\n- [ ] milk\n");
  const TodoCandidate todo = todoOf(card_.candidate(at(1)));
  const std::int64_t before = revision("n1");
  // Another writer moves the note on just as the toggle writes.
  exec(
      "CREATE TRIGGER moved BEFORE UPDATE OF text ON note BEGIN "
      "UPDATE note SET revision = revision + 5 WHERE id = OLD.id; SELECT RAISE(IGNORE); END");
  auto error = errorOf<StoreError>([&] { card_.toggleTodo(todo, at(2)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), StoreError::Kind::revisionConflict);
  exec("DROP TRIGGER moved");
  // Nothing of the failed write stays.
  EXPECT_EQ(revision("n1"), before);
  EXPECT_EQ(text("n1"), "List\n- [ ] milk\n");
}

TEST_F(FocusCardTest, PreparingForALockKeepsOneReminderOnTheWholeNote) {
  // Reminders that have not fired take precedence, the earliest of them first: p2 at 11:00 beats
  // p1 at 12:00, and p0 is passed over as fired. When all have fired, the earliest one stays.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> pings;  // fireAt, firedAt
    std::string kept;
  } cases[] = {
      {"both fired",
       {{"2026-01-01 09:00:00.000", "2026-01-01 09:00:01.000"},
        {"2026-01-01 10:00:00.000", "2026-01-01 10:00:01.000"}},
       "p0"},
      {"first pending one",
       {{"2026-01-01 10:00:00.000", "2026-01-01 10:00:01.000"},
        {"2026-01-01 12:00:00.000", nullptr},
        {"2026-01-01 11:00:00.000", nullptr}},
       "p2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM note");
    insert("n1", "Plan\n- [ ] a\n- [ ] b\n");
    insert("n2", "Other\n");
    for (std::size_t i = 0; i < c.pings.size(); ++i)
      ping("p" + std::to_string(i), "n1", c.pings[i].first,
           LineAnchor::make(static_cast<std::int64_t>(i) + 1, "Plan\n- [ ] a\n- [ ] b"),
           c.pings[i].second);
    // A reminder, a hide and a ledger row of another note go in as well; none of them may change.
    ping("q", "n2", "2026-01-01 09:00:00.000", LineAnchor::make(1, "Other"));
    exec(
        "INSERT INTO focus_hide VALUES ('todo:n1:2:x', 'n1', '2027-01-01 00:00:00.000'), "
        "('ping:q', 'n2', '2027-01-01 00:00:00.000')");
    exec(
        "INSERT INTO notification_ledger VALUES ('r1', 'reminder', 'p0', 'n1', 'h1', "
        "'2026-01-01 00:00:00.000'), ('r2', 'reminder', 'q', 'n2', 'h2', "
        "'2026-01-01 00:00:00.000')");

    // Works on the connection it is given, so the preparation joins the caller's transaction and
    // is undone with it if the lock fails.
    db_.write([](Connection& c) { FocusCard::prepareForLock("n1", c); });
    // The inner query fixes the order of the joined rows. A dash stands for no line: the kept
    // reminder has lost its anchor and now belongs to the whole note.
    EXPECT_EQ(*scalar<std::string>("SELECT group_concat(id || ':' || ifnull(anchorLine, '-'), ' ') "
                                   "FROM (SELECT * FROM note_ping ORDER BY id)"),
              c.kept + ":- q:1");
    EXPECT_EQ(*scalar<std::string>("SELECT group_concat(candidateKey) FROM focus_hide"), "ping:q");
    // The ledger row of the note stays but loses its content hash, even where its reminder p0 is
    // among those deleted.
    EXPECT_EQ(*scalar<std::string>("SELECT group_concat(identifier || '=' || ifnull(contentHash, "
                                   "'NULL'), ' ') FROM (SELECT * FROM notification_ledger "
                                   "ORDER BY identifier)"),
              "r1=NULL r2=h2");
    // The next case inserts the same identifiers again.
    exec("DELETE FROM notification_ledger");
  }
}

TEST_F(FocusCardTest, HidingACandidateWhoseNoteIsGoneKeepsNoNote) {
  // This candidate's note has no row. Hiding it must still succeed, so the key is stored with a
  // NULL note instead of an id that leads nowhere.
  const FocusCandidate gone{NoteCandidate{"missing", "Gone"}};
  card_.hide(gone, at(0), *calendar_);
  EXPECT_EQ(*scalar<bool>("SELECT noteId IS NULL FROM focus_hide WHERE candidateKey = "
                          "'note:missing'"),
            true);
}

}  // namespace
}  // namespace kivo::test
