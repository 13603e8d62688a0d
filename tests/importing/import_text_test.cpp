/*
 * Checks the text and value steps around a file import without opening a store or a file. They
 * cover decoding bytes, adding a title and tags, wording errors, marking conflict copies and
 * reading the dates and booleans of a bundle. The tests share no state and need no order; each
 * runs a table of inputs through one function or a closely related pair.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "attachments/attachment_files.h"
#include "db/database_error.h"
#include "db/store_error.h"
#include "importing/file_importer.h"
#include "importing/import_failure_text.h"
#include "importing/safe_zip_error.h"

namespace kivo::test {
namespace {

using namespace std::chrono;

TEST(FileImportTextTest, DecodeTextPicksTheEncodingAndFlagsTheFallback) {
  struct Case {
    std::string bytes;
    std::string text;
    bool fallback;
  };
  // A byte order mark is tried first, then UTF-8, then Windows-1252, then Latin-1; the last two
  // set the flag. Literals are split where a letter such as c would be read as part of the hex
  // escape before it, and lengths are given where the bytes contain zeros. In the surrogate case
  // the little-endian units are D83D and DE00, which together make U+1F600. When UTF-8 fails after
  // its mark, the mark itself is decoded as text too.
  const Case cases[] = {
      {"plain", "plain", false},
      {"\xEF\xBB\xBF"
       "caf\xC3\xA9",
       "caf\xC3\xA9", false},            // the mark is dropped
      {"caf\xE9", "caf\xC3\xA9", true},  // Latin-1 byte
      {"\x93quoted\x94 \x80", "\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x82\xAC", true},  // 1252 only
      {"a\x81"
       "b\xE9",
       "a\xC2\x81"
       "b\xC3\xA9",
       true},  // undefined in 1252: Latin-1 decides
      {std::string("\xFF\xFE"
                   "h\0i\0",
                   6),
       "hi", false},
      {std::string("\xFE\xFF\0h\0i", 6), "hi", false},
      {std::string("\xFF\xFE"
                   "=\xD8\0\xDE",
                   6),
       "\xF0\x9F\x98\x80", false},                                     // surrogate pair
      {"\xEF\xBB\xBF\xFF", "\xC3\xAF\xC2\xBB\xC2\xBF\xC3\xBF", true},  // bad UTF-8 after the mark
  };
  for (const Case& c : cases) {
    const FileImporter::DecodedText decoded = FileImporter::decodeText(c.bytes);
    EXPECT_EQ(decoded.text, c.text) << c.bytes;
    EXPECT_EQ(decoded.usedFallback, c.fallback) << c.bytes;
  }
}

TEST(FileImportTextTest, BrokenUtf16IsUndecodableAndNotRetried) {
  // A UTF-16 mark settles the encoding, so a failure must not fall back to a single-byte one,
  // which would accept nearly any bytes and import garbage. The first input has a high surrogate
  // followed by a plain letter, the second has one byte left after the mark, half a unit.
  for (const std::string& bytes : {std::string("\xFE\xFF\xD8\x00\x00"
                                               "a",
                                               6),  // lone surrogate
                                   std::string("\xFF\xFE"
                                               "a",
                                               3)}) {  // odd length
    try {
      FileImporter::decodeText(bytes);
      // Reached when decoding returns normally; without it the test would pass with no error
      // thrown.
      ADD_FAILURE() << "decoded";
    } catch (const FileImportError& error) {
      EXPECT_EQ(error.kind(), FileImportError::Kind::undecodable);
      EXPECT_STREQ(error.what(), "text could not be decoded");
    }
  }
}

TEST(FileImportTextTest, AddTitleHeadingEnsuresTheHeadingAfterFrontMatter) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A heading of any level counts if its whole text is the title, spaces aside, so "# Plans" does
  // not stand in for "Plan". The new heading goes below front matter, which is recognised only at
  // the very start of the text, and a missing line break after the closing dashes is added first.
  const Case cases[] = {
      {"# Plan\nbody", "# Plan\nbody"},
      {"  ## Plan  \nbody", "  ## Plan  \nbody"},
      {"Plan", "Plan"},  // a first line that is the title already counts
      {"body", "# Plan\n\nbody"},
      {"", "# Plan\n\n"},
      {"---\ntags: a\n---\nbody", "---\ntags: a\n---\n# Plan\n\nbody"},
      {"---\ntags: a\n---", "---\ntags: a\n---\n# Plan\n"},
      {"# Plans\nbody", "# Plan\n\n# Plans\nbody"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileImporter::addTitleHeading("Plan", c.text), c.expected);
}

TEST(FileImportTextTest, FrontMatterTagsReadInlineListsAndBlockLists) {
  struct Case {
    std::string text;
    std::string expected;  // the text after appendFrontMatterTags
  };
  // Tags are appended after the body with one blank line between, and the front matter stays
  // untouched. Duplicates are dropped without regard to case and the first spelling wins, so
  // "Work, work, WORK" gives #Work. A tag with a space needs a closing mark, as in "#two words#".
  // The key itself is case-sensitive, and tags that are empty without their marks and quotes add
  // nothing.
  const Case cases[] = {
      {"---\ntags: [work, 'two words', #work]\n---\nbody\n\n",
       "---\ntags: [work, 'two words', #work]\n---\nbody\n\n#work #two words#"},
      {"---\ntags:\n  - a\n\n  - \"b\"\ntitle: x\n---\nbody",
       "---\ntags:\n  - a\n\n  - \"b\"\ntitle: x\n---\nbody\n\n#a #b"},
      {"---\ntag: Work, work, WORK\n---\n", "---\ntag: Work, work, WORK\n---\n\n#Work"},
      {"---\nTags: x\n---\nbody", "---\nTags: x\n---\nbody"},
      {"tags: x\nbody", "tags: x\nbody"},  // no front matter
      {"---\ntags: ##, ''\n---\nbody", "---\ntags: ##, ''\n---\nbody"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileImporter::appendFrontMatterTags(c.text), c.expected);
}

TEST(FileImportTextTest, ErrorMessagesNameTheFailure) {
  struct Case {
    std::function<void()> raise;
    std::string message;
  };
  // The SQLite code 2067 is an extended one: 8 × 256 + 19, so its low byte gives the primary code
  // 19 shown in the message. System errors are reduced to their number, and an exception of no
  // known kind to its type name, without its own text.
  const Case cases[] = {
      {[] { throw FileImportError::notOneBundle(0); }, "archive refused: no TextBundle found"},
      {[] { throw FileImportError::notOneBundle(2); },
       "archive refused: expected exactly one TextBundle, found 2 notes"},
      {[] { throw FileImportError::noTextFile(); },
       "TextBundle has no text file (text.md, text.markdown or text.txt)"},
      {[] { throw SafeZipError::unsafePath(".."); },
       "archive refused: an entry path is unsafe (..)"},
      {[] { throw AttachmentFiles::FileError::duplicateFilename("a.png"); },
       "duplicate attachment filename 'a.png'"},
      {[] { throw StoreError::revisionConflict(3); }, "store error: revisionConflict(current: 3)"},
      {[] { throw StoreError::externalRefTombstoned("bear", "X1"); },
       "store error: externalRefTombstoned(source: \"bear\", externalId: \"X1\")"},
      {[] { throw StoreError::reservedTagName("untagged"); },
       "store error: reservedTagName(\"untagged\")"},
      {[] { throw DatabaseError(2067, "UNIQUE constraint failed: note.id", "INSERT"); },
       "database error 19 (constraint failed): UNIQUE constraint failed: note.id"},
      {[] { throw std::system_error(13, std::generic_category()); }, "file error 13"},
      {[] {
         // This type derives from std::system_error, so it must give the same form of message,
         // without the path or text it carries.
         throw std::filesystem::filesystem_error("x", std::error_code(2, std::generic_category()));
       },
       "file error 2"},
      {[] { throw std::out_of_range("x"); }, "std::out_of_range"},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& error) {
      // The error arrives as a plain std::exception, so the message has to be chosen by its
      // dynamic type.
      EXPECT_EQ(FileImporter::errorMessage(error), c.message);
    }
  }
}

TEST(FileImportTextTest, ConflictCopyTextMarksTheTitleLine) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The mark goes in brackets at the end of the first line after any front matter. If that line is
  // blank or opens a code fence, the mark gets a line of its own above it, since text added to a
  // fence line would change the fence. All line endings come out as a single line feed.
  const Case cases[] = {
      {"", "Bear conflict 2024-03-05"},
      {"# Title\nbody", "# Title (Bear conflict 2024-03-05)\nbody"},
      {"---\nk: v\n---\n# Title", "---\nk: v\n---\n# Title (Bear conflict 2024-03-05)"},
      {"---\nk: v\n---", "---\nk: v\n---\nBear conflict 2024-03-05"},
      {"```\ncode\n```", "Bear conflict 2024-03-05\n```\ncode\n```"},
      {"\nsecond", "Bear conflict 2024-03-05\n\nsecond"},
      {"a\r\nb\rc", "a (Bear conflict 2024-03-05)\nb\nc"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(conflictCopyText(c.text, "2024-03-05", "Bear conflict"), c.expected);
}

TEST(FileImportTextTest, ConflictDateStampUsesTheCalendarDayOfTheZone) {
  // 2024-03-05 03:00 UTC is still the 4th in New York.
  const Timestamp early = Timestamp(seconds(1'709'607'600));
  // New York is five hours behind UTC on that date, so there it is 22:00 on the day before.
  EXPECT_EQ(conflictDateStamp(early, "UTC"), "2024-03-05");
  EXPECT_EQ(conflictDateStamp(early, "America/New_York"), "2024-03-04");
  EXPECT_EQ(conflictDateStamp(Timestamp(seconds(0)), "Asia/Tokyo"), "1970-01-01");
}

TEST(BundleInfoTest, ParseDateAndParseBoolReadEveryForm) {
  using nlohmann::json;
  // This is 2001-01-01 00:00 UTC, from which bare numbers are counted in seconds.
  const Timestamp reference = Timestamp(seconds(978'307'200));
  struct DateCase {
    json value;
    std::optional<Timestamp> expected;
  };
  // A number may also come as a string, but without surrounding spaces. A full date needs a time
  // and a zone: 09:09:10+01:00 is the same instant as 08:09:10Z. Values out of range give nothing
  // instead of overflowing, and a boolean is not read as 0 or 1.
  const DateCase dates[] = {
      {0, reference},
      {1.5, reference + milliseconds(1500)},
      {"60", reference + seconds(60)},
      {"2024-03-05T08:09:10Z", Timestamp(seconds(1'709'626'150))},
      {"2024-03-05T08:09:10.250Z", Timestamp(seconds(1'709'626'150) + milliseconds(250))},
      {"2024-03-05T09:09:10+01:00", Timestamp(seconds(1'709'626'150))},
      {" 60", std::nullopt},
      {"2024-03-05", std::nullopt},
      {"nan", std::nullopt},
      {1e300, std::nullopt},
      {"1e10", std::nullopt},  // beyond what a timestamp holds
      {"9999-12-31T23:59:59Z", std::nullopt},
      {true, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const DateCase& c : dates) EXPECT_EQ(BundleInfo::parseDate(&c.value), c.expected) << c.value;
  // A null pointer means that the key is absent.
  EXPECT_EQ(BundleInfo::parseDate(nullptr), std::nullopt);

  struct BoolCase {
    json value;
    std::optional<bool> expected;
  };
  // Any number other than zero is true. Unknown words and other types give no value rather than
  // false, so the caller can tell unreadable from off.
  const BoolCase bools[] = {{true, true},
                            {false, false},
                            {2, true},
                            {0, false},
                            {"YES", true},
                            {"no", false},
                            {"1", true},
                            {"0", false},
                            {"maybe", std::nullopt},
                            {json::object(), std::nullopt}};
  for (const BoolCase& c : bools) EXPECT_EQ(BundleInfo::parseBool(&c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace kivo::test
