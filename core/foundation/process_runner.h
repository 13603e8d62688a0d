#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace kivo {

// Reads one pipe to its end on a thread of its own ("morvelin.pipe-d"), so that a child never
// stalls on a full pipe while its parent waits for it. The thread keeps what it needs alive:
// dropping the drain never stops the reading.
class Drain {
 public:
  // Takes ownership of the pipe's read end and starts reading at once.
  explicit Drain(int readFd);

  // Every byte the pipe carried; blocks until the writing side is closed.
  std::string wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Starts outside programs as children (no shell, standard input the null device, every other
// descriptor of ours closed) and collects what they write.
class ProcessRunner {
 public:
  struct Output {
    // The exit code, or the number of the signal that ended the child: never 0 for a kill.
    std::int32_t status = 0;
    std::string stdout;
    std::string stderr;

    bool operator==(const Output&) const = default;
  };

  // The runner ended the child itself.
  class Stop : public Error {
   public:
    enum class Kind { timedOut, cancelled, unsupportedPlatform };

    explicit Stop(Kind kind);
    Kind kind() const noexcept { return kind_; }
    bool operator==(const Stop& other) const noexcept { return kind_ == other.kind_; }

   private:
    Kind kind_;
  };

  // One running child with its two drains. Waiting never reaps early: the status is read once
  // the child has ended.
  class Child {
   public:
    // Throws std::system_error when the program cannot be started; nothing is left behind.
    Child(const std::filesystem::path& executable, const std::vector<std::string>& arguments);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Whether the child ended within `limit` (a limit of zero or less only looks).
    bool waitFor(std::chrono::steady_clock::duration limit);
    // Terminate request, 2 s of grace, then SIGKILL; returns once the child has ended.
    void stop();
    // The child's status; only after it ended.
    std::int32_t status();

    Drain out;
    Drain err;

   private:
    struct Launched;
    static Launched launch(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments);
    explicit Child(Launched launched);
    void reap();

    pid_t pid_ = -1;
    int pidFd_ = -1;
    bool reaped_ = false;
    std::int32_t status_ = 0;
  };

  // A limit in seconds as a clock duration; zero or less (or not a number) is zero, and limits
  // beyond a year are a year.
  static std::chrono::steady_clock::duration limit(double seconds) noexcept;

  static constexpr std::chrono::milliseconds slice{250};
  static constexpr std::chrono::milliseconds terminateGrace{2000};

  // Runs the child to its end within `timeout` seconds from its launch, asking `isCancelled`
  // (when given) between 0.25 s waits. A non-zero status is returned, not thrown. Throws Stop
  // after stopping the child, or the launch error.
  static Output run(const std::filesystem::path& executable,
                    const std::vector<std::string>& arguments, double timeout,
                    const std::function<bool()>& isCancelled = {});
};

}  // namespace kivo
