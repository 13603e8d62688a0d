/*
 * Encodes bytes as a QR code with libqrencode and paints the dark modules as squares on a white
 * image.
 */
#include "pairingui/qr_code.h"

#include <qrencode.h>

#include <QPainter>
#include <memory>

namespace kivo {

QImage qrCodeImage(const std::string& text) {
  constexpr int kModule = 6;
  // Version 0 lets the library pick the smallest symbol that fits.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return {};
  const int width = code->width;
  // A code 21 modules wide gives 126 by 126 pixels.
  QImage image(width * kModule, width * kModule, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  // An outline would make each square a pixel larger than kModule.
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // The low bit of each module byte is whether it is dark.
      if (code->data[y * width + x] & 1)
        painter.drawRect(x * kModule, y * kModule, kModule, kModule);
    }
  }
  return image;
}

}  // namespace kivo
