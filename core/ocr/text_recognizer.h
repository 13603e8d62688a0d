#pragma once

#include <optional>
#include <string>

struct Pix;

namespace kivo {

// The English text Tesseract reads in an image, its lines joined with LF; nothing when the
// recogniser cannot start or fails. Each thread keeps one recogniser of its own.
// `resolution` is the image's dots per inch when known (0 otherwise).
std::optional<std::string> recognizeText(Pix* image, int resolution = 0);

}  // namespace kivo
