// "Export Notes…" in the real application writing HTML and PDF files through the live renderer.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QMenu>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/exporting/export_app_fixture.h"
#include "exporting/export_sheet_view.h"
#include "rendering/pdf_outline.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// Drives the application's own export command end to end and checks the files it writes. exportAs
// triggers the menu item, picks a format in the panel, accepts a folder and waits for the exporter
// to reach Finished. It then closes the sheet and waits for Idle, because the test exports twice
// in a row and the second run starts from there. The HTML file is read back as text, the PDF
// through pdfPageCount and PDFText.
class LiveExportTest : public ExportAppFixture {
 protected:
  // Exports the selection in the format whose popup item reads `format` into `folder`.
  void exportAs(const QString& format, const fs::path& folder) {
    ASSERT_NE(exportItem(), nullptr);
    ASSERT_TRUE(itemEnabled());
    exportItem()->trigger();
    ASSERT_TRUE(pumpUntil([this] { return panel() != nullptr; }));
    QComboBox* popup = nullptr;
    for (QComboBox* box : panel()->findChildren<QComboBox*>())
      if (box->accessibleName() == "Format") popup = box;
    ASSERT_NE(popup, nullptr);
    // As a person picks it: the accessory listens to the popup's activation.
    popup->setCurrentIndex(popup->findText(format));
    emit popup->activated(popup->currentIndex());
    fs::create_directories(folder);
    panel()->setDirectory(QString::fromStdString(folder.string()));
    QMetaObject::invokeMethod(panel(), "accept");
    ASSERT_TRUE(pumpUntil(
        [this] {
          return std::holds_alternative<ExportModel::Finished>(state().exporter().phase());
        },
        std::chrono::seconds(60)));
    // Read before the sheet is rejected below: rejecting it ends the Finished phase, which holds
    // this report.
    const auto& report = std::get<ExportModel::Finished>(state().exporter().phase()).report;
    // The message is evaluated only when the expectation fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    auto* sheet = host().findChild<ExportSheet*>("exportSheet");
    ASSERT_NE(sheet, nullptr);
    sheet->reject();
    ASSERT_TRUE(pumpUntil(
        [this] { return std::holds_alternative<ExportModel::Idle>(state().exporter().phase()); }));
  }
};

TEST_F(LiveExportTest, HTMLAndPDFExportsRenderTheNoteThroughTheExportPage) {
  const std::string id = create("Trip\n\n## Route\n\nNorth along the *coast*.\n");
  model().selectNotes({id});
  ASSERT_TRUE(pumpUntil([&] { return state().orderedSelection().size() == 1; }));

  // A failed ASSERT inside exportAs returns from the helper only; this wrapper ends the test as
  // well, before it reads a file that was not written.
  ASSERT_NO_FATAL_FAILURE(exportAs("HTML", temp_.path() / "Html"));
  std::ifstream html(temp_.path() / "Html" / "Trip.html");
  const std::string page((std::istreambuf_iterator<char>(html)), {});
  EXPECT_NE(page.find("<main class=\"mv-export\">"), std::string::npos) << page;
  EXPECT_NE(page.find("<em>coast</em>"), std::string::npos) << page;

  ASSERT_NO_FATAL_FAILURE(exportAs("PDF", temp_.path() / "Pdf"));
  const fs::path pdf = temp_.path() / "Pdf" / "Trip.pdf";
  EXPECT_GE(pdfPageCount(pdf), 1);
  const PDFText text = PDFText::read(pdf);
  EXPECT_NE(text.text.find("North along the coast."), std::string::npos) << text.text;
}

}  // namespace
}  // namespace kivo::test
