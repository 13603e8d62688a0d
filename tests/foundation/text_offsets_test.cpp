/*
 * Checks conversion between offsets in UTF-16 units and offsets in UTF-8 bytes, in both
 * directions, along with the offsets that must be refused. An offset is valid at the start, at the
 * end and between scalars. The two helpers turn a thrown TextOffsetError into its kind, so that
 * refusals can be compared like ordinary values.
 */
#include "foundation/text_offsets.h"

#include <gtest/gtest.h>

#include <optional>

using namespace kivo;

namespace {

const std::string kEmoji = "\xF0\x9F\x98\x80";  // two UTF-16 units, four bytes

// The converted value is dropped; nullopt means that the conversion succeeded.
std::optional<TextOffsetError::Kind> utf8Failure(std::int64_t offset, std::string_view text) {
  try {
    TextOffsets::utf8Offset(offset, text);
  } catch (const TextOffsetError& e) {
    return e.kind();
  }
  return std::nullopt;
}

std::optional<TextOffsetError::Kind> utf16Failure(std::int64_t offset, std::string_view text) {
  try {
    TextOffsets::utf16Offset(offset, text);
  } catch (const TextOffsetError& e) {
    return e.kind();
  }
  return std::nullopt;
}

}  // namespace

TEST(TextOffsets, ConvertsBothWays) {
  // a (1 byte, 1 unit), é (2, 1), € (3, 1), emoji (4, 2), b (1, 1)
  const std::string text = "a\xC3\xA9\xE2\x82\xAC" + kEmoji + "b";
  struct Case {
    std::int64_t utf16;
    std::int64_t utf8;
  } cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 6}, {5, 10}, {6, 11}};
  // Offset 5 in UTF-16 is 1 + 1 + 1 + 2 units and matches 1 + 2 + 3 + 4 = 10 bytes. Unit 4 is not
  // in the table because it falls inside the emoji.
  for (const auto& c : cases) {
    EXPECT_EQ(TextOffsets::utf8Offset(c.utf16, text), c.utf8) << c.utf16;
    EXPECT_EQ(TextOffsets::utf16Offset(c.utf8, text), c.utf16) << c.utf8;
    EXPECT_TRUE(TextOffsets::isScalarBoundary(c.utf16, text)) << c.utf16;
  }
  // Long ASCII runs take the fast path; the emoji after them must still count as two units.
  const std::string longText = std::string(37, 'x') + kEmoji + std::string(20, 'y');
  // The 37 letters and the emoji make 39 units but 41 bytes; the whole text has 59 units in 61
  // bytes.
  EXPECT_EQ(TextOffsets::utf8Offset(39, longText), 41);
  EXPECT_EQ(TextOffsets::utf16Offset(longText.size(), longText), 59);
}

TEST(TextOffsets, RefusesOffsetsOutsideOrInsideAScalar) {
  using Kind = TextOffsetError::Kind;
  EXPECT_EQ(utf8Failure(1, kEmoji + "a"), Kind::splitsScalar);
  EXPECT_EQ(TextOffsets::utf8Offset(2, kEmoji + "a"), 4);
  EXPECT_EQ(utf8Failure(-1, "ab"), Kind::outOfBounds);
  EXPECT_EQ(utf8Failure(3, "ab"), Kind::outOfBounds);
  // Bounds are measured in the unit of the given offset: the emoji has four bytes but only two
  // UTF-16 units, so 3 is outside, not inside.
  EXPECT_EQ(utf8Failure(3, kEmoji), Kind::outOfBounds);

  EXPECT_EQ(utf16Failure(1, "\xC3\xA9x"), Kind::splitsScalar);
  for (std::int64_t inside : {1, 2, 3}) EXPECT_EQ(utf16Failure(inside, kEmoji), Kind::splitsScalar);
  EXPECT_EQ(utf16Failure(-1, "ab"), Kind::outOfBounds);
  EXPECT_EQ(utf16Failure(3, "ab"), Kind::outOfBounds);

  EXPECT_FALSE(TextOffsets::isScalarBoundary(1, kEmoji));
  // Here an offset out of range simply gives false, where the conversions throw.
  EXPECT_FALSE(TextOffsets::isScalarBoundary(-1, ""));
  EXPECT_FALSE(TextOffsets::isScalarBoundary(3, "ab"));
  EXPECT_TRUE(TextOffsets::isScalarBoundary(0, ""));
  EXPECT_TRUE(TextOffsets::isScalarBoundary(2, kEmoji));
}

TEST(TextOffsets, IllFormedBytesCountAsOneReplacementCharacter) {
  // A truncated three-byte sequence: two bytes that become one U+FFFD, then "z".
  const std::string text = "\xE2\x82z";
  EXPECT_EQ(TextOffsets::utf16Offset(3, text), 2);
  // Unit 1 follows the replacement character, which stands for both ill-formed bytes, so it maps
  // to byte 2; byte 1 lies inside that run and is refused below.
  EXPECT_EQ(TextOffsets::utf8Offset(1, text), 2);
  EXPECT_EQ(utf16Failure(1, text), TextOffsetError::Kind::splitsScalar);
}
