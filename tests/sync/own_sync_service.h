#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kivo::test {

// A sync service of the caller's own, started and stopped with the tests' fixture script
// (KIVO_SYNC_PYTHON, KIVO_SYNC_FIXTURE, KIVO_NODE and KIVO_SYNC_LABELS come from the build),
// for runs that must see the service from its first account on. It becomes the service that
// SyncTestService reaches.
class OwnSyncService {
 public:
  explicit OwnSyncService(const std::string& name) {
    std::string dir = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("no temporary folder");
    parent_ = dir;
    folder_ = dir + "/service";
    run("start " + folder_ + " " KIVO_NODE " " KIVO_SYNC_LABELS);
    ::setenv("KIVO_SYNC_SERVICE_DIR", folder_.c_str(), 1);
  }
  ~OwnSyncService() {
    try {
      run("stop " + folder_);
    } catch (const std::exception&) {
      // The fixture script reported its failure on standard error.
    }
    std::error_code ignored;
    std::filesystem::remove_all(parent_, ignored);
  }
  OwnSyncService(const OwnSyncService&) = delete;
  OwnSyncService& operator=(const OwnSyncService&) = delete;

  // The installation's setup code, from the service's own ready file.
  std::string setupCode() const {
    std::ifstream in(folder_ + "/service.json");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str()).at("provisioningToken").get<std::string>();
  }

 private:
  static void run(const std::string& arguments) {
    const std::string command =
        KIVO_SYNC_PYTHON " -B " KIVO_SYNC_FIXTURE " " + arguments + " > /dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  std::string parent_;
  std::string folder_;
};

}  // namespace kivo::test
