#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::fuzz {

// A new private folder under TMPDIR (or /tmp) whose name begins with `prefix`; aborts when none
// can be made.
inline std::filesystem::path privateFolder(std::string_view prefix) {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

}  // namespace kivo::fuzz
