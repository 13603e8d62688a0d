#include "automation/service/note_selector.h"

#include "automation/base/automation_error.h"
#include "store/title_lookup.h"

namespace kivo {

namespace {

// The importer records Bear's identifiers under this source.
constexpr const char* kBearSource = "bear";

std::optional<Note> firstNote(Connection& connection, const char* sql,
                              const std::vector<DatabaseValue>& arguments) {
  std::vector<Note> notes = Note::fetchAll(connection, sql, arguments);
  if (notes.empty()) return std::nullopt;
  return std::move(notes.front());
}

Note resolveUnmapped(const NoteSelector& selector, const NoteScope& scope, Connection& connection) {
  if (selector.kind == NoteSelector::Kind::title) {
    const auto [condition, arguments] = scope.sqlCondition("n");
    const auto id = TitleLookup::noteIdByTitle(selector.text, condition, arguments, connection);
    std::optional<Note> note = id ? NoteSelector::fetchNote(connection, *id) : std::nullopt;
    if (!note)
      throw AutomationError(ErrorCode::noteNotFound,
                            "No active note has the title " + selector.text +
                                ". Trashed and archived notes can only be named by ID.");
    return *note;
  }
  std::optional<Note> note = NoteSelector::lookupId(selector.text, connection);
  if (!note) throw AutomationError(ErrorCode::noteNotFound, "Note not found: " + selector.text);
  if (!scope.containsNote(note->id, connection))
    throw AutomationError(ErrorCode::outOfScope,
                          "Note is outside this server's scope: " + note->id);
  return *note;
}

}  // namespace

NoteSelector NoteSelector::from(const std::optional<std::string>& id,
                                const std::optional<std::string>& title) {
  if (id && title) throw AutomationError(ErrorCode::usage, "Provide note ID or title, not both");
  if (id) return NoteSelector::id(*id);
  if (title) return NoteSelector::title(*title);
  throw AutomationError(ErrorCode::usage, "Note ID or title is required");
}

std::optional<Note> NoteSelector::lookupId(const std::string& text, Connection& connection) {
  if (auto note = firstNote(
          connection, "SELECT n.* FROM note n WHERE n.id = ? AND n.deletedAt IS NULL", {text}))
    return note;
  if (auto note = firstNote(
          connection,
          "SELECT n.* FROM note n JOIN external_ref r ON r.noteId = n.id\n"
          "WHERE r.source = ? AND r.externalId = ? AND n.deletedAt IS NULL ORDER BY n.id LIMIT 1",
          {std::string(kBearSource), text}))
    return note;
  if (auto note = firstNote(connection,
                            "SELECT n.* FROM note n WHERE lower(n.id) = lower(?) AND n.deletedAt "
                            "IS NULL ORDER BY n.id LIMIT 1",
                            {text}))
    return note;
  return firstNote(connection,
                   "SELECT n.* FROM note n JOIN external_ref r ON r.noteId = n.id\n"
                   "WHERE r.source = ? AND lower(r.externalId) = lower(?) AND n.deletedAt IS NULL "
                   "ORDER BY n.id LIMIT 1",
                   {std::string(kBearSource), text});
}

std::optional<Note> NoteSelector::fetchNote(Connection& connection, const std::string& id) {
  return Note::fetchOne(connection, id);
}

Note NoteSelector::resolve(const NoteSelector& selector, const NoteScope& scope,
                           Connection& connection) {
  try {
    return resolveUnmapped(selector, scope, connection);
  } catch (...) {
    throw AutomationError::fromReadError(std::current_exception());
  }
}

}  // namespace kivo
