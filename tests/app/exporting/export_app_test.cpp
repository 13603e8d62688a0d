#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QtTest/QTest>
#include <QPushButton>

#include "app/exporting/export_app_fixture.h"
#include "commands/export_commands.h"
#include "exporting/export_panel_view.h"
#include "exporting/export_sheet_view.h"
#include "menus/menu_mnemonics.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// The real application: File ▸ "Export Notes…" through the folder panel to the report.
class ExportAppTest : public ExportAppFixture {
 protected:
  // Answers the open panel with `folder` and the Export button.
  void answer(const fs::path& folder) {
    ASSERT_TRUE(pumpUntil([this] { return panel() != nullptr; }));
    panel()->setDirectory(QString::fromStdString(folder.string()));
    QMetaObject::invokeMethod(panel(), "accept");
  }

  fs::path out() const { return temp_.path() / "Out"; }
};

TEST_F(ExportAppTest, TwoSelectedNotesExportAsMarkdownInListOrder) {
  const std::string older = create("Older\ntext");
  const std::string newer = create("Newer\ntext");
  model().selectNotes({older, newer});
  ASSERT_TRUE(pumpUntil([&] { return state().orderedSelection().size() == 2; }));
  const auto order = state().orderedSelection();
  ASSERT_NE(exportItem(), nullptr);
  EXPECT_EQ(MenuMnemonics::plain(exportItem()->text()), "Export Notes…");
  EXPECT_EQ(exportItem()->shortcut(), QKeySequence("Ctrl+Shift+S"));
  ASSERT_TRUE(itemEnabled());
  exportItem()->trigger();
  ASSERT_TRUE(pumpUntil([this] { return panel() != nullptr; }));
  EXPECT_EQ(panel()->windowTitle(), "Export 2 Notes");
  EXPECT_FALSE(itemEnabled());  // the panel is open
  fs::create_directories(out());
  ASSERT_NO_FATAL_FAILURE(answer(out()));
  ASSERT_TRUE(pumpUntil([this] {
    return std::holds_alternative<ExportModel::Finished>(state().exporter().phase());
  }));
  const auto& report = std::get<ExportModel::Finished>(state().exporter().phase()).report;
  EXPECT_EQ(ExportReportSummary(report, false).headline, "2 notes exported.");
  EXPECT_EQ(report.destination, out());
  EXPECT_TRUE(fs::exists(out() / "Older.md"));
  EXPECT_TRUE(fs::exists(out() / "Newer.md"));
  EXPECT_EQ(order.front(), model().items().front().id);
  EXPECT_FALSE(itemEnabled());  // the report is shown
  auto* sheet = host().findChild<ExportSheet*>("exportSheet");
  ASSERT_NE(sheet, nullptr);
  sheet->grab().save(QString(KIVO_TEST_OUTPUT) + "/export-app-report.png");
  sheet->reject();
  ASSERT_TRUE(pumpUntil(
      [this] { return std::holds_alternative<ExportModel::Idle>(state().exporter().phase()); }));
  EXPECT_TRUE(itemEnabled());
}

// The report takes the keyboard when it comes: its window is the active one, Done has the focus,
// and Escape pressed there closes it.
TEST_F(ExportAppTest, TheReportHasTheKeyboardAndEscapeClosesIt) {
  const std::string id = create("Exported\ntext");
  model().selectNotes({id});
  ASSERT_TRUE(pumpUntil([&] { return state().orderedSelection().size() == 1; }));
  ASSERT_TRUE(itemEnabled());
  exportItem()->trigger();
  fs::create_directories(out());
  ASSERT_NO_FATAL_FAILURE(answer(out()));
  ASSERT_TRUE(pumpUntil([this] {
    return std::holds_alternative<ExportModel::Finished>(state().exporter().phase());
  }));
  auto* sheet = host().findChild<ExportSheet*>("exportSheet");
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == sheet; }))
      << "the report is not the active window";
  EXPECT_EQ(sheet->windowTitle(), "Export Finished");
  auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
  ASSERT_NE(focused, nullptr) << "nothing has the focus";
  EXPECT_EQ(focused->text(), "Done");
  EXPECT_EQ(focused->window(), sheet);
  const QPointer<ExportSheet> shown = sheet;
  QTest::keyClick(focused, Qt::Key_Escape);
  ASSERT_TRUE(pumpUntil(
      [this] { return std::holds_alternative<ExportModel::Idle>(state().exporter().phase()); }));
  EXPECT_TRUE(pumpUntil([&] { return shown.isNull() || !shown->isVisible(); }));
  EXPECT_TRUE(itemEnabled());
}

TEST_F(ExportAppTest, TheSidebarsTagExportsTheWholeTag) {
  create("Plan\n#Work");
  model().setScope(SidebarScope::tag("Work"));
  sidebar().setFocus();
  ASSERT_TRUE(pumpUntil([this] {
    const auto target = state().exportTarget();
    return target && target->kind == MainWindowState::ExportTarget::Kind::tag;
  }));
  ASSERT_TRUE(itemEnabled());
  exportItem()->trigger();
  ASSERT_TRUE(pumpUntil([this] { return panel() != nullptr; }));
  EXPECT_EQ(panel()->windowTitle(), "Export #Work");
  panel()->reject();
  EXPECT_FALSE(state().exporter().isChoosing());
}

}  // namespace
}  // namespace kivo::test
