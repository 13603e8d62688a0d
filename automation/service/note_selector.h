#pragma once

#include <optional>
#include <string>

#include "automation/service/note_scope.h"
#include "db/connection.h"
#include "db/note.h"

namespace kivo {

// Names one note by identifier (or the Bear identifier of an imported note) or by title.
struct NoteSelector {
  enum class Kind { id, title };
  Kind kind = Kind::id;
  std::string text;

  bool operator==(const NoteSelector&) const = default;

  static NoteSelector id(std::string text) { return {Kind::id, std::move(text)}; }
  static NoteSelector title(std::string text) { return {Kind::title, std::move(text)}; }
  // Exactly one of the two must be present (an empty text counts as present); throws usage.
  static NoteSelector from(const std::optional<std::string>& id,
                           const std::optional<std::string>& title);

  // The selected note within the scope; every failure is an AutomationError. Titles reach only
  // active notes; identifiers reach every location but never deleted rows.
  static Note resolve(const NoteSelector& selector, const NoteScope& scope, Connection& connection);
  // Exact id, exact Bear id, id ignoring ASCII case, Bear id ignoring ASCII case.
  static std::optional<Note> lookupId(const std::string& text, Connection& connection);
  // The row with this primary key, deleted or not.
  static std::optional<Note> fetchNote(Connection& connection, const std::string& id);
};

}  // namespace kivo
