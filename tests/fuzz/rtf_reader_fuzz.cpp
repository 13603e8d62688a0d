// RTF documents come from anywhere: any bytes read either as unreadable or as styled text, and
// the Markdown made of it is valid UTF-8 without NUL. Memory stays proportional to the input,
// however deep the groups nest and whatever \binN lengths claim. Read as an RTFD stored in one
// file, the entries lie inside the input, whatever lengths it claims.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/utf8.h"
#include "fuzz_check.h"
#include "importing/attributed_string_to_markdown.h"
#include "importing/rtf_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view rtf(reinterpret_cast<const char*>(data), size);
  // An RTFD package holding one small picture.
  const std::string picture = std::string("\x89PNG\r\n\x1A\n", 8) + "x";
  const kivo::RTFReader::FileResolver files = [&](const std::string& name) {
    return name == "a.png" ? std::optional<std::string>(picture) : std::nullopt;
  };
  if (const auto entries = kivo::RTFReader::flatPackageEntries(rtf)) {
    std::size_t total = 0;
    for (const auto& entry : *entries) {
      kivo::fuzz::check(entry.contents.data() >= rtf.data() &&
                        entry.contents.data() + entry.contents.size() <= rtf.data() + size);
      total += entry.name.size() + entry.contents.size();
    }
    kivo::fuzz::check(total <= size);
  }
  const std::optional<kivo::AttributedString> text = kivo::RTFReader::read(rtf, files);
  if (!text) return 0;
  kivo::fuzz::check(text->length() <= size);
  const kivo::HTMLToMarkdown::Result result = kivo::AttributedStringToMarkdown::convert(*text);
  kivo::fuzz::check(kivo::detail::isValidUtf8(result.markdown));
  kivo::fuzz::check(result.markdown.find('\0') == std::string::npos);
  kivo::fuzz::check(result.markdown.size() <= 64 * size + 64);
  std::size_t imageBytes = 0;
  for (const auto& image : result.images) imageBytes += image.data.size();
  kivo::fuzz::check(imageBytes <= size + picture.size());
  kivo::fuzz::check(result.warnings.size() <= 1);
  kivo::fuzz::check(result.oversizedImages == 0);
  return 0;
}
