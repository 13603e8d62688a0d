#pragma once

#include <optional>
#include <string>

#include "clouddb/cloud_record_codec.h"
#include "clouddb/cloud_sync_rows.h"

namespace kivo {

// What became of a save whose outcome was lost, or that the server answered with its own record.
struct CloudAmbiguousDecision {
  enum class Kind {
    // The fetched record is exactly this save; its system fields become the new base.
    saveLanded,
    // The save did not land and nothing else changed the record: send the same snapshot again.
    resendSameSnapshot,
    // The record is gone although this device had saved the entity before.
    pauseEntity,
    // The save landed and another save replaced it since.
    landedThenOverwritten,
    // Anything else: merge the local and the remote version, assuming nothing about the save.
    mergeConservatively
  };
  Kind kind = Kind::mergeConservatively;
  // `saveLanded` only.
  std::string systemFields;

  static CloudAmbiguousDecision saveLanded(std::string systemFields) {
    return {Kind::saveLanded, std::move(systemFields)};
  }
  static CloudAmbiguousDecision of(Kind kind) { return {kind, {}}; }
  bool operator==(const CloudAmbiguousDecision&) const = default;
};

// Pure comparisons of what this device sent, what the cloud holds now and the version it last
// knew as current there.
struct CloudOutcomeResolver {
  CloudOutcomeResolver() = delete;

  // `header` and `systemFields` are those of the record the cloud holds now (none when it has
  // none); `conflictReported` when the server returned it with this save's conflict.
  static CloudAmbiguousDecision decide(const CloudInflight& inflight,
                                       const std::optional<CloudBasePair>& base,
                                       const std::optional<CloudEntityHeader>& header,
                                       const std::optional<std::string>& systemFields,
                                       bool conflictReported);

  // The sealed payload to merge a remote version against while this send is in flight.
  static std::optional<std::string> mergeBase(const CloudInflight& inflight,
                                              const CloudRemoteVersion& remote);
};

}  // namespace kivo
