#include "archive/portable_zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>

#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"
#include "test_support/zip_builder.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using Kind = PortableZIP::Failure::Kind;
using test::TempDir;

using test::bytesOf;
using test::putBytes;

// A backup's limits for archives of at most 1,000 entries: more than these tests write.
constexpr PortableZIP::Limits kLimits = PortableZIP::Limits::backups(1'000);

std::vector<std::string> entryPaths(const fs::path& archive) {
  std::vector<std::string> out;
  const ZipReader reader(archive);
  for (const ZipEntry& entry : reader.entries()) out.push_back(entry.path);
  return out;
}

TEST(PortableZIPTest, WritesDepthFirstInNameOrderAndExtractsTheSameTree) {
  TempDir dir;
  const fs::path source = dir.path() / "src";
  putBytes(source / "b", "bee");
  putBytes(source / "a", std::string(200'000, 'x'));
  putBytes(source / "c" / "d", "");
  putBytes(source / ".hidden", "h");
  fs::create_directories(source / "e");
  const fs::path archive = dir.path() / "out.zip";
  PortableZIP::create(source, archive, kLimits);

  EXPECT_EQ(entryPaths(archive),
            (std::vector<std::string>{".hidden", "a", "b", "c/", "c/d", "e/"}));
  const ZipReader reader(archive);
  for (const ZipEntry& entry : reader.entries())
    EXPECT_EQ(entry.method, entry.kind == ZipEntry::Kind::folder ? 0 : 8) << entry.path;
  for (const auto& item : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(item.path().filename().string().starts_with(".archive-"));

  const fs::path out = dir.path() / "out";
  PortableZIP::extract(archive, out, kLimits);
  EXPECT_EQ(bytesOf(out / "a"), std::string(200'000, 'x'));
  EXPECT_EQ(bytesOf(out / "b"), "bee");
  EXPECT_EQ(bytesOf(out / "c" / "d"), "");
  EXPECT_TRUE(fs::is_directory(out / "e"));
  struct stat info {};
  ASSERT_EQ(::stat((out / "b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // An empty folder gives an archive without entries.
  fs::create_directories(dir.path() / "empty");
  PortableZIP::create(dir.path() / "empty", dir.path() / "empty.zip", kLimits);
  EXPECT_TRUE(entryPaths(dir.path() / "empty.zip").empty());
}

// Random bytes (a photo, a sealed file) go in as stored blocks, text is still compressed, and a
// file that changes between the two in the middle comes back byte for byte.
TEST(PortableZIPTest, IncompressiblePiecesAreStoredAndTextIsStillCompressed) {
  TempDir dir;
  std::mt19937_64 random(7);
  auto noise = [&](std::size_t bytes) {
    std::string out(bytes, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
  };
  std::string text;
  while (text.size() < 300'000) text += "Some text of note " + std::to_string(text.size()) + "\n";
  const std::string photo = noise(1'000'000);
  const std::string mixed = text.substr(0, 100'000) + noise(200'000) + text + noise(70'000) + "end";
  const std::string small = noise(4'095);  // below the probe's size: searched as it is
  const fs::path source = dir.path() / "src";
  putBytes(source / "photo.bin", photo);
  putBytes(source / "text.md", text);
  putBytes(source / "mixed", mixed);
  putBytes(source / "small", small);
  const fs::path archive = dir.path() / "out.zip";
  PortableZIP::create(source, archive, kLimits);

  std::map<std::string, ZipEntry> entries;
  const ZipReader reader(archive);
  for (const ZipEntry& entry : reader.entries()) entries[entry.path] = entry;
  for (const auto& [path, entry] : entries) EXPECT_EQ(entry.method, 8) << path;
  // Stored blocks add 5 bytes per 64 KiB.
  EXPECT_LE(entries["photo.bin"].compressedSize, photo.size() + 200);
  EXPECT_LT(entries["text.md"].compressedSize, text.size() / 5);
  EXPECT_LT(entries["mixed"].compressedSize, 270'000 + text.size() / 5);

  const fs::path out = dir.path() / "out";
  PortableZIP::extract(archive, out, kLimits);
  EXPECT_EQ(bytesOf(out / "photo.bin"), photo);
  EXPECT_EQ(bytesOf(out / "text.md"), text);
  EXPECT_EQ(bytesOf(out / "mixed"), mixed);
  EXPECT_EQ(bytesOf(out / "small"), small);
}

// A file of one repeated byte compresses a thousandfold: the decoder takes the last input byte
// long before it has given out the last output, and at a size just past a 64 KiB step that
// output fills the buffer exactly when the input runs out.
TEST(PortableZIPTest, VeryCompressibleFilesReadBackAtEverySize) {
  constexpr std::size_t kMiB = 1 << 20;
  const std::vector<std::size_t> sizes{65'536,        65'537,    16 * kMiB - 1, 16 * kMiB,
                                       16 * kMiB + 1, 64 * kMiB, 64 * kMiB + 1};
  for (const char fill : {' ', '\0'}) {
    TempDir dir;
    const fs::path source = dir.path() / "src";
    for (const std::size_t size : sizes)
      putBytes(source / std::to_string(size), std::string(size, fill));
    const fs::path archive = dir.path() / "out.zip";
    PortableZIP::create(source, archive, kLimits);

    const ZipReader reader(archive);
    for (const ZipEntry& entry : reader.entries()) {
      std::uint64_t count = 0;
      bool same = true;
      const std::uint32_t crc = reader.extract(entry, [&](std::string_view chunk) {
        count += chunk.size();
        same = same && chunk.find_first_not_of(fill) == std::string_view::npos;
      });
      EXPECT_EQ(count, entry.size) << entry.path;
      EXPECT_EQ(crc, entry.crc) << entry.path;
      EXPECT_TRUE(same) << entry.path;
      EXPECT_LT(entry.compressedSize, entry.size / 500) << entry.path;
    }

    const fs::path out = dir.path() / "out";
    PortableZIP::extract(archive, out, kLimits);
    for (const std::size_t size : sizes) {
      std::ifstream file(out / std::to_string(size), std::ios::binary);
      std::string piece(1 << 20, '\0');
      std::size_t count = 0;
      bool same = true;
      while (file.read(piece.data(), piece.size()) || file.gcount() > 0) {
        const std::string_view got(piece.data(), static_cast<std::size_t>(file.gcount()));
        count += got.size();
        same = same && got.find_first_not_of(fill) == std::string_view::npos;
      }
      EXPECT_EQ(count, size);
      EXPECT_TRUE(same) << size;
    }
  }
}

TEST(PortableZIPTest, CreateRefusesWhatItCannotWriteSafely) {
  TempDir dir;
  const fs::path source = dir.path() / "src";
  putBytes(source / "a", "a");
  const fs::path taken = dir.path() / "taken.zip";
  putBytes(taken, "keep me");
  auto exists = test::errorOf<FileError>([&] { PortableZIP::create(source, taken, kLimits); });
  ASSERT_TRUE(exists);
  EXPECT_EQ(exists->code(), EEXIST);
  EXPECT_EQ(bytesOf(taken), "keep me");

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    PortableZIP::Limits limits;
    Kind expected;
  };
  const PortableZIP::Limits all = kLimits;
  const std::vector<Case> cases{
      {"link inside", [](const fs::path& s) { fs::create_symlink("a", s / "z"); }, all,
       Kind::symbolicLink},
      {"fifo", [](const fs::path& s) { ASSERT_EQ(::mkfifo((s / "f").c_str(), 0600), 0); }, all,
       Kind::unsafePath},
      {"too many entries",
       [](const fs::path& s) { putBytes(s / "b", "b"); },
       {1, 100, 100},
       Kind::limitExceeded},
      {"file too large",
       [](const fs::path& s) { putBytes(s / "b", "12345"); },
       {10, 4, 100},
       Kind::limitExceeded},
      {"total too large",
       [](const fs::path& s) { putBytes(s / "b", "1234"); },
       {10, 4, 4},
       Kind::limitExceeded},
  };
  for (const Case& c : cases) {
    TempDir each;
    const fs::path src = each.path() / "src";
    putBytes(src / "a", "a");
    c.prepare(src);
    auto failure = test::errorOf<PortableZIP::Failure>(
        [&] { PortableZIP::create(src, each.path() / "x.zip", c.limits); });
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(failure->kind(), c.expected) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(each.path()), fs::directory_iterator()), 1)
        << c.name << ": the work file stays behind";
  }

  fs::create_symlink(source, dir.path() / "linked");
  auto linked = test::errorOf<PortableZIP::Failure>(
      [&] { PortableZIP::create(dir.path() / "linked", dir.path() / "l.zip", kLimits); });
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->kind(), Kind::symbolicLink);
}

TEST(PortableZIPTest, CheckPathRefusesUnsafePaths) {
  EXPECT_EQ(PortableZIP::checkPath("a/b/"), "a/b");
  EXPECT_EQ(PortableZIP::checkPath("a\x7F"), "a\x7F");
  EXPECT_EQ(PortableZIP::checkPath(std::string(255, 'n')), std::string(255, 'n'));
  for (const std::string& path :
       {std::string(), std::string("/a"), std::string("a/../b"), std::string("a//"),
        std::string("a\\b"), std::string("a\x1F"), std::string("./a"), std::string(256, 'n')}) {
    auto failure = test::errorOf<PortableZIP::Failure>([&] { PortableZIP::checkPath(path); });
    ASSERT_TRUE(failure) << path;
    EXPECT_EQ(failure->kind(), Kind::unsafePath) << path;
  }
}

TEST(PortableZIPTest, ExtractRefusesBadArchivesAndLeavesNothing) {
  struct Case {
    const char* name;
    std::vector<test::ZipItem> items;
    Kind expected;
  };
  const std::vector<Case> cases{
      {"case collision",
       {{.name = "Notes/A.md", .data = "1"}, {.name = "notes/a.md", .data = "2"}},
       Kind::duplicatePath},
      {"file and folder",
       {{.name = "x", .data = "1"}, {.name = "x/y", .data = "2"}},
       Kind::duplicatePath},
      {"link", {{.name = "l", .data = "a", .external = 0120777u << 16}}, Kind::symbolicLink},
      {"parent path", {{.name = "../evil", .data = "1"}}, Kind::unsafePath},
      {"wrong crc", {{.name = "a", .data = "hello", .crc = 1234}}, Kind::invalidChecksum},
      {"short data", {{.name = "a", .data = "hello", .size = 6}}, Kind::invalidChecksum},
      {"long data", {{.name = "a", .data = "hello", .size = 4}}, Kind::limitExceeded},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path archive = dir.path() / "in.zip";
    putBytes(archive, test::zipArchive(c.items));
    const fs::path out = dir.path() / "out";
    auto failure =
        test::errorOf<PortableZIP::Failure>([&] { PortableZIP::extract(archive, out, kLimits); });
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(failure->kind(), c.expected) << c.name;
    EXPECT_FALSE(fs::exists(out)) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "evil")) << c.name;
  }
}

TEST(PortableZIPTest, ExtractNeedsAnEmptyOrMissingDestination) {
  TempDir dir;
  const fs::path archive = dir.path() / "in.zip";
  putBytes(archive, test::zipArchive({{.name = "a", .data = "1", .descriptor = true}}));
  fs::create_directories(dir.path() / "empty");
  PortableZIP::extract(archive, dir.path() / "empty", kLimits);
  EXPECT_EQ(bytesOf(dir.path() / "empty" / "a"), "1");

  putBytes(dir.path() / "full" / ".hidden", "");
  putBytes(dir.path() / "file", "");
  for (const char* name : {"full", "file"}) {
    auto failure = test::errorOf<PortableZIP::Failure>(
        [&] { PortableZIP::extract(archive, dir.path() / name, kLimits); });
    ASSERT_TRUE(failure) << name;
    EXPECT_EQ(failure->kind(), Kind::nonemptyDestination) << name;
  }
  EXPECT_TRUE(fs::exists(dir.path() / "full" / ".hidden"));
}

TEST(ZipArchiveTest, ManyEntriesUseZip64RecordsAndReadBack) {
  TempDir dir;
  const fs::path archive = dir.path() / "many.zip";
  {
    ZipWriter writer(archive);
    for (int i = 0; i < 70'000; ++i) writer.addFolder("f" + std::to_string(i) + "/");
    writer.finish();
  }
  const ZipReader reader(archive);
  ASSERT_EQ(reader.entries().size(), 70'000u);
  EXPECT_EQ(reader.entries().back().path, "f69999/");
  EXPECT_EQ(reader.entries().back().kind, ZipEntry::Kind::folder);
  // The 16-bit count of the end record is saturated: only the ZIP64 record has the count.
  const std::string bytes = bytesOf(archive);
  EXPECT_EQ(bytes.substr(bytes.size() - 22 + 8, 4), std::string("\xFF\xFF\xFF\xFF", 4));
}

// The smallest file that needs a step without input: 64 KiB and one byte of spaces. Cut short,
// the same stream is still refused as truncated.
TEST(ZipArchiveTest, ExtractEndsWhereTheCompressedStreamEnds) {
  TempDir dir;
  const std::string data(65'537, ' ');
  const std::string stream = test::deflateRaw(data);
  struct Case {
    const char* name;
    std::string payload;
    const char* error;  // none: the data comes back whole
  };
  const std::vector<Case> cases{
      {"whole", stream, nullptr},
      {"last byte cut", stream.substr(0, stream.size() - 1), "truncated compressed data"},
      {"half cut", stream.substr(0, stream.size() / 2), "truncated compressed data"},
  };
  for (const Case& c : cases) {
    const fs::path archive = dir.path() / (std::string(c.name) + ".zip");
    putBytes(archive, test::zipArchive({{.name = "a", .data = data, .payload = c.payload}}));
    const ZipReader reader(archive);
    ASSERT_EQ(reader.entries().size(), 1u) << c.name;
    std::string out;
    auto read = [&] {
      return reader.extract(reader.entries()[0], [&](std::string_view chunk) { out += chunk; });
    };
    if (c.error == nullptr) {
      EXPECT_EQ(read(), test::crcOf(data)) << c.name;
      EXPECT_EQ(out, data) << c.name;
      continue;
    }
    auto failure = test::errorOf<ZipFormatError>(read);
    ASSERT_TRUE(failure) << c.name;
    EXPECT_NE(std::string(failure->what()).find(c.error), std::string::npos)
        << c.name << ": " << failure->what();
  }
}

TEST(ZipArchiveTest, DamagedArchivesAreFormatErrors) {
  TempDir dir;
  const fs::path archive = dir.path() / "bad.zip";
  const std::vector<std::pair<const char*, std::string>> cases{
      {"not a zip", "hello"},
      {"unknown method", test::zipArchive({{.name = "a", .data = "x", .method = 12}})},
      {"encrypted", test::zipArchive({{.name = "a", .data = "x", .flags = 1}})},
      {"truncated", test::zipArchive({{.name = "a", .data = "x"}}).substr(10)},
  };
  for (const auto& [name, bytes] : cases) {
    putBytes(archive, bytes);
    EXPECT_THROW(PortableZIP::extract(archive, dir.path() / "out", kLimits), ZipFormatError)
        << name;
    EXPECT_FALSE(fs::exists(dir.path() / "out")) << name;
  }
}

}  // namespace
}  // namespace kivo
