/*
 * Checks that the positions NoteParser reports for links and tags lead back to the right place in
 * the original text, despite multi-byte characters, a byte order mark or malformed bytes. Most
 * tests cut the text at the reported offsets and compare the piece, which fails if bytes and
 * scalars are mixed up.
 */
#include <gtest/gtest.h>

#include "parser/note_parser.h"

namespace kivo {
namespace {

using TagRanges = std::vector<std::pair<std::string, ByteRange>>;

TEST(NoteOccurrences, ByteOffsetsCountBytesNotScalars) {
  // "é" is two bytes and "😀" four: the link on line 1 starts 6 bytes after its two characters.
  const std::string text = "T\r\né😀![](a.png) #tag";
  const auto links = NoteParser::attachmentReferences(text);
  ASSERT_EQ(links.size(), 1u);
  // "T\r\n" takes 3 bytes, so the link is at 9; counting scalars would give 5.
  EXPECT_EQ(links[0], (NoteParser::AttachmentLink{"a.png", 3 + 6}));
  EXPECT_EQ(text.substr(links[0].offset, 4), "![](");

  const auto destinations = NoteParser::attachmentLinks(text);
  ASSERT_EQ(destinations.size(), 1u);
  EXPECT_EQ(text.substr(destinations[0].second.lower,
                        destinations[0].second.upper - destinations[0].second.lower),
            "a.png");

  const TagRanges tags = NoteParser::tagByteRanges(text);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(text.substr(tags[0].second.lower, tags[0].second.upper - tags[0].second.lower), "#tag");
}

TEST(NoteOccurrences, ByteOrderMarkShiftsEveryOffset) {
  const std::string plain = "#a\n#b";
  const std::string marked = "\xEF\xBB\xBF" + plain;
  const TagRanges withoutMark = NoteParser::tagByteRanges(plain);
  const TagRanges withMark = NoteParser::tagByteRanges(marked);
  ASSERT_EQ(withMark.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(withMark[i].second.lower, withoutMark[i].second.lower + 3);
    EXPECT_EQ(withMark[i].second.upper, withoutMark[i].second.upper + 3);
  }
  // Line starts refer to the marked text: the first line begins after the 3-byte mark, the second
  // 3 bytes later, after "#a\n".
  EXPECT_EQ(NoteParser::lineStartOffsets(marked), (std::vector<std::size_t>{3, 6}));
}

TEST(NoteOccurrences, AttachmentOccurrencesKeepEveryLink) {
  const std::string text = "T\n![](p%20q.png) and ![](p%20q.png)";
  const auto occurrences = NoteParser::attachmentOccurrences(text);
  ASSERT_EQ(occurrences.size(), 2u);
  // Unlike the byte offsets above, this range counts within its line: the first link takes 14 and
  // " and " takes 5, so the second destination starts at 19 + 4 = 23. The name is decoded.
  EXPECT_EQ(occurrences[1], (NoteParser::AttachmentOccurrence{1, {23, 32}, "p q.png"}));
  // The metadata lists a file once, however often it is linked.
  EXPECT_EQ(NoteParser::metadata(text).attachments.size(), 1u);
}

TEST(NoteOccurrences, TagOnlyLines) {
  const std::string text = "Title #x\n #a  #b \n```\n#code\n```\n#c word\n#d";
  EXPECT_EQ(NoteParser::tagOnlyLines(text), (std::vector<int>{1, 6}));
  EXPECT_TRUE(NoteParser::tagOccurrencesByLine({}).empty());
}

TEST(NoteOccurrences, IllFormedBytesStillMapIntoTheText) {
  const std::string text = "\xFF\xFE #tag\n\xC3";
  const TagRanges tags = NoteParser::tagByteRanges(text);
  ASSERT_EQ(tags.size(), 1u);
  // The offset must fit the original bytes, including the two invalid ones before the tag.
  EXPECT_EQ(text.substr(tags[0].second.lower, 4), "#tag");
}

}  // namespace
}  // namespace kivo
