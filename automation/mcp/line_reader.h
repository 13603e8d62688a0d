#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace kivo {

// Cuts a stream of byte chunks into lines: a line feed ends a line, one carriage return before
// it is dropped, and bytes left at the end of input are the last line. Lines have no length
// limit. Serves the tool's standard input (CLIIO::readLine) and the MCP server.
class LineReader {
 public:
  // The next chunk of input; nothing or an empty chunk at the end of input.
  using Chunk = std::function<std::optional<std::string>()>;

  explicit LineReader(Chunk chunk) : chunk_(std::move(chunk)) {}

  // The next line without its line ending; nothing once the input is exhausted.
  std::optional<std::string> nextLine();

  // Chunks of whatever the file descriptor has (a blocking read of at least one byte); the
  // empty chunk at its end. A read error counts as the end of input.
  static Chunk descriptorChunks(int fd);

  // Drop consumed bytes once they are at least this many and at least half the buffer.
  static constexpr std::size_t kCompactThreshold = 65'536;

 private:
  void compact();

  Chunk chunk_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of the line being assembled
  std::size_t scanned_ = 0;  // no line feed between start_ and here
  bool finished_ = false;
};

}  // namespace kivo
