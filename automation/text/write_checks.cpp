#include "automation/text/write_checks.h"

#include <set>

#include "automation/text/text_occurrences.h"
#include "foundation/filename_key.h"
#include "parser/note_parser.h"

namespace kivo {

namespace {

std::set<std::string> nameKeys(const std::vector<std::string>& names) {
  std::set<std::string> keys;
  for (const std::string& name : names) keys.insert(FilenameKey::make(name));
  return keys;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

JSONValue removedDetails(const std::vector<std::string>& names) {
  return JSONValue(
      JSONValue::Object{{"removed", JSONValue(JSONValue::Array(names.begin(), names.end()))}});
}

}  // namespace

void checkExpectedHash(std::string_view expected, std::string_view text,
                       const NoteSections& sections,
                       const std::optional<NoteSections::Target>& target) {
  const ByteRange range = target ? sections.targetRange(*target) : ByteRange{0, text.size()};
  const std::size_t lo = std::min(range.lower, text.size());
  const std::string_view part = text.substr(lo, std::min(range.upper, text.size()) - lo);
  if (hashNamesText(expected, part) || hashNamesText(expected, text)) return;
  throw AutomationError(ErrorCode::staleHash,
                        "The note changed since it was read. Re-read it and retry.",
                        JSONValue(JSONValue::Object{{"hash", JSONValue(contentHash(part))}}));
}

std::vector<std::string> referencedAttachments(std::string_view oldText, std::string_view newText) {
  std::set<std::string> kept;
  for (const auto& link : NoteParser::attachmentReferences(newText))
    kept.insert(FilenameKey::make(link.filename));
  std::vector<std::string> dropped;
  for (const auto& link : NoteParser::attachmentReferences(oldText)) {
    if (kept.insert(FilenameKey::make(link.filename)).second) dropped.push_back(link.filename);
  }
  return dropped;
}

AutomationError droppedAttachmentsError(const std::vector<std::string>& names,
                                        std::string_view hint) {
  return AutomationError(
      ErrorCode::attachmentsRemoved,
      "Attachments would be dropped: " + joined(names) + ". " + std::string(hint),
      removedDetails(names));
}

void checkExpectedRemovals(const std::vector<std::string>& dropped,
                           const std::optional<std::vector<std::string>>& expected) {
  const std::vector<std::string> listed = expected.value_or(std::vector<std::string>{});
  if (nameKeys(listed) == nameKeys(dropped)) return;
  if (!dropped.empty())
    throw droppedAttachmentsError(dropped, "List them in expectedRemovedAttachments to confirm.");
  throw AutomationError(ErrorCode::attachmentsRemoved,
                        "No attachment would be dropped, but expectedRemovedAttachments names: " +
                            joined(listed) + ".",
                        removedDetails({}));
}

}  // namespace kivo
