// Input: a JSON array of records in their stored JSON form, saved into the cloud folder as
// another device would have left them (an asset field's file holds its URL's path without the
// leading "/"), then the blob that the first record's "hash" names is downloaded from its
// BlobPart records. The download gives a file of exactly the bytes of that hash, or fails with
// one of the blob transfer's errors and leaves neither the blob nor an assembly behind.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clouddb/cloud_blob_error.h"
#include "clouddb/cloud_database_blob_transfer.h"
#include "clouddb/cloud_database_gateway.h"
#include "clouddb/cloud_error_policy.h"
#include "clouddb/cloud_generation_fence.h"
#include "clouddb/cloud_sync_state.h"
#include "clouddb/cloud_sync_store.h"
#include "crypto/digest.h"
#include "foundation/clock.h"
#include "foundation/durable_file.h"
#include "fuzz_check.h"
#include "fuzz_folder.h"
#include "sync/sync_blob_files.h"
#include "syncwire/sync_wire.h"

namespace {

using namespace kivo;
namespace fs = std::filesystem;

struct World {
  fs::path root = fuzz::privateFolder("kivo-blob-part-fuzz");
  AppPaths paths{(fs::create_directories(root / "Library"), root / "Library")};
  AppDatabase db{paths.root / "library.sqlite"};
  CloudSyncStore store{db};
  std::int64_t generation = store.bindAccount("A", "iCloud.test.blobs", "KivoNotes", "user");
  std::unique_ptr<LocalCloudGateway> gateway;
  std::unique_ptr<CloudGenerationFence> fence;
  std::unique_ptr<CloudDatabaseBlobTransfer> transfer;
  std::int64_t saves = 0;

  World() {
    CloudDatabaseGateway::Options options;
    options.pinDirectory = paths.root / "CloudGatewayPins";
    gateway = std::make_unique<LocalCloudGateway>(root / "Cloud", store, options);
    gateway->prepare();
    generation = store.readGeneration();
    fence = std::make_unique<CloudGenerationFence>(
        store, 10.0, [] {}, nullptr, SystemClock::shared());
    transfer = std::make_unique<CloudDatabaseBlobTransfer>(CloudDatabaseBlobTransfer::Options{
        .database = db,
        .paths = paths,
        .gateway = *gateway,
        .store = store,
        .fence = *fence,
        .keyReadiness = {},
        .partBytes = CloudDatabaseBlobTransfer::mebibyte,
        .timing = {0.002, 120, 60},
        .crash = CrashPoint::disabled(),
        .clock = {},
        .freeBytes = {},
        .diagnostics = nullptr,
        .assetFolder = {},
    });
    std::atexit([] {
      World& w = world();
      w.transfer.reset();
      w.fence.reset();
      w.gateway.reset();
      std::error_code ignored;
      fs::remove_all(w.root, ignored);
    });
  }
  static World& world() {
    static World* made = new World;
    return *made;
  }
};

// Nothing of a blob but its finished download, and nothing at all after a failure.
void checkLeftovers(const World& world, const std::string& hash, bool downloaded) {
  fuzz::check(fs::exists(world.paths.root / kSyncDownloadsFolder / hash) == downloaded);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(world.paths.root / "CloudBlobs", error))
    fuzz::check(!entry.path().filename().string().starts_with("dl-" + hash));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json json;
  try {
    json = parseSyncJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const SyncDecodingError&) {
    return 0;
  }
  if (!json.is_array()) return 0;
  World& world = World::world();
  std::vector<CloudSave> saves;
  std::vector<std::string> names;
  for (const nlohmann::json& element : json) {
    CloudRecord record;
    try {
      record = CloudRecord::fromJSON(element);
    } catch (const SyncDecodingError&) {
      continue;
    }
    for (auto& [field, value] : record.fields)
      if (const fs::path* url = value.asAsset()) {
        const std::string text = url->string().substr(1);
        const fs::path file = world.root / "assets" / sha256Hex(text);
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
        value = CloudValue::asset(file);
      }
    record.systemFields.reset();
    names.push_back(record.name);
    saves.push_back({"attempt-" + std::to_string(++world.saves), world.generation, record});
  }
  if (saves.empty()) return 0;
  std::string hash;
  if (const auto found = saves.front().record.fields.find("hash");
      found != saves.front().record.fields.end() && found->second.asString())
    hash = *found->second.asString();
  world.gateway->save(saves);

  bool named = true;
  try {
    SyncWire::validateHash(hash);
  } catch (const SyncProtocolError&) {
    named = false;
  }
  if (named) {
    bool downloaded = false;
    try {
      const fs::path file = world.transfer->download(hash);
      const std::optional<std::string> bytes = readFileIfExists(file);
      fuzz::check(bytes && sha256Hex(*bytes) == hash);
      downloaded = true;
    } catch (const CloudBlobError&) {
    } catch (const CloudSyncError&) {
    } catch (const CloudPolicyError& e) {
      fuzz::check(e.kind() == CloudPolicyError::Kind::corruptAttachment);
    }
    checkLeftovers(world, hash, downloaded);
    std::error_code ignored;
    fs::remove(world.paths.root / kSyncDownloadsFolder / hash, ignored);
  }
  world.gateway->deleteRecords(names);
  return 0;
}
