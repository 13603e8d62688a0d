#pragma once

#include <string>
#include <string_view>

namespace kivo {

// The comparison form of an attachment's file name: NFC, then lower-cased with no locale.
// Names with equal keys are the same attachment.
struct FilenameKey {
  FilenameKey() = delete;
  static std::string make(std::string_view name);
  // Whether a name can be an attachment's file name in its note's folder: not empty, not "." or
  // "..", no "/" or NUL, at most 255 bytes. A link whose name fails names no attachment.
  static bool isValidName(std::string_view name) noexcept;
};

}  // namespace kivo
