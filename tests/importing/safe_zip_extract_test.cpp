// Extraction: what lands on disk, and that a refused or failed archive leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "importing/archive_test_support.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::ArchiveFixture;
using test::treeSnapshot;
using test::ZipItem;
using Kind = SafeZipError::Kind;

// Gives the same text for the same length and seed, with enough variety that it does not deflate
// to almost nothing as a repeated character would. The unsigned state wraps on overflow, which is
// well defined. Seed 1 first gives the state 1,103,527,590: shifted by 16 it is 16,838, and modulo
// 26 that is 16, so the first letter is "q".
std::string pseudoRandomText(std::size_t length, unsigned seed) {
  std::string out;
  out.reserve(length);
  unsigned state = seed;
  while (out.size() < length) {
    state = state * 1103515245u + 12345u;
    out.push_back(static_cast<char>('a' + (state >> 16) % 26));
    if ((state >> 8) % 7 == 0) out.push_back(' ');
  }
  // A round can add a letter and a space, so the text may end up one character too long; this cuts
  // it back.
  out.resize(length);
  return out;
}

// Runs an extraction that is expected to fail and returns its error.
SafeZipError extractError(const ArchiveFixture& fx, const fs::path& destination,
                          const SafeZip::Progress& progress = {},
                          const SafeZip::Limits& limits = SafeZip::Limits::imports) {
  auto error = test::errorOf<SafeZipError>(
      [&] { SafeZip::extract(fx.archive(), destination, limits, progress); });
  // If nothing was thrown, cannotOpen stands in, so a comparison with another kind fails instead
  // of reading an empty result. For the same reason this helper cannot prove a real cannotOpen.
  return error.value_or(SafeZipError(Kind::cannotOpen));
}

TEST(SafeZipExtractTest, ExtractsEveryEntryIntoANewPrivateFolder) {
  ArchiveFixture fx;
  // Larger than one 64 KiB chunk: 300,000 bytes make four full chunks and a rest of 37,856, so
  // progress is reported within the entry as well as at its end.
  const std::string big = pseudoRandomText(300'000, 1);
  const std::string stored = pseudoRandomText(150'000, 2);
  fx.write({
      {.name = "a/", .data = ""},
      {.name = "a/b.md", .data = big},
      {.name = "stored.bin", .data = stored, .method = 0},
      {.name = "empty.md", .data = "", .method = 0},
      {.name = "deep/er/c.md", .data = "c", .descriptor = true},
      {.name = "caf\xC3\xA9/", .data = ""},
  });
  // Neither "work" nor "missing" exists yet, so extraction has to create the parents too.
  const fs::path destination = fx.root() / "work" / "missing" / "out";
  std::vector<std::uint64_t> progress;
  const auto paths = SafeZip::extract(fx.archive(), destination, SafeZip::Limits::imports,
                                      [&](std::uint64_t n) { progress.push_back(n); });
  // Lists the six archive entries in their order. The implied folders "deep" and "deep/er" are
  // absent here but appear in the snapshot below, which therefore has eight items.
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/b.md", "stored.bin", "empty.md",
                                             "deep/er/c.md", "caf\xC3\xA9"}));
  EXPECT_EQ(treeSnapshot(destination),
            (std::map<std::string, std::string>{{"a", "<folder>"},
                                                {"a/b.md", big},
                                                {"stored.bin", stored},
                                                {"empty.md", ""},
                                                {"deep", "<folder>"},
                                                {"deep/er", "<folder>"},
                                                {"deep/er/c.md", "c"},
                                                {"caf\xC3\xA9", "<folder>"}}));
  struct stat status;
  ASSERT_EQ(::stat(destination.c_str(), &status), 0);
  // The mask drops the file type bits and leaves the permissions: access for the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // Each entry's running count, chunk by chunk: 64 KiB pieces ending at the entry's size.
  EXPECT_TRUE(std::find(progress.begin(), progress.end(), big.size()) != progress.end());
  EXPECT_TRUE(std::find(progress.begin(), progress.end(), 65'536u) != progress.end());
  // The count starts again for each entry. The last one with data is "deep/er/c.md" with 1 byte,
  // and the folder listed after it must not add another value.
  EXPECT_EQ(progress.back(), 1u);
}

TEST(SafeZipExtractTest, AnExistingEmptyFolderIsUsedInPlace) {
  ArchiveFixture fx;
  const fs::path destination = fx.root() / "out";
  fs::create_directory(destination);
  fx.write({{.name = "x.md", .data = "x"}});
  // Written with a trailing "/", as a folder's path often is.
  EXPECT_EQ(SafeZip::extract(fx.archive(), destination.string() + "/", SafeZip::Limits::imports),
            std::vector<std::string>{"x.md"});
  // Read through the path without the slash, which shows that the file landed in the folder that
  // was already there.
  EXPECT_EQ(test::bytesOf(destination / "x.md"), "x");
}

TEST(SafeZipExtractTest, AWrongChecksumRemovesWhatWasExtracted) {
  // The two runs differ in what must remain: a new destination has to vanish, while a folder that
  // existed before has to stay, empty again.
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "existing empty destination" : "new destination");
    ArchiveFixture fx;
    const fs::path destination = fx.root() / "out";
    if (existed) fs::create_directory(destination);
    // The checksum error comes at the second entry, after "good/one.md" and its implied folder
    // could already be on disk, so there is something to remove.
    fx.write({
        {.name = "good/one.md", .data = "one"},
        {.name = "bad.md", .data = "stored data", .method = 0, .crc = 0x12345678},
        {.name = "never.md", .data = "never"},
    });
    // Taken after the archive is written and the folder made, so that any later difference comes
    // from extraction.
    const auto before = treeSnapshot(fx.root());
    EXPECT_EQ(extractError(fx, destination), SafeZipError(Kind::crcMismatch));
    // This second run into the same destination also tests the first cleanup: leftovers would give
    // destinationNotEmpty instead of the checksum text.
    EXPECT_STREQ(extractError(fx, destination).what(),
                 "an entry's data does not match its checksum");
    EXPECT_EQ(treeSnapshot(fx.root()), before);
  }
}

TEST(SafeZipExtractTest, HostileNamesLeaveNothingInsideOrOutsideTheDestination) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../evil.md", ".."},    {"/abs/x", "absolute"}, {"a\\b", "backslash"},
      {"C:x", "drive letter"}, {"a//b", "empty part"},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    ArchiveFixture fx;
    // A harmless entry first: the hostile one must stop the archive before it is written.
    fx.write({{.name = "fine.md", .data = "fine"}, {.name = name, .data = "evil"}});
    // Covers the whole fixture folder and not just the destination, so a file that climbed out
    // with ".." would show up as well.
    const auto before = treeSnapshot(fx.root());
    // The parent "work" does not exist either, and the snapshot comparison below requires that it
    // is not left behind.
    const fs::path destination = fx.root() / "work" / "out";
    const auto error = extractError(fx, destination);
    EXPECT_EQ(error, SafeZipError::unsafePath(reason));
    EXPECT_EQ(error.what(), "an entry path is unsafe (" + reason + ")");
    EXPECT_FALSE(fs::exists(destination));
    // An absolute path would land outside the fixture, where the snapshot cannot see it, so it is
    // checked by itself.
    EXPECT_FALSE(fs::exists("/abs/x"));
    EXPECT_EQ(treeSnapshot(fx.root()), before);
  }
}

TEST(SafeZipExtractTest, LinksSpecialFilesAndEncryptionAreRefusedBeforeAnyWrite) {
  // Holds the wording next to the error value, because several cases share a kind and each must
  // still produce the exact text.
  struct Case {
    const char* label;
    ZipItem item;
    SafeZipError expected;
    const char* text;
  };
  // Cases without a creator place a Unix mode in the upper 16 bits of the external attributes,
  // hence the shifts. Creators 0 and 10 use the low attribute bits instead: 0x08 marks a volume
  // label, 0x10 a folder and 0x400 a reparse point. The trailing slash in a name says whether an
  // entry is a folder, and a mode or bit that disagrees makes it a special file.
  const std::vector<Case> cases = {
      {"a symbolic link mode",
       {.name = "link", .data = "/etc/passwd", .external = 0120777u << 16},
       SafeZipError(Kind::symbolicLink),
       "the archive contains a symbolic link"},
      {"a FIFO mode",
       {.name = "fifo", .data = "", .external = 0010644u << 16},
       SafeZipError(Kind::specialFile),
       "the archive contains a special file"},
      {"a device mode",
       {.name = "dev", .data = "", .external = 0020644u << 16},
       SafeZipError(Kind::specialFile),
       "the archive contains a special file"},
      {"a folder mode on a file",
       {.name = "f", .data = "x", .external = 040755u << 16},
       SafeZipError(Kind::specialFile),
       "the archive contains a special file"},
      {"a file mode on a folder",
       {.name = "d/", .data = "", .external = 0100644u << 16},
       SafeZipError(Kind::specialFile),
       "the archive contains a special file"},
      {"a reparse point",
       {.name = "r", .data = "x", .creator = 10, .external = 0x400},
       SafeZipError(Kind::symbolicLink),
       "the archive contains a symbolic link"},
      {"a volume label",
       {.name = "v", .data = "x", .creator = 0, .external = 0x08},
       SafeZipError(Kind::specialFile),
       "the archive contains a special file"},
      {"the folder bit on a file",
       {.name = "f", .data = "x", .creator = 0, .external = 0x10},
       SafeZipError(Kind::specialFile),
       "the archive contains a special file"},
      {"encryption",
       {.name = "e", .data = "x", .flags = 0x0001},
       SafeZipError(Kind::encrypted),
       "the archive is encrypted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ArchiveFixture fx;
    fx.write({{.name = "first.md", .data = "first"}, c.item});
    const fs::path destination = fx.root() / "out";
    const auto error = extractError(fx, destination);
    EXPECT_EQ(error, c.expected);
    EXPECT_STREQ(error.what(), c.text);
    // The sound first entry must not have left a destination behind either.
    EXPECT_FALSE(fs::exists(destination));
  }
}

TEST(SafeZipExtractTest, BombsAreStoppedWithinTheirLimits) {
  ArchiveFixture fx;
  // Shared by all the steps below, so each refusal must leave it absent for the next one to start
  // clean.
  const fs::path destination = fx.root() / "out";

  // 10 MiB of zeros declared as 1 KiB: refused before more than the declared size is written.
  fx.write({{.name = "bomb", .data = std::string(10 << 20, '\0'), .size = 1'024}});
  // Keeps the latest count, which is also the highest, because the archive has one entry and its
  // count only grows.
  std::uint64_t mostWritten = 0;
  EXPECT_EQ(extractError(fx, destination, [&](std::uint64_t n) { mostWritten = n; }),
            SafeZipError(Kind::sizeMismatch));
  EXPECT_LE(mostWritten, 1'024u);
  EXPECT_FALSE(fs::exists(destination));

  // Declared sizes above 1 GiB: refused from the directory alone.
  std::vector<ZipItem> huge;
  // Each entry declares 400 MiB but holds no data. Two would make 800 MiB and stay below the 1,024
  // MiB total; the third takes the sum to 1,200.
  for (const char* name : {"one", "two", "three"})
    huge.push_back({.name = name, .data = "", .size = 400u << 20});
  fx.write(huge);
  auto error = extractError(fx, destination);
  EXPECT_EQ(error, SafeZipError::totalTooLarge(SafeZip::Limits::imports.maxTotalBytes));
  EXPECT_STREQ(error.what(), "the archive expands to more than 1024 MB");
  EXPECT_FALSE(fs::exists(destination));

  std::vector<ZipItem> many;
  // The loop includes 10,000 itself, so it makes 10,001 entries, one above the limit.
  for (int i = 0; i <= 10'000; ++i)
    many.push_back({.name = "n" + std::to_string(i), .data = "", .method = 0});
  fx.write(many);
  error = extractError(fx, destination);
  EXPECT_EQ(error, SafeZipError::tooManyEntries(10'000));
  EXPECT_STREQ(error.what(), "the archive has more than 10000 entries");
  EXPECT_FALSE(fs::exists(destination));
  // Without the last entry the archive has exactly 10,000, which is allowed. This also shows that
  // the destination is still usable after the refusals.
  many.pop_back();
  fx.write(many);
  EXPECT_EQ(SafeZip::extract(fx.archive(), destination, SafeZip::Limits::imports).size(), 10'000u);
}

TEST(SafeZipExtractTest, DamagedCompressedDataIsRefused) {
  const std::string text = pseudoRandomText(5'000, 3);
  // The raw stream for the same text, so that cases can lengthen or shorten it while the declared
  // size still matches the full 5,000 bytes.
  const std::string stream = test::deflateRaw(text);
  struct Case {
    const char* label;
    ZipItem item;
    SafeZipError expected;
  };
  // A wrong size with an intact stream is a sizeMismatch, while a wrong stream with the right size
  // counts as damaged. The bytes FF select the reserved deflate block type 3, so decoding stops at
  // the first block header.
  const std::vector<Case> cases = {
      {"one byte more than declared",
       {.name = "f", .data = text, .size = static_cast<std::uint32_t>(text.size() - 1)},
       SafeZipError(Kind::sizeMismatch)},
      {"one byte fewer than declared",
       {.name = "f", .data = text, .size = static_cast<std::uint32_t>(text.size() + 1)},
       SafeZipError(Kind::sizeMismatch)},
      {"bytes after the stream",
       {.name = "f", .data = text, .payload = stream + "tail"},
       SafeZipError::damaged("data follows the compressed stream")},
      {"a stream cut short",
       {.name = "f", .data = text, .payload = stream.substr(0, stream.size() - 3)},
       SafeZipError::damaged("the compressed data is truncated")},
      {"an invalid block type",
       {.name = "f", .data = text, .payload = "\xFF\xFF\xFF\xFF"},
       SafeZipError::damaged("the compressed data is damaged")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ArchiveFixture fx;
    fx.write({c.item});
    const fs::path destination = fx.root() / "out";
    std::uint64_t mostWritten = 0;
    EXPECT_EQ(extractError(fx, destination, [&](std::uint64_t n) { mostWritten = n; }), c.expected);
    // Progress may not pass the declared size: 4,999 or 5,001 where a case sets one, otherwise the
    // 5,000 bytes of the text.
    EXPECT_LE(mostWritten, c.item.size.value_or(static_cast<std::uint32_t>(text.size())));
    EXPECT_FALSE(fs::exists(destination));
  }
}

TEST(SafeZipExtractTest, RefusesDestinationsThatAreNotNewOrEmptyFolders) {
  ArchiveFixture fx;
  fx.write({{.name = "x.md", .data = "x"}});
  const fs::path outside = fx.root() / "outside";
  fs::create_directory(outside);

  // A hidden file is enough to make a folder count as not empty.
  const fs::path hidden = fx.root() / "hidden";
  test::putBytes(hidden / ".keep", "keep");
  const fs::path file = fx.root() / "file";
  test::putBytes(file, "file");
  const fs::path link = fx.root() / "link";
  // The link leads to an empty folder and is refused all the same, so the destination itself must
  // be a real folder. The check after the loop confirms that nothing was written through it.
  fs::create_directory_symlink(outside, link);

  for (const fs::path& destination : {hidden, file, link}) {
    SCOPED_TRACE(destination.filename().string());
    const auto before = treeSnapshot(fx.root());
    const auto error = extractError(fx, destination);
    EXPECT_EQ(error, SafeZipError(Kind::destinationNotEmpty));
    EXPECT_STREQ(error.what(), "the extraction folder is not empty");
    // The refused destination must stay as it was, since cleanup may not remove what extraction
    // did not create.
    EXPECT_EQ(treeSnapshot(fx.root()), before);
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // A destination ending in ".." names no folder that could be created, and it is refused with
  // EINVAL before "out" is made.
  EXPECT_EQ(extractError(fx, fx.root() / "out" / ".."), SafeZipError::writeFailed(EINVAL));
  EXPECT_FALSE(fs::exists(fx.root() / "out"));
  // A parent that cannot be made: the file system's own error.
  EXPECT_THROW(SafeZip::extract(fx.archive(), file / "sub" / "out", SafeZip::Limits::imports),
               fs::filesystem_error);
}

TEST(SafeZipExtractTest, AnArchiveThatIsNoRegularFileCannotBeOpened) {
  ArchiveFixture fx;
  // A FIFO: opening it must neither block nor read.
  const fs::path fifo = fx.root() / "pipe.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& archive : {fifo, fx.root() / "missing.zip", fx.root()}) {
    SCOPED_TRACE(archive.string());
    // Uses errorOf directly, because extractError would return cannotOpen even if nothing had been
    // thrown.
    const auto error = test::errorOf<SafeZipError>(
        [&] { SafeZip::extract(archive, fx.root() / "out", SafeZip::Limits::imports); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, SafeZipError(Kind::cannotOpen));
    EXPECT_FALSE(fs::exists(fx.root() / "out"));
  }
}

TEST(SafeZipExtractTest, RemovalLeavesAFolderThatReplacedTheDestinationAlone) {
  ArchiveFixture fx;
  const fs::path destination = fx.root() / "out";
  const fs::path moved = fx.root() / "moved";
  // The first entry triggers the swap and the second fails its checksum, so cleanup starts when
  // the destination's name already belongs to another folder.
  fx.write({
      {.name = "one.md", .data = "one"},
      {.name = "bad.md", .data = "bad", .method = 0, .crc = 1},
  });
  // The callback can run more than once. A second swap would try to rename the new folder over
  // "moved", which is no longer empty, and would throw.
  bool swapped = false;
  // While the first file is written, another folder takes the destination's name.
  const auto error = extractError(fx, destination, [&](std::uint64_t) {
    if (swapped) return;
    swapped = true;
    fs::rename(destination, moved);
    fs::create_directory(destination);
  });
  // The folder now at the destination is not the one extraction made, so it stays. Cleanup is
  // therefore incomplete, and the checksum error is kept inside the cleanup error.
  EXPECT_EQ(error, SafeZipError::cleanupFailed(SafeZipError(Kind::crcMismatch)));
  // Empty, so only the device and inode check keeps it from being removed.
  EXPECT_TRUE(fs::is_directory(destination));
  // What was extracted was removed through the open folder, wherever it went.
  EXPECT_TRUE(fs::is_empty(moved));
}

}  // namespace
}  // namespace kivo
