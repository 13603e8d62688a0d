#include "cloudpublish/cloud_outcome_resolver.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace kivo {
namespace {

using Kind = CloudAmbiguousDecision::Kind;

// A send of attempt "a" based on version 3 of incarnation "i", whose base this device recorded
// as written by "s3".
CloudInflight basedSend() {
  CloudInflight send;
  send.entity = {"note", "n"};
  send.attemptId = "a";
  send.inc = "i";
  send.baseVer = 3;
  send.baseSystemFields = "sys-3";
  send.baseAncestor = "ancestor-3";
  send.sealed = "sealed-a";
  send.sids = {"a", "s3"};
  return send;
}

CloudBasePair basePair() { return {{"note", "n"}, "sys-3", "ancestor-3", 3, "i", {}, {"s3"}}; }

CloudEntityHeader header(std::string sid, std::int64_t ver, std::vector<std::string> sids,
                         std::string inc = "i") {
  CloudEntityHeader h;
  h.entityId = "n";
  h.inc = std::move(inc);
  h.ver = ver;
  h.sid = std::move(sid);
  h.sids = std::move(sids);
  return h;
}

TEST(CloudOutcomeResolver, DecidesFromWhatWasSentWhatTheCloudHoldsAndTheKnownBase) {
  CloudInflight fresh = basedSend();
  fresh.baseSystemFields.reset();
  fresh.baseAncestor.reset();
  fresh.baseVer = 0;
  CloudInflight atTheTop = basedSend();
  atTheTop.baseVer = std::numeric_limits<std::int64_t>::max();
  CloudBasePair emptyChain = basePair();
  emptyChain.sids.clear();
  CloudBasePair olderBase = basePair();
  olderBase.ver = 2;

  struct Case {
    const char* name;
    CloudInflight send;
    std::optional<CloudBasePair> base;
    std::optional<CloudEntityHeader> header;
    std::optional<std::string> systemFields;
    bool conflict;
    CloudAmbiguousDecision expected;
  };
  const auto of = CloudAmbiguousDecision::of;
  const Case cases[] = {
      {"absent, never in the cloud", fresh, std::nullopt, std::nullopt, std::nullopt, false,
       of(Kind::resendSameSnapshot)},
      {"absent, was in the cloud", basedSend(), basePair(), std::nullopt, std::nullopt, true,
       of(Kind::pauseEntity)},
      {"exactly this save", basedSend(), basePair(), header("a", 4, {"a", "s3"}), "sys-4", false,
       CloudAmbiguousDecision::saveLanded("sys-4")},
      {"this save, reported as a conflict", basedSend(), basePair(), header("a", 4, {"a"}), "sys-4",
       true, CloudAmbiguousDecision::saveLanded("sys-4")},
      {"this sid at another version", basedSend(), basePair(), header("a", 5, {"a"}), "sys-5",
       false, of(Kind::mergeConservatively)},
      {"this sid in another incarnation", basedSend(), basePair(), header("a", 4, {"a"}, "j"),
       "sys-4", false, of(Kind::mergeConservatively)},
      {"this sid without system fields", basedSend(), basePair(), header("a", 4, {"a"}),
       std::nullopt, false, of(Kind::mergeConservatively)},
      {"no successor of the largest version", atTheTop, basePair(),
       header("a", std::numeric_limits<std::int64_t>::min(), {"a"}), "sys", false,
       of(Kind::mergeConservatively)},
      {"landed, then overwritten", basedSend(), basePair(), header("b", 5, {"b", "a"}), "sys-5",
       true, of(Kind::landedThenOverwritten)},
      {"conflict on a record that still is the base", basedSend(), basePair(),
       header("s3", 3, {"s3"}), "sys-3", true, of(Kind::mergeConservatively)},
      {"another device created it first", fresh, std::nullopt, header("b", 1, {"b"}), "sys-b",
       false, of(Kind::mergeConservatively)},
      {"the base's system fields", basedSend(), std::nullopt, header("x", 9, {"x"}), "sys-3", false,
       of(Kind::resendSameSnapshot)},
      {"the known base by number and writer", basedSend(), basePair(), header("s3", 3, {"s3"}),
       "sys-3-refetched", false, of(Kind::resendSameSnapshot)},
      {"a base with an empty chain", basedSend(), emptyChain, header("s3", 3, {"s3"}),
       "sys-3-refetched", false, of(Kind::mergeConservatively)},
      {"a base this send was not made on", basedSend(), olderBase, header("s3", 2, {"s3"}), "sys-2",
       false, of(Kind::mergeConservatively)},
      {"someone else's newer version", basedSend(), basePair(), header("b", 4, {"b", "s3"}),
       "sys-b", false, of(Kind::mergeConservatively)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CloudOutcomeResolver::decide(c.send, c.base, c.header, c.systemFields, c.conflict),
              c.expected);
  }
}

TEST(CloudOutcomeResolver, MergesAgainstTheSentSnapshotOnlyWhenTheRemoteWasBuiltOnIt) {
  CloudRemoteVersion remote;
  remote.sid = "a";
  remote.sids = {"a", "s3"};
  EXPECT_EQ(CloudOutcomeResolver::mergeBase(basedSend(), remote), "ancestor-3");
  remote.sid = "b";
  remote.sids = {"b", "a"};
  EXPECT_EQ(CloudOutcomeResolver::mergeBase(basedSend(), remote), "sealed-a");
  remote.sids = {"b", "s3"};
  EXPECT_EQ(CloudOutcomeResolver::mergeBase(basedSend(), remote), "ancestor-3");
  CloudInflight fresh = basedSend();
  fresh.baseAncestor.reset();
  EXPECT_EQ(CloudOutcomeResolver::mergeBase(fresh, remote), std::nullopt);
}

}  // namespace
}  // namespace kivo
