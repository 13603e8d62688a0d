// Feeds arbitrary bytes to the attachment link reader as a link text, a comment object and a file
// name; checks that every link it writes reads back to the same text and the same file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "attachments/attachment_markdown.h"
#include "foundation/utf8.h"
#include "fuzz_check.h"

using kivo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool wellFormed = detail::isValidUtf8(text);

  // As a link text.
  if (auto parts = AttachmentMarkdown::parse(text)) {
    check(AttachmentMarkdown::parse(parts->text()) == parts);
    AttachmentMarkdown::decodedDestination(*parts);
    AttachmentMarkdown::unescapedTitle(parts->title);
    AttachmentMarkdown::metadata(text);
    check(
        AttachmentMarkdown::parse(*AttachmentMarkdown::retarget(text, "new name.png")).has_value());
    const std::string_view key = text.substr(0, std::min<std::size_t>(size, 6));
    const std::string_view value = text.substr(key.size());
    auto set = AttachmentMarkdown::settingMetadata(text, key, value);
    check(set && AttachmentMarkdown::parse(*set).has_value());
    if (detail::isValidUtf8(key) && detail::isValidUtf8(value)) {
      const auto options = AttachmentMarkdown::metadata(*set);
      check(options.contains(std::string(key)) && options.at(std::string(key)) == value);
    }
    auto removed = AttachmentMarkdown::settingMetadata(text, key, std::nullopt);
    check(removed && !AttachmentMarkdown::metadata(*removed).contains(std::string(key)));
  }

  // As the object of a comment.
  for (const auto& [key, value] : AttachmentMarkdown::metadataPairs(std::string(text)))
    check(AttachmentMarkdown::jsonString(key).size() >= 2);

  // As a file name: the written link reads back to itself and to the name.
  if (!text.empty()) {
    const std::string link = AttachmentMarkdown::link(text);
    auto parts = AttachmentMarkdown::parse(link);
    if (wellFormed) {
      check(parts && parts->text() == link);
      check(AttachmentMarkdown::decodedDestination(*parts) == text);
    }
  }
  return 0;
}
