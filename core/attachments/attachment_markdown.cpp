#include "attachments/attachment_markdown.h"

#include "attachments/attachment_files.h"
#include "parser/note_parser.h"

namespace kivo {

AttachmentMarkdown::ReferenceIndex AttachmentMarkdown::referenceIndex(std::string_view text) {
  ReferenceIndex index;
  for (const auto& attachment : NoteParser::tagsAndAttachments(text).second)
    index.names.insert(AttachmentFiles::filenameKey(attachment.filename));
  index.foldedText = AttachmentFiles::filenameKey(text);
  return index;
}

bool AttachmentMarkdown::isReferenced(std::string_view filename, const ReferenceIndex& index) {
  if (index.names.contains(AttachmentFiles::filenameKey(filename))) return true;
  for (const auto& form : {std::string(filename), percentEncoded(filename, unreservedURLCharacters),
                           percentEncoded(filename, urlPathCharacters)}) {
    if (index.foldedText.find(AttachmentFiles::filenameKey(form)) != std::string::npos) return true;
  }
  return false;
}

bool AttachmentMarkdown::isReferenced(std::string_view filename, std::string_view text) {
  return isReferenced(filename, referenceIndex(text));
}

std::string AttachmentMarkdown::percentEncoded(std::string_view text, std::string_view allowed) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char byte : text) {
    if (byte < 0x80 && allowed.find(static_cast<char>(byte)) != std::string_view::npos) {
      out.push_back(static_cast<char>(byte));
    } else {
      out.push_back('%');
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0x0f]);
    }
  }
  return out;
}

}  // namespace kivo
