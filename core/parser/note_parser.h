#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parser/inline_scanner.h"
#include "parser/note_metadata.h"
#include "parser/scalar_text.h"
#include "parser/tag_scanner.h"
#include "parser/wiki_link_parser.h"

namespace kivo {

// Half-open range of UTF-8 byte offsets into a whole note text.
struct ByteRange {
  std::size_t lower = 0;
  std::size_t upper = 0;

  bool operator==(const ByteRange&) const = default;
};

// The note parser: a line-based reading of a note's Markdown. Positions within a line count
// Unicode scalars from 0. Every function is pure.
struct NoteParser {
  enum class TaskState { open, done };

  struct LineClass {
    std::size_t contentStart = 0;
    std::size_t contentEnd = 0;
    std::optional<int> headingLevel;
    std::optional<TaskState> task;

    bool operator==(const LineClass&) const = default;
  };

  // How a line opens a fenced code block.
  struct LineLayout {
    char32_t fenceCharacter = U'`';
    std::size_t fenceLength = 0;
    std::size_t quoteDepth = 0;
    std::size_t contentIndent = 0;  // columns
    std::optional<TaskState> task;
    bool inListItem = false;

    bool operator==(const LineLayout&) const = default;
  };

  // A line read while a fence is open.
  struct FencedLine {
    enum class Verdict { content, closes, ends, outdented };
    Verdict verdict = Verdict::content;
    std::size_t contentStart = 0;  // for content: where the code text starts

    bool operator==(const FencedLine&) const = default;
  };

  struct TableRowShape {
    std::size_t quoteDepth = 0;
    std::size_t indent = 0;  // columns, list marker included
    bool hasListMarker = false;
    std::size_t start = 0;  // the leading "|"
    std::size_t end = 0;    // trimmed end of the line

    bool operator==(const TableRowShape&) const = default;
  };

  struct QuotePrefix {
    std::size_t depth = 0;
    std::size_t position = 0;
  };

  struct TaskMarker {
    bool done = false;
    std::size_t position = 0;
  };

  struct AtxHeading {
    int level = 1;
    std::size_t contentStart = 0;
    std::size_t contentEnd = 0;
  };

  // Occurrence records. Line indices count from 0, front matter included.
  struct TagOccurrence {
    int line = 0;
    ScalarRange range;  // the whole tag as written
    std::string name;

    bool operator==(const TagOccurrence&) const = default;
  };

  struct WikiLinkOccurrence {
    int line = 0;
    WikiLinkParser::Link link;

    bool operator==(const WikiLinkOccurrence&) const = default;
  };

  struct AttachmentOccurrence {
    int line = 0;
    ScalarRange range;  // the link destination inside the parentheses
    std::string filename;

    bool operator==(const AttachmentOccurrence&) const = default;
  };

  struct AttachmentLink {
    std::string filename;
    std::size_t offset = 0;  // byte offset of the link's "!" or "["

    bool operator==(const AttachmentLink&) const = default;
  };

  struct ProseLine {
    int index = 0;
    std::u32string scalars;
    std::vector<bool> blocked;  // true where the scalar is not prose
    std::string visibleText;
  };

  struct TodoLine {
    int line = 0;  // 1-based
    bool isDone = false;

    bool operator==(const TodoLine&) const = default;
  };

  struct BuilderAttachment {
    int line = 0;
    std::size_t start = 0;  // where the link begins
    std::string filename;
    ScalarRange destination;
  };

  // What one parse collects; filled line by line and read once.
  class Builder {
   public:
    Builder(bool collectSearch, bool collectProse)
        : collectSearch(collectSearch), collectProse(collectProse) {}

    // Reads one ordinary line; returns whether it ends inside an HTML comment.
    bool addLine(std::u32string_view line, int index, bool inComment, bool commentMayContinue,
                 bool firstLine, bool tableRow);
    void appendPreview(std::string_view text);
    void countTodo(std::optional<TaskState> task, int line);
    NoteMetadata metadata() const;

    bool collectSearch;
    bool collectProse;
    // False when only the tags and attachment references are wanted: lines are then read for
    // nothing else (no title, preview, headings, to-dos, links or occurrences).
    bool collectText = true;
    // Underlined (Setext) headings too, for the headings list alone: the editor shows them as
    // headings, and the list must count the headings as it does.
    bool setextHeadings = false;
    std::vector<std::string> searchLines;
    std::vector<ProseLine> proseLines;
    std::string title;
    std::string subtitle;
    std::vector<std::string> tags;
    std::set<std::string> tagKeys;
    std::vector<TagOccurrence> tagOccurrences;
    std::vector<WikiLinkOccurrence> wikiLinkOccurrences;
    std::vector<int> emptyHeadingLevels;
    std::vector<int> emptyHeadingLines;
    int openTodos = 0;
    int doneTodos = 0;
    std::vector<TodoLine> todoLines;
    std::vector<WikiLinkRef> wikiLinks;
    std::vector<HeadingRef> headings;
    std::vector<AttachmentRef> attachments;
    std::set<std::string> attachmentNames;
    std::vector<BuilderAttachment> attachmentOccurrences;
    bool hasCode = false;
    bool hasInlineCode = false;
    bool previewFull = false;
    std::vector<int> tableRowLines;

   private:
    std::size_t subtitleScalars_ = 0;
  };

  // Lets a caller skip lines that cannot matter to it; the caller's context lives in the closure.
  using LineFilter = std::function<bool(std::u32string_view line)>;

  // Lines and blocks.
  static std::vector<std::u32string> lines(std::string_view text);
  static std::optional<std::size_t> frontMatterEnd(const std::vector<std::u32string>& lines);
  static std::size_t frontMatterLineCount(std::string_view text);
  static bool trimmedEquals(std::u32string_view line, std::u32string_view literal);
  static std::size_t trimmedEnd(std::u32string_view line);
  static QuotePrefix quotePrefix(std::u32string_view line);
  static std::optional<std::size_t> skipQuoteMarkers(std::u32string_view line, std::size_t count);
  static std::optional<std::size_t> bulletMarker(std::u32string_view line, std::size_t from,
                                                 std::size_t end);
  static std::optional<std::size_t> orderedMarker(std::u32string_view line, std::size_t from,
                                                  std::size_t end);
  static std::optional<TaskMarker> taskMarker(std::u32string_view line, std::size_t from,
                                              std::size_t end);
  static std::size_t columnWidth(std::u32string_view line, std::size_t from, std::size_t to);
  static bool isThematicBreak(std::u32string_view line, std::size_t from, std::size_t end);
  static std::size_t skipCalloutMarker(std::u32string_view line, std::size_t from, std::size_t end);
  static std::optional<AtxHeading> atxHeading(std::u32string_view line, std::size_t from,
                                              std::size_t end);
  static LineClass classifyLine(std::u32string_view line);
  static std::optional<LineLayout> lineLayout(std::u32string_view line);
  static FencedLine fencedCodeLine(std::u32string_view line, const LineLayout& fence);
  static bool closingFence(std::u32string_view line, std::size_t from, char32_t fenceCharacter,
                           std::size_t minimumLength);
  static std::optional<TableRowShape> tableRow(std::u32string_view line);
  static std::optional<std::vector<std::size_t>> tableCellBounds(std::u32string_view line,
                                                                 std::size_t start,
                                                                 std::size_t end);
  static int separatorCells(std::u32string_view line, std::size_t start, std::size_t end);
  static bool isSeparatorRow(std::u32string_view line, std::size_t from, std::size_t to);

  // Title rule: trimmed, at most 500 characters.
  static std::string clippedTitle(std::string_view text);

  // The block pass and its entry points. `filterNeeds`: ASCII characters of which a line the
  // filter accepts holds at least one; a line with none is refused without asking the filter.
  static Builder parse(std::string_view text, bool collectSearch, bool collectProse,
                       const LineFilter& filter = {}, bool collectText = true,
                       std::string_view filterNeeds = {}, bool setextHeadings = false);
  static NoteMetadata metadata(std::string_view text);
  static std::string searchText(std::string_view text);
  static std::vector<HeadingRef> headings(std::string_view text);
  static std::pair<std::vector<std::string>, std::vector<AttachmentRef>> tagsAndAttachments(
      std::string_view text);
  // The first of `tagsAndAttachments`, alone.
  static std::vector<std::string> tags(std::string_view text);
  static std::vector<HeadingRef> headingOutline(std::string_view text);
  static std::vector<int> tableRowLines(std::string_view text);

  // Occurrences with byte positions.
  static std::vector<AttachmentLink> attachmentReferences(std::string_view text);
  static std::vector<std::pair<std::string, ByteRange>> attachmentLinks(std::string_view text);
  static std::vector<AttachmentOccurrence> attachmentOccurrences(std::string_view text);
  static std::vector<std::pair<std::string, ByteRange>> tagByteRanges(std::string_view text);
  static std::vector<int> tagOnlyLines(std::string_view text);
  static std::map<int, std::vector<TagOccurrence>> tagOccurrencesByLine(
      const std::vector<TagOccurrence>& occurrences);
  static std::vector<std::size_t> lineStartOffsets(std::string_view text);
  static std::vector<bool> proseBlockedMask(const InlineScan& scan,
                                            const std::vector<TagScanner::Match>& tags);

  NoteParser() = delete;
};

}  // namespace kivo
