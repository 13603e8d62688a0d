// The x-callback actions that list notes and tags, change tags, and move notes to the trash or
// the archive. Lists travel as one compact JSON text; locked notes never appear in them.

#include <set>
#include <unordered_map>

#include "automation/text/text_arguments.h"
#include "automation/xcallback/x_callback_executor.h"
#include "parser/note_parser.h"
#include "readside/library_queries.h"
#include "store/settings.h"

namespace kivo {

namespace {

void appendTagNameObjects(const std::vector<TagNode>& nodes, JSONValue::Array& out) {
  for (const TagNode& node : nodes) {
    out.emplace_back(JSONValue::Object{{"name", JSONValue(node.path)}});
    appendTagNameObjects(node.children, out);
  }
}

std::vector<std::string> tagList(const std::optional<std::string>& text) {
  try {
    return parseTagList(text);
  } catch (const AutomationError& error) {
    throw XCallbackFailure(error);
  }
}

template <class F>
void convertingFailures(F&& body) {
  try {
    body();
  } catch (const AutomationError& error) {
    throw XCallbackFailure(error);
  }
}

XCallbackOutcome emptySuccess(XCallbackUIIntent ui = {}) {
  XCallbackOutcome outcome;
  outcome.ui = std::move(ui);
  outcome.success.emplace();
  return outcome;
}

}  // namespace

JSONValue::Array tagNameObjects(const std::vector<TagNode>& tree) {
  JSONValue::Array names;
  appendTagNameObjects(tree, names);
  return names;
}

XCallbackOutcome XCallbackExecutor::listTags(const XCallbackRequest& request) const {
  if (!checkToken(request)) throw XCallbackFailure::invalidToken();
  const std::vector<TagNode> tree = read(
      [](Connection& connection) { return LibraryQueries::tagTree(std::nullopt, connection); });
  XCallbackOutcome outcome = emptySuccess();
  outcome.success->emplace_back("tags", JSONValue(tagNameObjects(tree)).compactText(false));
  return outcome;
}

XCallbackOutcome XCallbackExecutor::openTag(const XCallbackRequest& request) const {
  const std::optional<std::string> name = stringParameter(request, "name");
  if (!name) throw XCallbackFailure(1, "name is required");
  const std::vector<std::string> tags = tagList(name);
  if (tags.empty()) throw XCallbackFailure(1, "name is required");
  const bool tokenValid = checkToken(request);
  XCallbackOutcome outcome =
      emptySuccess(selectIntent(request, SidebarScope::tag(tags.front()), std::nullopt));
  if (!tokenValid) return outcome;
  const NoteSort sort = Settings(library_.database).valueOrDefault(SettingKeys::noteSort);
  const Timestamp now = context_.now();
  const std::vector<NoteListItem> rows = read([&](Connection& connection) {
    std::vector<NoteListItem> all;
    for (const std::string& tag : tags) {
      std::vector<NoteListItem> some =
          LibraryQueries::notes(SidebarScope::tag(tag), sort, std::nullopt, now,
                                SearchCalendar{context_.timeZone}, connection);
      all.insert(all.end(), some.begin(), some.end());
    }
    return all;
  });
  outcome.success->emplace_back("notes", noteListJSON(rows, false));
  return outcome;
}

XCallbackOutcome XCallbackExecutor::renameTag(const XCallbackRequest& request) const {
  if (!checkToken(request)) throw XCallbackFailure::invalidToken();
  const std::optional<std::string> name = stringParameter(request, "name");
  const std::optional<std::string> newName = stringParameter(request, "new_name");
  if (!name || !newName) throw XCallbackFailure(1, "name and new_name are required");
  convertingFailures([&] { service_.renameTag(*name, *newName, false); });
  return emptySuccess();
}

XCallbackOutcome XCallbackExecutor::deleteTag(const XCallbackRequest& request) const {
  if (!checkToken(request)) throw XCallbackFailure::invalidToken();
  const std::optional<std::string> name = stringParameter(request, "name");
  if (!name) throw XCallbackFailure(1, "name is required");
  convertingFailures([&] { service_.deleteTag(*name); });
  return emptySuccess();
}

XCallbackOutcome XCallbackExecutor::trashOrArchive(const XCallbackRequest& request,
                                                   NoteLocation target) const {
  const SidebarScope scope =
      target == NoteLocation::trash ? SidebarScope::trash() : SidebarScope::archive();
  if (const std::optional<std::string> id = stringParameter(request, "id")) {
    if (!checkToken(request)) throw XCallbackFailure::invalidToken();
    convertingFailures([&] {
      service_.changeLocation(
          NoteSelector::id(*id), target,
          target == NoteLocation::trash ? service_.trashOperation() : service_.archiveOperation());
    });
    return emptySuccess(selectIntent(request, scope, std::nullopt));
  }
  checkToken(request);
  const std::optional<std::string> search = stringParameter(request, "search");
  if (!search) throw XCallbackFailure(1, "id or search is required");
  return emptySuccess(selectIntent(request, scope, search));
}

XCallbackOutcome XCallbackExecutor::search(const XCallbackRequest& request) const {
  const std::vector<std::string> tags = tagList(rawParameter(request, "tag"));
  return listScope(request, tags.empty() ? SidebarScope::notes() : SidebarScope::tag(tags.front()),
                   rawParameter(request, "term"));
}

XCallbackOutcome XCallbackExecutor::listScope(const XCallbackRequest& request,
                                              const SidebarScope& scope,
                                              const std::optional<std::string>& search) const {
  const bool tokenValid = checkToken(request);
  const std::optional<std::string> text =
      search && !search->empty() ? search : std::optional<std::string>();
  XCallbackOutcome outcome = emptySuccess(selectIntent(request, scope, text));
  if (!tokenValid) return outcome;
  const NoteSort sort = Settings(library_.database).valueOrDefault(SettingKeys::noteSort);
  const Timestamp now = context_.now();
  const SearchCalendar calendar{context_.timeZone};
  const std::vector<NoteListItem> rows = read([&](Connection& connection) {
    return listedNotes(text.value_or(""), scope, sort, now, calendar, context_.locale, connection);
  });
  outcome.success->emplace_back("notes", noteListJSON(rows, true));
  return outcome;
}

std::vector<NoteListItem> XCallbackExecutor::listedNotes(
    const std::string& search, const SidebarScope& scope, NoteSort sort, Timestamp now,
    const SearchCalendar& calendar, std::string_view locale, Connection& connection) {
  if (!search.empty())
    return LibraryQueries::search(search, scope, sort, std::nullopt, now, calendar, locale,
                                  std::nullopt, 0, connection)
        .items;
  return LibraryQueries::notes(scope, sort, std::nullopt, now, calendar, connection);
}

std::string XCallbackExecutor::noteListJSON(const std::vector<NoteListItem>& rows,
                                            bool includeTags) const {
  std::vector<const NoteListItem*> kept;
  std::set<std::string> seen;
  for (const NoteListItem& row : rows)
    if (!row.isLocked && seen.insert(row.id).second) kept.push_back(&row);

  std::unordered_map<std::string, std::vector<std::string>> tagsByNote;
  if (includeTags && !kept.empty()) {
    JSONValue::Array ids;
    for (const NoteListItem* row : kept) ids.emplace_back(row->id);
    const std::string idList = JSONValue(std::move(ids)).compactText(false);
    tagsByNote = read([&](Connection& connection) {
      std::unordered_map<std::string, std::vector<std::string>> found;
      auto statement = connection.prepare(
          "SELECT id, text FROM note WHERE id IN (SELECT value FROM json_each(?))");
      statement.bindAll(idList);
      while (statement.step())
        found.emplace(statement.columnText(0), NoteParser::metadata(statement.columnText(1)).tags);
      return found;
    });
  }

  JSONValue::Array list;
  list.reserve(kept.size());
  for (const NoteListItem* row : kept) {
    JSONValue::Object object{
        {"title", JSONValue(row->title)},
        {"identifier", JSONValue(row->id)},
        {"modificationDate", JSONValue(NoteRecord::timestampText(row->modifiedAt))},
        {"creationDate", JSONValue(NoteRecord::timestampText(row->createdAt))},
        {"pin", JSONValue(row->isPinned ? "yes" : "no")}};
    if (includeTags) {
      JSONValue::Array tags;
      if (const auto found = tagsByNote.find(row->id); found != tagsByNote.end())
        for (const std::string& tag : found->second) tags.emplace_back(tag);
      object.emplace_back("tags", JSONValue(std::move(tags)));
    }
    list.emplace_back(std::move(object));
  }
  return JSONValue(std::move(list)).compactText(false);
}

}  // namespace kivo
