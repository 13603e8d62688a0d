#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kivo {

// The keyword catalogue behind tag icons: which symbol a tag's name suggests, and which symbols
// match a search in the icon picker. Immutable once built; any thread may use it.
class TagIconCatalogue {
 public:
  // One entry of "tagcons.json": a symbol and the words that suggest it.
  struct Group {
    std::string symbol;
    std::vector<std::string> keywords;
    bool operator==(const Group&) const = default;
  };

  // Reads a catalogue file. A missing, unreadable or malformed file logs one error (category
  // "tags") and gives the empty catalogue, which still lists the built-in symbols.
  static TagIconCatalogue load(const std::filesystem::path& file);
  // Decodes the JSON text of a catalogue; throws std::runtime_error with the reason.
  static std::vector<Group> decode(std::string_view json);
  explicit TagIconCatalogue(std::vector<Group> groups);

  std::string suggestedSymbol(std::string_view tagPath) const;
  std::string icon(std::string_view tagPath, const std::optional<std::string>& chosen) const;
  std::vector<std::string> search(std::string_view text) const;

  const std::vector<Group>& groups() const noexcept { return groups_; }
  // Catalogue symbols in file order, then the built-in ones; each once.
  const std::vector<std::string>& allSymbols() const noexcept { return allSymbols_; }

 private:
  std::vector<Group> groups_;
  std::unordered_map<std::string, std::string> symbolByKeyword_;  // first claim wins
  std::vector<std::string> allSymbols_;
  std::unordered_map<std::string, std::vector<std::string>> keywordsBySymbol_;
};

// Tag icons of this process, from the "tagcons.json" among the core resources (read once).
struct TagIcons {
  TagIcons() = delete;
  using Group = TagIconCatalogue::Group;

  static constexpr std::string_view kFileName = "tagcons.json";
  // Offered after the catalogue's own symbols, whatever the catalogue holds.
  // clang-format off
  static constexpr std::array<std::string_view, 65> kBuiltInSymbols{
      "number", "tag", "circle", "square", "triangle", "diamond", "hexagon", "seal", "heart.fill",
      "star.fill", "bolt.fill", "flag.fill", "bookmark.fill", "folder.fill", "paperclip", "pin",
      "bell", "gear", "paperplane", "location", "cloud", "umbrella", "bag", "basket", "lamp.desk",
      "sofa", "chair", "bathtub", "washer", "refrigerator", "fan", "lightbulb.fill", "keyboard",
      "display", "laptopcomputer", "applewatch", "dice", "theatermask.and.paintbrush",
      "music.mic", "photo", "wand.and.stars", "eye", "hand.raised", "figure.wave", "figure.yoga",
      "figure.outdoor.cycle", "basketball", "baseball", "football", "volleyball", "skateboard",
      "skis", "surfboard", "medal", "rosette", "globe.europe.africa", "house.fill", "building",
      "graduationcap.fill", "infinity", "atom", "hare", "tortoise", "ladybug", "teddybear",
  };
  // clang-format on

  static constexpr std::string_view defaultSymbol() noexcept { return "number"; }
  // The lookup key of a word: case and accents folded, surrounding spaces and tabs removed.
  static std::string normalizedKeyword(std::string_view word);
  // The symbol the leaf of a tag path suggests, or "number".
  static std::string suggestedSymbol(std::string_view tagPath);
  // The chosen icon when there is one (an empty choice is none), else the suggestion.
  static std::string icon(std::string_view tagPath, const std::optional<std::string>& chosen);
  // Symbols whose name or keywords contain the search text; every symbol for an empty text.
  static std::vector<std::string> search(std::string_view text);
  static const TagIconCatalogue& catalogue();
};

}  // namespace kivo
