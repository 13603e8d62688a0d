// Feeds arbitrary bytes to the note parser and everything built on it; checks that positions it
// reports stay inside the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "parser/note_parser.h"
#include "parser/note_type.h"

using kivo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const NoteParser::Builder builder = NoteParser::parse(text, true, true);
  const NoteMetadata metadata = builder.metadata();
  check(metadata.openTodos >= 0 && metadata.doneTodos >= 0);
  check(characterCount(metadata.subtitle) <= 300);
  check(metadata.isEmpty ==
        (metadata.title.empty() && metadata.subtitle.empty() && metadata.attachments.empty()));
  for (std::size_t i = 1; i < metadata.headings.size(); ++i)
    check(metadata.headings[i - 1].line < metadata.headings[i].line);

  for (const auto& [name, range] : NoteParser::tagByteRanges(text))
    check(range.lower <= range.upper && range.upper <= size && !name.empty());
  for (const auto& [name, range] : NoteParser::attachmentLinks(text))
    check(range.lower <= range.upper && range.upper <= size);
  for (const auto& link : NoteParser::attachmentReferences(text)) check(link.offset < size);
  NoteParser::tagOnlyLines(text);
  NoteParser::headingOutline(text);
  // The tag and attachment readings skip lines; they must agree with the whole parse.
  const NoteParser::Builder whole = NoteParser::parse(text, false, false);
  const auto [tags, attachments] = NoteParser::tagsAndAttachments(text);
  check(tags == whole.tags && attachments == whole.attachments);
  check(NoteParser::tags(text) == whole.tags);

  for (const std::u32string& line : NoteParser::lines(text)) {
    const NoteParser::LineClass lineClass = NoteParser::classifyLine(line);
    check(lineClass.contentStart <= lineClass.contentEnd && lineClass.contentEnd <= line.size());
    if (auto layout = NoteParser::lineLayout(line)) NoteParser::fencedCodeLine(line, *layout);
    if (auto row = NoteParser::tableRow(line)) {
      NoteParser::tableCellBounds(line, row->start, row->end);
      NoteParser::separatorCells(line, row->start, row->end);
    }
  }

  // The type rewrite must keep its promise whenever the parser can see the tag it wrote.
  if (size < 512) {
    for (auto type : {std::optional<NoteType>(NoteType::log), std::optional<NoteType>()}) {
      if (auto verified = NoteTypeText::rewriteVerified(type, text))
        check(noteTypeFromTags(NoteParser::metadata(*verified).tags) == type);
    }
    NoteTypeText::minimalEdit(text, NoteTypeText::rewriteText(NoteType::idea, text));
  }
  return 0;
}
