// Text changes of an existing note: append, exact-text edits, overwrite, and the gate that
// keeps attachment links from being dropped by accident.

#include <set>

#include "automation/service/automation_service.h"
#include "automation/text/write_checks.h"
#include "foundation/filename_key.h"
#include "foundation/text_normalization.h"

namespace kivo {

namespace {

// The address is parsed once the note is found, so that a missing note is reported first.
AutomationService::Validate validateAddress(const std::optional<std::string>& text,
                                            std::optional<SectionAddress>& parsed) {
  return [&text, &parsed](const Note&) {
    parsed = text ? std::optional(SectionAddress::parse(*text)) : std::nullopt;
  };
}

std::optional<NoteSections::Target> resolveTarget(const std::optional<SectionAddress>& address,
                                                  const NoteSections& sections) {
  if (!address) return std::nullopt;
  return sections.resolve(*address);
}

}  // namespace

AutomationService::TextWrite AutomationService::appendText(
    const NoteSelector& selector, const std::string& content, InsertPosition position,
    const std::optional<std::string>& address, bool keepModified) const {
  const TagPosition tags = tagPosition();
  std::optional<SectionAddress> parsed;
  TextWrite write;
  write.result = updateText(selector, keepModified, validateAddress(address, parsed), {},
                            [&](const Note& note, const NoteSections& sections) {
                              write.target = resolveTarget(parsed, sections);
                              return insertIntoNote(content, position == InsertPosition::end,
                                                    write.target, note.text, tags)
                                  .text;
                            });
  return write;
}

AutomationService::EditWrite AutomationService::editText(const NoteSelector& selector,
                                                         const std::vector<EditSpec>& edits,
                                                         const std::optional<std::string>& address,
                                                         const AttachmentConfirmation& confirmation,
                                                         bool keepModified) const {
  std::optional<SectionAddress> parsed;
  EditWrite write;
  write.result = updateText(selector, keepModified, validateAddress(address, parsed), {},
                            [&](const Note& note, const NoteSections& sections) {
                              write.target = resolveTarget(parsed, sections);
                              EditEngine::Result edited =
                                  EditEngine::apply(edits, note.text, write.target);
                              attachmentGate(confirmation, note, edited.text);
                              write.applied = std::move(edited.applied);
                              return std::move(edited.text);
                            });
  return write;
}

AutomationService::TextWrite AutomationService::overwriteText(
    const NoteSelector& selector, const std::string& content,
    const std::optional<std::string>& baseHash, const std::optional<std::string>& address,
    const AttachmentConfirmation& confirmation, bool keepModified) const {
  std::optional<SectionAddress> parsed;
  TextWrite write;
  write.result = updateText(selector, keepModified, validateAddress(address, parsed), {},
                            [&](const Note& note, const NoteSections& sections) {
                              write.target = resolveTarget(parsed, sections);
                              if (baseHash)
                                checkExpectedHash(*baseHash, note.text, sections, write.target);
                              std::string replaced =
                                  replaceSectionText(content, note.text, write.target);
                              attachmentGate(confirmation, note, replaced);
                              return replaced;
                            });
  return write;
}

std::vector<std::string> AutomationService::attachmentGate(
    const AttachmentConfirmation& confirmation, const Note& note, std::string_view newText) const {
  const std::vector<std::string> candidates = referencedAttachments(
      note.text, TextNormalization::normalizeLineEndings(std::string(newText)));
  std::vector<std::string> dropped;
  if (!candidates.empty()) {
    const std::set<std::string> keys = read([&](Connection& connection) {
      std::set<std::string> found;
      auto statement = connection.prepare(
          "SELECT filenameKey FROM attachment WHERE noteId = ? AND deletedAt IS NULL");
      statement.bindAll(note.id);
      while (statement.step()) found.insert(statement.columnText(0));
      return found;
    });
    // Links to files that are no attachment of this note are not counted.
    for (const std::string& name : candidates)
      if (keys.count(FilenameKey::make(name)) || attachments_.fileURL(name, note.id))
        dropped.push_back(name);
  }
  if (confirmation.kind == AttachmentConfirmation::Kind::expectedRemovals) {
    checkExpectedRemovals(dropped, confirmation.expected);
  } else if (!dropped.empty() && !confirmation.force) {
    throw droppedAttachmentsError(dropped, "Pass --force to confirm.");
  }
  return dropped;
}

}  // namespace kivo
