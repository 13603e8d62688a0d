#include "library/library_row_cache.h"

namespace kivo {

std::optional<NoteListItem> LibraryRowCache::row(const NoteListKey& key) {
  auto found = entries_.find(key.id);
  if (found == entries_.end()) return std::nullopt;
  if (found->second.revision != key.revision) {
    erase(found);
    return std::nullopt;
  }
  uses_.splice(uses_.begin(), uses_, found->second.use);
  return listRow(key, found->second.texts);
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
  while (entries_.size() > capacity_) erase(entries_.find(uses_.back()));
}

void LibraryRowCache::dropChanged(const std::vector<NoteListKey>& keys) {
  if (entries_.empty()) return;
  for (const NoteListKey& key : keys) {
    auto found = entries_.find(key.id);
    if (found != entries_.end() && found->second.revision != key.revision) erase(found);
  }
}

void LibraryRowCache::clear() {
  entries_.clear();
  uses_.clear();
}

void LibraryRowCache::erase(std::unordered_map<std::string, Entry>::iterator entry) {
  uses_.erase(entry->second.use);
  entries_.erase(entry);
}

}  // namespace kivo
