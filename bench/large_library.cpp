#include "large_library.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus.h"
#include "db/change_notifier.h"
#include "db/note_indexer.h"
#include "db/note_privacy.h"
#include "foundation/durable_file.h"
#include "privacy/locked_note_access.h"
#include "store/note_store.h"

namespace kivo::bench {
namespace {

// Bump when the generated notes change, so an old cached copy is not reused.
constexpr int kGeneratorVersion = 2;

// Every thousandth note is locked.
constexpr std::size_t kLockedEvery = 1'000;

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
  // A library folder of its own while it is built: locking notes needs one.
  const AppPaths building{cached.string() + ".building"};
  const std::filesystem::path compact = cached.string() + ".compact";
  std::filesystem::remove_all(building.root);
  std::filesystem::remove(compact);
  building.createDirectories();
  {
    AppDatabase db(building.databaseURL());
    LargeLibrary::generate(db, building, notes);
    db.pool()->writeWithoutTransaction(
        [&](Connection& c) { c.execute("VACUUM INTO ?", compact.string()); });
  }
  std::filesystem::remove_all(building.root);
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

void LargeLibrary::generate(const AppDatabase& db, const AppPaths& paths, std::size_t notes) {
  // Note i is row i + 1, whatever order the rows are written in.
  const auto insert = [&](Connection& c, std::size_t i) {
    std::string id = "note-" + std::to_string(i);
    std::string text = Corpus::generateNote(i, kSeed);
    Timestamp at = now - std::chrono::minutes(5 * static_cast<std::int64_t>(i));
    c.execute(
        "INSERT INTO note (rowid, id, text, createdAt, modifiedAt) VALUES (?, ?, ?, ?, ?)",
        static_cast<std::int64_t>(i + 1), id, text, at, at);
    NoteIndexer::index(id, text, c, at);
  };

  // The locked notes come first and are locked as the application locks them, under a notes
  // password of their own: each lock rebuilds the full-text indexes, which costs little while
  // the library is small.
  std::vector<std::string> locked;
  db.write([&](Connection& c) {
    for (std::size_t i = 0; i < notes; i += kLockedEvery) {
      insert(c, i);
      locked.push_back("note-" + std::to_string(i));
    }
    return 0;
  });
  const NoteStore store(db, std::make_shared<ChangeNotifier>("kivo-bench-large-library"), paths);
  const std::shared_ptr<LockedNoteAccess> access = NotePrivacy(store).setPassword(kNotesPassword);
  for (const auto& id : locked) access->lockNote(id);

  for (std::size_t start = 0; start < notes; start += 5'000) {
    db.write([&](Connection& c) {
      for (std::size_t i = start; i < std::min(notes, start + 5'000); ++i) {
        if (i % kLockedEvery != 0) insert(c, i);
      }
      return 0;
    });
  }
  db.write([](Connection& c) {
    c.execute("UPDATE note SET isPinnedGlobal = 1 WHERE rowid % 500 = 0");
    c.execute("UPDATE note SET location = 'archive' WHERE rowid % 100 = 2");
    c.execute("UPDATE note SET location = 'trash' WHERE rowid % 200 = 3");
    c.execute("UPDATE tag SET isPinned = 1 WHERE rowid % 50 = 0");
  });
}

void LargeLibrary::addPictures(const AppDatabase& db, const AppPaths& paths, std::size_t count,
                               std::size_t bytes) {
  std::vector<std::string> ids;
  db.read([&](Connection& c) {
    auto rows = c.prepare("SELECT id FROM note WHERE isLocked=0 ORDER BY id LIMIT ?");
    rows.bind(1, static_cast<std::int64_t>(count));
    while (rows.step()) ids.push_back(rows.columnText(0));
  });
  std::mt19937_64 random(1);
  std::string content(bytes, '\0');
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t b = 0; b + 8 <= content.size(); b += 8) {
      const std::uint64_t value = random();
      content.replace(b, 8, reinterpret_cast<const char*>(&value), 8);
    }
    const std::filesystem::path folder = paths.attachmentsURL() / ids[i];
    std::filesystem::create_directories(folder);
    writeFileDurably(folder / "photo.bin", content);
    // The note's text links its picture, as a pasted one is: an unlinked file is swept away by
    // a launch that comes after its grace.
    db.write([&](Connection& c) {
      c.execute(
          "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt) "
          "VALUES(?,?,'photo.bin','photo.bin',?,?)",
          "bench-att-" + std::to_string(i), ids[i], now, now);
      c.execute("UPDATE note SET text = text || char(10) || '![](photo.bin)' WHERE id = ?", ids[i]);
    });
  }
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
