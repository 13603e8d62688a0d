/*
 * Keeps row texts by note id, each with the revision it was read at, and evicts from the tail of a
 * recency list. The map, the list and the per-slot counts describe the same ids, so entries leave
 * through erase() or clear(), which update all three. A lookup at another revision drops the entry
 * and reports a miss.
 */
#include "library/library_row_cache.h"

#include <algorithm>
#include <cstring>

namespace kivo {

std::optional<NoteListItem> LibraryRowCache::row(const NoteListKey& key) {
  auto found = entries_.find(key.id);
  if (found == entries_.end()) return std::nullopt;
  if (found->second.revision != key.revision) {
    erase(found);
    return std::nullopt;
  }
  // Splicing relinks the node in place, so the iterator stored in the entry stays valid.
  uses_.splice(uses_.begin(), uses_, found->second.use);
  return listRow(key, found->second.texts);
}

bool LibraryRowCache::has(const NoteListKey& key) const {
  const auto found = entries_.find(key.id);
  return found != entries_.end() && found->second.revision == key.revision;
}

void LibraryRowCache::put(const NoteListItem& texts, std::int64_t revision) {
  if (capacity_ == 0) return;
  auto found = entries_.find(texts.id);
  if (found != entries_.end()) {
    found->second.texts = texts;
    found->second.revision = revision;
    uses_.splice(uses_.begin(), uses_, found->second.use);
    return;
  }
  uses_.push_front(texts.id);
  entries_.emplace(texts.id, Entry{texts, revision, uses_.begin()});
  // Counted for new ids only; replacing an entry returns earlier because its slot already counts
  // it.
  ++slotUses_[slotOf(texts.id)];
  while (entries_.size() > capacity_) erase(entries_.find(uses_.back()));
}

void LibraryRowCache::dropChanged(const std::vector<NoteListKey>& keys) {
  if (entries_.empty()) return;
  for (const NoteListKey& key : keys) {
    // Zero proves that no kept id falls in this slot. Another count may come from a different id,
    // so the map still decides.
    if (slotUses_[slotOf(key.id)] == 0) continue;
    auto found = entries_.find(key.id);
    if (found != entries_.end() && found->second.revision != key.revision) erase(found);
  }
}

void LibraryRowCache::clear() {
  entries_.clear();
  uses_.clear();
  std::fill(slotUses_.begin(), slotUses_.end(), 0);
}

void LibraryRowCache::erase(std::unordered_map<std::string, Entry>::iterator entry) {
  // The slot and the list node are reached through the entry, so the map erase comes last.
  --slotUses_[slotOf(entry->first)];
  uses_.erase(entry->second.use);
  entries_.erase(entry);
}

std::size_t LibraryRowCache::slotOf(const std::string& id) noexcept {
  // The ids end in random digits: their last eight bytes, mixed, are enough.
  std::uint64_t tail = 0;
  const std::size_t taken = std::min<std::size_t>(id.size(), sizeof tail);
  std::memcpy(&tail, id.data() + id.size() - taken, taken);
  tail ^= id.size();
  // Shifting by 50 leaves the top 14 bits, 0 to 16383, which matches slotCount.
  return static_cast<std::size_t>((tail * 0x9E3779B97F4A7C15ULL) >> 50);
}

}  // namespace kivo
