// The strict reader: which archives pass, and the one error each kind of fault gives.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "importing/archive_test_support.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

using test::ArchiveFixture;
using test::ZipItem;
using test::ZipLayout;
using Kind = SafeZipError::Kind;

// Built from no items, this is the smallest archive the reader accepts. Its bytes also serve below
// as a comment that carries a second end record.
std::string endRecordOnly() { return test::zipArchive({}); }

TEST(SafeZipDirectoryTest, AcceptsPlainArchivesAndReportsEntriesInArchiveOrder) {
  ArchiveFixture fx;
  // 70,000 bytes is more than a 16-bit field can hold, and the reported size must be this
  // uncompressed count.
  const std::string body(70'000, 'x');
  fx.write({
      {.name = "notes/b.md", .data = body},
      {.name = "notes/", .data = ""},
      {.name = "a.txt", .data = "stored", .method = 0},
      {.name = "empty", .data = "", .method = 0},
      {.name = "desc16.md", .data = "signed", .flags = 0x0800, .descriptor = true},
      {.name = "desc12.md", .data = "bare", .descriptor = true, .descriptorSignature = false},
      {.name = "descLocal.md", .data = "local", .descriptor = true, .descriptorLocalValues = true},
      {.name = "dos.txt", .data = "dos", .creator = 0, .external = 0x20},
  });
  const auto entries = fx.read();
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.path);
  // The folder "notes/" is listed after a file inside it and keeps that place. Its path loses the
  // trailing slash, while nameBytes, checked below, keeps the raw name.
  EXPECT_EQ(paths, (std::vector<std::string>{"notes/b.md", "notes", "a.txt", "empty", "desc16.md",
                                             "desc12.md", "descLocal.md", "dos.txt"}));
  EXPECT_EQ(entries[0].components, (std::vector<std::string>{"notes", "b.md"}));
  EXPECT_EQ(entries[0].size, body.size());
  // The first entry starts at offset 0, so its data begins after the 30 fixed bytes of the local
  // header and the 10 bytes of "notes/b.md".
  EXPECT_EQ(entries[0].dataStart, 30u + 10u);
  // Entries must touch: where one ends, the local header of the next begins.
  EXPECT_EQ(entries[1].end, entries[2].localOffset);
  EXPECT_TRUE(entries[1].isDirectory);
  EXPECT_EQ(std::string(entries[1].nameBytes.begin(), entries[1].nameBytes.end()), "notes/");
  // The item asks for 0x0800 and its descriptor adds 0x0008, which makes 0x0808.
  EXPECT_EQ(entries[4].flags, 0x0808);
  // An entry's end includes its data descriptor. A signature, the checksum and two sizes at 4
  // bytes each make 16; the next entry leaves the signature out, hence 12.
  EXPECT_EQ(entries[4].end - entries[4].dataStart, entries[4].compressedSize + 16);
  EXPECT_EQ(entries[5].end - entries[5].dataStart, entries[5].compressedSize + 12);

  // An archive without entries is valid and reads as an empty list, not as an error.
  fx.write(endRecordOnly());
  EXPECT_TRUE(fx.read().empty());
}

// The bytes function runs only when the loop reaches its case, so filling the table builds none of
// the faulty archives.
struct FaultCase {
  const char* label;
  std::function<std::string()> bytes;
  SafeZipError expected;
};

// Puts a sound entry ahead of the item under test, so that item sits at a non-zero offset and the
// directory holds two records. The totalEntries cases rely on this: 3 is one too many and 1 is one
// too few.
std::string withItem(ZipItem item, ZipLayout layout = {}) {
  return test::zipArchive({{.name = "first.md", .data = "first"}, std::move(item)}, layout);
}

TEST(SafeZipDirectoryTest, RefusesEachStructuralFaultWithItsError) {
  // Must be declared before the table, because one lambda holds it by reference and runs later, in
  // the loop.
  const std::string endRecord = endRecordOnly();
  // Some cases settle which error wins. Flags 0x0011 combine encryption (0x0001) with the
  // unsupported 0x0010, and encryption is reported. Flags 0x8806 report only 0x8000, so the bits
  // in 0x0806 are accepted. 21 bytes is one short of the 22 an end record needs. Counting 1 record
  // where 2 are stored leaves the second between the counted directory and the end record, which
  // gives the same error as a 4-byte gap.
  const std::vector<FaultCase> cases = {
      {"21 bytes", [] { return std::string(21, '\0'); }, SafeZipError(Kind::notAZip)},
      {"no end record", [] { return std::string(200, 'z'); }, SafeZipError(Kind::notAZip)},
      {"a stray byte after the end record", [&] { return withItem({.name = "b"}) + "!"; },
       SafeZipError(Kind::notAZip)},
      {"the signature inside the comment",
       [] { return withItem({.name = "b"}, {.comment = "see PK\x05\x06 here"}); },
       SafeZipError(Kind::multipleEndRecords)},
      {"two end records reaching the end",
       [&] { return withItem({.name = "b"}, {.comment = endRecord}); },
       SafeZipError(Kind::multipleEndRecords)},
      {"a directory ending 4 bytes early",
       [] { return withItem({.name = "b"}, {.beforeEnd = "gap!"}); },
       SafeZipError(Kind::directoryNotAtEnd)},
      {"a ZIP64 locator before the end record",
       [] { return withItem({.name = "b"}, {.beforeEnd = "PK\x06\x07" + std::string(16, '\0')}); },
       SafeZipError(Kind::zip64)},
      {"more records counted than stored",
       [] { return withItem({.name = "b"}, {.totalEntries = 3}); },
       SafeZipError::damaged("the central directory is damaged")},
      {"fewer records counted than stored",
       [] { return withItem({.name = "b"}, {.totalEntries = 1}); },
       SafeZipError(Kind::directoryNotAtEnd)},
      {"a self-extracting stub",
       [] { return test::zipArchive({{.name = "a", .data = "x"}}, {.prefix = "MZ stub"}); },
       SafeZipError(Kind::layoutMismatch)},
      {"one byte between two entries",
       [] {
         // The "?" after the data of "a" pushes the local header of "b" one byte past the end of
         // "a". Such a gap gives the same error as the 7-byte stub in front of the first entry.
         return test::zipArchive({{.name = "a", .data = "x", .after = "?"}, {.name = "b"}});
       },
       SafeZipError(Kind::layoutMismatch)},
      {"encryption", [] { return withItem({.name = "b", .flags = 0x0001}); },
       SafeZipError(Kind::encrypted)},
      {"encryption with another unsupported flag",
       [] { return withItem({.name = "b", .flags = 0x0011}); }, SafeZipError(Kind::encrypted)},
      {"a masked directory", [] { return withItem({.name = "b", .flags = 0x2000}); },
       SafeZipError(Kind::encrypted)},
      {"an unsupported flag", [] { return withItem({.name = "b", .flags = 0x0010}); },
       SafeZipError::unsupportedFlags(0x10)},
      {"only the unsupported flag bits are carried",
       [] { return withItem({.name = "b", .flags = 0x8806}); },
       SafeZipError::unsupportedFlags(0x8000)},
      {"method 12", [] { return withItem({.name = "b", .method = 12, .payload = "x"}); },
       SafeZipError::unsupportedMethod(12)},
      {"creator system 6", [] { return withItem({.name = "b", .creator = 6}); },
       SafeZipError::unsupportedCreator(6)},
      {"a stored entry whose sizes differ",
       [] {
         // Stored data is not compressed, so both sizes must agree. Here the data has 12 bytes,
         // but the payload placed in the archive has 10.
         return withItem(
             {.name = "b", .data = "twelve bytes", .method = 0, .payload = "ten bytes!"});
       },
       SafeZipError(Kind::sizeMismatch)},
      {"a short extra field", [] { return withItem({.name = "b", .extra = "\x09\x00"}); },
       SafeZipError::damaged("an extra field is damaged")},
      {"an extra item running past its block",
       [] { return withItem({.name = "b", .extra = std::string("\x09\x00\x08\x00xy", 6)}); },
       SafeZipError::damaged("an extra field is damaged")},
      {"a ZIP64 extra item",
       [] { return withItem({.name = "b", .extra = std::string("\x01\x00\x00\x00", 4)}); },
       SafeZipError(Kind::zip64)},
      {"a folder holding data", [] { return withItem({.name = "d/", .payload = "x"}); },
       SafeZipError::damaged("a folder entry holds data")},
      {"another name in the local header", [] { return withItem({.name = "b", .localName = "c"}); },
       SafeZipError::localHeaderMismatch("name")},
      {"other flags in the local header",
       [] { return withItem({.name = "b", .localFlags = 0x0800}); },
       SafeZipError::localHeaderMismatch("flags")},
      {"a descriptor that disagrees",
       [] { return withItem({.name = "b", .data = "x", .descriptor = true, .descriptorCrc = 7}); },
       SafeZipError(Kind::dataDescriptorMismatch)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ArchiveFixture fx;
    fx.write(c.bytes());
    const auto error = test::errorOf<SafeZipError>([&] { fx.read(); });
    // Ends the whole test if nothing was thrown, so later cases do not run. Without it the next
    // line would dereference an empty result.
    ASSERT_TRUE(error);
    // Equality covers the detail an error carries, such as the flags or the damage text, and not
    // just its kind.
    EXPECT_EQ(*error, c.expected) << error->what();
  }
}

TEST(SafeZipDirectoryTest, RefusesUnsafeNamesWithTheirReason) {
  // The longest single part that is accepted. One more byte is "too long", even though the whole
  // path stays short.
  const std::string part255(255, 'p');
  // The name is a std::string so that it can hold a zero byte: the length 7 keeps "nul", the zero
  // and ".md" together.
  struct NameCase {
    std::string name;
    const char* reason;  // nullptr: accepted
  };
  // The reason depends on the first rule that matters, not on the look of the name. C2 85 is valid
  // UTF-8 for U+0085, so it counts as a control character and not as bad encoding. A single "."
  // part shares the reason "..". "1:x" passes because a digit is no drive letter.
  const std::vector<NameCase> cases = {
      {"", "empty"},
      {std::string(1'025, 'n'), "too long"},
      {"bad\xFF.md", "not UTF-8"},
      {std::string("nul\0.md", 7), "control character"},
      {"tab\t.md", "control character"},
      {"c1\xC2\x85.md", "control character"},
      {"a\\b", "backslash"},
      {"\\/x", "backslash"},
      {"/abs/x", "absolute"},
      {"a//b", "empty part"},
      {"../evil.md", ".."},
      {"a/../b", ".."},
      {"a/./b", ".."},
      {"C:x", "drive letter"},
      {"z:/x", "drive letter"},
      {"dir/" + part255, nullptr},
      {"dir/" + part255 + "q", "too long"},
      {"1:x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveFixture fx;
    fx.write({{.name = c.name, .data = "x"}});
    if (c.reason == nullptr) {
      EXPECT_EQ(fx.read().size(), 1u);
      continue;
    }
    const auto error = test::errorOf<SafeZipError>([&] { fx.read(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, SafeZipError::unsafePath(c.reason));
    // The std::string on the right makes this compare the text; two plain char pointers would be
    // compared by address.
    EXPECT_EQ(error->what(), "an entry path is unsafe (" + std::string(c.reason) + ")");
  }
}

TEST(SafeZipDirectoryTest, BoundsExtractedPathsByTheDestinationsLength) {
  ArchiveFixture fx;
  // Each part has 200 bytes, within the 255 allowed, so only the joined length can matter. The
  // name has 401 bytes: under "/tmp/x" with a separator that makes 408, under the 631-byte folder
  // 1,033.
  const std::string name = std::string(200, 'a') + "/" + std::string(200, 'b');
  fx.write({{.name = name, .data = "x"}});
  // The test calls readDirectory itself because it must choose the destination. It owns this
  // descriptor, uses it for both reads and closes it.
  const int fd = ::open(fx.archive().c_str(), O_RDONLY | O_CLOEXEC);
  const auto size = std::filesystem::file_size(fx.archive());
  const std::filesystem::path shortDest = "/tmp/x";
  const std::filesystem::path longDest = "/" + std::string(630, 'd');
  EXPECT_EQ(SafeZip::readDirectory(fd, size, shortDest, SafeZip::Limits::imports).size(), 1u);
  const auto error = test::errorOf<SafeZipError>(
      [&] { SafeZip::readDirectory(fd, size, longDest, SafeZip::Limits::imports); });
  ::close(fd);
  // Comes after the close, since a failing ASSERT leaves the test at once and would otherwise leak
  // the descriptor.
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, SafeZipError::unsafePath("too long"));
}

TEST(SafeZipDirectoryTest, RefusesNamesThatCollideOnceCaseAndNormalizationAreIgnored) {
  struct CollisionCase {
    const char* label;
    std::vector<std::string> names;
    // Empty means that the names may stand together in one archive.
    std::optional<SafeZipError> expected;
  };
  // C3 A9 is a composed letter, and "e" with CC 81 is the same letter in two code points, so these
  // names collide. Parent folders take part as well: "a/b" implies a folder "a", which clashes
  // with a file "a". Names that match byte for byte get duplicateName instead.
  const std::vector<CollisionCase> cases = {
      {"letter case", {"readme.md", "README.md"}, SafeZipError(Kind::nameCollision)},
      {"composition", {"caf\xC3\xA9.md", "cafe\xCC\x81.md"}, SafeZipError(Kind::nameCollision)},
      {"a file and a folder", {"a", "a/b"}, SafeZipError(Kind::nameCollision)},
      {"a folder and a file", {"a/b", "a"}, SafeZipError(Kind::nameCollision)},
      {"a folder spelled two ways", {"Docs/x", "docs/y"}, SafeZipError(Kind::nameCollision)},
      {"a folder listed twice by spelling", {"d/", "D/"}, SafeZipError(Kind::nameCollision)},
      {"the same raw name", {"x.md", "x.md"}, SafeZipError(Kind::duplicateName)},
      {"an implied folder listed later", {"a/b", "a/"}, std::nullopt},
      {"a listed folder used later", {"a/", "a/b", "a/c/d"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ArchiveFixture fx;
    std::vector<ZipItem> items;
    // Folder names get no data, because a folder entry holding data is an error of its own.
    // Calling back() needs a non-empty name, which the table provides.
    for (const auto& n : c.names) items.push_back({.name = n, .data = n.back() == '/' ? "" : "x"});
    fx.write(items);
    if (!c.expected) {
      // Only listed entries are returned: "a/", "a/b" and "a/c/d" give 3, although "a/c" is
      // implied too.
      EXPECT_EQ(fx.read().size(), c.names.size());
      continue;
    }
    const auto error = test::errorOf<SafeZipError>([&] { fx.read(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, *c.expected);
  }
}

TEST(SafeZipDirectoryTest, EnforcesCountDepthAndSizeLimits) {
  ArchiveFixture fx;
  // A copy with three limits tightened, so that tiny archives reach them; the others stay as they
  // are for imports.
  SafeZip::Limits small = SafeZip::Limits::imports;
  small.maxFolders = 2;
  small.maxDepth = 3;
  small.maxEntryBytes = 100;

  // Sits exactly on two limits and passes: three parts, and two implied folders, "a" and "a/b".
  fx.write({{.name = "a/b/c", .data = "x"}});
  EXPECT_EQ(fx.read(small).size(), 1u);
  // Four parts also imply three folders, one above maxFolders, yet the depth error is the one
  // reported.
  fx.write({{.name = "a/b/c/d", .data = "x"}});
  auto error = test::errorOf<SafeZipError>([&] { fx.read(small); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, SafeZipError::tooDeep(3));
  EXPECT_STREQ(error->what(), "an entry path has more than 3 parts");

  // Implied and listed folders count together: "a", "a/b" and "c" make 3 against a limit of 2.
  fx.write({{.name = "a/b/f", .data = "x"}, {.name = "c/", .data = ""}});
  error = test::errorOf<SafeZipError>([&] { fx.read(small); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, SafeZipError::tooManyFolders(2));

  fx.write({{.name = "big", .data = std::string(101, 'b')}});
  error = test::errorOf<SafeZipError>([&] { fx.read(small); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, SafeZipError::entryTooLarge(100));
  EXPECT_STREQ(error->what(), "an entry is larger than 100 bytes");
}

TEST(SafeZipDirectoryTest, ErrorTextsAndEquality) {
  // The unit changes at 1,048,576 bytes; one byte less is still written out in bytes.
  EXPECT_EQ(SafeZipError::sizeText(1'048'575), "1048575 bytes");
  EXPECT_EQ(SafeZipError::sizeText(1'048'576), "1 MB");
  EXPECT_STREQ(SafeZipError::entryTooLarge(SafeZip::Limits::bulkImports.maxEntryBytes).what(),
               "an entry is larger than 4095 MB");
  EXPECT_STREQ(SafeZipError::totalTooLarge(SafeZip::Limits::bulkImports.maxTotalBytes).what(),
               "the archive expands to more than 20480 MB");
  EXPECT_STREQ(SafeZipError::unsupportedFlags(0xD7B0).what(),
               "the archive uses unsupported options (flags 0xd7b0)");
  EXPECT_STREQ(SafeZipError::writeFailed(28).what(),
               "the archive could not be extracted (errno 28)");
  // A failed cleanup keeps the error that came first: its text leads the message, and two cleanup
  // errors are equal only if the errors inside them are.
  const auto cleanup = SafeZipError::cleanupFailed(SafeZipError(Kind::crcMismatch));
  EXPECT_STREQ(cleanup.what(),
               "an entry's data does not match its checksum; its partly extracted files could "
               "not all be removed");
  EXPECT_EQ(cleanup, SafeZipError::cleanupFailed(SafeZipError(Kind::crcMismatch)));
  EXPECT_NE(cleanup, SafeZipError::cleanupFailed(SafeZipError(Kind::sizeMismatch)));
  EXPECT_NE(SafeZipError::damaged("a"), SafeZipError::damaged("b"));
  // Both carry the number 3, so the kind alone must tell them apart.
  EXPECT_NE(SafeZipError::tooDeep(3), SafeZipError::tooManyFolders(3));
}

}  // namespace
}  // namespace kivo
