#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kivo::bench {

// A private folder for files that must be synced, under KIVO_BENCH_DIR or the working folder
// (/tmp may be memory-backed and make every sync free). Removed with everything in it.
class BenchFolder {
 public:
  explicit BenchFolder(const std::string& prefix) {
    const char* root = std::getenv("KIVO_BENCH_DIR");
    std::string pattern =
        (std::filesystem::path(root ? root : ".") / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Absolute, so that it can be handed to what refuses relative paths (a library override).
    path_ = std::filesystem::absolute(pattern);
  }
  ~BenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The physical floor of a durable append: a bare write plus fdatasync, nothing else.
class BareSyncedFile {
 public:
  explicit BareSyncedFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {}
  ~BareSyncedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  BareSyncedFile(const BareSyncedFile&) = delete;
  BareSyncedFile& operator=(const BareSyncedFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  bool append(const std::string& line) {
    return ::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
           ::fdatasync(fd_) == 0;
  }

 private:
  int fd_;
};

}  // namespace kivo::bench
