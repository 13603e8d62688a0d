#include "attachments/attachment_retention.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stop_token>
#include <string>

#include "attachments/attachment_files.h"
#include "attachments/attachment_source_guard.h"
#include "crypto/digest.h"
#include "db/note.h"
#include "test_support/attachment_test_support.h"
#include "test_support/temp_dir.h"

using namespace kivo;
namespace fs = std::filesystem;

namespace {

const Timestamp kNow = Timestamp(std::chrono::seconds(1'800'000'000));
const auto kDay = AttachmentRetention::holdDuration;

TEST(AttachmentRetentionTest, RetainsPerNoteUntilTheLastRelease) {
  AttachmentRetention retention;
  retention.release("n1");  // never retained: nothing happens
  EXPECT_FALSE(retention.isRetained("n1"));
  retention.retain("n1");
  retention.retain("n1");
  retention.retain("n2");
  retention.release("n1");
  EXPECT_TRUE(retention.isRetained("n1"));
  retention.release("n1");
  EXPECT_FALSE(retention.isRetained("n1"));
  EXPECT_TRUE(retention.isRetained("n2"));
}

TEST(AttachmentRetentionTest, HoldsLastADayByFoldedNameAndNote) {
  AttachmentRetention retention;
  retention.stampHolds();  // no token source: nothing is stamped
  retention.hold({"Photo.PNG", "e\xCC\x81.txt"}, "n1", kNow);
  retention.stampHolds();
  EXPECT_TRUE(retention.isHeld("photo.png", "n1", kNow));
  EXPECT_TRUE(retention.isHeld("\xC3\x89.TXT", "n1", kNow + kDay - std::chrono::seconds(1)));
  EXPECT_FALSE(retention.isHeld("photo.png", "n2", kNow));
  // A hold ends at its end time, for every note at once.
  EXPECT_FALSE(retention.isHeld("photo.png", "n1", kNow + kDay));
  EXPECT_FALSE(retention.isHeld("photo.png", "n1", kNow));
}

TEST(AttachmentRetentionTest, StampedHoldsEndWhenTheTokenChanges) {
  AttachmentRetention retention;
  int token = 5;
  std::atomic<int> calls = 0;
  retention.setCurrentToken([&] {
    ++calls;
    return token;
  });
  retention.hold({"cut.png", "again.png"}, "n1", kNow);
  retention.stampHolds();
  EXPECT_TRUE(retention.isHeld("cut.png", "n1", kNow));
  // Holding again renews the hold and clears its stamp.
  retention.hold({"again.png"}, "n1", kNow);
  token = 6;
  retention.hold({"later.png"}, "n1", kNow);
  EXPECT_FALSE(retention.isHeld("cut.png", "n1", kNow));
  EXPECT_TRUE(retention.isHeld("again.png", "n1", kNow));
  EXPECT_TRUE(retention.isHeld("later.png", "n1", kNow));
  // Stamped with 6 now, they end when the source says 7.
  retention.stampHolds();
  token = 7;
  EXPECT_FALSE(retention.isHeld("later.png", "n1", kNow));
  EXPECT_FALSE(retention.isHeld("again.png", "n1", kNow));
  EXPECT_GT(calls.load(), 0);
}

TEST(AttachmentRetentionTest, TokenSourceMayUseTheRetention) {
  // The source runs with no lock of the retention held, so it may call back into it.
  AttachmentRetention retention;
  retention.setCurrentToken([&] {
    retention.hold({}, "n9", kNow);
    retention.setCurrentToken(retention.isRetained("n9") ? nullptr
                                                         : std::function<int()>([] { return 1; }));
    return 1;
  });
  retention.hold({"a.png"}, "n1", kNow);
  retention.stampHolds();
  EXPECT_TRUE(retention.isHeld("a.png", "n1", kNow));
}

Note guardedNote() {
  Note note;
  note.id = "n1";
  note.revision = 4;
  return note;
}

AttachmentSourceGuard guardFor(std::string_view bytes, std::int64_t maximum = 1024) {
  return {"scan.png", sha256Hex(bytes), maximum, 4};
}

TEST(AttachmentSourceGuardTest, NoteMustBeAsSeen) {
  const auto guard = guardFor("bytes");
  EXPECT_NO_THROW(guard.verifyNote(guardedNote()));
  auto limit = guard;
  limit.maximumBytes = AttachmentSourceGuard::kMaximumBytesLimit;
  EXPECT_NO_THROW(limit.verifyNote(guardedNote()));

  struct Case {
    const char* what;
    std::function<void(Note&, AttachmentSourceGuard&)> change;
  };
  const std::vector<Case> cases = {
      {"newer revision", [](Note& n, auto&) { n.revision = 5; }},
      {"read-only", [](Note& n, auto&) { n.isReadOnly = true; }},
      {"deleted", [](Note& n, auto&) { n.deletedAt = kNow; }},
      {"archived", [](Note& n, auto&) { n.location = NoteLocation::archive; }},
      {"trashed", [](Note& n, auto&) { n.location = NoteLocation::trash; }},
      {"limit too large",
       [](Note&, auto& g) { g.maximumBytes = AttachmentSourceGuard::kMaximumBytesLimit + 1; }},
      {"negative limit", [](Note&, auto& g) { g.maximumBytes = -1; }},
  };
  for (const auto& c : cases) {
    Note note = guardedNote();
    auto changed = guard;
    c.change(note, changed);
    EXPECT_THROW(changed.verifyNote(note), AttachmentSourceGuard::Failure) << c.what;
  }
  auto badName = guard;
  badName.filename = "../x";
  try {
    badName.verifyNote(guardedNote());
    ADD_FAILURE() << "an invalid name passed";
  } catch (const AttachmentFiles::FileError& e) {
    EXPECT_EQ(e, AttachmentFiles::FileError::invalidFilename("../x"));
  }
}

TEST(AttachmentSourceGuardTest, ContentsMustBeAsSeen) {
  const auto guard = guardFor("bytes", 5);
  EXPECT_NO_THROW(guard.verifyContents("bytes"));
  EXPECT_THROW(guard.verifyContents("bytez"), AttachmentSourceGuard::Failure);
  EXPECT_THROW(guardFor("bytes!", 5).verifyContents("bytes!"), AttachmentSourceGuard::Failure);
  auto upper = guard;
  for (char& c : upper.plaintextSHA256) c = static_cast<char>(std::toupper(c));
  EXPECT_THROW(upper.verifyContents("bytes"), AttachmentSourceGuard::Failure);
}

class GuardedRead : public ::testing::Test {
 protected:
  std::string read(const fs::path& path, std::int64_t maximum,
                   const AttachmentSourceGuard::ChunkObserver& onChunk = {},
                   std::stop_token stop = {}) {
    return AttachmentSourceGuard::readGuardedFile(path, maximum, stop, onChunk);
  }
  void expectChanged(const fs::path& path, std::int64_t maximum,
                     const AttachmentSourceGuard::ChunkObserver& onChunk = {}) {
    EXPECT_THROW(read(path, maximum, onChunk), AttachmentSourceGuard::Failure) << path;
  }
  test::TempDir dir;
};

TEST_F(GuardedRead, ReadsOnlyAnUnchangedRegularFileWithinTheLimit) {
  const std::string big(200'000, 'x');  // several chunks
  test::writeFile(dir.path() / "big.bin", big);
  EXPECT_EQ(read(dir.path() / "big.bin", 200'000), big);
  expectChanged(dir.path() / "big.bin", 199'999);  // one byte over: refused before reading
  expectChanged(dir.path() / "big.bin", AttachmentSourceGuard::kMaximumBytesLimit + 1);

  fs::create_symlink(dir.path() / "big.bin", dir.path() / "link.bin");
  expectChanged(dir.path() / "link.bin", 200'000);
  expectChanged(dir.path() / "missing.bin", 10);
  expectChanged(dir.path(), 10);
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  expectChanged(dir.path() / "fifo", 10);
}

TEST_F(GuardedRead, FileChangedWhileReadIsRefused) {
  const fs::path path = dir.path() / "f.bin";
  const std::string content(150'000, 'a');

  test::writeFile(path, content);
  expectChanged(path, 1'000'000, [&](std::size_t readSoFar) {
    if (readSoFar == 65'536) std::ofstream(path, std::ios::app) << "grown";
  });

  test::writeFile(path, content);
  expectChanged(path, 1'000'000, [&](std::size_t readSoFar) {
    if (readSoFar != 65'536) return;
    // The same bytes under the same path, but another file.
    test::writeFile(dir.path() / "replacement", content);
    fs::rename(dir.path() / "replacement", path);
  });

  test::writeFile(path, content);
  std::stop_source stop;
  EXPECT_THROW(read(
                   path, 1'000'000, [&](std::size_t) { stop.request_stop(); }, stop.get_token()),
               Cancelled);
}

}  // namespace
