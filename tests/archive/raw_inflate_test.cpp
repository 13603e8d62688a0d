#include "archive/raw_inflate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/zip_builder.h"

namespace kivo {
namespace {

std::string text(std::size_t length) {
  std::string out;
  while (out.size() < length) out += "Line " + std::to_string(out.size() % 977) + " of a note\n";
  out.resize(length);
  return out;
}

// One repeated byte at 64 KiB and one byte is the smallest input whose last output comes after
// the last input byte is taken, with the output buffer full at that moment.
TEST(RawInflateTest, EndsWhereTheStreamEndsAndSaysHowItEnded) {
  const std::string spaces(65'537, ' ');
  const std::string zeros(196'609, '\0');
  const std::string prose = text(300'000);
  struct Case {
    const char* name;
    std::string input;
    InflateEnd expected;
    std::string output;  // all of it, when the stream is whole
  };
  const std::string spacesStream = test::deflateRaw(spaces);
  const std::vector<Case> cases{
      {"spaces", spacesStream, InflateEnd::complete, spaces},
      {"zeros", test::deflateRaw(zeros), InflateEnd::complete, zeros},
      {"prose", test::deflateRaw(prose), InflateEnd::complete, prose},
      {"stored blocks", test::deflateRaw(prose, Z_NO_COMPRESSION), InflateEnd::complete, prose},
      {"bytes after the stream", spacesStream + "tail", InflateEnd::dataAfterStream, spaces},
      {"last byte cut", spacesStream.substr(0, spacesStream.size() - 1), InflateEnd::truncated, ""},
      {"nothing", "", InflateEnd::truncated, ""},
      {"invalid block type", "\xFF\xFF\xFF\xFF", InflateEnd::damaged, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t taken = 0;
    std::string out;
    const InflateEnd ending = inflateRaw(
        c.input.size(),
        [&](unsigned char* into, std::size_t length) {
          ASSERT_LE(length, 65'536u);
          ASSERT_LE(taken + length, c.input.size());
          c.input.copy(reinterpret_cast<char*>(into), length, taken);
          taken += length;
        },
        [&](std::string_view piece) {
          EXPECT_LE(piece.size(), 65'536u);
          out += piece;
        });
    EXPECT_EQ(ending, c.expected);
    if (!c.output.empty()) {
      EXPECT_TRUE(out == c.output) << out.size() << " bytes";
    }
    if (c.expected == InflateEnd::complete) {
      EXPECT_EQ(taken, c.input.size());
    }
  }
}

}  // namespace
}  // namespace kivo
