/*
 * Keeps opened notes in one list with the index as the current place; visit() cuts what lies ahead
 * and appends, while back() and forward() only move the index.
 */
#include "links/note_history.h"

namespace kivo {

std::optional<std::string> NoteHistory::current() const {
  if (!index) return std::nullopt;
  return entries[*index];
}

void NoteHistory::visit(const std::string& noteId) {
  if (index) {
    if (entries[*index] == noteId) return;
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*index) + 1, entries.end());
  }
  entries.push_back(noteId);
  // Drops the oldest: with capacity 3, a, b, c and then d leaves b, c, d.
  if (entries.size() > capacity)
    entries.erase(entries.begin(),
                  entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - capacity));
  index = entries.size() - 1;
}

std::optional<std::string> NoteHistory::back(const Predicate& accept) {
  if (!index) return std::nullopt;
  // Tests before decrementing, so the unsigned index stops at 0 without wrapping.
  for (std::size_t i = *index; i-- > 0;) {
    if (accept(entries[i])) {
      index = i;
      return entries[i];
    }
  }
  return std::nullopt;
}

std::optional<std::string> NoteHistory::forward(const Predicate& accept) {
  if (!index) return std::nullopt;
  for (std::size_t i = *index + 1; i < entries.size(); ++i) {
    if (accept(entries[i])) {
      index = i;
      return entries[i];
    }
  }
  return std::nullopt;
}

}  // namespace kivo
