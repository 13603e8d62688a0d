/*
 * Pins down what sanitizing removes or limits in a record, and what decoding accepts when the JSON
 * is read back. The tests mostly alter parts of one valid sample and compare the result with a
 * table of expected values. The last test flattens a nested call-stack tree into frame lists,
 * under the same limits of 64 stacks and 1,000 frames. Decoding a record is strict and throws,
 * whereas reading a call-stack tree is lenient and drops what it cannot use.
 */
#include "diagnostics/diagnostics_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kivo {
namespace {

using Frame = DiagnosticsRecord::Frame;
using CallStack = DiagnosticsRecord::CallStack;

// The sample has to pass sanitizing and encoding as it stands, so that a failing case points to
// the changed part. Its second period date is left empty to show how absent values are encoded.
DiagnosticsRecord sample() {
  DiagnosticsRecord record(
      DiagnosticsRecord::Kind::crash, *parseDiagnosticsDate("2025-03-14T08:15:02Z"),
      parseDiagnosticsDate("2025-03-13T00:00:00Z"), std::nullopt, "1.4", "212",
      "Linux 6.1.0 (bookworm)", {{"signal", "11"}},
      {CallStack{true, {Frame{0, "kivonotes", std::nullopt, 4096, 93000, 1}}}}, false);
  return record;
}

TEST(DiagnosticsRecord, TextFieldsKeepOnlyWhatMatchesTheirPattern) {
  struct Case {
    std::string appVersion, osVersion;
    std::string wantVersion, wantOS;
  };
  // The pairs sit on either side of the limits: 32 characters pass as an app version and 33 do
  // not, and a build in parentheses may have 12 characters but not 13. A macOS version with four
  // numbers passes, while a Linux one with five is refused. A space or slash in the app version
  // also turns it into "unknown".
  const std::vector<Case> cases = {
      {"1.4", "Linux 6.1.0 (bookworm)", "1.4", "Linux 6.1.0 (bookworm)"},
      {"", "macOS 15.3.1.2 (24D70abcdefg)", "unknown", "macOS 15.3.1.2 (24D70abcdefg)"},
      {std::string(33, '1'), "macOS 15.3 (24D70abcdefgh)", "unknown", "unknown"},
      {"1 4", "15.3 (24D70)", "unknown", "unknown"},
      {"1/4", "Debian Linux 12", "unknown", "Debian Linux 12"},
      {std::string(32, 'a'), "Linux 6.1.0.1.2", std::string(32, 'a'), "unknown"},
  };
  for (const auto& c : cases) {
    DiagnosticsRecord record = sample();
    record.appVersion = c.appVersion;
    record.osVersion = c.osVersion;
    DiagnosticsRecord clean = record.sanitized();
    EXPECT_EQ(clean.appVersion, c.wantVersion) << c.appVersion;
    EXPECT_EQ(clean.osVersion, c.wantOS) << c.osVersion;
  }
  DiagnosticsRecord record = sample();
  // The build is optional, so a bad value is removed instead of becoming "unknown", and its key
  // then disappears from the JSON.
  record.appBuild = "21 2";
  EXPECT_EQ(record.sanitized().appBuild, std::nullopt);
  record.appBuild.reset();
  EXPECT_EQ(record.sanitized().encoded().find("appBuild"), std::string::npos);
}

TEST(DiagnosticsRecord, FactsKeepOnlyAllowedKeysWithValidValues) {
  struct Case {
    std::string key, value;
    std::optional<std::string> kept;
  };
  // Values are checked by key: "11" is valid for signal but cannot get noteTitle through. A
  // termination reason is cut after its code, so free text behind it, such as "my note", is never
  // stored. Reasons that do not begin with the expected form are dropped whole.
  const std::vector<Case> cases = {
      {"signal", "11", "11"},
      {"signal", "SIGSEGV", std::nullopt},
      {"hangSeconds", "2.500", "2.500"},
      {"hangSeconds", "2.5000001", std::nullopt},
      {"bytesWritten", std::string(21, '9'), std::nullopt},
      {"exceptionCode", "-12", "-12"},
      {"noteTitle", "11", std::nullopt},
      {"terminationReason", "Namespace SIGNAL, Code 11 Segmentation fault: my note",
       "Namespace SIGNAL, Code 11"},
      {"terminationReason", "Namespace SIGNAL, Code 0x8badf00d",
       "Namespace SIGNAL, Code 0x8badf00d"},
      {"terminationReason", "Signal 11", std::nullopt},
      {"exceptionName", std::string(81, 'a'), std::nullopt},
      {"exceptionName", std::string(80, 'a'), std::string(80, 'a')},
      {"exceptionName", "9Error", std::nullopt},
      {"exceptionClass", "std.runtime_error", "std.runtime_error"},
  };
  for (const auto& c : cases) {
    DiagnosticsRecord record = sample();
    record.facts = {{c.key, c.value}};
    auto clean = record.sanitized();
    auto it = clean.facts.find(c.key);
    if (c.kept) {
      ASSERT_NE(it, clean.facts.end()) << c.key << " " << c.value;
      EXPECT_EQ(it->second, *c.kept);
    } else {
      // The record held just this one fact, so an empty map proves that the key went along with
      // the value.
      EXPECT_TRUE(clean.facts.empty()) << c.key << " " << c.value;
    }
  }
}

TEST(DiagnosticsRecord, StacksAndFramesStayWithinTheirLimits) {
  DiagnosticsRecord record = sample();
  record.stacks.assign(70, CallStack{});
  EXPECT_EQ(record.sanitized().stacks.size(), 64u);

  // The 1,000 frames are shared by all stacks in order: the first takes its 600, the second gets
  // the remaining 400 and the third none. The third stack still stays in the list and keeps its
  // attributed flag.
  record.stacks.assign(3, CallStack{false, std::vector<Frame>(600)});
  record.stacks[2].attributed = true;
  auto clean = record.sanitized();
  ASSERT_EQ(clean.stacks.size(), 3u);
  EXPECT_EQ(clean.stacks[0].frames.size(), 600u);
  EXPECT_EQ(clean.stacks[1].frames.size(), 400u);
  EXPECT_EQ(clean.stacks[2].frames.size(), 0u);
  EXPECT_TRUE(clean.stacks[2].attributed);

  // Numbers out of range are clamped: depth -3 becomes 0, depth 20000 becomes 10000 and -5 samples
  // become 0. Text that does not fit is removed: the name with four spaces, the name with a slash
  // and the malformed UUID. A frame stays even when several of its fields go.
  record.stacks = {
      CallStack{false,
                {Frame{-3, "a b c d e", "0a1b2c3d-4e5f-6789-abcd-ef0123456789", 1, 2, -5},
                 Frame{20000, "lib/x.so", "not-a-uuid", std::nullopt, std::nullopt, std::nullopt},
                 Frame{5, "libc.so.6", std::nullopt, std::nullopt, std::nullopt, 7}}}};
  clean = record.sanitized();
  const auto& frames = clean.stacks[0].frames;
  EXPECT_EQ(frames[0].depth, 0);
  EXPECT_EQ(frames[0].binaryName, std::nullopt);
  EXPECT_EQ(frames[0].binaryUUID, "0A1B2C3D-4E5F-6789-ABCD-EF0123456789");
  EXPECT_EQ(frames[0].samples, 0);
  EXPECT_EQ(frames[0].offset, 1u);
  EXPECT_EQ(frames[1].depth, 10000);
  EXPECT_EQ(frames[1].binaryName, std::nullopt);
  EXPECT_EQ(frames[1].binaryUUID, std::nullopt);
  EXPECT_EQ(frames[1].samples, std::nullopt);
  EXPECT_EQ(frames[2].binaryName, "libc.so.6");
  // Sanitizing twice must change nothing, so a stored record can pass through it again without
  // loss.
  EXPECT_EQ(clean.sanitized(), clean);
}

TEST(DiagnosticsRecord, JsonRoundTripsWithSortedKeysAndStrictDecoding) {
  DiagnosticsRecord record = sample();
  std::string text = record.encoded();
  EXPECT_EQ(DiagnosticsRecord::decode(text), record);
  // Keys are sorted, which keeps the text the same for equal records. Absent optional values are
  // left out and not written as null.
  EXPECT_LT(text.find("\"appBuild\""), text.find("\"appVersion\""));
  EXPECT_LT(text.find("\"stacks\""), text.find("\"truncated\""));
  EXPECT_NE(text.find("\"receivedAt\": \"2025-03-14T08:15:02Z\""), std::string::npos);
  EXPECT_EQ(text.find("periodEnd"), std::string::npos);
  EXPECT_EQ(text.find("null"), std::string::npos);

  // Parses the text anew for every change, so one edit never carries over into the next case.
  auto edited = [&](auto change) {
    auto object = nlohmann::json::parse(text);
    change(object);
    return object.dump();
  };
  // Each entry breaks one rule: a required key is gone, a kind is unknown, a date has the wrong
  // form, a number stands where text belongs, a depth is fractional or an offset negative. The
  // last two are no JSON object at all.
  const std::vector<std::string> broken = {
      edited([](auto& o) { o.erase("truncated"); }),
      edited([](auto& o) { o["kind"] = "panic"; }),
      edited([](auto& o) { o["receivedAt"] = "2025-03-14 08:15:02"; }),
      edited([](auto& o) { o["facts"]["signal"] = 11; }),
      edited([](auto& o) { o["stacks"][0]["frames"][0]["depth"] = 1.5; }),
      edited([](auto& o) { o["stacks"][0]["frames"][0]["offset"] = -1; }),
      "[]",
      "{",
  };
  for (const auto& bad : broken) {
    EXPECT_THROW(DiagnosticsRecord::decode(bad), DiagnosticsDecodeError) << bad;
  }
  // Null counts as absent for an optional field, and unknown keys are ignored.
  auto withNullBuild = DiagnosticsRecord::decode(edited([](auto& o) {
    o["appBuild"] = nullptr;
    o["extra"] = {{"ignored", true}};
  }));
  EXPECT_EQ(withNullBuild.appBuild, std::nullopt);
}

TEST(DiagnosticsRecord, CallStackTreeIsFlattenedDepthFirstWithinTheBudget) {
  auto frame = [](int name, nlohmann::json subFrames = nlohmann::json::array()) {
    return nlohmann::json{{"binaryName", std::to_string(name)},
                          {"offsetIntoBinaryTextSegment", name},
                          {"subFrames", subFrames}};
  };
  // Frame 1 holds 2 and 4, frame 2 holds 3, and 5 is a second root. Depth is the level of nesting,
  // so the walk gives depths 0, 1, 2, 1, 0. The second thread has no threadAttributed key and
  // counts as not attributed.
  nlohmann::json tree = {
      {"callStacks",
       {{{"threadAttributed", true},
         {"callStackRootFrames", {frame(1, {frame(2, {frame(3)}), frame(4)}), frame(5)}}},
        {{"callStackRootFrames", nlohmann::json::array()}}}}};
  auto stacks = DiagnosticsRecord::callStacks(tree.dump());
  ASSERT_EQ(stacks.size(), 2u);
  EXPECT_TRUE(stacks[0].attributed);
  EXPECT_FALSE(stacks[1].attributed);
  std::vector<std::pair<std::string, std::int64_t>> walked;
  for (const auto& f : stacks[0].frames) walked.emplace_back(*f.binaryName, f.depth);
  EXPECT_EQ(walked, (std::vector<std::pair<std::string, std::int64_t>>{
                        {"1", 0}, {"2", 1}, {"3", 2}, {"4", 1}, {"5", 0}}));

  // A chain 1,200 deep and 99 more threads: 64 stacks, 1,000 frames, later stacks empty.
  std::string big = R"({"callStacks": [{"callStackRootFrames": [)";
  // Each round opens one frame inside the previous one, and the next loop closes them all, so the
  // depth is 1,200 with a single frame on each level.
  for (int i = 0; i < 1200; ++i) big += R"({"binaryName": "x", "subFrames": [)";
  for (int i = 0; i < 1200; ++i) big += "]}";
  big += "]}";
  for (int i = 0; i < 99; ++i)
    big += R"(, {"threadAttributed": true, "callStackRootFrames": [{}]})";
  big += "]}";
  stacks = DiagnosticsRecord::callStacks(big);
  ASSERT_EQ(stacks.size(), 64u);
  EXPECT_EQ(stacks[0].frames.size(), 1000u);
  EXPECT_TRUE(stacks[1].frames.empty());
  EXPECT_TRUE(stacks[1].attributed);

  // A name that is a number and a negative offset are both ignored, but the frame stays, equal to
  // a default one. The strict decoder above would throw on such an offset.
  nlohmann::json odd = {
      {"callStacks",
       {{{"callStackRootFrames", {{{"binaryName", 7}, {"offsetIntoBinaryTextSegment", -1}}}}}}}};
  stacks = DiagnosticsRecord::callStacks(odd.dump());
  ASSERT_EQ(stacks.at(0).frames.size(), 1u);
  EXPECT_EQ(stacks[0].frames[0], Frame{});

  // Malformed input gives an empty list and no exception. The 100,000 open brackets check that
  // deep nesting cannot exhaust the stack while parsing.
  for (const std::string& bad :
       std::vector<std::string>{"", "[1]", R"({"callStacks": {}})", R"({"callStacks": [1]})",
                                "{\"a\":", std::string(100000, '[')}) {
    EXPECT_TRUE(DiagnosticsRecord::callStacks(bad).empty()) << bad.substr(0, 20);
  }
}

}  // namespace
}  // namespace kivo
