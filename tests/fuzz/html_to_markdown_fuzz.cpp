// HTML arrives from files, Evernote and Notion exports, Apple Notes bodies and clippings: any bytes
// convert without failing, in both modes. The note text is valid UTF-8 without NUL, stays
// proportional to the page, and the extracted images are no larger than the page.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "foundation/utf8.h"
#include "fuzz_check.h"
#include "importing/html_to_markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const kivo::HTMLToMarkdown::ImageLimits limits{1 << 16, 1 << 18};
  for (const bool appleNotes : {false, true}) {
    const kivo::HTMLToMarkdown::Result result = kivo::HTMLToMarkdown::convert(
        html, appleNotes ? std::nullopt : std::optional(limits),
        appleNotes ? std::optional<std::string>("https://example.org/a/page.html") : std::nullopt,
        appleNotes, !appleNotes);
    kivo::fuzz::check(kivo::detail::isValidUtf8(result.markdown));
    kivo::fuzz::check(result.markdown.find('\0') == std::string::npos);
    // Nesting is capped at 128 levels, so each input byte yields a bounded amount of text.
    kivo::fuzz::check(result.markdown.size() <= 300 * size + 4096);
    std::size_t imageBytes = 0;
    for (const auto& image : result.images) imageBytes += image.data.size();
    kivo::fuzz::check(imageBytes <= size);
    kivo::fuzz::check(result.warnings.size() <= 4);
  }
  return 0;
}
