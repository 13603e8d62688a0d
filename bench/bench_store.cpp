#include "bench_store.h"

#include <algorithm>
#include <chrono>

#include "db/app_database.h"
#include "db/change_notifier.h"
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

}  // namespace kivo::bench
