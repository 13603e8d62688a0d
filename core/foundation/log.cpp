#include "foundation/log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "foundation/durable_file.h"
#include "foundation/folder_handle.h"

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

bool Log::logToFolder(const std::string& folder, std::string_view fileName, std::size_t maxBytes) {
  // The folder is held open and the file opened, rotated and reopened through it, so a link
  // swapped in for the folder later is never written through.
  struct FileSink {
    std::mutex mutex;
    std::optional<FolderHandle> folder;
    std::string name;
    std::string rotated;
    std::size_t maxBytes = 0;
    UniqueFd out;

    void open() {
      out = UniqueFd(::openat(folder->fd(), name.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
  };
  auto state = std::make_shared<FileSink>();
  try {
    state->folder = FolderHandle::create(folder, 0700);
  } catch (const std::exception&) {
    return false;
  }
  state->name = std::string(fileName);
  state->rotated = state->name + ".1";
  state->maxBytes = maxBytes;
  state->open();
  if (state->out.get() < 0) return false;
  LogLevel minimum;
  {
    std::lock_guard lock(sinkMutex());
    minimum = minimumLevel();
  }
  setSink([state, minimum](LogLevel level, std::string_view category, std::string_view message) {
    if (level < minimum) return;
    std::lock_guard lock(state->mutex);
    struct stat info {};
    if (state->out.get() >= 0 && ::fstat(state->out.get(), &info) == 0 &&
        static_cast<std::size_t>(info.st_size) > state->maxBytes) {
      state->out.close();
      try {
        state->folder->rename(state->name, *state->folder, state->rotated);
      } catch (const std::exception&) {
      }
      state->open();
    }
    if (state->out.get() < 0) return;
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string line = stamp;
    line.append(" [").append(category).append("] ").append(toString(level)).append(": ");
    line.append(message).append("\n");
    try {
      writeAllBytes(state->out.get(), line, state->folder->pathOf(state->name));
    } catch (const std::exception&) {
    }
  });
  return true;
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
