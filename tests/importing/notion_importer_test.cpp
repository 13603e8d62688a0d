#include "importing/notion_importer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"
#include "test_support/zip_builder.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// A Notion id made of one repeated hexadecimal digit.
std::string idOf(char digit) { return std::string(32, digit); }

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool anyStartsWith(const std::vector<std::string>& texts, const std::string& prefix) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return t.starts_with(prefix); });
}

std::string zipOf(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<ZipItem> items;
  for (const auto& [name, data] : files) items.push_back(ZipItem{.name = name, .data = data});
  return zipArchive(items);
}

class NotionImportTest : public StoreTest {
 protected:
  NotionImportTest()
      : importer_(
            store_, paths_, [] { return at(500); }, work()) {}

  fs::path source() const { return temp_.path() / "source"; }
  fs::path work() const { return temp_.path() / "tmp"; }

  fs::path put(const std::string& relative, const std::string& bytes) const {
    putBytes(source() / relative, bytes);
    return source() / relative;
  }

  FileImportReport import(const fs::path& url, NotionImporter::CancelCheck cancel = {},
                          FileImportOptions options = {}) {
    FileImportReport report = importer_.importFile(url, options, {}, cancel);
    // Every run removes its work folder, cancelled ones included.
    EXPECT_TRUE(!fs::exists(work()) || fs::is_empty(work())) << "a work folder was left behind";
    return report;
  }

  std::string noteText(const FileImportReport& report, std::size_t i) {
    return i < report.createdNoteIds.size() ? text(report.createdNoteIds[i]) : "<no note>";
  }
  std::vector<std::string> texts(const FileImportReport& report) {
    std::vector<std::string> all;
    for (const std::string& id : report.createdNoteIds) all.push_back(text(id));
    return all;
  }

  NotionImporter importer_;
};

TEST_F(NotionImportTest, PagesOfAZipBecomeTaggedNotesWithLinksBetweenThem) {
  const std::string parent = "Q1 Plan " + idOf('1') + ".md";
  const std::string child = "Q1 Plan/Kickoff " + idOf('2') + ".md";
  const fs::path zip = put(
      "Export.zip",
      zipOf({{parent, "# Q1 Plan\n\nSee [the kickoff](Q1%20Plan/Kickoff%20" + idOf('2') +
                          ".md#h) and [old](Elsewhere%20" + idOf('9') +
                          ".md).\n\n```\n[code](Q1%20Plan/Kickoff%20" + idOf('2') + ".md)\n```\n"},
             {child, "# Kickoff\n\nBack to [plan](../Q1%20Plan%20" + idOf('1') + ".md)"}}));

  const FileImportReport report = import(zip);
  ASSERT_EQ(report.created, 2) << ::testing::PrintToString(report.errors);
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  EXPECT_EQ(noteText(report, 0), "# Q1 Plan\n\nSee [[Kickoff]] and [old](Elsewhere%20" + idOf('9') +
                                     ".md).\n\n```\n[code](Q1%20Plan/Kickoff%20" + idOf('2') +
                                     ".md)\n```\n\n#notion");
  EXPECT_EQ(noteText(report, 1), "# Kickoff\n\nBack to [[Q1 Plan]]\n\n#notion/Q1 Plan#");
  EXPECT_TRUE(contains(
      report.warnings,
      "Export.zip/" + parent + ": 1 link(s) to pages outside this export left as they were"))
      << ::testing::PrintToString(report.warnings);
  // The child carries the tag of its parent page's path.
  EXPECT_EQ(
      *scalar<std::int64_t>("SELECT count(*) FROM note_tag JOIN tag ON tag.id = note_tag.tagId "
                            "WHERE tag.displayPath = 'notion/Q1 Plan' AND note_tag.isDirect"),
      1);
}

TEST_F(NotionImportTest, TitlesAreMadeUniqueAndADatabaseIsOneTableNote) {
  put("W/Notes " + idOf('1') + ".md", "first");
  put("W/notes " + idOf('2') + ".md", "second");
  put("W/Tasks " + idOf('3') + ".csv", "Name,Done\nWrite,yes\nMissing,no\n");
  put("W/Tasks " + idOf('3') + "_all.csv", "Name,Done,Extra\nWrite,yes,1\n");
  put("W/Tasks " + idOf('3') + "/write " + idOf('4') + ".md", "# Write\nrow page");
  put("W/plain.csv", "a,b\n1,2\n");

  const FileImportReport report = import(source() / "W");
  ASSERT_EQ(report.created, 4) << ::testing::PrintToString(report.errors);
  const std::vector<std::string> all = texts(report);
  EXPECT_EQ(all[0], "# Notes\n\nfirst\n\n#notion");
  EXPECT_EQ(all[2], "# notes (2)\n\nsecond\n\n#notion");
  EXPECT_EQ(all[1],
            "# Tasks\n\n| Name | Done |\n| --- | --- |\n| [[Write]] | yes |\n| Missing | no |"
            "\n\n#notion");
  EXPECT_EQ(all[3], "# Write\nrow page\n\n#notion/Tasks");
}

TEST_F(NotionImportTest, PrivateUseCharactersInAPageStayAsWritten) {
  const std::string body = "icon \uE000 text \uE001 and \uE0007\uE001 and \uE0000x";
  put("W/Icons " + idOf('1') + ".md", body);
  const FileImportReport report = import(source() / "W");
  ASSERT_EQ(report.created, 1);
  EXPECT_EQ(noteText(report, 0), "# Icons\n\n" + body + "\n\n#notion");
}

TEST_F(NotionImportTest, FailedAndEmptyPagesLeaveTheRunGoing) {
  const fs::path big = put("W/Big " + idOf('1') + ".md", "");
  fs::resize_file(big, 134'217'729);                // sparse: one byte over the page limit
  put("W/Blank " + idOf('2') + ".md", "\n\xA0\n");  // not UTF-8, and blank once decoded
  put("W/Commas " + idOf('3') + ".csv", ",,\n");
  put("W/Empty " + idOf('4') + ".html", "<html><body><script>x()</script></body></html>");
  put("W/Kept " + idOf('5') + ".md", "kept");

  const FileImportReport report = import(source() / "W");
  EXPECT_EQ(report.created, 1);
  EXPECT_EQ(report.skipped, 3);
  EXPECT_EQ(report.errors, std::vector<std::string>{"W/Big " + idOf('1') +
                                                    ".md: file is too large (over 128 MB)"});
  EXPECT_EQ(report.warnings, (std::vector<std::string>{
                                 "W/Blank " + idOf('2') + ".md: empty, skipped",
                                 "W/Commas " + idOf('3') + ".csv: empty, skipped",
                                 "W/Empty " + idOf('4') + ".html: empty, skipped",
                             }));
}

TEST_F(NotionImportTest, KeptDatesComeFromTheFileAndNeverRunBackwards) {
  const fs::path page = put("W/Dated " + idOf('1') + ".md", "dated");
  fs::last_write_time(page, fs::file_time_type::clock::from_sys(
                                Timestamp(std::chrono::sys_days{std::chrono::year{2020} / 1 / 2})));
  FileImportReport report = import(source() / "W", {}, FileImportOptions{.keepDates = true});
  ASSERT_EQ(report.created, 1);
  const std::string& kept = report.createdNoteIds[0];
  EXPECT_EQ(scalar<std::string>("SELECT createdAt FROM note WHERE id = ?", kept),
            "2020-01-02 00:00:00.000");
  EXPECT_EQ(scalar<std::string>("SELECT modifiedAt FROM note WHERE id = ?", kept),
            "2020-01-02 00:00:00.000");

  report = import(source() / "W");
  ASSERT_EQ(report.created, 1);
  EXPECT_EQ(
      scalar<std::string>("SELECT createdAt FROM note WHERE id = ?", report.createdNoteIds[0]),
      formatTimestamp(at(500)));
}

TEST_F(NotionImportTest, HTMLPagesLinkToOtherPagesByAnchor) {
  put("W/Home " + idOf('1') + ".html",
      "<html><head><title>Home &amp; Away</title></head><body><p>Go <a href='Sub%20" + idOf('2') +
          ".html'>there</a> or <a href=\"gone.html\">gone</a>.</p></body></html>");
  put("W/Sub " + idOf('2') + ".html", "<title>Sub/Page</title><p>x</p>");
  const FileImportReport report = import(source() / "W");
  ASSERT_EQ(report.created, 2) << ::testing::PrintToString(report.errors);
  EXPECT_EQ(noteText(report, 0), "# Home & Away\n\nGo [[Sub\\/Page]] or gone.\n\n#notion");
  EXPECT_TRUE(anyStartsWith(report.warnings, "W/Home " + idOf('1') + ".html: 1 link(s)"));
}

TEST_F(NotionImportTest, NestedArchivesStopAtTheThirdLevel) {
  const std::string page = "P " + idOf('1') + ".md";
  std::string inner = zipOf({{"Deep " + idOf('5') + ".md", "too deep"}});
  for (const char* part : {"part-4.zip", "part-3.zip", "part-2.zip"})
    inner = zipOf({{page, "level"}, {part, inner}});
  const fs::path zip = put("Outer.zip", zipOf({{"part-1.zip", inner}}));

  const FileImportReport report = import(zip);
  EXPECT_EQ(report.created, 3) << ::testing::PrintToString(report.errors);
  EXPECT_TRUE(contains(report.warnings,
                       "Outer.zip/part-1.zip/part-2.zip/part-3.zip/part-4.zip: nested archives "
                       "too deep or too many, skipped"))
      << ::testing::PrintToString(report.warnings);
}

TEST_F(NotionImportTest, ARefusedPartLeavesTheOtherPartsToImport) {
  std::vector<ZipItem> bad{ZipItem{.name = "Bad " + idOf('1') + ".md", .data = "bad"}};
  bad[0].crc = 0x12345678;
  const std::string escaping = zipOf({{"../../x", "escaped"}});
  const fs::path zip =
      put("Export.zip", zipOf({{"Export-part-1.zip", zipArchive(bad)},
                               {"Export-part-2.zip", zipOf({{"Good " + idOf('2') + ".md", "ok"}})},
                               {"Export-part-3.zip", escaping}}));

  const FileImportReport report = import(zip);
  EXPECT_EQ(report.created, 1);
  EXPECT_EQ(noteText(report, 0), "# Good\n\nok\n\n#notion");
  ASSERT_EQ(report.errors.size(), 2u) << ::testing::PrintToString(report.errors);
  EXPECT_TRUE(report.errors[0].starts_with("Export.zip/Export-part-1.zip: archive refused: "))
      << report.errors[0];
  EXPECT_TRUE(report.errors[1].starts_with("Export.zip/Export-part-3.zip: archive refused: "))
      << report.errors[1];
  EXPECT_FALSE(fs::exists(temp_.path() / "x"));
  EXPECT_FALSE(fs::exists(work().parent_path() / "x"));
}

TEST_F(NotionImportTest, TheBudgetStopsExtractionAndWalking) {
  const std::string part =
      zipOf({{"A " + idOf('1') + ".md", "a"}, {"B " + idOf('2') + ".md", "b"}});
  const fs::path zip = put("Export.zip", zipOf({{"part-1.zip", part}, {"part-2.zip", part}}));
  importer_.budget.entries = 4;  // the outer archive uses two, the first part two more
  FileImportReport report = import(zip);
  EXPECT_EQ(report.created, 2) << ::testing::PrintToString(report.warnings)
                               << ::testing::PrintToString(report.errors);
  EXPECT_TRUE(contains(report.warnings,
                       "Export.zip/part-2.zip: does not fit the extraction budget of this import, "
                       "this and later parts skipped"))
      << ::testing::PrintToString(report.warnings);

  importer_.budget = NotionImporter::defaultBudget;
  importer_.budget.files = 4;  // two part archives, then the first part's two pages
  report = import(zip);
  EXPECT_EQ(report.created, 2);
  EXPECT_TRUE(contains(report.warnings,
                       "Export.zip/part-2.zip: more files than the file budget of this import "
                       "allows, the rest of it and later parts were skipped"))
      << ::testing::PrintToString(report.warnings);
}

TEST_F(NotionImportTest, CancellingRemovesTheWorkFolderAndCreatesNothing) {
  const fs::path zip =
      put("Export.zip", zipOf({{"part-1.zip", zipOf({{"A " + idOf('1') + ".md", "a"}})}}));
  for (int allowed : {0, 1}) {
    int checks = 0;
    const FileImportReport report = import(zip, [&] { return checks++ >= allowed; });
    EXPECT_TRUE(report.wasCancelled) << allowed;
    EXPECT_EQ(report.created, 0) << allowed;
  }
  EXPECT_EQ(*scalar<std::int64_t>("SELECT count(*) FROM note"), 0);
}

TEST_F(NotionImportTest, TheWorkFolderIsPrivateAndNamedForTheRun) {
  put("W/A " + idOf('1') + ".md", "a");
  std::vector<std::string> seen;
  importer_.importFile(source() / "W", {},
                       [&](std::int64_t, std::int64_t) {
                         for (const auto& entry : fs::directory_iterator(work())) {
                           seen.push_back(entry.path().filename().string());
                           EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
                                     fs::perms::owner_all);
                         }
                       },
                       {});
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.front().starts_with("morvelin-notion-")) << seen.front();
  EXPECT_EQ(seen.front().size(), std::string("morvelin-notion-").size() + 36);
  EXPECT_TRUE(fs::is_empty(work()));
}

TEST_F(NotionImportTest, SourcesThatAreNoExport) {
  const fs::path notes = put("notes.txt", "hello");
  EXPECT_EQ(import(notes).errors,
            std::vector<std::string>{"notes.txt: choose the export's zip file or its folder"});
  EXPECT_EQ(import(source() / "missing").errors, std::vector<std::string>{"missing: not found"});
  put("Empty/readme.txt", "x");
  EXPECT_EQ(import(source() / "Empty").warnings,
            std::vector<std::string>{"Empty: no Notion pages found"});
}

TEST_F(NotionImportTest, TheFileImporterRoutesExportsAndKeepsPlainFolders) {
  put("Plain/a.md", "# A\nplain");
  put("Plain/b.md", "# B\nplain");
  put("Export/Page " + idOf('1') + ".md", "# Page\nfrom notion");
  // Named like an export, but its pages carry no ids: the file importer takes its content.
  put("Parts.zip", zipOf({{"part-1.zip", zipOf({{"c.md", "# C\nplain"}, {"Bad.zip", "x"}})}}));
  FileImporter files(
      store_, paths_, [] { return at(500); }, work());
  const FileImportReport report =
      files.importFiles({source() / "Plain", source() / "Export", source() / "Parts.zip"}, {}, {});
  EXPECT_EQ(report.created, 4) << ::testing::PrintToString(report.errors);
  EXPECT_EQ(texts(report),
            (std::vector<std::string>{"# A\nplain", "# B\nplain", "# Page\nfrom notion\n\n#notion",
                                      "# C\nplain"}));
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  EXPECT_TRUE(fs::is_empty(work()));
}

TEST(NotionDetectionTest, CountsPagesWithIdsAndPartArchives) {
  TempDir temp;
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    bool expected;
  };
  const Case cases[] = {
      {{{"a " + idOf('1') + ".md", ""}, {"b " + idOf('2') + ".md", ""}, {"c.md", ""}}, true},
      {{{"a " + idOf('1') + ".md", ""}, {"c.md", ""}}, false},
      {{{"Export-1-Part-1.zip", ""}, {"part-2.zip", ""}}, true},
      {{{"part-1.zip", ""}, {"read.txt", ""}}, false},
      {{{"db " + idOf('1') + ".csv", ""}}, false},
      {{{"__MACOSX/a " + idOf('1') + ".md", ""}, {"b.md", ""}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path folder = temp.path() / std::to_string(n);
    for (const auto& [name, data] : c.files) putBytes(folder / name, data);
    EXPECT_EQ(NotionImporter::looksLikeNotionExport(folder), c.expected) << "folder " << n;
    const fs::path zip = temp.path() / (std::to_string(n) + ".zip");
    putBytes(zip, zipOf(c.files));
    EXPECT_EQ(NotionImporter::looksLikeNotionExport(zip), c.expected) << "zip " << n;
    ++n;
  }
  putBytes(temp.path() / "broken.zip", "PK not really");
  EXPECT_FALSE(NotionImporter::looksLikeNotionExport(temp.path() / "broken.zip"));
  fs::create_directory(temp.path() / "empty");
  EXPECT_FALSE(NotionImporter::looksLikeNotionExport(temp.path() / "empty"));
}

TEST(NotionPageModelTest, SplitsIdsAndNamesPartArchives) {
  using Split = std::pair<std::string, std::optional<std::string>>;
  const std::string mixed = "0123456789ABCDEF0123456789abcdef";
  EXPECT_EQ(NotionImporter::splitNotionId("Plan  " + mixed),
            (Split{"Plan", "0123456789abcdef0123456789abcdef"}));
  EXPECT_EQ(NotionImporter::splitNotionId("Plan" + mixed), (Split{"Plan" + mixed, std::nullopt}));
  EXPECT_EQ(NotionImporter::splitNotionId(mixed), (Split{"", "0123456789abcdef0123456789abcdef"}));
  const std::string accented = "x " + mixed.substr(0, 30) + "\u00e9";
  EXPECT_EQ(NotionImporter::splitNotionId(accented), (Split{accented, std::nullopt}));

  for (const char* name : {"Export-3f2a-Part-1.zip", "part-12.zip"})
    EXPECT_TRUE(NotionImporter::isPartArchive(name)) << name;
  for (const char* name : {"notes-part-1a.zip", "apart-2.zip", "export.zip", "part-.zip"})
    EXPECT_FALSE(NotionImporter::isPartArchive(name)) << name;

  EXPECT_EQ(NotionImporter::cleanTitle(" a [b]\t|\n c "), "a (b) - c");
  EXPECT_EQ(NotionImporter::chainTitle("a#b|c\\d/e"), "a b c d-e");
  EXPECT_EQ(NotionImporter::markdownTitle("\xEF\xBB\xBF\n  # Overview #\r\nmore"), "Overview");
  EXPECT_EQ(NotionImporter::markdownTitle("## Deeper\n# Later"), std::nullopt);
  EXPECT_EQ(NotionImporter::htmlTitle("<TITLE>a &lt;b&gt;</Title>"), "a <b>");
  EXPECT_EQ(NotionImporter::decodeBasicEntities("&amp;lt; &#39;&quot;"), "&lt; '\"");
}

TEST(NotionPageModelTest, TitlesFoldCaseAndCompositionAndIndexesKeepFirstIds) {
  std::vector<NotionImporter::Page> pages(4);
  const char* names[] = {"Notes", "notes", "NOTES", "Caf\u00e9"};
  for (int i = 0; i < 4; ++i) {
    pages[i].name = names[i];
    pages[i].url = "/x/" + std::to_string(i) + ".md";
    pages[i].stem = names[i];
    pages[i].id = idOf('1');
  }
  pages.push_back(pages[3]);
  pages[4].name = "Cafe\u0301";
  pages[4].url = "/x/4.md";
  pages[4].stem = "CAFE\u0301";
  NotionImporter::makeTitlesUnique(pages);
  EXPECT_EQ(pages[1].title, "notes (2)");
  EXPECT_EQ(pages[2].title, "NOTES (3)");
  EXPECT_EQ(pages[4].title, "Cafe\u0301 (2)");
  const NotionImporter::PageIndex index = NotionImporter::indexPages(pages);
  EXPECT_EQ(index.byId.at(idOf('1')), 0u);
  EXPECT_EQ(index.byPath.at("/x/4.md"), 4u);
  // One entry per folded stem, the later page replacing the earlier.
  EXPECT_EQ(index.byFolder.at("/x"), (NotionImporter::Indexes{{"notes", 2}, {"caf\u00e9", 4}}));
}

TEST(NotionTextTest, CSVFieldsAndCells) {
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(NotionImporter::parseCSV("a,\"b,\"\"c\"\"\nd\"x\n\n,\ne\"f"), (Rows{{"a",
                                                                                 "b,\"c\"\nd"
                                                                                 "x"},
                                                                                {"", ""},
                                                                                {"e\"f"}}));
  EXPECT_EQ(NotionImporter::parseCSV("a\r\nb\rc"), (Rows{{"a"}, {"b"}, {"c"}}));
  EXPECT_EQ(NotionImporter::parseCSV(""), Rows{});
  EXPECT_EQ(NotionImporter::tableCell(" #a | b\nc (#d e #f#g "), "\\#a \\| b<br>c (\\#d e \\#f#g");
}

TEST(NotionTextTest, HeadingsAndTags) {
  struct Case {
    std::string title, text, expected;
  };
  const Case cases[] = {
      {"A#1", "body", "# A\\#1\n\nbody"},
      {"A", "\n\n  # Other\nbody", "\n\n# A\nbody"},
      {"A", "# A\nbody", "# A\nbody"},
      {"A", " \n\t", "# A\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NotionImporter::applyTitleHeading(c.title, c.text), c.expected) << c.text;

  EXPECT_EQ(NotionImporter::folderTag({}), "#notion");
  EXPECT_EQ(NotionImporter::folderTag({"Work"}), "#notion/Work");
  EXPECT_EQ(NotionImporter::folderTag({"Q1 Plan", "Kick"}), "#notion/Q1 Plan/Kick#");
  // A code span cannot stand in a tag; the tag-safe form can.
  EXPECT_EQ(NotionImporter::folderTag({"x`y`z", "c"}), "#notion/x y z/c#");
  EXPECT_EQ(NotionImporter::appendTag("#t", "x\n\n"), "x\n\n#t");
}

TEST(NotionLinkTest, MarkdownLinksBecomePlaceholdersOnlyWhenTheyReachAPage) {
  std::vector<NotionImporter::Page> pages(3);
  pages[0].url = "/e/A " + idOf('1') + ".md";
  pages[0].id = idOf('1');
  pages[1].url = "/e/sub/B.md";
  pages[2].url = "/e/Tasks " + idOf('2') + ".csv";  // a database is a page too
  pages[2].id = idOf('2');
  const NotionImporter::PageIndex index = NotionImporter::indexPages(pages);
  const std::string p0 = NotionImporter::placeholder(0);
  const std::string p1 = NotionImporter::placeholder(1);
  const std::string p2 = NotionImporter::placeholder(2);
  struct Case {
    std::string line, expected;
    std::int64_t outside;
  };
  const Case cases[] = {
      {"[a](A%20" + idOf('1') + ".md#x) [b](<sub/B.md> \"t\")", p0 + " " + p1, 0},
      {"[a](elsewhere/A%20" + idOf('1') + ".md)", p0, 0},
      {"[x](https://a.md) [y](/abs.md) [z](#h.md) [w](pic.png)", "", 0},
      {"[m](missing.md) [n](gone.html?q)", "", 2},
      {"[t](Tasks%20" + idOf('2') + ".csv) [u](other/Tasks%20" + idOf('2') + ".CSV)", p2 + " " + p2,
       0},
      {"[v](gone.csv)", "", 1},
      {"![i](sub/B.md) `[c](sub/B.md)` \\[d](sub/B.md)", "", 0},
      {"[outer [inner](sub/B.md)](A%20" + idOf('1') + ".md)", p0, 0},
      {"[outer [inner](sub/B.md)](missing.md)", "[outer " + p1 + "](missing.md)", 1},
      {"```\n[a](sub/B.md)\n```\n[a](sub/B.md)", "```\n[a](sub/B.md)\n```\n" + p1, 0},
  };
  for (const Case& c : cases) {
    std::int64_t outside = 0;
    EXPECT_EQ(NotionImporter::rewriteMarkdownLinks(c.line, "/e", index, outside),
              c.expected.empty() ? c.line : c.expected)
        << c.line;
    EXPECT_EQ(outside, c.outside) << c.line;
  }
}

TEST(NotionLinkTest, HTMLAnchorsAndExpansion) {
  const NotionImporter::Resolver resolve = [](std::string_view d) -> std::optional<std::size_t> {
    if (d == "Sub Page.html" || d == "P.html") return 3;
    return std::nullopt;
  };
  const std::string p3 = NotionImporter::placeholder(3);
  struct Case {
    std::string html, expected;
    std::int64_t outside;
  };
  const Case cases[] = {
      {"<p><a class=x href='Sub Page.html'>t<b>x</b></a>!</p>", "<p>" + p3 + "!</p>", 0},
      {"<A HREF=P.html>t</A ><abbr href=P.html>a</abbr><area href=P.html>",
       p3 + "<abbr href=P.html>a</abbr><area href=P.html>", 0},
      {"<a href=\"P.html\">open <a href=gone.md>x", "", 0},
      {"<a href=gone.md>x</a><a href=\"x\">y</a><a name=P.html href>z</a>", "", 1},
      {"<a href=\"P.html\" title='a>b'>t</a>", p3, 0},
      // A text without anchors comes back decoded, however short.
      {"\xC3", "\xEF\xBF\xBD", 0},
      {"a\xFF", "a\xEF\xBF\xBD", 0},
      {"<p>\xC3</p>", "<p>\xEF\xBF\xBD</p>", 0},
  };
  for (const Case& c : cases) {
    std::int64_t outside = 0;
    EXPECT_EQ(NotionImporter::rewriteHTMLAnchors(c.html, resolve, outside),
              c.expected.empty() ? c.html : c.expected)
        << c.html;
    EXPECT_EQ(outside, c.outside) << c.html;
  }

  std::vector<NotionImporter::Page> pages(3);
  pages[2].title = "a/b";
  const std::string open = "\uE000";
  const std::string close = "\uE001";
  struct Expansion {
    std::string text, expected;
  };
  const Expansion expansions[] = {
      {"x " + open + "2" + close + " y", "x [[a\\/b]] y"},
      {open + "7" + close + open + "+2" + close + open,
       open + "7" + close + open + "+2" + close + open},
      {close + "2" + open + "2", close + "2" + open + "2"},
      {open + open + "2" + close, open + "[[a\\/b]]"},
  };
  for (const Expansion& e : expansions)
    EXPECT_EQ(NotionImporter::expandPageLinks(e.text, pages), e.expected) << e.text;
}

// Placeholders are written with the index's shortest digits: a number with leading zeros is a
// page's own text, which turning the links back must give again.
TEST(NotionLinkTest, OnlyPlaceholdersAsWrittenExpand) {
  std::vector<NotionImporter::Page> pages(3);
  pages[0].title = "zero";
  pages[2].title = "two";
  const std::string open = "\uE000";
  const std::string close = "\uE001";
  const std::string kept[] = {open + "02" + close, open + "00" + close, open + "0002" + close};
  for (const std::string& text : kept)
    EXPECT_EQ(NotionImporter::expandPageLinks(text, pages), text) << text;
  EXPECT_EQ(NotionImporter::expandPageLinks(open + "0" + close + open + "02" + close, pages),
            "[[zero]]" + open + "02" + close);
  EXPECT_EQ(NotionImporter::expandPageLinks(NotionImporter::placeholder(2), pages), "[[two]]");
}

}  // namespace
}  // namespace kivo::test
