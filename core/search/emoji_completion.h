#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/completion_matching.h"
#include "search/completion_provider.h"

namespace kivo {

// One element of "emoji.json".
struct EmojiEntry {
  std::string e;
  std::vector<std::string> en;  // the name, then keywords
  std::vector<std::string> de;
  bool operator==(const EmojiEntry&) const = default;
};

// An emoji with its names and keywords folded once for matching.
struct PreparedEmoji {
  struct Name {
    std::string raw;
    detail::CompletionText folded;
  };
  std::string emoji;
  std::vector<Name> names;  // the first English name, then the first German one
  std::vector<detail::CompletionText> keywords;
};

// The emoji list and its matching. Immutable once made; any thread may read it.
class EmojiTable {
 public:
  static constexpr std::size_t kLimit = 30;
  static constexpr std::string_view kFileName = "emoji.json";

  // Decodes the whole file or nothing; throws std::runtime_error with the reason.
  static std::vector<EmojiEntry> decode(std::string_view json);
  // Reads a list file; any failure logs one error (category "editor") and gives an empty table.
  static EmojiTable load(const std::filesystem::path& file);
  // The table of this process, read from the core resources on first use and kept.
  static const EmojiTable& shared();

  explicit EmojiTable(const std::vector<EmojiEntry>& entries);

  std::vector<CompletionItem> completions(std::string_view query) const;
  std::size_t size() const noexcept { return prepared_.size(); }

 private:
  std::vector<PreparedEmoji> prepared_;
};

}  // namespace kivo
