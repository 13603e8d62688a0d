#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace kivo {

// File stems for exported files and folders, made from titles and tag components.
struct ExportNaming {
  ExportNaming() = delete;

  // Never empty, never starts with ".", at most 180 UTF-8 bytes, no "/", ":" or controls.
  static std::string stem(std::string_view text);
  // The comparison key of export names and tag paths: NFC, case folded, NFC.
  static std::string fold(std::string_view text);
};

// Hands out stems unique within one folder under ExportNaming::fold: Note, note 2, NOTE 3.
struct StemAllocator {
  std::set<std::string> used;
  std::map<std::string, std::int64_t> nextSuffix;

  std::string allocate(const std::string& stem);

  bool operator==(const StemAllocator&) const = default;
};

}  // namespace kivo
