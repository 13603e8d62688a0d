#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kivo {

struct HTMLElement;

// One node of a parsed HTML tree: a run of character data (entity-decoded) or an element.
using HTMLNode = std::variant<std::string, std::shared_ptr<HTMLElement>>;

// An element of the tree. Shared, so that the reader's stack of open elements and the parent's
// children hold the same object.
struct HTMLElement {
  HTMLElement(std::string name, std::map<std::string, std::string> attributes);
  // Releases the descendants with a work list: a nested chain of any depth never recurses.
  ~HTMLElement();
  HTMLElement(const HTMLElement&) = delete;
  HTMLElement& operator=(const HTMLElement&) = delete;

  const std::string name;                               // ASCII lower case
  const std::map<std::string, std::string> attributes;  // lower-case names, decoded values
  std::vector<HTMLNode> children;

  // The attribute's value; nullptr when absent.
  const std::string* attribute(std::string_view key) const;
  // The "class" attribute's names, lower-cased; split at spaces and tabs.
  std::set<std::string> classNames() const;
  // The "style" attribute's declarations, property and value trimmed and lower-cased; a later
  // declaration of a property replaces an earlier one.
  std::map<std::string, std::string> styleDeclarations() const;
};

inline const HTMLElement* elementOf(const HTMLNode& node) {
  const auto* element = std::get_if<std::shared_ptr<HTMLElement>>(&node);
  return element != nullptr ? element->get() : nullptr;
}

// Open elements above the root that the reader keeps; deeper content is flattened.
inline constexpr std::size_t maxNestingDepth = 128;

using HTMLNameSet = std::set<std::string, std::less<>>;
// Elements that end an inline run and after which plain text starts a new line.
const HTMLNameSet& blockElements();
// Start tags that never open an element.
const HTMLNameSet& voidElements();
// Elements dropped together with their content.
const HTMLNameSet& rawTextElements();
// Named character references by exact name; "shy" maps to nothing.
const std::map<std::string, std::string, std::less<>>& namedEntities();

using HTMLElementStack = std::vector<std::shared_ptr<HTMLElement>>;

// The last answer of insertionParent at the nesting limit, for the element then on top.
struct InsertionCache {
  const HTMLElement* element = nullptr;
  HTMLElement* parent = nullptr;
};

// The element that takes the next node. Below the limit, the top of the stack; at the limit,
// the deepest element that is not directly a table, a table section or a row.
HTMLElement& insertionParent(const HTMLElementStack& stack, InsertionCache& cache);
// An end tag: pops the nearest open element of that name and everything above it.
void closeElement(std::string_view name, HTMLElementStack& stack);
// A start tag that implies an end: pops the nearest element named in `targets` unless one named
// in `boundaries` lies above it.
void closeImplied(const HTMLNameSet& targets, const HTMLNameSet& boundaries,
                  HTMLElementStack& stack);

}  // namespace kivo
