// Which attachment files open in their application, which are previewed and which are only
// shown in the file manager.
#include "editorhost/opening_rule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/temp_dir.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;

// Holds zero bytes, so its length is taken from sizeof less one for the terminator; strlen would
// stop at the first zero.
const char kPNG[] =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89";

// The stream is a temporary, closed at the end of its statement, so the bytes are written out
// before the path is returned. The length comes from the string, so zero bytes are written too.
fs::path write(const fs::path& folder, const std::string& name, const std::string& bytes) {
  const fs::path file = folder / name;
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

std::string zipWith(const std::string& firstEntry) {
  // A local file header naming the entry is what content sniffing looks at.
  std::string header("PK\x03\x04\x14\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 26);
  header[26 - 4] = static_cast<char>(firstEntry.size());
  return header + firstEntry + std::string(64, 'x');
}

// Gives a failed comparison readable words instead of numbers. Without a default label the
// compiler can warn when a new verdict is not listed here.
const char* name(OpeningVerdict verdict) {
  switch (verdict) {
    case OpeningVerdict::inApp:
      return "inApp";
    case OpeningVerdict::inQuickLook:
      return "inQuickLook";
    case OpeningVerdict::inFinder:
      return "inFinder";
  }
  return "?";
}

TEST(OpeningRuleTest, DocumentsOpenMarkupIsPreviewedAndEverythingElseIsRevealed) {
  test::TempDir temp;
  const fs::path dir = temp.path();
  struct Case {
    std::string file;
    std::string bytes;
    OpeningVerdict expected;
  };
  // Several rows differ in one respect: a less-than sign before a space in prose.txt is still
  // prose, while an opening div is markup, with or without a byte order mark in front. script.sh
  // is revealed, but the bold tag in tagged.sh gets it previewed. nul.txt spells out its length of
  // 10, five letters, a zero and four letters, or the text would end at the zero.
  const Case cases[] = {
      {"photo.png", std::string(kPNG, sizeof kPNG - 1), OpeningVerdict::inApp},
      {"paper.pdf", "%PDF-1.4\n1 0 obj << >> endobj\n", OpeningVerdict::inApp},
      {"letter.docx", zipWith("[Content_Types].xml"), OpeningVerdict::inApp},
      {"prose.txt", "Dear diary, today was < than yesterday.\n", OpeningVerdict::inApp},
      {"bom.txt", "\xEF\xBB\xBFJust words after a byte order mark.\n", OpeningVerdict::inApp},
      {"page.html", "<html><body>hi</body></html>", OpeningVerdict::inQuickLook},
      {"drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", OpeningVerdict::inQuickLook},
      {"feed.rss", "<rss version=\"2.0\"><channel/></rss>", OpeningVerdict::inQuickLook},
      {"saved.mhtml", "MIME-Version: 1.0\r\nContent-Type: multipart/related\r\n\r\n",
       OpeningVerdict::inQuickLook},
      {"doctype.txt", "<!DOCTYPE html>\n<p>not prose</p>", OpeningVerdict::inQuickLook},
      {"lower.txt", "<!doctype html>", OpeningVerdict::inQuickLook},
      {"div.txt", "Some words and then <div class=x>", OpeningVerdict::inQuickLook},
      {"bommarkup.txt", "\xEF\xBB\xBF<div>", OpeningVerdict::inQuickLook},
      {"utf16le.txt", "\xFF\xFEh\0i\0", OpeningVerdict::inQuickLook},
      {"utf16be.txt", "\xFE\xFF\0h\0i", OpeningVerdict::inQuickLook},
      {"nul.txt", std::string("plain\0text", 10), OpeningVerdict::inQuickLook},
      {"tagged.sh", "#!/bin/sh\necho '<b>'\n", OpeningVerdict::inQuickLook},
      {"script.sh", "#!/bin/sh\necho hi\n", OpeningVerdict::inFinder},
      {"launcher.desktop", "[Desktop Entry]\nType=Application\nExec=sh\n",
       OpeningVerdict::inFinder},
      {"journal", "Plain words without any extension at all.\n", OpeningVerdict::inFinder},
      {"tool.jar", zipWith("META-INF/MANIFEST.MF"), OpeningVerdict::inFinder},
      {"blob.bin", std::string("\x01\x02\x03\xff\xfe", 5), OpeningVerdict::inFinder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_STREQ(name(openingVerdict(write(dir, c.file, c.bytes))), name(c.expected));
  }
}

TEST(OpeningRuleTest, ProgramsLinksFoldersAndMissingItemsAreRevealed) {
  test::TempDir temp;
  const fs::path dir = temp.path();
  // Plain text in a .txt file opens in the app, as prose.txt does above; the execute bit set next
  // gets this one revealed.
  const fs::path executable = write(dir, "notes.txt", "harmless looking text\n");
  ::chmod(executable.c_str(), 0755);
  const fs::path target = write(dir, "target.png", std::string(kPNG, sizeof kPNG - 1));
  // The link is judged as a link, not by the picture behind it: the target, checked at the end,
  // opens in the app.
  fs::create_symlink(target, dir / "link.png");
  fs::create_directory(dir / "folder.pdf");
  for (const fs::path& item :
       {executable, dir / "link.png", dir / "folder.pdf", dir / "gone.pdf"}) {
    SCOPED_TRACE(item.filename().string());
    EXPECT_STREQ(name(openingVerdict(item)), name(OpeningVerdict::inFinder));
  }
  EXPECT_STREQ(name(openingVerdict(target)), name(OpeningVerdict::inApp));
}

TEST(OpeningRuleTest, UnreadableTextCountsAsMarkup) {
  // A file that cannot be read is taken for markup, so a failed read does not pass for plain text.
  EXPECT_TRUE(looksLikeMarkup("/nonexistent/kivo/file.txt"));
  test::TempDir temp;
  // A tag cut by the 1,024-byte boundary is not found; one inside it is.
  EXPECT_FALSE(looksLikeMarkup(write(temp.path(), "long.txt", std::string(1020, 'a') + "<div>")));
  EXPECT_TRUE(looksLikeMarkup(write(temp.path(), "short.txt", std::string(1000, 'a') + "<div>")));
}

}  // namespace
}  // namespace kivo
