#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "readside/library_row_pages.h"

namespace kivo {

// The texts of the rows a window showed lately, least recently used dropped first. A text
// read at another revision of its note is never handed out.
class LibraryRowCache final {
 public:
  static constexpr std::size_t defaultCapacity = 2000;

  explicit LibraryRowCache(std::size_t capacity = defaultCapacity)
      : capacity_(capacity), slotUses_(slotCount, 0) {}

  // The row of `key` when its texts are kept for the key's revision.
  std::optional<NoteListItem> row(const NoteListKey& key);
  // Whether they are, without taking them or counting a use.
  bool has(const NoteListKey& key) const;
  void put(const NoteListItem& texts, std::int64_t revision);
  // Drops the texts of notes whose revision is not the listed one; notes no longer listed keep
  // theirs until they age out, so a scope visited again finds them.
  void dropChanged(const std::vector<NoteListKey>& keys);
  void clear();
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    NoteListItem texts;
    std::int64_t revision = 0;
    std::list<std::string>::iterator use;
  };
  void erase(std::unordered_map<std::string, Entry>::iterator entry);
  // A cheap slot of an id, so that a list of 100,000 keys against a cache of 2,000 rows looks
  // up only the few whose slot holds a kept row.
  static std::size_t slotOf(const std::string& id) noexcept;
  static constexpr std::size_t slotCount = std::size_t{1} << 14;

  std::size_t capacity_;
  std::list<std::string> uses_;  // most recent first
  std::unordered_map<std::string, Entry> entries_;
  // How many kept rows' ids fall in each slot.
  std::vector<std::uint32_t> slotUses_;
};

}  // namespace kivo
