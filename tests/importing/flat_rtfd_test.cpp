// RTFD documents stored as one file, and text set in the Symbol font.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "document_import_fixture.h"
#include "importing/rtf_reader.h"

namespace kivo::test {
namespace {

std::string littleEndian(std::uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// An RTFD package as one file: names first, then the contents, each after its length.
std::string flatRTFD(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = std::string("rtfd\0\0\0\0", 8) + littleEndian(entries.size());
  for (const auto& [name, contents] : entries) out += littleEndian(name.size()) + name;
  for (const auto& [name, contents] : entries) out += littleEndian(contents.size()) + contents;
  return out;
}

// A paragraph in the Symbol font (font 1) between two in Helvetica.
std::string withSymbols(std::string_view body) {
  return "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl\\f0\\fswiss Helvetica;\\f1\\fnil\\fcharset2 "
         "Symbol;}\\pard\\f0 " +
         std::string(body) + "}";
}

using FlatRTFDTest = DocumentImportTest;

TEST_F(FlatRTFDTest, AFlatRTFDImportsWithItsImageAndItsSymbolsAsUnicode) {
  const std::string text = withSymbols(
      "Sketch " + nextGraphic("sketch.png") +
      "\\par {\\f1 a + b \\'b3 p\\'b4r\\'b2 \\u61472 ?\\u61537 ? \\'a5}\\par after \\'b3");
  const fs::path doc = put("Flat.rtfd", flatRTFD({{"TXT.rtf", text}, {"sketch.png", kPNG}}));
  const FileImportReport report = run({doc});
  ASSERT_EQ(report.created, 1) << (report.errors.empty() ? "" : report.errors.front());
  // Outside the Symbol font the same byte keeps its own character.
  EXPECT_EQ(noteText(report),
            "Sketch ![](sketch.png)\n\xCE\xB1 + \xCE\xB2 \xE2\x89\xA5 \xCF\x80\xC3\x97\xCF\x81"
            "\xE2\x80\xB3  \xCE\xB1 \xE2\x88\x9E\nafter \xC2\xB3");
  EXPECT_EQ(files(report.createdNoteIds[0]), std::vector<std::string>{"sketch.png"});
  EXPECT_EQ(report.attachmentsCopied, 1);
}

TEST_F(FlatRTFDTest, AFlatRTFDThatIsCutShortOrOversizedIsRefusedAndStoresNothing) {
  const std::string good = flatRTFD({{"TXT.rtf", rtf("text")}});
  const struct {
    std::string name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"Cut.rtfd", good.substr(0, good.size() - 1), "Cut.rtfd: "},
      {"Long.rtfd", good + "x", "Long.rtfd: "},
      {"NoText.rtfd", flatRTFD({{"other.rtf", rtf("text")}}), "NoText.rtfd: "},
      {"Count.rtfd", std::string("rtfd\0\0\0\0", 8) + littleEndian(0xFFFFFFFF), "Count.rtfd: "},
      {"Big.rtfd", flatRTFD({{"TXT.rtf", rtf("x")}, {"big.png", std::string(32 * kMiB + 1, 'x')}}),
       "Big.rtfd: package refused: a file is too large (big.png)"},
  };
  for (const auto& c : cases) {
    const FileImportReport report = run({put(c.name, c.bytes)});
    EXPECT_EQ(report.created, 0) << c.name;
    ASSERT_EQ(report.errors.size(), 1u) << c.name;
    EXPECT_TRUE(report.errors[0].starts_with(c.error)) << report.errors[0];
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM note"), 0);
  // A file with the extension that holds plain RTF is read as before.
  const FileImportReport plain = run({put("Plain.rtfd", rtf("plain words"))});
  EXPECT_EQ(noteText(plain), "plain words");
}

TEST(FlatRTFDReaderTest, EntriesAreReadInFull) {
  // The entries' contents point into the bytes read.
  const std::string bytes = flatRTFD({{"TXT.rtf", "{\\rtf1 x}"}, {"a.png", "A"}, {"empty", ""}});
  const auto entries = RTFReader::flatPackageEntries(bytes);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[1].name, "a.png");
  EXPECT_EQ((*entries)[1].contents, "A");
  EXPECT_EQ((*entries)[2].contents, "");
  EXPECT_FALSE(RTFReader::isFlatPackage("{\\rtf1 x}"));
  EXPECT_FALSE(RTFReader::flatPackageEntries("{\\rtf1 x}"));
}

}  // namespace
}  // namespace kivo::test
