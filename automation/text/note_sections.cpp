#include "automation/text/note_sections.h"

#include <algorithm>
#include <charconv>

#include "automation/base/automation_error.h"
#include "automation/text/text_occurrences.h"
#include "foundation/collapse_whitespace.h"
#include "parser/scalar_text.h"

namespace kivo {

namespace {

constexpr std::size_t kSnippetCharacters = 60;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kPreamble = "preamble";

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

OutlineEntry entryOf(std::string address, ByteRange range) {
  return {std::move(address), static_cast<std::int64_t>(range.lower),
          static_cast<std::int64_t>(range.upper - range.lower)};
}

bool contains(ByteRange range, std::size_t offset) {
  return range.lower <= offset && offset < range.upper;
}

AutomationError noSectionMatched() {
  return AutomationError(ErrorCode::notFound, "No section matched the address.");
}

// A positive decimal written with ASCII digits only that fits in 64 bits.
std::optional<std::int64_t> positiveNumber(std::string_view line) {
  if (line.empty() ||
      !std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (error != std::errc() || end != line.data() + line.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::size_t> utf8LineStarts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1))
    starts.push_back(i + 1);
  return starts;
}

SectionAddress SectionAddress::parse(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // A CR LF pair does not split: both collapse into one blank.
    if (i < text.size() && !(text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))) continue;
    std::string line = collapseWhitespace(text.substr(from, i - from));
    if (!line.empty()) lines.push_back(std::move(line));
    from = i + 1;
  }
  if (lines.empty()) throw AutomationError(ErrorCode::usage, "Address must not be empty");
  SectionAddress address;
  if (lines.size() >= 2 && lines.back() == kPreamble) {
    address.preamble = true;
    lines.pop_back();
  }
  if (lines.size() >= 2) {
    if (const auto number = positiveNumber(lines.back())) {
      address.index = number;
      lines.pop_back();
    }
  }
  address.lines = std::move(lines);
  return address;
}

NoteSections NoteSections::parse(std::string_view text) {
  NoteSections tree;
  tree.text = std::string(text);
  const std::vector<std::size_t> starts = utf8LineStarts(text);
  std::vector<std::size_t> open;
  for (const HeadingRef& heading : NoteParser::headingOutline(text)) {
    if (heading.line < 1 || static_cast<std::size_t>(heading.line) > starts.size()) continue;
    const auto line = static_cast<std::size_t>(heading.line - 1);
    const std::size_t start = starts[line];
    const std::size_t next = line + 1 < starts.size() ? starts[line + 1] : text.size();
    std::size_t end = next;
    if (end > start && text[end - 1] == '\n') --end;
    if (end > start && text[end - 1] == '\r') --end;
    std::string_view written = text.substr(start, end - start);
    if (line == 0 && written.substr(0, kByteOrderMark.size()) == kByteOrderMark)
      written.remove_prefix(kByteOrderMark.size());

    while (!open.empty() && tree.sections[open.back()].level >= heading.level) {
      tree.sections[open.back()].range.upper = start;
      open.pop_back();
    }
    const std::size_t index = tree.sections.size();
    Section section;
    section.level = heading.level;
    section.headingLine = replacingInvalidUtf8(written);
    section.range = {start, text.size()};
    section.headingEnd = next;
    section.key = collapseWhitespace(section.headingLine);
    if (!open.empty()) {
      section.parent = open.back();
      tree.sections[open.back()].children.push_back(index);
    }
    tree.sections.push_back(std::move(section));
    open.push_back(index);
  }
  for (Section& section : tree.sections) {
    if (section.children.empty()) continue;
    const std::size_t firstChild = tree.sections[section.children.front()].range.lower;
    if (section.headingEnd != firstChild)
      section.preamble = ByteRange{section.headingEnd, firstChild};
  }
  if (!tree.sections.empty() && tree.sections.front().range.lower > 0)
    tree.lead = ByteRange{0, tree.sections.front().range.lower};
  for (std::size_t i = 0; i < tree.sections.size(); ++i)
    tree.byKey[tree.sections[i].key].push_back(i);
  for (std::size_t i = 0; i < tree.sections.size(); ++i)
    tree.sections[i].address = tree.canonicalAddress(i);
  return tree;
}

std::vector<std::size_t> NoteSections::ancestors(std::size_t index) const {
  std::vector<std::size_t> chain;
  for (auto parent = sections[index].parent; parent; parent = sections[*parent].parent)
    chain.push_back(*parent);
  return chain;
}

std::vector<std::size_t> NoteSections::candidates(const std::vector<std::string>& lines) const {
  if (lines.empty()) return {};
  const auto found = byKey.find(lines.back());
  if (found == byKey.end()) return {};
  if (lines.size() == 1) return found->second;
  std::vector<std::size_t> result;
  const std::size_t needed = lines.size() - 1;
  for (std::size_t index : found->second) {
    const std::vector<std::size_t> chain = ancestors(index);
    std::size_t matched = 0;
    for (auto it = chain.rbegin(); it != chain.rend() && matched < needed; ++it)
      if (sections[*it].key == lines[matched]) ++matched;
    if (matched == needed) result.push_back(index);
  }
  return result;
}

std::string NoteSections::canonicalAddress(std::size_t index) const {
  const Section& section = sections[index];
  const std::vector<std::size_t>& same = byKey.at(section.key);
  if (same.size() == 1) return section.key;
  const std::vector<std::size_t> chain = ancestors(index);
  for (std::size_t depth = 1; depth <= chain.size(); ++depth) {
    std::vector<std::string> lines;
    for (std::size_t k = depth; k-- > 0;) lines.push_back(sections[chain[k]].key);
    lines.push_back(section.key);
    if (candidates(lines).size() == 1) return joinedLines(lines);
  }
  const auto position = std::find(same.begin(), same.end(), index) - same.begin();
  return section.key + "\n" + std::to_string(position + 1);
}

std::string NoteSections::snippet(std::size_t index) const {
  const Section& section = sections[index];
  const std::size_t from = std::min(section.headingEnd, section.range.upper);
  const std::string body =
      replacingInvalidUtf8(std::string_view(text).substr(from, section.range.upper - from));
  std::size_t skip = 0;
  while (skip < body.size()) {
    std::size_t length = 0;
    if (!isWhitespaceScalar(decodeScalarAt(body, skip, length))) break;
    skip += length;
  }
  return characterPrefix(std::string_view(body).substr(skip), kSnippetCharacters);
}

OutlineEntry NoteSections::sectionEntry(std::size_t index) const {
  return entryOf(sections[index].address, sections[index].range);
}

OutlineEntry NoteSections::preambleEntry(std::size_t index) const {
  const Section& section = sections[index];
  return entryOf(section.address + "\n" + std::string(kPreamble),
                 section.preamble.value_or(ByteRange{section.headingEnd, section.headingEnd}));
}

NoteSections::Target NoteSections::resolve(const SectionAddress& address) const {
  if (address.lines.size() == 1 && address.lines.front() == kPreamble && !address.index &&
      !address.preamble) {
    if (!lead) throw noSectionMatched();
    return Target::lead();
  }
  std::vector<std::size_t> found = candidates(address.lines);
  if (address.index) {
    if (static_cast<std::uint64_t>(*address.index) > found.size()) {
      found.clear();
    } else {
      found = {found[static_cast<std::size_t>(*address.index - 1)]};
    }
  }
  if (found.empty()) throw noSectionMatched();
  if (found.size() == 1) {
    if (!address.preamble) return Target::section(found.front());
    if (!sections[found.front()].preamble) throw noSectionMatched();
    return Target::preambleOf(found.front());
  }
  JSONValue::Array listed;
  for (std::size_t index : found) {
    const OutlineEntry entry =
        address.preamble && sections[index].preamble ? preambleEntry(index) : sectionEntry(index);
    listed.emplace_back(JSONValue::Object{{"address", JSONValue(entry.address)},
                                          {"offset", JSONValue(entry.offset)},
                                          {"length", JSONValue(entry.length)},
                                          {"snippet", JSONValue(snippet(index))}});
  }
  throw AutomationError(ErrorCode::ambiguous,
                        std::to_string(found.size()) +
                            " sections match that address; repeat the call with one of the "
                            "candidates.",
                        JSONValue(JSONValue::Object{{"candidates", JSONValue(std::move(listed))}}));
}

OutlineEntry NoteSections::targetAddress(const Target& target) const {
  // A target resolved against another text may name a section this one lacks.
  if (target.kind != Target::Kind::lead && target.index >= sections.size())
    throw noSectionMatched();
  switch (target.kind) {
    case Target::Kind::section:
      return sectionEntry(target.index);
    case Target::Kind::preamble:
      return preambleEntry(target.index);
    case Target::Kind::lead:
      break;
  }
  return entryOf(std::string(kPreamble), lead.value_or(ByteRange{0, 0}));
}

ByteRange NoteSections::targetRange(const Target& target) const {
  const OutlineEntry entry = targetAddress(target);
  return {static_cast<std::size_t>(entry.offset),
          static_cast<std::size_t>(entry.offset + entry.length)};
}

std::vector<OutlineEntry> NoteSections::outline(const std::optional<Target>& target) const {
  std::vector<OutlineEntry> entries;
  const auto addSection = [&](std::size_t index) {
    entries.push_back(sectionEntry(index));
    if (sections[index].preamble) entries.push_back(preambleEntry(index));
  };
  if (!target) {
    if (lead) entries.push_back(entryOf(std::string(kPreamble), *lead));
    for (std::size_t i = 0; i < sections.size(); ++i) addSection(i);
  } else if (target->kind == Target::Kind::section) {
    const std::size_t end = sections[target->index].range.upper;
    for (std::size_t i = target->index; i < sections.size(); ++i) {
      if (i > target->index && sections[i].range.lower >= end) break;
      addSection(i);
    }
  } else {
    entries.push_back(targetAddress(*target));
  }
  return entries;
}

std::optional<OutlineEntry> NoteSections::entryContaining(std::size_t offset) const {
  const auto after =
      std::upper_bound(sections.begin(), sections.end(), offset,
                       [](std::size_t o, const Section& s) { return o < s.range.lower; });
  if (after != sections.begin()) {
    std::optional<std::size_t> index = static_cast<std::size_t>(after - sections.begin() - 1);
    for (; index; index = sections[*index].parent) {
      const Section& section = sections[*index];
      if (!contains(section.range, offset)) continue;
      if (section.preamble && contains(*section.preamble, offset)) return preambleEntry(*index);
      return sectionEntry(*index);
    }
  }
  if (lead && contains(*lead, offset)) return entryOf(std::string(kPreamble), *lead);
  return std::nullopt;
}

}  // namespace kivo
