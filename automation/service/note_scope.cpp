#include "automation/service/note_scope.h"

#include <algorithm>

#include "automation/base/automation_error.h"
#include "automation/base/tag_token.h"
#include "automation/text/text_arguments.h"
#include "foundation/canonical_key.h"
#include "store/tag_text.h"

namespace kivo {

namespace {

void readList(const std::optional<std::string>& option, const char* optionName,
              const Environment& environment, const char* variable, std::vector<std::string>& keys,
              std::vector<std::string>& names) {
  std::optional<std::string> value = option;
  const char* source = optionName;
  if (!value) {
    const auto found = environment.find(variable);
    if (found == environment.end()) return;
    value = found->second;
    source = variable;
  }
  std::size_t from = 0;
  while (from <= value->size()) {
    const std::size_t comma = std::min(value->find(',', from), value->size());
    const std::string path = userTagPath(std::string_view(*value).substr(from, comma - from));
    from = comma + 1;
    if (path.empty()) continue;
    std::string key = CanonicalKey::make(path);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    names.push_back(path);
  }
  if (keys.empty())
    throw AutomationError(
        ErrorCode::usage,
        std::string(source) + " names no tag; name at least one tag or leave it out");
}

std::string keyTest(const std::string& alias, std::size_t count) {
  std::string sql =
      "EXISTS (SELECT 1 FROM note_tag scope_nt JOIN tag scope_t ON scope_t.id = scope_nt.tagId\n"
      "    WHERE scope_nt.noteId = " +
      alias + ".id AND scope_t.pathKey IN (";
  for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ", ?";
  return sql + "))";
}

}  // namespace

NoteScope NoteScope::read(const std::optional<std::string>& onlyTags,
                          const std::optional<std::string>& excludeTags,
                          const Environment& environment) {
  NoteScope scope;
  readList(onlyTags, onlyOption, environment, onlyVariable, scope.onlyKeys, scope.onlyNames);
  readList(excludeTags, excludeOption, environment, excludeVariable, scope.excludeKeys,
           scope.excludeNames);
  return scope;
}

std::pair<std::string, std::vector<DatabaseValue>> NoteScope::sqlCondition(
    const std::string& alias) const {
  std::vector<std::string> conditions;
  std::vector<DatabaseValue> arguments;
  if (!onlyKeys.empty()) {
    conditions.push_back(keyTest(alias, onlyKeys.size()));
    arguments.insert(arguments.end(), onlyKeys.begin(), onlyKeys.end());
  }
  if (!excludeKeys.empty()) {
    conditions.push_back("NOT " + keyTest(alias, excludeKeys.size()));
    arguments.insert(arguments.end(), excludeKeys.begin(), excludeKeys.end());
  }
  if (conditions.empty()) return {"1", {}};
  std::string sql = conditions[0];
  for (std::size_t i = 1; i < conditions.size(); ++i) sql += " AND " + conditions[i];
  return {sql, arguments};
}

bool NoteScope::containsNote(const std::string& noteId, Connection& connection) const {
  if (isUnrestricted()) return true;
  auto [condition, arguments] = sqlCondition("n");
  arguments.insert(arguments.begin(), noteId);
  auto statement = connection.prepare("SELECT EXISTS (SELECT 1 FROM note n WHERE n.id = ? AND (" +
                                      condition + "))");
  statement.bindValues(arguments);
  return statement.step() && !statement.isNull(0) && statement.columnInt64(0) != 0;
}

void NoteScope::checkTagInScope(const std::string& key, const std::string& path,
                                Connection& connection) const {
  if (isUnrestricted()) return;
  const std::string prefix = key + "/";
  std::int64_t scalars = 0;
  for (const char c : prefix)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++scalars;
  auto [condition, arguments] = sqlCondition("n");
  arguments.insert(arguments.begin(), {DatabaseValue(scalars), DatabaseValue(prefix)});
  auto statement = connection.prepare(
      "SELECT EXISTS (SELECT 1 FROM tag t WHERE substr(t.pathKey, 1, ?) = ?\n"
      "    AND NOT EXISTS (SELECT 1 FROM note_tag hnt JOIN note n ON n.id = hnt.noteId\n"
      "        WHERE hnt.tagId = t.id AND (" +
      condition + ")))");
  statement.bindValues(arguments);
  if (statement.step() && !statement.isNull(0) && statement.columnInt64(0) != 0)
    throw AutomationError(
        ErrorCode::outOfScope,
        "The tag " + tagTokenOrRaw(path) + " is used by notes outside this server's scope");
}

void NoteScope::guardScopeTag(const std::vector<std::pair<std::string, std::string>>& tags) const {
  for (const auto& [key, name] : tags) {
    for (const auto* list : {&onlyKeys, &excludeKeys}) {
      for (const std::string& scopeKey : *list) {
        if (isInTagSubtree(key, scopeKey) || isInTagSubtree(scopeKey, key))
          throw AutomationError(
              ErrorCode::outOfScope,
              "The tag " + tagTokenOrRaw(name) +
                  " defines or contains this server's scope and cannot be changed");
      }
    }
  }
}

std::vector<std::string> NoteScope::requireScopeTag(
    const std::vector<std::string>& textTags, const std::vector<std::string>& tagsToAdd) const {
  if (onlyKeys.empty()) return tagsToAdd;
  for (const auto* list : {&textTags, &tagsToAdd})
    for (const std::string& tag : *list) {
      const std::string key = CanonicalKey::make(tag);
      for (const std::string& scopeKey : onlyKeys)
        if (isInTagSubtree(key, scopeKey)) return tagsToAdd;
    }
  if (onlyKeys.size() == 1) {
    std::vector<std::string> result = tagsToAdd;
    result.push_back(onlyNames.front());
    return result;
  }
  std::string names;
  for (const std::string& name : onlyNames) names += (names.empty() ? "#" : ", #") + name;
  throw AutomationError(ErrorCode::outOfScope, "Include one of the scope tags: " + names);
}

}  // namespace kivo
