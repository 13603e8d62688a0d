/*
 * Drives the export accessory, the folder panel and the progress sheet as real Qt widgets and
 * checks what they show and what they hand back. The accessory tests call panelDidEnd() themselves
 * with callbacks that record into locals, while the panel test rejects an open dialog. The sheet
 * tests use a model whose chooser only stores its callback: the test starts an export, answers the
 * chooser by hand, then pumps main_ to carry the run to its report. A QApplication has to exist
 * before these tests start.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "export/export_fixture.h"
#include "exporting/export_panel_view.h"
#include "exporting/export_sheet_view.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// Two entries share the label "Paper" under different ids, so a choice resolved by its label
// instead of its position would give the wrong id.
const std::vector<ExportPanelAccessory::ThemeChoice> kThemes{
    {"morvelin-red", "Red"}, {"paper", "Paper"}, {"paper-2", "Paper"}, {"oled-black", "OLED"}};

// adjustSize() comes first because grab() renders the widget at its current size. No test compares
// the picture with another.
void save(QWidget& widget, const char* name) {
  widget.adjustSize();
  widget.grab().save(QString(KIVO_TEST_OUTPUT) + "/" + name);
}

TEST(ExportPanelAccessoryTest, EachFormatShowsOnlyItsOwnOptions) {
  struct Case {
    ExportFormat format;
    bool html, theme;
  };
  for (const Case c :
       {Case{ExportFormat::markdown, false, false}, Case{ExportFormat::html, true, false},
        Case{ExportFormat::pdf, false, true}, Case{ExportFormat::rtf, false, false}}) {
    // A new accessory for each format, so visibility has to be right from construction and not
    // only after a switch in the popup.
    ExportPanelAccessory accessory({c.format, false, false, false, {}}, "Red", kThemes);
    // isVisible() is false for a child until its parent is shown, so without this the expectations
    // of true would fail.
    accessory.show();
    SCOPED_TRACE(std::string(rawValue(c.format)));
    EXPECT_EQ(accessory.linksCheckbox()->isVisible(), c.html);
    EXPECT_EQ(accessory.embedCheckbox()->isVisible(), c.html);
    EXPECT_EQ(accessory.themeRow()->isVisible(), c.theme);
    // The size must not depend on the format: each one is measured against a fresh PDF accessory,
    // although the visible options differ.
    EXPECT_EQ(
        accessory.size(),
        ExportPanelAccessory({ExportFormat::pdf, false, false, false, {}}, "Red", kThemes).size());
  }
  ExportPanelAccessory accessory({ExportFormat::pdf, false, false, false, {}}, "Red", kThemes);
  QStringList formats, themes;
  for (int i = 0; i < accessory.formatPopup()->count(); ++i)
    formats << accessory.formatPopup()->itemText(i);
  for (int i = 0; i < accessory.themePopup()->count(); ++i)
    themes << accessory.themePopup()->itemText(i);
  EXPECT_EQ(formats, (QStringList{"Markdown", "TextBundle", "Plain Text", "HTML", "PDF",
                                  "Rich Text (RTF)"}));
  // Row 0 stands for the light theme and row 1 has no text, so kThemes[i] sits at row i + 2.
  EXPECT_EQ(themes, (QStringList{"Light theme (Red)", "", "Red", "Paper", "Paper", "OLED"}));
}

TEST(ExportPanelAccessoryTest, HandsBackWhatTheControlsSay) {
  ExportSettings result;
  int chosen = 0, cancelled = 0;
  const ExportModel::Choose choose = [&](const fs::path&, const ExportSettings& s) {
    ++chosen;
    result = s;
  };
  const auto cancel = [&] { ++cancelled; };

  // A theme the catalogue lost stays selected-first but is handed back until a control changes.
  ExportPanelAccessory stale({ExportFormat::pdf, true, false, true, "gone"}, "Red", kThemes);
  EXPECT_EQ(stale.themePopup()->currentIndex(), 0);
  // Accepting without touching a control must return the unknown id "gone", even though the popup
  // shows row 0.
  stale.panelDidEnd(true, fs::path("/d"), choose, cancel);
  EXPECT_EQ(result.pdfThemeId, "gone");
  stale.themePopup()->setCurrentIndex(4);  // the second "Paper"
  // QComboBox emits activated() only for a user's choice, not for setCurrentIndex(), so the test
  // emits it to reach the accessory's handler. Row 4 is kThemes[2], hence "paper-2" below.
  emit stale.themePopup()->activated(4);
  stale.panelDidEnd(true, fs::path("/d"), choose, cancel);
  EXPECT_EQ(result, (ExportSettings{ExportFormat::pdf, true, false, true, "paper-2"}));

  ExportPanelAccessory html({ExportFormat::html, false, false, true, {}}, "Red", kThemes);
  // The click turns the embed option from true to false. That change must survive the switch to
  // Markdown, where the checkbox is hidden.
  html.embedCheckbox()->click();
  html.formatPopup()->setCurrentIndex(0);
  emit html.formatPopup()->activated(0);
  html.panelDidEnd(true, fs::path("/d"), choose, cancel);
  EXPECT_EQ(result, (ExportSettings{ExportFormat::markdown, false, false, false, {}}));

  // Rejecting with a folder and accepting without one both count as cancelling. With the three
  // accepted calls above, that gives 3 chosen and 2 cancelled.
  html.panelDidEnd(false, fs::path("/d"), choose, cancel);
  html.panelDidEnd(true, std::nullopt, choose, cancel);
  EXPECT_EQ(chosen, 3);
  EXPECT_EQ(cancelled, 2);
}

TEST(ExportPanelTest, TheFolderPanelCarriesTitleLabelsAndTheAccessory) {
  QWidget window;
  window.resize(900, 600);
  window.show();
  int cancelled = 0;
  QFileDialog* panel = showExportPanel(&window, "Export 12 Notes",
                                       {ExportFormat::pdf, false, false, false, "oled-black"},
                                       "Red", {}, [&] { ++cancelled; });
  EXPECT_EQ(panel->windowTitle(), "Export 12 Notes");
  EXPECT_EQ(panel->labelText(QFileDialog::Accept), "Export");
  EXPECT_EQ(panel->fileMode(), QFileDialog::Directory);
  EXPECT_TRUE(panel->testOption(QFileDialog::ShowDirsOnly));
  // The accessory is found by its object name. A missing child and a child of another type both
  // end as null here, so the assertion below covers both.
  auto* accessory =
      dynamic_cast<ExportPanelAccessory*>(panel->findChild<QWidget*>("exportAccessory"));
  ASSERT_NE(accessory, nullptr);
  // True only if the ancestors are shown as well, so this also proves that showExportPanel() has
  // already opened the dialog.
  EXPECT_TRUE(accessory->themeRow()->isVisible());
  EXPECT_FALSE(accessory->linksCheckbox()->isVisible());
  panel->grab().save(QString(KIVO_TEST_OUTPUT) + "/export-panel-pdf.png");
  panel->reject();
  EXPECT_EQ(cancelled, 1);
}

class ExportSheetTest : public test::ExportTest {
 protected:
  std::unique_ptr<ExportModel> model(ExportModel::Choose* choose) {
    ExportJobServices services{
        store_, paths_, nullptr, {}, [] { return false; }, [] { return std::int64_t{0}; }, {}, {}};
    // The chooser opens no panel and only moves the callback into *choose. That variable must
    // outlive the model's use of it, and calling it before exportNotes() would call an empty
    // std::function.
    return std::make_unique<ExportModel>(
        std::make_shared<LiveExportService>(std::move(services)), nullptr, [] { return false; },
        [choose](const std::string&, const ExportSettings&, ExportModel::Choose c,
                 std::function<void()>) { *choose = std::move(c); },
        main_);
  }
  // Holds queued work until runUntilIdle(), which lets a test look at the sheet before the run has
  // progressed.
  ManualMainExecutor main_;
};

TEST_F(ExportSheetTest, FollowsTheRunToItsReport) {
  note("a", "Alpha");
  note("b", "Beta");
  note("c", "Gamma");
  // Each note meets a different end: "c" is locked and left out of the count, "a" collides with
  // the Alpha.md written below, and "b" is exported. Hence "0 of 2 notes", one error and one
  // exported note.
  lock("c");
  fs::create_directories(out());
  std::ofstream(out() / "Alpha.md") << "mine";
  ExportModel::Choose choose;
  auto exporter = model(&choose);
  QWidget window;
  window.resize(700, 500);
  window.show();
  std::vector<fs::path> revealed;
  ExportPresentation presentation(*exporter, &window,
                                  [&](const fs::path& p) { revealed.push_back(p); });
  EXPECT_EQ(presentation.sheet(), nullptr);

  exporter->exportNotes({"a", "b", "c"});
  choose(out(), {ExportFormat::markdown, false, false, false, {}});
  ExportSheet* sheet = presentation.sheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->titleLabel()->text(), "Exporting Notes");
  EXPECT_EQ(sheet->findChild<QLabel*>("exportStatus")->text(), "0 of 2 notes");
  main_.runUntilIdle();

  EXPECT_EQ(sheet->titleLabel()->text(), "Export Finished");
  QStringList texts;
  for (auto* label : sheet->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("1 note exported.")) << texts.join("|").toStdString();
  EXPECT_TRUE(texts.contains("1 locked note was not exported"));
  QPushButton* errors = nullptr;
  QPushButton* show = nullptr;
  for (auto* button : sheet->findChildren<QPushButton*>()) {
    if (button->text() == "Errors (1)") errors = button;
    if (button->text() == "Show in Files") show = button;
  }
  ASSERT_NE(errors, nullptr);
  ASSERT_NE(show, nullptr);
  QApplication::processEvents();
  auto* lines = sheet->findChild<QPlainTextEdit*>("reportLines");
  EXPECT_TRUE(sheet->isVisible());
  // isVisibleTo() asks about the hiding between the lines and the sheet, so the result does not
  // depend on the sheet's own state.
  EXPECT_FALSE(lines->isVisibleTo(sheet));
  errors->click();
  EXPECT_TRUE(lines->isVisibleTo(sheet));
  EXPECT_EQ(lines->toPlainText(), "Alpha: 'Alpha.md' already exists");
  EXPECT_LE(lines->maximumHeight(), 140);
  save(*sheet, "export-report.png");
  show->click();
  EXPECT_EQ(revealed, std::vector<fs::path>{out()});

  sheet->reject();  // Escape after the run: Done
  QApplication::processEvents();
  EXPECT_TRUE(std::holds_alternative<ExportModel::Idle>(exporter->phase()));
  EXPECT_EQ(presentation.sheet(), nullptr);
}

TEST_F(ExportSheetTest, AFailedPlanShowsItsMessageAndOnlyDone) {
  ExportModel::Choose choose;
  auto exporter = model(&choose);
  QWidget window;
  window.show();
  ExportPresentation presentation(*exporter, &window, {});
  // No note has this id, so planning fails inside choose() and the sheet shows the failure without
  // main_ being pumped.
  exporter->exportNotes({"gone"});
  choose(out(), {ExportFormat::markdown, false, false, false, {}});
  ExportSheet* sheet = presentation.sheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->titleLabel()->text(), "Export Failed");
  QStringList buttons;
  for (auto* button : sheet->findChildren<QPushButton*>()) buttons << button->text();
  EXPECT_EQ(buttons, QStringList{"Done"});
}

}  // namespace
}  // namespace kivo
