#include <gtest/gtest.h>

#include <QComboBox>
#include <QFileDialog>
#include <QScopeGuard>
#include <fstream>
#include <sstream>

#include "app/copyas/rtf_text.h"
#include "app/exporting/export_app_fixture.h"
#include "copyas/rich_text.h"
#include "exporting/export_panel_view.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// File ▸ "Export Notes…" as "Rich Text (RTF)" in the real application, read back by pandoc.
class RtfExportAppTest : public ExportAppFixture {};

TEST_F(RtfExportAppTest, OneNoteExportsAsRTFThatReadsBack) {
  const std::string id = create("Caf\xC3\xA9s menu\nwith a **bold** word and #tagged");
  model().selectNotes({id});
  ASSERT_TRUE(pumpUntil([&] { return state().orderedSelection().size() == 1; }));
  ASSERT_TRUE(itemEnabled());
  exportItem()->trigger();
  ASSERT_TRUE(pumpUntil([this] { return panel() != nullptr; }));
  auto* accessory = panel()->findChild<ExportPanelAccessory*>("exportAccessory");
  ASSERT_NE(accessory, nullptr);
  const int rtf = accessory->formatPopup()->findText("Rich Text (RTF)");
  ASSERT_GE(rtf, 0);
  accessory->formatPopup()->setCurrentIndex(rtf);
  emit accessory->formatPopup()->activated(rtf);  // as a person's choice
  const fs::path out = temp_.path() / "Out";
  fs::create_directories(out);
  panel()->setDirectory(QString::fromStdString(out.string()));
  QMetaObject::invokeMethod(panel(), "accept");
  ASSERT_TRUE(pumpUntil(
      [this] { return std::holds_alternative<ExportModel::Finished>(state().exporter().phase()); },
      std::chrono::seconds(120)));
  const auto& report = std::get<ExportModel::Finished>(state().exporter().phase()).report;
  EXPECT_TRUE(report.errors.empty()) << (report.errors.empty() ? "" : report.errors.front());
  const fs::path file = out / "Cafés menu.rtf";
  ASSERT_TRUE(fs::exists(file)) << [&] {
    std::string names;
    for (const auto& entry : fs::directory_iterator(out))
      names += entry.path().filename().string() + " ";
    return names;
  }();
  std::stringstream bytes;
  bytes << std::ifstream(file, std::ios::binary).rdbuf();
  EXPECT_EQ(bytes.str().rfind("{\\rtf1", 0), 0u);
  const std::string plain = testing::rtfAsPlainText(bytes.str());
  // pandoc's own reader drops the character after an escaped one, so the words are found apart.
  EXPECT_NE(plain.find("Caf\xC3\xA9"), std::string::npos) << plain;
  EXPECT_NE(plain.find("menu"), std::string::npos) << plain;
  EXPECT_NE(plain.find("with a bold word"), std::string::npos) << plain;
  EXPECT_NE(testing::rtfAsMarkdown(bytes.str()).find("**bold**"), std::string::npos);
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

// Without pandoc each note's line of the report says what the export needs, and no file is left.
TEST_F(RtfExportAppTest, WithoutPandocTheReportSaysWhatIsMissing) {
  RichText::converter().program = QStringLiteral("kivo-no-such-converter");
  const auto restore = qScopeGuard([] { RichText::converter() = RichText::Converter{}; });
  const std::string id = create("Plain words\nand more");
  model().selectNotes({id});
  ASSERT_TRUE(pumpUntil([&] { return state().orderedSelection().size() == 1; }));
  ASSERT_TRUE(itemEnabled());
  exportItem()->trigger();
  ASSERT_TRUE(pumpUntil([this] { return panel() != nullptr; }));
  auto* accessory = panel()->findChild<ExportPanelAccessory*>("exportAccessory");
  ASSERT_NE(accessory, nullptr);
  const int rtf = accessory->formatPopup()->findText("Rich Text (RTF)");
  ASSERT_GE(rtf, 0);
  accessory->formatPopup()->setCurrentIndex(rtf);
  emit accessory->formatPopup()->activated(rtf);
  const fs::path out = temp_.path() / "Out";
  fs::create_directories(out);
  panel()->setDirectory(QString::fromStdString(out.string()));
  QMetaObject::invokeMethod(panel(), "accept");
  ASSERT_TRUE(pumpUntil(
      [this] { return std::holds_alternative<ExportModel::Finished>(state().exporter().phase()); },
      std::chrono::seconds(120)));
  const auto& report = std::get<ExportModel::Finished>(state().exporter().phase()).report;
  EXPECT_EQ(report.exported, 0);
  EXPECT_EQ(report.errors,
            std::vector<std::string>{"Plain words: rich text needs pandoc, which is not installed"});
  EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace
}  // namespace kivo::test
