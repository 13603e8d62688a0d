#include "clouddb/cloud_blob_part_store.h"

#include "clouddb/cloud_generation_fence.h"
#include "clouddb/cloud_sync_store.h"
#include "clouddb/cloud_sync_store_error.h"

namespace kivo {

std::string_view CloudBlobPartRow::stateText(State state) noexcept {
  return state == State::verified ? "verified" : "uploaded";
}

CloudBlobPartRow::State CloudBlobPartRow::stateOf(std::string_view text) noexcept {
  return text == "verified" ? State::verified : State::uploaded;
}

std::vector<CloudBlobPlan> CloudBlobPlan::candidates(const CloudBlobPlan& plan) {
  std::vector<CloudBlobPlan> kept;
  if (plan.partBytes < 1 || plan.totalBytes < 0) return kept;
  for (std::int64_t extra = 0; extra < 4; ++extra) {
    CloudBlobPlan candidate{plan.totalBytes, plan.partBytes + extra * mebibyte};
    if (candidate.partCount() <= maxParts) kept.push_back(candidate);
  }
  return kept;
}

std::vector<CloudBlobPartRow> CloudBlobPartStore::parts(std::string_view hash) const {
  return database_.read([&](Connection& db) {
    std::vector<CloudBlobPartRow> rows;
    auto statement = db.prepare("SELECT * FROM ck_blob_part WHERE hash=? ORDER BY part");
    statement.bindAll(std::string(hash));
    while (statement.step()) {
      CloudBlobPartRow row;
      row.hash = statement.column<std::string>("hash");
      row.part = statement.column<std::int64_t>("part");
      row.parts = statement.column<std::int64_t>("parts");
      row.partBytes = statement.column<std::int64_t>("partBytes");
      row.totalBytes = statement.column<std::int64_t>("totalBytes");
      row.partSha256 = statement.column<std::string>("partSha256");
      row.state = CloudBlobPartRow::stateOf(statement.column<std::string>("state"));
      row.verifiedAt = statement.column<std::optional<Timestamp>>("verifiedAt");
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

void CloudBlobPartStore::guard(Connection& db, std::int64_t accountGeneration) {
  CloudGenerationFence::requireUnfenced(db);
  const std::int64_t stored = CloudSyncStore::readGeneration(db);
  if (stored != accountGeneration)
    throw CloudSyncStoreError::staleAccountGeneration(stored, accountGeneration);
}

void CloudBlobPartStore::storeRow(Connection& db, const CloudBlobPartRow& row) {
  db.execute("DELETE FROM ck_blob_part WHERE hash=? AND partBytes<>?", row.hash, row.partBytes);
  db.execute(
      "INSERT OR REPLACE INTO ck_blob_part(hash,part,parts,partBytes,totalBytes,partSha256,state,"
      "verifiedAt) VALUES(?,?,?,?,?,?,?,?)",
      row.hash, row.part, row.parts, row.partBytes, row.totalBytes, row.partSha256,
      CloudBlobPartRow::stateText(row.state), row.verifiedAt);
}

void CloudBlobPartStore::record(const CloudBlobPartRow& row, std::int64_t accountGeneration) const {
  database_.write([&](Connection& db) {
    guard(db, accountGeneration);
    storeRow(db, row);
  });
}

void CloudBlobPartStore::replace(std::string_view hash, const std::vector<CloudBlobPartRow>& rows,
                                 std::int64_t accountGeneration) const {
  database_.write([&](Connection& db) {
    guard(db, accountGeneration);
    db.execute("DELETE FROM ck_blob_part WHERE hash=?", std::string(hash));
    for (const auto& row : rows) storeRow(db, row);
  });
}

void CloudBlobPartStore::remove(std::string_view hash, std::int64_t accountGeneration) const {
  database_.write([&](Connection& db) {
    guard(db, accountGeneration);
    db.execute("DELETE FROM ck_blob_part WHERE hash=?", std::string(hash));
  });
}

}  // namespace kivo
