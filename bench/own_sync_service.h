/*
 * Starts a sync service in a fresh temporary folder when an object is constructed, tells the
 * process where it is through KIVO_SYNC_SERVICE_DIR, and on destruction stops the service before
 * deleting the folder.
 */
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kivo::bench {

// A sync service of this run's own, started and stopped with the tests' fixture script.
class OwnSyncService {
 public:
  OwnSyncService() {
    std::string dir = (std::filesystem::temp_directory_path() / "kivo-sync-bench-XXXXXX").string();
    // mkdtemp fills in the six X's in place, so it needs the string's own writable buffer.
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("no temporary folder");
    dir_ = dir + "/service";
    run("start " + dir_ + " " KIVO_NODE " " KIVO_SYNC_LABELS);
    ::setenv("KIVO_SYNC_SERVICE_DIR", dir_.c_str(), 1);
  }
  ~OwnSyncService() {
    run("stop " + dir_);
    // The parent is the folder mkdtemp made.
    std::filesystem::remove_all(std::filesystem::path(dir_).parent_path());
  }
  OwnSyncService(const OwnSyncService&) = delete;
  OwnSyncService& operator=(const OwnSyncService&) = delete;

 private:
  static void run(const std::string& arguments) {
    const std::string command = KIVO_SYNC_PYTHON " -B " KIVO_SYNC_FIXTURE " " + arguments;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  std::string dir_;
};

}  // namespace kivo::bench
