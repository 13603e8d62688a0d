#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace kivo {

// How decoding one raw DEFLATE stream (no zlib header or trailer) ended.
enum class InflateEnd {
  complete,
  dataAfterStream,  // every byte of output given, but the stream ended before its input
  truncated,
  damaged,
  cannotStart,
};

// Decodes the raw DEFLATE stream in the next `compressedBytes` bytes of an input that
// `read(buffer, length)` hands over in order, `length` bytes exactly, at most 64 KiB a time.
// `consume` gets the output in pieces of at most 64 KiB. Errors of either pass through.
InflateEnd inflateRaw(std::uint64_t compressedBytes,
                      const std::function<void(unsigned char*, std::size_t)>& read,
                      const std::function<void(std::string_view)>& consume);

}  // namespace kivo
