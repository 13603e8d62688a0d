/*
 * Converts folded headings to and from JSON; the entry decoder throws on an entry that breaks the
 * rules, and the list decoder catches that for each element, so one bad fold does not cost the
 * others.
 */
#include "editor/fold_entry.h"

#include "editor/editor_decoding_error.h"

namespace kivo {

bool containsNonHexDigit(std::string_view text) noexcept {
  for (unsigned char c : text) {
    // Upper-case letters count as foreign, so the hash "ABCDEF01" fails validated().
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return true;
  }
  return false;
}

std::optional<FoldEntry> FoldEntry::validated() const {
  // The length test also stops the empty hash, in which containsNonHexDigit finds nothing wrong.
  if (line < 1 || hash.size() != 8 || containsNonHexDigit(hash)) return std::nullopt;
  return *this;
}

nlohmann::ordered_json toJson(const FoldEntry& entry) {
  return {{"line", entry.line}, {"hash", entry.hash}};
}

FoldEntry foldEntryFromJson(const nlohmann::json& json) {
  FoldEntry entry{detail::requireIntMember(json, "line"),
                  detail::requireStringMember(json, "hash")};
  if (!entry.validated()) {
    throw EditorDecodingError(EditorDecodingError::Kind::dataCorrupted, "line",
                              "fold entry " + std::to_string(entry.line) + " " + entry.hash);
  }
  return entry;
}

LenientFolds LenientFolds::fromJson(const nlohmann::json& json) {
  if (!json.is_array()) {
    throw EditorDecodingError(EditorDecodingError::Kind::typeMismatch, "",
                              "fold list is not an array");
  }
  LenientFolds folds;
  for (const auto& element : json) {
    // Counts accepted entries, so skipped elements use up no room.
    if (folds.entries.size() >= maxEntries) break;
    try {
      folds.entries.push_back(foldEntryFromJson(element));
    } catch (const EditorDecodingError&) {
      // A bad element is skipped; the editor page rewrites its folds soon enough.
    }
  }
  return folds;
}

}  // namespace kivo
