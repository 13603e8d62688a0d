#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/storage/pg_connection.h"

namespace kivo {

// An account as the administrator lists it.
struct AccountSummary {
  std::string id;
  std::int64_t createdAt = 0;
  std::int64_t devices = 0;  // not revoked
  std::int64_t passkeys = 0;
  std::int64_t changes = 0;
  std::int64_t bytes = 0;  // the changes' texts and the blobs
};

// What the database's check counts.
struct DatabaseCounts {
  std::int64_t installations = 0;
  std::int64_t accounts = 0;
  std::int64_t devices = 0;
  std::int64_t changesAheadOfTheirAccount = 0;
  std::int64_t tokensOfRevokedDevices = 0;
  std::int64_t accountsWithoutPasskey = 0;
  std::int64_t signInsWithoutAccount = 0;
};

// The rows the administration commands read and remove.
class AdminRows {
 public:
  explicit AdminRows(PgTransaction& tx) : tx_(tx) {}

  // Every account, oldest first.
  std::vector<AccountSummary> accounts();
  // The account and every row of it: what references it goes with it, and the nonces, sign-ins
  // and rate limits that name it without a reference are removed here.
  void deleteAccount(const std::string& accountId);
  DatabaseCounts counts();

 private:
  PgTransaction& tx_;
};

}  // namespace kivo
