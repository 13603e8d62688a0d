#pragma once

#include <cstddef>

namespace kivo {

// Fills `bytes` from the kernel's random source, waiting for it if it is not seeded yet and
// going on after interruptions and short reads. Returns 0, or the errno of the failure.
int fillSecureRandom(void* bytes, std::size_t count) noexcept;

}  // namespace kivo
