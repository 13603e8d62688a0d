#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

// Back and forward through the notes one window has opened. Entries that the caller rejects
// (notes that can no longer be opened) are skipped, never removed.
struct NoteHistory {
  using Predicate = std::function<bool(const std::string&)>;

  explicit NoteHistory(std::size_t capacity = 100) : capacity(capacity < 1 ? 1 : capacity) {}

  std::size_t capacity;
  std::vector<std::string> entries;  // oldest first; repeats allowed
  std::optional<std::size_t> index;  // none while empty

  std::optional<std::string> current() const;
  bool canGoBack() const { return index && *index > 0; }
  bool canGoForward() const { return index && *index + 1 < entries.size(); }

  // Opening the current note again keeps the forward entries.
  void visit(const std::string& noteId);
  // The nearest accepted entry behind (or ahead of) the current one, which becomes current;
  // none, and no move, when every such entry is rejected.
  std::optional<std::string> back(const Predicate& accept);
  std::optional<std::string> forward(const Predicate& accept);

  bool operator==(const NoteHistory&) const = default;
};

}  // namespace kivo
