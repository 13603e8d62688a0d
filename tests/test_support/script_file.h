#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_support/file_bytes.h"

namespace kivo::test {

// A small executable shell script at `path`: "#!/bin/sh" and `body`. Stands in for an outside
// program (a script runner, a command-line tool) that prints, exits, sleeps or ignores signals.
inline std::filesystem::path putScript(const std::filesystem::path& path, const std::string& body) {
  putBytes(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace kivo::test
