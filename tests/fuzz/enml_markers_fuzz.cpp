// Evernote bodies and the Markdown converted from them are outside text: the marker passes never
// fail, write well-formed UTF-8, and stay proportional to their input.
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/utf8.h"
#include "fuzz_check.h"
#include "importing/evernote_importer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kivo::EvernoteImporter::MarkedENML marked = kivo::EvernoteImporter::markENML(text);
  kivo::fuzz::check(kivo::detail::isValidUtf8(marked.html));
  // A marker (at most 7 + 20 + 2 bytes) stands for an element of at least 10 bytes; a repaired
  // byte grows to three.
  kivo::fuzz::check(marked.html.size() <= 3 * size);
  kivo::fuzz::check(marked.media.size() + static_cast<std::size_t>(marked.encrypted) <= size / 9);

  const std::string markdown = kivo::detail::repairedUtf8(text);
  const std::string expanded = kivo::EvernoteImporter::expandTodoMarkers(markdown);
  kivo::fuzz::check(kivo::detail::isValidUtf8(expanded));
  // Each marker becomes one line carrying its line's indentation.
  const std::size_t n = markdown.size();
  kivo::fuzz::check(expanded.size() <= 2 * n + (n / 9 + 1) * (n + 8));
  if (markdown.find("ZQTODO") == std::string::npos) kivo::fuzz::check(expanded == markdown);
  return 0;
}
