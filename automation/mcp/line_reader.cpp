#include "automation/mcp/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace kivo {

std::optional<std::string> LineReader::nextLine() {
  for (;;) {
    const std::size_t feed = buffer_.find('\n', scanned_);
    if (feed != std::string::npos) {
      std::size_t end = feed;
      if (end > start_ && buffer_[end - 1] == '\r') --end;
      std::string line = buffer_.substr(start_, end - start_);
      start_ = scanned_ = feed + 1;
      compact();
      return line;
    }
    scanned_ = buffer_.size();
    if (finished_) break;
    std::optional<std::string> chunk = chunk_();
    if (!chunk || chunk->empty()) {
      finished_ = true;
    } else {
      buffer_ += *chunk;
    }
  }
  if (start_ < buffer_.size()) {
    std::string line = buffer_.substr(start_);
    std::string().swap(buffer_);
    start_ = scanned_ = 0;
    return line;
  }
  return std::nullopt;
}

void LineReader::compact() {
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = scanned_ = 0;
  } else if (start_ >= kCompactThreshold && 2 * start_ >= buffer_.size()) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
}

LineReader::Chunk LineReader::descriptorChunks(int fd) {
  return [fd]() -> std::optional<std::string> {
    std::string chunk(std::size_t{1} << 16, '\0');
    for (;;) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::string();
      chunk.resize(static_cast<std::size_t>(n));
      return chunk;
    }
  };
}

}  // namespace kivo
