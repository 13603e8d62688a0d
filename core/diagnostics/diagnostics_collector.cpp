/*
 * Drains a source of diagnostics records into the store, and turns stored entries into plain text
 * for a person to read. The collector pulls batches until the stream gives none, and a record that
 * fails to write does not hold up the next. The summary is built apart from that, from entries the
 * caller passes in, so it reads neither the source nor the store itself.
 */
#include "diagnostics/diagnostics_collector.h"

#include <algorithm>

namespace kivo {

void DiagnosticsCollector::run() noexcept {
  try {
    auto stream = source_->batches();
    while (auto batch = stream->next()) {
      for (const auto& record : *batch) {
        // This inner try keeps the loss to one record. Anything that is not a std::exception, or
        // that the handler itself throws, reaches the outer catch and ends the run.
        try {
          store_.write(record, record.receivedAt);
        } catch (const std::exception& error) {
          // Calling an empty std::function would throw, so a collector made without a handler
          // drops the error here.
          if (onFailure_) onFailure_(error);
        }
      }
    }
  } catch (...) {
    // A source that cannot even start has nothing to collect.
  }
}

std::string DiagnosticsSummary::text(std::string_view appName, std::string_view appVersion,
                                     std::string_view osVersion,
                                     const std::vector<DiagnosticsStore::Entry>& entries) {
  // Sets the order of the facts line, since the map itself would list them alphabetically. A fact
  // whose key is missing here is not shown.
  static constexpr std::string_view factOrder[] = {"signal",
                                                   "exceptionType",
                                                   "exceptionCode",
                                                   "terminationCategory",
                                                   "terminationReason",
                                                   "exceptionClass",
                                                   "exceptionName",
                                                   "hangSeconds",
                                                   "cpuSeconds",
                                                   "sampledSeconds",
                                                   "bytesWritten"};
  std::vector<std::string> lines;
  lines.push_back(std::string(appName) + " diagnostics");
  lines.push_back("App: " + std::string(appVersion));
  lines.push_back("System: " + std::string(osVersion));
  lines.push_back("Kept on this computer only; nothing was sent anywhere.");
  lines.push_back("");
  if (entries.empty()) {
    lines.push_back("No reports have been recorded.");
  } else {
    lines.push_back("Reports: " + std::to_string(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& entry = entries[i];
      std::string number = std::to_string(i + 1) + ". ";
      std::string name = entry.url.filename().string();
      lines.push_back("");
      // An unreadable entry still takes its number, so the list agrees with the count above.
      if (!entry.record) {
        lines.push_back(number + name + " (could not be read)");
        continue;
      }
      const auto& record = *entry.record;
      lines.push_back(number + std::string(DiagnosticsRecord::kindText(record.kind)) + ", " +
                      diagnosticsDateText(record.receivedAt) + ", app " + record.appVersion);
      lines.push_back("   file: " + name);
      std::string facts;
      for (auto key : factOrder) {
        auto it = record.facts.find(std::string(key));
        if (it == record.facts.end()) continue;
        if (!facts.empty()) facts += ", ";
        facts += std::string(key) + " " + it->second;
      }
      if (!facts.empty()) lines.push_back("   " + facts);
      std::string frames = innermostFrames(record);
      if (!frames.empty()) lines.push_back("   innermost frames: " + frames);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string DiagnosticsSummary::innermostFrames(const DiagnosticsRecord& record) {
  // front() below needs at least one stack.
  if (record.stacks.empty()) return {};
  // The first attributed stack wins; with none marked, the first stack stands in.
  auto chosen = std::find_if(record.stacks.begin(), record.stacks.end(),
                             [](const auto& stack) { return stack.attributed; });
  const auto& stack = chosen != record.stacks.end() ? *chosen : record.stacks.front();
  std::string out;
  std::size_t shown = 0;
  // Frames are stored root first, so walking backwards starts at the innermost. Frames main, run,
  // read with offset 16 on read give "read+16 < run < main".
  for (auto it = stack.frames.rbegin(); it != stack.frames.rend() && shown < 6; ++it, ++shown) {
    if (shown > 0) out += " < ";
    out += it->binaryName.value_or("?");
    if (it->offset) out += "+" + std::to_string(*it->offset);
  }
  return out;
}

}  // namespace kivo
