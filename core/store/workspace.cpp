#include "store/workspace.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "foundation/natural_order.h"
#include "store/tag_text.h"

namespace kivo {
namespace {

bool isPlainIdentifier(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::vector<Workspace> workspacesOf(std::vector<std::string> paths) {
  std::vector<Workspace> workspaces;
  workspaces.reserve(paths.size());
  for (std::string& path : paths) workspaces.emplace_back(std::move(path));
  return workspaces;
}

std::vector<std::string> textColumn(Statement statement) {
  std::vector<std::string> values;
  while (statement.step()) values.push_back(statement.columnText(0));
  return values;
}

constexpr const char* kConditionHead = "EXISTS (SELECT 1 FROM note_tag ws_nt WHERE ws_nt.noteId = ";
constexpr const char* kConditionTail =
    ".id\n    AND ws_nt.tagId = (SELECT id FROM tag WHERE pathKey = ?))";

}  // namespace

Workspace::Workspace(std::string path) : path_(std::move(path)), key_(tagKey(path_)) {}

Workspace::Condition Workspace::sqlCondition(std::string_view alias) const {
  if (!isPlainIdentifier(alias))
    throw std::invalid_argument("workspace condition: alias is not a plain identifier");
  return {std::string(kConditionHead) + std::string(alias) + kConditionTail, {key_}};
}

bool Workspace::contains(std::string_view tagPath) const {
  return isInTagSubtree(tagKey(tagPath), key_);
}

std::optional<bool> Workspace::containsNote(const std::string& noteId,
                                            Connection& connection) const {
  static const std::string sql = [] {
    std::string text("SELECT ");
    text.append(kConditionHead)
        .append("n")
        .append(kConditionTail)
        .append(" FROM note n WHERE n.id = ?");
    return text;
  }();
  auto statement = connection.prepare(sql);
  statement.bindAll(key_, noteId);
  if (!statement.step()) return std::nullopt;
  return statement.columnBool(0);
}

bool Workspace::exists(Connection& connection) const {
  return connection.selectOne<bool>("SELECT EXISTS (SELECT 1 FROM tag WHERE pathKey = ?)", key_)
      .value_or(false);
}

std::vector<Workspace> Workspace::pinnedChoices(Connection& connection) {
  std::vector<std::string> paths = textColumn(
      connection.prepare("SELECT displayPath FROM tag WHERE isPinned AND instr(pathKey, '/') = 0"));
  std::sort(paths.begin(), paths.end(), NaturalOrder());
  return workspacesOf(std::move(paths));
}

std::vector<Workspace> Workspace::recentChoices(Connection& connection) {
  auto statement = connection.prepare(
      "SELECT w.displayPath FROM workspace w\n"
      "WHERE EXISTS (SELECT 1 FROM tag t WHERE t.pathKey = w.pathKey)\n"
      "ORDER BY w.lastUsedAt DESC, w.pathKey\n"
      "LIMIT ?");
  statement.bindAll(kRecentLimit);
  return workspacesOf(textColumn(std::move(statement)));
}

std::vector<Workspace::RecentRow> Workspace::allRows(const std::vector<std::string>& keys,
                                                     Connection& connection) {
  std::vector<RecentRow> rows;
  if (keys.empty()) return rows;
  auto statement =
      connection.prepare("SELECT pathKey, displayPath, lastUsedAt FROM workspace ORDER BY pathKey");
  while (statement.step()) {
    std::string key = statement.columnText(0);
    const bool inSubtree = std::any_of(keys.begin(), keys.end(), [&](const std::string& root) {
      return isInTagSubtree(key, root);
    });
    if (!inSubtree) continue;
    rows.push_back({std::move(key), statement.columnText(1), statement.columnTimestamp(2)});
  }
  return rows;
}

void Workspace::recordUse(const Workspace& workspace, Timestamp usedAt, Connection& connection) {
  connection.execute(
      "INSERT INTO workspace (pathKey, displayPath, lastUsedAt) VALUES (?, ?, ?)\n"
      "ON CONFLICT(pathKey) DO UPDATE SET displayPath = excluded.displayPath, "
      "lastUsedAt = excluded.lastUsedAt",
      workspace.key(), workspace.path(), usedAt);
  // A row goes once five rows whose tag exists rank ahead of it (newer, then smaller key).
  connection.execute(
      "DELETE FROM workspace WHERE (\n"
      "    SELECT COUNT(*) FROM workspace w\n"
      "    WHERE EXISTS (SELECT 1 FROM tag t WHERE t.pathKey = w.pathKey)\n"
      "      AND (w.lastUsedAt > workspace.lastUsedAt\n"
      "           OR (w.lastUsedAt = workspace.lastUsedAt AND w.pathKey < workspace.pathKey))\n"
      ") >= ?",
      kRecentLimit);
}

}  // namespace kivo
