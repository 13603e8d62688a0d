// Attachments through the real page, offscreen: files dropped on the page land in the note's
// folder and their links in the note; the attachment menu over a drawn image.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QWidget>
#include <chrono>
#include <filesystem>

#include "app/page_test_support.h"
#include "attachments/attachment_markdown.h"
#include "editorhost/qt_editor_bridge_controller.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;

using test::spinUntil;

// Opens a note in the editor page, steers it with JavaScript events and then checks what the C++
// side did with them.
class AttachmentPageTest : public test::EditorPageTest {
 protected:
  QtEditorBridgeController& open(const std::string& noteId) { return openPage(noteId, 0); }
  // The script's last expression is its result and comes back as text, so scripts turn numbers or
  // arrays into strings themselves before they are compared.
  QString run(const QString& script) { return evaluate(script).toString(); }

  // Draws in memory, so the tests need no image file. The ellipse keeps 20 pixels clear on each
  // side, so both sizes must exceed 40: 320 by 180 gives an ellipse of 280 by 140.
  std::string pngBytes(QColor colour, int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.setPen(QPen(Qt::white, 6));
    painter.drawEllipse(QRect(20, 20, width - 40, height - 40));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
  }
};

TEST_F(AttachmentPageTest, DroppedFilesAreStoredAndLinkedInDropOrder) {
  // The second line is empty, so the links take its place and no extra line breaks are expected
  // around them.
  const std::string id = insert("Trip\n\nNotes follow.\n");
  QtEditorBridgeController& editor = open(id);
  // Two files dropped on the second line, as the desktop hands them to the page.
  run(R"(
    const transfer = new DataTransfer();
    transfer.items.add(new File(["first file"], "one.txt"));
    transfer.items.add(new File(["%PDF-1.4"], "two.pdf"));
    const line = document.querySelectorAll(".cm-content .cm-line")[1];
    const box = line.getBoundingClientRect();
    line.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, clientX: box.left + 1,
      clientY: box.top + box.height / 2, bubbles: true, cancelable: true }));
    "dropped")");
  const std::string links =
      AttachmentMarkdown::link("one.txt") + "\n" + AttachmentMarkdown::link("two.pdf");
  ASSERT_TRUE(spinUntil([&] {
    return editor.session()->text() == "Trip\n" + links + "\nNotes follow.\n";
  })) << editor.session()->text();
  const fs::path folder = paths_.attachmentsURL() / id;
  EXPECT_TRUE(fs::is_regular_file(folder / "one.txt"));
  EXPECT_TRUE(fs::is_regular_file(folder / "two.pdf"));
}

TEST_F(AttachmentPageTest, TheAttachmentMenuOverANoteWithAnImage) {
  // The note starts empty because its id is needed to store the image, and the stored name is
  // needed to write the link. The text is therefore committed in a second step, with the revision
  // the note has by then.
  const std::string id = insert("");
  const std::string stored =
      AttachmentStore(paths_, environment_->database())
          .addData(pngBytes(QColor(46, 125, 160), 320, 180), "harbour.png", id);
  environment_->store().commitText(
      id,
      "# Harbour\n\nThe view from the pier:\n" + AttachmentMarkdown::link(stored) +
          "\n\nTaken at dawn, notes in " + AttachmentMarkdown::link("log.txt") + "\n",
      environment_->store().note(id)->revision, environment_->clock().now(), false);
  QtEditorBridgeController& editor = open(id);
  // naturalWidth stays 0 until the picture is decoded, and a missing element also yields 0, so
  // 320, the width given to pngBytes, proves that the image itself loaded.
  ASSERT_TRUE(spinUntil([&] {
    return run("String(document.querySelector('img.mv-attachment-image')?.naturalWidth ?? 0)") ==
           "320";
  })) << "the image was never drawn";

  QMenu* shown = nullptr;
  // Taking over popUp hands the menu to the test unshown; the unique_ptr below then owns and
  // deletes it.
  editor.attachments().popUp = [&](QMenu* menu) { shown = menu; };
  const QString box = run(R"(
    const image = document.querySelector('img.mv-attachment-image');
    const r = image.getBoundingClientRect();
    image.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true,
      clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 }));
    JSON.stringify([Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]))");
  ASSERT_TRUE(spinUntil([&] { return shown != nullptr; }));
  std::unique_ptr<QMenu> menu(shown);
  QStringList titles;
  for (QAction* action : menu->actions()) titles << (action->isSeparator() ? "-" : action->text());
  const QStringList expected{"Open", "Show in Files", "Save As…", "-", "Rename…", "-", "Delete"};
  QStringList withoutOpenWith = titles;
  withoutOpenWith.removeAll("Open With");
  EXPECT_EQ(withoutOpenWith, expected) << titles.join(", ").toStdString();

  // The menu drawn where it pops up, over the window.
  const auto point = nlohmann::json::parse(box.toStdString());
  const QPoint at(point[0].get<int>(), point[1].get<int>());
  menu->popup(editor.webView()->mapToGlobal(at));
  // The condition never holds, so this just runs the event loop for 200 milliseconds and lets the
  // menu paint.
  spinUntil([] { return false; }, std::chrono::milliseconds(200));
  // Grabbing the window leaves out the menu, a top-level window of its own, so it is painted in by
  // hand at the same point.
  QPixmap shot = window_->grab();
  QPainter painter(&shot);
  painter.drawPixmap(editor.webView()->mapTo(window_.get(), at), menu->grab());
  painter.end();
  menu->hide();
  const fs::path folder = fs::path(KIVO_TEST_OUTPUT) / "screenshots";
  fs::create_directories(folder);
  EXPECT_TRUE(shot.save(QString::fromStdString((folder / "attachment-menu.png").string())));
}

}  // namespace
}  // namespace kivo
