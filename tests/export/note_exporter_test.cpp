#include "export/note_exporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "attachments/batch_lock.h"
#include "db/store_error.h"
#include "export/export_fixture.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

class NoteExporterTest : public test::ExportTest {
 protected:
  NoteExporter exporter() { return NoteExporter(store_, paths_); }

  ExportedFiles write(const ExportItem& item, FileExportFormat format, bool keepTags = false) {
    return exporter().write(item, format, out(), ExportOptions{keepTags});
  }

  // Every entry below `folder`, as relative paths.
  static std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::int64_t mtimeMilliseconds(const fs::path& entry) {
    struct stat info {};
    EXPECT_EQ(::lstat(entry.c_str(), &info), 0) << entry;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
  }

  void expectStampedLikeNote(const fs::path& entry, const Note& note) {
    const std::int64_t expected = millisecondsSinceEpoch(note.modifiedAt);
    EXPECT_EQ(mtimeMilliseconds(entry), expected) << entry;
    if (!fs::is_directory(fs::symlink_status(entry))) return;
    for (const auto& child : fs::recursive_directory_iterator(entry))
      EXPECT_EQ(mtimeMilliseconds(child.path()), expected) << child.path();
  }
};

TEST_F(NoteExporterTest, MarkdownCopiesEachFileOnceAndPrefixesLinks) {
  const Note n = note(
      "n1",
      "Trip #travel\n![](photo.jpg) ![](PHOTO.jpg) [doc](gone.pdf)<!-- {\"embed\":\"true\"} -->\n"
      "[doc again](gone.pdf)<!-- {\"embed\":\"true\"} -->");
  attachment("n1", "photo.jpg", "jpeg bytes");
  const auto files = write({"n1", {"Work"}, "Trip plan"}, FileExportFormat::markdown);

  const fs::path target = out() / "Work";
  EXPECT_EQ(files.primary, target / "Trip plan.md");
  EXPECT_EQ(files.attachmentsFolder, target / "Trip plan");
  EXPECT_EQ(files.missingAttachments, std::vector<std::string>{"n1/gone.pdf"});
  EXPECT_EQ(tree(out()), (std::vector<std::string>{"Work", "Work/Trip plan", "Work/Trip plan.md",
                                                   "Work/Trip plan/photo.jpg"}));
  EXPECT_EQ(read(files.primary),
            "Trip\n![](Trip%20plan/photo.jpg) ![](Trip%20plan/PHOTO.jpg) "
            "[doc](Trip%20plan/gone.pdf)<!-- {\"embed\":\"true\"} -->\n[doc "
            "again](Trip%20plan/gone.pdf)<!-- {\"embed\":\"true\"} -->");
  EXPECT_EQ(read(target / "Trip plan" / "photo.jpg"), "jpeg bytes");
  expectStampedLikeNote(files.primary, n);
  expectStampedLikeNote(*files.attachmentsFolder, n);
}

TEST_F(NoteExporterTest, TextBundleAndPlainTextLayouts) {
  const Note n = note("n1", "Bundle #keep\n![](a%20b.png)\n| x | y |\n|---|---|\n| 1 | 2 |");
  attachment("n1", "a b.png");
  exec("UPDATE note SET isPinnedGlobal = 1, location = 'archive' WHERE id = 'n1'");

  const auto bundle = write({"n1", {}, "Bundle"}, FileExportFormat::textBundle, true);
  EXPECT_EQ(bundle.primary, out() / "Bundle.textbundle");
  EXPECT_EQ(bundle.attachmentsFolder, out() / "Bundle.textbundle" / "assets");
  EXPECT_EQ(tree(out()),
            (std::vector<std::string>{"Bundle.textbundle", "Bundle.textbundle/assets",
                                      "Bundle.textbundle/assets/a b.png",
                                      "Bundle.textbundle/info.json", "Bundle.textbundle/text.md"}));
  EXPECT_EQ(read(bundle.primary / "text.md"),
            "Bundle #keep\n![](assets/a%20b.png)\n| x | y |\n|---|---|\n| 1 | 2 |");
  const auto info = nlohmann::json::parse(read(bundle.primary / "info.json"));
  EXPECT_EQ(info["version"], 2);
  EXPECT_EQ(info["type"], "net.daringfireball.markdown");
  EXPECT_EQ(info["creatorIdentifier"], "com.saltfernstudio.morvelin");
  EXPECT_EQ(info["transient"], false);
  const auto& own = info["com.saltfernstudio.morvelin"];
  EXPECT_EQ(own["id"], "n1");
  EXPECT_EQ(own["creationDate"], exportDateString(n.createdAt));
  EXPECT_EQ(own["modificationDate"], exportDateString(n.modifiedAt));
  EXPECT_EQ(own["pinned"], true);
  EXPECT_EQ(own["archived"], true);
  EXPECT_EQ(own["trashed"], false);
  expectStampedLikeNote(bundle.primary, n);

  const auto plain = write({"n1", {}, "Bundle"}, FileExportFormat::plainText);
  EXPECT_EQ(plain, (ExportedFiles{out() / "Bundle.txt", std::nullopt, {}}));
  EXPECT_EQ(read(plain.primary), "Bundle\n\nx\ty\n1\t2");
  expectStampedLikeNote(plain.primary, n);
}

TEST_F(NoteExporterTest, TextBundleWithoutAttachmentsHasNoAssets) {
  note("n1", "Plain note");
  const auto files = write({"n1", {}, "Plain"}, FileExportFormat::textBundle);
  EXPECT_EQ(files.attachmentsFolder, std::nullopt);
  EXPECT_EQ(tree(out()), (std::vector<std::string>{"Plain.textbundle", "Plain.textbundle/info.json",
                                                   "Plain.textbundle/text.md"}));
}

TEST_F(NoteExporterTest, RefusalsBeforeAnyDiskWork) {
  note("n1", "Note");
  note("locked", "Secret");
  lock("locked");
  const struct {
    ExportItem item;
    ExportError error;
  } cases[] = {
      {{"n1", {}, ".."}, ExportError::unsafeName("..")},
      {{"n1", {}, "."}, ExportError::unsafeName(".")},
      {{"n1", {}, ""}, ExportError::unsafeName("")},
      {{"n1", {"a/b"}, "x"}, ExportError::unsafeName("a/b")},
      {{"n1", {"ok", ".."}, "x"}, ExportError::unsafeName("..")},
      {{"n1", {}, std::string("a\0b", 3)}, ExportError::unsafeName(std::string("a\0b", 3))},
      {{"locked", {}, "Secret"}, ExportError::noteLocked("locked")},
  };
  for (const auto& c : cases) {
    const auto error =
        test::errorOf<ExportError>([&] { write(c.item, FileExportFormat::markdown); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.error);
    EXPECT_FALSE(fs::exists(out()));
  }
  EXPECT_STREQ(ExportError::noteLocked("x").what(), "note x is locked and cannot be exported");
  const auto missing = test::errorOf<StoreError>([&] {
    write({"nope", {}, "x"}, FileExportFormat::markdown);
  });
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, StoreError::noteNotFound("nope"));
}

TEST_F(NoteExporterTest, FoldersThroughLinksOrFilesAreRefused) {
  note("n1", "Note");
  fs::create_directories(out());
  fs::create_directories(temp_.path() / "elsewhere");
  fs::create_directory_symlink(temp_.path() / "elsewhere", out() / "Linked");
  std::ofstream(out() / "File") << "x";
  for (const std::string level : {"Linked", "File"}) {
    const auto error = test::errorOf<ExportError>([&] {
      write({"n1", {level, "Inner"}, "Note"}, FileExportFormat::markdown);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ExportError::notAPlainFolder(level));
  }
  EXPECT_TRUE(fs::is_empty(temp_.path() / "elsewhere"));
}

TEST_F(NoteExporterTest, ExistingEntriesAreNeverReplaced) {
  note("n1", "Note");
  fs::create_directories(out() / "Note");
  std::ofstream(out() / "Note" / "mine.txt") << "mine";
  std::ofstream(out() / "Taken.txt") << "theirs";

  auto error = test::errorOf<ExportError>([&] {
    write({"n1", {}, "Note"}, FileExportFormat::markdown);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, ExportError::destinationExists("Note"));
  error = test::errorOf<ExportError>([&] {
    write({"n1", {}, "Taken"}, FileExportFormat::plainText);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, ExportError::destinationExists("Taken.txt"));

  EXPECT_EQ(tree(out()), (std::vector<std::string>{"Note", "Note/mine.txt", "Taken.txt"}));
  EXPECT_EQ(read(out() / "Note" / "mine.txt"), "mine");
  EXPECT_EQ(read(out() / "Taken.txt"), "theirs");
}

TEST_F(NoteExporterTest, AFailedSecondMoveTakesBackTheFirst) {
  note("n1", "Trip\n![](photo.jpg)");
  attachment("n1", "photo.jpg");
  NoteExporter racing = exporter();
  // Another program creates the attachments folder between the check and the moves.
  racing.beforeMove = [&](const fs::path& place) {
    if (place.filename() == "Trip") fs::create_directory(place);
  };
  const auto error = test::errorOf<ExportError>([&] {
    racing.write({"n1", {}, "Trip"}, FileExportFormat::markdown, out(), {});
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, ExportError::destinationExists("Trip"));
  // Only the other program's folder is left; no staging folder and no Trip.md.
  EXPECT_EQ(tree(out()), std::vector<std::string>{"Trip"});
}

// A killed export leaves its staging folder; the next export into the same folder removes it,
// but not the staging folder of an export still running (its lock held) nor names not ours.
TEST_F(NoteExporterTest, TheNextExportRemovesWhatAKilledOneLeft) {
  note("n1", "Trip\n![](photo.jpg)");
  attachment("n1", "photo.jpg", "jpeg bytes");
  const fs::path target = out() / "Work";
  const std::string killed = ".morvelin-export-0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5C.partial";
  const std::string running = ".morvelin-export-0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5D.partial";
  const std::string other = ".morvelin-export-mine.partial";
  for (const std::string& name : {killed, running, other}) {
    fs::create_directories(target / name / "Trip");
    std::ofstream(target / name / "Trip.md") << "half";
  }
  std::ofstream(target / (killed + ".lock")) << "";
  const auto runningLock = BatchLock::acquire(target / (running + ".lock"), 1);
  ASSERT_TRUE(runningLock);

  write({"n1", {"Work"}, "Trip"}, FileExportFormat::markdown);
  EXPECT_EQ(tree(target),
            (std::vector<std::string>{running, running + ".lock", running + "/Trip",
                                      running + "/Trip.md", other, other + "/Trip",
                                      other + "/Trip.md", "Trip", "Trip.md", "Trip/photo.jpg"}));
  EXPECT_EQ(read(target / "Trip" / "photo.jpg"), "jpeg bytes");
}

// An export goes into a folder of the person's, which may hold anything under the staging
// folders' names, and the application may run as root: the next export removes only the user's
// own staging folders holding nothing but their own files and folders, and follows no link. Each
// kept case would go without the check it names.
TEST_F(NoteExporterTest, TheNextExportRemovesOnlyTheUsersOwnStagingFolders) {
  note("n1", "Trip");
  const fs::path outside = out() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "kept.txt") << "mine";
  const std::string staging = ".morvelin-export-0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5C.partial";
  const auto put = test::putBytes;
  const auto theirs = test::giveToAnotherUser;
  const std::vector<test::KeptCase> kept = {
      {"what the folder holds: a link",
       [&](const fs::path& folder) {
         fs::create_directories(folder / "Trip");
         fs::create_symlink(outside, folder / "Trip" / "photos");
         return true;
       }},
      {"the staging name: a link",
       [&](const fs::path& folder) {
         fs::create_symlink(outside, folder);
         return true;
       }},
      {"the owner of the folder",
       [&](const fs::path& folder) { return put(folder / "Trip.md", "half"), theirs(folder); }},
      {"the owner of what the folder holds",
       [&](const fs::path& folder) {
         put(folder / "Trip" / "photo.jpg", "theirs");
         return theirs(folder / "Trip" / "photo.jpg");
       }},
      {"the owner of the lock",
       [&](const fs::path& folder) {
         put(folder / "Trip.md", "half");
         put(folder.string() + ".lock", "");
         return theirs(folder.string() + ".lock");
       }},
  };
  const std::vector<test::KeptFolder> folders =
      test::makeKept(kept, out(), [&](const fs::path& folder) { return folder / staging; });
  // What a killed export leaves, all of it the user's, goes.
  const fs::path killed = out() / "Killed";
  put(killed / staging / "Trip.textbundle" / "assets" / "photo.jpg", "half");
  put(killed / staging / "Trip.md", "half");
  put(killed / (staging + ".lock"), "");
  write({"n1", {"Killed"}, "Trip"}, FileExportFormat::plainText);
  EXPECT_EQ(tree(killed), std::vector<std::string>{"Trip.txt"});

  for (const test::KeptFolder& folder : folders) {
    write({"n1", {folder.folder.filename().string()}, "Trip"}, FileExportFormat::plainText);
    std::map<std::string, std::string> expected = folder.tree;
    expected["Trip.txt"] = "Trip";
    EXPECT_EQ(test::treeSnapshot(folder.folder), expected) << folder.check;
  }
  EXPECT_EQ(test::treeSnapshot(outside),
            (std::map<std::string, std::string>{{"kept.txt", "mine"}}));
}

TEST(ExportDateStringTest, MillisecondsRoundHalfAwayFromZero) {
  using namespace std::chrono;
  const Timestamp base = sys_days{2024y / 3 / 5} + 8h + 9min + 10s;
  const struct {
    Timestamp time;
    std::string text;
  } cases[] = {
      {base + microseconds(42'700), "2024-03-05T08:09:10.043Z"},
      {base, "2024-03-05T08:09:10.000Z"},
      {base + microseconds(999'600), "2024-03-05T08:09:11.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(exportDateString(c.time), c.text);
}

TEST(FileExportFormatTest, RawValues) {
  EXPECT_EQ(fileExportFormatFromRawValue("textBundle"), FileExportFormat::textBundle);
  EXPECT_EQ(fileExportFormatFromRawValue("textbundle"), std::nullopt);
  EXPECT_EQ(rawValue(FileExportFormat::plainText), "plainText");
}

}  // namespace
}  // namespace kivo
