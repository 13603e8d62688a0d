#pragma once

#include <string>
#include <string_view>

#include "automation/cli/cli_io.h"

namespace kivo::test {

// Standard streams in memory: what the command wrote, and the input it may read.
struct RecordedIO {
  std::string input;
  bool stdinIsTTY = false;
  std::string out;
  std::string err;
  int stdinReads = 0;

  CLIIO io() {
    CLIIO io;
    io.readStdin = [this] {
      ++stdinReads;
      return input;
    };
    io.stdinIsTTY = stdinIsTTY;
    io.write = [this](std::string_view bytes) { out += bytes; };
    io.writeError = [this](std::string_view text) { err += text; };
    return io;
  }
};

}  // namespace kivo::test
