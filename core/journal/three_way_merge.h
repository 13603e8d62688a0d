#pragma once

#include <string>

#include "foundation/change_set.h"

namespace kivo {

// Outcome of a line merge. Two clean results are equal when their texts are canonically
// equivalent; a conflict carries no text.
struct MergeResult {
  enum class Kind { clean, conflict };

  Kind kind = Kind::conflict;
  std::string text;  // the merged text when clean

  static MergeResult clean(std::string text) { return {Kind::clean, std::move(text)}; }
  static MergeResult conflict() { return {Kind::conflict, {}}; }
  bool isClean() const noexcept { return kind == Kind::clean; }

  friend bool operator==(const MergeResult& a, const MergeResult& b);
};

// Pure operations on note texts; no state, no failures.
struct ThreeWayMerge {
  ThreeWayMerge() = delete;

  // Line-based merge of two edits of a common ancestor. Where both sides changed a region the
  // same way, the result takes the lines of `ours`. Never writes conflict markers.
  static MergeResult merge(const std::string& base, const std::string& ours,
                           const std::string& theirs);

  // The smallest single replacement that turns `from` into `to`: retain the common prefix,
  // replace the middle, retain the common suffix, never cutting a surrogate pair.
  static ChangeSet changeSet(const std::string& from, const std::string& to);
};

}  // namespace kivo
