#include "server/blobs/blob_rows.h"

#include <vector>

#include "foundation/log.h"
#include "server/storage/server_store.h"

namespace kivo {

namespace {

constexpr int kGarbageBatch = 500;

const Log& serverLog() { return Log::of("server"); }

}  // namespace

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

std::int64_t BlobRows::storedBytes(const std::string& accountId, const std::string& exceptHash) {
  PgResult r = tx_.exec(
      "SELECT coalesce(sum(size), 0)::bigint FROM blob WHERE account_id = $1 AND hash <> $2",
      {accountId, exceptHash});
  return r.integer(0, 0);
}

void BlobRows::discard(const std::string& key, const std::optional<std::string>& uploadId,
                       bool whole, std::int64_t now) {
  tx_.exec("INSERT INTO blob_garbage(object_key, upload_id, whole, since) VALUES($1, $2, $3, $4)",
           {key, uploadId, whole, now});
}

void BlobRows::discardAccount(const std::string& accountId, std::int64_t now) {
  tx_.exec(
      "INSERT INTO blob_garbage(object_key, upload_id, whole, since) "
      "SELECT account_id || '/' || object_id, upload_id, true, $2 FROM blob WHERE account_id = $1",
      {accountId, now});
}

namespace {

// A blob row `b` the sweep removes: never committed, or committed before the cutoff ($n) and
// named by none of its account's entities. The entities' references are read through the
// expression of their index (entity_by_blob_refs), which the planner matches only as written.
std::string sweptBlob(const char* cutoff) {
  return std::string("b.prepared_at < ") + cutoff + " AND (NOT b.committed OR (b.committed_at < " +
         cutoff +
         " AND NOT EXISTS (SELECT 1 FROM entity e WHERE e.account_id = b.account_id AND "
         "((e.mutation_text::jsonb) -> 'blobRefs') ? b.hash)))";
}

// The accounts with rows the sweep would remove.
std::vector<std::string> accountsToSweep(PgConnection& connection, std::int64_t cutoff) {
  PgResult r =
      connection.exec("SELECT DISTINCT account_id FROM blob b WHERE " + sweptBlob("$1"), {cutoff});
  std::vector<std::string> out;
  for (int i = 0; i < r.rows(); ++i) out.push_back(r.text(i, 0));
  return out;
}

void sweepAccount(PgConnection& connection, const std::string& accountId, std::int64_t cutoff,
                  std::int64_t now) {
  PgTransaction tx(connection);
  // The account's writes are serialized with the sweep's.
  ServerStore(tx).lockAccount(accountId);
  PgResult gone = tx.exec("DELETE FROM blob b WHERE b.account_id = $1 AND " + sweptBlob("$2") +
                              " RETURNING b.object_id, b.upload_id",
                          {accountId, cutoff});
  BlobRows rows(tx);
  for (int i = 0; i < gone.rows(); ++i)
    rows.discard(blobObjectKey(accountId, gone.text(i, 0)), gone.optionalText(i, 1), true, now);
  tx.commit();
}

}  // namespace

std::int64_t sweepBlobs(PgPool& pool, BlobService& service, std::int64_t now) {
  PgPool::Lease connection = pool.acquire();
  const std::int64_t cutoff = now - service.graceMilliseconds;
  for (const std::string& accountId : accountsToSweep(*connection, cutoff))
    sweepAccount(*connection, accountId, cutoff, now);

  std::int64_t removed = service.store.removeLeftovers(cutoff);
  PgResult garbage = connection->exec(
      "SELECT id, object_key, upload_id, whole FROM blob_garbage ORDER BY id LIMIT $1",
      {kGarbageBatch});
  for (int i = 0; i < garbage.rows(); ++i) {
    const std::string key = garbage.text(i, 1);
    const std::optional<std::string> upload = garbage.optionalText(i, 2);
    try {
      if (upload) service.store.abortUpload(key, *upload);
      if (garbage.boolean(i, 3)) service.store.remove(key);
    } catch (const std::exception& error) {
      serverLog().error(std::string("a blob was not removed from storage yet: ") + error.what());
      continue;
    }
    connection->exec("DELETE FROM blob_garbage WHERE id = $1", {garbage.integer(i, 0)});
    ++removed;
  }
  return removed;
}

}  // namespace kivo
