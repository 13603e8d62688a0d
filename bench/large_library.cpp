#include "large_library.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "corpus.h"
#include "db/change_notifier.h"
#include "db/note_indexer.h"

namespace kivo::bench {
namespace {

// Bump when the generated notes change, so an old cached copy is not reused.
constexpr int kGeneratorVersion = 1;

std::filesystem::path cachedPath(std::size_t notes) {
  const char* root = std::getenv("KIVO_BENCH_CACHE");
  const std::filesystem::path folder =
      root ? std::filesystem::path(root)
           : std::filesystem::temp_directory_path() / "kivo-bench-cache";
  return folder /
         ("library-" + std::to_string(notes) + "-seed" + std::to_string(LargeLibrary::kSeed) +
          "-v" + std::to_string(kGeneratorVersion) + ".sqlite");
}

// Generates the library once and keeps a compact copy; a half-written copy never takes the
// cached name.
void makeCachedFile(const std::filesystem::path& cached, std::size_t notes) {
  std::filesystem::create_directories(cached.parent_path());
  const std::filesystem::path building = cached.string() + ".building";
  const std::filesystem::path compact = cached.string() + ".compact";
  for (const auto& stale : {building, compact}) std::filesystem::remove(stale);
  {
    AppDatabase db(building);
    LargeLibrary::generate(db, notes);
    db.pool()->writeWithoutTransaction(
        [&](Connection& c) { c.execute("VACUUM INTO ?", compact.string()); });
  }
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(building.string() + suffix);
  std::filesystem::rename(compact, cached);
}

}  // namespace

LargeLibrary& LargeLibrary::shared() { return ofSize(kNotes); }

LargeLibrary& LargeLibrary::ofSize(std::size_t notes) {
  static std::map<std::size_t, std::unique_ptr<LargeLibrary>> libraries;
  std::unique_ptr<LargeLibrary>& library = libraries[notes];
  if (!library) library.reset(new LargeLibrary(notes));
  return *library;
}

void LargeLibrary::generate(const AppDatabase& db, std::size_t notes) {
  for (std::size_t start = 0; start < notes; start += 5'000) {
    db.write([&](Connection& c) {
      for (std::size_t i = start; i < std::min(notes, start + 5'000); ++i) {
        std::string id = "note-" + std::to_string(i);
        std::string text = Corpus::generateNote(i, kSeed);
        Timestamp at = now - std::chrono::minutes(5 * static_cast<std::int64_t>(i));
        c.execute("INSERT INTO note (id, text, createdAt, modifiedAt) VALUES (?, ?, ?, ?)", id,
                  text, at, at);
        NoteIndexer::index(id, text, c, at);
      }
      return 0;
    });
  }
  db.write([](Connection& c) {
    c.execute("UPDATE note SET isPinnedGlobal = 1 WHERE rowid % 500 = 0");
    c.execute("UPDATE note SET isLocked = 1 WHERE rowid % 1000 = 1");
    c.execute("UPDATE note SET location = 'archive' WHERE rowid % 100 = 2");
    c.execute("UPDATE note SET location = 'trash' WHERE rowid % 200 = 3");
    c.execute("UPDATE tag SET isPinned = 1 WHERE rowid % 50 = 0");
  });
}

std::filesystem::path LargeLibrary::cachedFile(std::size_t notes) {
  const std::filesystem::path cached = cachedPath(notes);
  if (!std::filesystem::exists(cached)) makeCachedFile(cached, notes);
  return cached;
}

LargeLibrary::LargeLibrary(std::size_t notes) {
  const std::filesystem::path cached = cachedFile(notes);
  std::string pattern = (std::filesystem::temp_directory_path() / "kivo-library-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  file_ = folder_ / "library.sqlite";
  std::filesystem::copy_file(cached, file_);
  db_ = std::make_unique<AppDatabase>(file_);
}

LargeLibrary::~LargeLibrary() {
  db_.reset();
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

AutomationLibrary LargeLibrary::automationLibrary() const {
  const AppPaths paths{file_.parent_path()};
  const auto notifier =
      std::make_shared<ChangeNotifier>("db-changed", file_.parent_path() / "notify");
  return AutomationLibrary{paths, *db_, NoteStore(*db_, notifier, paths)};
}

AutomationContext LargeLibrary::automationContext() {
  AutomationContext context;
  context.now = [] { return now; };
  return context;
}

}  // namespace kivo::bench
