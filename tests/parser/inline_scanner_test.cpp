/*
 * Checks InlineScanner on single lines: which spans it reports, how comment state passes from one
 * line to the next, which links count as attachments, and what text is left once markup is
 * removed. Lines are decoded before scanning, so expected positions count Unicode scalars, not
 * bytes, and ranges exclude their upper end. The span table goes through spansOf, which flattens a
 * scan into one string. The visible-text tables go through visible, which chains the inline scan,
 * the tag scan over its mask and the text extraction.
 */
#include "parser/inline_scanner.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kivo {
namespace {

// These words are part of the expected strings in the case table, so changing one means changing
// the table. The switch has no default, which lets compiler warnings point out a new kind; the "?"
// covers values outside the enumerators.
const char* kindName(InlineSpan::Kind kind) {
  switch (kind) {
    case InlineSpan::Kind::code:
      return "code";
    case InlineSpan::Kind::math:
      return "math";
    case InlineSpan::Kind::comment:
      return "comment";
    case InlineSpan::Kind::autolink:
      return "autolink";
    case InlineSpan::Kind::wikiLink:
      return "wiki";
    case InlineSpan::Kind::linkOpen:
      return "open";
    case InlineSpan::Kind::escape:
      return "escape";
    case InlineSpan::Kind::url:
      return "url";
    case InlineSpan::Kind::linkClose:
      return "close";
  }
  return "?";
}

// "kind:start-end" per span, space separated.
std::string spansOf(const std::string& line, bool startsInComment = false,
                    bool commentMayContinue = false) {
  const InlineScan scan =
      InlineScanner::scan(decodeScalars(line), startsInComment, commentMayContinue);
  std::ostringstream out;
  for (const InlineSpan& span : scan.spans) {
    // The position is above 0 only once something has been written, so the space goes between
    // spans and a line without spans gives "".
    if (out.tellp() > 0) out << ' ';
    out << kindName(span.kind) << ':' << span.range.lower << '-' << span.range.upper;
  }
  return out.str();
}

TEST(InlineScanner, FindsElements) {
  const std::pair<const char*, const char*> cases[] = {
      {"`a``b`", "code:0-6"},
      {"``x`` and `", "code:0-5"},
      {"```x", ""},
      {"$x$", "math:0-3"},
      {"$ x$", ""},
      {"$x $", ""},
      {"$a$1", ""},
      {"$5 and $6", ""},
      {"\\$x$", "escape:0-2"},
      {"$$x$$", "math:0-5"},
      {"$$$$ $$y$$", ""},
      {"<!-- a --> b", "comment:0-10"},
      {"<!-- a", ""},
      {"<!-->", ""},
      {"<ab:c>", "autolink:0-6"},
      {"<a:b>", ""},
      {"<1a:b>", ""},
      {"<ab:c d>", ""},
      {"<me@example.com>", ""},
      {"(see abc://a_(b)).", "url:5-16"},
      {"1abc://x", "url:1-8"},
      {"`x`://y", "code:0-3"},
      {"x://", "url:0-4"},
      {"![[Note]]", "wiki:1-9"},
      {"[[a[b]]", ""},
      {"[a [b](c)", "open:3-4 close:5-9"},
      // Links do not contain links, images may.
      {"[a [b](c) d](e)", "open:3-4 close:5-9"},
      {"![a [b](c)](d)", "open:0-2 open:4-5 close:6-10 close:10-14"},
      {"[x ![y [b](c)](d)](e)", "open:3-5 open:7-8 close:9-13 close:13-17"},
      {"[x](#top)", "open:0-1 close:2-9"},
      {"\\a", ""},
      {"\\*", "escape:0-2"},
      {"[see http://x.y/a]", "url:5-17"},
      {"[`a]`](b)", "open:0-1 code:1-5 close:5-9"},
  };
  for (const auto& [line, expected] : cases) {
    // All cases share one EXPECT, so the trace is what names the failing input.
    SCOPED_TRACE(line);
    EXPECT_EQ(spansOf(line), expected);
  }
}

TEST(InlineScanner, CommentsAcrossLines) {
  // An unclosed comment runs on only when the caller says a later line closes it.
  EXPECT_EQ(spansOf("<!-- a", false, true), "comment:0-6");
  EXPECT_TRUE(InlineScanner::scan(decodeScalars("<!-- a"), false, true).endsInComment);
  EXPECT_FALSE(InlineScanner::scan(decodeScalars("<!-- a"), false, false).endsInComment);

  // With the line starting inside a comment, the span runs from 0 through the closer: "x -->" is
  // five scalars, hence 0-5.
  EXPECT_EQ(spansOf("x --> y", true), "comment:0-5");
  // Without a closer the whole line is one comment span and the state carries on, even though the
  // last argument is false; that argument matters for a comment opened on this line.
  const InlineScan inside = InlineScanner::scan(decodeScalars("no closer"), true, false);
  EXPECT_EQ(inside.spans.size(), 1u);
  EXPECT_TRUE(inside.endsInComment);
}

TEST(InlineScanner, AttachmentLinks) {
  const InlineScan image = InlineScanner::scan(decodeScalars("![](photo%20one.png)"), false, false);
  ASSERT_EQ(image.attachments.size(), 1u);
  // The filename is percent-decoded, while the destination range below covers the text as written:
  // "![](" takes 0-3 and the 15 scalars of "photo%20one.png" take 4-19.
  EXPECT_EQ(image.attachments[0], (AttachmentRef{"photo one.png", true, {}}));
  EXPECT_EQ(image.attachmentStarts, std::vector<std::size_t>{0});
  EXPECT_EQ(image.attachmentDestinations, std::vector<ScalarRange>{(ScalarRange{4, 19})});
  // One past the closing parenthesis at 19, so the drop takes in the whole image link.
  EXPECT_EQ(image.spans[0].dropUntil, 20u);
  // The mask has one entry per scalar, and the image covers all 20.
  EXPECT_EQ(image.mask, std::vector<bool>(20, true));

  // Without "!" a relative link is an ordinary link; the JSON comment after it, as in the next
  // scan, is what turns it into an attachment.
  const InlineScan plainLink = InlineScanner::scan(decodeScalars("[doc](file.pdf)"), false, false);
  EXPECT_TRUE(plainLink.attachments.empty());
  EXPECT_FALSE(plainLink.spans[0].dropUntil);
  EXPECT_FALSE(plainLink.spans[0].isFile);

  const InlineScan file = InlineScanner::scan(
      decodeScalars("[doc](file.pdf) <!-- {\"embed\":\"true\"} -->"), false, false);
  ASSERT_EQ(file.attachments.size(), 1u);
  EXPECT_EQ(file.attachments[0], (AttachmentRef{"file.pdf", false, {{"embed", "true"}}}));
  EXPECT_TRUE(file.spans[0].isFile);
  // The spans are the opener, the closer with its destination, and the comment, which is flagged
  // as metadata of the link before it.
  ASSERT_EQ(file.spans.size(), 3u);
  EXPECT_EQ(file.spans[2].kind, InlineSpan::Kind::comment);
  EXPECT_TRUE(file.spans[2].isAttachmentMetadata);

  // Links that are not relative paths are never attachments.
  for (const char* line : {"![x](#top)", "![x](/abs)", "![x](mailto:y)", "![x](https://a.b/c.png)"})
    EXPECT_TRUE(InlineScanner::scan(decodeScalars(line), false, false).attachments.empty()) << line;

  // A malformed escape keeps the destination as written.
  const InlineScan raw = InlineScanner::scan(decodeScalars("![](100%.png)"), false, false);
  ASSERT_EQ(raw.attachments.size(), 1u);
  EXPECT_EQ(raw.attachments[0].filename, "100%.png");
}

TEST(InlineScanner, WikiLinksAndInlineCode) {
  const InlineScan scan =
      InlineScanner::scan(decodeScalars("see [[A]] and [[A|b]] `c`"), false, false);
  // Both links point to "A" but differ in alias, and both are kept.
  EXPECT_EQ(scan.wikiLinks.size(), 2u);
  ASSERT_EQ(scan.wikiLinkSpans.size(), 2u);
  EXPECT_EQ(scan.wikiLinkSpans[1].display, "b");
  EXPECT_TRUE(scan.hasInlineCode);
}

// Returns the visible text of a whole line. The tag scan must come second because it reads the
// mask of the inline scan, and the extraction needs both results. The tableRow flag has to reach
// both later steps. The scan starts outside a comment and lets none run past the line.
std::string visible(const std::string& text, VisibleTextMode mode, bool tableRow = false) {
  const std::u32string line = decodeScalars(text);
  const InlineScan scan = InlineScanner::scan(line, false, false);
  const auto tags = TagScanner::scan(line, scan.mask, tableRow);
  return InlineScanner::visibleText(line, 0, line.size(), scan, tags, tableRow, mode);
}

TEST(InlineScanner, VisibleTextRemovesMarkup) {
  // Asterisks mark emphasis inside words but underscores do not: "2*3*4" gives "234" while
  // "snake_case_name" stays. Delimiters stay as text when they touch spaces on both sides, find no
  // equal partner ("**bold*") or are three tildes. Markup inside code and URLs is left alone, an
  // image vanishes with its alt text, and the coloured circle opening a highlight is dropped too.
  const std::pair<const char*, const char*> cases[] = {
      {"see [[Note/Part|there]] and [a](b)", "see there and a"},
      {"**bold** _it_ ~~del~~ ==mark==", "bold it del mark"},
      {"==🟢mark==", "mark"},
      {"==🟢\xEF\xB8\x8Fmark==", "mark"},
      {"snake_case_name", "snake_case_name"},
      {"2*3*4", "234"},
      {"a * b", "a * b"},
      {"**bold*", "**bold*"},
      {"***x***", "x"},
      {"`*x*`", "*x*"},
      {"\\*x\\*", "*x*"},
      {"![alt](img.png) text", " text"},
      {"<ab:c> and $x$", "ab:c and x"},
      {"see https://a.b/c_d_e", "see https://a.b/c_d_e"},
      {"~~~x~~~", "~~~x~~~"},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(visible(line, VisibleTextMode::prose), expected);
  }
}

TEST(InlineScanner, VisibleTextModes) {
  struct ModeCase {
    const char* line;
    const char* prose;
    const char* search;
    const char* plain;
  };
  // Prose drops tags and comments, search keeps a tag without its "#", and plain text keeps both
  // as written. A metadata comment is the exception: plain text drops it as well but keeps the
  // link's label, giving "doc ", while the other two modes drop the label too.
  const ModeCase cases[] = {
      {"[doc](file.pdf) <!-- {\"embed\":\"true\"} -->", " ", " ", "doc "},
      {"<!-- c --> x", " x", " x", "<!-- c --> x"},
      {"done #work", "done ", "done work", "done #work"},
      {"#a/b c", " c", "a/b c", "#a/b c"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(visible(c.line, VisibleTextMode::prose), c.prose);
    EXPECT_EQ(visible(c.line, VisibleTextMode::search), c.search);
    EXPECT_EQ(visible(c.line, VisibleTextMode::plainText), c.plain);
  }
  // Each bar of a table row becomes one space, so neighbouring cells do not run together.
  EXPECT_EQ(visible("| a | b |", VisibleTextMode::prose, true), "  a   b  ");
}

TEST(InlineScanner, VisibleTextOfAStretch) {
  const std::u32string line = decodeScalars("- **x** [[L]] y");
  const InlineScan scan = InlineScanner::scan(line, false, false);
  // The scan covers the whole line while the text is taken from 2 on, past the list marker; both
  // use positions in the same line. Starting at 0, as below, leaves the "- " in the result.
  EXPECT_EQ(
      InlineScanner::visibleText(line, 2, line.size(), scan, {}, false, VisibleTextMode::prose),
      "x L y");
  // Content ranges are cut at the end of the stretch.
  EXPECT_EQ(InlineScanner::visibleText(line, 0, 5, scan, {}, false, VisibleTextMode::prose),
            "- **x");
  // Equal bounds give an empty string, even in the middle of emphasis.
  EXPECT_EQ(InlineScanner::visibleText(line, 5, 5, scan, {}, false, VisibleTextMode::prose), "");
}

TEST(InlineScanner, EmphasisCloserLooksOnlyAtTheNearestOpeners) {
  // Builds "*x **y **y ... z*", where no "**" finds a closer. Only the beginning of each result is
  // compared, since it shows whether the first "*" was removed.
  auto line = [](int strongOpeners) {
    std::string text = "*x ";
    for (int i = 0; i < strongOpeners; ++i) text += "**y ";
    return text + "z*";
  };
  // The single "*" pairs with the first opener through ten unmatched "**" ...
  EXPECT_EQ(visible(line(10), VisibleTextMode::prose).substr(0, 2), "x ");
  // ... but not through a hundred: the search stops 64 openers down.
  EXPECT_EQ(visible(line(100), VisibleTextMode::prose).substr(0, 3), "*x ");
}

}  // namespace
}  // namespace kivo
