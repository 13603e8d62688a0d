/*
 * Turns the journal message of systemd-coredump into a crash record. The message is read once,
 * line by line: a thread header opens a stack, frame lines go to the open stack, and module lines
 * fill a map from file name to build UUID. Frames are joined to that map only after the whole text
 * has been read, so module lines may stand before or after the stacks. Lines that fit none of
 * these forms are skipped.
 */
#include "diagnostics/coredump_report.h"

#include <map>

namespace kivo {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string_view fileName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::uint64_t> hexNumber(std::string_view s) {
  // 18 characters are "0x" and 16 digits, the most that 64 bits hold, so the loop below cannot
  // overflow. A bare "0x" is refused.
  if (!s.starts_with("0x") || s.size() < 3 || s.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s.substr(2)) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// "0123…" (at least 32 hex digits) → "01234567-89AB-…"; empty otherwise.
std::string uuidOfBuildId(std::string_view id) {
  std::string hex;
  for (char c : id) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) break;
    hex += static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    // Longer ids are cut to their first 16 bytes, as the crash handler does, so both sources give
    // a module the same UUID. A 40-digit id loses its last 8 digits.
    if (hex.size() == 32) break;
  }
  if (hex.size() != 32) return {};
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// What one frame line gave; a part that was absent or unreadable stays empty, and the frame still
// counts.
struct RawFrame {
  std::optional<std::uint64_t> address;
  std::optional<std::string> module;
  std::optional<std::uint64_t> offset;
};

// "#k 0xADDR name (module + 0xOFF)"; the name is skipped, whatever it holds.
std::optional<RawFrame> frameLine(std::string_view line) {
  if (!line.starts_with('#')) return std::nullopt;
  std::size_t i = 1;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == 1) return std::nullopt;
  std::string_view rest = trimmed(line.substr(i));
  RawFrame frame;
  auto space = rest.find(' ');
  // Without a space, find returns npos and substr takes all of the rest, so a line with only an
  // address still makes a frame.
  frame.address = hexNumber(rest.substr(0, space));
  if (rest.ends_with(')')) {
    // The last parenthesis is taken because the function name may hold some itself: `#3 0x7f10
    // f(int) (libx.so + 0x2a)` gives module libx.so and offset 42.
    auto open = rest.rfind('(');
    if (open != std::string_view::npos && open > 0) {
      std::string_view inside = rest.substr(open + 1, rest.size() - open - 2);
      auto plus = inside.rfind(" + ");
      if (plus != std::string_view::npos) {
        std::string_view module = inside.substr(0, plus);
        // systemd writes "n/a" where it knows no module.
        if (module != "n/a") {
          frame.module = std::string(fileName(module));
          frame.offset = hexNumber(inside.substr(plus + 3));
        }
      }
    }
  }
  return frame;
}

}  // namespace

std::vector<DiagnosticsRecord::CallStack> CoredumpEntry::callStacks(
    std::string_view message) noexcept {
  std::vector<DiagnosticsRecord::CallStack> stacks;
  try {
    std::map<std::string, std::string> buildIds;  // module file name → UUID text
    std::vector<std::vector<RawFrame>> threads;
    bool inThread = false;
    // One allowance for all threads together. Once it is spent, later threads still get a stack,
    // but an empty one.
    std::size_t budget = DiagnosticsRecord::maxFrames;
    while (!message.empty()) {
      auto end = message.find('\n');
      std::string_view line = trimmed(message.substr(0, end));
      // The last line may have no line break; npos + 1 would wrap to 0, nothing would be removed
      // and the loop would not end.
      message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
      if (line.starts_with("Stack trace of thread ")) {
        // A header past the stack limit still closes the thread before it, otherwise the surplus
        // frames would be added to that one.
        inThread = threads.size() < DiagnosticsRecord::maxStacks;
        if (inThread) threads.emplace_back();
        continue;
      }
      if (line.starts_with("Module ")) {
        inThread = false;
        auto marker = line.find(" with build-id ");
        if (marker == std::string_view::npos || buildIds.size() >= 4096) continue;
        // 7 is the length of "Module " and 15 below that of " with build-id ". `Module libx.so
        // from pkg with build-id …` leaves `libx.so` once the " from " part is cut.
        std::string_view name = line.substr(7, marker - 7);
        if (auto from = name.find(" from "); from != std::string_view::npos)
          name = name.substr(0, from);
        std::string uuid = uuidOfBuildId(line.substr(marker + 15));
        // emplace keeps the first build id when two modules share a file name.
        if (!uuid.empty()) buildIds.emplace(std::string(fileName(trimmed(name))), uuid);
        continue;
      }
      if (!inThread || budget == 0) continue;
      if (auto frame = frameLine(line)) {
        threads.back().push_back(std::move(*frame));
        --budget;
      } else if (line.empty()) {
        inThread = false;
      }
    }
    for (std::size_t t = 0; t < threads.size(); ++t) {
      DiagnosticsRecord::CallStack stack;
      stack.attributed = t == 0;
      const auto& raw = threads[t];
      // The text lists the innermost frame first; records put callers first.
      for (auto it = raw.rbegin(); it != raw.rend(); ++it) {
        DiagnosticsRecord::Frame frame;
        // Depth counts from the outermost caller: of three frames, the one listed first in the
        // text ends up with depth 2.
        frame.depth = static_cast<std::int64_t>(stack.frames.size());
        frame.address = it->address;
        frame.offset = it->offset;
        frame.binaryName = it->module;
        if (it->module) {
          if (auto found = buildIds.find(*it->module); found != buildIds.end()) {
            frame.binaryUUID = found->second;
          }
        }
        stack.frames.push_back(std::move(frame));
      }
      stacks.push_back(std::move(stack));
    }
  } catch (...) {
    // The function is noexcept, so a failure such as lack of memory costs the stacks while the
    // record can still be made.
    return {};
  }
  return stacks;
}

DiagnosticsRecord CoredumpEntry::record(const DiagnosticsVersions& versions,
                                        Timestamp fallbackTime) const {
  Timestamp time = fallbackTime;
  if (timestampMicroseconds && *timestampMicroseconds < (1ull << 62)) {
    time = Timestamp(std::chrono::duration_cast<Timestamp::duration>(
        std::chrono::microseconds(*timestampMicroseconds)));
  }
  std::map<std::string, std::string> facts;
  if (signal) {
    // Same keys and wording as PendingCrash::record, so crashes from either source read alike.
    // Without a signal the facts stay empty.
    facts["signal"] = *signal;
    facts["terminationReason"] = "Namespace SIGNAL, Code " + *signal;
  }
  return DiagnosticsRecord(DiagnosticsRecord::Kind::crash, time, std::nullopt, time,
                           versions.appVersion, versions.appBuild, versions.osVersion,
                           std::move(facts), callStacks(message), false);
}

}  // namespace kivo
