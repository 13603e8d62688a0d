// Input: one fetched record in its stored JSON form, or a JSON array of them. Each is handed to
// the feed sink of one library in memory: it ends as a pending version or a quarantine row
// under its name, or is refused with one of the intake's errors, and the pinned folder holds
// exactly the files some row claims. Blob parts are passed over and leave nothing. Asset fields
// name files of the fuzzer's own folder, made from the URL text, so no input reads a file of the
// machine.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "clouddb/cloud_feed_sink.h"
#include "clouddb/cloud_record.h"
#include "clouddb/cloud_sync_store.h"
#include "clouddb/cloud_sync_store_error.h"
#include "crypto/digest.h"
#include "foundation/durable_file.h"
#include "fuzz_check.h"
#include "fuzz_folder.h"
#include "syncwire/sync_wire.h"

namespace {

using namespace kivo;
namespace fs = std::filesystem;

struct World {
  fs::path root = fuzz::privateFolder("kivo-feed-sink-fuzz");
  AppDatabase db = AppDatabase::inMemory();
  CloudSyncStore store{db};
  std::int64_t bound = store.bindAccount("A", "iCloud.test", "KivoNotes", "hash-A");

  World() {
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(world().root, ignored);
    });
  }
  static World& world() {
    static World* made = new World;
    return *made;
  }
};

std::set<std::string> pinnedFiles(const fs::path& folder) {
  std::set<std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().filename() != "CACHEDIR.TAG")
      files.insert(fs::relative(entry.path(), folder).string());
  return files;
}

std::set<std::string> claimedPaths(const CloudSyncStore& store) {
  std::set<std::string> paths;
  for (const auto& version : store.allRemote())
    if (version.sealedPath) paths.insert(*version.sealedPath);
  for (const auto& row : store.allQuarantined())
    for (const auto& asset : row.pinnedAssets) paths.insert(asset.path);
  return paths;
}

void takeIn(World& world, CloudRecord record) {
  for (auto& [name, value] : record.fields)
    if (const fs::path* url = value.asAsset()) {
      const fs::path file = world.root / "fetched" / sha256Hex(url->string());
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << url->string();
      value = CloudValue::asset(file);
    }
  const fs::path pinned = world.root / "CloudPinned";
  CloudFeedSink sink(world.store, CloudAssetPinner(pinned), nullptr, {}, {}, {}, {}, {});
  const std::size_t rowsBefore =
      world.store.allRemote().size() + world.store.allQuarantined().size();
  bool refused = false;
  try {
    sink.receive({record}, {record.name});
  } catch (const CloudIntakeError&) {
    refused = true;
  } catch (const CloudSyncStoreError&) {
    refused = true;
  } catch (const CloudEncodingError&) {
    refused = true;
  }
  fuzz::check(pinnedFiles(pinned) == claimedPaths(world.store));
  // Blob parts are the blob transfer's: the feed takes nothing of them, readable or not.
  if (record.type == CloudRecordType::blobPart) {
    fuzz::check(!refused &&
                world.store.allRemote().size() + world.store.allQuarantined().size() == rowsBefore);
    return;
  }
  if (refused) return;
  bool entity = false;
  try {
    entity = std::holds_alternative<CloudEntityHeader>(CloudFeedSink::decodeRecord(record));
  } catch (const CloudRecordRejection&) {
    const auto row =
        world.db.read([&](Connection& c) { return CloudSyncStore::quarantineRow(c, record.name); });
    fuzz::check(row.has_value());
    return;
  }
  if (entity)
    fuzz::check(world.store.remoteVersion(record.name) || world.db.read([&](Connection& c) {
      return CloudSyncStore::quarantineRow(c, record.name);
    }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json json;
  try {
    json = parseSyncJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const SyncDecodingError&) {
    return 0;
  }
  std::vector<CloudRecord> records;
  for (const nlohmann::json& element : json.is_array() ? json : nlohmann::json::array({json})) {
    try {
      records.push_back(CloudRecord::fromJSON(element));
    } catch (const SyncDecodingError&) {
    }
  }
  World& world = World::world();
  for (CloudRecord& record : records) takeIn(world, std::move(record));
  return 0;
}
