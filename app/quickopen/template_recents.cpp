/*
 * Keeps the last use of each template as one JSON object in the user's defaults. Recording
 * rewrites the whole object: it reads the map, sets one entry, trims and stores it again. Loading
 * reads through the same stored(), so both treat a missing or malformed value as an empty map.
 */
#include "quickopen/template_recents.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace kivo {

namespace {

double secondsOf(Timestamp date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

Timestamp dateOf(double seconds) {
  return Timestamp(
      std::chrono::duration_cast<Timestamp::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace

std::map<std::string, double> TemplateRecents::stored() const {
  std::map<std::string, double> entries;
  const std::optional<nlohmann::json> value = defaults_.object(key);
  if (!value || !value->is_object()) return {};
  for (const auto& [id, seconds] : value->items()) {
    // One unreadable entry spoils the whole map: it is dropped at the next write.
    if (!seconds.is_number()) return {};
    entries[id] = seconds.get<double>();
  }
  return entries;
}

void TemplateRecents::record(const std::string& templateId, Timestamp date) {
  std::map<std::string, double> entries = stored();
  entries[templateId] = secondsOf(date);
  // With 100 entries held, a new id makes 101 and the one with the oldest time goes, which is the
  // new one if its date is the oldest. Reusing a known id replaces its time and trims nothing.
  if (entries.size() > maxEntries) {
    std::vector<std::pair<std::string, double>> byTime(entries.begin(), entries.end());
    std::stable_sort(byTime.begin(), byTime.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    byTime.resize(maxEntries);
    entries = std::map<std::string, double>(byTime.begin(), byTime.end());
  }
  nlohmann::json value = nlohmann::json::object();
  for (const auto& [id, seconds] : entries) value[id] = seconds;
  defaults_.set(key, std::move(value));
}

std::map<std::string, Timestamp> TemplateRecents::load() const {
  std::map<std::string, Timestamp> dates;
  for (const auto& [id, seconds] : stored()) dates.emplace(id, dateOf(seconds));
  return dates;
}

}  // namespace kivo
