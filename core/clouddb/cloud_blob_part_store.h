#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/app_database.h"
#include "db/connection.h"
#include "foundation/timestamp.h"

namespace kivo {

// What this device knows of one BlobPart record: a row of ck_blob_part.
struct CloudBlobPartRow {
  enum class State { uploaded, verified };
  static std::string_view stateText(State state) noexcept;
  // "verified" reads as verified, any other text as uploaded.
  static State stateOf(std::string_view text) noexcept;

  std::string hash;
  std::int64_t part = 0;
  std::int64_t parts = 0;
  std::int64_t partBytes = 0;
  std::int64_t totalBytes = 0;
  std::string partSha256;
  State state = State::uploaded;
  std::optional<Timestamp> verifiedAt;

  bool operator==(const CloudBlobPartRow&) const = default;
};

// How a blob is cut: ceil(totalBytes / partBytes) parts, all of partBytes but the last.
struct CloudBlobPlan {
  static constexpr std::int64_t maxParts = 8;
  static constexpr std::int64_t mebibyte = 1'048'576;

  std::int64_t totalBytes = 0;
  std::int64_t partBytes = 0;

  std::int64_t partCount() const noexcept { return (totalBytes + partBytes - 1) / partBytes; }
  std::int64_t offset(std::int64_t part) const noexcept { return part * partBytes; }
  std::int64_t length(std::int64_t part) const noexcept {
    return std::min(partBytes, totalBytes - part * partBytes);
  }
  // The part sizes an uploader falls back to, in order: this one and up to 3 MiB more, each
  // kept when it cuts the blob into at most 8 parts.
  static std::vector<CloudBlobPlan> candidates(const CloudBlobPlan& plan);

  bool operator==(const CloudBlobPlan&) const = default;
};

// The rows of ck_blob_part. Every change is one write that first refuses a fenced store
// (accountFenced) and an account generation other than the caller's (staleAccountGeneration),
// so nothing is recorded for an account that was fenced or replaced meanwhile.
class CloudBlobPartStore {
 public:
  explicit CloudBlobPartStore(AppDatabase database) : database_(std::move(database)) {}
  const AppDatabase& database() const noexcept { return database_; }

  // In part order; empty for a blob without rows.
  std::vector<CloudBlobPartRow> parts(std::string_view hash) const;
  void record(const CloudBlobPartRow& row, std::int64_t accountGeneration) const;
  // All rows of the blob become `rows` (none when empty).
  void replace(std::string_view hash, const std::vector<CloudBlobPartRow>& rows,
               std::int64_t accountGeneration) const;
  void remove(std::string_view hash, std::int64_t accountGeneration) const;

  // Stores one row inside the caller's write, dropping the blob's rows of any other part size
  // first, so a blob never holds parts of two cuttings.
  static void storeRow(Connection& db, const CloudBlobPartRow& row);
  static void guard(Connection& db, std::int64_t accountGeneration);

 private:
  AppDatabase database_;
};

}  // namespace kivo
