#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clouddb/cloud_database_blob_transfer.h"
#include "clouddb/cloud_database_gateway.h"
#include "clouddb/cloud_generation_fence.h"
#include "clouddb/cloud_sync_store.h"
#include "clouddb/crash_point.h"
#include "crypto/digest.h"
#include "db/app_database.h"
#include "foundation/clock.h"
#include "foundation/uuid_text.h"
#include "localcloud/local_cloud_database.h"
#include "test_support/temp_dir.h"

namespace kivo::test::cloud {

inline constexpr std::int64_t kMiB = 1'048'576;

inline std::string randomBytes(std::int64_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

inline std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The names of the entries of a folder, sorted; none when it is missing.
inline std::vector<std::string> entriesOf(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

template <class Predicate>
bool waitFor(Predicate predicate, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return predicate();
}

// One library on the cloud folder: its database file, its sync state bound to the account, its
// gateway and fence, and the blob transfer over them.
struct BlobLibrary {
  BlobLibrary(const std::filesystem::path& root, const std::filesystem::path& cloudFolder,
              std::int64_t partBytes = kMiB, std::shared_ptr<CrashPoint> crash = nullptr,
              std::function<std::int64_t()> freeBytes = {}, std::function<void()> keys = {})
      : paths{root},
        db((std::filesystem::create_directories(root), root / "library.sqlite")),
        store(db),
        generation(store.bindAccount("A", "iCloud.test.blobs", "KivoNotes", "user")),
        gateway(std::make_unique<LocalCloudGateway>(cloudFolder, store, gatewayOptions(root))),
        fence(std::make_unique<CloudGenerationFence>(
            store, 10.0, [] {}, nullptr, SystemClock::shared())),
        crash(crash ? crash : std::make_shared<CrashPoint>()) {
    gateway->prepare();
    generation = store.readGeneration();
    transfer = makeTransfer(partBytes, std::move(freeBytes), std::move(keys));
  }

  static CloudDatabaseGateway::Options gatewayOptions(const std::filesystem::path& root) {
    CloudDatabaseGateway::Options options;
    options.pinDirectory = root / "CloudGatewayPins";
    return options;
  }

  std::unique_ptr<CloudDatabaseBlobTransfer> makeTransfer(
      std::int64_t partBytes, std::function<std::int64_t()> freeBytes = {},
      std::function<void()> keys = {}) {
    return std::make_unique<CloudDatabaseBlobTransfer>(CloudDatabaseBlobTransfer::Options{
        .database = db,
        .paths = paths,
        .gateway = *gateway,
        .store = store,
        .fence = *fence,
        .keyReadiness = std::move(keys),
        .partBytes = partBytes,
        .timing = {0.002, 120, 60},
        .crash = crash,
        .clock = {},
        .freeBytes = std::move(freeBytes),
        .diagnostics = nullptr,
        .assetFolder = {},
    });
  }

  // Puts a blob into "SyncBlobs" with its sync_blob_state row; its hash.
  std::string addBlob(const std::string& bytes) {
    const std::string hash = sha256Hex(bytes);
    const std::string relative = "SyncBlobs/" + newUUIDText() + ".mch";
    writeBytes(paths.root / relative, bytes);
    db.write([&](Connection& c) {
      c.execute("INSERT OR REPLACE INTO sync_blob_state(hash,localPath,byteSize) VALUES(?,?,?)",
                hash, relative, static_cast<std::int64_t>(bytes.size()));
    });
    return hash;
  }

  std::filesystem::path blobs() const { return paths.root / "CloudBlobs"; }

  AppPaths paths;
  AppDatabase db;
  CloudSyncStore store;
  std::int64_t generation;
  std::unique_ptr<LocalCloudGateway> gateway;
  std::unique_ptr<CloudGenerationFence> fence;
  std::shared_ptr<CrashPoint> crash;
  std::unique_ptr<CloudDatabaseBlobTransfer> transfer;
};

#ifdef KIVO_LOCALCLOUD_TOOL
// A record of the cloud folder as the test tool lists it.
struct ListedRecord {
  std::string zone;
  std::string name;
  std::string tag;
  std::int64_t sequence = 0;
};

// `kivonotes-localcloud FOLDER records`, run as a person would.
inline std::vector<ListedRecord> listedRecords(const std::filesystem::path& folder) {
  const std::string command =
      std::string("'") + KIVO_LOCALCLOUD_TOOL + "' '" + folder.string() + "' records";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen");
  std::string output;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  if (::pclose(pipe) != 0) throw std::runtime_error("kivonotes-localcloud records failed");
  std::vector<ListedRecord> records;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> columns;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) columns.push_back(cell);
    if (columns.size() != 5) throw std::runtime_error("unexpected line: " + line);
    records.push_back({columns[0], columns[1], columns[3], std::stoll(columns[4])});
  }
  return records;
}

inline int runTool(const std::filesystem::path& folder, const std::string& arguments) {
  const std::string command = std::string("'") + KIVO_LOCALCLOUD_TOOL + "' '" + folder.string() +
                              "' " + arguments + " >/dev/null";
  return std::system(command.c_str());
}

#endif

}  // namespace kivo::test::cloud
