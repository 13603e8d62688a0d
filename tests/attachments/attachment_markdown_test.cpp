#include "attachments/attachment_markdown.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

using namespace kivo;

namespace {

using Parts = AttachmentMarkdown::Parts;
using Pairs = AttachmentMarkdown::MetadataPairs;

constexpr const char* kEmbed = R"(<!-- {"embed":"true"} -->)";

TEST(AttachmentLinks, WrittenLinks) {
  struct Case {
    std::string name;
    std::string link;
  };
  const std::vector<Case> cases = {
      {"Q3 report.pdf",
       R"([Q3 report.pdf](Q3%20report.pdf)<!-- {"preview":"true","embed":"true"} -->)"},
      {"scan.HEIC", "![](scan.HEIC)"},
      {"photo.JPG", "![](photo.JPG)"},
      {"a[1]\\b.txt", std::string(R"([a\[1\]\\b.txt](a%5B1%5D%5Cb.txt))") + kEmbed},
      {"\xC3\xA9.txt", std::string("[\xC3\xA9.txt](%C3%A9.txt)") + kEmbed},
      {"README", std::string("[README](README)") + kEmbed},
      {"archive.tar.gz", std::string("[archive.tar.gz](archive.tar.gz)") + kEmbed},
      {"100%.png", "![](100%25.png)"},
      {"x.PDF", R"([x.PDF](x.PDF)<!-- {"preview":"true","embed":"true"} -->)"},
  };
  for (const auto& c : cases) EXPECT_EQ(AttachmentMarkdown::link(c.name), c.link) << c.name;

  EXPECT_EQ(AttachmentMarkdown::imageExtensions().size(), 12u);
  for (const char* name : {"a.png", "a.SVG", "a.avif", "a.tiff"})
    EXPECT_TRUE(AttachmentMarkdown::isImage(name)) << name;
  for (const char* name : {"a.pdf", "png", ".png", "a.png.txt", "a."})
    EXPECT_FALSE(AttachmentMarkdown::isImage(name)) << name;
}

TEST(AttachmentLinks, EveryWrittenLinkParsesBackToItsName) {
  const std::vector<std::string> names = {
      "plain.txt",
      "Q3 report.pdf",
      "[x].md",
      "a]b[c.txt",
      "back\\slash\\.txt",
      "\\",
      "100% done.pdf",
      "%41.txt",
      "tab\there",
      "line\nbreak.txt",
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt",
      "\xF0\x9F\x98\x80.png",
      "(paren).txt",
      "<angle>.txt",
      "a\"quote\".txt",
      "-->.txt",
      "end]\\",
  };
  for (const auto& name : names) {
    const std::string link = AttachmentMarkdown::link(name);
    auto parts = AttachmentMarkdown::parse(link);
    ASSERT_TRUE(parts) << link;
    EXPECT_EQ(parts->text(), link);
    EXPECT_EQ(AttachmentMarkdown::decodedDestination(*parts), name);
    if (!parts->bang) {
      EXPECT_EQ(AttachmentMarkdown::unescapedTitle(parts->title), name);
    }
  }
}

TEST(AttachmentLinks, ParsingReadLinks) {
  auto spaced = AttachmentMarkdown::parse(R"([x](a.txt)   <!--{"embed":"true"}-->)");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(*spaced, (Parts{false, "x", "a.txt", "   ", R"({"embed":"true"})"}));
  EXPECT_EQ(spaced->text(), std::string("[x](a.txt)   ") + kEmbed);

  auto bracketed = AttachmentMarkdown::parse("[x](<My File.txt>)");
  ASSERT_TRUE(bracketed);
  EXPECT_EQ(*bracketed, (Parts{false, "x", "<My File.txt>", "", std::nullopt}));
  EXPECT_EQ(AttachmentMarkdown::decodedDestination(*bracketed), "My File.txt");

  auto titled = AttachmentMarkdown::parse("![a picture](p.png)");
  ASSERT_TRUE(titled);
  EXPECT_TRUE(titled->bang);
  EXPECT_EQ(titled->title, "a picture");

  // A final line break may follow; the comment's object may span lines.
  EXPECT_TRUE(AttachmentMarkdown::parse("[x](a.txt)\n"));
  auto multiline = AttachmentMarkdown::parse("[x](a.txt)<!-- {\n\"embed\":\"true\"\n} -->");
  ASSERT_TRUE(multiline);
  EXPECT_EQ(multiline->json, "{\n\"embed\":\"true\"\n}");

  EXPECT_EQ(AttachmentMarkdown::decodedDestination(Parts{false, "", "a%ZZ.txt", "", {}}),
            "a%ZZ.txt");
  EXPECT_EQ(AttachmentMarkdown::decodedDestination(Parts{false, "", "<a%FF.txt>", "", {}}),
            "a%FF.txt");
  EXPECT_EQ(AttachmentMarkdown::unescapedTitle(R"(a\\b\]c\)"), R"(a\b]c)");

  for (const char* text : {
           "",
           "[x](a.txt) trailing",
           "before [x](a.txt)",
           "[x](a.txt)\n\n",
           "[x](a b.txt)",
           "[x](a(b).txt)",
           "[x](<a\nb.txt>)",
           "[x]](a.txt)",
           "[x](a.txt)<!-- not json -->",
           "[x](a.txt)\n<!-- {} -->",
           "[x]()",
       })
    EXPECT_FALSE(AttachmentMarkdown::parse(text)) << text;
}

TEST(AttachmentLinks, Retargeting) {
  struct Case {
    std::string link;
    std::string newName;
    std::string result;
  };
  const std::vector<Case> cases = {
      {std::string("[old.txt](old.txt)") + kEmbed, "new name.txt",
       std::string("[new name.txt](new%20name.txt)") + kEmbed},
      {"[My notes](old.txt)", "new.txt", "[My notes](new.txt)"},
      {"![](a.png)", "b.png", "![](b.png)"},
      {"![a.png](a.png)", "b.png", "![a.png](b.png)"},
      {"[a b.txt](<a b.txt>)", "[c].txt", R"([\[c\].txt](%5Bc%5D.txt))"},
      {"[x](a.txt) <!-- {} -->", "b.txt", "[x](b.txt) <!-- {} -->"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AttachmentMarkdown::retarget(c.link, c.newName), c.result) << c.link;
  EXPECT_FALSE(AttachmentMarkdown::retarget("not a link", "b.txt"));
}

// UTF-16 offsets of `part` in `text`, as the editor reports them.
AttachmentMarkdown::Occurrence occurrence(const std::string& text, const std::string& part,
                                          std::size_t from, const std::string& filename) {
  const auto at = text.find(part, from);
  const auto u16 = [&](std::size_t bytes) {
    return static_cast<std::int64_t>(icu::UnicodeString::fromUTF8(text.substr(0, bytes)).length());
  };
  return {u16(at), u16(at + part.size()), filename};
}

TEST(AttachmentLinks, RewritingANoteText) {
  const std::string link = "![](a.png)";
  const std::string text = "# \xF0\x9F\x93\xB7 Trip\n" + link + " and again " + link + "\nend";
  const auto first = occurrence(text, link, 0, "a.png");
  const auto second = occurrence(text, link, text.find(link) + 1, "a.png");
  const std::map<std::string, std::string> renames = {{"a.png", "b.png"}};

  EXPECT_EQ(AttachmentMarkdown::rewrite(text, {first, second}, renames),
            "# \xF0\x9F\x93\xB7 Trip\n![](b.png) and again ![](b.png)\nend");

  // Occurrences that do not fit are left alone.
  auto pastEnd = second;
  pastEnd.end = 1000;
  auto otherFile = first;
  otherFile.filename = "c.png";
  auto wrongName = first;
  wrongName.filename = "x.png";
  for (const auto& occurrences : std::vector<std::vector<AttachmentMarkdown::Occurrence>>{
           {pastEnd}, {otherFile}, {wrongName}, {{first.end, first.start, "a.png"}}})
    EXPECT_EQ(AttachmentMarkdown::rewrite(
                  text, occurrences, {{"a.png", "b.png"}, {"c.png", "d.png"}, {"x.png", "y.png"}}),
              text);
  EXPECT_EQ(AttachmentMarkdown::rewrite(text, {first}, {{"a.png", "a.png"}}), text);

  // A range that cuts a surrogate pair leaves the halves it does not replace as U+FFFD.
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string cut = emoji + "![](a.png)";
  EXPECT_EQ(AttachmentMarkdown::rewrite(cut, {{1, 11, "a.png"}}, renames), cut);
  EXPECT_EQ(AttachmentMarkdown::rewrite(cut, {{2, 12, "a.png"}}, renames), emoji + "![](b.png)");
}

TEST(AttachmentLinks, CommentOptions) {
  EXPECT_EQ(AttachmentMarkdown::metadataPairs(R"({"b":"1","a":2})"),
            (Pairs{{"b", "1"}, {"a", "2"}}));
  EXPECT_EQ(AttachmentMarkdown::metadataPairs(R"({ "z" : "1", "a\"b" :"2", "m":"3"})"),
            (Pairs{{"z", "1"}, {"a\"b", "2"}, {"m", "3"}}));
  EXPECT_EQ(AttachmentMarkdown::metadataPairs(R"({"k":"v\/w"})"), (Pairs{{"k", "v/w"}}));
  for (const std::optional<std::string>& json : std::vector<std::optional<std::string>>{
           std::nullopt, "[1,2]", "{", "\"text\"", "{\"a\":1,}"})
    EXPECT_TRUE(AttachmentMarkdown::metadataPairs(json).empty()) << json.value_or("(none)");

  EXPECT_EQ(
      AttachmentMarkdown::metadata(R"([a.pdf](a.pdf)<!-- {"preview":"false","embed":"true"} -->)"),
      (std::map<std::string, std::string>{{"embed", "true"}, {"preview", "false"}}));
  EXPECT_TRUE(AttachmentMarkdown::metadata("[a.txt](a.txt)").empty());
  EXPECT_TRUE(AttachmentMarkdown::metadata("no link").empty());

  struct Case {
    std::string link;
    std::string key;
    std::optional<std::string> value;
    std::string result;
  };
  const std::vector<Case> cases = {
      {std::string("[a.txt](a.txt)") + kEmbed, "source", "a/b",
       R"([a.txt](a.txt)<!-- {"embed":"true","source":"a\/b"} -->)"},
      {R"([a.pdf](a.pdf)<!-- {"preview":"true","embed":"true"} -->)", "preview", "false",
       R"([a.pdf](a.pdf)<!-- {"preview":"false","embed":"true"} -->)"},
      {"[a.txt](a.txt)", "embed", "true", std::string("[a.txt](a.txt)") + kEmbed},
      {std::string("[a.txt](a.txt)  ") + kEmbed, "embed", std::nullopt, "[a.txt](a.txt)"},
      {"[a.txt](a.txt)", "embed", std::nullopt, "[a.txt](a.txt)"},
      {R"([a](a)<!-- {"q":"say \"hi\"\n"} -->)", "q", "tab\there",
       R"([a](a)<!-- {"q":"tab\there"} -->)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AttachmentMarkdown::settingMetadata(c.link, c.key, c.value), c.result) << c.link;
  EXPECT_FALSE(AttachmentMarkdown::settingMetadata("no link", "k", "v"));
}

TEST(AttachmentLinks, JsonStrings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"a/b", R"("a\/b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", R"("")"},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(AttachmentMarkdown::jsonString(text), json);
}

}  // namespace
