#pragma once

#include <QImage>
#include <string>

namespace kivo {

// A QR code of `text`'s UTF-8 bytes, error correction M, each module 6 by 6 pixels, black on
// white without a quiet zone; a null image when it cannot be encoded.
QImage qrCodeImage(const std::string& text);

}  // namespace kivo
