#include "search/emoji_completion.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "foundation/app_identity.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"

namespace kivo {

namespace {

std::vector<std::string> stringList(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw std::runtime_error(std::string("missing key \"") + key + "\"");
  if (!it->is_array()) throw std::runtime_error(std::string("\"") + key + "\" is not an array");
  std::vector<std::string> out;
  for (const auto& value : *it) {
    if (!value.is_string())
      throw std::runtime_error(std::string("\"") + key + "\" holds a value that is not a string");
    out.push_back(value.get<std::string>());
  }
  return out;
}

}  // namespace

std::vector<EmojiEntry> EmojiTable::decode(std::string_view json) {
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(std::string("not valid JSON: ") + error.what());
  }
  if (!root.is_array()) throw std::runtime_error("the file is not a JSON array");
  std::vector<EmojiEntry> entries;
  entries.reserve(root.size());
  for (const auto& element : root) {
    if (!element.is_object()) throw std::runtime_error("an element is not an object");
    auto e = element.find("e");
    if (e == element.end()) throw std::runtime_error("missing key \"e\"");
    if (!e->is_string()) throw std::runtime_error("\"e\" is not a string");
    entries.push_back(
        EmojiEntry{e->get<std::string>(), stringList(element, "en"), stringList(element, "de")});
  }
  return entries;
}

EmojiTable EmojiTable::load(const std::filesystem::path& file) {
  try {
    std::optional<std::string> bytes = readFileIfExists(file);
    if (!bytes)
      throw std::runtime_error(
          std::make_error_code(std::errc::no_such_file_or_directory).message() + " (" +
          file.string() + ")");
    return EmojiTable(decode(*bytes));
  } catch (const std::exception& error) {
    Log("editor").error(std::string("emoji.json: ") + error.what());
    return EmojiTable({});
  }
}

const EmojiTable& EmojiTable::shared() {
  static const EmojiTable table = load(coreResourceBundle().folder / kFileName);
  return table;
}

EmojiTable::EmojiTable(const std::vector<EmojiEntry>& entries) {
  prepared_.reserve(entries.size());
  for (const EmojiEntry& entry : entries) {
    PreparedEmoji emoji;
    emoji.emoji = entry.e;
    for (const auto* names : {&entry.en, &entry.de}) {
      if (names->empty()) continue;
      emoji.names.push_back(
          {names->front(), detail::CompletionText(detail::completionFold(names->front()))});
    }
    for (const auto* names : {&entry.en, &entry.de})
      for (std::size_t i = 1; i < names->size(); ++i)
        emoji.keywords.emplace_back(detail::completionFold((*names)[i]));
    prepared_.push_back(std::move(emoji));
  }
}

std::vector<CompletionItem> EmojiTable::completions(std::string_view query) const {
  const detail::CompletionText q(detail::completionFold(query));
  if (q.text.empty()) return {};
  struct Match {
    int tier;
    std::size_t position;
    const PreparedEmoji* emoji;
    const PreparedEmoji::Name* name;
  };
  std::vector<Match> matches;
  for (std::size_t k = 0; k < prepared_.size(); ++k) {
    const PreparedEmoji& emoji = prepared_[k];
    if (emoji.names.empty()) continue;  // nothing to label it with
    std::optional<Match> best;
    for (const auto& name : emoji.names) {
      int tier = name.folded.text == q.text           ? 0
                 : name.folded.startsWith(q)          ? 1
                 : name.folded.hasWordStartingWith(q) ? 2
                                                      : -1;
      if (tier >= 0 && (!best || tier < best->tier)) best = Match{tier, k, &emoji, &name};
    }
    if (!best) {
      for (const auto& keyword : emoji.keywords) {
        if (keyword.startsWith(q) || keyword.hasWordStartingWith(q)) {
          best = Match{3, k, &emoji, &emoji.names.front()};
          break;
        }
      }
    }
    if (!best) {
      for (const auto& name : emoji.names) {
        if (name.folded.contains(q)) {
          best = Match{4, k, &emoji, &name};
          break;
        }
      }
    }
    if (best) matches.push_back(*best);
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.tier < b.tier; });
  if (matches.size() > kLimit) matches.resize(kLimit);
  std::vector<CompletionItem> items;
  items.reserve(matches.size());
  for (const Match& match : matches)
    items.push_back(CompletionItem{match.emoji->emoji + " " + match.name->raw, match.emoji->emoji,
                                   std::nullopt, std::nullopt});
  return items;
}

}  // namespace kivo
