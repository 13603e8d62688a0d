#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "foundation/app_paths.h"

namespace kivo {

// The tag scope of an MCP server: notes carrying one of the only tags (or a tag below one) and
// none of the excluded ones. Built once at start; empty lists mean no restriction.
struct NoteScope {
  std::vector<std::string> onlyKeys;
  std::vector<std::string> onlyNames;
  std::vector<std::string> excludeKeys;
  std::vector<std::string> excludeNames;

  bool operator==(const NoteScope&) const = default;

  static constexpr const char* onlyOption = "--only-tags";
  static constexpr const char* excludeOption = "--exclude-tags";
  static constexpr const char* onlyVariable = "MORVELIN_MCP_ONLY_TAGS";
  static constexpr const char* excludeVariable = "MORVELIN_MCP_EXCLUDE_TAGS";

  // The option values (the last given of each) win over the environment. Throws usage when a
  // given value names no tag.
  static NoteScope read(const std::optional<std::string>& onlyTags,
                        const std::optional<std::string>& excludeTags,
                        const Environment& environment);

  bool isUnrestricted() const noexcept { return onlyKeys.empty() && excludeKeys.empty(); }

  // SQL over the note alias (program text, e.g. "n") and its bound keys; "1" when unrestricted.
  std::pair<std::string, std::vector<DatabaseValue>> sqlCondition(const std::string& alias) const;
  // Whether the note's tags put it inside the scope; location and deletion are not looked at.
  bool containsNote(const std::string& noteId, Connection& connection) const;
  // Fails out_of_scope when some tag below `key` is carried by no note inside the scope.
  void checkTagInScope(const std::string& key, const std::string& path,
                       Connection& connection) const;
  // Fails out_of_scope when one of the (key, path) tags is, contains or lies below a scope tag.
  void guardScopeTag(const std::vector<std::pair<std::string, std::string>>& tags) const;
  // The tags to add to a new note so that it lands inside the scope; fails out_of_scope when
  // the scope has several only tags and the note carries none.
  std::vector<std::string> requireScopeTag(const std::vector<std::string>& textTags,
                                           const std::vector<std::string>& tagsToAdd) const;
};

}  // namespace kivo
