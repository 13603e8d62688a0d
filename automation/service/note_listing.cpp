#include "automation/service/note_listing.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "search/search_compiler.h"

namespace kivo {

namespace {

std::vector<std::string> textColumn(Connection& connection, const std::string& sql,
                                    const std::vector<DatabaseValue>& arguments) {
  auto statement = connection.prepare(sql);
  statement.bindValues(arguments);
  std::vector<std::string> texts;
  while (statement.step()) texts.push_back(statement.columnText(0));
  return texts;
}

}  // namespace

NoteFilter::NoteFilter(LocationFilter location) {
  terms_.emplace_back("n.deletedAt IS NULL");
  NoteRecord::locationCondition(location, terms_);
}

void NoteFilter::add(std::string term, std::vector<DatabaseValue> values) {
  terms_.push_back(std::move(term));
  arguments_.insert(arguments_.end(), std::make_move_iterator(values.begin()),
                    std::make_move_iterator(values.end()));
}

void NoteFilter::addTag(const std::optional<std::string>& text) {
  // The note-to-tag rows hold every ancestor of a carried tag, so nested tags count too.
  if (const auto key = NoteRecord::tagFilterKey(text))
    add("n.id IN (SELECT nt.noteId FROM note_tag nt JOIN tag t ON t.id = nt.tagId WHERE "
        "t.pathKey = ?)",
        {*key});
}

void NoteFilter::addScope(const NoteScope& scope) {
  auto [condition, values] = scope.sqlCondition("n");
  add("(" + condition + ")", std::move(values));
}

void NoteFilter::addQuery(const SearchFilter& query) {
  joins_ = query.joins;
  add("(" + query.predicate + ")", query.arguments);
}

std::string NoteFilter::fromClause() const {
  std::string text = "FROM note n ";
  if (!joins_.empty()) text += joins_ + " ";
  text += "WHERE ";
  for (std::size_t i = 0; i < terms_.size(); ++i) text += (i ? " AND " : "") + terms_[i];
  return text;
}

std::int64_t NoteFilter::count(Connection& connection) const {
  auto statement = connection.prepare("SELECT COUNT(*) " + fromClause());
  statement.bindValues(arguments_);
  return statement.step() ? statement.columnInt64(0) : 0;
}

Statement NoteFilter::page(Connection& connection, const SortSpec& sort,
                           std::optional<std::int64_t> limit, std::int64_t offset) const {
  // Limit and offset are written into the text, as integers formatted here: SQLite plans for
  // bound ones and prepares the statement again at its first step. Any negative limit is -1,
  // none, as SQLite reads one; the lowest int64 would not read back as an integer.
  const std::int64_t most = limit && *limit >= 0 ? *limit : -1;
  auto statement = connection.prepare(
      "SELECT n.* " + fromClause() + "\nORDER BY " + sort.orderByClause() + " LIMIT " +
      std::to_string(most) + " OFFSET " + std::to_string(std::max<std::int64_t>(offset, 0)));
  statement.bindValues(arguments_);
  return statement;
}

std::vector<std::string> activeTagPaths(const NoteScope& scope, Connection& connection) {
  const auto [condition, arguments] = scope.sqlCondition("n");
  return textColumn(connection,
                    "SELECT t.displayPath FROM tag t\n"
                    "WHERE EXISTS (\n"
                    "    SELECT 1 FROM note_tag nt JOIN note n ON n.id = nt.noteId\n"
                    "    WHERE nt.tagId = t.id AND n.location = 'notes' AND n.deletedAt IS NULL "
                    "AND (" +
                        condition + "))\nORDER BY t.displayPath",
                    arguments);
}

std::vector<NoteRecord::Pin> pinScopes(const NoteScope& scope, Connection& connection) {
  const auto [condition, arguments] = scope.sqlCondition("n");
  std::vector<NoteRecord::Pin> pins;
  auto global = connection.prepare(
      "SELECT EXISTS (SELECT 1 FROM note n WHERE n.isPinnedGlobal AND n.location = 'notes'\n"
      "    AND n.deletedAt IS NULL AND (" +
      condition + "))");
  global.bindValues(arguments);
  if (global.step() && global.columnBool(0)) pins.push_back(NoteRecord::Pin::global());
  for (std::string& path :
       textColumn(connection,
                  "SELECT t.displayPath FROM tag t\n"
                  "WHERE EXISTS (\n"
                  "    SELECT 1 FROM note_pin p JOIN note n ON n.id = p.noteId\n"
                  "    WHERE p.tagId = t.id AND n.location = 'notes' AND n.deletedAt IS NULL AND "
                  "(" +
                      condition + "))\nORDER BY t.pathKey, t.displayPath",
                  arguments))
    pins.push_back(NoteRecord::Pin::tag(std::move(path)));
  return pins;
}

}  // namespace kivo
