#include "clouddb/cloud_quarantine.h"

#include "db/statement.h"

namespace kivo {

namespace {

bool isPayloadReason(const std::string& reason) noexcept { return reason.starts_with("payload:"); }

}  // namespace

bool CloudQuarantine::needsAppUpdate(const std::string& reason) noexcept {
  return reason.starts_with("version:") || reason == "payload:unsupported";
}

CloudQuarantineRetryReport CloudQuarantine::retry(
    const std::optional<std::string>& appBuild) const {
  const std::optional<std::string> lastBuild = store_.database().read([](Connection& c) {
    Statement row = c.prepare("SELECT lastAppBuild FROM ck_state WHERE id=1");
    return row.step() ? row.column<std::optional<std::string>>(0) : std::nullopt;
  });
  const bool changed = appBuild && lastBuild != appBuild;
  CloudQuarantineRetryReport report;
  for (const CloudQuarantineRow& row : store_.allQuarantined()) {
    if (row.ignoredByUser) continue;
    if (isPayloadReason(row.reason) && !changed) {
      report.stillQuarantined.push_back(row.recordName);
      continue;
    }
    (sink_.retryQuarantined(row, row.pinnedAssets) ? report.released : report.stillQuarantined)
        .push_back(row.recordName);
  }
  if (changed)
    store_.database().write([&](Connection& c) {
      Statement update = c.prepare("UPDATE ck_state SET lastAppBuild=? WHERE id=1");
      update.bindAll(*appBuild);
      update.run();
    });
  return report;
}

CloudQuarantineSummary CloudQuarantine::summary() const {
  CloudQuarantineSummary summary;
  for (const CloudQuarantineRow& row : store_.allQuarantined()) {
    if (row.ignoredByUser)
      ++summary.ignored;
    else if (needsAppUpdate(row.reason))
      ++summary.needsAppUpdate;
    else
      ++summary.unreadable;
  }
  return summary;
}

void CloudQuarantine::ignore(const std::string& recordName) const {
  pinner_.removeFiles(store_.ignoreQuarantined(recordName));
}

}  // namespace kivo
