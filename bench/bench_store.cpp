#include "bench_store.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "db/app_database.h"
#include "db/change_notifier.h"
#include "foundation/durable_file.h"
#include "store/note_rows.h"

namespace kivo::bench {

BenchStore::BenchStore(const std::string& prefix, bool notifying)
    : folder_(prefix), paths_(folder_.path() / "Library") {
  paths_.createDirectories();
  std::shared_ptr<ChangeNotifier> notifier;
  if (notifying) notifier = std::make_shared<ChangeNotifier>("db-changed", folder_.path() / "notify");
  store_ = std::make_unique<NoteStore>(AppDatabase(paths_.databaseURL()), notifier, paths_);
}

std::vector<std::string> BenchStore::insertNotes(const std::vector<std::string>& texts) {
  constexpr std::size_t kBatch = 500;
  std::vector<std::string> ids;
  ids.reserve(texts.size());
  const auto now = std::chrono::system_clock::now();
  for (std::size_t start = 0; start < texts.size(); start += kBatch) {
    store_->write([&](Connection& connection) {
      for (std::size_t i = start; i < std::min(start + kBatch, texts.size()); ++i)
        ids.push_back(NoteRows::insertNote(connection, std::nullopt, texts[i], now).id);
    });
  }
  return ids;
}

void BenchStore::fillWithAttachments(int notes, std::int64_t mebibytes) {
  std::vector<std::string> texts;
  for (int i = 0; i < notes; ++i)
    texts.push_back("Note " + std::to_string(i) + "\n\nSome text of the note #bench\n");
  const std::vector<std::string> ids = insertNotes(texts);
  const int withFiles = std::max(1, notes / 10);
  std::string bytes((static_cast<std::size_t>(mebibytes) << 20) / static_cast<std::size_t>(withFiles),
                    '\0');
  std::mt19937_64 random(1);
  for (int i = 0; i < withFiles; ++i) {
    for (std::size_t b = 0; b + 8 <= bytes.size(); b += 8) {
      const std::uint64_t value = random();
      bytes.replace(b, 8, reinterpret_cast<const char*>(&value), 8);
    }
    const std::string& id = ids[static_cast<std::size_t>(i) * 10 % ids.size()];
    const std::filesystem::path folder = paths_.attachmentsURL() / id;
    std::filesystem::create_directories(folder);
    writeFileDurably(folder / "file.bin", bytes);
    store_->db().write([&](Connection& c) {
      c.execute(
          "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt) "
          "VALUES(?,?,'file.bin','file.bin',?,?)",
          "att" + std::to_string(i), id, std::chrono::system_clock::now(),
          std::chrono::system_clock::now());
    });
  }
}

}  // namespace kivo::bench
