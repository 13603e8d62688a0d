#include "parser/note_parser.h"

#include <gtest/gtest.h>

#include <random>

#include "parser/scalar_text.h"

namespace kivo {
namespace {

using Strings = std::vector<std::string>;

struct TitleCase {
  const char* text;
  const char* title;
  const char* subtitle;
};

TEST(NoteParser, TitleAndSubtitle) {
  const TitleCase cases[] = {
      {"# Title\n\nSome *bold* text", "Title", "Some bold text"},
      {"\n# Heading\nbody", "", "Heading body"},
      {"```\ncode  line\n```\nafter", "", "code line after"},
      {"Plan #work today\nmore #work here", "Plan #work today", "more here"},
      {"<!-- c --> Title", "<!-- c --> Title", ""},
      {"| a | b |\n|---|---|\n| c | d |", "a   b", "c d"},
      {"---\ntitle: Meta\n---\nReal\nBody", "Real", "Body"},
      {"---\nA\n---\n---\nB", "", "B"},
      {"$$\nx^2\n$$\nafter", "", "x^2 after"},
      {"$$\nlonely", "$$", "lonely"},
      {"  Padded  title  ", "Padded  title", ""},
      {"Title\n- [ ] #tagonly\n## #tag", "Title", ""},
      {"T\n[[Note/Part|shown]] and [x](y)", "T", "shown and x"},
  };
  for (const TitleCase& c : cases) {
    SCOPED_TRACE(c.text);
    const NoteMetadata m = NoteParser::metadata(c.text);
    EXPECT_EQ(m.title, c.title);
    EXPECT_EQ(m.subtitle, c.subtitle);
  }
}

TEST(NoteParser, FirstLineHeadingAndFirstLineFence) {
  const NoteMetadata heading = NoteParser::metadata("# Title\n\nSome *bold* text");
  EXPECT_EQ(heading.headings, (std::vector<HeadingRef>{{1, "Title", 1}}));
  EXPECT_FALSE(heading.hasCode);
  const NoteMetadata fence = NoteParser::metadata("```\ncode\n```\nText");
  EXPECT_EQ(fence.title, "");
  EXPECT_TRUE(fence.hasCode);
  EXPECT_FALSE(fence.hasInlineCode);
}

TEST(NoteParser, SubtitleStopsAtThreeHundredCharacters) {
  auto note = [](const std::string& word) {
    std::string text = "Title";
    for (int i = 0; i < 40; ++i) text += "\n" + word;
    return text;
  };
  const NoteParser::Builder tens = NoteParser::parse(note("abcdefghij"), false, false);
  EXPECT_EQ(tens.subtitle.size(), 307u);  // 28 lines of ten letters and their spaces
  EXPECT_EQ(tens.metadata().subtitle.size(), 300u);

  // With nine letters the 300th character is a space, which is dropped.
  EXPECT_EQ(NoteParser::metadata(note("abcdefghi")).subtitle.size(), 299u);

  // Characters are grapheme clusters: a flag of two scalars counts once.
  std::string flags10;
  for (int i = 0; i < 10; ++i) flags10 += "\U0001F1E9\U0001F1EA";
  const NoteMetadata flags = NoteParser::metadata(note(flags10));
  EXPECT_EQ(characterCount(flags.subtitle), 300u);
}

TEST(NoteParser, TitleIsClippedToFiveHundredCharacters) {
  const std::string long_title(600, 'x');
  EXPECT_EQ(NoteParser::metadata(long_title).title.size(), 500u);
  EXPECT_EQ(NoteParser::clippedTitle(" \u00A0x\u2003"), "x");
}

TEST(NoteParser, TagsAreUniqueByKeyAndKeepTheirFirstSpelling) {
  const NoteMetadata m = NoteParser::metadata("T #Work #work #WORK/sub\n`#code`\n#other");
  EXPECT_EQ(m.tags, (Strings{"Work", "WORK/sub", "other"}));
  const NoteMetadata types = NoteParser::metadata("Plan #work/Projects. #2024 #10:30 #3d");
  EXPECT_EQ(types.tags, (Strings{"work/Projects", "3d"}));
}

TEST(NoteParser, BlocksHideTheirContent) {
  const char* text =
      "Title\n"
      "```\n#incode [[NoLink]]\n- [ ] no task\n```\n"
      "$$\n#inmath\n$$\n"
      "<!--\n#incomment\n# Not heading\n--> #after\n"
      "- [x] ```\nfenced task\n```\n"
      "#visible";
  const NoteMetadata m = NoteParser::metadata(text);
  EXPECT_EQ(m.tags, (Strings{"after", "visible"}));
  EXPECT_TRUE(m.wikiLinks.empty());
  EXPECT_TRUE(m.headings.empty());
  EXPECT_EQ(m.openTodos, 0);
  EXPECT_EQ(m.doneTodos, 1);
  EXPECT_TRUE(m.hasCode);
}

TEST(NoteParser, UnclosedFenceSwallowsTheRest) {
  const NoteMetadata m = NoteParser::metadata("Title\n```\n# H\n#tag\n[[L]]");
  EXPECT_TRUE(m.headings.empty());
  EXPECT_TRUE(m.tags.empty());
  EXPECT_TRUE(m.wikiLinks.empty());
  EXPECT_EQ(m.subtitle, "# H #tag [[L]]");
}

TEST(NoteParser, ListFenceEndedByOutdentDropsItsLateCloser) {
  const char* text = "T\n- ```\n  code\nParagraph #a\n```\n#b\n## Heading";
  const NoteMetadata m = NoteParser::metadata(text);
  EXPECT_EQ(m.tags, (Strings{"a", "b"}));
  ASSERT_EQ(m.headings.size(), 1u);
  EXPECT_EQ(m.headings[0], (HeadingRef{2, "Heading", 7}));
}

TEST(NoteParser, CommentThatNoLaterLineClosesStaysText) {
  // "<!--" on the last line holding "-->" before it cannot be closed later: it is plain text.
  const NoteMetadata m = NoteParser::metadata("T\n--> x <!-- #a\n#b");
  EXPECT_EQ(m.tags, (Strings{"a", "b"}));
  const NoteMetadata closed = NoteParser::metadata("T\n<!-- start\n#hidden\nend --> #shown");
  EXPECT_EQ(closed.tags, Strings{"shown"});
}

TEST(NoteParser, HeadingsTodosAndLines) {
  const char* text =
      "# One\n\n## Two #t\n#\n> # quoted\n    # indented\n- [ ] a\n- [x] b\n1. [ ] c";
  const NoteParser::Builder b = NoteParser::parse(text, false, false);
  EXPECT_EQ(b.headings, (std::vector<HeadingRef>{{1, "One", 1}, {2, "Two", 3}}));
  EXPECT_EQ(b.emptyHeadingLevels, std::vector<int>{1});
  EXPECT_EQ(b.emptyHeadingLines, std::vector<int>{4});
  EXPECT_EQ(b.openTodos, 1);
  EXPECT_EQ(b.doneTodos, 1);
  ASSERT_EQ(b.todoLines.size(), 2u);
  EXPECT_EQ(b.todoLines[0], (NoteParser::TodoLine{7, false}));
  EXPECT_EQ(b.todoLines[1], (NoteParser::TodoLine{8, true}));
  EXPECT_EQ(NoteParser::headingOutline(text),
            (std::vector<HeadingRef>{{1, "One", 1}, {2, "Two", 3}, {1, "", 4}}));
  EXPECT_TRUE(NoteParser::headings("> # a\n    # b").empty());
}

// The headings list (Info, Contents) counts the headings the editor shows, underlined ones
// among them: it left those out, and its entries scrolled the editor to the wrong heading.
TEST(NoteParser, TheHeadingsListHasUnderlinedHeadingsAsTheEditorShowsThem) {
  const std::string text =
      "Title\n=====\n\nSome text\n\n  **Section**  \n---\n- item\n---\n\n```\ncode\n---\n```\n"
      "## Atx\n> quoted\n> ---\n";
  EXPECT_EQ(NoteParser::headings(text),
            (std::vector<HeadingRef>{{1, "Title", 1}, {2, "Section", 6}, {2, "Atx", 15}}));
  // What the index keeps of a note stays as it was.
  EXPECT_EQ(NoteParser::metadata(text).headings, (std::vector<HeadingRef>{{2, "Atx", 15}}));
}

TEST(NoteParser, EmptyNotes) {
  EXPECT_TRUE(NoteParser::metadata("").isEmpty);
  const NoteMetadata tagsOnly = NoteParser::metadata("\n#a #b\n<!-- c -->");
  EXPECT_TRUE(tagsOnly.isEmpty);
  EXPECT_EQ(tagsOnly.tags, (Strings{"a", "b"}));
  const NoteMetadata attachment = NoteParser::metadata("![](a.png)");
  EXPECT_FALSE(attachment.isEmpty);
  EXPECT_EQ(attachment.title, "");
}

TEST(NoteParser, LinksAndAttachmentsAreCollected) {
  const char* text = "T\n[[A]] [[A]]\n![](p.png) ![](p.png) `x`";
  const NoteParser::Builder b = NoteParser::parse(text, false, false);
  EXPECT_EQ(b.wikiLinks.size(), 2u);
  EXPECT_EQ(b.wikiLinkOccurrences.size(), 2u);
  EXPECT_EQ(b.attachments.size(), 1u);
  EXPECT_EQ(b.attachmentOccurrences.size(), 2u);
  EXPECT_TRUE(b.hasInlineCode);
}

TEST(NoteParser, Tables) {
  const char* text = "T\n| a | b |\n|---|:-:|\n| c | d | e |\n\n| x | y |\n|---|---|---|";
  EXPECT_EQ(NoteParser::tableRowLines(text), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(NoteParser::metadata(text).subtitle, "a b c d e | x | y | |---|---|---|");
}

TEST(NoteParser, SearchText) {
  const char* text = "---\nkey:  v\n---\nTitle #tag\n```\n  raw   code\n```\n\n> quoted  text";
  EXPECT_EQ(NoteParser::searchText(text), "key:  v\nTitle tag\n  raw   code\nquoted text");
}

TEST(NoteParser, FilteredEntryPoints) {
  // The "#" filter still reads a line that opens a comment, so the heading inside stays hidden.
  EXPECT_TRUE(NoteParser::headings("T\n<!-- open\n# Hidden\n-->").empty());
  const auto [tags, attachments] = NoteParser::tagsAndAttachments("T #a\n![](x.png)\nplain");
  EXPECT_EQ(tags, Strings{"a"});
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0].filename, "x.png");
}

// What decides a tag across lines: an unclosed comment hides nothing unless a "-->" follows
// somewhere, fences open with backticks or tildes, math between "$$" lines.
TEST(NoteParser, TagsAcrossBlocks) {
  struct Case {
    const char* text;
    Strings tags;
  };
  const Case cases[] = {
      {"T\n<!-- open\n#a\n-->\n#b", {"b"}},
      {"T\n<!-- open\n#a\nx->", {"a"}},
      {"T\n<!-- open\n#a\n- >", {"a"}},
      {"T\n<!-- open\n#a\n-->x-->", {}},
      {"T\n<b> #a</b>", {"a"}},
      {"T\n~~~\n#a\n~~~\n#b", {"b"}},
      {"T\n``\n#a\n``", {"a"}},
      {"T\n $$ \n#a\n$$\n#b", {"b"}},
      {"T\n$$ x\n#a\n$$", {"a"}},
      {"\xEF\xBB\xBF#a\r\n#b\r", {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(NoteParser::tags(c.text), c.tags) << c.text;
}

// The tag and attachment reading skips lines and work those two never need; it must find exactly
// what the whole parse finds.
TEST(NoteParser, TagsAndAttachmentsAgreeWithTheWholeParse) {
  const std::string texts[] = {
      "",
      "Title #a #B/c #a\n![](x.png) and [doc](f.pdf)\n[doc](f.pdf) again",
      "T\n`#code` and \\#escaped and #real",
      "T\n```\n#in fence\n![](fenced.png)\n```\n#after",
      "T\n  - item\n    ```\n    #fenced in item\n  ```\n#out",
      "T\n$$\n#math\n$$\n#after",
      "T\n<!-- open\n#hidden ![](c.png)\n--> #shown",
      "T\n<!-- one --> #x <!-- two\n#y\n-->",
      "---\ntags: [#front]\n---\n#body",
      "# Heading #tag\n## #only\n### Caf\u00E9 #caf\u00E9 #cafe\u0301",
      "T\n| #a | [x](t.png) |\n|---|---|\n| #b | ![](u.jpg) |",
      "T\n#two words# and #Stra\u00DFe and #STRASSE",
      "T\n[[Note #not]] [#x a](y) <https://e.com/#frag> https://e.com/#frag2",
      "T\n> quoted #q\n> ![](q.png)",
      "T\n- [ ] task #t\n- [x] done [f](a%20b.txt)",
      "\xEF\xBB\xBFT #bom\r\nline #crlf\r\n",
      "T\n#\n##\n#1 #_x #a/b/c/ #a//b",
      "T\n\xFF #bad bytes",
      "T\n[a] (gap.png) [b]\n(split.png) ![[embed.png]] [[w]](x.png)",
      "T\n[t](<a b.pdf>) [u](c.pdf \"title\") ![x](d%20e.png)<!-- {\"k\":1} -->",
      "T\n`[c](code.png)` \\[e](esc.png) [![i](in.png)](out.pdf)",
      // Whether a "#" may open a tag is judged before the inline scan, and for a whole text
      // from its bytes alone.
      "# Heading only\n## Another\n#\n#  \n##x",
      "T\na#b (#paren) |#bar x#y#",
      "T\n\u00A0#nbsp \u3000#ideographic \u00E9#after-letter",
      "T\n#\u00A0x #\uFE0F #\u20E3 #\u00E9t\u00E9",
      "T #end#",
      "#",
      "x#",
      // Lines are skipped by the characters they hold: a line without "#" or "](" is never
      // asked about, one with "<" may still open a comment, fences need "`" or "~".
      "T\n<b>#x</b> <!-- c\n#hidden\n--> #y <!--\nstill #in",
      "T\n~~~\n#tilde fence\n~~~\n#after ~ #x",
      "T\n- ~~~\n  #in\n#out\n~~~",
      "T\n  $$ \n#math\n\t$$\t\n#after $ #x$",
      "T\n--->\n#a -- > #b -->\n<!--\n#c --\n>",
      "T\n<!--\n#a\n-->-->\n#b",
      "T\n<!-- open\n#a\nx->",
      "T\n<!-- open\n#a\n- > -\n>",
      "\xEF\xBB\xBF```\n#fenced\n```\r\n#open\r",
      "T\n\xC3\n#\xE2\x82 \xF0\x9F\x8F #\xC3\xA9",
      "T\n| a | #b |\n| --- | --- |\n| ]( | #c |\nplain #d",
  };
  for (const std::string& text : texts) {
    const NoteParser::Builder whole = NoteParser::parse(text, false, false);
    const auto [tags, attachments] = NoteParser::tagsAndAttachments(text);
    EXPECT_EQ(tags, whole.tags) << text;
    EXPECT_EQ(attachments, whole.attachments) << text;
    EXPECT_EQ(NoteParser::tags(text), whole.tags) << text;
  }
}

// Texts made of the pieces the block pass and the line skipping look at, in random order.
std::vector<std::string> mixedTexts(std::size_t count) {
  static const char* const kPieces[] = {
      "#",       "#a",         "#Tag/child", "#two words#", " ",
      "\n",      "\n",         "\r\n",       "\t",          "`",
      "```",     "~~~",        "$$",         "$",           "<!--",
      "-->",     "--",         "->",         ">",           "<",
      "|",       "| a |",      "|---|",      "- ",          "1. ",
      "> ",      "- [ ] ",     "[",          "]",           "](",
      "(x.png)", "![](p.png)", "[[w]]",      "\\",          "https://e.com/#f",
      "\u00E9",  "\U0001F3F7", "\xFF",       "\xE2\x80",    "\xEF\xBB\xBF",
      "---",     "    ",       "x",          "word",        "## ",
      "# ",
  };
  std::mt19937 random(80);
  std::uniform_int_distribution<std::size_t> length(0, 40);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    for (std::size_t n = length(random); n > 0; --n) text += kPieces[piece(random)];
    texts.push_back(std::move(text));
  }
  return texts;
}

// The lines as a plain decode and split makes them: a leading byte order mark dropped, each
// line ended by a line feed, a carriage return before it left out.
std::vector<std::u32string> plainLines(std::string_view text) {
  const std::u32string scalars = decodeScalars(text);
  std::vector<std::u32string> lines(1);
  for (std::size_t i = !scalars.empty() && scalars[0] == 0xFEFF ? 1 : 0; i < scalars.size(); ++i) {
    if (scalars[i] == U'\n') {
      lines.emplace_back();
    } else {
      lines.back().push_back(scalars[i]);
    }
  }
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    if (!lines[i].empty() && lines[i].back() == U'\r') lines[i].pop_back();
  if (!lines.back().empty() && lines.back().back() == U'\r') lines.back().pop_back();
  return lines;
}

TEST(NoteParser, FilteredEntryPointsAgreeWithTheWholeParseOnMixedTexts) {
  for (const std::string& text : mixedTexts(4000)) {
    ASSERT_EQ(NoteParser::lines(text), plainLines(text)) << text;
    const NoteParser::Builder whole = NoteParser::parse(text, false, false);
    const auto [tags, attachments] = NoteParser::tagsAndAttachments(text);
    ASSERT_EQ(tags, whole.tags) << text;
    ASSERT_EQ(attachments, whole.attachments) << text;
    ASSERT_EQ(NoteParser::tags(text), whole.tags) << text;
    ASSERT_EQ(NoteParser::headings(text),
              NoteParser::parse(text, false, false, {}, true, {}, true).headings)
        << text;
  }
}

TEST(NoteParser, ProseLines) {
  const NoteParser::Builder b = NoteParser::parse("T\nsee [#x a](y) and #t here", false, true);
  ASSERT_EQ(b.proseLines.size(), 2u);
  const NoteParser::ProseLine& line = b.proseLines[1];
  EXPECT_EQ(line.index, 1);
  EXPECT_EQ(line.visibleText, "see #x a and here");
  // The whole link is blocked, the tag too; plain words are not.
  const std::string blocked = [&] {
    std::string s;
    for (bool bit : line.blocked) s += bit ? '1' : '0';
    return s;
  }();
  EXPECT_EQ(blocked, "0000111111111000001100000");
}

}  // namespace
}  // namespace kivo
