#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/durable_file.h"

namespace kivo::test {

inline std::string bytesOf(const std::filesystem::path& path) {
  return readFileIfExists(path).value_or("<missing>");
}

// Replaces a file's bytes outright, as damage or another writer would.
inline void putBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace kivo::test
