// Input: two bytes of caret offset and one of line number, then a note text as sync or an import
// may deliver it (any bytes). Anchors made from the text must resolve back to a line holding
// the same text, offsets must stay within the text, and the display and to-do readers must
// return lines of the text without crashing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "capture/line_anchor.h"
#include "capture/todo_lines.h"
#include "foundation/text_offsets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::int64_t caret = (data[0] << 8 | data[1]) - 8;  // a few negative offsets too
  const std::int64_t lineNumber = static_cast<std::int8_t>(data[2]);
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::int64_t length = kivo::TextOffsets::utf16Offset(text.size(), text);

  const auto fromCaret = kivo::LineAnchor::make(kivo::Utf16Offset{caret}, text);
  if (fromCaret.has_value() != (caret >= 0 && caret <= length)) std::abort();

  for (const std::int64_t line : {lineNumber, fromCaret ? fromCaret->line : 1}) {
    const auto anchor = kivo::LineAnchor::make(line, text);
    const auto lineText = kivo::LineAnchor::lineText(line, text);
    const auto start = kivo::LineAnchor::lineStartOffset(line, text);
    if (anchor.has_value() != lineText.has_value() || start.has_value() != lineText.has_value())
      std::abort();
    if (!anchor) continue;
    if (*start < 0 || *start > length) std::abort();
    if (!kivo::LineAnchor::isWellFormedHash(anchor->hash)) std::abort();
    if (kivo::LineAnchor::make(kivo::Utf16Offset{*start}, text) != anchor) std::abort();
    const auto resolved = kivo::LineAnchor::resolve(*anchor, text);
    if (!resolved || kivo::LineAnchor::lineText(*resolved, text) != lineText) std::abort();
    // Shifted and out-of-range anchors must not crash either.
    kivo::LineAnchor::resolve(kivo::LineAnchor{line + 60, anchor->hash}, text);
    const std::string shown = kivo::lineDisplayText(*lineText);
    if (shown.size() > lineText->size() * 3) std::abort();  // U+FFFD may stand for one byte
  }

  for (const auto& todo : kivo::TodoLines::scan(text)) {
    if (kivo::LineAnchor::lineText(todo.line, text) != todo.text) std::abort();
    const auto toggled = kivo::TodoLines::toggle(text, todo.line);
    if (toggled && toggled->size() != text.size()) std::abort();
  }
  return 0;
}
