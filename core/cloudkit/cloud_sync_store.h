#pragma once

#include <optional>
#include <string_view>

#include "cloudkit/cloud_record.h"
#include "db/app_database.h"
#include "db/connection.h"

namespace kivo {

// The SQL store of iCloud sync state in the library database. Operations that take a
// connection run inside the caller's read or write.
class CloudSyncStore {
 public:
  explicit CloudSyncStore(AppDatabase database) : database_(std::move(database)) {}
  const AppDatabase& database() const noexcept { return database_; }

  // ck_state's zoneState and zoneRemovedReason: no row or an unknown text reads as unknown; a
  // removal without a known reason reads as deleted.
  static CloudZoneState readZoneState(Connection& connection);
  // Writes nothing when both texts equal the stored ones; otherwise stores them and starts a new
  // account generation, so that writes prepared under the old zone are refused.
  static void writeZoneState(Connection& connection, std::string_view zoneState,
                             std::optional<std::string_view> removalReason);

  // One read, and one write transaction.
  CloudZoneState zoneState() const;
  void setZoneState(const CloudZoneState& state) const;

 private:
  AppDatabase database_;
};

}  // namespace kivo
