#pragma once

#include <string>
#include <string_view>

namespace kivo {

// Rewrites of a note's Markdown for readers outside the application. Both edit the UTF-8 bytes
// at offsets the note parser reports and leave every other byte as it was.
struct ExportText {
  ExportText() = delete;

  // The text without its tags: a tag-only line goes whole with one line break, a tag within a
  // line goes with one neighbouring blank where there is one. A text without tags comes back
  // byte for byte.
  static std::string removingTags(std::string_view text);
  // `prefix` inserted, as given, before the destination of every attachment link.
  static std::string prefixingAttachmentLinks(std::string_view text, std::string_view prefix);
};

}  // namespace kivo
