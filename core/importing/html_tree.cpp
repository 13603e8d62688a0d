/*
 * Reads HTML bytes into a tree of elements and text in one forward pass, tolerating missing end
 * tags, stray end tags and unfinished input. A builder keeps the stack of open elements; each
 * piece of text or start tag is attached to the element the stack points to, and end tags or
 * implied closes shorten the stack. Elements join the tree before they go on the stack, so closing
 * one never removes it from the result. Stack depth is capped, and content beyond the cap is
 * attached to a suitable open element instead of nesting further. Text and attribute values are
 * repaired to valid UTF-8 first and have their entities decoded after that.
 */
#include "importing/html_tree.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "foundation/ascii.h"
#include "foundation/search_unicode.h"
#include "foundation/utf8.h"
#include "importing/html_to_markdown.h"
#include "parser/scalar_text.h"

namespace kivo {

namespace {

bool isSpaceByte(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// The colon and hyphen keep prefixed and custom names such as "o:p" in one piece.
bool isNameByte(char c) {
  return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == ':' || c == '-';
}
// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through untouched.
char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string foldedText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = folded(c);
  return out;
}

// Bytes as text: ill-formed sequences become U+FFFD, and so does NUL, which has no place in a
// note.
std::string wellFormed(std::string_view bytes) {
  std::string text =
      detail::isValidUtf8(bytes) ? std::string(bytes) : encodeUtf8(decodeScalars(bytes));
  // Searching on from `nul` is enough, because the three bytes put there contain no NUL.
  for (std::size_t nul = text.find('\0'); nul != std::string::npos; nul = text.find('\0', nul))
    text.replace(nul, 1, "\xEF\xBF\xBD");
  return text;
}

std::string trimmedSpacesAndTabs(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

HTMLElement::HTMLElement(std::string name, std::map<std::string, std::string> attributes)
    : name(std::move(name)), attributes(std::move(attributes)) {}

// Tears the subtree down with a work list. Leaving it to the members would make each element
// destroy its children in turn and use stack space for every level of nesting.
HTMLElement::~HTMLElement() {
  std::vector<std::shared_ptr<HTMLElement>> work;
  auto take = [&work](std::vector<HTMLNode>& nodes) {
    for (HTMLNode& node : nodes)
      if (auto* element = std::get_if<std::shared_ptr<HTMLElement>>(&node))
        if (*element) work.push_back(std::move(*element));
    // Clears the emptied pointers, so when this element goes its own destructor finds no children
    // to descend into.
    nodes.clear();
  };
  take(children);
  while (!work.empty()) {
    std::shared_ptr<HTMLElement> element = std::move(work.back());
    work.pop_back();
    // Only the last owner empties it; one still held elsewhere keeps its children.
    if (element.use_count() == 1) take(element->children);
  }
}

// Keys are matched exactly, and the reader stores them in lower case. Null means the attribute is
// missing, while one written without a value gives an empty string. The pointer lasts as long as
// the stored attribute.
const std::string* HTMLElement::attribute(std::string_view key) const {
  const auto found = attributes.find(std::string(key));
  return found == attributes.end() ? nullptr : &found->second;
}

// Names come back in lower case, without duplicates and in sorted order.
std::set<std::string> HTMLElement::classNames() const {
  std::set<std::string> names;
  const std::string* value = attribute("class");
  if (value == nullptr) return names;
  std::size_t i = 0;
  while (i < value->size()) {
    while (i < value->size() && ((*value)[i] == ' ' || (*value)[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < value->size() && (*value)[i] != ' ' && (*value)[i] != '\t') ++i;
    if (i > start) names.insert(foldedText(std::string_view(*value).substr(start, i - start)));
  }
  return names;
}

// Keys and values are both lowered, so callers compare against lower-case text. "Font-Family:
// Menlo; color:" gives just font-family with "menlo".
std::map<std::string, std::string> HTMLElement::styleDeclarations() const {
  std::map<std::string, std::string> declarations;
  const std::string* value = attribute("style");
  if (value == nullptr) return declarations;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view piece = rest.substr(0, semicolon);
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    const std::size_t colon = piece.find(':');
    // Pieces with no colon, or with nothing before or after it, are skipped. Only the first colon
    // splits, so later ones stay in the value.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == piece.size()) continue;
    // Assignment lets a later declaration of the same property win, unlike repeated attributes,
    // where the first one stays.
    declarations[foldedText(trimmedSpacesAndTabs(piece.substr(0, colon)))] =
        foldedText(trimmedSpacesAndTabs(piece.substr(colon + 1)));
  }
  return declarations;
}

const HTMLNameSet& blockElements() {
  static const HTMLNameSet names = {
      "div",     "p",       "h1",     "h2",     "h3",         "h4",         "h5",     "h6",
      "ul",      "ol",      "li",     "table",  "blockquote", "hr",         "pre",    "object",
      "section", "article", "header", "footer", "body",       "html",       "main",   "nav",
      "aside",   "dl",      "dt",     "dd",     "figure",     "figcaption", "center", "address"};
  return names;
}

// These never have content, so they are not pushed on the stack; an open `br` would otherwise
// swallow whatever follows it.
const HTMLNameSet& voidElements() {
  static const HTMLNameSet names = {"br",  "img",  "hr",   "input",  "meta",  "link", "wbr",
                                    "col", "area", "base", "source", "embed", "param"};
  return names;
}

// Everything up to the end tag of one of these is skipped and no element is made for it.
const HTMLNameSet& rawTextElements() {
  static const HTMLNameSet names = {"script", "style", "head", "title", "template"};
  return names;
}

// Names are case-sensitive: "auml" and "Auml" are different letters. An empty value, as for "shy",
// removes the reference from the text.
const std::map<std::string, std::string, std::less<>>& namedEntities() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"amp", "&"},         {"lt", "<"},          {"gt", ">"},          {"quot", "\""},
      {"apos", "'"},        {"nbsp", "\u00A0"},   {"ndash", "\u2013"},  {"mdash", "\u2014"},
      {"hellip", "\u2026"}, {"lsquo", "\u2018"},  {"rsquo", "\u2019"},  {"sbquo", "\u201A"},
      {"ldquo", "\u201C"},  {"rdquo", "\u201D"},  {"bdquo", "\u201E"},  {"laquo", "\u00AB"},
      {"raquo", "\u00BB"},  {"bull", "\u2022"},   {"middot", "\u00B7"}, {"copy", "\u00A9"},
      {"reg", "\u00AE"},    {"trade", "\u2122"},  {"euro", "\u20AC"},   {"pound", "\u00A3"},
      {"yen", "\u00A5"},    {"cent", "\u00A2"},   {"deg", "\u00B0"},    {"times", "\u00D7"},
      {"divide", "\u00F7"}, {"plusmn", "\u00B1"}, {"sect", "\u00A7"},   {"para", "\u00B6"},
      {"shy", ""},          {"zwj", "\u200D"},    {"zwnj", "\u200C"},   {"thinsp", "\u2009"},
      {"ensp", "\u2002"},   {"emsp", "\u2003"},   {"auml", "\u00E4"},   {"ouml", "\u00F6"},
      {"uuml", "\u00FC"},   {"Auml", "\u00C4"},   {"Ouml", "\u00D6"},   {"Uuml", "\u00DC"},
      {"szlig", "\u00DF"},  {"eacute", "\u00E9"}, {"egrave", "\u00E8"}, {"agrave", "\u00E0"},
      {"ccedil", "\u00E7"}, {"larr", "\u2190"},   {"rarr", "\u2192"},   {"uarr", "\u2191"},
      {"darr", "\u2193"},   {"hearts", "\u2665"}, {"check", "\u2713"}};
  return table;
}

// Picks the element that receives new content. Below the cap that is the innermost open one. At
// the cap, content must not land between a table and its cells, so the walk looks for the deepest
// element outside table structure or inside a cell: with body, table and tr open it is body, and
// with a td open as well it is the td.
HTMLElement& insertionParent(const HTMLElementStack& stack, InsertionCache& cache) {
  if (stack.size() <= maxNestingDepth) return *stack.back();
  // While the same element is on top, nothing beneath it can have changed, so the answer still
  // holds. This spares a walk over the full stack for every node added at the cap.
  if (cache.element == stack.back().get()) return *cache.parent;
  enum class Mode { normal, table, row };
  // The root is the fallback, so there is always a parent.
  HTMLElement* candidate = stack.front().get();
  Mode mode = Mode::normal;
  for (std::size_t i = 1; i < stack.size(); ++i) {
    HTMLElement* element = stack[i].get();
    const std::string& name = element->name;
    if (mode == Mode::normal) {
      if (name == "table")
        mode = Mode::table;
      else
        candidate = element;
    } else if (mode == Mode::table) {
      // Other names in a table, such as tbody, are passed over while looking for a row; a table
      // directly inside a table ends the search.
      if (name == "tr")
        mode = Mode::row;
      else if (name == "table")
        break;
    } else {
      if (name != "td" && name != "th") break;
      // A cell takes ordinary content again, and a table nested in it starts the same sequence
      // anew.
      candidate = element;
      mode = Mode::normal;
    }
  }
  cache = {stack.back().get(), candidate};
  return *candidate;
}

// Closes the innermost open element of that name along with everything opened inside it. An end
// tag that matches nothing is ignored, and index 0, the root, is never closed.
void closeElement(std::string_view name, HTMLElementStack& stack) {
  for (std::size_t i = stack.size(); i-- > 1;) {
    if (stack[i]->name == name) {
      stack.resize(i);
      return;
    }
  }
}

void closeImplied(const HTMLNameSet& targets, const HTMLNameSet& boundaries,
                  HTMLElementStack& stack) {
  for (std::size_t i = stack.size(); i-- > 1;) {
    // The boundary is tested first, so a target further out than the nearest boundary stays open.
    if (boundaries.contains(stack[i]->name)) return;
    if (targets.contains(stack[i]->name)) {
      stack.resize(i);
      return;
    }
  }
}

namespace {

// What a start tag closes by itself. In a list without item end tags each new `li` closes the one
// before, but an item of a nested list meets its own `ul` first and leaves the outer item open.
struct ImpliedClose {
  HTMLNameSet targets;
  HTMLNameSet boundaries;
};

const ImpliedClose* impliedClose(std::string_view name) {
  static const ImpliedClose li{{"li"}, {"ul", "ol"}};
  static const ImpliedClose tr{{"tr"}, {"table"}};
  static const ImpliedClose cell{{"td", "th"}, {"tr", "table"}};
  // A second `p` ends the first, whereas a `p` inside a `div` that was opened within a paragraph
  // leaves the outer paragraph alone.
  static const ImpliedClose p{{"p"}, {"div", "li", "td", "th", "blockquote"}};
  if (name == "li") return &li;
  if (name == "tr") return &tr;
  if (name == "td" || name == "th") return &cell;
  if (name == "p") return &p;
  return nullptr;
}

// The one forward pass of the reader over the bytes.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view html, bool& flattened)
      : html_(html),
        flattened_(flattened),
        root_(std::make_shared<HTMLElement>("#root", std::map<std::string, std::string>{})) {
    stack_.push_back(root_);
  }

  std::shared_ptr<HTMLElement> build() {
    const std::size_t n = html_.size();
    while (pos_ < n) {
      // Text is not copied byte by byte: `pos_` moves on while `mark_` stays at its start, and
      // emitText later takes the whole stretch.
      if (html_[pos_] != '<') {
        ++pos_;
        continue;
      }
      if (n - pos_ >= 4 && html_.substr(pos_, 4) == "<!--") {
        // Text is written out before the skip, so a comment that never ends loses only what comes
        // after its start.
        emitText();
        if (!skipPast("-->", pos_ + 4)) return root_;
      } else if (pos_ + 1 < n && (html_[pos_ + 1] == '!' || html_[pos_ + 1] == '?')) {
        emitText();
        if (!skipPast(">", pos_ + 2)) return root_;
      } else if (pos_ + 2 < n && html_[pos_ + 1] == '/' && isNameByte(html_[pos_ + 2])) {
        emitText();
        const std::size_t nameEnd = nameEndFrom(pos_ + 2);
        const std::string name = foldedText(html_.substr(pos_ + 2, nameEnd - pos_ - 2));
        // Whatever stands between the name and the ">" of an end tag is ignored; without a ">" the
        // rest of the input belongs to the tag.
        const std::size_t close = find(">", nameEnd);
        closeElement(name, stack_);
        pos_ = close == std::string_view::npos ? n : close + 1;
        mark_ = pos_;
      } else if (pos_ + 1 < n && isAsciiLetter(html_[pos_ + 1])) {
        emitText();
        if (!startTag()) return root_;
      } else {
        // `mark_` stays put, so "1 < 2" remains one piece of text.
        ++pos_;  // a "<" that starts nothing is text
      }
    }
    emitText();
    return root_;
  }

 private:
  std::size_t nameEndFrom(std::size_t p) const {
    while (p < html_.size() && isNameByte(html_[p])) ++p;
    return p;
  }

  // The first occurrence of a lower-case needle at or after `from`, ASCII case ignored.
  std::size_t find(std::string_view needle, std::size_t from) const {
    if (needle.empty() || from > html_.size()) return std::string_view::npos;
    const char first = needle[0];
    for (std::size_t i = from; i + needle.size() <= html_.size(); ++i) {
      if (folded(html_[i]) != first) continue;
      std::size_t k = 1;
      while (k < needle.size() && folded(html_[i + k]) == needle[k]) ++k;
      if (k == needle.size()) return i;
    }
    return std::string_view::npos;
  }

  // Moves past the next `needle`; false when there is none (the rest is dropped).
  bool skipPast(std::string_view needle, std::size_t from) {
    const std::size_t found = find(needle, from);
    if (found == std::string_view::npos) return false;
    pos_ = found + needle.size();
    // Moved together with `pos_`; otherwise the skipped bytes would come out as text.
    mark_ = pos_;
    return true;
  }

  void emitText() {
    // With nothing pending no node is made, so the tree gets no empty text between adjacent tags.
    if (mark_ >= pos_) return;
    std::string text =
        HTMLToMarkdown::decodeEntities(wellFormed(html_.substr(mark_, pos_ - mark_)));
    mark_ = pos_;
    insertionParent(stack_, cache_).children.emplace_back(std::move(text));
  }

  void skipSpaces(std::size_t& p) const {
    while (p < html_.size() && isSpaceByte(html_[p])) ++p;
  }

  // Reads a start tag at `pos_`; false when reading must stop.
  bool startTag() {
    // Works on a local position and sets `pos_` only after the attributes. Input that ends inside
    // the tag counts as its end, so the element is still made from what was read.
    const std::size_t n = html_.size();
    const std::size_t nameEnd = nameEndFrom(pos_ + 1);
    const std::string name = foldedText(html_.substr(pos_ + 1, nameEnd - pos_ - 1));
    std::map<std::string, std::string> attributes;
    bool selfClosing = false;
    std::size_t p = nameEnd;
    while (true) {
      skipSpaces(p);
      if (p >= n) break;
      if (html_[p] == '/') {
        selfClosing = true;
        ++p;
        continue;
      }
      if (html_[p] == '>') {
        ++p;
        break;
      }
      // The key may come out empty at a stray "=", but the value branch then consumes that sign,
      // so each round moves forward.
      const std::size_t keyStart = p;
      while (p < n && !isSpaceByte(html_[p]) && html_[p] != '/' && html_[p] != '=' &&
             html_[p] != '>')
        ++p;
      const std::string key = wellFormed(foldedText(html_.substr(keyStart, p - keyStart)));
      std::string_view value;
      std::size_t q = p;
      skipSpaces(q);
      if (q < n && html_[q] == '=') {
        ++q;
        skipSpaces(q);
        if (q < n && (html_[q] == '"' || html_[q] == '\'')) {
          const std::size_t close = html_.find(html_[q], q + 1);
          // A quote that is never closed takes the rest of the input as its value.
          if (close == std::string_view::npos) {
            value = html_.substr(q + 1);
            q = n;
          } else {
            value = html_.substr(q + 1, close - q - 1);
            q = close + 1;
          }
        } else {
          // An unquoted value ends only at a space or ">", so the slashes of an address stay in
          // it.
          const std::size_t start = q;
          while (q < n && !isSpaceByte(html_[q]) && html_[q] != '>') ++q;
          value = html_.substr(start, q - start);
        }
      }
      p = q;
      // The first of several attributes with the same name is kept.
      if (!key.empty() && !attributes.contains(key))
        attributes.emplace(key, HTMLToMarkdown::decodeEntities(wellFormed(value)));
    }
    pos_ = p;
    mark_ = p;

    if (rawTextElements().contains(name)) {
      // Inside these elements "<" has no meaning, so only their own end tag is searched for, in
      // any letter case.
      const std::string needle = "</" + name;
      std::size_t match = find(needle, pos_);
      while (match != std::string_view::npos) {
        const std::size_t after = match + needle.size();
        // The name must end here too: for "style", a "</styles" in the content is not the end tag.
        // Reaching the end of the input also counts, and skipPast then finds no ">" and stops the
        // reading.
        if (after == n || isSpaceByte(html_[after]) || html_[after] == '/' || html_[after] == '>')
          break;
        match = find(needle, match + 1);
      }
      if (match == std::string_view::npos) return false;
      return skipPast(">", match);
    }
    // Has to come before the insertion, or a new list item would be attached inside the one it
    // closes.
    if (const ImpliedClose* implied = impliedClose(name))
      closeImplied(implied->targets, implied->boundaries, stack_);
    auto element = std::make_shared<HTMLElement>(name, std::move(attributes));
    insertionParent(stack_, cache_).children.emplace_back(element);
    if (!selfClosing && !voidElements().contains(name)) {
      // At the cap the element still joins the tree but is not opened, so what follows becomes its
      // sibling instead of its child.
      if (stack_.size() > maxNestingDepth)
        flattened_ = true;
      else
        stack_.push_back(std::move(element));
    }
    return true;
  }

  // A view of the caller's bytes, needed only while building; the nodes hold their own strings.
  std::string_view html_;
  bool& flattened_;
  std::shared_ptr<HTMLElement> root_;
  HTMLElementStack stack_;
  // Holds plain pointers, which stay valid because the tree under `root_` owns every element that
  // was ever on the stack.
  InsertionCache cache_;
  std::size_t pos_ = 0;
  // Start of the text not yet emitted; the bytes from here up to `pos_` are pending.
  std::size_t mark_ = 0;
};

// A numeric reference's value: digits of the base only, an optional leading "+", a "-" only
// before zero, at most 32 bits.
std::optional<std::uint32_t> referenceNumber(std::string_view digits, int base) {
  // The sign is taken off by hand because from_chars accepts neither sign for an unsigned type.
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // Rejects overflow as well as leftovers: "65" gives 65, while "65x" fails because parsing
  // stopped before the end.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative && value != 0) return std::nullopt;
  return value;
}

}  // namespace

std::shared_ptr<HTMLElement> HTMLToMarkdown::parseTree(std::string_view html, bool& flattened) {
  return TreeBuilder(html, flattened).build();
}

std::string HTMLToMarkdown::decodeEntities(std::string_view text) {
  // Text without "&" is returned as it is, sparing the split into characters.
  if (text.find('&') == std::string_view::npos) return std::string(text);
  const std::vector<std::string> characters = detail::searchCharacters(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < characters.size(); ++i) {
    if (characters[i] != "&") {
      out += characters[i];
      continue;
    }
    // Zero can stand for "not found", since a semicolon that counts comes after the "&" and so has
    // an index of at least 1.
    std::size_t semicolon = 0;
    // Looks at most 11 characters ahead, which leaves room for names of up to 10. The limit keeps
    // text full of "&" from being scanned to its end each time.
    for (std::size_t k = i + 1; k < characters.size() && k < i + 12; ++k) {
      if (characters[k] == ";") {
        semicolon = k;
        break;
      }
    }
    std::string name;
    for (std::size_t k = i + 1; k < semicolon; ++k) name += characters[k];
    std::optional<std::string> replacement;
    if (semicolon == 0) {
      // no reference
    } else if (name.size() >= 2 && name[0] == '#' && (name[1] == 'x' || name[1] == 'X')) {
      if (auto value = referenceNumber(std::string_view(name).substr(2), 16)) {
        // Surrogates and values above 0x10FFFF are not characters, so such a reference stays as
        // written; zero becomes U+FFFD, the same as a NUL byte in the input.
        if (*value < 0x110000 && (*value < 0xD800 || *value > 0xDFFF))
          replacement = encodeUtf8(std::u32string(1, *value == 0 ? char32_t{0xFFFD} : *value));
      }
    } else if (!name.empty() && name[0] == '#') {
      if (auto value = referenceNumber(std::string_view(name).substr(1), 10)) {
        if (*value < 0x110000 && (*value < 0xD800 || *value > 0xDFFF))
          replacement = encodeUtf8(std::u32string(1, *value == 0 ? char32_t{0xFFFD} : *value));
      }
    } else if (const auto found = namedEntities().find(name); found != namedEntities().end()) {
      replacement = found->second;
    }
    if (replacement) {
      out += *replacement;
      // Continues after the semicolon without reading the replacement again, so "&amp;lt;" becomes
      // "&lt;" and not "<".
      i = semicolon;
    } else {
      // Only the "&" is written here. The characters after it go through the loop as usual, so a
      // real reference among them is still found.
      out += '&';
    }
  }
  return out;
}

}  // namespace kivo
