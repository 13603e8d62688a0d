#include "store/note_editor_state.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "editor/editor_decoding_error.h"
#include "store/note_store.h"

namespace kivo {

namespace {

constexpr const char* kEditorStateSQL =
    "SELECT selection, scrollTop FROM note_ui_state WHERE noteId = ?";
constexpr const char* kSaveSelectionSQL =
    "INSERT INTO note_ui_state (noteId, selection, scrollTop) VALUES (?, ?, ?)\n"
    "ON CONFLICT(noteId) DO UPDATE SET selection = COALESCE(excluded.selection, selection),\n"
    "    scrollTop = COALESCE(excluded.scrollTop, scrollTop)";
constexpr const char* kSetReadOnlySQL =
    "UPDATE note SET isReadOnly = ?, revision = revision + 1 WHERE id = ? AND isReadOnly != ?";
constexpr const char* kFoldStateSQL =
    "SELECT s.foldState FROM note_ui_state s JOIN note n ON n.id = s.noteId\n"
    "WHERE s.noteId = ? AND n.isLocked = 0";
constexpr const char* kIsLockedSQL = "SELECT isLocked FROM note WHERE id = ?";
constexpr const char* kDeleteEditorStateSQL = "DELETE FROM note_ui_state WHERE noteId = ?";
constexpr const char* kSaveFoldsSQL =
    "INSERT INTO note_ui_state (noteId, foldState) VALUES (?, ?)\n"
    "ON CONFLICT(noteId) DO UPDATE SET foldState = excluded.foldState";

}  // namespace

NoteEditorState NoteEditorStates::editorState(const NoteStore& store, const std::string& noteId) {
  auto row = store.db().read([&](Connection& connection) {
    std::optional<std::pair<std::optional<std::string>, DatabaseValue>> cells;
    auto statement = connection.prepare(kEditorStateSQL);
    statement.bindAll(noteId);
    if (statement.step()) {
      cells.emplace(statement.column<std::optional<std::string>>(0), statement.columnValue(1));
    }
    return cells;
  });
  NoteEditorState state;
  if (!row) return state;
  if (row->first) {
    auto json = nlohmann::json::parse(*row->first, nullptr, false);
    if (json.is_discarded()) {
      throw EditorDecodingError(EditorDecodingError::Kind::dataCorrupted, "selection",
                                "stored selection is not JSON");
    }
    state.selection = selectionRangeFromJson(json);
  }
  // Only a number is an offset; the store never writes anything else into the cell.
  if (auto real = std::get_if<double>(&row->second)) {
    state.scrollTop = *real;
  } else if (auto integer = std::get_if<std::int64_t>(&row->second)) {
    state.scrollTop = static_cast<double>(*integer);
  }
  return state;
}

void NoteEditorStates::saveSelection(const NoteStore& store, const std::string& noteId,
                                     const std::optional<SelectionRange>& selection,
                                     std::optional<double> scrollTop) {
  if (noteId.empty()) return;
  if (scrollTop && (!std::isfinite(*scrollTop) || *scrollTop < 0)) return;
  std::optional<std::string> selectionText;
  if (selection) selectionText = toJson(*selection).dump();
  store.db().write([&](Connection& connection) {
    auto note = Note::fetchOne(connection, noteId);
    if (!note || note->deletedAt || note->isLocked) return;
    connection.execute(kSaveSelectionSQL, noteId, selectionText, scrollTop);
  });
}

void NoteStore::setReadOnly(const std::string& noteId, bool readOnly) const {
  write([&](Connection& connection) {
    auto note = Note::fetchOne(connection, noteId);
    if (!note || note->deletedAt) throw StoreError::noteNotFound(noteId);
    connection.execute(kSetReadOnlySQL, readOnly, noteId, readOnly);
  });
}

std::vector<FoldEntry> NoteEditorStates::foldState(const NoteStore& store,
                                                   const std::string& noteId) {
  auto text = store.db().read([&](Connection& connection) {
    return connection.selectOne<std::string>(kFoldStateSQL, noteId);
  });
  if (!text) return {};
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded()) return {};
  try {
    return LenientFolds::fromJson(json).entries;
  } catch (const EditorDecodingError&) {
    return {};
  }
}

void NoteEditorStates::saveEditorState(const NoteStore& store, const std::string& noteId,
                                       const std::vector<FoldEntry>& folds) {
  auto kept = std::min(folds.size(), LenientFolds::maxEntries);
  auto list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < kept; ++i) list.push_back(toJson(folds[i]));
  std::string text = list.dump();
  store.db().write([&](Connection& connection) {
    auto locked = connection.selectOne<bool>(kIsLockedSQL, noteId);
    if (!locked) return;
    if (*locked) {
      connection.execute(kDeleteEditorStateSQL, noteId);
    } else {
      connection.execute(kSaveFoldsSQL, noteId, text);
    }
  });
}

}  // namespace kivo
