#include "server/blobs/blob_rows.h"

namespace kivo {

std::string blobObjectKey(const std::string& accountId, const std::string& objectId) {
  return accountId + "/" + objectId;
}

std::optional<BlobRow> BlobRows::find(const std::string& accountId, const std::string& hash,
                                      bool lock) {
  PgResult r = lock ? tx_.exec("SELECT hash, size, committed, object_id, upload_id FROM blob "
                               "WHERE account_id = $1 AND hash = $2 FOR UPDATE",
                               {accountId, hash})
                    : tx_.exec("SELECT hash, size, committed, object_id, upload_id FROM blob "
                               "WHERE account_id = $1 AND hash = $2",
                               {accountId, hash});
  if (r.empty()) return std::nullopt;
  return BlobRow{r.text(0, 0), r.integer(0, 1), r.boolean(0, 2), r.text(0, 3),
                 r.optionalText(0, 4)};
}

void BlobRows::prepare(const std::string& accountId, const BlobRow& row, std::int64_t now) {
  tx_.exec(
      "INSERT INTO blob(account_id, hash, size, committed, object_id, upload_id, prepared_at) "
      "VALUES($1, $2, $3, false, $4, $5, $6) ON CONFLICT(account_id, hash) DO UPDATE SET "
      "size = excluded.size, upload_id = excluded.upload_id, prepared_at = excluded.prepared_at",
      {accountId, row.hash, row.size, row.objectId, row.uploadId, now});
}

void BlobRows::setUpload(const std::string& accountId, const std::string& hash,
                         const std::optional<std::string>& uploadId) {
  tx_.exec("UPDATE blob SET upload_id = $3 WHERE account_id = $1 AND hash = $2",
           {accountId, hash, uploadId});
}

void BlobRows::markCommitted(const std::string& accountId, const std::string& hash,
                             std::int64_t now) {
  tx_.exec(
      "UPDATE blob SET committed = true, committed_at = $3, upload_id = NULL "
      "WHERE account_id = $1 AND hash = $2",
      {accountId, hash, now});
}

void BlobRows::discard(const std::string& key, const std::optional<std::string>& uploadId,
                       bool whole, std::int64_t now) {
  tx_.exec("INSERT INTO blob_garbage(object_key, upload_id, whole, since) VALUES($1, $2, $3, $4)",
           {key, uploadId, whole, now});
}

}  // namespace kivo
