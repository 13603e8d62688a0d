// The attachments commands, run as the built tool.
#include <gtest/gtest.h>

#include <filesystem>

#include "automation/base/automation_context.h"
#include "automation/cli/tool_library_fixture.h"
#include "test_support/file_bytes.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::ToolLibraryTest;

class AttachmentCommandsTest : public ToolLibraryTest {
 protected:
  AttachmentCommandsTest() { add("N1", "Trip\nday one\n"); }

  fs::path folder(const std::string& id = "N1") const { return paths_.attachmentsURL() / id; }
  std::string text(const std::string& id = "N1") {
    return *value<std::string>("SELECT text FROM note WHERE id = ?", id);
  }
  std::vector<std::string> files(const std::string& id = "N1") const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder(id), error))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Bytes no text would hold: every byte value, zeros included.
  static std::string binary(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
  }
};

TEST_F(AttachmentCommandsTest, AddStoresTheBytesLinksThemAndSaveGivesThemBack) {
  // More than two pieces of the copy loop.
  const std::string photo = binary(2'500'000);
  expectRuns({
      {{"attachments", "add", "N1", "--filename", "f.png"}, 0, "", "", photo},
      {{"attachments", "add", "N1", "--filename", "x.pdf", "-f", "f.png"}, 0, "", "", "second"},
  });
  EXPECT_EQ(files(), (std::vector<std::string>{"f 2.png", "f.png"}));
  EXPECT_EQ(test::bytesOf(folder() / "f.png"), photo);
  EXPECT_EQ(text(), "Trip\nday one\n![](f.png)\n![](f%202.png)\n");

  const auto saved = run({"attachments", "save", "N1", "--filename", "f.png"});
  EXPECT_EQ(saved.status, 0);
  EXPECT_EQ(saved.err, "");
  EXPECT_TRUE(saved.out == photo) << saved.out.size();
  expectRuns({
      {{"attachments", "save", "--title", "Trip", "-f", "F 2.PNG"}, 0, "second", ""},
      {{"attachments", "list", "N1"}, 0, "f.png\t2500000\nf 2.png\t6\n", ""},
      {{"attachments", "N1", "--format", "csv", "--fields", "size"}, 0, "size\n2500000\n6\n", ""},
  });
}

TEST_F(AttachmentCommandsTest, AddRefusesBadInputAndStoresNothing) {
  const std::string over(static_cast<std::size_t>(AutomationContext::defaultMaxAttachmentBytes) + 1,
                         'x');
  expectRuns({
      {{"attachments", "add", "N1", "--filename", "big.bin"},
       64,
       "",
       "Error: Attachment is larger than 100 MB\n",
       over},
      {{"attachments", "add", "N1", "--filename", "empty.bin"},
       64,
       "",
       "Error: Attachment data is empty\n"},
      // The last --filename counts, even when an earlier one was usable.
      {{"attachments", "add", "N1", "-f", "ok.bin", "--filename", "  "},
       64,
       "",
       "Error: --filename is required\n",
       "data"},
      {{"attachments", "add", "N1", "--filename", "..."},
       64,
       "",
       "Error: Invalid filename: ...\n",
       "data"},
      {{"attachments", "add", "N9", "--filename", "a.bin"},
       1,
       "",
       "Error: Note not found: N9. To name a note by its title, use --title 'N9'.\n",
       "data"},
      {{"attachments", "add-url", "N1", "--url", "http://example.com/a.png"},
       64,
       "",
       "Error: Only https:// URLs are supported\n"},
      {{"attachments", "add-url", "N1", "--url", " "}, 64, "", "Error: --url is required\n"},
  });
  EXPECT_EQ(files(), std::vector<std::string>{});
  EXPECT_EQ(text(), "Trip\nday one\n");
}

TEST_F(AttachmentCommandsTest, AddToAReadOnlyNoteLeavesNoFileBehind) {
  sql("UPDATE note SET isReadOnly = 1 WHERE id = 'N1'");
  expectRuns({{{"attachments", "add", "N1", "--filename", "f.png"},
               1,
               "",
               "Error: Note is read-only: N1\n",
               "bytes"}});
  EXPECT_EQ(files(), std::vector<std::string>{});
  EXPECT_EQ(text(), "Trip\nday one\n");
}

TEST_F(AttachmentCommandsTest, SaveReadsNothingOutsideTheNotesFolder) {
  ASSERT_EQ(run({"attachments", "add", "N1", "--filename", "f.png"}, "inside").status, 0);
  const fs::path secret = temp_.path() / "secret.txt";
  test::putBytes(secret, "outside");
  fs::create_symlink(secret, folder() / "link.png");
  sql("UPDATE note SET text = text || '![](link.png)\n![](../../secret.txt)\n' WHERE id = 'N1'");
  expectRuns({
      {{"attachments", "save", "N1", "--filename", "link.png"},
       1,
       "",
       "Error: Attachment not found: link.png\n"},
      {{"attachments", "save", "N1", "--filename", "../../secret.txt"},
       1,
       "",
       "Error: Attachment not found: ../../secret.txt\n"},
      {{"attachments", "save", "N1", "--filename", "../../etc/passwd"},
       1,
       "",
       "Error: Attachment not found: ../../etc/passwd\n"},
      {{"attachments", "save", "N1"}, 64, "", "Error: --filename is required\n"},
      // Neither the link nor the path outside is listed.
      {{"attachments", "list", "N1"}, 0, "f.png\t6\n", ""},
  });
  const auto terminal = run({"attachments", "save", "N1", "--filename", "f.png"}, {}, true);
  EXPECT_EQ(terminal.status, 64);
  EXPECT_EQ(terminal.err,
            "Error: Refusing to write binary data to a terminal; redirect stdout to a file\n");
}

TEST_F(AttachmentCommandsTest, DeleteRemovesEveryLinkAndTheFile) {
  ASSERT_EQ(run({"attachments", "add", "N1", "--filename", "photo.jpg"}, "jpeg").status, 0);
  ASSERT_EQ(run({"attachments", "add", "N1", "--filename", "keep.pdf"}, "pdf").status, 0);
  sql("UPDATE note SET text = text || 'see ![x](photo.jpg) <!-- {\"width\":3} --> here\n"
      "![](PHOTO.jpg)\n' WHERE id = 'N1'");
  const std::string before = text();
  const std::int64_t revision = *value<std::int64_t>("SELECT revision FROM note WHERE id = 'N1'");
  expectRuns({{{"attachments", "delete", "N1", "--filename", "other.jpg"},
               1,
               "",
               "Error: Attachment not found: other.jpg\n"}});
  EXPECT_EQ(text(), before);
  EXPECT_EQ(*value<std::int64_t>("SELECT revision FROM note WHERE id = 'N1'"), revision);

  expectRuns({{{"attachments", "delete", "N1", "--filename", "Photo.JPG"}, 0, "", ""}});
  EXPECT_EQ(
      text(),
      "Trip\nday one\n[keep.pdf](keep.pdf)<!-- {\"preview\":\"true\",\"embed\":\"true\"} -->\n"
      "see  here\n");
  EXPECT_EQ(files(), std::vector<std::string>{"keep.pdf"});
}

TEST_F(AttachmentCommandsTest, TextWritesThatDropALinkNeedForce) {
  ASSERT_EQ(run({"attachments", "add", "N1", "--filename", "photo.jpg"}, "jpeg").status, 0);
  const std::string linked = text();
  expectRuns({
      {{"overwrite", "N1", "--content", "Trip\n"},
       1,
       "",
       "Error: Attachments would be dropped: photo.jpg. Pass --force to confirm.\n"},
      {{"edit", "N1", "--find", "![](photo.jpg)", "--delete"},
       1,
       "",
       "Error: Attachments would be dropped: photo.jpg. Pass --force to confirm.\n"},
  });
  EXPECT_EQ(text(), linked);
  expectRuns({{{"edit", "N1", "--find", "![](photo.jpg)", "--delete", "--force"}, 0, "", ""}});
  EXPECT_EQ(text(), "Trip\nday one\n\n");
}

}  // namespace
}  // namespace kivo
