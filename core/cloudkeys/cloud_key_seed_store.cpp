#include "cloudkeys/cloud_key_seed_store.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "foundation/base64.h"
#include "sync/sync_payloads.h"
#include "syncwire/sync_wire.h"

namespace kivo {

using nlohmann::json;

namespace {

// 2001-01-01 00:00:00 UTC in seconds since 1970.
constexpr std::int64_t kReferenceDate = 978'307'200;
// Seconds from 1970 a Timestamp holds either way, with room for the rounding.
constexpr double kLatestSeconds = 9.2e9;

std::chrono::microseconds micros(Timestamp time) {
  return std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch());
}

}  // namespace

double PendingKeyCreation::secondsSince2001(Timestamp time) noexcept {
  const std::int64_t count = micros(time).count() - kReferenceDate * 1'000'000;
  return static_cast<double>(count) / 1e6;
}

Timestamp PendingKeyCreation::fromSecondsSince2001(double seconds) noexcept {
  const auto count = std::llround(seconds * 1e6) + kReferenceDate * 1'000'000;
  return Timestamp(
      std::chrono::duration_cast<Timestamp::duration>(std::chrono::microseconds(count)));
}

bool operator==(const PendingKeyCreation& a, const PendingKeyCreation& b) noexcept {
  const bool seeds = CloudKeyConstantTime::equal(a.seed, b.seed);
  return seeds && a.accountId == b.accountId && a.bundle == b.bundle && a.recovery == b.recovery &&
         micros(a.startedAt) == micros(b.startedAt) && a.bundleCreated == b.bundleCreated &&
         a.lostTo == b.lostTo;
}

json PendingKeyCreation::toJSON() const {
  json out = {{"accountId", accountId},
              {"seed", base64Encode(seed)},
              {"bundle", bundle.toJSON()},
              {"recovery", std::string(cloudRecoveryStateText(recovery))},
              {"startedAt", secondsSince2001(startedAt)},
              {"bundleCreated", bundleCreated}};
  if (lostTo) out["lostTo"] = *lostTo;
  return out;
}

PendingKeyCreation PendingKeyCreation::fromJSON(const json& value) {
  const SyncJSONObject o(value);
  PendingKeyCreation record;
  record.accountId = o.text("accountId");
  const std::optional<std::string> seed = base64Decode(o.text("seed"));
  if (!seed) throw SyncDecodingError("seed");
  record.seed = *seed;
  record.bundle = CloudKeyBundle::fromJSON(o.required("bundle"));
  const std::optional<CloudRecoveryState> recovery = cloudRecoveryState(o.text("recovery"));
  if (!recovery) throw SyncDecodingError("recovery");
  record.recovery = *recovery;
  const double startedAt = o.number("startedAt");
  // Only a time a Timestamp holds (about 1677 to 2262): beyond, its nanoseconds would overflow.
  if (!std::isfinite(startedAt) || std::abs(startedAt + kReferenceDate) > kLatestSeconds)
    throw SyncDecodingError("startedAt");
  record.startedAt = fromSecondsSince2001(startedAt);
  record.bundleCreated = o.boolean("bundleCreated");
  record.lostTo = o.optionalText("lostTo");
  return record;
}

std::string PendingKeyCreation::description() const {
  return "PendingKeyCreation(accountId: " + accountId +
         ", seed: <redacted>, rev: " + std::to_string(bundle.rev) +
         ", recovery: " + std::string(cloudRecoveryStateText(recovery)) +
         ", bundleCreated: " + (bundleCreated ? "true" : "false") +
         ", lostTo: " + lostTo.value_or("nil") + ")";
}

std::optional<std::int64_t> parseRevisionMark(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Parsed with its sign so that the smallest 64-bit value is in range.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace kivo
