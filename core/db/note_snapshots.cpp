#include "db/note_snapshots.h"

#include "foundation/log.h"

namespace kivo {

void NoteSnapshots::repair(Connection& connection) {
  Log log("store");
  struct Form {
    const char* count;
    const char* remove;
    const char* message;
  };
  static constexpr Form kForms[] = {
      {"SELECT s.noteId, COUNT(*) FROM note_snapshot s JOIN note n ON n.id = s.noteId "
       "WHERE n.isLocked = 1 AND s.text IS NOT NULL GROUP BY s.noteId ORDER BY s.noteId",
       "DELETE FROM note_snapshot WHERE text IS NOT NULL "
       "AND noteId IN (SELECT id FROM note WHERE isLocked = 1)",
       " plaintext snapshot(s) of a locked note removed"},
      {"SELECT s.noteId, COUNT(*) FROM note_snapshot s JOIN note n ON n.id = s.noteId "
       "WHERE n.isLocked = 0 AND s.sealedText IS NOT NULL GROUP BY s.noteId ORDER BY s.noteId",
       "DELETE FROM note_snapshot WHERE sealedText IS NOT NULL "
       "AND noteId IN (SELECT id FROM note WHERE isLocked = 0)",
       " sealed snapshot(s) of an unlocked note removed"},
  };
  for (const auto& form : kForms) {
    std::vector<std::pair<std::string, std::int64_t>> affected;
    {
      auto statement = connection.prepare(form.count);
      while (statement.step())
        affected.emplace_back(statement.columnText(0), statement.columnInt64(1));
    }
    if (affected.empty()) continue;
    connection.execute(form.remove);
    for (const auto& [noteId, count] : affected)
      log.notice("note " + noteId + ": " + std::to_string(count) + form.message);
  }
}

}  // namespace kivo
