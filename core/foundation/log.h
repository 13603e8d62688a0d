#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

enum class LogLevel { debug, info, notice, error, fault };

// One category of the product's log ("library", "store", "session", ...). Messages go to the
// installed sink: standard error by default, a rotating file for the application.
class Log {
 public:
  static constexpr std::string_view kSubsystem = "com.saltfernstudio.morvelin";

  explicit Log(std::string category) : category_(std::move(category)) {}
  // The one log of a category, made on first use and kept for the life of the process.
  static const Log& of(std::string_view category);

  void debug(std::string_view message) const { write(LogLevel::debug, message); }
  void info(std::string_view message) const { write(LogLevel::info, message); }
  void notice(std::string_view message) const { write(LogLevel::notice, message); }
  void error(std::string_view message) const { write(LogLevel::error, message); }
  void fault(std::string_view message) const { write(LogLevel::fault, message); }
  void write(LogLevel level, std::string_view message) const;

  const std::string& category() const noexcept { return category_; }

  using Sink = std::function<void(LogLevel, std::string_view category, std::string_view message)>;
  // Replaces the process-wide sink (nullptr restores standard error); returns the previous one.
  static Sink setSink(Sink sink);
  // Messages below this level are dropped (default notice; KIVONOTES_LOG_LEVEL=debug|info|...
  // overrides).
  static void setMinimumLevel(LogLevel level);
  // Sends every message to a file in `folder` (created 0700 when missing), rotated at
  // `maxBytes` (keeps one older file). false, and nothing changed, when the folder is a link or
  // the file cannot be opened.
  static bool logToFolder(const std::string& folder, std::string_view fileName,
                          std::size_t maxBytes = 4 * 1024 * 1024);

 private:
  std::string category_;
};

std::string_view toString(LogLevel level) noexcept;

// Collects log lines while alive; for tests that check what was logged.
class ScopedLogCapture {
 public:
  struct Entry {
    LogLevel level;
    std::string category;
    std::string message;
  };
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  std::vector<Entry> entries() const;
  std::size_t count(LogLevel level, std::string_view containing = {}) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Log::Sink previous_;
};

}  // namespace kivo
