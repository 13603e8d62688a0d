// Attachments in the running application's editor: a PDF shows its first page and a file chip
// its type's icon, for plain and locked notes.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <exception>
#include <optional>
#include <string>

#include "app/page_test_support.h"
#include "attachments/attachment_markdown.h"
#include "attachments/attachment_store.h"
#include "mainwindow/main_window_test_support.h"
#include "privacy/locked_note_access.h"
#include "vault/note_vault.h"

namespace kivo::test {
namespace {

// A PDF of one page with a line of text.
std::string pdfBytes() {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  {
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QPageSize::A6));
    QPainter painter(&writer);
    painter.setFont(QFont("Sans", 24));
    painter.drawText(QRect(0, 0, writer.width(), writer.height()), Qt::AlignCenter,
                     "Quarterly report");
  }
  return bytes.toStdString();
}

class AttachmentAppTest : public MainWindowAppTest {
 protected:
  // A note whose text links a PDF and a text file stored with it.
  std::string noteWithAttachments(const std::string& title) {
    const std::string id = create("# " + title + "\n");
    AttachmentStore store(environment().paths(), environment().database());
    const std::string pdf = store.addData(pdfBytes(), "report.pdf", id);
    const std::string text = store.addData("minutes\n", "notes.txt", id);
    const Note note = *environment().store().note(id);
    environment().store().commitText(id,
                                     "# " + title + "\n\n" + AttachmentMarkdown::link(pdf) +
                                         "\n\nSee " + AttachmentMarkdown::link(text) + "\n",
                                     note.revision, environment().now(), false);
    return id;
  }
  void show(const std::string& id) {
    model().revealNote(id);
    ASSERT_TRUE(pumpUntil([&] {
      const auto session = state().editor->session();
      return session && session->noteId() == id && state().editor->status().showsNote();
    }));
  }
  // How high the page shows the PDF's first page, and how wide the picture of the text file's
  // icon is; 0 for none (a preview that failed leaves a chip, an icon that failed goes).
  std::pair<int, int> drawnSizes() {
    const QString script = R"(JSON.stringify((() => {
      const page = document.querySelector('.mv-attachment-pdf > img');
      const icon = document.querySelector('.mv-attachment-chip[data-attachment="notes.txt"] img');
      return [page && page.naturalWidth > 0 ? Math.round(page.getBoundingClientRect().height) : 0,
              icon?.naturalWidth ?? 0];
    })()))";
    const auto sizes = nlohmann::json::parse(
        evaluateIn(*state().editor, script).toString().toStdString(), nullptr, false);
    if (!sizes.is_array() || sizes.size() != 2) return {0, 0};
    return {sizes[0].get<int>(), sizes[1].get<int>()};
  }
  // The first page of an A6 page at the preview's width of 220 is about 310 high.
  bool bothDrawn() {
    return pumpUntil([&] {
      const auto [page, icon] = drawnSizes();
      return page > 200 && icon > 0;
    });
  }
  void screenshot(const char* name) {
    // Let the page paint what it laid out.
    spinFor(std::chrono::milliseconds(500));
    EXPECT_TRUE(host().grab().save(QString(KIVO_TEST_OUTPUT) + "/" + name));
  }
};

TEST_F(AttachmentAppTest, APdfShowsItsFirstPageAndAFileChipItsIconInPlainAndLockedNotes) {
  ASSERT_NO_FATAL_FAILURE(launchInFront());
  std::optional<std::exception_ptr> made;
  environment().vault().createPassword("pw", [&](std::exception_ptr error) { made = error; });
  ASSERT_TRUE(pumpUntil([&] { return made.has_value(); }));
  ASSERT_EQ(*made, nullptr);
  const std::string plain = noteWithAttachments("Plain");
  const std::string locked = noteWithAttachments("Locked");
  environment().vault().access()->lockNote(locked);

  ASSERT_NO_FATAL_FAILURE(show(plain));
  EXPECT_TRUE(bothDrawn()) << "plain note: preview height and icon width " << drawnSizes().first
                           << ", " << drawnSizes().second;
  screenshot("attachment-previews.png");

  // The locked note's previews come from its bytes decrypted in memory.
  ASSERT_NO_FATAL_FAILURE(show(locked));
  EXPECT_TRUE(bothDrawn()) << "locked note: preview height and icon width " << drawnSizes().first
                           << ", " << drawnSizes().second;
  screenshot("attachment-previews-locked.png");
}

}  // namespace
}  // namespace kivo::test
