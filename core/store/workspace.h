#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/statement.h"
#include "foundation/timestamp.h"

namespace kivo {

// A tag used as a scope for the library window: only notes carrying the tag or one of its
// subtags are shown. Identified by the tag's key alone, so paths that differ only in case,
// composition or spacing are the same workspace.
class Workspace {
 public:
  // One row of the `workspace` table: a recently opened workspace.
  struct RecentRow {
    std::string key;
    std::string displayPath;
    Timestamp lastUsedAt;
    bool operator==(const RecentRow&) const = default;
  };

  // An SQL boolean expression and its arguments, to be placed inside a query over `note`.
  struct Condition {
    std::string sql;
    std::vector<DatabaseValue> arguments;
  };

  // How many recently used workspaces are offered and kept.
  static constexpr int kRecentLimit = 5;

  // Does not check that the tag exists.
  explicit Workspace(std::string path);

  const std::string& path() const noexcept { return path_; }
  const std::string& key() const noexcept { return key_; }

  // Matches notes under `alias` that carry the tag or one of its subtags. The alias must be a
  // plain SQL identifier (callers pass their own fixed alias); anything else throws
  // std::invalid_argument, since it becomes part of the statement text.
  Condition sqlCondition(std::string_view alias) const;
  // Whether the tag path is this workspace's tag or one of its subtags.
  bool contains(std::string_view tagPath) const;
  // Whether the note lies in the workspace; nothing when there is no such note.
  std::optional<bool> containsNote(const std::string& noteId, Connection& connection) const;
  // Whether the workspace's tag still exists.
  bool exists(Connection& connection) const;

  // Pinned root tags, in natural order (case-insensitive, numbers by value).
  static std::vector<Workspace> pinnedChoices(Connection& connection);
  // Recently used workspaces whose tag exists, most recent first.
  static std::vector<Workspace> recentChoices(Connection& connection);
  // The `workspace` rows in the subtrees of `keys`, in key order.
  static std::vector<RecentRow> allRows(const std::vector<std::string>& keys,
                                        Connection& connection);

  // Records a use of the workspace and prunes the recent list, inside the caller's write.
  static void recordUse(const Workspace& workspace, Timestamp usedAt, Connection& connection);

  friend bool operator==(const Workspace& a, const Workspace& b) noexcept {
    return a.key_ == b.key_;
  }

 private:
  std::string path_;
  std::string key_;
};

// What the workspace menu offers.
struct WorkspaceChoices {
  std::vector<Workspace> pinned;
  std::vector<Workspace> recent;
  bool operator==(const WorkspaceChoices&) const = default;
};

}  // namespace kivo

template <>
struct std::hash<kivo::Workspace> {
  std::size_t operator()(const kivo::Workspace& workspace) const noexcept {
    return std::hash<std::string>()(workspace.key());
  }
};
