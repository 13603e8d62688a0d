// Crash reports of earlier runs come from outside the process: systemd-coredump's stack text,
// the call-stack tree JSON and the crash handler's pending file. Whatever the bytes, readers stay
// within the record's limits, and a sanitised record keeps only module names and numbers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diagnostics/coredump_report.h"
#include "diagnostics/crash_handler.h"
#include "diagnostics/diagnostics_record.h"

namespace {

void check(std::vector<kivo::DiagnosticsRecord::CallStack> stacks) {
  std::size_t frames = 0;
  for (const auto& stack : stacks) frames += stack.frames.size();
  if (stacks.size() > kivo::DiagnosticsRecord::maxStacks) std::abort();
  if (frames > kivo::DiagnosticsRecord::maxFrames) std::abort();
  kivo::DiagnosticsRecord record;
  record.kind = kivo::DiagnosticsRecord::Kind::crash;
  record.stacks = std::move(stacks);
  const kivo::DiagnosticsRecord clean = record.sanitized();
  if (clean.sanitized() != clean) std::abort();
  if (kivo::DiagnosticsRecord::decode(clean.encoded()) != clean) std::abort();
  for (const auto& stack : clean.stacks) {
    for (const auto& frame : stack.frames) {
      if (!frame.binaryName) continue;
      for (char c : *frame.binaryName) {
        // Only the binary name pattern's characters survive.
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') ||
                             std::string_view("._+()- ").find(c) != std::string_view::npos;
        if (!allowed) std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(kivo::CoredumpEntry::callStacks(input));
  check(kivo::DiagnosticsRecord::callStacks(input));
  if (auto crash = kivo::PendingCrash::parse(input)) {
    const auto record = crash->record();
    check(record.stacks);
    if (record.sanitized().encoded().size() > 1'000'000) std::abort();
  }
  return 0;
}
