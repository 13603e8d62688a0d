// Thumbnails of attachments: PDF first pages, video frames and type icons, cached by note.
#include "thumbnails/thumbnails.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <string>

#include "app/rendering/video_fixture.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;

void writePDF(const fs::path& file, QSizeF points) {
  QPdfWriter writer(QString::fromStdString(file.string()));
  writer.setPageSize(QPageSize(points, QPageSize::Point));
  writer.setPageMargins(QMarginsF());
  writer.setResolution(72);
  QPainter painter(&writer);
  painter.fillRect(QRectF(0, 0, points.width() / 2, points.height() / 2), Qt::darkBlue);
  painter.drawText(QPointF(100, 100), "page one");
}

// The same page with a crop box that holds nothing.
void emptyCropBox(const fs::path& from, const fs::path& to) {
  QPDF pdf;
  pdf.processFile(from.c_str());
  for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
    page.getObjectHandle().replaceKey(
        "/CropBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(100, 100, 100, 100)));
  }
  QPDFWriter writer(pdf, to.c_str());
  writer.write();
}

std::string sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

QImage imageOf(const std::optional<std::string>& png) {
  if (!png) return {};
  return QImage::fromData(reinterpret_cast<const uchar*>(png->data()),
                          static_cast<int>(png->size()), "PNG");
}

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<fs::path> filesUnder(const fs::path& root) {
  std::set<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.insert(entry.path());
  }
  return files;
}

class ThumbnailsTest : public ::testing::Test {
 protected:
  ThumbnailsTest() : thumbnails_(temp_.path() / "Library" / "Thumbnails") {
    fs::create_directories(attachments_);
  }
  test::TempDir temp_;
  fs::path attachments_ = temp_.path() / "Library" / "Attachments" / "NOTE-1";
  Thumbnails thumbnails_;
};

TEST_F(ThumbnailsTest,
       APDFPageIsDrawnWithItsLongerSide840AndCachedPerVariantUntilTheSourceIsNewer) {
  const fs::path source = attachments_ / "Plan.pdf";
  writePDF(source, {800, 600});
  const QImage preview = imageOf(thumbnails_.thumbnail(source, "NOTE-1", false));
  EXPECT_EQ(preview.size(), QSize(840, 630));
  preview.save(QString(KIVO_TEST_OUTPUT) + "/thumbnail-pdf.png");
  const fs::path cache = thumbnails_.root() / "NOTE-1" / (sha256Hex("preview|Plan.pdf") + ".png");
  EXPECT_EQ(thumbnails_.cacheURL("NOTE-1", "Plan.pdf", false), cache);
  ASSERT_TRUE(fs::exists(cache));

  const QImage icon = imageOf(thumbnails_.thumbnail(source, "NOTE-1", true));
  EXPECT_EQ(icon.size(), QSize(64, 64));
  EXPECT_EQ(filesUnder(thumbnails_.root()),
            (std::set<fs::path>{
                cache, thumbnails_.root() / "NOTE-1" / (sha256Hex("icon|Plan.pdf") + ".png")}));

  // A cached file as new as its source is taken as it is; a newer source makes it again.
  std::ofstream(cache, std::ios::trunc) << "kept";
  fs::last_write_time(cache, fs::last_write_time(source));
  EXPECT_EQ(thumbnails_.thumbnail(source, "NOTE-1", false), "kept");
  fs::last_write_time(source, fs::last_write_time(cache) + std::chrono::seconds(5));
  EXPECT_EQ(imageOf(thumbnails_.thumbnail(source, "NOTE-1", false)).size(), QSize(840, 630));
  EXPECT_NE(bytesOf(cache), "kept");
}

TEST_F(ThumbnailsTest, PageSizesKeepTheirShape) {
  struct Case {
    QSizeF page;
    QSizeF drawn;
  };
  for (const Case& c :
       {Case{{800, 600}, {840, 630}}, Case{{600, 800}, {630, 840}}, Case{{420, 420}, {840, 840}}}) {
    EXPECT_EQ(Thumbnails::pdfThumbnailSize(c.page), c.drawn) << c.page.width();
  }
}

TEST_F(ThumbnailsTest, FilesWithoutAPictureGiveNothingAndLeaveNoCacheFile) {
  writePDF(temp_.path() / "whole.pdf", {800, 600});
  emptyCropBox(temp_.path() / "whole.pdf", attachments_ / "Empty.pdf");
  test::writeTestVideo(temp_.path() / "whole.mp4", 1.0);
  const std::string video = bytesOf(temp_.path() / "whole.mp4");
  std::ofstream(attachments_ / "Cut.mp4", std::ios::binary) << video.substr(0, video.size() / 2);
  std::ofstream(attachments_ / "Short.pdf") << "%PDF-1.4\n1 0 obj << /Type /Catalog";
  for (const char* name : {"Empty.pdf", "Cut.mp4", "Short.pdf"}) {
    EXPECT_EQ(thumbnails_.thumbnail(attachments_ / name, "NOTE-1", false), std::nullopt) << name;
  }
  EXPECT_FALSE(fs::exists(thumbnails_.root()));
}

TEST_F(ThumbnailsTest, AVideoGivesItsFrameAtHalfASecondAndOtherFilesTheirTypesIcon) {
  test::writeTestVideo(attachments_ / "Clip.mp4", 1.0);
  const QImage frame = imageOf(thumbnails_.thumbnail(attachments_ / "Clip.mp4", "NOTE-1", false));
  ASSERT_EQ(frame.size(), QSize(320, 240)) << "smaller than the limit: kept as it is";
  const QColor middle = frame.pixelColor(160, 120);
  EXPECT_GT(middle.red(), middle.blue()) << "the frame's own colours";

  // A video shorter than half a second has no frame there.
  test::writeTestVideo(attachments_ / "Blink.mp4", 0.3);
  EXPECT_EQ(thumbnails_.thumbnail(attachments_ / "Blink.mp4", "NOTE-1", false), std::nullopt);

  for (const char* name : {"notes.txt", "archive.unknownextension"}) {
    std::ofstream(attachments_ / name) << "text";
    EXPECT_EQ(imageOf(thumbnails_.thumbnail(attachments_ / name, "NOTE-1", false)).size(),
              QSize(64, 64))
        << name;
  }
}

TEST_F(ThumbnailsTest, ANoteIdThatIsNoFolderNameWritesNothing) {
  const fs::path source = attachments_ / "Plan.pdf";
  writePDF(source, {800, 600});
  const std::set<fs::path> before = filesUnder(temp_.path());
  for (const char* id : {"../x", "..", "", "a/b"}) {
    EXPECT_EQ(thumbnails_.cacheURL(id, "Plan.pdf", false), std::nullopt) << id;
    EXPECT_EQ(thumbnails_.thumbnail(source, id, false), std::nullopt) << id;
  }
  EXPECT_EQ(filesUnder(temp_.path()), before);
}

TEST_F(ThumbnailsTest, DataInMemoryGetsAPagePreviewOnlyForPDFs) {
  writePDF(temp_.path() / "Plan.pdf", {600, 800});
  const std::string pdf = bytesOf(temp_.path() / "Plan.pdf");
  test::writeTestVideo(temp_.path() / "Clip.mp4", 1.0);
  const std::string video = bytesOf(temp_.path() / "Clip.mp4");
  struct Case {
    const std::string* data;
    const char* name;
    bool icon;
    QSize size;
  };
  const Case cases[] = {
      {&pdf, "Plan.pdf", false, {630, 840}},
      {&pdf, "Plan.pdf", true, {64, 64}},
      {&video, "Clip.mp4", false, {64, 64}},
      {&pdf, "Plan.unknownextension", false, {64, 64}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(imageOf(Thumbnails::thumbnailOfData(*c.data, c.name, c.icon)).size(), c.size)
        << c.name << " icon " << c.icon;
  }
  EXPECT_EQ(Thumbnails::thumbnailOfData(pdf.substr(0, 200), "Plan.pdf", false), std::nullopt);
}

}  // namespace
}  // namespace kivo
