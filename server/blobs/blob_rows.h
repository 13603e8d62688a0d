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
  // An object (whole) or only an upload's parts for the sweep to remove from storage.
  void discard(const std::string& key, const std::optional<std::string>& uploadId, bool whole,
               std::int64_t now);

 private:
  PgTransaction& tx_;
};

}  // namespace kivo
