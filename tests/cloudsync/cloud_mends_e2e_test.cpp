// Two libraries run by the driver program in processes of their own, over one cloud folder:
// what a first run does with an attachment that never verifies, and records lost from the
// folder without a tombstone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "attachments/attachment_markdown.h"
#include "attachments/attachment_store.h"
#include "cloudsync/cloud_e2e_fixture.h"
#include "db/connection.h"

namespace kivo::test {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

Timestamp at(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
}

// A note of A's with an attachment in three parts; the attachment's bytes.
std::string noteWithParts(const Computer& computer, std::string& id) {
  const std::string bytes = bytesOf('p', static_cast<std::size_t>(2 * kMiB + 5));
  const Computer::Open library = computer.open();
  id = library.store.createNote("Parts", at(1)).id;
  AttachmentStore(library.paths, library.db).addData(bytes, "parts.bin", id);
  library.store.commitText(id, "Parts\n\n" + AttachmentMarkdown::link("parts.bin"),
                           *library.store.revision(id), at(2), false);
  return bytes;
}

TEST_F(CloudE2ETest, AFirstRunThatMeetsATamperedPartShowsItUnreadableAndSendsTheRest) {
  a().extraOptions = b().extraOptions = {"--part-bytes", std::to_string(kMiB)};
  a().expect({"switch-on", "--words-saved"}, "upToDate");
  std::string id;
  const std::string bytes = noteWithParts(a(), id);
  a().expect({"sync"}, "upToDate");
  const std::vector<std::string> parts = recordsOfType("BlobPart");
  ASSERT_EQ(parts.size(), 3u);
  ASSERT_EQ(localCloud({"tamper", parts[1], "asset"}).status, 0);

  b().run({"state"});
  b().open().store.createNote("Made on B", at(5));
  // The attachment waits, shown as an item that could not be read; nothing else does.
  for (const char* command : {"switch-on", "sync"}) {
    SCOPED_TRACE(command);
    const DriverRun run = std::string(command) == "sync" ? b().run({"sync"})
                                                          : b().run({"switch-on", "--skip"});
    EXPECT_EQ(run.state(), "itemsUnreadable") << run.describe();
    EXPECT_EQ(run["count"], "1");
  }
  const std::filesystem::path file = b().paths().attachmentsURL() / id / "parts.bin";
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(b().open().count("SELECT COUNT(*) FROM sync_dirty"), 0) << "B's own notes went up";
  a().expect({"sync"}, "upToDate");
  EXPECT_EQ(a().open().count("SELECT COUNT(*) FROM note WHERE text='Made on B'"), 1);

  // The byte flipped back: the part is whole again and the attachment comes in.
  ASSERT_EQ(localCloud({"tamper", parts[1], "asset"}).status, 0);
  b().expect({"sync"}, "upToDate");
  EXPECT_TRUE(std::filesystem::exists(file) && readFile(file) == bytes);
}

// The same part tampered with after both computers sync: B's next run refuses the attachment and
// shows it as an item that could not be read, never as up to date, until the part is whole again.
TEST_F(CloudE2ETest, ALaterRunThatMeetsATamperedPartShowsItUnreadable) {
  a().extraOptions = b().extraOptions = {"--part-bytes", std::to_string(kMiB)};
  switchBothOn();
  std::string id;
  const std::string bytes = noteWithParts(a(), id);
  a().expect({"sync"}, "upToDate");
  const std::vector<std::string> parts = recordsOfType("BlobPart");
  ASSERT_EQ(parts.size(), 3u);
  ASSERT_EQ(localCloud({"tamper", parts[1], "asset"}).status, 0);

  const std::filesystem::path file = b().paths().attachmentsURL() / id / "parts.bin";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const DriverRun refused = b().run({"sync"});
    EXPECT_EQ(refused.state(), "itemsUnreadable") << refused.describe();
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  ASSERT_EQ(localCloud({"tamper", parts[1], "asset"}).status, 0);
  b().expect({"sync"}, "upToDate");
  EXPECT_TRUE(std::filesystem::exists(file) && readFile(file) == bytes);
}

// A record gone from the folder without a tombstone, as a folder restored from an older copy
// loses it: the next run finds it missing, "Upload them again" sends it anew under a fresh
// incarnation, and the other computer takes it as the next version of the note it has, not as a
// second note.
TEST_F(CloudE2ETest, ARecordLostWithoutATombstoneIsSentAnewAndTakenAsTheSameNote) {
  switchBothOn();
  std::string id;
  {
    const Computer::Open library = a().open();
    id = library.store.createNote("Kept", at(1)).id;
  }
  a().expect({"sync"}, "upToDate");
  b().expect({"sync"}, "upToDate");
  {
    Connection folder((cloud() / "cloud.sqlite").string(), Connection::OpenMode::readWrite);
    folder.execute("DELETE FROM record WHERE name=?", "e.note." + id);
  }
  {
    const Computer::Open library = a().open();
    library.store.commitText(id, "Kept, then edited", *library.store.revision(id), at(2), false);
  }
  const DriverRun lost = a().run({"sync"});
  EXPECT_EQ(lost.state(), "itemsMissingInCloud") << lost.describe();

  a().expect({"upload-missing"}, "upToDate");
  EXPECT_EQ(a().open().count("SELECT COUNT(*) FROM sync_dirty"), 0);
  EXPECT_EQ(a().open().count("SELECT COUNT(*) FROM ck_missing"), 0);
  b().expect({"sync"}, "upToDate");
  EXPECT_EQ(b().open().rows("SELECT id || ' ' || text FROM note WHERE text LIKE 'Kept%'"),
            (std::vector<std::string>{id + " Kept, then edited"}));
  // Each side reading the copy sent anew back takes it as what it has, and an edit of it on the
  // other side travels as any other.
  a().expect({"sync"}, "upToDate");
  {
    const Computer::Open library = b().open();
    library.store.commitText(id, "Kept, edited on B", *library.store.revision(id), at(3), false);
  }
  b().expect({"sync"}, "upToDate");
  a().expect({"sync"}, "upToDate");
  EXPECT_EQ(a().open().rows("SELECT text FROM note WHERE id='" + id + "'"),
            (std::vector<std::string>{"Kept, edited on B"}));
  EXPECT_EQ(a().open().count("SELECT COUNT(*) FROM ck_quarantine"), 0);
}

}  // namespace
}  // namespace kivo::test
