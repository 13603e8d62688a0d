#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/blobs/blob_store.h"
#include "server/storage/pg_connection.h"

namespace kivo {

// What the blob routes and the sweep work with: the store and the rules.
struct BlobService {
  BlobStore& store;
  // Uploads never committed and blobs no entity names are removed once this old.
  std::int64_t graceMilliseconds;
  std::optional<std::int64_t> accountQuotaBytes;
};

// One blob of an account.
struct BlobRow {
  std::string hash;
  std::int64_t size = 0;
  bool committed = false;
  std::string objectId;
  std::optional<std::string> uploadId;
};

// The object of a blob: the account's id and the server's own object id.
std::string blobObjectKey(const std::string& accountId, const std::string& objectId);

// The blob rows of one transaction.
class BlobRows {
 public:
  explicit BlobRows(PgTransaction& transaction) : tx_(transaction) {}
  // The row, locked until the transaction ends when `lock`.
  std::optional<BlobRow> find(const std::string& accountId, const std::string& hash, bool lock);
  // A new row prepared now, or the row of that hash prepared again with this size and upload.
  void prepare(const std::string& accountId, const BlobRow& row, std::int64_t now);
  void setUpload(const std::string& accountId, const std::string& hash,
                 const std::optional<std::string>& uploadId);
  void markCommitted(const std::string& accountId, const std::string& hash, std::int64_t now);
  // Bytes of the account's blobs, committed or prepared, but the one of `exceptHash`.
  std::int64_t storedBytes(const std::string& accountId, const std::string& exceptHash);
  // An object (whole) or only an upload's parts for the sweep to remove from storage.
  void discard(const std::string& key, const std::optional<std::string>& uploadId, bool whole,
               std::int64_t now);
  // Every object and upload of the account, for the sweep, before its rows go with it.
  void discardAccount(const std::string& accountId, std::int64_t now);

 private:
  PgTransaction& tx_;
};

// Removes what is left behind: rows of uploads never committed and of committed blobs that no
// entity of their account names, both once older than the grace period, then whatever storage
// still holds of them and of dropped uploads. Each account's rows go under its lock, which
// pushes take too, so that a push never names a blob the sweep is removing. Gives how many
// objects and uploads were removed from storage; what storage refuses now waits for the next
// sweep.
std::int64_t sweepBlobs(PgPool& pool, BlobService& service, std::int64_t now);

}  // namespace kivo
