/*
 * Runs the store over temporary folders and checks what it writes, lists and removes. A write
 * sanitizes the record, shrinks it if it is too large, saves it under a stamped name and then
 * prunes older reports. Age and order come from the stamp in the file name, not from the file's
 * own time, so the tests can plant reports of any date. The date passed to `write` becomes the new
 * stamp and is also the time against which age is measured.
 */
#include "diagnostics/diagnostics_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using Kind = DiagnosticsRecord::Kind;

// The text must be a valid date, because the parsed result is dereferenced unchecked.
Timestamp at(std::string_view iso) { return *parseDiagnosticsDate(iso); }

DiagnosticsRecord small(Kind kind = Kind::crash) {
  DiagnosticsRecord record;
  record.kind = kind;
  record.receivedAt = at("2025-03-14T08:15:02Z");
  record.appVersion = "1.4";
  record.osVersion = "Linux 6.1.0 (bookworm)";
  // The second key is not an allowed fact, so a stored copy of this record differs from it unless
  // sanitizing was skipped.
  record.facts = {{"signal", "11"}, {"noteTitle", "secret"}};
  return record;
}

// The content is not JSON: a planted report counts when pruning, but it cannot be read as a
// record.
void plant(const fs::path& file, std::size_t bytes) {
  std::ofstream(file) << std::string(bytes, 'x');
}

std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& item : fs::directory_iterator(folder)) out.insert(item.path().filename());
  return out;
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(DiagnosticsStore, FirstWriteMakesAPrivateFolderAndASanitisedFile) {
  test::TempDir temp;
  DiagnosticsStore store(DiagnosticsLocation::folder(temp.path() / "data", false),
                         DiagnosticsRetention::standard);
  EXPECT_EQ(store.folder().filename(), "Kivo Notes Diagnostics");
  EXPECT_EQ(DiagnosticsLocation::folderName(true), "Kivo Notes Dev Diagnostics");
  // Nothing has been written yet, so the folder does not exist; listing it gives an empty result
  // and no error.
  EXPECT_TRUE(store.entries().empty());

  fs::path url = store.write(small(), at("2025-03-14T08:15:02Z"));
  EXPECT_EQ(modeOf(store.folder()), 0700);
  // The parent did not exist either and must be created with the same private mode.
  EXPECT_EQ(modeOf(temp.path() / "data"), 0700);
  EXPECT_EQ(modeOf(url), 0600);
  std::string name = url.filename();
  EXPECT_TRUE(name.starts_with("20250314-081502-crash-")) << name;
  EXPECT_TRUE(DiagnosticsStore::isReportFileName(name)) << name;

  auto entries = store.entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].record);
  EXPECT_EQ(*entries[0].record, small().sanitized());
  EXPECT_EQ(entries[0].record->facts.count("noteTitle"), 0u);
}

TEST(DiagnosticsStore, OnlyReportNamesAreManaged) {
  struct Case {
    std::string name;
    bool report;
  };
  // The kind must not be empty, the hex digits must be lower case and nothing may follow ".json".
  // The name check looks at the form alone, so month 13 passes here and fails only when the stamp
  // is parsed.
  const std::vector<Case> cases = {
      {"20250314-081502-crash-0a1b2c3d.json", true},
      {"20250314-081502-diskWriteException-0a1b2c3d.json", true},
      {"notes.txt", false},
      {"20250314-081502-crash-0A1B2C3D.json", false},
      {"20250314-081502-crash-0a1b2c3d.json.tmp", false},
      {"20250314-081502--0a1b2c3d.json", false},
      {"20251314-081502-crash-0a1b2c3d.json", true},  // a name, but month 13 is no date
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DiagnosticsStore::isReportFileName(c.name), c.report) << c.name;
  }
  EXPECT_FALSE(DiagnosticsStore::parseFileNameStamp("20251314-081502"));

  test::TempDir temp;
  // The first value is the number of files to keep and the second the greatest age in seconds;
  // 7,776,000 is 90 days.
  DiagnosticsStore store(temp.path(), DiagnosticsRetention{0, 7'776'000, 2'097'152, 262'144});
  // Starting at 2 skips the two ordinary report names. The name with month 13 is planted as well:
  // it is not listed below and also survives pruning, because its stamp gives no date.
  for (std::size_t i = 2; i < cases.size(); ++i) plant(temp.path() / cases[i].name, 10);
  plant(temp.path() / cases[0].name, 10);  // a report file that is not a record
  auto entries = store.entries();
  ASSERT_EQ(entries.size(), 1u);
  // An unreadable report is still listed, only without a record.
  EXPECT_FALSE(entries[0].record);

  // maxFiles 0 acts as 1; nothing but report files is touched.
  fs::path url = store.write(small(), at("2025-03-15T00:00:00Z"));
  auto left = names(temp.path());
  EXPECT_TRUE(left.contains(url.filename()));
  // With one file allowed, the new report stays and the older one goes.
  EXPECT_FALSE(left.contains(cases[0].name));
  for (std::size_t i = 2; i < cases.size(); ++i) EXPECT_TRUE(left.contains(cases[i].name));
}

TEST(DiagnosticsStore, PruningKeepsTheNewestByAgeCountAndSize) {
  {
    // 24 reports of 100 KiB and one write: the count rule removes the five oldest.
    test::TempDir temp;
    DiagnosticsStore store(temp.path(), DiagnosticsRetention::standard);
    plant(temp.path() / "notes.txt", 10);
    std::vector<std::string> planted;
    // The stamps differ only in their seconds, so file 0 is the oldest. The write makes 25
    // reports, and keeping 20 removes numbers 0 to 4. The planted files are 13 days old, and what
    // remains of them is about 1.9 MiB.
    for (int i = 0; i < 24; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "20250301-0000%02d-hang-0000aa%02d.json", i, i);
      planted.push_back(name);
      plant(temp.path() / name, 100 * 1024);
    }
    fs::path url = store.write(small(), at("2025-03-14T08:15:02Z"));
    auto left = names(temp.path());
    EXPECT_EQ(left.size(), 21u);  // 20 reports and notes.txt
    EXPECT_TRUE(left.contains("notes.txt"));
    EXPECT_TRUE(left.contains(url.filename()));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(left.contains(planted[i])) << planted[i];
    for (int i = 5; i < 24; ++i) EXPECT_TRUE(left.contains(planted[i])) << planted[i];
  }
  {
    // Age: exactly maxAge stays, one second more goes; the date of the write is "now".
    test::TempDir temp;
    // The age limit is 100 seconds. The write comes at 00:01:41, which is 101 seconds after the
    // first planted file and exactly 100 after the second.
    DiagnosticsStore store(temp.path(), DiagnosticsRetention{20, 100, 2'097'152, 262'144});
    plant(temp.path() / "20250101-000000-crash-00000001.json", 10);
    plant(temp.path() / "20250101-000001-crash-00000002.json", 10);
    store.write(small(), at("2025-01-01T00:01:41Z"));
    auto left = names(temp.path());
    EXPECT_FALSE(left.contains("20250101-000000-crash-00000001.json"));
    EXPECT_TRUE(left.contains("20250101-000001-crash-00000002.json"));
  }
  {
    // Size: two old files of 3 MiB go; a lone file over the limit stays.
    test::TempDir temp;
    DiagnosticsStore store(temp.path(), DiagnosticsRetention::standard);
    // Shifting 3 left by 20 bits gives 3 MiB. The files are only a day old and few in number, so
    // neither age nor count explains their removal.
    plant(temp.path() / "20250101-000000-crash-00000001.json", 3 << 20);
    plant(temp.path() / "20250101-000001-crash-00000002.json", 3 << 20);
    fs::path url = store.write(small(), at("2025-01-02T00:00:00Z"));
    EXPECT_EQ(names(temp.path()), std::set<std::string>{url.filename()});
  }
}

TEST(DiagnosticsStore, LargeRecordsLoseHalfTheirFramesUntilTheyFit) {
  test::TempDir temp;
  DiagnosticsStore store(temp.path(), DiagnosticsRetention::standard);
  DiagnosticsRecord record = small();
  // The two largest 64-bit numbers, 20 digits each, and the long name make every frame take much
  // space in the text.
  DiagnosticsRecord::Frame frame{3,
                                 "libkivo_core.so.1 (deleted)",
                                 "0A1B2C3D-4E5F-6789-ABCD-EF0123456789",
                                 18446744073709551615ull,
                                 18446744073709551615ull,
                                 5};
  record.stacks = {{true, std::vector<DiagnosticsRecord::Frame>(1000, frame)}};
  // Confirms that the record is over the limit after sanitizing, since otherwise nothing would
  // need to be halved.
  ASSERT_GT(record.sanitized().encoded().size(), 262'144u);
  store.write(record, record.receivedAt);
  auto entries = store.entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].record);
  const auto& stored = *entries[0].record;
  EXPECT_TRUE(stored.truncated);
  std::size_t frames = stored.stacks[0].frames.size();
  // Halving rounds down, so 1,000 becomes 500, 250, 125 and then 62. The test accepts any of
  // these, as the exact step depends on the encoded size of a frame.
  EXPECT_TRUE(frames == 500 || frames == 250 || frames == 125 || frames == 62) << frames;
  EXPECT_LE(fs::file_size(entries[0].url), 262'144u);
  // One halving fewer would not have fitted.
  DiagnosticsRecord bigger = stored;
  // Doubling the stored count undoes the last halving. After 62 this gives 124 instead of 125,
  // which must still be too large.
  bigger.stacks[0].frames.assign(frames * 2, frame);
  EXPECT_GT(bigger.encoded().size(), 262'144u);

  // Too large without any frames: written unchanged.
  std::string tiny = DiagnosticsStore::encodeWithinLimit(small(), 10);
  EXPECT_EQ(DiagnosticsRecord::decode(tiny), small());
}

TEST(DiagnosticsStore, EntriesAreNewestFirstAndByNameWithinASecond) {
  test::TempDir temp;
  DiagnosticsStore store(temp.path(), DiagnosticsRetention::standard);
  // Both writes have the same kind and second, so only the suffix can keep the names apart;
  // otherwise the second would replace the first.
  auto first = store.write(small(Kind::hang), at("2025-03-14T08:15:02Z"));
  auto second = store.write(small(Kind::hang), at("2025-03-14T08:15:02Z"));
  // Written last but stamped one second earlier, it must come last in the list, which shows that
  // the order does not follow the writing.
  auto older = store.write(small(), at("2025-03-14T08:15:01Z"));
  EXPECT_NE(first, second);
  auto entries = store.entries();
  ASSERT_EQ(entries.size(), 3u);
  // Within one second the greater name comes first. The suffixes are not known beforehand, so the
  // test works out which one that is.
  auto greater = std::max(first.filename().string(), second.filename().string());
  EXPECT_EQ(entries[0].url.filename(), greater);
  EXPECT_EQ(entries[2].url, older);
}

}  // namespace
}  // namespace kivo
