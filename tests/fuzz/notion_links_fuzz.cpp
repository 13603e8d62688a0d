// Pages of a Notion export are anything: rewriting their links never crashes, changes nothing
// that reaches no page, and expanding placeholders loses no text around them.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "importing/notion_importer.h"
#include "parser/scalar_text.h"

namespace {

using kivo::NotionImporter;
using kivo::fuzz::check;

std::size_t count(const std::string& text, char c) {
  std::size_t n = 0;
  for (char x : text) n += x == c;
  return n;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

const std::vector<NotionImporter::Page>& pages() {
  static const std::vector<NotionImporter::Page> list = [] {
    std::vector<NotionImporter::Page> p(2);
    p[0].url = "/e/A 0123456789abcdef0123456789abcdef.md";
    p[0].id = "0123456789abcdef0123456789abcdef";
    p[0].stem = "A";
    p[0].title = "a";
    p[1].url = "/e/sub/B.html";
    p[1].stem = "B";
    p[1].title = "b/c";
    return p;
  }();
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const NotionImporter::PageIndex index = NotionImporter::indexPages(pages());
  static const NotionImporter::PageIndex none;
  const NotionImporter::Resolver nothing = [](std::string_view) {
    return std::optional<std::size_t>();
  };
  const NotionImporter::Resolver resolve = [](std::string_view destination) {
    return NotionImporter::resolvePageLink(destination, "/e", index);
  };

  // Links that reach no page stay exactly as written.
  std::int64_t outside = 0;
  check(NotionImporter::rewriteMarkdownLinks(text, "/e", none, outside) == text);
  check(outside >= 0);
  check(NotionImporter::rewriteHTMLAnchors(text, nothing, outside) ==
        kivo::encodeUtf8(kivo::decodeScalars(text)));

  // Resolved links become placeholders; lines are never added or removed.
  const std::string markdown = NotionImporter::rewriteMarkdownLinks(text, "/e", index, outside);
  check(count(markdown, '\n') == count(text, '\n'));
  const std::string html = NotionImporter::rewriteHTMLAnchors(text, resolve, outside);
  check(count(html, '\n') <= count(text, '\n'));
  NotionImporter::expandPageLinks(markdown, pages());
  NotionImporter::expandPageLinks(html, pages());

  // Expansion only swaps well-formed placeholders for wiki links: without pages nothing
  // changes, and with them turning the links back gives the text again.
  check(NotionImporter::expandPageLinks(text, {}) == text);
  if (text.find("[[") == std::string::npos && text.find("]]") == std::string::npos) {
    std::string back = NotionImporter::expandPageLinks(text, pages());
    back = replaceAll(back, "[[a]]", NotionImporter::placeholder(0));
    back = replaceAll(back, "[[b\\/c]]", NotionImporter::placeholder(1));
    check(back == text);
  }
  return 0;
}
