// Occurrences of tags and attachment links, with UTF-8 byte positions into the whole text.
#include <algorithm>

#include "parser/note_parser.h"

namespace kivo {

namespace {

// Byte offsets of scalar positions, counted over the text's own bytes so that ill-formed UTF-8
// (read as U+FFFD) still maps back to where it stands.
class ByteMapper {
 public:
  // Keeps a view, so the text must outlive the mapper. The line starts are found once, after which
  // each lookup walks only its own line.
  explicit ByteMapper(std::string_view text)
      : text_(text), starts_(NoteParser::lineStartOffsets(text)) {}

  // Walks scalar by scalar, as positions come from decoded lines. In "é#a" scalar 1 is byte 2. The
  // walk stops at a line feed, so a position past the line's end is held to that end, and an
  // unknown line maps to the end of the text.
  std::size_t offset(int line, std::size_t scalar) const {
    if (line < 0 || static_cast<std::size_t>(line) >= starts_.size()) return text_.size();
    std::size_t pos = starts_[static_cast<std::size_t>(line)];
    for (std::size_t k = 0; k < scalar && pos < text_.size() && text_[pos] != '\n'; ++k) {
      std::size_t length = 0;
      decodeScalarAt(text_, pos, length);
      pos += length;
    }
    return std::min(pos, text_.size());
  }

  // The upper end is raised to the lower one if need be, so a range is never inverted.
  ByteRange range(int line, ScalarRange r) const {
    return ByteRange{offset(line, r.lower), std::max(offset(line, r.lower), offset(line, r.upper))};
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

}  // namespace

// The first line starts after a byte order mark, because SplitLines drops it from the decoded line
// as well; both must agree or the first line's offsets would shift. "a\nb" gives 0 and 2, and a
// final line feed adds a start equal to the text's size.
std::vector<std::size_t> NoteParser::lineStartOffsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  offsets.push_back(text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') offsets.push_back(i + 1);
  return offsets;
}

// Gives the byte where each occurrence starts, repeats of a file name included, whereas
// attachmentLinks gives the range of the destination.
std::vector<NoteParser::AttachmentLink> NoteParser::attachmentReferences(std::string_view text) {
  const Builder builder = parse(text, false, false);
  std::vector<AttachmentLink> links;
  if (builder.attachmentOccurrences.empty()) return links;
  const ByteMapper bytes(text);
  for (const BuilderAttachment& a : builder.attachmentOccurrences)
    links.push_back({a.filename, bytes.offset(a.line, a.start)});
  return links;
}

std::vector<std::pair<std::string, ByteRange>> NoteParser::attachmentLinks(std::string_view text) {
  const Builder builder = parse(text, false, false);
  std::vector<std::pair<std::string, ByteRange>> links;
  // Without occurrences the mapper, which walks the whole text for line starts, is never built.
  if (builder.attachmentOccurrences.empty()) return links;
  const ByteMapper bytes(text);
  for (const BuilderAttachment& a : builder.attachmentOccurrences)
    links.emplace_back(a.filename, bytes.range(a.line, a.destination));
  return links;
}

// Positions stay scalar ranges within a 0-based line, so no byte mapping is needed.
std::vector<NoteParser::AttachmentOccurrence> NoteParser::attachmentOccurrences(
    std::string_view text) {
  const Builder builder = parse(text, false, false);
  std::vector<AttachmentOccurrence> result;
  for (const BuilderAttachment& a : builder.attachmentOccurrences)
    result.push_back({a.line, a.destination, a.filename});
  return result;
}

// Lists every use of a tag, whereas the builder's tags keep only the first spelling of each key.
std::vector<std::pair<std::string, ByteRange>> NoteParser::tagByteRanges(std::string_view text) {
  const Builder builder = parse(text, false, false);
  std::vector<std::pair<std::string, ByteRange>> result;
  if (builder.tagOccurrences.empty()) return result;
  const ByteMapper bytes(text);
  for (const TagOccurrence& tag : builder.tagOccurrences)
    result.emplace_back(tag.name, bytes.range(tag.line, tag.range));
  return result;
}

// Gives the 0-based indexes, in ascending order, of lines that hold at least one tag and otherwise
// only whitespace. Blank lines never appear, as only lines with an occurrence are looked at.
std::vector<int> NoteParser::tagOnlyLines(std::string_view text) {
  const Builder builder = parse(text, false, false);
  std::vector<int> result;
  if (builder.tagOccurrences.empty()) return result;
  const std::vector<std::u32string> all = lines(text);
  for (const auto& [index, occurrences] : tagOccurrencesByLine(builder.tagOccurrences)) {
    if (index < 0 || static_cast<std::size_t>(index) >= all.size()) continue;
    const std::u32string& line = all[static_cast<std::size_t>(index)];
    // One flag per scalar of the line, so several tags and the gaps between them can be judged in
    // one walk.
    std::vector<bool> covered(line.size(), false);
    for (const TagOccurrence& tag : occurrences)
      for (std::size_t k = tag.range.lower; k < std::min(tag.range.upper, line.size()); ++k)
        covered[k] = true;
    bool tagOnly = true;
    for (std::size_t k = 0; k < line.size() && tagOnly; ++k)
      tagOnly = covered[k] || isWhitespaceScalar(line[k]);
    if (tagOnly) result.push_back(index);
  }
  return result;
}

// The map puts the lines in order, and tags of one line keep the order in which they were found.
std::map<int, std::vector<NoteParser::TagOccurrence>> NoteParser::tagOccurrencesByLine(
    const std::vector<TagOccurrence>& occurrences) {
  std::map<int, std::vector<TagOccurrence>> byLine;
  for (const TagOccurrence& tag : occurrences) byLine[tag.line].push_back(tag);
  return byLine;
}

// Starts from the scan's own mask and adds tags and whole links. Positions are scalars of the
// scanned line, and ranges are cut to the mask's length.
std::vector<bool> NoteParser::proseBlockedMask(const InlineScan& scan,
                                               const std::vector<TagScanner::Match>& tags) {
  std::vector<bool> blocked = scan.mask;
  const std::size_t n = blocked.size();
  for (const TagScanner::Match& tag : tags)
    for (std::size_t k = tag.range.lower; k < std::min(tag.range.upper, n); ++k) blocked[k] = true;
  // The whole of an outermost link is not prose, its text included.
  std::vector<std::size_t> opens;
  for (const InlineSpan& span : scan.spans) {
    if (span.kind == InlineSpan::Kind::linkOpen) {
      opens.push_back(span.range.lower);
    } else if (span.kind == InlineSpan::Kind::linkClose && !opens.empty()) {
      // Closing an inner link only removes it from the stack. With links opened at 0 and 5, the
      // first close leaves one open and blocks nothing; the second empties the stack and blocks
      // from 0. A link that never closes blocks nothing.
      const std::size_t start = opens.back();
      opens.pop_back();
      if (opens.empty())
        for (std::size_t k = start; k < std::min(span.range.upper, n); ++k) blocked[k] = true;
    }
  }
  return blocked;
}

}  // namespace kivo
