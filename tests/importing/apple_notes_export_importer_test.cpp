/*
 * Imports exported notes from folders, zip archives and single files into a test store, then
 * checks the stored text and the report. Inputs are written below picks, and the importer gets
 * work as its scratch folder, which several tests expect to be empty afterwards. Most of the
 * expected texts show how the place of a file becomes the tag at the end of its note.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "importing/file_importer.h"
#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"
#include "test_support/zip_builder.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

class AppleNotesExportImporterTest : public StoreTest {
 protected:
  fs::path put(const std::string& relative, const std::string& bytes) {
    const fs::path path = picks() / relative;
    putBytes(path, bytes);
    return path;
  }
  fs::path picks() const { return temp_.path() / "picks"; }
  fs::path work() const { return temp_.path() / "work"; }

  FileImportReport import(const std::vector<fs::path>& urls, std::function<bool()> cancel = {},
                          FileImportOptions options = {}) {
    AppleNotesExportImporter importer(
        store_, paths_, [] { return at(500); }, work());
    return importer.run(urls, options, {}, cancel);
  }

  // Text of each note, by its first line.
  std::map<std::string, std::string> texts() {
    // Notes that share a first line would overwrite each other here, so the tests give each note
    // its own.
    std::map<std::string, std::string> out;
    for (const std::string& text : textColumn(db_, "SELECT text FROM note"))
      out[text.substr(0, text.find('\n'))] = text;
    return out;
  }
};

TEST_F(AppleNotesExportImporterTest, FoldersBecomeTagsAndUnlinkedFilesAreCounted) {
  put("Work/Meetings/Monday.md", "Monday\n![](Attachments/board.png)\n");
  put("Work/Meetings/Attachments/board.png", "png");
  put("Work/Meetings/Attachments/stray.png", "png");
  put("Work/Top.md", "Top");
  // Cake holds just one note, of the same name, besides its attachments. Such a folder belongs to
  // the note and is left out of the tag, giving #Work/Recipes. Trip below also holds Other.md, so
  // it stays a real folder and gives #Work/Trip.
  put("Work/Recipes/Cake/Cake.md", "Cake\n\n\n");
  put("Work/Recipes/Cake/Attachments/.hidden", "x");
  put("Work/.hidden.md", "hidden");
  put("Work/__MACOSX/Ghost.md", "ghost");
  put("Work/Trip/Trip.md", "Trip");
  put("Work/Trip/Other.md", "Other");
  fs::create_directories(picks() / "Work/Links");
  // Following this link would find Monday a second time; the count of 5 shows that it is not
  // followed.
  fs::create_directory_symlink(picks() / "Work/Meetings", picks() / "Work/Links/Meetings");

  const FileImportReport report = import({picks() / "Work"});
  EXPECT_EQ(report.created, 5);
  EXPECT_EQ(report.attachmentsCopied, 1);
  EXPECT_EQ(report.errors, std::vector<std::string>{});
  // The one file is stray.png. board.png is linked from Monday, and the hidden file in Cake's
  // attachments is not counted.
  EXPECT_EQ(report.warnings,
            std::vector<std::string>{"Work: 1 file(s) not linked from any note, not imported"});
  const auto notes = texts();
  EXPECT_TRUE(notes.at("Monday").ends_with("\n\n#Work/Meetings")) << notes.at("Monday");
  EXPECT_EQ(notes.at("Top"), "Top\n\n#Work");
  EXPECT_EQ(notes.at("Cake"), "Cake\n\n#Work/Recipes");
  EXPECT_EQ(notes.at("Trip"), "Trip\n\n#Work/Trip");
  EXPECT_EQ(notes.at("Other"), "Other\n\n#Work/Trip");
  EXPECT_EQ(namesIn(work()), std::set<std::string>{});
}

TEST_F(AppleNotesExportImporterTest, AnArchiveLeavingItsFolderIsRefusedAndWritesNothing) {
  putBytes(picks() / "Evil.zip",
           zipArchive({{.name = "Notes/a.md", .data = "a"}, {.name = "../x.md", .data = "x"}}));
  // The valid entry Notes/a.md is not imported either: one path that leads outside refuses the
  // whole archive.
  const FileImportReport report = import({picks() / "Evil.zip"});
  EXPECT_EQ(report.created, 0);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_TRUE(report.errors[0].starts_with("Evil.zip: ")) << report.errors[0];
  EXPECT_EQ(*scalar<std::int64_t>("SELECT count(*) FROM note"), 0);
  // Where ../x.md would land depends on the folder it is unpacked in: inside work when that is a
  // subfolder, beside work when it is work itself. Both places are checked.
  EXPECT_FALSE(fs::exists(work() / "x.md"));
  EXPECT_FALSE(fs::exists(temp_.path() / "x.md"));
  EXPECT_EQ(namesIn(work()), std::set<std::string>{});
}

TEST_F(AppleNotesExportImporterTest, ArchivesTakeTheirTopFolderOrTheirOwnName) {
  // Travel is the single top folder, as __MACOSX does not count as a second one, so the tag comes
  // from it and not from the archive's name.
  putBytes(picks() / "export.zip",
           zipArchive({{.name = "Travel/Rome.md", .data = "Rome"},
                       {.name = "__MACOSX/Travel/._Rome.md", .data = "x"}}));
  // Two top entries leave no common folder, so the archive's name is used. Two is a folder around
  // one note of its own name and adds nothing.
  putBytes(picks() / "Loose.zip",
           zipArchive({{.name = "One.md", .data = "One"}, {.name = "Two/Two.md", .data = "Two"}}));
  // The single top folder is itself just the wrapper of one note, so Pie gets no tag at all.
  putBytes(picks() / "Single.zip", zipArchive({{.name = "Pie/Pie.md", .data = "Pie"},
                                               {.name = "Pie/Attachments/p.png", .data = "png"}}));
  const FileImportReport report =
      import({picks() / "export.zip", picks() / "Loose.zip", picks() / "Single.zip"});
  EXPECT_EQ(report.created, 4);
  const auto notes = texts();
  EXPECT_EQ(notes.at("Rome"), "Rome\n\n#Travel");
  EXPECT_EQ(notes.at("One"), "One\n\n#Loose");
  EXPECT_EQ(notes.at("Two"), "Two\n\n#Loose");
  EXPECT_EQ(notes.at("Pie"), "Pie");
  EXPECT_EQ(report.warnings, std::vector<std::string>{
                                 "Single.zip: 1 file(s) not linked from any note, not imported"});
}

TEST_F(AppleNotesExportImporterTest, EveryOddInputIsALineOfTheReport) {
  const fs::path single = put("Loose/Alone.md", "Alone");
  put("Loose/unlinked.png", "png");
  const fs::path empty = put("Empty.md", " \n\t\n");
  const fs::path latin = put("Latin.md", "caf\xE9");
  const fs::path other = put("notes.txt", "text");
  const fs::path large = put("Big.md", "");
  // One byte more than 128 MiB. truncate lengthens the empty file without the test having to write
  // that much data.
  ASSERT_EQ(::truncate(large.c_str(), 134'217'729), 0);
  std::string deep = "Deep";
  for (int i = 0; i < 65; ++i) deep += "/d";
  put(deep + "/Far.md", "Far");
  put("Deep/Near.md", "Near");

  const FileImportReport report =
      import({single, empty, latin, other, picks() / "missing", large, picks() / "Deep"});
  EXPECT_EQ(report.created, 3);
  EXPECT_EQ(report.skipped, 2);
  EXPECT_EQ(texts().at("Alone"), "Alone");
  EXPECT_EQ(texts().at("caf\u00E9"), "caf\u00E9");
  EXPECT_EQ(report.errors,
            (std::vector<std::string>{"missing: not found",
                                      "Big.md: " + FileImportError::tooLarge().message()}));
  std::string deepLabel = "Deep";
  for (int i = 0; i < 65; ++i) deepLabel += "/d";
  // The order shows two stages. notes.txt and the deep folder are reported while the inputs are
  // gathered, and Empty.md and Latin.md, though picked earlier, when their text is read.
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{"notes.txt: not a folder, zip or Markdown file, skipped",
                                      deepLabel + ": folders nested too deeply, skipped",
                                      "Empty.md: empty, skipped",
                                      "Latin.md: not valid UTF-8, read as Windows-1252"}));
}

TEST_F(AppleNotesExportImporterTest, AFolderThatCannotBecomeATagIsReportedOncePerRun) {
  // A name of nothing but white space cannot be part of a tag, so its notes fall back to the tag
  // of the folder above. Both picks show the same path text, hence one warning for three notes.
  put("A/Work/ \t /One.md", "One");
  put("A/Work/ \t /Two.md", "Two");
  put("B/Work/ \t /Three.md", "Three");
  const FileImportReport report = import({picks() / "A" / "Work", picks() / "B" / "Work"});
  EXPECT_EQ(report.created, 3);
  EXPECT_EQ(report.warnings,
            std::vector<std::string>{
                "Work: folder “Work /  \t ” cannot become a tag; its notes keep the tag #Work"});
  EXPECT_EQ(texts().at("Three"), "Three\n\n#Work");
}

TEST_F(AppleNotesExportImporterTest, CancellingBeforeTheSecondInputImportsNothing) {
  put("One/a.md", "a");
  put("Two/b.md", "b");
  int asked = 0;
  // The first question is answered with false and later ones with true, so the folder One gets
  // past its check. Still nothing is created, because storing begins after the inputs are
  // gathered.
  const FileImportReport report =
      import({picks() / "One", picks() / "Two"}, [&] { return ++asked > 1; });
  EXPECT_TRUE(report.wasCancelled);
  EXPECT_EQ(report.created, 0);
  EXPECT_EQ(namesIn(work()), std::set<std::string>{});
}

TEST_F(AppleNotesExportImporterTest, WithoutKeptDatesBothDatesAreNow) {
  put("Dates.md", "Dates");
  import({picks() / "Dates.md"});
  const Note note = store_.notesInLocation(NoteLocation::notes).at(0);
  EXPECT_EQ(note.createdAt, at(500));
  EXPECT_EQ(note.modifiedAt, at(500));
}

}  // namespace
}  // namespace kivo::test
