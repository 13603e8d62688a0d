#include "automation/service/section_commands.h"

#include <algorithm>
#include <set>

#include "attachments/attachment_files.h"
#include "automation/base/automation_error.h"
#include "automation/text/text_occurrences.h"
#include "parser/scalar_text.h"

namespace kivo {

std::string_view rawValue(SectionCommands::Hit::Source source) noexcept {
  return source == SectionCommands::Hit::Source::body ? "body" : "attachment";
}

JSONValue sectionJSON(const OutlineEntry& entry) {
  return JSONValue::object({{"address", JSONValue(entry.address)},
                            {"offset", JSONValue(entry.offset)},
                            {"length", JSONValue(entry.length)}});
}

std::string SectionCommands::byteSlice(std::string_view text, std::int64_t offset,
                                       std::optional<std::int64_t> limit) {
  const auto length = static_cast<std::int64_t>(text.size());
  const std::int64_t start = std::clamp<std::int64_t>(offset, 0, length);
  const std::int64_t end =
      limit ? start + std::clamp<std::int64_t>(*limit, 0, length - start) : length;
  const std::size_t from = utf8IndexRoundingUp(start, text);
  const std::size_t to = utf8IndexRoundingDown(end, text);
  if (from >= to) return {};
  return std::string(text.substr(from, to - from));
}

std::string SectionCommands::byteRange(std::size_t start, std::size_t end, std::string_view text) {
  start = std::min(start, text.size());
  end = std::clamp(end, start, text.size());
  return std::string(text.substr(start, end - start));
}

SectionCommands::ContentRead SectionCommands::readContent(
    std::string_view text, const std::optional<SectionAddress>& address, bool sliced,
    std::int64_t offset, std::optional<std::int64_t> limit) {
  ContentRead read;
  if (address) {
    const NoteSections sections = NoteSections::parse(text);
    OutlineEntry entry = sections.targetAddress(sections.resolve(*address));
    const ByteRange range{static_cast<std::size_t>(entry.offset),
                          static_cast<std::size_t>(entry.offset + entry.length)};
    read.content = byteRange(range.lower, range.upper, text);
    read.hash = contentHashOfSlice(text, range);
    read.section = std::move(entry);
  } else if (sliced) {
    read.content = byteSlice(text, offset, limit);
  } else {
    read.content = std::string(text);
    read.hash = contentHash(text);
  }
  return read;
}

std::string SectionCommands::snippet(std::string_view text, std::size_t start, std::size_t end,
                                     std::size_t halfContext) {
  const std::size_t from = characterStartBefore(
      text, utf8IndexRoundingUp(static_cast<std::int64_t>(start), text), halfContext);
  const std::size_t matchEnd = utf8IndexRoundingDown(static_cast<std::int64_t>(end), text);
  std::size_t to = matchEnd + characterPrefix(text.substr(matchEnd), halfContext).size();
  to = std::max(to, from);
  return std::string(text.substr(from, to - from));
}

std::vector<SectionCommands::Hit> SectionCommands::findHits(
    std::string_view needle, std::string_view text, const OCRTexts& ocrTexts,
    const std::optional<SectionAddress>& address, std::int64_t context) {
  const NoteSections sections = NoteSections::parse(text);
  std::optional<ByteRange> range;
  if (address) range = sections.targetRange(sections.resolve(*address));
  const auto half = static_cast<std::size_t>(std::max<std::int64_t>(context, 0) / 2);

  std::vector<Hit> hits;
  for (const ByteRange& match :
       findTextOccurrences(needle, text, range, /*caseInsensitive=*/true)) {
    hits.push_back({static_cast<std::int64_t>(match.lower),
                    static_cast<std::int64_t>(match.upper - match.lower),
                    snippet(text, match.lower, match.upper, half),
                    sections.entryContaining(match.lower), Hit::Source::body});
  }

  if (!ocrTexts.empty() && !text.empty()) {
    std::set<std::string> used;
    for (const NoteParser::AttachmentLink& link : NoteParser::attachmentReferences(text)) {
      if (range && (link.offset < range->lower || link.offset >= range->upper)) continue;
      const std::string key = AttachmentFiles::filenameKey(link.filename);
      const auto found = ocrTexts.find(key);
      if (found == ocrTexts.end() || !used.insert(key).second) continue;
      const std::string& recognised = found->second;
      for (const ByteRange& match :
           findTextOccurrences(needle, recognised, std::nullopt, /*caseInsensitive=*/true)) {
        hits.push_back({static_cast<std::int64_t>(link.offset),
                        static_cast<std::int64_t>(match.upper - match.lower),
                        snippet(recognised, match.lower, match.upper, half),
                        sections.entryContaining(link.offset), Hit::Source::attachment});
      }
    }
  }

  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.offset != b.offset) return a.offset < b.offset;
    return a.source == Hit::Source::body && b.source == Hit::Source::attachment;
  });
  return hits;
}

SectionCommands::NoteText SectionCommands::readNote(Connection& connection,
                                                    const NoteSelector& selector,
                                                    const NoteScope& scope,
                                                    const std::optional<std::string>& address,
                                                    bool readOCRTexts,
                                                    const std::function<void()>& afterResolve) {
  NoteText read;
  read.note = NoteSelector::resolve(selector, scope, connection);
  if (afterResolve) afterResolve();
  if (address) read.address = SectionAddress::parse(*address);
  if (read.note.isLocked)
    throw AutomationError(ErrorCode::noteLocked, "Note is locked: " + read.note.id);
  if (readOCRTexts) read.ocrTexts = attachmentOCRTexts(read.note.id, connection);
  return read;
}

SectionCommands::OCRTexts attachmentOCRTexts(const std::string& noteId, Connection& connection) {
  auto statement = connection.prepare(
      "SELECT filenameKey, ocrText FROM attachment\n"
      "WHERE noteId = ? AND ocrState = 'done' AND ocrText IS NOT NULL AND ocrText != '' AND "
      "deletedAt IS NULL");
  statement.bindAll(noteId);
  SectionCommands::OCRTexts texts;
  while (statement.step()) {
    if (statement.isNull(1)) continue;
    texts[statement.columnText(0)] = statement.columnText(1);
  }
  return texts;
}

}  // namespace kivo
