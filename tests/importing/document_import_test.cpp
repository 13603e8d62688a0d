// HTML, RTF and RTFD documents through the file importer: checks before reading, conversion,
// attachments and report lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "document_import_fixture.h"

namespace kivo::test {
namespace {

TEST_F(DocumentImportTest, AnRTFBecomesANoteWithItsPictures) {
  const fs::path doc = put("Trip.rtf", rtf("{\\b Day one}\\\n{\\pict\\pngblip " + hexDigest(kPNG) +
                                           "}{\\pict\\emfblip 0102}"));
  const FileImportReport report = run({doc}, FileImportOptions{false, true});
  ASSERT_EQ(report.created, 1) << (report.errors.empty() ? "" : report.errors.front());
  EXPECT_EQ(noteText(report), "# Trip\n\n**Day one**\n![](image.png)");
  EXPECT_EQ(files(report.createdNoteIds[0]), std::vector<std::string>{"image.png"});
  EXPECT_EQ(report.attachmentsCopied, 1);
  EXPECT_EQ(report.warnings,
            std::vector<std::string>{"Trip.rtf: 1 attachment(s) that are not images were skipped"});
}

TEST_F(DocumentImportTest, AnRTFDAttachesOnlyRegularFilesInsideItsPackage) {
  put("outside.png", kPNG);
  put("Notes.rtfd/photo one.png", kPNG + "1");
  put("Notes.rtfd/TXT.rtf", rtf("see " + nextGraphic("photo one.png") + nextGraphic("missing.png") +
                                nextGraphic("../outside.png") + nextGraphic("TXT.rtf") + " end"));
  const FileImportReport report = run({pick("Notes.rtfd")});
  ASSERT_EQ(report.created, 1) << (report.errors.empty() ? "" : report.errors.front());
  // The RTF text itself is found, is no image, and counts as skipped.
  EXPECT_EQ(noteText(report), "see ![](photo%20one.png) end");
  EXPECT_EQ(files(report.createdNoteIds[0]), std::vector<std::string>{"photo one.png"});
  EXPECT_EQ(report.warnings, std::vector<std::string>{
                                 "Notes.rtfd: 1 attachment(s) that are not images were skipped"});
}

TEST_F(DocumentImportTest, UnsafePackagesAreRefusedBeforeAnythingIsRead) {
  const struct {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::optional<std::string> reason;  // nothing: accepted
  } cases[] = {
      {"Link.rtfd",
       [](const fs::path& p) {
         putBytes(p / "TXT.rtf", "{\\rtf1 x}");
         fs::create_symlink(p / "TXT.rtf", p / "inside.rtf");
       },
       "it contains a symbolic link"},
      {"Many.rtfd",
       [](const fs::path& p) {
         fs::create_directories(p);
         for (int i = 0; i < 10'001; ++i) std::ofstream(p / ("f" + std::to_string(i)));
       },
       "it holds too many files"},
      {"Big.rtfd",
       [](const fs::path& p) {
         putBytes(p / "TXT.rtf", "{\\rtf1 x}");
         putSparse(p / "sub" / "photo.png", 40 * kMiB);
       },
       "a file is too large (photo.png)"},
      {"Deep.rtfd", [](const fs::path& p) { fs::create_directories(p / "1/2/3/4/5/6/7/8/9"); },
       "folders are nested too deeply"},
      {"Pipe.rtfd",
       [](const fs::path& p) {
         fs::create_directories(p);
         ::mkfifo((p / "pipe").c_str(), 0600);
       },
       "it contains a special file"},
      {"Total.rtfd",
       [](const fs::path& p) {
         for (int i = 0; i < 5; ++i) putSparse(p / ("part" + std::to_string(i)), 30 * kMiB);
       },
       "it is larger than 128 MB"},
      {"Nested TXT.rtfd", [](const fs::path& p) { putSparse(p / "a" / "TXT.rtf", 33 * kMiB); },
       "a file is too large (TXT.rtf)"},
      {"Fine.rtfd",
       [](const fs::path& p) {
         putSparse(p / "TXT.rtf", 100 * kMiB);
         fs::create_directories(p / "1/2/3/4/5/6/7/8");
         putSparse(p / ".hidden", 10);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path package = pick(c.name);
    c.make(package);
    std::optional<std::string> reason;
    try {
      FileImporter::checkPackage(package);
    } catch (const FileImportError& error) {
      EXPECT_EQ(error.kind(), FileImportError::Kind::unsafePackage);
      reason = error.reason();
    }
    EXPECT_EQ(reason, c.reason) << c.name;
  }
  fs::create_directory_symlink(pick("Fine.rtfd"), pick("Linked.rtfd"));
  EXPECT_THROW(FileImporter::checkPackage(pick("Linked.rtfd")), FileImportError);

  // Through a run: one error line each; the zeros of the accepted package are no RTF.
  const FileImportReport report = run({pick("Big.rtfd"), pick("Fine.rtfd"), pick("Deep.rtfd")});
  EXPECT_EQ(report.errors, (std::vector<std::string>{
                               "Big.rtfd: package refused: a file is too large (photo.png)",
                               "Fine.rtfd: document could not be read",
                               "Deep.rtfd: package refused: folders are nested too deeply"}));
  EXPECT_EQ(report.created, 0);
}

TEST_F(DocumentImportTest, FailedAndEmptyDocumentsLeaveTheRunGoing) {
  putSparse(pick("huge.rtf"), 200 * kMiB);
  putSparse(pick("huge.html"), 129 * kMiB);
  put("broken.rtf", "not rtf at all");
  put("blank.rtf", rtf("  \\par \\tab \\par"));
  put("blank.html", "<p> </p>");
  put("ok.rtf", rtf("fine"));
  const FileImportReport report = run({pick("huge.rtf"), pick("huge.html"), pick("broken.rtf"),
                                       pick("blank.rtf"), pick("blank.html"), pick("ok.rtf")});
  EXPECT_EQ(report.errors, (std::vector<std::string>{
                               "huge.rtf: file is too large (over 128 MB)",
                               "huge.html: file is too large (over 128 MB)",
                               "broken.rtf: document could not be read",
                           }));
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{"blank.rtf: empty, skipped", "blank.html: empty, skipped"}));
  EXPECT_EQ(report.skipped, 2);
  EXPECT_EQ(report.created, 1);
  EXPECT_EQ(noteText(report), "fine");
}

TEST_F(DocumentImportTest, HTMLKeepsSmallEmbeddedImagesThenFilesBesideThePage) {
  put("Page/picture.png", kPNG + "beside");
  const std::string small = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB";
  // 40 MiB once decoded.
  const std::string large = "data:image/png;base64," + std::string(40 * kMiB / 3 * 4, 'A');
  put("Page/page.html", "<p>caf\xE9</p><img src=\"" + small + "\"><img src=\"" + large +
                            "\"><img src=\"picture.png\"><img src=\"../../escape.png\">");
  const FileImportReport report = run({pick("Page/page.html")});
  ASSERT_EQ(report.created, 1) << (report.errors.empty() ? "" : report.errors.front());
  const std::string id = report.createdNoteIds[0];
  EXPECT_EQ(noteText(report), "café\n\n![](image.png)![](picture.png)![](../../escape.png)");
  EXPECT_EQ(files(id), (std::vector<std::string>{"image.png", "picture.png"}));
  EXPECT_EQ(report.attachmentsCopied, 2);
  ASSERT_GE(report.warnings.size(), 2u);
  EXPECT_EQ(report.warnings[0], "page.html: not valid UTF-8, read as Windows-1252");
  EXPECT_EQ(report.warnings[1], "page.html: 1 embedded image(s) too large, left out");
}

}  // namespace
}  // namespace kivo::test
