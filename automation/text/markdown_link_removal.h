#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// Cutting the links to one attachment out of a note text, byte for byte, with the options
// comment after each link and the line a link leaves blank.

// The text without any link to `filename` (names compared folded); nothing when the text links
// no such file. Throws AutomationError internal when a link the parser reports cannot be read
// here; the text is then left as it was.
std::optional<std::string> removeAttachmentLinks(std::string_view filename, std::string_view text);

// Just past the inline link (and an options comment after it) that starts at `start` with "!" or
// "["; nothing when no complete link starts there.
std::optional<std::size_t> scanInlineLink(std::string_view bytes, std::size_t start);

// Just past an attachment-options comment ("<!--", an object, "-->") after `position`, spaces
// and tabs before it included; nothing when none follows.
std::optional<std::size_t> attachmentCommentEnd(std::string_view bytes, std::size_t position);

// Removes the line holding `offset` when it holds nothing but white space, with one of its line
// breaks.
void removeBlankLine(std::string& bytes, std::size_t offset);

}  // namespace kivo
