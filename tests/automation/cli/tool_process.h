#pragma once

#include <filesystem>
#include <string>

#include "test_support/run_process.h"

extern char** environ;

namespace kivo::test {

// The environment of a user whose home and XDG folders live under `folder` (created here);
// sanitizer settings pass through so that the child reports like the test does.
inline ProcessOptions toolProcessOptions(const std::filesystem::path& folder,
                                         std::string input = {}) {
  for (const char* name : {"home", "data", "config", "cache", "runtime"})
    std::filesystem::create_directories(folder / name);
  ProcessOptions options;
  options.input = std::move(input);
  options.environment = {{"HOME", (folder / "home").string()},
                         {"XDG_DATA_HOME", (folder / "data").string()},
                         {"XDG_CONFIG_HOME", (folder / "config").string()},
                         {"XDG_CACHE_HOME", (folder / "cache").string()},
                         {"XDG_RUNTIME_DIR", (folder / "runtime").string()},
                         {"PATH", "/usr/bin:/bin"},
                         {"KIVONOTES_TEST_RUN", "1"}};
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable = *entry;
    const auto equals = variable.find('=');
    const std::string name = variable.substr(0, equals);
    if (name.ends_with("SAN_OPTIONS")) options.environment[name] = variable.substr(equals + 1);
  }
  return options;
}

}  // namespace kivo::test
