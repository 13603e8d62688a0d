/*
 * Feeds small HTML snippets to the converter and compares the Markdown, warnings and images that
 * come back. The tests of whole conversions go through two wrappers that fix the flags for one
 * kind of source, since the same HTML gives different text for each. Other tests call the inner
 * steps directly with hand-made lines or single elements, so a failure there points at one step
 * and not at the whole path. Cases sit in tables whose loops print the input, because the
 * assertion line is the same for all rows of a table.
 */
#include "importing/html_to_markdown.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "importing/html_tree.h"

namespace kivo::test {
namespace {

using Kind = HTMLToMarkdown::Kind;
using Line = HTMLToMarkdown::Line;

// Files, Evernote and Notion pages.
HTMLToMarkdown::Result generic(std::string_view html,
                               std::optional<HTMLToMarkdown::ImageLimits> limits = std::nullopt) {
  // No base address, and both flags are the reverse of those in appleNotes. With this setting
  // relative image files stay in the text, relative links lose their target, paragraphs are parted
  // by a blank line and the first line is not made a title.
  return HTMLToMarkdown::convert(html, limits, std::nullopt, false, true);
}

// Apple Notes bodies.
HTMLToMarkdown::Result appleNotes(std::string_view html,
                                  std::optional<std::string> baseURL = std::nullopt) {
  // Without a base address a relative image has nothing to resolve against and is counted as
  // skipped; with an http or https one it becomes a full address. Relative links keep their target
  // as written.
  return HTMLToMarkdown::convert(html, std::nullopt, std::move(baseURL), true, false);
}

// Input and expected output. The promoteTitle test reuses it with the text of a line in the html
// field, not HTML.
struct Case {
  std::string html;
  std::string markdown;
};

TEST(HTMLToMarkdownTest, BlocksBecomeMarkdown) {
  // Some rows pin a limit. A start of 999999999 repeats that number for the second item, because a
  // Markdown list number may have at most nine digits. Code holding three backticks gets a fence
  // of four, and inline code holding one gets two, so that the content cannot close its own
  // delimiter. A pipe inside a table cell is escaped, or it would start a new column.
  const Case cases[] = {
      {"", ""},
      {"<script>x</script>", ""},
      {"plain <span>inline</span> text", "plain inline text"},
      {"<h2><b>Title</b></h2>", "## Title"},
      {"<h1> </h1><h7>x</h7>", "x"},
      {"<p>a</p><p>b</p>", "a\n\nb"},
      {"<div>a<br></div><div><br></div><div>b</div>", "a\n\nb"},
      {"a<hr>b", "a\n---\nb"},
      {"<ol start=\"3\"><li>a</li><li>b</li></ol>", "3. a\n4. b"},
      {"<ol start=-2><li>a</ol><ol start=x><li>b</ol><ol start=0><li>c</ol>", "1. a\n1. b\n0. c"},
      {"<ol start=999999999><li>a<li>b</ol>", "999999999. a\n999999999. b"},
      {"<ul class=apple-checklist><li class=checked>a</li><li>b</li><li></li></ul>",
       "- [x] a\n- [ ] b\n- [ ]"},
      {"<ul><li><input type=checkbox>a<li><input type=CHECKBOX checked>b</ul>", "- [ ] a\n- [x] b"},
      {"<ul><li>a<ul><li><input type=checkbox>b</ul></ul>", "- a\n\t- [ ] b"},
      {"<ul><li><p>a</p><p>b</p></li><li></li></ul>", "- a\n\tb\n-"},
      {"<ol><li>a</li> text </ol>", "1. a\n- text"},
      {"<li>loose</li>", "- loose"},
      {"<blockquote><p>x</p><p>y</p></blockquote>", "> x\n>\n> y"},
      {"<pre><code>x ``` y\n</code></pre>", "````\nx ``` y\n````"},
      {"<pre class=\"Language-Shell\">ls\n\ncd\n</pre>", "```shell\nls\n\ncd\n```"},
      {"<pre>a</pre><pre>b</pre>", "```\na\n```\n```\nb\n```"},
      {"<ul><li><pre># x</pre></li></ul>", "- # x"},
      {"<p><code>a</code> <tt>b</tt></p><p><font face=Menlo>c</font></p>", "```\na b\n\nc\n```"},
      {"<p>x <code>a`b</code></p>", "x ``a`b``"},
      {"<table><tr><th>a<th>b|c<tr><td>1</table>", "| a | b\\|c |\n| --- | --- |\n| 1 |  |"},
      {"<p>before</p><table><tr><td><p>a</p><p>b</p></table><p>after</p>",
       "before\n\n| a b |\n| --- |\n\nafter"},
      {"<table><tbody><tr><td>a</td></tr></tbody><table><tr><td>x</table></table>",
       "| a |\n| --- |"},
      {"<table><tr></tr></table>", ""},
      // Escaping: text reads back as itself and never turns into a list or a heading.
      {"<p>a*b [x]</p>", "a\\*b \\[x\\]"},
      {"<p>snake_case</p>", "snake_case"},
      {"<p>1. not a list</p><p># not a heading</p><p>- nor this</p>",
       "1\\. not a list\n\n\\# not a heading\n\n\\- nor this"},
      // Emphasis.
      {"<b>bold <i>both</i></b>", "**bold *both***"},
      {"<b><b>x</b></b> <strong><em>y</em></strong>", "**x** ***y***"},
      {"<i> a </i>b", "*a* b"},
      {"<span style=\"font-weight:700\">x</span><span style=\"font-weight: 500\">y</span>",
       "**x**y"},
      {"<span style='font-style:italic;text-decoration:line-through'>x</span>", "*~~x~~*"},
      {"<u>a</u> <s>b</s><del>c</del>", "~a~ ~~bc~~"},
      {"<u><s>x</s></u>", "~~x~~"},
      {"<u>a</u><u>b</u>", "~a~b"},
      {"<u>a</u><s>b</s>", "a~~b~~"},
      {"<mark>x</mark>", "==x=="},
      // Links.
      {"<p><a href=\"javascript:alert(1)\">click</a></p>", "click"},
      {"<a href=\"https://x.org\">site</a>", "[site](https://x.org)"},
      {"<a href=\" https://x.org/a (b) \">a\nsite </a>", "[a site](https://x.org/a%20%28b%29)"},
      {"<a href=\"https://x.org/ab\">https://x.org/ab</a>", "https://x.org/ab"},
      {"<a href=\"https://x.org/a b\">https://x.org/a b</a>", "<https://x.org/a%20b>"},
      {"<a href=\"mailto:a@b.c\">a@b.c</a>", "a@b.c"},
      {"<a href=\"page.html\">relative</a>", "relative"},
      {"<a href=\"https://x.org\"><img src=\"https://x.org/i.png\"></a>",
       "![](https://x.org/i.png)"},
      // Images the importer keeps as files.
      {"<img src=\"images/My%20Pic.png?v=2\" alt=\"a [b]\">",
       "![a \\[b\\]](images/My%20Pic.png?v=2)"},
      {"<img src=\"https://x.org/a b.png\">", "![](https://x.org/a%20b.png)"},
  };
  for (const Case& c : cases) {
    const HTMLToMarkdown::Result result = generic(c.html);
    EXPECT_EQ(result.markdown, c.markdown) << c.html;
    // Content dropped on purpose, such as a script or the target of a javascript link, must stay
    // silent: a warning here would tell users of a loss that is none.
    EXPECT_TRUE(result.warnings.empty()) << c.html;
  }
}

TEST(HTMLToMarkdownTest, AppleNotesBodiesPromoteTheTitleAndKeepPlainParagraphs) {
  // The same HTML as in the generic table gives other text here: two paragraphs are joined by one
  // line break, highlighting is dropped and a code block loses its language. The first line turns
  // into a heading if it is text, while a list, quote or code block in first place stays as it is.
  const Case cases[] = {
      {"<div><b>Title</b></div><div>body</div>", "# Title\nbody"},
      {"<div>a</div><div><br></div><div>b</div>", "# a\n\nb"},
      {"<p>a</p><p>b</p>", "# a\nb"},
      {"<ul><li>item</li></ul>", "- item"},
      {"<mark>x</mark>", "# x"},
      {"<a href=\"page.html\">rel</a>", "# [rel](page.html)"},
      {"<blockquote><p>x</p></blockquote>", "> x"},
      {"<pre class=language-c>x</pre>", "```\nx\n```"},
  };
  for (const Case& c : cases) EXPECT_EQ(appleNotes(c.html).markdown, c.markdown) << c.html;
}

TEST(HTMLToMarkdownTest, PromoteTitleOnlyTouchesAPlainFirstLine) {
  // Bold around the whole line is removed, since the heading replaces it. "**a** and **b**" also
  // begins and ends with asterisks but is two bold runs, so stripping the ends would leave broken
  // marks. "****" has nothing between its marks and is kept, and a line that is just an image is
  // not a title.
  const Case cases[] = {
      {"Title", "# Title"}, {"**Title**", "# Title"},     {"**a** and **b**", "# **a** and **b**"},
      {"****", "# ****"},   {"![](x.png)", "![](x.png)"},
  };
  for (const Case& c : cases) {
    // The empty line in front shows that promotion looks past blank lines to the first one with
    // content, which is why the last line is checked.
    std::vector<Line> lines{Line{{}, Kind::empty, false, {}}, Line{c.html, Kind::text, false, {}}};
    HTMLToMarkdown::promoteTitle(lines);
    EXPECT_EQ(lines.back().text, c.markdown);
  }
  // The kind of the line decides, not its text: a list item in first place ends the search with
  // nothing changed.
  std::vector<Line> list{Line{"- a", Kind::list, false, {}}};
  HTMLToMarkdown::promoteTitle(list);
  EXPECT_EQ(list.front().text, "- a");
}

TEST(HTMLToMarkdownTest, AssembleFencesCodeAndSpacesTables) {
  const Line empty{{}, Kind::empty, false, {}};
  // With opens false, a code line joins the block before it even across empty lines, which then
  // become blank lines inside the fence. With opens true it closes that block and starts a new
  // one.
  auto code = [](std::string text, bool opens = false) {
    return Line{std::move(text), Kind::code, opens, {}};
  };
  auto text = [](std::string t) { return Line{std::move(t), Kind::text, false, {}}; };
  auto table = [](std::string t) { return Line{std::move(t), Kind::table, false, {}}; };
  struct AssembleCase {
    std::vector<Line> lines;
    std::string markdown;
  };
  // Empty lines at either end vanish. A table gets one blank line on each side where text adjoins
  // it, whether or not the input already had an empty line there, because a pipe table directly
  // below a paragraph could be read as part of it.
  const AssembleCase cases[] = {
      {{empty, text("a"), empty, empty}, "a"},
      {{code("x"), empty, code("y")}, "```\nx\n\ny\n```"},
      {{code("x"), empty, code("y", true)}, "```\nx\n```\n\n```\ny\n```"},
      {{code("a ``` b")}, "````\na ``` b\n````"},
      {{Line{"ls", Kind::code, true, "shell"}}, "```shell\nls\n```"},
      {{text("p"), table("| a |"), text("q")}, "p\n\n| a |\n\nq"},
      {{text("p"), empty, table("| a |"), empty, text("q")}, "p\n\n| a |\n\nq"},
      {{text("p"), table("| a |")}, "p\n\n| a |"},
  };
  for (const AssembleCase& c : cases) EXPECT_EQ(HTMLToMarkdown::assemble(c.lines), c.markdown);
}

TEST(HTMLToMarkdownTest, EmbeddedImagesBecomeAttachmentsNamedByContent) {
  // The base64 text decodes to eight bytes, the PNG signature that is compared below.
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  const std::string other = "data:image/png;base64,AAAA";
  const HTMLToMarkdown::Result result = generic("<p><img src=\"" + png + "\"></p><p><img src=\" " +
                                                png + " \"></p><img src=\"" + other + "\">");
  // Three image tags give two files: the repeated picture, found again in spite of the spaces
  // around its address, reuses the first name. The different one takes the next free name, written
  // with %20 in the link but with a plain space in the filename.
  EXPECT_EQ(result.markdown, "![](image.png)\n\n![](image.png)\n\n![](image%202.png)");
  ASSERT_EQ(result.images.size(), 2u);
  EXPECT_EQ(result.images[0].filename, "image.png");
  EXPECT_EQ(result.images[0].data, std::string("\x89PNG\r\n\x1A\n"));
  EXPECT_EQ(result.images[1].filename, "image 2.png");
  EXPECT_TRUE(result.warnings.empty());

  // A kept relative file takes the name first, whatever its case.
  const HTMLToMarkdown::Result reserved =
      generic("<img src=\"pics/IMAGE.PNG\"><img src=\"" + other + "\">");
  // IMAGE.PNG and image.png would be one file where the file system ignores case, so the embedded
  // picture has to move on to the second name.
  EXPECT_EQ(reserved.markdown, "![](pics/IMAGE.PNG)![](image%202.png)");

  // The type and the base64 marker are matched in any case, and a parameter between them is passed
  // over.
  const HTMLToMarkdown::Result jpeg =
      generic("<img src=\"data:IMAGE/JPEG;charset=x;BASE64,AAAA\">");
  ASSERT_EQ(jpeg.images.size(), 1u);
  EXPECT_EQ(jpeg.images[0].filename, "image.jpg");
}

TEST(HTMLToMarkdownTest, ImagesThatCannotBeCarriedOverAreCounted) {
  struct ImageCase {
    std::string html;
    bool appleNotes;
    std::vector<std::string> warnings;
  };
  // Two separate counts are kept. Embedded data that is not base64, is malformed or is empty
  // counts as undecodable; an image without data that cannot be kept as a link or file counts as
  // skipped, even when it has no source at all. Each count yields one warning however many images
  // it covers.
  const ImageCase cases[] = {
      {"<img src=\"data:image/png,AAAA\">", false, {"1 embedded image(s) could not be decoded"}},
      {"<img src=\"data:image/png;base64,A\"><img src=\"data:image/png;base64,\">",
       false,
       {"2 embedded image(s) could not be decoded"}},
      {"<img src=\"x.png\"><img>", true, {"2 image(s) without embedded data skipped"}},
      {"<img src=\"//host/x.png\"><img src=\"x.txt\">",
       false,
       {"2 image(s) without embedded data skipped"}},
  };
  for (const ImageCase& c : cases) {
    const HTMLToMarkdown::Result result = c.appleNotes ? appleNotes(c.html) : generic(c.html);
    EXPECT_EQ(result.markdown, "") << c.html;
    EXPECT_EQ(result.warnings, c.warnings) << c.html;
    EXPECT_TRUE(result.images.empty()) << c.html;
  }
}

TEST(HTMLToMarkdownTest, ImagesOverTheLimitsAreLeftOutUndecoded) {
  // 41 characters cannot decode: had it been decoded, it would count as undecodable.
  const std::string big = "<img src=\"data:image/png;base64," + std::string(41, 'A') + "\">";
  // The first number limits one image and the second all of them together. The size must be judged
  // from the length of the encoded text, before any decoding.
  const HTMLToMarkdown::Result each = generic(big, HTMLToMarkdown::ImageLimits{16, 1'000});
  EXPECT_EQ(each.oversizedImages, 1);
  // Oversized images are reported through their own counter and not as a warning, so the caller
  // has to read that counter to mention them.
  EXPECT_TRUE(each.warnings.empty());
  EXPECT_EQ(each.markdown, "");

  // The total counts what was decoded before: the first fits, the second would pass it.
  const std::string small = "<img src=\"data:image/png;base64,AAAA\">";
  // The data differs from the first image in its last character; identical content would be taken
  // as a repeat and would not test the total.
  const std::string second = "<img src=\"data:image/png;base64,AAAB\">";
  const HTMLToMarkdown::Result total = generic(small + second, HTMLToMarkdown::ImageLimits{100, 8});
  EXPECT_EQ(total.images.size(), 1u);
  EXPECT_EQ(total.oversizedImages, 1);
}

TEST(HTMLToMarkdownTest, RelativeImagesResolveAgainstABaseAddress) {
  // Resolution drops page.html, then ".." leaves dir, which gives /img/; the space is encoded
  // afterwards.
  EXPECT_EQ(appleNotes("<img src=\"../img/a b.png\">", "https://x.org/dir/page.html").markdown,
            "![](https://x.org/img/a%20b.png)");
  // A base without a path works too, and the query and fragment of the image survive.
  EXPECT_EQ(appleNotes("<img src=\"/a.png?x#y\">", "http://x.org").markdown,
            "![](http://x.org/a.png?x#y)");
  // A file address is no usable base: the result would point into the local disk, so the image is
  // counted as skipped.
  EXPECT_EQ(appleNotes("<img src=\"a.png\">", "file:///tmp/page.html").warnings,
            std::vector<std::string>{"1 image(s) without embedded data skipped"});
}

TEST(HTMLToMarkdownTest, UnconvertibleTextIsReported) {
  // Text directly inside a table, outside any row, has no place in a pipe table.
  const HTMLToMarkdown::Result lost = generic("<table>lost words</table>");
  EXPECT_EQ(lost.markdown, "");
  EXPECT_EQ(lost.warnings, std::vector<std::string>{"body has text that could not be converted"});
  // Spaces between rows and a heading with just a no-break space hold no words, so nothing was
  // lost and no warning is due.
  EXPECT_TRUE(generic("<table> <tr></tr> </table><h1>\u00A0</h1>").warnings.empty());
}

// The open text is repeated before a single x and the close text after it. An empty close leaves
// the elements open to the end of the input. The markdown is what one level alone would give.
struct DepthCase {
  std::string open;
  std::string close;
  std::string markdown;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of DepthCase.
void PrintTo(const DepthCase& c, std::ostream* out) { *out << c.open; }

// One test per element kind: each converts a document nested 100,000 levels deep, which is
// slow under the sanitizers, so they run side by side.
class HTMLDeepNestingTest : public ::testing::TestWithParam<DepthCase> {};

TEST_P(HTMLDeepNestingTest, ConvertsAndIsFlattened) {
  const DepthCase& c = GetParam();
  std::string html;
  html.reserve((c.open.size() + c.close.size()) * 100'000 + 1);
  for (int i = 0; i < 100'000; ++i) html += c.open;
  html += "x";
  for (int i = 0; i < 100'000; ++i) html += c.close;
  const HTMLToMarkdown::Result result = generic(html);
  // Quotes, lists and tables may keep some of their levels in the output, so just the last
  // character is compared: x for a quote, a pipe for a table.
  EXPECT_TRUE(result.markdown.ends_with(c.markdown.substr(c.markdown.size() - 1)));
  // A div adds no mark and nested bold collapses into one pair, so for these two the text must
  // equal that of a single level.
  if (c.open == "<div>" || c.open == "<b>") {
    EXPECT_EQ(result.markdown, c.markdown);
  }
  // One warning for the document, not one for each level past the limit.
  EXPECT_EQ(result.warnings,
            std::vector<std::string>{"nesting deeper than 128 levels was flattened"});
}

INSTANTIATE_TEST_SUITE_P(
    Elements, HTMLDeepNestingTest,
    ::testing::Values(DepthCase{"<div>", "</div>", "x"}, DepthCase{"<b>", "</b>", "**x**"},
                      DepthCase{"<blockquote>", "", "> x"}, DepthCase{"<ul><li>", "", "- x"},
                      DepthCase{"<u><s>", "", "~~x~~"},
                      DepthCase{"<table><tr><td>", "", "| x |\n| --- |"}),
    [](const ::testing::TestParamInfo<DepthCase>& info) {
      // GoogleTest accepts letters, digits and underscores in these names, so the brackets are
      // dropped: "<table><tr><td>" becomes tabletrtd. The names must differ, so a new case needs
      // its own sequence of letters.
      std::string name;
      for (char ch : info.param.open)
        if (std::isalpha(static_cast<unsigned char>(ch))) name += ch;
      return name;
    });

TEST(HTMLToMarkdownTest, ElementHelpers) {
  bool flattened = false;
  auto first = [&](std::string_view html) {
    // The static list holds the root of each parsed snippet, so the trees stay alive after the
    // helper returns.
    static std::vector<std::shared_ptr<HTMLElement>> keep;
    keep.push_back(HTMLToMarkdown::parseTree(html, flattened));
    // Throws if the snippet starts with text, so each one must begin with an element.
    return std::get<std::shared_ptr<HTMLElement>>(keep.back()->children.front());
  };

  const std::string eleven = "12345678901";
  // Zero and an explicit plus are valid, a negative or unreadable number falls back to 1, and one
  // that is too large is capped at nine digits rather than refused.
  const std::pair<const char*, std::int64_t> starts[] = {
      {"3", 3}, {"-2", 1}, {"x", 1}, {"", 1}, {"0", 0}, {"+4", 4}, {"12345678901", 999'999'999}};
  for (const auto& [start, number] : starts) {
    // The function takes a pointer to a string, where null stands for a missing attribute, as
    // checked below the loop.
    const std::string value = start;
    EXPECT_EQ(HTMLToMarkdown::listStart(&value), number) << start;
  }
  EXPECT_EQ(HTMLToMarkdown::listStart(nullptr), 1);

  // The language is the first usable class with a language- or lang- prefix, in lower case.
  // "language-a!" has a character that is not allowed, so the code element inside is asked and
  // gives go.
  const std::pair<const char*, std::optional<std::string>> languages[] = {
      {"<pre class='Language-Shell'>", "shell"},
      {"<pre class='lang-js x'>", "js"},
      {"<pre class='language-c++'>", "c++"},
      {"<pre class='language-'>", std::nullopt},
      {"<pre class='b language-a'>", "a"},
      {"<pre class='language-a!'><code class='lang-go'>", "go"},
  };
  for (const auto& [html, language] : languages)
    EXPECT_EQ(HTMLToMarkdown::codeLanguage(*first(html)), language) << html;

  // The first checkbox decides, at any depth of inline elements, so an unchecked box before a
  // checked one gives false. A box in a nested list belongs to the inner item and leaves the outer
  // one without a state.
  const std::pair<const char*, std::optional<bool>> boxes[] = {
      {"<li><span><input type=CHECKBOX checked></span>", true},
      {"<li><input type=checkbox><input type=checkbox checked>", false},
      {"<li><input type=text><ul><li><input type=checkbox checked></ul>", std::nullopt},
  };
  for (const auto& [html, state] : boxes)
    EXPECT_EQ(HTMLToMarkdown::checkboxState(*first(html)), state) << html;

  // Spaces and line breaks between code elements are neutral, but alone they do not make a run.
  // Any other text or an image breaks it.
  const std::pair<const char*, bool> monospace[] = {
      {"<p><code>a</code> <tt>b</tt>", true},
      {"<p><code>a</code> b", false},
      {"<p><span style='font-family: Menlo'>x</span>", true},
      {"<p> <br> ", false},
      {"<p><b><kbd>a</kbd></b><br>", true},
      {"<p><code>a</code><img src=x>", false},
  };
  for (const auto& [html, answer] : monospace)
    EXPECT_EQ(HTMLToMarkdown::isMonospaceRun(first(html)->children), answer) << html;

  // Web and mail addresses pass, with surrounding whitespace removed and the scheme left in its
  // own case. A web address without a host is refused.
  const std::pair<const char*, std::optional<std::string>> links[] = {
      {" https://x.org/a \n", "https://x.org/a"},
      {"http://", std::nullopt},
      {"MAILTO:a", "MAILTO:a"},
      {"ftp://x.org", std::nullopt},
      {"javascript:x()", std::nullopt},
      {"page.html", std::nullopt},
  };
  for (const auto& [target, url] : links) EXPECT_EQ(HTMLToMarkdown::linkURL(target), url) << target;

  const std::pair<const char*, const char*> extensions[] = {
      {"image/png", "png"},    {"image/pjpeg", "jpg"}, {"image/svg+xml", "svg"},
      {"image/x-icon", "png"}, {"image/avif", "avif"}, {"application/pdf", "png"},
      {"image/", ""},
  };
  for (const auto& [mime, extension] : extensions)
    EXPECT_EQ(HTMLToMarkdown::imageExtension(mime), extension) << mime;

  // Gives the decoded last part of the path without query or fragment, or nothing if the source
  // has a scheme, starts with a slash or has no path. A broken escape leaves the name as written.
  const std::pair<const char*, std::optional<std::string>> names[] = {
      {"images/My%20Pic.png?v=2#top", "My Pic.png"},
      {"https://x.org/a.png", std::nullopt},
      {"/abs.png", std::nullopt},
      {"//host/a.png", std::nullopt},
      {"a/b/", "b"},
      {"bad%zz.png", "bad%zz.png"},
      {"?only", std::nullopt},
  };
  for (const auto& [source, name] : names)
    EXPECT_EQ(HTMLToMarkdown::relativeImageName(source), name) << source;

  // The first row becomes the header, followed by the divider, and the short second row is padded
  // to two cells.
  EXPECT_EQ(HTMLToMarkdown::tableLines({{"a", "b"}, {"c"}}),
            (std::vector<Line>{{"| a | b |", Kind::table, false, {}},
                               {"| --- | --- |", Kind::table, false, {}},
                               {"| c |  |", Kind::table, false, {}}}));
  EXPECT_TRUE(HTMLToMarkdown::tableLines({{}, {}}).empty());

  // One wide row over many one-cell rows: the short rows stay short, so the text stays
  // proportional to the page.
  std::vector<std::vector<std::string>> sparse{std::vector<std::string>(1'000, "h")};
  sparse.resize(1'001, std::vector<std::string>{"c"});
  const std::vector<Line> lines = HTMLToMarkdown::tableLines(sparse);
  // 1,001 rows and the divider. Padding each short row to 1,000 cells would produce about a
  // million.
  ASSERT_EQ(lines.size(), 1'002u);
  EXPECT_EQ(lines.back().text, "| c |");
}

}  // namespace
}  // namespace kivo::test
