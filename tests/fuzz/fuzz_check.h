#pragma once

#include <cstdlib>

namespace kivo::fuzz {

// A property the input broke: abort, so that the fuzzer and the seed replay both report it.
inline void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace kivo::fuzz
