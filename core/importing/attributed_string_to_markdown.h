#pragma once

#include "importing/attributed_string.h"
#include "importing/html_to_markdown.h"

namespace kivo {

// Styled text of RTF and RTFD documents to note Markdown of the same shape as converted HTML:
// emphasis, code, underline and strike, web and mail links, lists with their nesting and
// embedded images. Fonts, colours, alignment and tables are dropped. Never fails.
struct AttributedStringToMarkdown {
  AttributedStringToMarkdown() = delete;

  // `oversizedImages` is always 0: the caller bounds the document.
  static HTMLToMarkdown::Result convert(const AttributedString& text);
};

}  // namespace kivo
