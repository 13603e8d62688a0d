#include "large_library.h"

#include <stdlib.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "corpus.h"
#include "db/note_indexer.h"

namespace kivo::bench {

LargeLibrary& LargeLibrary::shared() {
  static LargeLibrary instance;
  return instance;
}

LargeLibrary::LargeLibrary() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kivo-library-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  db_ = std::make_unique<AppDatabase>(folder_ / "library.sqlite");
  for (std::size_t start = 0; start < kNotes; start += 5'000) {
    db_->write([&](Connection& c) {
      for (std::size_t i = start; i < std::min(kNotes, start + 5'000); ++i) {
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
  db_->write([](Connection& c) {
    c.execute("UPDATE note SET isPinnedGlobal = 1 WHERE rowid % 500 = 0");
    c.execute("UPDATE note SET isLocked = 1 WHERE rowid % 1000 = 1");
    c.execute("UPDATE note SET location = 'archive' WHERE rowid % 100 = 2");
    c.execute("UPDATE note SET location = 'trash' WHERE rowid % 200 = 3");
    c.execute("UPDATE tag SET isPinned = 1 WHERE rowid % 50 = 0");
  });
}

LargeLibrary::~LargeLibrary() {
  db_.reset();
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

}  // namespace kivo::bench
