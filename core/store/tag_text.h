#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/tag_path.h"
#include "store/tag_position.h"

namespace kivo {

// Pure edits of note texts around tags: where inserted text goes, how a tag path is written,
// and how tag occurrences are removed or renamed. No database, no files.

// The key that identifies a tag: the folded form of its normalised path. Empty for a path
// without components.
std::string tagKey(std::string_view path);
// Whether `key` is `rootKey` or lies below it ("work/x" is in the subtree of "work",
// "workshop" is not).
bool isInTagSubtree(std::string_view key, std::string_view rootKey) noexcept;

// At the bottom: the note text, a line feed and `insert`, untouched. At the top: textPrepending.
std::string insertText(std::string_view insert, std::string_view noteText, TagPosition position);
// Inserts `insert` below the header line: after the closing line of front matter, otherwise
// after the first line. Line endings of the note text are normalised.
std::string textPrepending(std::string_view insert, std::string_view noteText);
// UTF-16 offset just before the line feed that ends the header line (the text's length when
// the header line is the last one).
std::int64_t headerEndOffset(std::string_view noteText);

struct RequiredTag {
  std::string path;
  std::string key;
};
// The literals to add so that a text carrying `carried` also carries each of `requested` and,
// when given, `required` or one of its subtags. Compared by key; each tag is added at most
// once. Throws StoreError::invalidTag for a requested or required path that cannot be written.
std::vector<std::string> missingTagLiterals(const std::vector<std::string>& carried,
                                            const std::vector<std::string>& requested,
                                            const std::optional<RequiredTag>& required);

using TagPredicate = std::function<bool(const std::string& path)>;
// The text without the tag occurrences whose path `select` accepts, each taken with one
// neighbouring whitespace; lines left without content are dropped. Nothing when no occurrence
// was selected (the caller keeps its text, line endings untouched).
std::optional<std::string> textRemovingTags(std::string_view noteText, const TagPredicate& select);

// A new name for a tag path, or nothing to leave it.
using TagMapping = std::function<std::optional<std::string>(const std::string& path)>;
// The text with each mapped occurrence written under its new name; nothing when the mapping
// leaves every occurrence. The result must parse back to the expected tags, first with plain
// literals, then with closing-hash literals; otherwise throws StoreError::invalidTag with the
// first new name the text did not carry (or the empty path).
std::optional<std::string> textRenamingTags(std::string_view noteText, const TagMapping& mapping);

// A rename of one tag, prepared for mapping many paths through it.
struct TagMove {
  // Both paths are normalised here.
  static TagMove of(std::string_view oldPath, std::string_view newPath);
  // The path that `path` gets, or nothing when it is not in the old tag's subtree. Components
  // below the renamed tag keep their spelling.
  std::optional<std::string> movedPath(std::string_view path) const;

  std::string key;             // of the old path
  std::size_t components = 0;  // of the old path
  std::string target;          // the normalised new path
};
// The path that `path` gets when the tag `oldPath` is renamed to `newPath`, or nothing when
// `path` is not in the old tag's subtree.
std::optional<std::string> movedTagPath(std::string_view path, std::string_view oldPath,
                                        std::string_view newPath);
// Whether renaming `path` to `target` would put it strictly below itself.
bool isTagIntoOwnSubtree(std::string_view path, std::string_view target);

// The key of a tag pin as a source writes it: one leading and one closing
// "#" dropped, then the key of the tag path.
std::string tagPinKey(std::string_view pin);
struct PinsOfText {
  std::vector<std::string> carried;     // the text carries the tag or a subtag
  std::vector<std::string> notCarried;  // everything else, order and repeats kept
  bool operator==(const PinsOfText&) const = default;
};
// Splits tag pins by whether the text carries the pinned tag or a subtag.
PinsOfText tagKeysOfText(const std::vector<std::string>& pins, std::string_view text);

}  // namespace kivo
