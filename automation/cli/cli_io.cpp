#include "automation/cli/cli_io.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "automation/mcp/line_reader.h"
#include "foundation/durable_file.h"

namespace kivo {

namespace {

constexpr std::size_t kReadChunk = std::size_t{1} << 20;
constexpr std::size_t kMaxReserve = std::size_t{1} << 30;

// Reads until `limit` bytes or the end of input, never past `limit`, so that what follows stays
// in the stream. A failure drops what was read.
std::string readUpTo(int fd, const char* name, std::size_t limit) {
  std::string out;
  if (limit != std::numeric_limits<std::size_t>::max()) out.reserve(std::min(limit, kMaxReserve));
  while (out.size() < limit) {
    const std::size_t want = std::min(limit - out.size(), kReadChunk);
    const std::size_t before = out.size();
    out.resize(before + want);
    const ssize_t n = ::read(fd, out.data() + before, want);
    if (n < 0) {
      out.resize(before);
      if (errno == EINTR) continue;
      throw FileError("read", name, errno);
    }
    out.resize(before + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return out;
}

void writeIgnoringFailure(int fd, const char* name, std::string_view bytes) {
  try {
    writeAllBytes(fd, bytes, name);
  } catch (const FileError&) {
    // Nobody is left to tell: the reader went away or the stream is broken.
  }
}

}  // namespace

CLIIO CLIIO::standard() {
  ::signal(SIGPIPE, SIG_IGN);
  CLIIO io;
  io.readStdin = [] {
    return readUpTo(STDIN_FILENO, "standard input", std::numeric_limits<std::size_t>::max());
  };
  io.stdinIsTTY = ::isatty(STDIN_FILENO) != 0;
  io.write = [](std::string_view bytes) {
    writeIgnoringFailure(STDOUT_FILENO, "standard output", bytes);
  };
  io.writeError = [](std::string_view text) {
    writeIgnoringFailure(STDERR_FILENO, "standard error", text);
  };
  io.stdoutIsTTY = ::isatty(STDOUT_FILENO) != 0;
  io.readStdinBounded = [](std::size_t limit) {
    return readUpTo(STDIN_FILENO, "standard input", limit);
  };
  io.writeChecked = [](std::string_view bytes) {
    writeAllBytes(STDOUT_FILENO, bytes, "standard output");
  };
  auto lines = std::make_shared<LineReader>(LineReader::descriptorChunks(STDIN_FILENO));
  io.readLine = [lines] { return lines->nextLine(); };
  return io;
}

std::string CLIIO::readInput(std::size_t limit) const {
  if (readStdinBounded) return readStdinBounded(limit);
  std::string all = readStdin();
  if (all.size() > limit) all.resize(limit);
  return all;
}

}  // namespace kivo
