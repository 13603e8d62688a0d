/*
 * Picks the one item the next-up card shows and carries out what can be done with it: hiding,
 * checking off, undoing, opening, and clean-up when its note is locked. selectCandidate reads the
 * hide keys in force once, then tries reminders, to-dos and captures in that order and stops at
 * the first hit. Hiding works through text keys: FocusCandidate::key builds them, writeHide stores
 * them, and the three candidate functions skip what they match, so the key formats must agree in
 * all these places. Text changes run inside one store write and check the note afresh there.
 */
#include "focus/focus_card.h"

#include <charconv>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "capture/focus_clock.h"
#include "capture/todo_lines.h"
#include "db/note.h"
#include "db/store_error.h"
#include "focus/capture_lock_guard.h"
#include "readside/templates.h"
#include "reminders/ping.h"
#include "store/note_rows.h"

namespace kivo {
namespace {

// This test and the two below split the rows exactly at the given time: a hide that ends at that
// very moment is no longer in force and may be deleted.
constexpr const char* kHiddenKeysSQL = "SELECT candidateKey FROM focus_hide WHERE hiddenUntil > ?";
constexpr const char* kAnyExpiredSQL =
    "SELECT EXISTS(SELECT 1 FROM focus_hide WHERE hiddenUntil <= ?)";
constexpr const char* kDeleteExpiredSQL = "DELETE FROM focus_hide WHERE hiddenUntil <= ?";
// Whether a ping has fired plays no part, so a due reminder stays until it is deleted or hidden.
// The CASE returns the note's text only when there is an anchor to look up and the note is not
// locked.
constexpr const char* kRemindersSQL =
    "SELECT p.id, p.noteId, p.anchorLine, p.anchorHash, n.title, n.isLocked,\n"
    "       CASE WHEN p.anchorLine IS NULL OR n.isLocked THEN NULL ELSE n.text END AS text\n"
    "FROM note_ping p JOIN note n ON n.id = p.noteId\n"
    "WHERE p.fireAt <= ? AND n.location = 'notes' AND n.deletedAt IS NULL\n"
    "ORDER BY p.fireAt, p.id";
constexpr const char* kTodoNotesHead =
    "SELECT n.id, n.title, n.isReadOnly\n"
    "FROM note n\n"
    "JOIN note_stats s ON s.noteId = n.id\n"
    "LEFT JOIN note_ui_state u ON u.noteId = n.id\n"
    "WHERE n.location = 'notes' AND NOT n.isLocked AND n.deletedAt IS NULL AND s.openTodos > 0\n"
    "  AND NOT ";
// A note without an opening time is ranked by its modification time: one never opened but modified
// on Tuesday comes after one last opened on Monday.
constexpr const char* kTodoNotesTail = "\nORDER BY COALESCE(u.lastOpenedAt, n.modifiedAt), n.id";
constexpr const char* kNoteTextSQL = "SELECT text FROM note WHERE id = ?";
// The LEFT JOIN keeps notes that have no note_ui_state row; their lastOpenedAt is then NULL, which
// counts as never opened. The oldest capture comes first.
constexpr const char* kCapturesSQL =
    "SELECT n.id, n.title\n"
    "FROM note n LEFT JOIN note_ui_state u ON u.noteId = n.id\n"
    "WHERE n.captureSource IS NOT NULL AND u.lastOpenedAt IS NULL\n"
    "  AND NOT n.isLocked AND n.location = 'notes' AND n.deletedAt IS NULL\n"
    "ORDER BY n.createdAt, n.id";
constexpr const char* kNoteExistsSQL = "SELECT EXISTS(SELECT 1 FROM note WHERE id = ?)";
// There is one row per key, so hiding the same item again replaces its note and end time instead
// of failing.
constexpr const char* kHideSQL =
    "INSERT INTO focus_hide(candidateKey, noteId, hiddenUntil) VALUES(?, ?, ?)\n"
    "ON CONFLICT(candidateKey) DO UPDATE SET noteId = excluded.noteId, hiddenUntil = "
    "excluded.hiddenUntil";

std::string titleOrUntitled(std::string title) { return title.empty() ? "Untitled" : title; }

// Line and hash stand last so that hiddenTodos can split from the right, whatever the note id
// contains.
std::string todoKey(const std::string& noteId, const LineAnchor& anchor) {
  return "todo:" + noteId + ":" + std::to_string(anchor.line) + ":" + anchor.hash;
}

std::set<std::string> hiddenKeys(Connection& connection, Timestamp now) {
  std::set<std::string> keys;
  auto s = connection.prepare(kHiddenKeysSQL);
  s.bindAll(now);
  while (s.step()) keys.insert(s.columnText(0));
  return keys;
}

// The hidden to-dos by note: "todo:" keys split at every ":", the last part the hash, the one
// before it the line, the rest (colons and all) the note. Malformed keys hide nothing.
std::map<std::string, std::vector<LineAnchor>> hiddenTodos(const std::set<std::string>& keys) {
  std::map<std::string, std::vector<LineAnchor>> hidden;
  constexpr std::string_view prefix = "todo:";
  for (const std::string& key : keys) {
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view rest = std::string_view(key).substr(prefix.size());
    const std::size_t hashColon = rest.rfind(':');
    // A colon at position 0 leaves no room for a line, and subtracting 1 from it below would wrap
    // round and search the whole text again.
    if (hashColon == std::string_view::npos || hashColon == 0) continue;
    const std::size_t lineColon = rest.rfind(':', hashColon - 1);
    if (lineColon == std::string_view::npos) continue;
    const std::string_view lineText = rest.substr(lineColon + 1, hashColon - lineColon - 1);
    std::int64_t line = 0;
    if (lineText.empty()) continue;
    const auto [end, error] =
        std::from_chars(lineText.data(), lineText.data() + lineText.size(), line);
    // The end is compared too, because from_chars stops quietly at the first character that is not
    // a digit: "12x" would otherwise pass as 12.
    if (error != std::errc() || end != lineText.data() + lineText.size()) continue;
    hidden[std::string(rest.substr(0, lineColon))].push_back(
        LineAnchor{line, std::string(rest.substr(hashColon + 1))});
  }
  return hidden;
}

// Takes the first due ping that is not hidden. An anchor that does not resolve costs only the line
// text and the caret offset; the reminder itself is still returned.
std::optional<ReminderCandidate> reminderCandidate(Connection& connection, Timestamp now,
                                                   const std::set<std::string>& hidden) {
  auto s = connection.prepare(kRemindersSQL);
  s.bindAll(now);
  while (s.step()) {
    ReminderCandidate candidate;
    candidate.pingId = s.columnText(0);
    if (hidden.contains("ping:" + candidate.pingId)) continue;
    candidate.noteId = s.columnText(1);
    candidate.title = titleOrUntitled(s.columnText(4));
    candidate.isLocked = s.columnBool(5);
    // For a locked note the title is still filled in, so whoever shows the candidate has to look
    // at isLocked.
    if (!candidate.isLocked && !s.isNull(2) && !s.isNull(3) && !s.isNull(6)) {
      const std::string text = s.columnText(6);
      const LineAnchor anchor{s.columnInt64(2), s.columnText(3)};
      if (auto line = LineAnchor::resolve(anchor, text)) {
        candidate.caretOffset = LineAnchor::lineStartOffset(*line, text);
        std::string shown = lineDisplayText(LineAnchor::lineText(*line, text).value_or(""));
        if (!shown.empty()) candidate.lineText = std::move(shown);
      }
    }
    return candidate;
  }
  return std::nullopt;
}

// Walks the notes in the card's order and returns the first open to-do that is not hidden. A note
// whose open to-dos are all hidden is passed over for the next one. Each text is fetched
// separately, so notes after the hit are never loaded.
std::optional<TodoCandidate> todoCandidate(Connection& connection,
                                           const std::set<std::string>& keys) {
  const auto hidden = hiddenTodos(keys);
  const auto [sql, arguments] = FocusCard::todoNotesQuery();
  auto s = connection.prepare(sql);
  s.bindValues(arguments);
  while (s.step()) {
    const std::string noteId = s.columnText(0);
    const auto text = connection.selectOne<std::string>(kNoteTextSQL, noteId);
    if (!text) continue;
    std::set<std::int64_t> hiddenLines;
    if (auto found = hidden.find(noteId); found != hidden.end())
      for (const auto& anchor : found->second)
        if (auto line = LineAnchor::resolve(anchor, *text)) hiddenLines.insert(*line);
    for (const TodoLine& todo : TodoLines::scan(*text)) {
      if (todo.isDone || hiddenLines.contains(todo.line)) continue;
      auto anchor = LineAnchor::make(todo.line, *text);
      auto offset = LineAnchor::lineStartOffset(todo.line, *text);
      if (!anchor || !offset) continue;
      return TodoCandidate{noteId,  titleOrUntitled(s.columnText(1)),
                           *anchor, lineDisplayText(todo.text),
                           *offset, s.columnBool(2)};
    }
  }
  return std::nullopt;
}

std::optional<NoteCandidate> captureCandidate(Connection& connection,
                                              const std::set<std::string>& hidden) {
  auto s = connection.prepare(kCapturesSQL);
  while (s.step()) {
    std::string noteId = s.columnText(0);
    if (hidden.contains("note:" + noteId)) continue;
    return NoteCandidate{std::move(noteId), titleOrUntitled(s.columnText(1))};
  }
  return std::nullopt;
}

// The key is stored even when the note no longer exists; the note column is then NULL. The
// existence check and the insert share one write. forgetTextForLock finds hides through the note
// column, so it does not reach rows without one.
void writeHide(const NoteStore& store, const std::string& key,
               const std::optional<std::string>& noteId, Timestamp until) {
  store.db().write([&](Connection& connection) {
    std::optional<std::string> kept;
    if (noteId && connection.selectOne<bool>(kNoteExistsSQL, *noteId).value_or(false))
      kept = noteId;
    connection.execute(kHideSQL, key, kept, roundToMilliseconds(until));
  });
}

const char* errorMessage(FocusCardError::Kind kind) {
  switch (kind) {
    case FocusCardError::Kind::readOnly:
      return "The note is read-only, so its to-do cannot be checked off.";
    case FocusCardError::Kind::todoGone:
      return "The to-do is no longer open in its note.";
    case FocusCardError::Kind::notInNotes:
      return "The note is no longer among your notes.";
  }
  return "";
}

}  // namespace

FocusCardError::FocusCardError(Kind kind, std::string noteId)
    : Error(errorMessage(kind)), kind_(kind), noteId_(std::move(noteId)) {}

// These strings are stored in focus_hide and matched again by the candidate functions. Changing a
// format makes existing hides stop matching.
std::string FocusCandidate::key() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ReminderCandidate>) return "ping:" + c.pingId;
        if constexpr (std::is_same_v<T, TodoCandidate>) return todoKey(c.noteId, c.anchor);
        if constexpr (std::is_same_v<T, NoteCandidate>) return "note:" + c.noteId;
      },
      value);
}

const std::string& FocusCandidate::noteId() const {
  // The explicit reference return type is needed: without it the lambda would return a copy, and
  // the caller would get a reference to a destroyed string.
  return std::visit([](const auto& c) -> const std::string& { return c.noteId; }, value);
}

// Pruning only clears out old rows. The selection compares hiddenUntil itself and would give the
// same answer without it.
std::optional<FocusCandidate> FocusCard::candidate(Timestamp now) const {
  now = roundToMilliseconds(now);
  pruneExpiredHides(now);
  return store_.db().read([&](Connection& connection) { return selectCandidate(connection, now); });
}

// Works for a future time as well: hides that will have ended by then are ignored although their
// rows still exist, which CardPublication::build relies on. The pool key hides all three kinds at
// once, so it is tested before any other query runs.
std::optional<FocusCandidate> FocusCard::selectCandidate(Connection& connection, Timestamp now) {
  const auto hidden = hiddenKeys(connection, now);
  if (hidden.contains(std::string(FocusCandidate::poolKey))) return std::nullopt;
  if (auto reminder = reminderCandidate(connection, now, hidden)) return FocusCandidate{*reminder};
  if (auto todo = todoCandidate(connection, hidden)) return FocusCandidate{*todo};
  if (auto capture = captureCandidate(connection, hidden)) return FocusCandidate{*capture};
  return std::nullopt;
}

// The arguments belong to the placeholders in the condition, so the two must be passed on together
// and in the same order.
std::pair<std::string, std::vector<DatabaseValue>> FocusCard::todoNotesQuery() {
  auto [condition, arguments] = Templates::sqlCondition("n");
  return {kTodoNotesHead + condition + kTodoNotesTail, std::move(arguments)};
}

// The check in a read comes first so that a call with nothing to delete needs no write. The DELETE
// repeats the condition and does not depend on what the read saw.
void FocusCard::pruneExpiredHides(Timestamp now) const {
  now = roundToMilliseconds(now);
  const bool expired = store_.db().read([&](Connection& connection) {
    return connection.selectOne<bool>(kAnyExpiredSQL, now).value_or(false);
  });
  if (!expired) return;
  store_.db().write([&](Connection& connection) { connection.execute(kDeleteExpiredSQL, now); });
}

// The end is the start of the next day in the given calendar: an item hidden at 14:00 or at 23:59
// returns at the same moment.
void FocusCard::hide(const FocusCandidate& candidate, Timestamp now,
                     const icu::Calendar& calendar) const {
  writeHide(store_, candidate.key(), candidate.noteId(), FocusClock::startOfNextDay(now, calendar));
}

void FocusCard::hidePool(Timestamp now, const icu::Calendar& calendar) const {
  writeHide(store_, std::string(FocusCandidate::poolKey), std::nullopt,
            FocusClock::startOfNextDay(now, calendar));
}

// The candidate may be out of date, so state, anchor and to-do are all examined again inside the
// write. The order of the checks decides which error a caller sees: a locked note in the trash
// reports noteLocked. Each of these checks comes before writeText, so a refusal has changed
// nothing.
TodoToggle FocusCard::toggleTodo(const TodoCandidate& candidate, Timestamp now) const {
  return store_.write([&](Connection& connection) {
    const std::string& id = candidate.noteId;
    auto note = Note::fetchOne(connection, id);
    if (!note) throw StoreError::noteNotFound(id);
    if (note->isLocked) throw StoreError::noteLocked(id);
    if (note->deletedAt || note->location != NoteLocation::notes)
      throw FocusCardError(FocusCardError::Kind::notInNotes, id);
    if (note->isReadOnly) throw FocusCardError(FocusCardError::Kind::readOnly, id);
    std::optional<std::string> toggled;
    if (auto line = LineAnchor::resolve(candidate.anchor, note->text)) {
      // The line must still be an open to-do, since toggling one that is already done would open
      // it again.
      for (const TodoLine& todo : TodoLines::scan(note->text))
        if (todo.line == *line && !todo.isDone) toggled = TodoLines::toggle(note->text, *line);
    }
    if (!toggled) throw FocusCardError(FocusCardError::Kind::todoGone, id);
    const Note written = NoteRows::writeText(connection, id, *toggled, note->revision, now, false);
    // Keeps the text returned by the write and not the one passed in, because undoToggle compares
    // it exactly with what the note holds.
    return TodoToggle{id, note->text, written.text};
  });
}

// Puts back the whole earlier text, so it must not run over later edits. If the toggle left "B"
// and the note now holds "B" plus another line, the comparison fails and the new line stays.
bool FocusCard::undoToggle(const TodoToggle& toggle, Timestamp now) const {
  return store_.write([&](Connection& connection) {
    auto note = Note::fetchOne(connection, toggle.noteId);
    if (!note || note->deletedAt || note->location != NoteLocation::notes || note->isLocked ||
        note->isReadOnly || note->text != toggle.after)
      return false;
    NoteRows::writeText(connection, toggle.noteId, toggle.before, note->revision, now, false);
    return true;
  });
}

// Deleting the ping is what ends the reminder, as kRemindersSQL would keep returning it. The other
// two kinds have no ping, and only the opening is recorded for them.
void FocusCard::markOpened(const FocusCandidate& candidate, Timestamp now) const {
  if (const auto* reminder = std::get_if<ReminderCandidate>(&candidate.value))
    Ping::deletePing(reminder->pingId, store_);
  store_.recordNoteOpened(candidate.noteId(), now);
}

void FocusCard::prepareForLock(const std::string& noteId, Connection& connection) {
  CaptureLockGuard::noteWillLock(noteId);
  forgetTextForLock(noteId, connection);
}

void FocusCard::forgetTextForLock(const std::string& noteId, Connection& connection) {
  connection.execute("UPDATE notification_ledger SET contentHash = NULL WHERE noteId = ?", noteId);
  // To-do keys contain the hash of a line, so the note's hides have to go along with its text.
  connection.execute("DELETE FROM focus_hide WHERE noteId = ?", noteId);
  // The comparison yields 0 for pending pings and 1 for fired ones, so pending ones sort first.
  // With one fired at 9:00 and two pending for 18:00 and 12:00, the 12:00 ping is kept. It has to
  // be chosen before the others are deleted.
  auto kept = connection.selectOne<std::string>(
      "SELECT id FROM note_ping WHERE noteId = ? ORDER BY firedAt IS NOT NULL, fireAt, id LIMIT 1",
      noteId);
  if (!kept) return;
  connection.execute("DELETE FROM note_ping WHERE noteId = ? AND id != ?", noteId, *kept);
  // Without its anchor the remaining ping refers to the whole note and holds no line number or
  // hash of the text.
  connection.execute("UPDATE note_ping SET anchorLine = NULL, anchorHash = NULL WHERE id = ?",
                     *kept);
}

}  // namespace kivo
