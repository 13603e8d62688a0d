#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// The tool's standard input, output and error as replaceable closures, so that commands run
// the same over the process's streams and over buffers in tests. Bytes travel as std::string.
struct CLIIO {
  // All of standard input up to its end; throws when reading fails.
  std::function<std::string()> readStdin;
  bool stdinIsTTY = false;
  // Standard output; a failure is not reported.
  std::function<void(std::string_view)> write;
  // Standard error, the text's bytes as given.
  std::function<void(std::string_view)> writeError;
  bool stdoutIsTTY = false;
  // The next line of standard input, nothing at its end. May be absent.
  std::function<std::optional<std::string>()> readLine;
  // At most `limit` bytes of standard input; throws when reading fails. May be absent.
  std::function<std::string(std::size_t limit)> readStdinBounded;
  // Standard output, throwing when the bytes cannot be written. May be absent.
  std::function<void(std::string_view)> writeChecked;

  // The process's streams. SIGPIPE is ignored from then on, so that a closed pipe on standard
  // output is a failed write (EPIPE) and not the end of the process.
  static CLIIO standard();

  // At most `limit` bytes of standard input: readStdinBounded when present (its failure passes
  // on), else readStdin cut to its first `limit` bytes.
  std::string readInput(std::size_t limit) const;
};

}  // namespace kivo
