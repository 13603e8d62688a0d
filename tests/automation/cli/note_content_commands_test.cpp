// cat, outline and search-in, run as the built tool.
#include <gtest/gtest.h>

#include "automation/cli/tool_library_fixture.h"
#include "automation/base/json_value.h"
#include "automation/text/text_occurrences.h"

namespace kivo {
namespace {

class NoteContentTest : public test::ToolLibraryTest {
 protected:
  NoteContentTest() {
    add("S1", kSectioned);
    add("U2", "\xC3\xA9t\xC3\xA9 caf\xC3\xA9");  // "été café": two-byte characters
    add("R3", "Raw\ttabs\nand a backslash \\ no final line feed");
    add("N4", "Plain note without headings\nWater, water, WATER.");
  }
  static constexpr const char* kSectioned =
      "Lead line\n# One\nintro of one\n## Inner\ninner text\n# Two\nlast words\n";
};

TEST_F(NoteContentTest, CatPrintsTheStoredTextByteForByte) {
  for (const char* id : {"S1", "U2", "R3"}) {
    SCOPED_TRACE(id);
    const std::string stored = *value<std::string>("SELECT text FROM note WHERE id = ?", id);
    const auto tsv = run({"cat", id});
    EXPECT_EQ(tsv.status, 0);
    EXPECT_EQ(tsv.out, stored);
    EXPECT_EQ(tsv.err, "");
    const auto json = run({"cat", id, "--format", "json"});
    EXPECT_EQ(json.out, JSONValue(JSONValue::Object{{"content", JSONValue(stored)},
                                                    {"hash", JSONValue(contentHash(stored))}})
                                .compactText(false) +
                            "\n");
  }
  expectRuns({
      {{"cat", "R3", "--format", "csv"},
       0,
       "content\n\"Raw\ttabs\nand a backslash \\ no final line feed\"\n",
       ""},
  });
}

TEST_F(NoteContentTest, CatSlicesNeverSplitACharacter) {
  expectRuns({
      // A start inside "é" moves forward past it.
      {{"cat", "U2", "--offset", "1"}, 0, "t\xC3\xA9 caf\xC3\xA9", ""},
      // An end inside "é" moves back before it.
      {{"cat", "U2", "--limit", "4"}, 0, "\xC3\xA9t", ""},
      {{"cat", "U2", "--offset", "2", "--limit", "1"}, 0, "t", ""},
      {{"cat", "U2", "--offset", "1", "--limit", "1"}, 0, "", ""},
      {{"cat", "U2", "--limit", "0"}, 0, "", ""},
      {{"cat", "U2", "--offset", "99"}, 0, "", ""},
      {{"cat", "U2", "--offset", "99", "--format", "json"}, 0, "{\"content\":\"\"}\n", ""},
      {{"cat", "U2", "--offset", "6", "--format", "json"},
       0,
       "{\"content\":\"caf\xC3\xA9\"}\n",
       ""},
      {{"cat", "U2", "--section", "# x", "--offset", "1"},
       64,
       "",
       "Error: Provide address or offset/limit, not both\n"},
      // The limit is checked before the offset.
      {{"cat", "U2", "--offset=-1", "--limit=-2"}, 64, "", "Error: Limit must be non-negative\n"},
      {{"cat", "U2", "--offset=-1"}, 64, "", "Error: Offset must be non-negative\n"},
      {{"cat"}, 64, "", "Error: Note ID or title is required\n"},
      {{"cat", "--title", "Lead line", "--limit", "4"}, 0, "Lead", ""},
  });
}

TEST_F(NoteContentTest, CatOfASectionCarriesItsAddressAndHash) {
  const std::string text = kSectioned;
  const auto sliceHash = [&](std::size_t offset, std::size_t length) {
    return contentHashOfSlice(text, ByteRange{offset, offset + length});
  };
  expectRuns({
      {{"cat", "S1", "--section", "# One"}, 0, "# One\nintro of one\n## Inner\ninner text\n", ""},
      {{"cat", "S1", "--section", "# One\\npreamble"}, 0, "intro of one\n", ""},
      {{"cat", "S1", "--section", "# One", "--format", "json"},
       0,
       "{\"content\":\"# One\\nintro of one\\n## Inner\\ninner text\\n\",\"section\":{\"address\":"
       "\"# One\",\"offset\":10,\"length\":39},\"hash\":\"" +
           sliceHash(10, 39) + "\"}\n",
       ""},
      {{"cat", "S1", "--section", "preamble", "--format", "json"},
       0,
       "{\"content\":\"Lead line\\n\",\"section\":{\"address\":\"preamble\",\"offset\":0,"
       "\"length\":10},\"hash\":\"" +
           sliceHash(0, 10) + "\"}\n",
       ""},
      {{"cat", "S1", "--section", "# Three"}, 1, "", "Error: No section matched the address.\n"},
      {{"cat", "S1", "--section", ""}, 64, "", "Error: Address must not be empty\n"},
  });
}

TEST_F(NoteContentTest, OutlineListsSectionsAndPreambles) {
  expectRuns({
      {{"outline", "S1"},
       0,
       "preamble\t0\t10\n# One\t10\t39\n# One\\npreamble\t16\t13\n## Inner\t29\t20\n# "
       "Two\t49\t17\n",
       ""},
      {{"outline", "S1", "--section", "# One", "--fields", "address", "--format", "json"},
       0,
       "[{\"address\":\"# One\"},{\"address\":\"# One\\npreamble\"},{\"address\":\"## Inner\"}]\n",
       ""},
      {{"outline", "S1", "--section", "# One\\npreamble", "--format", "csv"},
       0,
       "address,offset,length\n\"# One\npreamble\",16,13\n",
       ""},
      {{"outline", "N4"}, 0, "", ""},
      {{"outline", "N4", "--format", "json"}, 0, "[]\n", ""},
      {{"outline", "S1", "--fields", "depth"},
       64,
       "",
       "Error: Unknown field: depth (valid: address, offset, length)\n"},
  });
}

TEST_F(NoteContentTest, SearchInFindsHitsWithSnippetsAndSections) {
  add("L5", "# Top\nfirst line ends here\nsecond line begins\naaa");
  expectRuns({
      {{"search-in", "N4", "--string", "Water", "--context", "4"},
       0,
       "28\ts\\nWater, \t\tbody\n35\t, water, \t\tbody\n42\t, WATER.\t\tbody\n",
       ""},
      {{"search-in", "N4", "--string", "water", "--count", "--limit", "1", "--fields", "x"},
       0,
       "3\n",
       ""},
      {{"search-in", "N4", "--string", "water", "--limit", "1", "--fields", "offset"},
       0,
       "28\n",
       ""},
      {{"search-in", "N4", "--string", "water", "--limit", "0", "--format", "json"}, 0, "", ""},
      {{"search-in", "N4", "--string", "fire", "--format", "json"}, 0, "[]\n", ""},
      {{"search-in", "N4", "--string", "fire"}, 0, "", ""},
      // A snippet across a line break shows it escaped, in every format.
      {{"search-in", "L5", "--find", "here", "--context", "6", "--fields", "snippet,section"},
       0,
       "ds here\\nse\t# Top\n",
       ""},
      {{"search-in", "L5", "--find", "here", "--context", "6", "--fields", "snippet", "--format",
        "json"},
       0,
       "[{\"snippet\":\"ds here\\\\nse\"}]\n",
       ""},
      // Occurrences do not overlap; a context of 1 keeps only the match.
      {{"search-in", "L5", "--string", "aa", "--context", "1"}, 0, "46\taa\t# Top\tbody\n", ""},
      {{"search-in", "S1", "--string", "o", "--section", "# One\\n## Inner", "--context", "0",
        "--fields", "offset,section"},
       0,
       "",
       ""},
      {{"search-in", "S1", "--string", "in", "--section", "# One", "--context", "0", "--fields",
        "offset,section"},
       0,
       "16\t# One\\npreamble\n32\t## Inner\n38\t## Inner\n",
       ""},
      {{"search-in", "N4"}, 64, "", "Error: --string is required\n"},
      {{"search-in", "N4", "--string", "a", "--limit=-1", "--context=-1"},
       64,
       "",
       "Error: Limit must be non-negative\n"},
      {{"search-in", "N4", "--string", "a", "--context=-1"},
       64,
       "",
       "Error: Context must be non-negative\n"},
  });
}

TEST_F(NoteContentTest, SearchInReadsRecognisedAttachmentTextOncePerFile) {
  add("I6", "# Scan\n![](photo.png) text\n![](photo.png)\n![](other.png) receipt");
  for (const auto& [id, name, state, ocr] :
       std::vector<std::tuple<const char*, const char*, const char*, const char*>>{
           {"a1", "photo.png", "done", "Total receipt 12"},
           {"a2", "other.png", "pending", "receipt hidden"}}) {
    // The note's links already gave the files their rows; recognition fills them in.
    sql("INSERT INTO attachment (id, noteId, filename, filenameKey, createdAt, updatedAt, "
        "ocrState, "
        "ocrText) VALUES (?, 'I6', ?, ?, '2026-01-01 00:00:00.000', '2026-01-01 00:00:00.000', ?, "
        "?) ON CONFLICT (noteId, filenameKey) DO UPDATE SET ocrState = excluded.ocrState, "
        "ocrText = excluded.ocrText",
        id, name, name, state, ocr);
  }
  expectRuns({
      {{"search-in", "I6", "--string", "receipt", "--context", "4"},
       0,
       "7\tl receipt 1\t# Scan\tattachment\n57\t) receipt\t# Scan\tbody\n",
       ""},
  });
}

}  // namespace
}  // namespace kivo
