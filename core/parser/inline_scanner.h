#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/note_metadata.h"
#include "parser/scalar_text.h"
#include "parser/tag_scanner.h"
#include "parser/wiki_link_parser.h"

namespace kivo {

struct InlineSpan {
  enum class Kind { code, math, comment, autolink, wikiLink, linkOpen, escape, url, linkClose };

  ScalarRange range;
  Kind kind = Kind::escape;
  // Payloads; each is meaningful only for the kinds named beside it and stays empty otherwise.
  ScalarRange content;                   // code, math, autolink
  bool isAttachmentMetadata = false;     // comment
  std::string display;                   // wikiLink
  std::optional<std::size_t> dropUntil;  // linkOpen: the label is not visible text
  bool isFile = false;                   // linkOpen: a non-image link to an attachment file

  bool operator==(const InlineSpan&) const = default;
};

// What one line holds inline. The attachment arrays are parallel.
struct InlineScan {
  std::vector<InlineSpan> spans;  // ordered by range start
  std::vector<bool> mask;         // one per scalar: true inside inline markup
  std::vector<WikiLinkRef> wikiLinks;
  std::vector<WikiLinkParser::Link> wikiLinkSpans;
  std::vector<AttachmentRef> attachments;
  std::vector<std::size_t> attachmentStarts;
  std::vector<ScalarRange> attachmentDestinations;
  bool hasInlineCode = false;
  bool endsInComment = false;
};

// Starts of the maximal backtick runs of a line by run length, with a search cursor per length.
struct BacktickRuns {
  std::map<std::size_t, std::vector<std::size_t>> startsByLength;
  std::map<std::size_t, std::size_t> cursor;

  static BacktickRuns of(std::u32string_view line);
  // The first run of exactly `length` backticks starting at or after `from`.
  std::optional<std::size_t> closing(std::size_t length, std::size_t from);
};

enum class VisibleTextMode { prose, plainText, search };

struct InlineScanner {
  // `startsInComment`: the previous line ended inside an HTML comment. `commentMayContinue`: a
  // comment opened on this line without closing may run on past its end.
  static InlineScan scan(std::u32string_view line, bool startsInComment, bool commentMayContinue);

  // The text a reader sees of positions [start, end) of a scanned line.
  static std::string visibleText(std::u32string_view line, std::size_t start, std::size_t end,
                                 const InlineScan& scan, const std::vector<TagScanner::Match>& tags,
                                 bool tableRow, VisibleTextMode mode);

  // One flag per position of [start, end): an emphasis delimiter to leave out.
  static std::vector<bool> emphasisDelimiters(std::u32string_view line, std::size_t start,
                                              std::size_t end, const std::vector<bool>& hidden);

  InlineScanner() = delete;
};

}  // namespace kivo
