#include "automation/cli/cli_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "automation/cli/argument_parser.h"
#include "automation/cli/command_environment.h"
#include "foundation/durable_file.h"
#include "test_support/error_of.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Puts `fd` in place of one of the process's standard streams until the object goes away.
class StreamSwap {
 public:
  StreamSwap(int stream, int fd) : stream_(stream), saved_(::dup(stream)) {
    ::dup2(fd, stream_);
    ::close(fd);
  }
  ~StreamSwap() {
    ::dup2(saved_, stream_);
    ::close(saved_);
  }
  StreamSwap(const StreamSwap&) = delete;
  StreamSwap& operator=(const StreamSwap&) = delete;

 private:
  int stream_;
  int saved_;
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  return bytes;
}

TEST(CLIIO, BoundedReadsStopAtTheLimitAndLeaveTheRestInTheStream) {
  test::TempDir temp;
  const auto file = temp.path() / "input";
  const std::string input = pattern(5 * kMiB);
  writeFileDurably(file, input);
  StreamSwap swap(STDIN_FILENO, ::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const CLIIO io = CLIIO::standard();
  EXPECT_FALSE(io.stdinIsTTY);

  EXPECT_EQ(io.readStdinBounded(0), "");
  EXPECT_EQ(::lseek(STDIN_FILENO, 0, SEEK_CUR), 0);
  const std::string head = io.readInput(3 * kMiB);
  EXPECT_EQ(head.size(), 3 * kMiB);
  EXPECT_TRUE(head == input.substr(0, 3 * kMiB));
  EXPECT_EQ(::lseek(STDIN_FILENO, 0, SEEK_CUR), static_cast<off_t>(3 * kMiB));
  // A limit past the end gives what is left.
  const std::string rest = io.readStdinBounded(4 * kMiB);
  EXPECT_TRUE(rest == input.substr(3 * kMiB));
  EXPECT_EQ(io.readStdin(), "");
}

TEST(CLIIO, PipedInputIsReadWholeAndDecodedWithReplacements) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "caf\xC3\xA9 \xFF\xFE end";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  StreamSwap swap(STDIN_FILENO, fds[0]);
  const CommandEnvironment environment{AutomationContext::isolated(Timestamp{}), CLIIO::standard(),
                                       nullptr};
  std::vector<std::string> arguments = {"kivonotes", "append", "n1"};
  EXPECT_EQ(environment.content(*parseCommandLine(arguments).command),
            "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(CLIIO, AClosedPipeFailsTheCheckedWriteOnlyAndEndsNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  std::optional<FileError> failure;
  {
    StreamSwap swap(STDOUT_FILENO, fds[1]);
    const CLIIO io = CLIIO::standard();
    io.write("lost\n");  // reports nothing
    failure = test::errorOf<FileError>([&] { io.writeChecked("lost\n"); });
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), EPIPE);
}

TEST(CLIIO, ReadInputWithoutABoundedReaderCutsTheWholeInput) {
  struct Case {
    std::string input;
    std::size_t limit;
    std::string read;
  };
  const std::vector<Case> cases = {
      {"abcdef", 4, "abcd"}, {"abc", 4, "abc"}, {"abc", 0, ""}, {"", 3, ""}};
  for (const Case& c : cases) {
    CLIIO io;
    io.readStdin = [&] { return c.input; };
    EXPECT_EQ(io.readInput(c.limit), c.read);
  }
  CLIIO bounded;
  bounded.readStdin = []() -> std::string { throw std::logic_error("not the bounded reader"); };
  bounded.readStdinBounded = [](std::size_t limit) -> std::string {
    if (limit == 9) throw std::runtime_error("read failed");
    return std::string(limit, 'x');
  };
  EXPECT_EQ(bounded.readInput(2), "xx");
  EXPECT_THROW(bounded.readInput(9), std::runtime_error);
}

}  // namespace
}  // namespace kivo
