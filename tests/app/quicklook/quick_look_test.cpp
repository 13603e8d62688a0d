// The one preview window of attachments: what it shows for each kind of file, that a second
// file replaces the first in the same window, and which controller it serves.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPdfWriter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "editorhost/attachment_controller.h"
#include "quicklook/quick_look_controller.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using Kind = QuickLookPanel::Kind;

// Handling one batch of events can post further ones, such as a layout or a repaint after a show,
// so a few rounds are run. The number is fixed: this returns even if events keep coming, and it
// waits for no condition.
void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Hidden windows are counted too, since Qt lists top-level widgets whether or not they show. A
// result of 1 therefore means that one panel exists, not merely that one is visible.
int panelsOnScreen() {
  int count = 0;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->objectName() == "quickLookPanel") ++count;
  return count;
}

class QuickLookTest : public test::EnvironmentTest {
 protected:
  QuickLookTest() {
    folder_ = temp_.path() / "files";
    fs::create_directories(folder_);
  }
  // The panel is shared and not owned by the fixture, so it may still be on screen when a test
  // ends. Hiding it keeps it out of the next test's way; when there is no panel, nothing is done.
  ~QuickLookTest() override {
    if (QuickLookPanel* panel = QuickLookPanel::shared(false)) panel->hide();
  }

  // The picture is 400 × 300, and the test of the scaled image relies on that proportion of 4 to
  // 3.
  fs::path png() {
    QImage image(400, 300, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    QPainter painter(&image);
    painter.fillRect(QRect(100, 75, 200, 150), QColor(250, 200, 40));
    painter.end();
    const fs::path file = folder_ / "picture.png";
    image.save(QString::fromStdString(file.string()));
    return file;
  }
  fs::path pdf() {
    const fs::path file = folder_ / "paper.pdf";
    QPdfWriter writer(QString::fromStdString(file.string()));
    QPainter painter(&writer);
    QFont font = painter.font();
    font.setPointSize(28);
    painter.setFont(font);
    painter.drawText(QRect(0, 0, writer.width(), writer.height() / 3), Qt::AlignCenter,
                     "A page of the paper");
    // Ending the painter completes the document on disk before its path is handed out.
    painter.end();
    return file;
  }
  // Binary mode and a std::string keep zero bytes and line ends as given. The stream is a
  // temporary, closed at the end of its statement, so the file is complete on return. A name used
  // twice overwrites the earlier file.
  fs::path bytes(const std::string& name, const std::string& content) {
    const fs::path file = folder_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  void screenshot(QWidget& panel, const std::string& name) {
    panel.grab().save(QString(KIVO_TEST_OUTPUT) + "/" + QString::fromStdString(name));
  }

  fs::path folder_;
};

TEST_F(QuickLookTest, EachKindOfFileShowsInTheOneWindow) {
  struct Case {
    fs::path file;
    Kind kind;
    const char* screenshot;
  };
  // The files are all written before the first is shown. The length 5 is spelled out for data.bin
  // because its first byte is zero: a string made from the literal alone would be empty. With the
  // 2000 letters after it the file has 2005 bytes.
  const std::vector<Case> cases{
      {png(), Kind::image, "quicklook-png.png"},
      {pdf(), Kind::pdf, "quicklook-pdf.png"},
      {bytes("data.bin", std::string("\x00\x01\x02\xff\xfe", 5) + std::string(2000, 'x')),
       Kind::file, "quicklook-bin.png"},
      {bytes("notes.txt", "First line\nSecond line é\n"), Kind::text, "quicklook-text.png"},
      // Named like an image, but not one: shown as a file rather than as nothing.
      {bytes("broken.png", "not an image"), Kind::file, nullptr},
  };
  QuickLookController controller;
  QuickLookPanel* first = nullptr;
  for (const Case& c : cases) {
    controller.show(c.file);
    settle();
    QuickLookPanel* panel = QuickLookPanel::shared(false);
    ASSERT_NE(panel, nullptr);
    // The panel of the first case is remembered, and the later cases must show in that same
    // object.
    if (!first) first = panel;
    EXPECT_EQ(panel, first) << c.file;
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::Tool));
    EXPECT_EQ(panelsOnScreen(), 1);
    EXPECT_EQ(panel->kind(), c.kind) << c.file;
    EXPECT_EQ(panel->shownFile(), c.file);
    EXPECT_EQ(panel->windowTitle().toStdString(), c.file.filename().string());
    // The list holds the latest file alone: a new file replaces the earlier one instead of joining
    // it.
    EXPECT_EQ(controller.items(), std::vector<fs::path>{c.file});
    if (c.screenshot) screenshot(*panel, c.screenshot);
  }
}

TEST_F(QuickLookTest, WhatEachKindShows) {
  QuickLookController controller;
  controller.show(png());
  settle();
  QuickLookPanel& panel = *QuickLookPanel::shared(false);
  const QPixmap shown = panel.findChild<QLabel*>("quickLookImage")->pixmap();
  ASSERT_FALSE(shown.isNull());
  // Scaled into the window, its proportions kept.
  EXPECT_LE(shown.width(), panel.width());
  // The original is 400 / 300 = 1.333. The tolerance allows for sides rounded to whole pixels: 100
  // × 75 gives 1.333 exactly, 101 × 75 gives 1.347, and both pass.
  EXPECT_NEAR(double(shown.width()) / shown.height(), 400.0 / 300.0, 0.02);

  // No events are run from here on, so the panel's widgets must be up to date as soon as show
  // returns.
  controller.show(bytes("notes.txt", "First line\nSecond line é\n"));
  auto* text = panel.findChild<QPlainTextEdit*>("quickLookText");
  EXPECT_TRUE(text->isReadOnly());
  EXPECT_EQ(text->toPlainText(), "First line\nSecond line é\n");

  const fs::path bin = bytes("data.bin", std::string(2048, '\x01'));
  controller.show(bin);
  EXPECT_EQ(panel.findChild<QLabel*>("quickLookName")->text(), "data.bin");
  EXPECT_FALSE(panel.findChild<QLabel*>("quickLookSize")->text().isEmpty());
  auto* open = panel.findChild<QPushButton*>("quickLookOpen");
  EXPECT_EQ(open->text(), "Open With Default Application");
  std::vector<fs::path> opened;
  // The panel outlives this test and the replacement refers to a local, so the previous function
  // is kept and put back right after the click.
  auto previous = panel.openExternally;
  panel.openExternally = [&](const fs::path& file) { opened.push_back(file); };
  open->click();
  panel.openExternally = previous;
  EXPECT_EQ(opened, std::vector<fs::path>{bin});
}

TEST_F(QuickLookTest, ItemsOutsideTheListAreNoneAndATakenOverPanelStaysWithItsController) {
  // Held by pointer so that it can be destroyed in mid-test, while the panel lives on.
  auto first = std::make_unique<QuickLookController>();
  EXPECT_EQ(first->numberOfPreviewItems(), 0u);
  const fs::path a = bytes("a.bin", "a");
  const fs::path b = bytes("b.bin", "b");
  first->show(a);
  EXPECT_EQ(first->previewItem(0), a);
  EXPECT_EQ(first->previewItem(1), std::nullopt);
  EXPECT_EQ(first->previewItem(-1), std::nullopt);

  QuickLookController second;
  // Showing through the second controller makes it the panel's data source. From then on,
  // detaching or destroying the first changes nothing, and only a detach by the second leaves the
  // panel with no source.
  second.show(b);
  QuickLookPanel& panel = *QuickLookPanel::shared(false);
  EXPECT_EQ(panel.dataSource(), &second);
  EXPECT_EQ(panel.shownFile(), b);
  // The first controller releases the panel, and when it is gone, the panel is still the second's.
  first->detach(panel);
  EXPECT_EQ(panel.dataSource(), &second);
  first.reset();
  EXPECT_EQ(panel.dataSource(), &second);
  second.detach(panel);
  EXPECT_EQ(panel.dataSource(), nullptr);
}

TEST_F(QuickLookTest, TheAttachmentControllerPreviewsInItsOwnController) {
  AppEnvironment& environment = make();
  AttachmentController attachments(AttachmentStore(environment.paths(), environment.database()));
  const fs::path file = png();
  attachments.preview(file);
  settle();
  QuickLookPanel* panel = QuickLookPanel::shared(false);
  ASSERT_NE(panel, nullptr);
  // The preview must come from the controller that the attachments hold themselves, not from
  // another one made for the occasion.
  EXPECT_EQ(panel->dataSource(), &attachments.quickLook());
  EXPECT_EQ(panel->shownFile(), file);
  EXPECT_TRUE(panel->isVisible());
}

}  // namespace
}  // namespace kivo
