// Input: a selector byte, then either a record row of the cloud folder's database as another
// device or a damaged copy of the folder could have left it ("type", "name", "tag" and
// "assets" on a line each, then the fields' text), or the system fields of a record this
// library saves. A row is fetched by name and as a change through the library's gateway: it
// arrives as a record of its name, type and system fields whose asset fields are pinned copies
// of the named assets, or is left out, or the fetch fails with the gateway's error; nothing else
// is thrown. System fields read back to their name and tag, and a save carrying them is refused
// as unreadable exactly when they do not read or name another record.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clouddb/cloud_database_gateway.h"
#include "clouddb/cloud_record_mapping.h"
#include "clouddb/cloud_sync_state.h"
#include "clouddb/cloud_sync_store.h"
#include "crypto/digest.h"
#include "db/connection.h"
#include "foundation/durable_file.h"
#include "fuzz_check.h"
#include "fuzz_folder.h"

namespace {

using namespace kivo;
namespace fs = std::filesystem;

constexpr const char* kZone = "KivoNotes";
// The seeds' one stored asset.
constexpr std::string_view kAssetBytes = "the seeds' asset\n";

class Sink final : public CloudChangeSink {
 public:
  void receive(const std::vector<CloudRecord>& batch, const std::vector<std::string>&) override {
    records.insert(records.end(), batch.begin(), batch.end());
  }
  void saveState(const std::string&) override {}
  void beginFullRefetch() override {}
  void finishFullRefetch() override {}
  std::vector<CloudRecord> records;
};

struct World {
  fs::path root = fuzz::privateFolder("kivo-local-cloud-fuzz");
  AppDatabase db = AppDatabase::inMemory();
  CloudSyncStore store{db};
  std::int64_t bound = store.bindAccount("A", "iCloud.test", kZone, "user");
  std::unique_ptr<LocalCloudGateway> gateway;
  std::unique_ptr<Connection> rows;
  std::int64_t saves = 0;

  World() {
    CloudDatabaseGateway::Options options;
    options.pinDirectory = root / "Pins";
    gateway = std::make_unique<LocalCloudGateway>(root / "Cloud", store, options);
    gateway->prepare();
    const fs::path asset = root / "asset";
    std::ofstream(asset, std::ios::binary) << kAssetBytes;
    gateway->database().putAsset(asset);
    rows = std::make_unique<Connection>((root / "Cloud" / "cloud.sqlite").string(),
                                        Connection::OpenMode::readWrite);
    // Every fetch of changes after this one sees only the rows written since.
    Sink sink;
    gateway->fetchChanges(sink);
    std::atexit([] {
      World& w = world();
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

// What any fetched record of the row must be.
void checkFetched(const CloudRecord& record, const std::string& name, const std::string& type,
                  const std::string& tag, const fs::path& pins) {
  fuzz::check(record.name == name && cloudRecordType(type) == record.type);
  fuzz::check(record.systemFields == CloudRecordMapping::SystemFields::encode(name, tag));
  for (const auto& [field, value] : record.fields)
    if (const fs::path* file = value.asAsset()) {
      fuzz::check(file->parent_path() == pins);
      const std::optional<std::string> bytes = readFileIfExists(*file);
      fuzz::check(bytes && sha256Hex(*bytes) == file->filename().string());
    }
}

std::string line(std::string_view& text) {
  const std::size_t end = std::min(text.find('\n'), text.size());
  std::string taken(text.substr(0, end));
  text.remove_prefix(std::min(end + 1, text.size()));
  return taken;
}

void fetchRow(World& world, std::string_view input) {
  const std::string type = line(input);
  const std::string name = line(input);
  const std::string tag = line(input);
  const std::string assets = line(input);
  const std::string fields(input);
  world.rows->execute("UPDATE zone SET seq = seq + 1 WHERE name = ?", std::string(kZone));
  const std::int64_t seq = *world.rows->selectOne<std::int64_t>(
      "SELECT seq FROM zone WHERE name = ?", std::string(kZone));
  world.rows->execute(
      "INSERT OR REPLACE INTO record (zone, name, type, fields, assets, bytes, tag, seq) "
      "VALUES (?, ?, ?, ?, ?, 0, ?, ?)",
      std::string(kZone), name, type, fields, assets, tag, seq);
  const fs::path pins = world.root / "Pins";
  const std::optional<std::vector<std::string>> desired[] = {
      std::nullopt, std::vector<std::string>{"v", "cipher"}};
  for (const std::optional<std::vector<std::string>>& keys : desired) {
    try {
      for (const auto& [found, record] : world.gateway->fetchRecords({name}, keys)) {
        fuzz::check(found == name);
        checkFetched(record, name, type, tag, pins);
        if (keys)
          for (const auto& [field, value] : record.fields)
            fuzz::check(field == "v" || field == "cipher");
      }
    } catch (const CloudSyncError&) {
    }
  }
  Sink sink;
  try {
    world.gateway->fetchChanges(sink);
    for (const CloudRecord& record : sink.records) checkFetched(record, name, type, tag, pins);
  } catch (const CloudSyncError&) {
  }
  world.rows->execute("DELETE FROM record WHERE zone = ? AND name = ?", std::string(kZone), name);
}

void saveWith(World& world, std::string_view systemFields) {
  const std::optional<CloudRecordMapping::SystemFields> read =
      CloudRecordMapping::SystemFields::decode(systemFields);
  if (read) {
    const std::string again = CloudRecordMapping::SystemFields::encode(read->name, read->tag);
    const auto back = CloudRecordMapping::SystemFields::decode(again);
    fuzz::check(back && back->name == read->name && back->tag == read->tag);
  }
  CloudRecord record;
  record.name = "e.note.saved";
  record.type = CloudRecordType::entity;
  record.fields = {{"v", CloudValue::integer(1)}};
  record.systemFields = std::string(systemFields);
  const std::string attempt = "attempt-" + std::to_string(++world.saves);
  world.gateway->save({{attempt, world.store.readGeneration(), record}});
  const auto result = world.store.sendResult(attempt);
  fuzz::check(result.has_value());
  const CloudSaveOutcome& outcome = result->second;
  const bool unreadable = !read || read->name != record.name;
  fuzz::check(unreadable == (outcome.kind() == CloudSaveOutcome::Kind::failed &&
                             outcome.code() == "systemFieldsUnreadable"));
  // The next fetch of changes is to see only the next row.
  Sink drained;
  try {
    world.gateway->fetchChanges(drained);
  } catch (const CloudSyncError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  World& world = World::world();
  if (data[0] % 2 == 0)
    fetchRow(world, text);
  else
    saveWith(world, text);
  return 0;
}
