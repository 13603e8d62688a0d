// Attachment bytes from outside (locked notes' files, imports, sync) made into thumbnails: a
// damaged PDF or video never crashes, and the answer is nothing or a whole PNG. The first byte
// picks the file's name (even: a PDF, odd: a video) and whether the icon is asked for (bit 1).
#include <QApplication>
#include <QImage>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "fuzz_folder.h"
#include "thumbnails/thumbnails.h"

// fontconfig, which the icons start, keeps its caches for the life of the process; none of it is
// ours, and the leak check after each input would otherwise stop the fuzzer on its first one.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

QApplication& application() {
  static int argc = 1;
  static char name[] = "thumbnail_data_fuzz";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

void checkPNG(const std::optional<std::string>& png) {
  if (!png) return;
  const QImage image = QImage::fromData(reinterpret_cast<const uchar*>(png->data()),
                                        static_cast<int>(png->size()), "PNG");
  kivo::fuzz::check(!image.isNull());
  kivo::fuzz::check(image.width() <= 840 && image.height() <= 840);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  application();
  if (size < 1) return 0;
  const bool video = (data[0] & 1) != 0;
  const bool icon = (data[0] & 2) != 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkPNG(kivo::Thumbnails::thumbnailOfData(bytes, video ? "clip.mp4" : "page.pdf", icon));
  if (video) {
    // Videos are read from files: the decoder meets the bytes there.
    const std::filesystem::path folder = kivo::fuzz::privateFolder("thumbnail-fuzz");
    const std::filesystem::path file = folder / "clip.mp4";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    if (const auto frame = kivo::videoFrame(file)) {
      kivo::fuzz::check(frame->width() <= 840 && frame->height() <= 840);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  return 0;
}
