#pragma once

#include <string_view>

namespace kivo::test {

// Whether the program only lists its tests, as test discovery runs it. Listing runs no test, so a
// main that starts an application skips it then: discovery aborts the whole run on any failure,
// and the platform's own start-up (its plugins, the web engine) is no part of any test.
inline bool listsTestsOnly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) return true;
  return false;
}

}  // namespace kivo::test
