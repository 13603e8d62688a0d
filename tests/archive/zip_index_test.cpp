#include "archive/zip_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

std::string dataOf(const ZipReader& reader, const ZipEntry& entry) {
  std::string bytes;
  const std::uint32_t crc =
      reader.extract(entry, [&](std::string_view chunk) { bytes.append(chunk); });
  EXPECT_EQ(crc, entry.crc) << entry.path;
  return bytes;
}

// Entries written from bytes, in pieces or copied from another archive as they are stored read
// back as written, and the index finds each file by its path, and nothing for a folder or a path
// the archive does not hold.
TEST(ZipIndexTest, FilesWrittenFromBytesInPiecesOrCopiedAreFoundByTheirPaths) {
  const test::TempDir dir;
  const std::string large(200'000, 'z');
  {
    ZipWriter writer(dir.path() / "first.zip");
    writer.addFolder("a/");
    writer.addFile("a/x", std::string_view("text of x"));
    writer.beginFile("b", 1 << 20);
    for (int i = 0; i < 4; ++i) writer.addData(std::string_view(large).substr(0, 50'000));
    writer.endFile();
    writer.addFile("empty", std::string_view());
    writer.finish();
  }
  {
    const ZipReader first(dir.path() / "first.zip");
    ZipWriter writer(dir.path() / "copy.zip");
    first.forEachEntry([&](const ZipEntry& entry) { writer.addCopy(first, entry); });
    writer.finish();
  }
  for (const char* name : {"first.zip", "copy.zip"}) {
    SCOPED_TRACE(name);
    const ZipReader reader(dir.path() / name);
    ASSERT_EQ(reader.entryCount(), 4u);
    EXPECT_EQ(reader.entries()[0].kind, ZipEntry::Kind::folder);
    const ZipIndex index(reader);
    const std::vector<std::pair<std::string, std::string>> files{
        {"a/x", "text of x"}, {"b", large}, {"empty", ""}};
    for (const auto& [path, bytes] : files) {
      const auto entry = index.find(path);
      ASSERT_TRUE(entry) << path;
      EXPECT_EQ(entry->path, path);
      EXPECT_EQ(entry->size, bytes.size());
      EXPECT_EQ(dataOf(reader, *entry), bytes) << path;
    }
    EXPECT_LT(reader.entries()[2].compressedSize, 1'000u) << "the pieces were compressed";
    for (const char* absent : {"a/", "a", "a/y", "B", ""}) EXPECT_FALSE(index.find(absent));
  }
}

}  // namespace
}  // namespace kivo
