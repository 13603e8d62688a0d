#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/base/automation_error.h"
#include "automation/text/note_sections.h"

namespace kivo {

// Checks an automation write makes on the text it is about to replace.

// Refuses with stale_hash (details {"hash": the current hash}) unless `expected` names the
// target's text or the whole note's text, as a 7-digit content hash or a full SHA-256 digest.
void checkExpectedHash(std::string_view expected, std::string_view text,
                       const NoteSections& sections,
                       const std::optional<NoteSections::Target>& target);

// Attachment names the old text links and the new one no longer does, in order of first
// appearance, each name key once.
std::vector<std::string> referencedAttachments(std::string_view oldText, std::string_view newText);

// attachments_removed: "Attachments would be dropped: <names>. <hint>", details {"removed": …}.
AutomationError droppedAttachmentsError(const std::vector<std::string>& names,
                                        std::string_view hint);

// Passes when the caller listed exactly the attachments that would be dropped (by name key).
void checkExpectedRemovals(const std::vector<std::string>& dropped,
                           const std::optional<std::vector<std::string>>& expected);

}  // namespace kivo
