#include "importing/file_importer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"
#include "test_support/zip_builder.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class FileImporterTest : public StoreTest {
 protected:
  FileImporterTest()
      : importer_(
            store_, paths_, [] { return at(500); }, work()) {}

  fs::path picks() const { return temp_.path() / "picks"; }
  fs::path work() const { return temp_.path() / "work"; }

  fs::path put(const std::string& relative, const std::string& bytes = "# Note\nbody") const {
    putBytes(picks() / relative, bytes);
    return picks() / relative;
  }

  FileImportReport run(const std::vector<fs::path>& urls, FileImportOptions options = {},
                       std::stop_token cancel = {}) {
    FileImportReport report = importer_.importFiles(urls, options, {}, cancel);
    // Every run removes its working folder, whatever happened.
    EXPECT_TRUE(fs::is_empty(work())) << "a working folder was left behind";
    return report;
  }

  std::int64_t notes() { return *scalar<std::int64_t>("SELECT count(*) FROM note"); }
  std::string noteText(const FileImportReport& report, std::size_t i = 0) {
    return i < report.createdNoteIds.size() ? text(report.createdNoteIds[i]) : "<no note>";
  }
  std::int64_t attachmentFiles(const std::string& id) {
    const fs::path folder = paths_.attachmentsURL() / id;
    if (!fs::exists(folder)) return 0;
    return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  }

  FileImporter importer_;
};

// Archives and backups unpack to gigabytes: never into the small RAM-backed runtime folder.
TEST(FileImporterTemporaryDirectory, IsTheSystemsTemporaryFolderNotTheRuntimeFolder) {
  const auto saved = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto restore = [](const char* name, const std::optional<std::string>& value) {
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  };
  const auto runtime = saved("XDG_RUNTIME_DIR"), tmpdir = saved("TMPDIR");
  ::setenv("XDG_RUNTIME_DIR", "/run/user/none", 1);
  ::setenv("TMPDIR", "/var/tmp/big", 1);
  EXPECT_EQ(FileImporter::defaultTemporaryDirectory(), "/var/tmp/big");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(FileImporter::defaultTemporaryDirectory(), fs::temp_directory_path());
  EXPECT_NE(FileImporter::defaultTemporaryDirectory(), "/run/user/none");
  restore("XDG_RUNTIME_DIR", runtime);
  restore("TMPDIR", tmpdir);
}

TEST_F(FileImporterTest, AFolderWalkImportsOnlyVisibleRegularNoteFiles) {
  put("Vault/Inbox/one.md", "# One\nbody");
  put("Vault/.obsidian/x.md");
  put("Vault/__MACOSX/y.md");
  put("Vault/picture.pdf");
  ASSERT_EQ(::mkfifo((picks() / "Vault" / "pipe.md").c_str(), 0600), 0);
  put("elsewhere/secret.md");
  fs::create_directory_symlink(picks() / "elsewhere", picks() / "Vault" / "out");
  fs::create_symlink(picks() / "elsewhere" / "secret.md", picks() / "Vault" / "l.md");
  const auto refs = *scalar<std::int64_t>("SELECT count(*) FROM external_ref");

  const FileImportReport report = run({picks() / "Vault"});
  EXPECT_EQ(report.created, 1);
  EXPECT_EQ(report.skipped, 0);
  EXPECT_TRUE(report.warnings.empty()) << report.warnings.front();
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  EXPECT_EQ(noteText(report), "# One\nbody");
  EXPECT_EQ(*scalar<std::int64_t>("SELECT count(*) FROM external_ref"), refs);
}

TEST_F(FileImporterTest, WalkOrdersUnitsByNameBytesAndLabelsThemByPath) {
  for (const char* name : {"F/b.md", "F/A.md", "F/.x.md", "F/__MACOSX/m.md", "F/x.pdf",
                           "F/Sub/c.txt", "F/Note.textbundle/text.md", "F/e.enex"})
    put(name);
  fs::create_symlink(picks() / "F" / "b.md", picks() / "F" / "l.md");
  ASSERT_EQ(::mkfifo((picks() / "F" / "text.md").c_str(), 0600), 0);
  std::vector<FileImporter::Unit> units;
  FileImporter::walkFolder(picks() / "F", picks() / "F", "F", units);
  std::vector<std::string> labels;
  for (const auto& unit : units) labels.push_back(unit.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"F/A.md", "F/Note.textbundle", "F/Sub/c.txt",
                                              "F/b.md", "F/e.enex"}));
  EXPECT_EQ(units[1].kind, FileImporter::Unit::Kind::bundle);
  EXPECT_EQ(units[1].name, "Note");
  EXPECT_EQ(units[2].root, picks() / "F");
  EXPECT_TRUE(units[2].searchable);
  EXPECT_EQ(units[4].kind, FileImporter::Unit::Kind::evernote);
}

TEST_F(FileImporterTest, PickedItemsThatAreNotNotesGiveOneReportLineEach) {
  const fs::path pdf = put("Notes.PDF");
  const fs::path latin = put("latin.md", "caf\xE9");
  const fs::path blank = put("blank.txt", "  \n\t\r\n ");
  const fs::path bom = put("bom.md", std::string("\xFE\xFF\xD8\x00", 4));
  ASSERT_EQ(::mkfifo((picks() / "fifo.md").c_str(), 0600), 0);

  const FileImportReport report =
      run({pdf, picks() / "missing.md", latin, blank, bom, picks() / "fifo.md"});
  EXPECT_EQ(report.created, 1);
  EXPECT_EQ(noteText(report), "caf\xC3\xA9");
  EXPECT_EQ(report.skipped, 3);
  EXPECT_EQ(
      report.warnings,
      (std::vector<std::string>{
          "Notes.PDF: unsupported file type, skipped", "fifo.md: unsupported file type, skipped",
          "latin.md: not valid UTF-8, read as Windows-1252", "blank.txt: empty, skipped"}));
  EXPECT_EQ(report.errors, (std::vector<std::string>{"missing.md: not found",
                                                     "bom.md: text could not be decoded"}));
}

TEST_F(FileImporterTest, LinkedFilesBecomeAttachmentsWithinThePickedFolderOnly) {
  put("Vault/Notes/plan.md",
      "![](../img/photo.png)\n[doc](../../secret.pdf)\n[x](out/leak.png)\n![](../big.png)");
  put("Vault/img/photo.png", "png");
  put("secret.pdf", "pdf");
  put("elsewhere/leak.png", "leak");
  put("Vault/big.png", std::string(2 << 20, 'b'));
  fs::create_directory_symlink(picks() / "elsewhere", picks() / "Vault" / "Notes" / "out");
  importer_.limits.each = 1 << 20;

  const FileImportReport report = run({picks() / "Vault"});
  ASSERT_EQ(report.created, 1);
  EXPECT_EQ(noteText(report),
            "![](photo.png)\n[doc](../../secret.pdf)\n[x](out/leak.png)\n![](../big.png)");
  EXPECT_EQ(report.attachmentsCopied, 1);
  EXPECT_EQ(attachmentFiles(report.createdNoteIds[0]), 1);
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{
                "Vault/Notes/plan.md: '../../secret.pdf' points outside the import folder, left "
                "as is",
                "Vault/Notes/plan.md: 'out/leak.png' points outside the import folder, left as is",
                "Vault/Notes/plan.md: attachment 'big.png' is larger than 1 MB, not copied, link "
                "left as is"}));
}

TEST_F(FileImporterTest, AFileOnItsOwnReachesOnlyItsFolder) {
  put("Vault/Notes/plan.md", "![](../img/photo.png) ![[photo.png]]");
  put("Vault/img/photo.png", "png");
  const FileImportReport report = run({picks() / "Vault" / "Notes" / "plan.md"});
  EXPECT_EQ(noteText(report), "![](../img/photo.png) ![[photo.png]]");
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{
                "plan.md: '../img/photo.png' points outside the import folder, left as is",
                "plan.md: attachment 'photo.png' not found, link left as is"}));
}

TEST_F(FileImporterTest, TitlesTagsAndDatesFollowTheOptions) {
  const fs::path plan = put("Plan.md", "---\ntags: [work, 'two words']\n---\nbody\n");
  const Timestamp modified = Timestamp(seconds(1'700'000'000));
  fs::last_write_time(plan, fs::file_time_type::clock::from_sys(modified));

  FileImportReport report = run({plan}, {.keepDates = true, .titleFromFilename = true});
  EXPECT_EQ(noteText(report),
            "---\ntags: [work, 'two words']\n---\n# Plan\n\nbody\n\n#work #two words#");
  const std::string id = report.createdNoteIds.at(0);
  // The file was made just now, after its modification date: the earlier date is the creation.
  EXPECT_EQ(scalar<std::string>("SELECT createdAt FROM note WHERE id = ?", id),
            scalar<std::string>("SELECT modifiedAt FROM note WHERE id = ?", id));
  EXPECT_EQ(store_.note(id)->modifiedAt, modified);

  report = run({plan});
  EXPECT_EQ(store_.note(report.createdNoteIds.at(0))->createdAt, at(500));
  EXPECT_EQ(store_.note(report.createdNoteIds.at(0))->modifiedAt, at(500));
}

fs::path textBundle(const fs::path& folder, const std::string& text, const std::string& info = {}) {
  putBytes(folder / "text.md", text);
  if (!info.empty()) putBytes(folder / "info.json", info);
  return folder;
}

TEST_F(FileImporterTest, BundlesTakeTheirDatesAndPlaceFromInfoJson) {
  textBundle(picks() / "Dated.textbundle", "# Dated\n![](assets/a.png)",
             R"({"creationDate": "2024-03-05T08:09:10Z", "trashed": "yes", "archived": "yes",
                 "net.shinyfrog.bear": {"pinned": true}})");
  put("Dated.textbundle/assets/a.png", "png");
  textBundle(picks() / "Plain.textbundle", "---\ntags: a\n---\nPlain",
             R"({"pinned": true, "tagPins": ["a"]})");

  const FileImportReport report =
      run({picks() / "Dated.textbundle", picks() / "Plain.textbundle"}, {.keepDates = true});
  ASSERT_EQ(report.created, 2);
  const Note dated = *store_.note(report.createdNoteIds[0]);
  EXPECT_EQ(dated.createdAt, Timestamp(seconds(1'709'626'150)));
  EXPECT_EQ(dated.location, NoteLocation::trash);
  EXPECT_TRUE(dated.isPinnedGlobal);
  EXPECT_EQ(dated.text, "# Dated\n![](a.png)");
  EXPECT_EQ(attachmentFiles(dated.id), 1);
  const Note plain = *store_.note(report.createdNoteIds[1]);
  EXPECT_EQ(plain.text, "---\ntags: a\n---\nPlain\n\n#a");  // not from Bear: tags appended
  EXPECT_TRUE(plain.isPinnedGlobal);
  EXPECT_EQ(plain.location, NoteLocation::notes);
  EXPECT_TRUE(pinKeys(plain.id).empty());  // tag pins only from this application's own object
}

TEST_F(FileImporterTest, FindTextFilePicksRegularFilesInOrder) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {{"TEXT.MD", "info.json"}, "TEXT.MD"},
      {{"text.html", "assets/x.png"}, "text.html"},
      {{"text.txt", "text.markdown"}, "text.markdown"},
      {{".text.md", "notes.md"}, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path folder = picks() / ("b" + std::to_string(n++));
    for (const auto& f : c.files) put(folder.filename().string() + "/" + f);
    const auto found = FileImporter::findTextFile(folder);
    EXPECT_EQ(found, c.found ? std::optional<fs::path>(folder / *c.found) : std::nullopt);
  }
  // A link or a FIFO named text.md is passed over.
  const fs::path folder = picks() / "special";
  put("special/text.txt");
  put("elsewhere.md");
  fs::create_symlink(picks() / "elsewhere.md", folder / "text.md");
  ASSERT_EQ(::mkfifo((folder / "text.markdown").c_str(), 0600), 0);
  EXPECT_EQ(FileImporter::findTextFile(folder), folder / "text.txt");
}

TEST_F(FileImporterTest, ArchivesYieldTheirNotesOrOneRefusal) {
  const std::string bundleText = "# In a bundle\n![](assets/p.png)";
  putBytes(picks() / "three.zip", zipArchive({{"A.textbundle/text.md", "# A"},
                                              {"B.textbundle/text.md", "# B"},
                                              {"C.textbundle/text.md", "# C"},
                                              {"Notes/plain.md", "# Plain"}}));
  putBytes(picks() / "Pack.textpack",
           zipArchive({{"text.md", bundleText}, {"assets/p.png", "png"}, {"info.json", "{}"}}));
  putBytes(picks() / "two.bearnote",
           zipArchive({{"One.textbundle/text.md", "1"}, {"Two.textbundle/text.md", "2"}}));
  putBytes(picks() / "one.bearnote", zipArchive({{"Note.textbundle/text.md", "# Bear"}}));
  putBytes(picks() / "folder.panda", zipArchive({{"inner/text.md", "# Panda"}}));
  putBytes(picks() / "empty.bear", zipArchive({{"x/", ""}}));
  putBytes(picks() / "unsafe.zip", zipArchive({{"../x.md", "# Escape"}}));
  putBytes(picks() / "damaged.zip", "PK not really");
  put("after.md", "# After");

  const FileImportReport report =
      run({picks() / "three.zip", picks() / "Pack.textpack", picks() / "two.bearnote",
           picks() / "one.bearnote", picks() / "folder.panda", picks() / "empty.bear",
           picks() / "unsafe.zip", picks() / "damaged.zip", picks() / "after.md"});
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < report.createdNoteIds.size(); ++i)
    texts.push_back(noteText(report, i));
  EXPECT_EQ(texts,
            (std::vector<std::string>{"# A", "# B", "# C", "# Plain", "# In a bundle\n![](p.png)",
                                      "# Bear", "# Panda", "# After"}));
  ASSERT_EQ(report.errors.size(), 4u);
  EXPECT_EQ(report.errors[0],
            "two.bearnote: archive refused: expected exactly one TextBundle, found 2 notes");
  EXPECT_EQ(report.errors[1], "empty.bear: archive refused: no TextBundle found");
  EXPECT_EQ(report.errors[2], "unsafe.zip: archive refused: an entry path is unsafe (..)");
  EXPECT_TRUE(report.errors[3].starts_with("damaged.zip: archive refused: ")) << report.errors[3];
  EXPECT_FALSE(fs::exists(picks() / "x.md"));
}

TEST_F(FileImporterTest, CancellingStopsBetweenItemsAndKeepsWhatWasCreated) {
  const fs::path one = put("one.md", "# One");
  const fs::path two = put("two.md", "# Two");
  putBytes(picks() / "a.zip", zipArchive({{"x.md", "# X"}}));

  std::stop_source before;
  before.request_stop();
  ScopedLogCapture log;
  FileImportReport report = run({picks() / "a.zip", one, two}, {}, before.get_token());
  EXPECT_TRUE(report.wasCancelled);
  EXPECT_EQ(report.created, 0);
  EXPECT_EQ(notes(), 0);
  EXPECT_EQ(log.count(LogLevel::info, "file import:"), 0u);  // nothing was imported

  std::stop_source during;
  report = importer_.importFiles(
      {one, two}, {},
      [&](std::int64_t done, std::int64_t) {
        if (done == 1) during.request_stop();
      },
      during.get_token());
  EXPECT_TRUE(report.wasCancelled);
  EXPECT_EQ(report.created, 1);
  EXPECT_EQ(notes(), 1);
  EXPECT_TRUE(fs::is_empty(work()));
}

TEST_F(FileImporterTest, AnEmptyListGivesAnEmptyReportAndItsSummary) {
  ScopedLogCapture log;
  EXPECT_EQ(run({}), FileImportReport{});
  EXPECT_EQ(log.count(LogLevel::info,
                      "file import: created 0, skipped 0, attachments 0, warnings 0, errors 0"),
            1u);
}

}  // namespace
}  // namespace kivo::test
