#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// The preferred file-name extension of an image recognised by its leading bytes (PNG, JPEG,
// GIF, TIFF, BMP, WebP, HEIC/HEIF); nothing for anything else. Only the signature is read.
std::optional<std::string> recognizedImageExtension(std::string_view bytes);

}  // namespace kivo
