/*
 * Checks how a file's quarantine mark is created, kept, inherited and refused, using real extended
 * attributes in a temporary directory that each test makes for itself. A ManualClock fixes the
 * time, so an expected mark can be rebuilt with newQuarantine(clock) and compared whole.
 */
#include "attachments/quarantine.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <fstream>

#include "foundation/log.h"
#include "foundation/timestamp.h"
#include "test_support/temp_dir.h"

using namespace kivo;

namespace {

std::filesystem::path makeFile(const std::filesystem::path& path) {
  std::ofstream(path) << "x";
  return path;
}

}  // namespace

TEST(Quarantine, NewMarkNamesThisApplicationAndTheTime) {
  test::TempDir dir;
  ManualClock clock;
  auto file = makeFile(dir.path() / "a.pdf");
  EXPECT_FALSE(readQuarantine(file).has_value());

  ensureQuarantine(file, clock);
  auto mark = readQuarantine(file);
  ASSERT_TRUE(mark.has_value());
  // The count rules out a further property, which the four lookups below would not notice.
  EXPECT_EQ(mark->size(), 4u);
  EXPECT_EQ((*mark)["LSQuarantineAgentName"], "Kivo Notes");
  EXPECT_EQ((*mark)["LSQuarantineAgentBundleIdentifier"], "com.saltfernstudio.morvelin");
  EXPECT_EQ((*mark)["LSQuarantineType"], "LSQuarantineTypeOtherDownload");
  EXPECT_EQ((*mark)["LSQuarantineTimeStamp"], formatTimestamp(clock.now()));
}

TEST(Quarantine, ExistingMarkIsKeptAndInherited) {
  test::TempDir dir;
  ManualClock clock;
  auto source = makeFile(dir.path() / "source");
  QuarantineProperties foreign = {{"LSQuarantineAgentName", "Other App"},
                                  {"LSQuarantineTimeStamp", "2001-01-01 00:00:00.000"}};
  applyQuarantine(foreign, source);

  // ensure never replaces a mark, whatever it holds.
  clock.advance(std::chrono::hours(1));
  ensureQuarantine(source, clock);
  EXPECT_EQ(readQuarantine(source), foreign);

  EXPECT_EQ(inheritQuarantine(source, clock), foreign);
  // Nothing to inherit comes in three forms, each giving a new mark: no source, a source without a
  // mark, and a source whose mark has no properties.
  EXPECT_EQ(inheritQuarantine(std::nullopt, clock), newQuarantine(clock));
  auto unmarked = makeFile(dir.path() / "unmarked");
  EXPECT_EQ(inheritQuarantine(unmarked, clock), newQuarantine(clock));
  auto empty = makeFile(dir.path() / "empty");
  applyQuarantine(QuarantineProperties::object(), empty);
  EXPECT_EQ(inheritQuarantine(empty, clock), newQuarantine(clock));
}

TEST(Quarantine, UnreadableMarkCountsAsNone) {
  test::TempDir dir;
  auto file = makeFile(dir.path() / "f");
  std::string junk = "not json";
  // Set directly, because applyQuarantine takes properties and not raw text. The assertion ensures
  // that the empty result below comes from the junk and not from a missing attribute.
  ASSERT_EQ(::setxattr(file.c_str(), std::string(kQuarantineAttribute).c_str(), junk.data(),
                       junk.size(), 0),
            0);
  EXPECT_FALSE(readQuarantine(file).has_value());
}

TEST(Quarantine, RefusedMarkIsLoggedNotThrown) {
  test::TempDir dir;
  ScopedLogCapture logs;
  applyQuarantine(newQuarantine(), dir.path() / "missing");
  EXPECT_EQ(logs.count(LogLevel::error, "attachment quarantine not set: "), 1u);
}
