/*
 * Carries diagnostic reports between three forms: call-stack tree JSON, the record in memory, and
 * the JSON text that is stored. Reading the tree is lenient, so a field that does not fit is left
 * empty, while decoding a stored record is strict and throws on the first mismatch. Sanitizing is
 * a separate step that checks text against fixed patterns and cuts stacks to size; neither
 * encoding nor decoding runs it, so callers must ask for it. The scanners and typed readers at the
 * top serve these steps and keep no state between calls.
 */
#include "diagnostics/diagnostics_record.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>

#include "foundation/ascii.h"
#include "foundation/uuid_text.h"

namespace kivo {
namespace {

using nlohmann::json;

bool isAsciiAlnum(char c) { return isAsciiLetter(c) || isAsciiDigit(c); }
bool isHexDigit(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The patterns are matched by hand: outside text may be long, and these scanners never
// backtrack. Each advances `i` over what it takes and returns how many characters that was.
template <typename Pred>
std::size_t takeWhile(std::string_view s, std::size_t& i, std::size_t most, Pred pred) {
  std::size_t n = 0;
  while (i < s.size() && n < most && pred(s[i])) ++i, ++n;
  return n;
}

// ^[A-Za-z0-9._+-]{1,32}$
bool isVersionText(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAsciiAlnum(c) || c == '.' || c == '_' || c == '+' || c == '-';
  });
}

// ^[A-Za-z]{2,12}( [A-Za-z]{2,12})? [0-9]+(\.[0-9]+){0,3}( \([0-9A-Za-z]{1,12}\))?$
bool isOSVersionText(std::string_view s) {
  // "Linux 6.1.0 (bookworm)" runs like this: a word of 5, a space, no second word because '6' is a
  // digit, then 6, .1 and .0, then " (", 8 characters and the closing bracket at the very end.
  std::size_t i = 0;
  // Asking for one more than the limit of 12 makes a longer word count as 13 and fail here. The
  // same trick is used for the other bounded runs that must end where the pattern says.
  std::size_t word = takeWhile(s, i, 13, isAsciiLetter);
  if (word < 2 || word > 12) return false;
  if (i >= s.size() || s[i] != ' ') return false;
  ++i;
  if (i < s.size() && isAsciiLetter(s[i])) {
    word = takeWhile(s, i, 13, isAsciiLetter);
    if (word < 2 || word > 12 || i >= s.size() || s[i] != ' ') return false;
    ++i;
  }
  if (takeWhile(s, i, s.size(), isAsciiDigit) == 0) return false;
  // At most three dotted parts are taken. In "1.2.3.4.5" after the name, the fourth dot is left
  // over and fails the " (" test below.
  for (int part = 0; part < 3 && i < s.size() && s[i] == '.'; ++part) {
    ++i;
    if (takeWhile(s, i, s.size(), isAsciiDigit) == 0) return false;
  }
  if (i == s.size()) return true;
  if (s.substr(i, 2) != " (") return false;
  i += 2;
  std::size_t build = takeWhile(s, i, 13, isAsciiAlnum);
  if (build < 1 || build > 12) return false;
  // The length test comes first, so s[i] is read only when exactly one character is left.
  return i + 1 == s.size() && s[i] == ')';
}

bool isBinaryNameChar(char c) {
  return isAsciiAlnum(c) || c == '.' || c == '_' || c == '+' || c == '(' || c == ')' || c == '-';
}

// ^[A-Za-z0-9._+()-]+( [A-Za-z0-9._+()-]+){0,3}$
bool isBinaryNameText(std::string_view s) {
  std::size_t i = 0;
  // Each round after the first needs one space and then a word, so a trailing space, a double
  // space or a fifth word is refused.
  for (int word = 0; word < 4; ++word) {
    if (word > 0) {
      if (i >= s.size() || s[i] != ' ') return false;
      ++i;
    }
    if (takeWhile(s, i, s.size(), isBinaryNameChar) == 0) return false;
    if (i == s.size()) return true;
  }
  return false;
}

// ^-?[0-9]{1,20}(\.[0-9]{1,6})?$
bool isNumericFact(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  // "-12.5" counts 2 whole digits and 1 fraction digit and passes; "12." has no fraction digit and
  // fails, as does a lone "-".
  std::size_t whole = takeWhile(s, i, 21, isAsciiDigit);
  if (whole < 1 || whole > 20) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  ++i;
  std::size_t fraction = takeWhile(s, i, 7, isAsciiDigit);
  return fraction >= 1 && fraction <= 6 && i == s.size();
}

// ^[A-Za-z_][A-Za-z0-9_.-]{0,79}$
bool isIdentifierFact(std::string_view s) {
  if (s.empty() || s.size() > 80) return false;
  if (!isAsciiLetter(s[0]) && s[0] != '_') return false;
  // Skipping the first character relies on the empty check above.
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return isAsciiAlnum(c) || c == '_' || c == '.' || c == '-'; });
}

// ^Namespace [A-Za-z_]{1,32}, Code (0x[0-9A-Fa-f]{1,16}|[0-9]{1,10}), anchored at the start
// only: the length of the matched prefix, or nothing.
std::optional<std::size_t> terminationReasonPrefix(std::string_view s) {
  constexpr std::string_view head = "Namespace ";
  if (!s.starts_with(head)) return std::nullopt;
  // "Namespace SIGNAL, Code 11 Segmentation fault" gives 10 + 6 + 7 + 2 = 25, which covers
  // "Namespace SIGNAL, Code 11" and leaves the free text out.
  std::size_t i = head.size();
  std::size_t name = takeWhile(s, i, 33, [](char c) { return isAsciiLetter(c) || c == '_'; });
  if (name < 1 || name > 32) return std::nullopt;
  constexpr std::string_view code = ", Code ";
  if (s.substr(i, code.size()) != code) return std::nullopt;
  i += code.size();
  if (s.substr(i, 2) == "0x") {
    // The hex scan moves a copy of the position. If no hex digit follows "0x", the decimal scan
    // below still starts at the 0 and matches that single digit.
    std::size_t j = i + 2;
    if (takeWhile(s, j, 16, isHexDigit) >= 1) return j;
  }
  if (takeWhile(s, i, 10, isAsciiDigit) >= 1) return i;
  return std::nullopt;
}

// These two lists feed both the set of allowed keys and the choice of pattern, so a new fact
// belongs in just one of them.
constexpr std::string_view kNumericKeys[] = {"signal",      "exceptionType", "exceptionCode",
                                             "hangSeconds", "cpuSeconds",    "sampledSeconds",
                                             "bytesWritten"};
constexpr std::string_view kIdentifierKeys[] = {"terminationCategory", "exceptionClass",
                                                "exceptionName"};

bool contains(const auto& keys, std::string_view key) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

std::string upper(std::string text) {
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// An empty optional leaves its key out instead of writing null; decodeFrame reads both as absent.
json frameJson(const DiagnosticsRecord::Frame& frame) {
  json out = json::object();
  out["depth"] = frame.depth;
  if (frame.binaryName) out["binaryName"] = *frame.binaryName;
  if (frame.binaryUUID) out["binaryUUID"] = *frame.binaryUUID;
  if (frame.offset) out["offset"] = *frame.offset;
  if (frame.address) out["address"] = *frame.address;
  if (frame.samples) out["samples"] = *frame.samples;
  return out;
}

// Being noreturn lets value readers end in a call to this without a return statement after it.
[[noreturn]] void fail(const std::string& reason) { throw DiagnosticsDecodeError(reason); }

// The result refers into the given object and must not outlive it. A null counts as present here
// and is refused by the typed reader that follows.
const json& required(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) fail(std::string("\"") + key + "\" is missing");
  return *it;
}

// Absent and null are the same for optional fields.
const json* optional(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string stringValue(const json& value, const char* key) {
  if (!value.is_string()) fail(std::string("\"") + key + "\" is not a string");
  return value.get<std::string>();
}

std::int64_t signedValue(const json& value, const char* key) {
  // This test has to come before the conversion: the parser keeps non-negative integers as
  // unsigned, and one above INT64_MAX would turn negative in get. The integer test below accepts
  // unsigned values too.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) {
    fail(std::string("\"") + key + "\" is out of range");
  }
  if (!value.is_number_integer()) fail(std::string("\"") + key + "\" is not an integer");
  return value.get<std::int64_t>();
}

std::uint64_t unsignedValue(const json& value, const char* key) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A minus sign makes the parser store a signed integer, so -1 ends in the failure below. Numbers
  // with a fraction fail as well.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  fail(std::string("\"") + key + "\" is not an unsigned integer");
}

bool boolValue(const json& value, const char* key) {
  if (!value.is_boolean()) fail(std::string("\"") + key + "\" is not a boolean");
  return value.get<bool>();
}

Timestamp dateValue(const json& value, const char* key) {
  auto date = parseDiagnosticsDate(stringValue(value, key));
  if (!date) fail(std::string("\"") + key + "\" is not a date");
  return *date;
}

// Only depth is required. Types are checked but ranges are not; sanitized() clamps depth and
// negative sample counts.
DiagnosticsRecord::Frame decodeFrame(const json& object) {
  if (!object.is_object()) fail("a frame is not an object");
  DiagnosticsRecord::Frame frame;
  frame.depth = signedValue(required(object, "depth"), "depth");
  if (auto* v = optional(object, "binaryName")) frame.binaryName = stringValue(*v, "binaryName");
  if (auto* v = optional(object, "binaryUUID")) frame.binaryUUID = stringValue(*v, "binaryUUID");
  if (auto* v = optional(object, "offset")) frame.offset = unsignedValue(*v, "offset");
  if (auto* v = optional(object, "address")) frame.address = unsignedValue(*v, "address");
  if (auto* v = optional(object, "samples")) frame.samples = signedValue(*v, "samples");
  return frame;
}

// One frame of the tree JSON, with its sub-frames still to walk.
struct TreeEntry {
  // Borrowed from the parsed tree, which must stay alive and unchanged while entries are in use.
  const json* frame;
  std::int64_t depth;
};

// Lenient counterpart of unsignedValue: a missing, negative, oversized or non-numeric value gives
// nothing instead of an exception. Fractions are cut, so 12.7 becomes 12.
std::optional<std::uint64_t> nonNegative(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > INT64_MAX) return std::nullopt;
    return value;
  }
  if (it->is_number_integer()) {
    auto value = it->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
  }
  double value = it->get<double>();
  // The bound sits just under 2^63, which keeps the cast defined. Written as a negated range, the
  // test also turns away NaN.
  if (!(value >= 0 && value < 9.2e18)) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// Same rules as nonNegative, except that negative numbers are kept.
std::optional<std::int64_t> signedNumber(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > INT64_MAX) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  double value = it->get<double>();
  if (!(value > -9.2e18 && value < 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::optional<std::string> stringField(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The frames of an array that holds only objects; anything else has none.
const json* objectArray(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return nullptr;
  // One element of another type discards the whole array, so callers can treat every element they
  // get as an object.
  for (const auto& element : *it) {
    if (!element.is_object()) return nullptr;
  }
  return &*it;
}

}  // namespace

// In each initializer the outer name is the member and the inner one the parameter. schemaVersion
// is not a parameter and keeps its default, the current version. Values are stored as given,
// without sanitizing.
DiagnosticsRecord::DiagnosticsRecord(Kind kind, Timestamp receivedAt,
                                     std::optional<Timestamp> periodStart,
                                     std::optional<Timestamp> periodEnd, std::string appVersion,
                                     std::optional<std::string> appBuild, std::string osVersion,
                                     std::map<std::string, std::string> facts,
                                     std::vector<CallStack> stacks, bool truncated)
    : kind(kind),
      receivedAt(receivedAt),
      periodStart(periodStart),
      periodEnd(periodEnd),
      appVersion(std::move(appVersion)),
      appBuild(std::move(appBuild)),
      osVersion(std::move(osVersion)),
      facts(std::move(facts)),
      stacks(std::move(stacks)),
      truncated(truncated) {}

const std::unordered_set<std::string>& DiagnosticsRecord::allowedFactKeys() {
  // Built once on the first call; the language makes that initialization thread-safe, and later
  // calls share the same set.
  static const std::unordered_set<std::string> keys = [] {
    std::unordered_set<std::string> all;
    for (auto key : kNumericKeys) all.emplace(key);
    for (auto key : kIdentifierKeys) all.emplace(key);
    all.emplace("terminationReason");
    return all;
  }();
  return keys;
}

// The key picks the pattern. Numeric and identifier values are kept whole or dropped, while
// terminationReason is cut to its matching prefix. An unknown key gives nothing.
std::optional<std::string> DiagnosticsRecord::sanitizedFactValue(std::string_view value,
                                                                 std::string_view key) {
  if (contains(kNumericKeys, key)) {
    if (isNumericFact(value)) return std::string(value);
    return std::nullopt;
  }
  if (contains(kIdentifierKeys, key)) {
    if (isIdentifierFact(value)) return std::string(value);
    return std::nullopt;
  }
  if (key == "terminationReason") {
    if (auto length = terminationReasonPrefix(value)) return std::string(value.substr(0, *length));
  }
  return std::nullopt;
}

DiagnosticsRecord DiagnosticsRecord::sanitized() const {
  // Works on a copy and leaves this record alone. Required text that fails its pattern becomes
  // "unknown", and optional text is removed.
  DiagnosticsRecord out = *this;
  if (!isVersionText(out.appVersion)) out.appVersion = "unknown";
  if (out.appBuild && !isVersionText(*out.appBuild)) out.appBuild.reset();
  if (!isOSVersionText(out.osVersion)) out.osVersion = "unknown";
  out.facts.clear();
  // Reads this record's own facts, since the copy's were just cleared to be refilled with what
  // passes.
  for (const auto& [key, value] : facts) {
    if (!allowedFactKeys().contains(key)) continue;
    if (auto kept = sanitizedFactValue(value, key)) out.facts.emplace(key, std::move(*kept));
  }
  // Cutting first means the loop below only visits frames that are kept.
  limitCallStacks(out.stacks);
  for (auto& stack : out.stacks) {
    for (auto& frame : stack.frames) {
      // A depth of -5 becomes 0 and 20000 becomes 10000.
      frame.depth = std::clamp<std::int64_t>(frame.depth, 0, maxFrameDepth);
      if (frame.binaryName && !isBinaryNameText(*frame.binaryName)) frame.binaryName.reset();
      if (frame.binaryUUID) {
        if (isUUIDText(*frame.binaryUUID)) {
          // One letter case lets two spellings of the same UUID compare equal.
          frame.binaryUUID = upper(*frame.binaryUUID);
        } else {
          frame.binaryUUID.reset();
        }
      }
      if (frame.samples && *frame.samples < 0) frame.samples = 0;
    }
  }
  return out;
}

void limitCallStacks(std::vector<DiagnosticsRecord::CallStack>& stacks) {
  if (stacks.size() > DiagnosticsRecord::maxStacks) stacks.resize(DiagnosticsRecord::maxStacks);
  // Earlier stacks use the budget first: with 600, 600 and 10 frames they keep 600, 400 and 0. A
  // stack left without frames stays in the list with its attributed flag.
  std::size_t budget = DiagnosticsRecord::maxFrames;
  for (auto& stack : stacks) {
    std::size_t keep = std::min(stack.frames.size(), budget);
    stack.frames.resize(keep);
    budget -= keep;
  }
}

std::vector<DiagnosticsRecord::CallStack> DiagnosticsRecord::callStacks(
    std::string_view text) noexcept {
  std::vector<CallStack> stacks;
  if (text.empty()) return stacks;
  try {
    // Nesting is walked with a work list, but the parser itself recurses: a cap on depth keeps
    // hostile input from exhausting the stack while it is parsed.
    std::size_t depth = 0;
    bool tooDeep = false;
    json tree = json::parse(
        text,
        [&](int, json::parse_event_t event, json&) {
          if (event == json::parse_event_t::object_start ||
              event == json::parse_event_t::array_start) {
            // Each further level of frames opens two containers, an object and its subFrames
            // array, so the cap is twice the frame depth plus 8, or 20008 open at once.
            if (++depth > 2 * static_cast<std::size_t>(maxFrameDepth) + 8) tooDeep = true;
          } else if (event == json::parse_event_t::object_end ||
                     event == json::parse_event_t::array_end) {
            --depth;
          }
          return !tooDeep;
        },
        false);
    // With parser exceptions turned off, broken JSON comes back as a discarded value, which is not
    // an object. tooDeep needs its own test because refusing values in the callback can leave a
    // partial tree.
    if (tooDeep || !tree.is_object()) return {};
    const json* threads = objectArray(tree, "callStacks");
    if (threads == nullptr) return {};
    std::size_t budget = maxFrames;
    for (const auto& thread : *threads) {
      if (stacks.size() == maxStacks) break;
      CallStack stack;
      auto attributed = thread.find("threadAttributed");
      stack.attributed =
          attributed != thread.end() && attributed->is_boolean() && attributed->get<bool>();
      std::vector<TreeEntry> work;
      if (const json* roots = objectArray(thread, "callStackRootFrames")) {
        // Pushed in reverse so that the first root is on top and is taken first.
        for (auto it = roots->rbegin(); it != roots->rend(); ++it) work.push_back({&*it, 0});
      }
      while (!work.empty()) {
        // Copied out because the pushes below may move the list's storage; the frame it points to
        // lives in the tree and stays put.
        TreeEntry entry = work.back();
        work.pop_back();
        // Leaves only this thread's walk. Later threads are still added, without frames, which
        // matches what limitCallStacks does.
        if (budget < 1) break;
        const json& node = *entry.frame;
        Frame frame;
        frame.depth = entry.depth;
        frame.binaryName = stringField(node, "binaryName");
        frame.binaryUUID = stringField(node, "binaryUUID");
        frame.offset = nonNegative(node, "offsetIntoBinaryTextSegment");
        frame.address = nonNegative(node, "address");
        frame.samples = signedNumber(node, "sampleCount");
        stack.frames.push_back(std::move(frame));
        --budget;
        if (const json* subFrames = objectArray(node, "subFrames")) {
          // Reversed again to keep siblings in order. A root A with sub-frames B and C comes out
          // as A at depth 0, then B and C at depth 1.
          for (auto it = subFrames->rbegin(); it != subFrames->rend(); ++it) {
            work.push_back({&*it, entry.depth + 1});
          }
        }
      }
      stacks.push_back(std::move(stack));
    }
  } catch (...) {
    // A failure midway drops the stacks already read, so callers get a complete result or none.
    return {};
  }
  return stacks;
}

std::string DiagnosticsRecord::encoded() const {
  json out = json::object();
  out["schemaVersion"] = schemaVersion;
  out["kind"] = std::string(kindText(kind));
  out["receivedAt"] = diagnosticsDateText(receivedAt);
  if (periodStart) out["periodStart"] = diagnosticsDateText(*periodStart);
  if (periodEnd) out["periodEnd"] = diagnosticsDateText(*periodEnd);
  out["appVersion"] = appVersion;
  if (appBuild) out["appBuild"] = *appBuild;
  out["osVersion"] = osVersion;
  // Set even when there are no facts, because decode requires the key; the same goes for stacks
  // below.
  out["facts"] = json::object();
  for (const auto& [key, value] : facts) out["facts"][key] = value;
  out["stacks"] = json::array();
  for (const auto& stack : stacks) {
    json frames = json::array();
    for (const auto& frame : stack.frames) frames.push_back(frameJson(frame));
    // A braced list of pairs that each start with a string becomes a JSON object, not a nested
    // array.
    out["stacks"].push_back({{"attributed", stack.attributed}, {"frames", std::move(frames)}});
  }
  out["truncated"] = truncated;
  // nlohmann's object keeps its keys sorted; invalid UTF-8 is replaced rather than thrown on.
  return out.dump(2, ' ', false, json::error_handler_t::replace);
}

// Checks structure and types, not content: patterns and size limits are left to sanitized(). Keys
// it does not know are ignored, except inside facts, where each entry is kept and must be a
// string.
DiagnosticsRecord DiagnosticsRecord::decode(std::string_view text) {
  json object;
  try {
    object = json::parse(text);
  } catch (const json::exception&) {
    // Replaces the parser's exception with DiagnosticsDecodeError, so callers have a single type
    // to catch for bad text.
    fail("it is not JSON");
  }
  if (!object.is_object()) fail("it is not an object");
  DiagnosticsRecord record;
  record.schemaVersion = signedValue(required(object, "schemaVersion"), "schemaVersion");
  auto kind = kindFromText(stringValue(required(object, "kind"), "kind"));
  if (!kind) fail("\"kind\" is not a known kind");
  record.kind = *kind;
  record.receivedAt = dateValue(required(object, "receivedAt"), "receivedAt");
  if (auto* v = optional(object, "periodStart")) record.periodStart = dateValue(*v, "periodStart");
  if (auto* v = optional(object, "periodEnd")) record.periodEnd = dateValue(*v, "periodEnd");
  record.appVersion = stringValue(required(object, "appVersion"), "appVersion");
  if (auto* v = optional(object, "appBuild")) record.appBuild = stringValue(*v, "appBuild");
  record.osVersion = stringValue(required(object, "osVersion"), "osVersion");
  const json& facts = required(object, "facts");
  if (!facts.is_object()) fail("\"facts\" is not an object");
  for (const auto& [key, value] : facts.items()) record.facts[key] = stringValue(value, "facts");
  const json& stacks = required(object, "stacks");
  if (!stacks.is_array()) fail("\"stacks\" is not an array");
  for (const auto& stack : stacks) {
    if (!stack.is_object()) fail("a stack is not an object");
    CallStack decoded;
    decoded.attributed = boolValue(required(stack, "attributed"), "attributed");
    const json& frames = required(stack, "frames");
    if (!frames.is_array()) fail("\"frames\" is not an array");
    for (const auto& frame : frames) decoded.frames.push_back(decodeFrame(frame));
    record.stacks.push_back(std::move(decoded));
  }
  record.truncated = boolValue(required(object, "truncated"), "truncated");
  return record;
}

std::string_view DiagnosticsRecord::kindText(Kind kind) noexcept {
  // These words are part of the stored format, and changing one would make existing files fail to
  // decode. With no default case, compilers can warn when a new kind is missing.
  switch (kind) {
    case Kind::crash:
      return "crash";
    case Kind::hang:
      return "hang";
    case Kind::cpuException:
      return "cpuException";
    case Kind::diskWriteException:
      return "diskWriteException";
    case Kind::other:
      return "other";
  }
  return "other";
}

std::optional<DiagnosticsRecord::Kind> DiagnosticsRecord::kindFromText(
    std::string_view text) noexcept {
  // Reverses kindText by trying each kind, so the words live in one place. A new kind must also
  // join this list or its records cannot be read back.
  for (Kind kind :
       {Kind::crash, Kind::hang, Kind::cpuException, Kind::diskWriteException, Kind::other}) {
    if (kindText(kind) == text) return kind;
  }
  return std::nullopt;
}

std::string diagnosticsDateText(Timestamp t) {
  // floor rounds toward the past also before 1970: half a second before the epoch gives -1, thus
  // 23:59:59, where a plain cast would give 0.
  auto seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  time_t clock = static_cast<time_t>(seconds);
  struct tm parts {};
  // gmtime_r fills the caller's struct, unlike gmtime, whose shared buffer another thread could
  // overwrite.
  gmtime_r(&clock, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::optional<Timestamp> parseDiagnosticsDate(std::string_view s) {
  // Exactly yyyy-MM-ddTHH:mm:ssZ.
  if (s.size() != 20) return std::nullopt;
  // In the shape, d stands for a digit and other characters for themselves. It is 20 long, like
  // the text checked above, so each index is in range for both.
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !isAsciiDigit(s[i]) : s[i] != shape[i]) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    // Characters are known to be digits by now, and four at most are read, so the value cannot
    // overflow. "2025" builds up as 2, 20, 202, 2025.
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (s[i] - '0');
    return value;
  };
  using namespace std::chrono;
  // The variable day hides the type of the same name inside its own initializer, so the type is
  // written in full there.
  year_month_day day{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                     std::chrono::day{static_cast<unsigned>(number(8, 2))}};
  int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // ok() knows month lengths and leap years: 2024-02-29 passes and 2025-02-29 does not. A leap
  // second written as 60 is refused.
  if (!day.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // The result is in whole seconds, so a time that had a fraction when encoded does not compare
  // equal after decoding.
  return sys_days{day} + hours{hour} + minutes{minute} + seconds{second};
}

}  // namespace kivo
