#include "automation/note_listing.h"

#include <algorithm>
#include <iterator>

#include "search/search_compiler.h"

namespace kivo {

NoteFilter::NoteFilter(LocationFilter location) {
  terms_.emplace_back("n.deletedAt IS NULL");
  NoteRecord::locationCondition(location, terms_, arguments_);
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
  std::vector<DatabaseValue> arguments = arguments_;
  arguments.emplace_back(limit.value_or(-1));
  arguments.emplace_back(std::max<std::int64_t>(offset, 0));
  auto statement = connection.prepare("SELECT n.* " + fromClause() + "\nORDER BY " +
                                      sort.orderByClause() + " LIMIT ? OFFSET ?");
  statement.bindValues(arguments);
  return statement;
}

}  // namespace kivo
