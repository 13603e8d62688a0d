// PDF files and printouts of the export page: the outline of the note's headings, internal
// links kept as the page wrote them, the private work folder, proceed, and printing.
#include <gtest/gtest.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QEventLoop>
#include <QPrinter>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QPDFOutlineDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <string>
#include <vector>

#include "common/qt_main_executor.h"
#include "foundation/app_identity.h"
#include "foundation/clock.h"
#include "rendering/note_renderer.h"
#include "rendering/pdf_outline.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes and prints notes through the real export page, then opens the files with qpdf for their
// structure and with poppler for their text and pixels. The fixture points XDG_RUNTIME_DIR at its
// own temporary folder, and the checks of work folders count on that. wait turns an operation with
// a callback into a returned value by pumping the event loop through spinUntil, which gives up
// after 60 seconds of real time unless told otherwise. The tests at the end need no page: they
// place headings on hand-made lines and hand finishPrintedPDF a file that is no PDF.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Where an internal link of a page leads: the page index and the point.
struct LinkTarget {
  // Counted from 0, and -1 when the destination is not a page of the file.
  int page = 0;
  double x = 0;
  double y = 0;
  // Coordinates are compared exactly: a finished file has to keep the numbers the page wrote, not
  // ones close to them.
  bool operator==(const LinkTarget&) const = default;
};

// Lets googletest print readable targets when two lists differ.
std::ostream& operator<<(std::ostream& out, const LinkTarget& t) {
  return out << "page " << t.page << " at (" << t.x << ", " << t.y << ")";
}

// Targets come in the order of the pages and of the links on each, so the lists of two files can
// be compared element by element.
std::vector<LinkTarget> internalLinks(const fs::path& file) {
  QPDF pdf;
  pdf.processFile(file.c_str());
  std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
  QPDFOutlineDocumentHelper outlines(pdf);
  const auto pageIndex = [&](QPDFObjectHandle page) {
    for (std::size_t i = 0; i < pages.size(); ++i) {
      // A destination refers to its page as an object and not by number, so the page is found by
      // comparing object and generation numbers.
      if (pages[i].getObjectHandle().getObjGen() == page.getObjGen()) return static_cast<int>(i);
    }
    return -1;
  };
  std::vector<LinkTarget> targets;
  for (auto& page : pages) {
    for (auto& annotation : page.getAnnotations("/Link")) {
      QPDFObjectHandle object = annotation.getObjectHandle();
      // A link carries its destination in /Dest or in the /D of an action under /A. A link to a
      // web address has neither; its destination stays null and the array test below passes over
      // it.
      QPDFObjectHandle dest = object.getKey("/Dest");
      if (dest.isNull() && object.getKey("/A").isDictionary())
        dest = object.getKey("/A").getKey("/D");
      // A named destination is looked up in the document. What it stands for may be the array
      // itself or a dictionary that holds the array under /D.
      if (dest.isName() || dest.isString()) dest = outlines.resolveNamedDest(dest);
      if (dest.isDictionary()) dest = dest.getKey("/D");
      // In [page /XYZ left top zoom] the point is at indexes 2 and 3, so four items are needed. A
      // short form such as [page /Fit] names no point and is left out.
      if (!dest.isArray() || dest.getArrayNItems() < 4) continue;
      targets.push_back({pageIndex(dest.getArrayItem(0)), dest.getArrayItem(2).getNumericValue(),
                         dest.getArrayItem(3).getNumericValue()});
    }
  }
  return targets;
}

std::string pdfText(const fs::path& file) {
  // load_from_file and create_page return raw pointers that the caller owns, hence the unique_ptr
  // around each. A file that cannot be opened gives null and in the end an empty text, which fails
  // the caller's search.
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file.string()));
  std::string text;
  if (!document) return text;
  for (int i = 0; i < document->pages(); ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    const poppler::byte_array bytes = page->text().to_utf8();
    text.append(bytes.begin(), bytes.end());
  }
  return text;
}

std::vector<fs::path> workFolders() {
  std::vector<fs::path> found;
  std::error_code ec;
  // With the error_code a parent folder that cannot be read gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(NoteRenderer::workFolderParent(), ec)) {
    if (entry.path().filename().string().rfind("KivoNotesPDF-", 0) == 0)
      found.push_back(entry.path());
  }
  return found;
}

// The headings are numbered h-1 Trip, h-2 Route, h-3 Packing list, h-4 Food and h-5 Afterwards, so
// the link to #h-3 leads to Packing list. Adding a heading before it would change where the link
// goes.
RenderRequest noteWithHeadings() {
  RenderRequest request;
  request.noteId = "NOTE-1";
  request.title = "Trip";
  request.text =
      "# Trip\n\nSee [the packing list](#h-3) before leaving.\n\n## Route\n\nNorth along the "
      "coast.\n\n## Packing list\n\nBoots, a map and a coat.\n\n### Food\n\nBread.\n\n"
      "# Afterwards\n\nPhotos.\n";
  request.theme = {{"--mv-color-bg", "#102030"}, {"--mv-color-text", "#f0f0f0"}};
  // The dark appearance goes with a background that is printed, which the printing test measures.
  // A light theme's tint is expected to stay off the paper.
  request.appearance = EditorAppearance::dark;
  return request;
}

class PDFOutputTest : public ::testing::Test {
 protected:
  PDFOutputTest() : main_(QCoreApplication::instance()) {
    // Work folders of this test only, whatever else runs beside it.
    fs::create_directories(temp_.path() / "runtime", ec_);
    ::setenv("XDG_RUNTIME_DIR", (temp_.path() / "runtime").c_str(), 1);
    NoteRenderer::Options options;
    options.editorResources = coreResourceBundle().folder / "Editor";
    options.libraryRoot = temp_.path() / "Library";
    options.clock = &clock_;
    options.main = &main_;
    renderer_ = std::make_unique<NoteRenderer>(std::move(options));
  }

  // start receives the callback it must pass on to the operation. An empty result means that
  // nothing arrived within the limit of spinUntil, so callers check for that before they look into
  // the variant.
  template <class T>
  std::optional<NoteRenderer::Outcome<T>> wait(
      const std::function<void(std::function<void(NoteRenderer::Outcome<T>)>)>& start) {
    std::optional<NoteRenderer::Outcome<T>> outcome;
    start([&](NoteRenderer::Outcome<T> o) { outcome = std::move(o); });
    spinUntil([&] { return outcome.has_value(); });
    return outcome;
  }

  // Empty when the exception is not a RenderError. The pointer must hold an exception, as
  // rethrow_exception requires one.
  static std::optional<RenderError::Kind> kindOf(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const RenderError& e) {
      return e.kind();
    } catch (...) {
    }
    return std::nullopt;
  }

  test::TempDir temp_;
  std::error_code ec_;
  QtMainExecutor main_;
  ManualClock clock_;
  // Declared last and so destroyed first, while the clock and the executor it points to and the
  // folder it works in still exist.
  std::unique_ptr<NoteRenderer> renderer_;
};

TEST_F(PDFOutputTest,
       APDFGetsAnOutlineOfItsHeadingsAndKeepsItsLinksInAPrivateFolderLeftBehindNever) {
  const RenderRequest request = noteWithHeadings();
  // What the page prints before anything is done to it, for the links to compare with.
  ASSERT_NO_THROW(renderer_->render(request));
  const fs::path raw = temp_.path() / "raw.pdf";
  bool printed = false;
  QObject::connect(renderer_->webView()->page(), &QWebEnginePage::pdfPrintingFinished,
                   [&](const QString&, bool ok) { printed = ok; });
  // Printed on the same paper and margins as the renderer's own files. With another layout the
  // link's target would move and the comparison at the end of the test would fail for no reason of
  // its own.
  renderer_->webView()->page()->printToPdf(QString::fromStdString(raw.string()),
                                           documentPageLayout(paperLocale()));
  ASSERT_TRUE(spinUntil([&] { return printed; }));
  const std::vector<LinkTarget> before = internalLinks(raw);
  ASSERT_EQ(before.size(), 1u) << "the page wrote the link to the third heading";

  const std::vector<fs::path> earlier = workFolders();
  std::vector<mode_t> modes;
  const fs::path file = temp_.path() / "Trip.pdf";
  std::int64_t pages = 0;
  // The callback runs while the work folder exists, which makes it the one place to look at the
  // folder's permissions. As it appends to modes, the single entry expected below also shows that
  // it was asked once.
  ASSERT_NO_THROW(pages = renderer_->writePDFCountingPages(request, file, [&] {
    for (const fs::path& folder : workFolders()) {
      if (std::find(earlier.begin(), earlier.end(), folder) != earlier.end()) continue;
      struct stat info {};
      // lstat describes the entry itself even if it were a symbolic link. The mask drops the bits
      // of the file type and keeps the permissions, so a private folder gives exactly 0700.
      if (::lstat(folder.c_str(), &info) == 0) modes.push_back(info.st_mode & 07777);
    }
    return true;
  }));
  EXPECT_EQ(modes, std::vector<mode_t>{0700}) << "one private work folder while it exists";
  EXPECT_EQ(workFolders(), earlier) << "and none afterwards";

  QPDF pdf;
  pdf.processFile(file.c_str());
  // The count that was returned is checked against the finished file, read independently with
  // qpdf.
  EXPECT_EQ(pages, static_cast<std::int64_t>(QPDFPageDocumentHelper(pdf).getAllPages().size()));
  QPDFOutlineDocumentHelper outline(pdf);
  std::vector<QPDFOutlineObjectHelper> top = outline.getTopLevelOutlines();
  // Levels 1, 2, 2, 3, 1 give two top entries: Trip, holding Route and Packing list with Food
  // below the latter, and Afterwards, which has nothing under it.
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].getTitle(), "Trip");
  EXPECT_EQ(top[1].getTitle(), "Afterwards");
  std::vector<QPDFOutlineObjectHelper> second = top[0].getKids();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].getTitle(), "Route");
  EXPECT_EQ(second[1].getTitle(), "Packing list");
  ASSERT_EQ(second[1].getKids().size(), 1u);
  EXPECT_EQ(second[1].getKids()[0].getTitle(), "Food");
  EXPECT_TRUE(top[1].getKids().empty());
  // The first heading is placed at its line near the top of page 1, in page coordinates.
  QPDFObjectHandle dest = top[0].getDest();
  ASSERT_TRUE(dest.isArray());
  EXPECT_EQ(dest.getArrayItem(1).getName(), "/XYZ");
  // PDF coordinates grow upwards from the bottom edge. A4 is about 842 points high and Letter 792,
  // so more than 600 lies in the upper third of either.
  EXPECT_GT(dest.getArrayItem(3).getNumericValue(), 600);

  // Adding the outline rewrites the file; the link must still lead to the same page and point as
  // in the raw print.
  EXPECT_EQ(internalLinks(file), before);
  EXPECT_NE(pdfText(file).find("Boots, a map and a coat."), std::string::npos);
}

TEST_F(PDFOutputTest, ProceedAnsweringFalseWritesNothingAndAnUnwritableDestinationFails) {
  const RenderRequest request = noteWithHeadings();
  const std::vector<fs::path> earlier = workFolders();
  struct Case {
    fs::path file;
    bool proceed;
    RenderError::Kind kind;
    std::string detail;
  };
  // The folders of the second case are never created, so the writing fails although proceed
  // agreed. The first case fails by the answer alone.
  const Case cases[] = {
      {temp_.path() / "refused.pdf", false, RenderError::Kind::cancelled, ""},
      {temp_.path() / "missing" / "folder" / "note.pdf", true, RenderError::Kind::printFailed,
       "The PDF could not be written"},
  };
  for (const Case& c : cases) {
    int asked = 0;
    auto outcome = wait<std::int64_t>([&](auto done) {
      renderer_->writePDF(
          request, c.file, [&] { return ++asked, c.proceed; }, nullptr, done);
    });
    ASSERT_TRUE(outcome && std::holds_alternative<std::exception_ptr>(*outcome)) << c.file;
    const std::exception_ptr error = std::get<std::exception_ptr>(*outcome);
    EXPECT_EQ(kindOf(error), c.kind) << c.file;
    // Thrown once more for the detail, which kindOf does not return. An exception of another type
    // would escape from here and fail the test.
    try {
      std::rethrow_exception(error);
    } catch (const RenderError& e) {
      EXPECT_EQ(e.detail(), c.detail);
    }
    // Asked exactly once in both cases, so the question is also put when the destination later
    // turns out to be unwritable.
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(fs::exists(c.file));
    // The work folder has to go on the failing ways too, not only after a finished file.
    EXPECT_EQ(workFolders(), earlier);
  }
}

TEST_F(PDFOutputTest, PrintingGivesThePrinterTheNoteWithItsBackgroundsUnderItsTitle) {
  RenderRequest request = noteWithHeadings();
  // An empty title makes the print job fall back to "Untitled", which is compared below.
  request.title = "";
  const fs::path file = temp_.path() / "printed.pdf";
  QString jobTitle;
  // Takes the place of the print dialog: it notes the job's name, turns the printer towards a PDF
  // file that the test can read, and accepts at once.
  renderer_->askForPrinter = [&](QWidget*, QPrinter& printer, std::function<void(bool)> answer) {
    jobTitle = printer.docName();
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(file.string()));
    answer(true);
  };
  auto outcome = wait<bool>([&](auto done) {
    renderer_->print(
        request, nullptr, [] { return true; }, nullptr, done);
  });
  ASSERT_TRUE(outcome && std::holds_alternative<bool>(*outcome));
  // The value tells whether the note was printed: true here, false for the dismissed dialog below.
  // A failure would arrive as an exception_ptr instead.
  EXPECT_TRUE(std::get<bool>(*outcome));
  EXPECT_EQ(jobTitle, "Untitled");
  EXPECT_NE(pdfText(file).find("North along the coast."), std::string::npos);

  // The theme's background is printed, not left white.
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file.string()));
  ASSERT_TRUE(document);
  std::unique_ptr<poppler::page> page(document->create_page(0));
  poppler::page_renderer paint;
  // At 36 dpi a pixel covers two points, fine enough for one sample from the middle of the page.
  const poppler::image image = paint.render_page(page.get(), 36, 36);
  ASSERT_TRUE(image.is_valid());
  // Inside the margins: the margins themselves are white paper.
  const auto* pixel = reinterpret_cast<const unsigned char*>(image.const_data()) +
                      (image.height() / 2) * image.bytes_per_row() + 4 * (image.width() / 2);
  // ARGB32 in memory order: blue, green, red.
  EXPECT_NEAR(pixel[2], 0x10, 3);
  // The theme's background is #102030, so red, green and blue are 0x10, 0x20 and 0x30. The
  // tolerance of 3 leaves room for rounding on the way through the PDF and the raster.
  EXPECT_NEAR(pixel[1], 0x20, 3);
  EXPECT_NEAR(pixel[0], 0x30, 3);

  // A dismissed dialog is no error: nothing is printed.
  renderer_->askForPrinter = [](QWidget*, QPrinter&, std::function<void(bool)> answer) {
    answer(false);
  };
  outcome = wait<bool>([&](auto done) {
    renderer_->print(
        request, nullptr, [] { return true; }, nullptr, done);
  });
  ASSERT_TRUE(outcome && std::holds_alternative<bool>(*outcome));
  EXPECT_FALSE(std::get<bool>(*outcome));
}

// Quitting while the page still writes a printout: the renderer goes before the page said the
// file is done.
TEST_F(PDFOutputTest, TheRendererCanGoWhileAPrintoutIsStillBeingWritten) {
  const fs::path file = temp_.path() / "printing.pdf";
  renderer_->askForPrinter = [&](QWidget*, QPrinter& printer, std::function<void(bool)> answer) {
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(file.string()));
    answer(true);
  };
  std::optional<NoteRenderer::Outcome<bool>> outcome;
  renderer_->print(
      noteWithHeadings(), nullptr, [] { return true; }, nullptr,
      [&](NoteRenderer::Outcome<bool> o) { outcome = std::move(o); });
  // The file's existence shows that writing has begun and not that it has ended, which is the
  // moment the test wants for the reset.
  ASSERT_TRUE(spinUntil([&] { return fs::exists(file); }, 120s));
  // The file is read straight afterwards without any waiting, so the destructor may return only
  // when the printout is complete.
  renderer_.reset();
  EXPECT_NE(pdfText(file).find("North along the coast."), std::string::npos)
      << "the printout was finished";
  // The answer may or may not have come before the reset, and either is fine. What must not happen
  // is that it comes during the two seconds of pumping that follow.
  const bool answeredBefore = outcome.has_value();
  spinUntil([] { return false; }, 2s);
  EXPECT_EQ(outcome.has_value(), answeredBefore) << "no answer after the renderer went";
}

// A printed document is on the locale's paper with the margins of one, and on white paper
// whatever tint a light theme gives the screen; its outline stays.
TEST_F(PDFOutputTest, ALongNoteIsPrintedOnTheLocalesPaperWithMarginsOnWhite) {
  struct Paper {
    const char* locale;
    QPageSize::PageSizeId size;
  };
  // Letter goes with the United States and Canada, A4 with the other territories here and with the
  // plain C locale.
  for (const Paper& paper : {Paper{"en_GB", QPageSize::A4}, Paper{"de_DE", QPageSize::A4},
                             Paper{"en_US", QPageSize::Letter}, Paper{"fr_CA", QPageSize::Letter},
                             Paper{"C", QPageSize::A4}}) {
    const QPageLayout layout = documentPageLayout(QLocale(QString::fromLatin1(paper.locale)));
    EXPECT_EQ(layout.pageSize().id(), paper.size) << paper.locale;
    EXPECT_GE(layout.margins(QPageLayout::Millimeter).left(), 15) << paper.locale;
    EXPECT_GE(layout.margins(QPageLayout::Millimeter).top(), 15) << paper.locale;
  }
  ::setenv("LC_ALL", "en_GB.UTF-8", 1);
  // LC_ALL outranks the other locale variables, so the result does not depend on the environment
  // of the run. The A4 measures further down rest on it.
  EXPECT_EQ(paperLocale().territory(), QLocale::UnitedKingdom);

  RenderRequest request;
  request.noteId = "NOTE-2";
  request.title = "Long";
  request.text = "# Long\n\n";
  for (int i = 1; i <= 60; ++i) {
    // True for 1, 21 and 41, where i / 20 + 1 gives Part 1, Part 2 and Part 3.
    if (i % 20 == 1) request.text += "## Part " + std::to_string(i / 20 + 1) + "\n\n";
    request.text += "Paragraph " + std::to_string(i) +
                    " goes on for a while so that the page fills with lines of text.\n\n";
  }
  // A tinted light theme; the appearance keeps its default, unlike in noteWithHeadings.
  request.theme = {{"--mv-color-bg", "#f3ecdc"}, {"--mv-color-text", "#202020"}};
  const fs::path file = temp_.path() / "Long.pdf";
  std::int64_t pages = 0;
  ASSERT_NO_THROW(pages = renderer_->writePDFCountingPages(request, file, [] { return true; }));
  ASSERT_GE(pages, 2);

  QPDF pdf;
  pdf.processFile(file.c_str());
  for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
    const QPDFObjectHandle::Rectangle box = page.getMediaBox().getArrayAsRectangle();
    // 210 mm / 25.4 * 72 is 595.3 points, and 297 mm give 841.9. Letter, at 612 by 792, is far
    // outside the tolerance.
    EXPECT_NEAR(box.urx - box.llx, 595.3, 1.5) << "A4 is 210 mm wide";
    EXPECT_NEAR(box.ury - box.lly, 841.9, 1.5) << "and 297 mm high";
  }
  // The three Part headings are of level 2 and lie under Long, so a single entry is at the top.
  EXPECT_EQ(QPDFOutlineDocumentHelper(pdf).getTopLevelOutlines().size(), 1u);

  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file.string()));
  ASSERT_TRUE(document);
  std::unique_ptr<poppler::page> page(document->create_page(0));
  poppler::page_renderer paint;
  const poppler::image image = paint.render_page(page.get(), 72, 72);  // a pixel is a point
  ASSERT_TRUE(image.is_valid());
  // Turns the blue, green, red order in memory round to red, green, blue. Rows are found through
  // bytes_per_row, as a row may be longer than four bytes times its width.
  const auto pixel = [&](int x, int y) {
    const auto* p = reinterpret_cast<const unsigned char*>(image.const_data()) +
                    y * image.bytes_per_row() + 4 * x;
    return std::array<int, 3>{p[2], p[1], p[0]};
  };
  // White paper: no pixel of the page has the theme's tint.
  int tinted = 0;
  // Both start at the far edge, so a page without any dark pixel leaves left there and fails the
  // upper bound at the end.
  int left = image.width();
  int top = image.height();
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const auto [r, g, b] = pixel(x, y);
      if (r == 0xf3 && g == 0xec && b == 0xdc) ++tinted;
      // Dark in all three channels counts as text, which is #202020. The paler pixels at the edges
      // of letters are passed over.
      if (r < 160 && g < 160 && b < 160) {
        left = std::min(left, x);
        top = std::min(top, y);
      }
    }
  }
  EXPECT_EQ(tinted, 0);
  EXPECT_EQ(pixel(image.width() / 2, image.height() - 5), (std::array<int, 3>{255, 255, 255}));
  // 15 mm are 42.5 points and 40 mm are 113.4. As the page is painted at 72 dpi, the pixel
  // positions compare with them directly.
  const double pointsPerMillimetre = 72 / 25.4;
  EXPECT_GE(left, 15 * pointsPerMillimetre) << "the text keeps a margin of 15 mm at least";
  EXPECT_GE(top, 15 * pointsPerMillimetre);
  EXPECT_LT(left, 40 * pointsPerMillimetre) << "and starts near it";
}

TEST_F(PDFOutputTest, WorkFoldersAreMadeInTheRuntimeFolderElseInTheUsersCache) {
  EXPECT_EQ(NoteRenderer::workFolderParent(), temp_.path() / "runtime");
  ::setenv("XDG_CACHE_HOME", (temp_.path() / "cache").c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  // The cache folder was not created either, yet its path is the answer; only the runtime folder
  // has to exist to be chosen.
  EXPECT_EQ(NoteRenderer::workFolderParent(), temp_.path() / "cache");
  // A runtime folder that is not there is no place to work in.
  ::setenv("XDG_RUNTIME_DIR", (temp_.path() / "gone").c_str(), 1);
  EXPECT_EQ(NoteRenderer::workFolderParent(), temp_.path() / "cache");
}

// Finding headings in a PDF's lines, on hand-made text.
PDFText linesOf(const std::vector<std::string>& lines) {
  PDFText text;
  double y = 700;
  for (const std::string& line : lines) {
    const std::size_t begin = text.text.size();
    text.text += line;
    // A line is the range of offsets from its first character to one past its last; the line feed
    // added below belongs to no line.
    text.lines.emplace_back(begin, text.text.size());
    // One box spans the whole line, from x = 72 with 6 points for each character and from y - 12
    // up to y, so the five letters of "Goals" end at 102.
    text.boxes.push_back({begin, text.text.size(), 0, 72, y - 12, 72 + 6.0 * line.size(), y});
    text.text += '\n';
    y -= 20;
  }
  return text;
}

TEST(PDFHeadings, AHeadingIsPlacedOnTheLineItFillsAfterThePreviousOne) {
  // The tops of the five lines are at 700, 680, 660, 640 and 620, so "Goals" stands alone at 680
  // and 640 and occurs within the paragraph at 700.
  const PDFText text =
      linesOf({"Intro mentions Goals in passing", "Goals", "Text", "Goals", "Notes are here"});
  struct Case {
    std::vector<RenderedHeading> headings;
    std::vector<std::pair<std::string, double>> placed;  // title, top of its line
  };
  const Case cases[] = {
      // The paragraph's occurrence does not fill its line; the heading line does.
      {{{1, "Goals", "h-1"}}, {{"Goals", 680}}},
      // Two headings of one text each take their own line, in order.
      {{{1, "Goals", "h-1"}, {2, "Goals", "h-2"}}, {{"Goals", 680}, {"Goals", 640}}},
      // Not found: left out, and the next search starts after the last one found.
      {{{1, "Goals", "h-1"}, {2, "Missing", "h-2"}, {2, "Goals", "h-3"}},
       {{"Goals", 680}, {"Goals", 640}}},
      // Only inside a line: placed there all the same.
      {{{1, "are", "h-1"}}, {{"are", 620}}},
      // Blank titles are skipped.
      {{{1, "  ", "h-1"}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, double>> placed;
    // Only headings that were placed come back, so one that is missing or blank makes the list
    // shorter instead of leaving a gap.
    for (const PDFOutlineEntry& entry : outlineEntries(c.headings, text)) {
      placed.emplace_back(entry.title, entry.y);
    }
    EXPECT_EQ(placed, c.placed) << c.headings.size() << " headings";
  }
}

TEST(PDFHeadings, AFileThatIsNoPDFHasNoPagesAndIsLeftAlone) {
  test::TempDir temp;
  const fs::path file = temp.path() / "print.pdf";
  // The header makes the file look like a PDF, but there are no objects after it to read.
  std::ofstream(file) << "%PDF-1.7 but nothing after it";
  // A file that cannot be read as a PDF is answered with 0 pages and not with an exception.
  EXPECT_EQ(finishPrintedPDF(file, {{1, "Title", "h-1"}}), 0);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF-1.7 but nothing after it");
}

}  // namespace
}  // namespace kivo
