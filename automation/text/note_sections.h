#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/note_parser.h"  // ByteRange

namespace kivo {

// Offset 0 and the offset after every line feed: a text ending in a line feed has a last,
// empty line.
std::vector<std::size_t> utf8LineStarts(std::string_view text);

// One addressable part of a note as automation reports it.
struct OutlineEntry {
  std::string address;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  bool operator==(const OutlineEntry&) const = default;
};

// A section address as a client writes it: heading lines, outermost first, then optionally a
// number picking one of several matches and a "preamble" line.
struct SectionAddress {
  std::vector<std::string> lines;  // white space collapsed; never empty
  std::optional<std::int64_t> index;
  bool preamble = false;
  bool operator==(const SectionAddress&) const = default;

  // Throws AutomationError usage "Address must not be empty".
  static SectionAddress parse(std::string_view text);
};

// The section tree of a note's Markdown, rebuilt from the text for every request.
struct NoteSections {
  struct Section {
    int level = 1;
    std::string headingLine;  // as written, without its line break or a leading byte-order mark
    ByteRange range;          // heading line through the last nested section
    std::size_t headingEnd = 0;
    std::optional<std::size_t> parent;
    std::vector<std::size_t> children;
    std::optional<ByteRange> preamble;  // between the heading line and the first child
    std::string address;                // canonical: resolves back to exactly this section
    std::string key;                    // headingLine with white space collapsed
    bool operator==(const Section&) const = default;
  };

  // What an address resolves to.
  struct Target {
    enum class Kind { section, preamble, lead };
    Kind kind = Kind::lead;
    std::size_t index = 0;  // the section, for section and preamble
    static Target section(std::size_t index) { return {Kind::section, index}; }
    static Target preambleOf(std::size_t index) { return {Kind::preamble, index}; }
    static Target lead() { return {Kind::lead, 0}; }
    bool operator==(const Target&) const = default;
  };

  std::vector<Section> sections;
  std::optional<ByteRange> lead;
  std::string text;
  std::map<std::string, std::vector<std::size_t>> byKey;

  static NoteSections parse(std::string_view text);

  // Throws AutomationError not_found or ambiguous (with the candidates' addresses).
  Target resolve(const SectionAddress& address) const;
  // Both throw AutomationError not_found for a section index this tree does not have.
  OutlineEntry targetAddress(const Target& target) const;
  ByteRange targetRange(const Target& target) const;
  // Every entry, or those inside a target.
  std::vector<OutlineEntry> outline(const std::optional<Target>& target = std::nullopt) const;
  // The innermost entry holding the offset, for labelling search hits.
  std::optional<OutlineEntry> entryContaining(std::size_t offset) const;

  // Sections whose key is the last line and whose ancestors hold the earlier lines in order.
  std::vector<std::size_t> candidates(const std::vector<std::string>& lines) const;
  // Parent first, outermost last.
  std::vector<std::size_t> ancestors(std::size_t index) const;
  // Up to 60 characters of the section's body, leading white space skipped.
  std::string snippet(std::size_t index) const;

 private:
  std::string canonicalAddress(std::size_t index) const;
  OutlineEntry sectionEntry(std::size_t index) const;
  OutlineEntry preambleEntry(std::size_t index) const;
};

}  // namespace kivo
