#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "importing/attributed_string.h"

namespace kivo {

// Our reader of RTF documents (and of the text of RTFD packages) into styled text: character
// formatting, fonts (only whether they are fixed-pitch), links, text lists, pictures and the
// files an RTFD names. Groups live on an explicit stack, so hostile nesting cannot overflow the
// call stack; everything it builds is bounded by the size of the input and the files it is given.
struct RTFReader {
  RTFReader() = delete;

  // Deeper nesting than this makes the document unreadable.
  static constexpr std::size_t maxGroupDepth = 1000;

  // The bytes of a file an RTFD's text names; nothing when the name is not a regular file of
  // the package. Asked once per name.
  using FileResolver = std::function<std::optional<std::string>(const std::string& name)>;

  // Nothing when the bytes are not a readable RTF document.
  static std::optional<AttributedString> read(std::string_view rtf, const FileResolver& files = {});

  // An RTFD package stored as one file: "rtfd", then 32-bit little-endian numbers: 0, the
  // number of entries, each entry's name (its length, then its bytes), then each entry's
  // contents (their length, then the bytes), in the same order. The contents point into
  // `bytes`. Nothing when the bytes are not in that form, in full.
  struct FlatEntry {
    std::string name;
    std::string_view contents;
  };
  static bool isFlatPackage(std::string_view bytes) noexcept;
  static std::optional<std::vector<FlatEntry>> flatPackageEntries(std::string_view bytes);
};

}  // namespace kivo
