#include "cloudpublish/cloud_outcome_resolver.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace kivo {

CloudAmbiguousDecision CloudOutcomeResolver::decide(const CloudInflight& inflight,
                                                    const std::optional<CloudBasePair>& base,
                                                    const std::optional<CloudEntityHeader>& header,
                                                    const std::optional<std::string>& systemFields,
                                                    bool conflictReported) {
  using Kind = CloudAmbiguousDecision::Kind;
  if (!header)
    return CloudAmbiguousDecision::of(inflight.baseSystemFields ? Kind::pauseEntity
                                                                : Kind::resendSameSnapshot);
  if (header->sid == inflight.attemptId) {
    // A base at the largest version has no successor: no record can be this save's.
    const bool successor = inflight.baseVer < std::numeric_limits<std::int64_t>::max() &&
                           header->ver == inflight.baseVer + 1;
    if (systemFields && header->inc == inflight.inc && successor)
      return CloudAmbiguousDecision::saveLanded(*systemFields);
    return CloudAmbiguousDecision::of(Kind::mergeConservatively);
  }
  if (listsID(header->sids, inflight.attemptId))
    return CloudAmbiguousDecision::of(Kind::landedThenOverwritten);
  if (conflictReported || !inflight.baseSystemFields)
    return CloudAmbiguousDecision::of(Kind::mergeConservatively);
  if (systemFields && *systemFields == *inflight.baseSystemFields)
    return CloudAmbiguousDecision::of(Kind::resendSameSnapshot);
  if (base && base->inc == header->inc && header->ver == base->ver &&
      base->ver == inflight.baseVer && !base->sids.empty() && base->sids.front() == header->sid)
    return CloudAmbiguousDecision::of(Kind::resendSameSnapshot);
  return CloudAmbiguousDecision::of(Kind::mergeConservatively);
}

std::optional<std::string> CloudOutcomeResolver::mergeBase(const CloudInflight& inflight,
                                                           const CloudRemoteVersion& remote) {
  if (remote.sid != inflight.attemptId && listsID(remote.sids, inflight.attemptId))
    return inflight.sealed;
  return inflight.baseAncestor;
}

}  // namespace kivo
