#include "foundation/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace kivo {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

Log::Sink& currentSink() {
  static Log::Sink sink;
  return sink;
}

LogLevel levelFromEnvironment() {
  const char* value = std::getenv("KIVONOTES_LOG_LEVEL");
  if (value == nullptr) return LogLevel::notice;
  std::string_view v(value);
  for (auto level :
       {LogLevel::debug, LogLevel::info, LogLevel::notice, LogLevel::error, LogLevel::fault})
    if (v == toString(level)) return level;
  return LogLevel::notice;
}

LogLevel& minimumLevel() {
  static LogLevel level = levelFromEnvironment();
  return level;
}

void writeStandardError(LogLevel level, std::string_view category, std::string_view message) {
  std::string line;
  line.reserve(message.size() + category.size() + 16);
  line.append("[").append(category).append("] ").append(toString(level)).append(": ");
  line.append(message).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

const Log& Log::of(std::string_view category) {
  static std::mutex mutex;  // guards logs
  static std::map<std::string, std::unique_ptr<const Log>, std::less<>> logs;
  std::lock_guard lock(mutex);
  auto found = logs.find(category);
  if (found == logs.end())
    found = logs.emplace(std::string(category), std::make_unique<const Log>(std::string(category)))
                .first;
  return *found->second;
}

std::string_view toString(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::notice:
      return "notice";
    case LogLevel::error:
      return "error";
    case LogLevel::fault:
      return "fault";
  }
  return "notice";
}

void Log::write(LogLevel level, std::string_view message) const {
  Sink sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = currentSink();
    if (!sink && level < minimumLevel()) return;
  }
  if (sink) {
    sink(level, category_, message);
  } else {
    writeStandardError(level, category_, message);
  }
}

Log::Sink Log::setSink(Sink sink) {
  std::lock_guard lock(sinkMutex());
  auto previous = std::move(currentSink());
  currentSink() = std::move(sink);
  return previous;
}

void Log::setMinimumLevel(LogLevel level) {
  std::lock_guard lock(sinkMutex());
  minimumLevel() = level;
}

void Log::logToFolder(const std::string& folder, std::string_view fileName, std::size_t maxBytes) {
  namespace fs = std::filesystem;
  struct FileSink {
    std::mutex mutex;
    fs::path path;
    std::size_t maxBytes;
    std::ofstream out;
  };
  auto state = std::make_shared<FileSink>();
  std::error_code ec;
  fs::create_directories(folder, ec);
  state->path = fs::path(folder) / std::string(fileName);
  state->maxBytes = maxBytes;
  state->out.open(state->path, std::ios::app);
  LogLevel minimum;
  {
    std::lock_guard lock(sinkMutex());
    minimum = minimumLevel();
  }
  setSink([state, minimum](LogLevel level, std::string_view category, std::string_view message) {
    if (level < minimum) return;
    std::lock_guard lock(state->mutex);
    std::error_code ec;
    if (fs::exists(state->path, ec) && fs::file_size(state->path, ec) > state->maxBytes) {
      state->out.close();
      fs::rename(state->path, fs::path(state->path).concat(".1"), ec);
      state->out.open(state->path, std::ios::app);
    }
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    state->out << stamp << " [" << category << "] " << toString(level) << ": " << message << '\n';
    state->out.flush();
  });
}

struct ScopedLogCapture::State {
  mutable std::mutex mutex;
  std::vector<Entry> entries;
};

ScopedLogCapture::ScopedLogCapture() : state_(std::make_shared<State>()) {
  auto state = state_;
  previous_ =
      Log::setSink([state](LogLevel level, std::string_view category, std::string_view message) {
        std::lock_guard lock(state->mutex);
        state->entries.push_back({level, std::string(category), std::string(message)});
      });
}

ScopedLogCapture::~ScopedLogCapture() { Log::setSink(std::move(previous_)); }

std::vector<ScopedLogCapture::Entry> ScopedLogCapture::entries() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries;
}

std::size_t ScopedLogCapture::count(LogLevel level, std::string_view containing) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& e : state_->entries)
    if (e.level == level && e.message.find(containing) != std::string::npos) ++n;
  return n;
}

}  // namespace kivo
