#include "archive/raw_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

namespace kivo {

namespace {
constexpr std::size_t kChunkBytes = 65'536;
}  // namespace

InflateEnd inflateRaw(std::uint64_t compressedBytes,
                      const std::function<void(unsigned char*, std::size_t)>& read,
                      const std::function<void(std::string_view)>& consume) {
  z_stream stream{};
  if (::inflateInit2(&stream, -15) != Z_OK) return InflateEnd::cannotStart;
  const std::unique_ptr<z_stream, int (*)(z_stream*)> release(&stream, ::inflateEnd);
  auto input = std::make_unique<unsigned char[]>(kChunkBytes);
  auto output = std::make_unique<unsigned char[]>(kChunkBytes);
  std::uint64_t unread = compressedBytes;
  // The decoder finds the end of the stream itself, so every step runs without a flush request.
  for (;;) {
    if (stream.avail_in == 0 && unread > 0) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(unread, kChunkBytes));
      read(input.get(), length);
      unread -= length;
      stream.next_in = input.get();
      stream.avail_in = static_cast<uInt>(length);
    }
    stream.next_out = output.get();
    stream.avail_out = kChunkBytes;
    const int result = ::inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
      return InflateEnd::damaged;
    const std::size_t produced = kChunkBytes - stream.avail_out;
    if (produced > 0) consume({reinterpret_cast<const char*>(output.get()), produced});
    if (result == Z_STREAM_END)
      return unread > 0 || stream.avail_in > 0 ? InflateEnd::dataAfterStream : InflateEnd::complete;
    // The decoder can still hold output after it has taken the last input byte, so only a step
    // that makes no progress at all means the input ends too early. Z_BUF_ERROR says just that.
    if (result == Z_BUF_ERROR)
      return stream.avail_in == 0 ? InflateEnd::truncated : InflateEnd::damaged;
  }
}

}  // namespace kivo
