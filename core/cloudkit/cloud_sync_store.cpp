#include "cloudkit/cloud_sync_store.h"

#include <string>

#include "db/statement.h"

namespace kivo {

namespace {

std::pair<std::string_view, std::optional<std::string_view>> zoneTexts(
    const CloudZoneState& state) {
  switch (state.kind) {
    case CloudZoneState::Kind::created:
      return {"created", std::nullopt};
    case CloudZoneState::Kind::removed:
      return {"removed", zoneRemovalName(state.reason)};
    case CloudZoneState::Kind::unknown:
      break;
  }
  return {"unknown", std::nullopt};
}

}  // namespace

CloudZoneState CloudSyncStore::readZoneState(Connection& connection) {
  Statement row =
      connection.prepare("SELECT zoneState, zoneRemovedReason FROM ck_state WHERE id=1");
  if (!row.step() || row.isNull(0)) return CloudZoneState::unknown();
  const std::string state = row.columnText(0);
  if (state == "created") return CloudZoneState::created();
  if (state != "removed") return CloudZoneState::unknown();
  std::optional<ZoneRemoval> reason;
  if (!row.isNull(1)) reason = zoneRemoval(row.columnText(1));
  return CloudZoneState::removed(reason.value_or(ZoneRemoval::deleted));
}

void CloudSyncStore::writeZoneState(Connection& connection, std::string_view zoneState,
                                    std::optional<std::string_view> removalReason) {
  Statement row =
      connection.prepare("SELECT zoneState, zoneRemovedReason FROM ck_state WHERE id=1");
  if (row.step()) {
    const std::optional<std::string> storedState =
        row.isNull(0) ? std::nullopt : std::optional(row.columnText(0));
    const std::optional<std::string> storedReason =
        row.isNull(1) ? std::nullopt : std::optional(row.columnText(1));
    if (storedState == zoneState && storedReason == removalReason) return;
  }
  std::optional<std::string> reason;
  if (removalReason) reason = std::string(*removalReason);
  connection.execute(
      "UPDATE ck_state SET zoneState=?, zoneRemovedReason=?, generation=generation+1 WHERE id=1",
      std::string(zoneState), reason);
}

CloudZoneState CloudSyncStore::zoneState() const {
  return database_.read([](Connection& c) { return readZoneState(c); });
}

void CloudSyncStore::setZoneState(const CloudZoneState& state) const {
  const auto [text, reason] = zoneTexts(state);
  database_.write(
      [&, text = text, reason = reason](Connection& c) { writeZoneState(c, text, reason); });
}

}  // namespace kivo
