#pragma once

#include <string>
#include <string_view>

namespace kivo {

// The comparison form of an attachment's file name: NFC, then lower-cased with no locale.
// Names with equal keys are the same attachment.
struct FilenameKey {
  FilenameKey() = delete;
  static std::string make(std::string_view name);
};

}  // namespace kivo
