#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/connection.h"

namespace kivo {

// The titles a wiki link can point to, folded once for completion and kept until the library
// changes. Safe to use from any thread; several rebuilds may run at once.
class NoteTitleIndex {
 public:
  struct Entry {
    std::string id;
    std::string title;  // as stored
    bool archived = false;
    std::string key;                      // the folded, collapsed title (compared as bytes)
    std::vector<std::size_t> wordStarts;  // byte offsets in `key` where a word begins, never 0
    bool operator==(const Entry&) const = default;
  };

  struct Fold {
    std::string title;
    std::string key;
    std::vector<std::size_t> wordStarts;
    bool operator==(const Fold&) const = default;
  };

  using Entries = std::shared_ptr<const std::vector<Entry>>;

  // Inside the caller's read: the listed titles, newest modification first, one per title key.
  // Rebuilds only when the note table changed or the index was invalidated. Throws the database
  // error, or Cancelled when `stop` is requested (checked every 1024 rows).
  Entries entries(Connection& connection, std::stop_token stop = {});
  // The next `entries` rebuilds even when the note table looks unchanged.
  void invalidate();
  static Fold fold(std::string_view title);

  // Called once per rebuild, just after its first entry; for tests that race a rebuild.
  void setRebuildHook(std::function<void()> hook);
  std::uint64_t generation() const;

 private:
  struct Fingerprint {
    std::int64_t count = 0;
    std::optional<std::string> modified;
    bool operator==(const Fingerprint&) const = default;
  };
  struct Cache {
    Fingerprint fingerprint;
    std::uint64_t generation = 0;
    Entries entries;
  };
  using Folds = std::unordered_map<std::string, std::shared_ptr<const Fold>>;

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::optional<Cache> cache_;
  std::shared_ptr<const Folds> folded_ = std::make_shared<Folds>();
  std::function<void()> rebuildHook_;
};

// The headings of the note being edited, from the editor's current text; the last parse is
// kept per note id, revision and text. Safe to use from any thread.
class LiveHeadings {
 public:
  struct Heading {
    int level = 1;
    std::string text;
    bool operator==(const Heading&) const = default;
  };

  // Without a revision the text is parsed every time and nothing is cached.
  std::vector<Heading> headings(const std::string& noteId, std::optional<std::int64_t> revision,
                                const std::string& text);
  std::int64_t parses() const;

 private:
  struct Cached {
    std::string noteId;
    std::int64_t revision = 0;
    std::string text;
    std::vector<Heading> headings;
  };

  mutable std::mutex mutex_;
  std::optional<Cached> cached_;
  std::int64_t parses_ = 0;
};

}  // namespace kivo
