#include "importing/evernote_importer.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "foundation/base64.h"
#include "importing/enex_documents.h"
#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// One note; `body` goes inside en-note.
std::string note(const std::string& title, const std::string& body, const std::string& extra = "") {
  return "<note><title>" + title +
         "</title><content><![CDATA[<?xml version=\"1.0\"?><!DOCTYPE en-note SYSTEM "
         "\"http://xml.evernote.com/pub/enml2.dtd\"><en-note>" +
         body + "</en-note>]]></content>" + extra + "</note>\n";
}

std::string media(const std::string& data) {
  return "<en-media type=\"x\" hash=\"" + hexDigest(md5(data)) + "\"/>";
}

class EvernoteImporterTest : public StoreTest {
 protected:
  EvernoteImporterTest() : importer_(store_, paths_, [] { return at(500); }) {}

  fs::path put(const std::string& name, const std::string& bytes) {
    const fs::path path = temp_.path() / "picks" / name;
    putBytes(path, bytes);
    return path;
  }

  FileImportReport import(const std::string& document, FileImportOptions options = {},
                          std::function<bool()> isCancelled = {}) {
    return importer_.importFile(put("Travel.enex", document), options, {}, isCancelled);
  }

  std::int64_t notes() { return *scalar<std::int64_t>("SELECT count(*) FROM note"); }
  std::vector<std::string> texts() {
    return textColumn(db_, "SELECT text FROM note ORDER BY rowid");
  }
  std::vector<std::string> attachmentNames() {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(paths_.attachmentsURL()))
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  EvernoteImporter importer_;
};

TEST_F(EvernoteImporterTest, TheFileImporterImportsEachNoteWithTagsAndNotebook) {
  const fs::path file =
      put("Travel.enex",
          enex(note("Plans", "<div>Pack <b>light</b></div>", "<tag>Work</tag><tag>work</tag>") +
               note("Second", "<p>two</p>")));
  FileImporter files(
      store_, paths_, [] { return at(500); }, temp_.path() / "work");
  const std::int64_t before = notes();
  const FileImportReport report = files.importFiles({file}, {}, {});
  EXPECT_EQ(report.created, 2);
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  EXPECT_TRUE(report.warnings.empty()) << report.warnings.front();
  EXPECT_EQ(notes(), before + 2);
  EXPECT_EQ(texts(),
            (std::vector<std::string>{"# Plans\n\nPack **light**\n\n#Work #evernote/Travel",
                                      "# Second\n\ntwo\n\n#evernote/Travel"}));
}

TEST_F(EvernoteImporterTest, ResourcesBecomeAttachmentsMatchedByTheirDigest) {
  const std::string png = "\x89PNG\r\n\x1a\n-picture";
  const std::string pdf = "%PDF-1.4 scan";
  const std::string body = "<div>see " + media(png) + "</div><div>" + media(png) + "</div><div>" +
                           media("not here") + " and " + media(pdf) + "</div>";
  const FileImportReport report = import(
      enex(note("Res", body,
                resource(png, "image/png", "pic.png") + resource(png, "image/png", "copy.png") +
                    resource(pdf, "application/pdf", "scan.pdf") +
                    resource("other scan", "application/pdf", "scan.pdf") +
                    resource("third scan", "application/pdf", "Scan.PDF") +
                    resource("icon", "image/x-icon", "fav.ico") + resource("hashed", "image/png") +
                    "<resource><mime>text/plain</mime></resource>")));
  EXPECT_EQ(report.created, 1);
  EXPECT_EQ(report.attachmentsCopied, 6);
  const std::string pdfLink = R"(<!-- {"preview":"true","embed":"true"} -->)";
  const std::string hashed = hexDigest(md5("hashed")) + ".png";
  EXPECT_EQ(
      texts(),
      (std::vector<std::string>{"# Res\n\nsee ![](pic.png)\n![](pic.png)\n"
                                "[Evernote attachment not imported] and [scan.pdf](scan.pdf) " +
                                pdfLink + "\n\n[scan 2.pdf](scan%202.pdf) " + pdfLink +
                                "\n[Scan 3.PDF](Scan%203.PDF) " + pdfLink +
                                "\n[fav.ico](fav.ico) <!-- {\"embed\":\"true\"} -->\n![](" +
                                hashed + ")\n\n#evernote/Travel"}));
  std::vector<std::string> names = {"Scan 3.PDF", hashed,       "fav.ico",
                                    "pic.png",    "scan 2.pdf", "scan.pdf"};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(attachmentNames(), names);
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{
                "Travel.enex: note 1: an attachment was not imported (its data could not be "
                "decoded)",
                "Travel.enex: note 1: 1 attachment(s) are not in the export, marked in the text"}));
}

TEST_F(EvernoteImporterTest, TasksEncryptedTextSourceAndDatesComeThrough) {
  const FileImportReport report =
      import(enex(note("  Day\n one ",
                       "<div><en-todo checked=\"true\"/>done</div><div><en-todo/>open</div>"
                       "<div>before <en-crypt hint=\"pw\">U2FsdGVk</en-crypt> after</div>",
                       "<created>20130730T205204Z</created><updated>20130729T000000Z</updated>"
                       "<note-attributes><source-url> https://example.com/x </source-url>"
                       "</note-attributes>") +
                  note("Updated only", "<p>b</p>", "<updated>20200102T030405Z</updated>") +
                  note("Undated", "<p>c</p>", "<created>2013-07-30T20:52:04Z</created>")),
             FileImportOptions{.keepDates = true});
  EXPECT_EQ(report.created, 3);
  EXPECT_EQ(texts()[0],
            "# Day one\n\n- [x] done\n- [ ] open\n\nbefore [Encrypted Evernote text not imported] "
            "after\n\nSource: https://example.com/x\n\n#evernote/Travel");
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{"Travel.enex: note 1: 1 encrypted section(s) not imported"}));
  const auto dates = [&](int row) {
    return std::make_pair(
        *scalar<std::string>("SELECT createdAt FROM note ORDER BY rowid LIMIT 1 OFFSET ?", row),
        *scalar<std::string>("SELECT modifiedAt FROM note ORDER BY rowid LIMIT 1 OFFSET ?", row));
  };
  // A creation after the update takes the update's time.
  EXPECT_EQ(dates(0), std::make_pair(std::string("2013-07-29 00:00:00.000"),
                                     std::string("2013-07-29 00:00:00.000")));
  EXPECT_EQ(dates(1), std::make_pair(std::string("2020-01-02 03:04:05.000"),
                                     std::string("2020-01-02 03:04:05.000")));
  const std::string now = formatTimestamp(at(500));
  EXPECT_EQ(dates(2), std::make_pair(now, now));

  // Without keepDates every note gets the time of its import.
  import(enex(note("Again", "<p>x</p>", "<created>20130730T205204Z</created>")));
  EXPECT_EQ(dates(3), std::make_pair(now, now));
}

TEST_F(EvernoteImporterTest, EmptyNotesAreSkippedAndTitlesAloneKept) {
  const FileImportReport report = import(
      enex(note("", "<div> </div>", "<tag>Work</tag>") + note("Only a title", "") +
           note("", "", resource("file", "application/zip", "a.zip")) +
           note("", "<p>tags</p>", "<tag>ok</tag><tag>a`b`c</tag><tag>OK</tag><tag>`x`</tag>")));
  EXPECT_EQ(report.created, 3);
  EXPECT_EQ(report.skipped, 1);
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "# Only a title\n\n#evernote/Travel",
                         "[a.zip](a.zip) <!-- {\"embed\":\"true\"} -->\n\n#evernote/Travel",
                         "tags\n\n#ok #evernote/Travel"}));
  EXPECT_EQ(report.warnings, (std::vector<std::string>{
                                 "Travel.enex: note 1: empty, skipped",
                                 "Travel.enex: note 4: 2 tag(s) cannot become a tag, left out"}));
}

TEST_F(EvernoteImporterTest, ABrokenFileKeepsTheNotesBeforeTheBreak) {
  std::string nested = "<a>";
  for (int i = 0; i < 64; ++i) nested = "<d>" + nested + "</d>";
  struct Case {
    const char* name;
    std::string document;
    std::int64_t created;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"broken in the fourth note",
       enex(note("1", "a") + note("2", "b") + note("3", "c") + "<note><title>4</b></note>"), 3,
       "Travel.enex: the file is not valid XML (line 7, code " +
           std::to_string(XML_ERROR_TAG_MISMATCH) + "); notes before that point were imported"},
      {"other root", "<foo><note><title>x</title></note></foo>", 0,
       "Travel.enex: not an Evernote export (ENEX) file"},
      {"65 levels", enex(note("1", "a") + nested), 1,
       "Travel.enex: the file is nested too deeply (over 64 levels), reading stopped"},
  };
  for (const Case& c : cases) {
    const std::int64_t before = notes();
    const FileImportReport report = import(c.document);
    EXPECT_EQ(report.created, c.created) << c.name;
    EXPECT_EQ(notes(), before + c.created) << c.name;
    EXPECT_EQ(report.errors, std::vector<std::string>{c.error}) << c.name;
  }
  const FileImportReport missing = importer_.importFile(temp_.path() / "nothing.enex", {}, {}, {});
  EXPECT_EQ(missing.errors, std::vector<std::string>{"nothing.enex: not found"});
}

TEST_F(EvernoteImporterTest, EntityExpansionStopsWithinTheParsersLimits) {
  std::string laughs = "<!DOCTYPE en-export [<!ENTITY l0 \"lollollollollollollollollol\">";
  for (int i = 1; i <= 12; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "<!ENTITY file SYSTEM \"file:///etc/hostname\">]><en-export>" + note("kept", "a") +
            "<note><title>&file;</title></note><note><title>&l12;</title></note></en-export>";
  const FileImportReport report = import(laughs);
  EXPECT_EQ(report.created, 1);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0], "Travel.enex: the file is not valid XML (line 2, code " +
                                  std::to_string(XML_ERROR_AMPLIFICATION_LIMIT_BREACH) +
                                  "); notes before that point were imported");
  // The note naming a local file got nothing from it, so it was empty.
  EXPECT_EQ(report.warnings, std::vector<std::string>{"Travel.enex: note 2: empty, skipped"});
}

TEST_F(EvernoteImporterTest, OversizedBodiesAndResourcesPastTheBudgetAreReported) {
  importer_.limits.run = 10;
  const std::string big = "<note><content>" + std::string(67'108'865, 'x') + "</content></note>";
  const FileImportReport report =
      import(enex(note("small", "<p>a</p>", resource("12345678", "text/plain", "a.txt")) + big +
                  note("next", "<p>b</p>", resource("123", "text/plain", "b.txt"))));
  EXPECT_EQ(report.created, 2);
  EXPECT_EQ(report.errors, std::vector<std::string>{
                               "Travel.enex: note 2: the note body is too large (over 64 MB)"});
  EXPECT_EQ(report.warnings,
            std::vector<std::string>{"Travel.enex: note 3: an attachment was not imported (the 2 "
                                     "GB total limit of the run was reached)"});
  EXPECT_EQ(texts().back(), "# next\n\nb\n\n#evernote/Travel");
}

TEST_F(EvernoteImporterTest, CancellingBeforeANoteKeepsTheNotesStored) {
  int asked = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const FileImportReport report = importer_.importFile(
      put("Travel.enex", enex(note("1", "a") + note("2", "b") + note("3", "c") + note("4", "d"))),
      {}, [&](std::int64_t done, std::int64_t expected) { progress.emplace_back(done, expected); },
      [&] { return ++asked == 3; });
  EXPECT_EQ(report.created, 2);
  EXPECT_TRUE(report.wasCancelled);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(notes(), 2);
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 4}, {1, 4}, {2, 4}}));
}

TEST_F(EvernoteImporterTest, CountsNotesAcrossChunkBoundaries) {
  // One "<note>" straddles the 1 MiB chunk boundary, one ends right at it.
  std::string bytes(1'048'576 - 3, ' ');
  bytes += "<note>";
  bytes.insert(100, "<note>");
  bytes += std::string(1'048'576 - 6, ' ') + "<note><note>";
  EXPECT_EQ(EvernoteImporter::countNotes(put("count.enex", bytes)), 4);
  EXPECT_EQ(EvernoteImporter::countNotes(temp_.path() / "none.enex"), 0);
}

TEST(EvernoteNames, ResourceFileNames) {
  struct Case {
    std::optional<std::string> fileName;
    const char* mime;
    std::string name;
  };
  const std::string hash = "0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {std::nullopt, "image/png", hash + ".png"},
      {std::nullopt, "IMAGE/JPEG", hash + ".jpg"},
      {std::nullopt, "application/x-unknown", hash + ".bin"},
      {"../x.txt", "text/plain", "-x.txt"},
      {"  a\\b\tc  ", "application/pdf", "a-b-c.pdf"},
      {"notes.", "text/plain", "notes..txt"},
      {"...", "image/png", hash + ".png"},
      {"report.DOCX", "application/pdf", "report.DOCX"},
      {std::string(250, 'n') + ".pdf", "application/pdf", std::string(196, 'n') + ".pdf"},
      {std::string(99, 'n') + "\xC3\xA9" + std::string(99, 'n') + ".pdf", "application/pdf",
       std::string(99, 'n') + "\xC3\xA9" + std::string(95, 'n') + ".pdf"},
      {"a." + std::string(250, 'e'), "image/png", hash + ".png"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EvernoteImporter::resourceFileName(c.fileName, c.mime, hash), c.name)
        << c.fileName.value_or("<none>");
}

TEST(EvernoteNames, AttachmentLinks) {
  EXPECT_EQ(EvernoteImporter::attachmentMarkdown("my pic.png", true), "![](my%20pic.png)");
  EXPECT_EQ(
      EvernoteImporter::attachmentMarkdown("[a] é.PDF", false),
      "[\\[a\\] é.PDF](%5Ba%5D%20%C3%A9.PDF) <!-- {\"preview\":\"true\",\"embed\":\"true\"} -->");
  EXPECT_EQ(EvernoteImporter::attachmentMarkdown("a.ico", false),
            "[a.ico](a.ico) <!-- {\"embed\":\"true\"} -->");
}

TEST(EvernoteNames, ENEXDates) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    std::optional<Timestamp> date;
  };
  const auto utc = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return Timestamp(sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s));
  };
  const std::vector<Case> cases = {
      {"20130730T205204Z", utc(2013, 7, 30, 20, 52, 4)},
      {"20240229T235960Z", utc(2024, 3, 1, 0, 0, 0)},
      {"20230231T000000Z", utc(2023, 3, 3, 0, 0, 0)},
      {"2013-07-30T20:52:04Z", std::nullopt},
      {"20130730T205204", std::nullopt},
      {"20131330T205204Z", std::nullopt},
      {"20130700T205204Z", std::nullopt},
      {"20130730T245204Z", std::nullopt},
      {"20130730T206104Z", std::nullopt},
      {"2013073OT205204Z", std::nullopt},
      {"20130730X205204Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(EvernoteImporter::parseENEXDate(c.text), c.date) << c.text;
}

}  // namespace
}  // namespace kivo::test
