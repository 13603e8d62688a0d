// RTF documents read into styled text and turned into note Markdown.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "importing/attributed_string.h"
#include "importing/attributed_string_to_markdown.h"
#include "importing/image_signature.h"
#include "importing/rtf_reader.h"

namespace kivo::test {
namespace {

const std::string kPNG = std::string("\x89PNG\r\n\x1A\n", 8) + std::string("\0\0\0\rIHDR", 8) + "x";
const std::string kJPEG = "\xFF\xD8\xFF\xE0jfif";

// A document with Helvetica as font 0, Courier as font 1 and Menlo (a name only) as font 2.
std::string rtf(std::string_view body, std::string_view extra = "") {
  return "{\\rtf1\\ansi\\ansicpg1252\\cocoartf2709\n{\\fonttbl\\f0\\fswiss\\fcharset0 Helvetica;"
         "\\f1\\fmodern\\fcharset0 Courier;\\f2\\fnil\\fcharset0 Menlo-Regular;}\n"
         "{\\colortbl;\\red255\\green255\\blue255;}\n" +
         std::string(extra) + "\\pard\\f0\\fs24 " + std::string(body) + "}";
}

// One list of three levels: level 0 by \levelnfc (or its marker), level 1 a bullet list.
std::string listTable(int nfc, int startAt, std::string_view marker = "") {
  std::string level0 =
      "{\\listlevel\\levelnfc" + std::to_string(nfc) + "\\levelstartat" + std::to_string(startAt);
  if (!marker.empty()) level0 += "{\\*\\levelmarker " + std::string(marker) + "}";
  level0 += "{\\leveltext\\'02\\'00.;}{\\levelnumbers\\'01;}}";
  return "{\\*\\listtable{\\list\\listtemplateid1\\listhybrid" + level0 +
         "{\\listlevel\\levelnfc23\\levelstartat1{\\*\\levelmarker \\{circle\\}}{\\leveltext "
         "\\'01\\uc0\\u9702 ;}{\\levelnumbers;}}{\\listname ;}\\listid1}}\n"
         "{\\*\\listoverridetable{\\listoverride\\listid1\\listoverridecount0\\ls1}}\n";
}

std::string markdownOf(const std::string& document) {
  const std::optional<AttributedString> text = RTFReader::read(document);
  if (!text) return "<unreadable>";
  return AttributedStringToMarkdown::convert(*text).markdown;
}

struct Case {
  std::string body;
  std::string markdown;
};

TEST(RichTextTest, CharacterFormattingBecomesInlineMarkdown) {
  const Case cases[] = {
      {"plain", "plain"},
      {"abc\\\n\\\ndef", "abc\n\ndef"},
      {"one\\par two\\par", "one\ntwo"},
      {"{\\b bold} {\\i it} {\\b\\i both}", "**bold** *it* ***both***"},
      {"{\\ul under}{\\ulnone  gone}", "~under~ gone"},
      {"{\\strike gone}", "~~gone~~"},
      {"{\\strike a}{\\ul b}", "~~a~~b"},
      {"{\\ul a}{\\strike b}", "a~~b~~"},
      {"use {\\f1 code} here", "use `code` here"},
      {"{\\f1\\b\\i x}y", "`x`y"},
      {"a\\line b", "a\nb"},
      {"1. not a list\\\n# not a heading", "1\\. not a list\n\\# not a heading"},
      {"caf\\'e9 \\u8364? \\uc2\\u8364xx! \\{x\\}", "café € €! {x}"},
      {"tab\\tab x\\~y", "tab\tx y"},
      {"{\\*\\unknown hidden}{\\info{\\title T}}shown", "shown"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdownOf(rtf(c.body)), c.markdown) << c.body;
}

TEST(RichTextTest, FixedPitchParagraphsBecomeOneFencedBlock) {
  const Case cases[] = {
      {"{\\f1 let x = 1}\\\n{\\f2 let y = 2}\\\nafter", "```\nlet x = 1\nlet y = 2\n```\nafter"},
      // Bold italic in a fixed-pitch font is code only.
      {"{\\f1\\b\\i only code}", "```\nonly code\n```"},
      {"{\\f1 a}\\\n\\\n{\\f1 b}", "```\na\n\nb\n```"},
      {"{\\f1 `tick`} and", "`` `tick` `` and"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdownOf(rtf(c.body)), c.markdown) << c.body;
}

TEST(RichTextTest, LinksKeepWebAndMailAddressesOnly) {
  const Case cases[] = {
      {"x{\\field{\\*\\fldinst{HYPERLINK \"https://example.com/a b\"}}{\\fldrslt \\ul  the "
       "site }}end",
       "x [the site](https://example.com/a%20b) end"},
      {"{\\field{\\*\\fldinst{HYPERLINK \"https://example.com\"}}{\\fldrslt "
       "https://example.com}}",
       "https://example.com"},
      {"{\\field{\\*\\fldinst{HYPERLINK \"mailto:a@b.org\"}}{\\fldrslt a@b.org}}", "a@b.org"},
      {"{\\field{\\*\\fldinst{HYPERLINK \"file:///etc/passwd\"}}{\\fldrslt \\ul local}}",
       "~local~"},
      {"{\\field{\\*\\fldinst{HYPERLINK \\\\l \"anchor\"}}{\\fldrslt here}}", "here"},
      {"{\\field{\\*\\fldinst{HYPERLINK \"https://x.org/(p)\"}}{\\fldrslt \\b bold}}",
       "[**bold**](https://x.org/%28p%29)"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdownOf(rtf(c.body)), c.markdown) << c.body;
}

TEST(RichTextTest, TextListsBecomeMarkdownLists) {
  const std::string bullets = listTable(23, 1, "\\{disc\\}");
  const std::string item = "\\ls1\\ilvl0 {\\listtext\t\\uc0\\u8226 \t}";
  const std::string nested = "\\ls1\\ilvl1 {\\listtext\t\\uc0\\u9702 \t}";
  EXPECT_EQ(markdownOf(rtf(item + "Apples\\\n" + item + "Pears", bullets)), "- Apples\n- Pears");
  // Word resets the formatting inside the drawn marker; the paragraph's own list still holds.
  EXPECT_EQ(markdownOf(rtf("\\ls1\\ilvl0 {\\listtext\\pard\\plain \\'b7\\tab}Word\\par", bullets)),
            "- Word");
  EXPECT_EQ(markdownOf(rtf(item + "Fruit\\\n" + nested + "Apples\\\n" + item + "Veg", bullets)),
            "- Fruit\n\t- Apples\n- Veg");

  const std::string decimal = listTable(0, 3, "\\{decimal\\}.");
  const auto numbered = [](int n) {
    return "\\ls1\\ilvl0 {\\listtext\t" + std::to_string(n) + ".\t}";
  };
  EXPECT_EQ(markdownOf(rtf(numbered(3) + "three\\\n" + numbered(4) + "four", decimal)),
            "3. three\n4. four");
  // A paragraph outside the list starts the numbering again.
  EXPECT_EQ(markdownOf(rtf(numbered(3) + "a\\\n\\pard between\\\n" + numbered(3) + "b", decimal)),
            "3. a\nbetween\n3. b");
  // Letters are numbered with digits; the format comes from \levelnfc when no marker is given.
  const std::string alpha = listTable(4, 1);
  const std::string letter = "\\ls1\\ilvl0 {\\listtext\ta.\t}";
  EXPECT_EQ(markdownOf(rtf(letter + "x\\\n\\ls1\\ilvl0 {\\listtext\tb.\t}y", alpha)), "1. x\n2. y");
  // A marker that is not drawn stays text; a soft break continues the item.
  EXPECT_EQ(markdownOf(rtf("\\ls1\\ilvl0 {\\listtext\tnot a marker here\t}z", bullets)),
            "- \tnot a marker here\tz");
  EXPECT_EQ(markdownOf(rtf(item + "first\\line second\\\n" + item, bullets)),
            "- first\n\tsecond\n-");
}

TEST(RichTextTest, PicturesBecomeImagesNamedByContent) {
  const std::string png = "{\\pict\\pngblip\\picw1\\pich1 " + hexDigest(kPNG) + "}";
  const std::string jpeg = "{\\*\\shppict{\\pict{\\*\\picprop x}\\jpegblip\n" + hexDigest(kJPEG) +
                           "}}{\\nonshppict{\\pict\\wmetafile8 00}}";
  const std::string other = "{\\pict\\emfblip 0102}";
  const std::optional<AttributedString> text =
      RTFReader::read(rtf("a " + png + " b " + png + jpeg + other));
  ASSERT_TRUE(text);
  const HTMLToMarkdown::Result result = AttributedStringToMarkdown::convert(*text);
  EXPECT_EQ(result.markdown, "a ![](image.png) b ![](image.png)![](image.jpeg)");
  ASSERT_EQ(result.images.size(), 2u);
  EXPECT_EQ(result.images[0], (ImportedAttachment{"image.png", kPNG, std::nullopt}));
  EXPECT_EQ(result.images[1].data, kJPEG);
  EXPECT_EQ(result.warnings,
            std::vector<std::string>{"1 attachment(s) that are not images were skipped"});

  // \binN carries raw bytes.
  const std::string raw = "{\\pict\\pngblip\\bin" + std::to_string(kPNG.size()) + " " + kPNG + "}";
  EXPECT_EQ(markdownOf(rtf(raw)), "![](image.png)");
}

TEST(RichTextTest, NamedAttachmentsAreDedupedByBytesAndName) {
  // Attachments built directly, as an RTFD names them.
  const auto attachment = [](std::string bytes, std::string name) {
    return std::make_shared<const TextAttachment>(
        TextAttachment{std::move(bytes), std::move(name), std::nullopt});
  };
  const struct {
    std::vector<std::shared_ptr<const TextAttachment>> attachments;
    std::string markdown;
    std::vector<std::string> names;
  } cases[] = {
      {{attachment(kPNG, "cat.png"), attachment(kPNG, "cat.png")},
       "![](cat.png)![](cat.png)",
       {"cat.png"}},
      {{attachment(kPNG, "cat.png"), attachment(kPNG, "dog")},
       "![](cat.png)![](dog.png)",
       {"cat.png", "dog.png"}},
      {{attachment(kPNG, "Attachment 2.png"), attachment(kJPEG, "image.jpeg"),
        attachment(kJPEG + "x", "Attachment")},
       "![](image.png)![](image.jpeg)![](image%202.jpeg)",
       {"image.png", "image.jpeg", "image 2.jpeg"}},
      {{attachment(kPNG, "dir/.hidden"), attachment(kPNG, "My\x01 Pic.png")},
       "![](image.png)![](My%20Pic.png)",
       {"image.png", "My Pic.png"}},
  };
  for (const auto& c : cases) {
    AttributedString text;
    for (const auto& a : c.attachments) {
      TextAttributes attributes;
      attributes.attachment = a;
      text.append(u"\uFFFC", attributes);
      text.append(u"\uFFFC", {});  // no attachment: dropped
    }
    const HTMLToMarkdown::Result result = AttributedStringToMarkdown::convert(text);
    EXPECT_EQ(result.markdown, c.markdown);
    std::vector<std::string> names;
    for (const ImportedAttachment& image : result.images) names.push_back(image.filename);
    EXPECT_EQ(names, c.names);
    EXPECT_TRUE(result.warnings.empty());
  }
}

TEST(RichTextTest, ImagesAreRecognisedByTheirSignature) {
  const std::map<std::string, std::optional<std::string>> cases = {
      {kPNG, "png"},
      {kJPEG, "jpeg"},
      {"GIF89a...", "gif"},
      {std::string("II*\0x", 5), "tiff"},
      {std::string("MM\0*x", 5), "tiff"},
      {"BM" + std::string(12, '\0') + std::string("\x28\0\0\0", 4) + std::string(8, '\0'), "bmp"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp"},
      {std::string("\0\0\0\x18", 4) + "ftypheic", "heic"},
      {std::string("\0\0\0\x18", 4) + "ftypmp42", std::nullopt},
      {"%PDF-1.7", std::nullopt},
      {"BMx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, extension] : cases)
    EXPECT_EQ(recognizedImageExtension(bytes), extension) << bytes;
}

TEST(RichTextTest, MalformedDocumentsAreUnreadableOrText) {
  // Unreadable: not RTF at all, nesting past the bound, a \bin longer than the document.
  EXPECT_FALSE(RTFReader::read("plain text"));
  EXPECT_FALSE(RTFReader::read(""));
  EXPECT_FALSE(RTFReader::read("{\\rtf1 " + std::string(RTFReader::maxGroupDepth + 1, '{') + "x"));
  EXPECT_FALSE(RTFReader::read("{\\rtf1 {\\pict\\bin999999999 abc}}"));
  // Readable: nesting within the bound, unclosed groups, stray closers and broken escapes.
  EXPECT_EQ(markdownOf("{\\rtf1 " + std::string(RTFReader::maxGroupDepth - 2, '{') + "deep"),
            "deep");
  EXPECT_EQ(markdownOf("{\\rtf1 a}}} ignored"), "a");
  EXPECT_EQ(markdownOf("{\\rtf1 x\\'zz\\u99999999999999?y\\"), "xzzy");
  EXPECT_EQ(markdownOf("{\\rtf1 {\\pict\\pngblip 8}}"),
            "");  // half a byte: an empty picture, no image
}

TEST(RichTextTest, ParagraphRangesFollowTerminators) {
  AttributedString text;
  text.append(u"ab\r\ncd\n\nef\u2029", {});
  const std::vector<AttributedString::ParagraphRange> expected = {
      {0, 4, 2}, {0, 4, 2}, {0, 4, 2},   {0, 4, 2},   {4, 7, 6},   {4, 7, 6},
      {4, 7, 6}, {7, 8, 7}, {8, 11, 10}, {8, 11, 10}, {8, 11, 10}, {11, 11, 11}};
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(text.paragraphRange(i), expected[i]) << i;
  EXPECT_EQ(AttributedStringToMarkdown::convert(text).markdown, "ab\ncd\n\nef");
}

TEST(RichTextTest, TextListsDrawTheirMarkers) {
  const struct {
    std::string format;
    std::int64_t number;
    std::u16string marker;
  } cases[] = {
      {"{disc}", 4, u"\u2022"},
      {"{decimal}.", 12, u"12."},
      {"({lower-alpha})", 28, u"(ab)"},
      {"{upper-roman}", 14, u"XIV"},
      {"{lower-hexadecimal}", 255, u"ff"},
      {"plain", 1, u"plain"},
  };
  for (const auto& c : cases)
    EXPECT_EQ((TextList{c.format, 1}.marker(c.number)), c.marker) << c.format;
}

}  // namespace
}  // namespace kivo::test
