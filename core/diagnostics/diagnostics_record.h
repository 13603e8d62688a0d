#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/error.h"
#include "foundation/timestamp.h"

namespace kivo {

// A stored report file that is not a record.
class DiagnosticsDecodeError : public Error {
 public:
  explicit DiagnosticsDecodeError(const std::string& reason)
      : Error("The diagnostic report could not be read: " + reason + ".") {}
};

// One diagnostic report, reduced to a fixed, small set of values that hold no note text.
struct DiagnosticsRecord {
  enum class Kind { crash, hang, cpuException, diskWriteException, other };

  struct Frame {
    std::int64_t depth = 0;
    std::optional<std::string> binaryName;
    std::optional<std::string> binaryUUID;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> address;
    std::optional<std::int64_t> samples;
    bool operator==(const Frame&) const = default;
  };

  struct CallStack {
    bool attributed = false;
    std::vector<Frame> frames;
    bool operator==(const CallStack&) const = default;
  };

  static constexpr std::int64_t currentSchemaVersion = 1;
  static constexpr std::size_t maxStacks = 64;
  static constexpr std::size_t maxFrames = 1000;
  static constexpr std::int64_t maxFrameDepth = 10000;

  std::int64_t schemaVersion = currentSchemaVersion;
  Kind kind = Kind::other;
  Timestamp receivedAt;
  std::optional<Timestamp> periodStart;
  std::optional<Timestamp> periodEnd;
  std::string appVersion;
  std::optional<std::string> appBuild;
  std::string osVersion;
  std::map<std::string, std::string> facts;
  std::vector<CallStack> stacks;
  bool truncated = false;

  DiagnosticsRecord() = default;
  DiagnosticsRecord(Kind kind, Timestamp receivedAt, std::optional<Timestamp> periodStart,
                    std::optional<Timestamp> periodEnd, std::string appVersion,
                    std::optional<std::string> appBuild, std::string osVersion,
                    std::map<std::string, std::string> facts, std::vector<CallStack> stacks,
                    bool truncated);
  bool operator==(const DiagnosticsRecord&) const = default;

  static const std::unordered_set<std::string>& allowedFactKeys();
  static std::optional<std::string> sanitizedFactValue(std::string_view value,
                                                       std::string_view key);
  DiagnosticsRecord sanitized() const;

  // The call-stack tree JSON (threads of nested frames) flattened depth first within the stack
  // and frame limits; unreadable input gives no stacks.
  static std::vector<CallStack> callStacks(std::string_view json) noexcept;

  // Strict JSON with sorted keys, two-space indentation and whole-second UTC dates.
  std::string encoded() const;
  // Throws DiagnosticsDecodeError for anything that is not a whole record.
  static DiagnosticsRecord decode(std::string_view json);

  static std::string_view kindText(Kind kind) noexcept;
  static std::optional<Kind> kindFromText(std::string_view text) noexcept;
};

// "2025-03-14T08:15:02Z"; fractions of a second are dropped.
std::string diagnosticsDateText(Timestamp t);
std::optional<Timestamp> parseDiagnosticsDate(std::string_view text);

// The frame and stack limits applied to stacks as a reader makes them (one budget for all).
void limitCallStacks(std::vector<DiagnosticsRecord::CallStack>& stacks);

}  // namespace kivo
