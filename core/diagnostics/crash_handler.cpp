/*
 * Writes a small text report from inside a fatal signal handler and later turns that text into a
 * crash record. CrashHandler::install must run first: it puts the module table, file paths and
 * version lines into static storage, so that the handler need not build them. On a signal,
 * onFatalSignal lets writePending format and store the report, then hands the signal back to its
 * default action. PendingCrash::parse reads the same line format and joins frames to modules, so
 * writer and parser must change together. framesFor resolves addresses handed to it through the
 * same module table.
 */
#include "diagnostics/crash_handler.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "diagnostics/diagnostics_store.h"
#include "foundation/log.h"

namespace kivo {
namespace {

constexpr std::size_t kMaxModules = 512;
constexpr std::size_t kNameBytes = 128;
constexpr std::size_t kMaxAddresses = 256;
constexpr std::size_t kTextBytes = 96;

// Everything the handler needs, made before any signal can arrive: no allocation later.
struct Module {
  // Reported offsets are the address minus base; low and high only bound the lookup in moduleOf.
  std::uintptr_t base = 0;
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  char name[kNameBytes] = {};
  char buildId[33] = {};  // the first 16 bytes of the build id in hex, or empty
};

struct ModuleTable {
  std::array<Module, kMaxModules> modules;
  std::size_t count = 0;
};

// Built on first use. install gets here before it sets any handler, so the handler finds the table
// already constructed.
ModuleTable& table() {
  static ModuleTable instance;
  return instance;
}

// Serialises install and framesFor. The handler reads the table without it, because waiting for a
// lock held by the interrupted thread would never end; this is why the table must not change once
// the handlers are set.
std::mutex& tableMutex() {
  static std::mutex mutex;
  return mutex;
}

// Cuts the text to size - 1 bytes and adds the terminator; size must be at least 1, or the
// subtraction wraps.
void copyText(char* out, std::size_t size, std::string_view text) {
  std::size_t n = std::min(size - 1, text.size());
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

std::string executableName() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // readlink adds no terminator, so the length comes from n. On failure the name is empty.
  if (n <= 0) return {};
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n))).filename();
}

// Callback of dl_iterate_phdr, where a non-zero result stops the walk; a full table uses that. The
// entry is filled in place and counts only when t.count is raised at the end, so an object without
// a loaded segment leaves a slot that the next one overwrites.
int addModule(struct dl_phdr_info* info, std::size_t, void* data) {
  auto& t = *static_cast<ModuleTable*>(data);
  if (t.count == kMaxModules) return 1;
  Module& m = t.modules[t.count];
  // Before installation the table may be built many times, so what an earlier pass left in this
  // slot has to go.
  m = Module{};
  m.base = info->dlpi_addr;
  bool any = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD) {
      std::uintptr_t low = info->dlpi_addr + header.p_vaddr;
      std::uintptr_t high = low + header.p_memsz;
      // The range spans from the lowest to the highest loaded segment, whatever order the headers
      // come in.
      if (!any || low < m.low) m.low = low;
      if (!any || high > m.high) m.high = high;
      any = true;
    } else if (header.p_type == PT_NOTE) {
      auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
      auto* end = at + header.p_memsz;
      while (at + sizeof(ElfW(Nhdr)) <= end) {
        auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
        const unsigned char* name = at + sizeof(ElfW(Nhdr));
        // Name and descriptor are each rounded up to 4 bytes: a size of 4 stays 4, a size of 5
        // takes 8.
        const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
        // The name size of 4 includes the terminating zero, which the comparison covers too.
        if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
            std::memcmp(name, "GNU", 4) == 0 && desc + note->n_descsz <= end) {
          static constexpr char hex[] = "0123456789abcdef";
          std::size_t bytes = std::min<std::size_t>(note->n_descsz, 16);
          // An id shorter than 16 bytes leaves buildId empty, since a UUID needs all 32 digits.
          // Byte 0xab becomes the digits a and b.
          if (bytes == 16) {
            for (std::size_t b = 0; b < bytes; ++b) {
              m.buildId[2 * b] = hex[desc[b] >> 4];
              m.buildId[2 * b + 1] = hex[desc[b] & 15];
            }
          }
        }
        at = desc + ((note->n_descsz + 3) & ~3u);
      }
    }
  }
  if (!any) return 0;
  // The main program comes first and has an empty name, so slot 0 takes its name from
  // /proc/self/exe. Any other unnamed object keeps an empty name.
  std::string name = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0'
                         ? std::filesystem::path(info->dlpi_name).filename().string()
                         : (t.count == 0 ? executableName() : std::string());
  copyText(m.name, sizeof m.name, name);
  ++t.count;
  return 0;
}

void buildModuleTable() {
  auto& t = table();
  t.count = 0;
  ::dl_iterate_phdr(addModule, &t);
}

// Lookup that is safe inside a signal handler: reads only the fixed table.
int moduleOf(std::uintptr_t address) noexcept {
  const auto& t = table();
  for (std::size_t i = 0; i < t.count; ++i) {
    // The upper end is exclusive. The index returned is also the module number written in the
    // report; -1 means that no module covers the address.
    if (address >= t.modules[i].low && address < t.modules[i].high) return static_cast<int>(i);
  }
  return -1;
}

// --- async-signal-safe output ---

struct Writer {
  // Text that does not fit is dropped without notice. Module lines are written last, so they are
  // the first to be lost.
  char buffer[16384];
  std::size_t used = 0;
  void text(const char* s) noexcept {
    while (*s != '\0' && used < sizeof buffer) buffer[used++] = *s++;
  }
  void decimal(std::uint64_t value, bool negative = false) noexcept {
    char digits[24];
    int n = 0;
    // The digits come out in reverse, 305 as 5, 0, 3, and are copied back to front below. The loop
    // runs once even for 0, which must print as "0".
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    if (negative && used < sizeof buffer) buffer[used++] = '-';
    while (n > 0 && used < sizeof buffer) buffer[used++] = digits[--n];
  }
  void hex(std::uint64_t value) noexcept {
    static constexpr char digits[] = "0123456789abcdef";
    // 16 digits hold any 64-bit value.
    char out[16];
    int n = 0;
    do {
      out[n++] = digits[value & 15];
      value >>= 4;
    } while (value != 0);
    text("0x");
    while (n > 0 && used < sizeof buffer) buffer[used++] = out[--n];
  }
};

// Kept in static storage because the buffers would take much of the handler's stack. install fills
// the paths and version lines; the addresses and the writer are scratch space for the handler.
struct HandlerState {
  char folder[4096] = {};
  char temporary[4200] = {};
  char target[4200] = {};
  // Room for three values of kTextBytes each, with 64 bytes left for the keywords, line breaks and
  // terminator.
  char versions[3 * kTextBytes + 64] = {};
  void* addresses[kMaxAddresses] = {};
  Writer writer;
};

HandlerState& state() {
  static HandlerState instance;
  return instance;
}

std::atomic<bool> installed{false};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Formats the whole report in memory, writes it under a temporary name and renames it at the end,
// so a half-written report does not appear under the final name. It works on the shared state, so
// it must not run twice at once; the busy flag in onFatalSignal sees to that.
void writePending(int signal) noexcept {
  auto& s = state();
  Writer& w = s.writer;
  w.used = 0;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  int count = ::backtrace(s.addresses, static_cast<int>(kMaxAddresses));
  // parse refuses a text whose first line is not exactly this one.
  w.text("kivo-pending-crash 1\nsignal ");
  w.decimal(static_cast<std::uint64_t>(signal));
  w.text("\ntime ");
  w.decimal(static_cast<std::uint64_t>(now.tv_sec));
  w.text("\npid ");
  w.decimal(static_cast<std::uint64_t>(::getpid()));
  w.text("\n");
  w.text(s.versions);
  // Marks the modules that frames refer to, so that only those are listed after the frames.
  bool used[kMaxModules] = {};
  // The first address is this writer itself.
  for (int i = 1; i < count; ++i) {
    auto address = reinterpret_cast<std::uintptr_t>(s.addresses[i]);
    int module = moduleOf(address);
    w.text("frame ");
    w.hex(address);
    // With base 0x7f0000000000 as module 3, address 0x7f0000001a2b is written as `frame
    // 0x7f0000001a2b 3 0x1a2b`. An address outside the table gets a line with the address alone,
    // which parse accepts.
    if (module >= 0) {
      used[module] = true;
      w.text(" ");
      w.decimal(static_cast<std::uint64_t>(module));
      w.text(" ");
      w.hex(address - table().modules[static_cast<std::size_t>(module)].base);
    }
    w.text("\n");
  }
  for (std::size_t m = 0; m < table().count; ++m) {
    if (!used[m]) continue;
    w.text("module ");
    w.decimal(m);
    w.text(" ");
    // The dash holds the place of a missing build id; an empty field would shift the words that
    // parse counts.
    w.text(table().modules[m].buildId[0] != '\0' ? table().modules[m].buildId : "-");
    w.text(" ");
    w.text(table().modules[m].name);
    w.text("\n");
  }
  // Whatever stands at the temporary name (a leftover, or a link to another file, which a
  // truncating open would empty) is removed first; the report goes only into a new file.
  ::unlink(s.temporary);
  int fd = ::open(s.temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < w.used) {
    ssize_t n = ::write(fd, w.buffer + done, w.used - done);
    if (n <= 0) {
      // An interrupted write is tried again; any other failure ends the loop with done short of
      // w.used, and the file is then removed instead of renamed.
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (done == w.used) {
    ::rename(s.temporary, s.target);
  } else {
    ::unlink(s.temporary);
  }
}

void onFatalSignal(int signal, siginfo_t*, void*) {
  int saved = errno;
  static std::atomic<bool> busy{false};
  // A second fault while writing (or in another thread) only takes the default action.
  if (!busy.exchange(true)) writePending(signal);
  errno = saved;
  // The default action must be back before the signal is raised again. The signal is blocked while
  // its handler runs, so the raised one takes effect on return and the process ends by the
  // original signal.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

// Line breaks are dropped because the report is read line by line: one inside a version would
// start a line of its own.
std::string limited(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kTextBytes)) {
    if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  }
  // The largest 64-bit number has 20 decimal digits.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // Tests for overflow before multiplying. For 18446744073709551616 the last digit is 6 and the
    // limit 1844674407370955160; value is one more than that, so the number is refused.
    if (value >
        (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Splits at single spaces into at most `most` parts, the last of which keeps its spaces: `module 3
// ab12 my lib.so` with 4 ends in `my lib.so`. The parts point into the caller's line and are valid
// only while it is unchanged.
std::vector<std::string_view> words(std::string_view line, std::size_t most) {
  std::vector<std::string_view> out;
  while (!line.empty() && out.size() + 1 < most) {
    auto space = line.find(' ');
    out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) return out;
    line.remove_prefix(space + 1);
  }
  // "app " with nothing after the space still gives two parts, the second empty, while "app" alone
  // gives one.
  out.push_back(line);
  return out;
}

std::string uuidFromHex(std::string_view hex) {
  std::string upper;
  for (char c : hex.substr(0, 32)) {
    upper += static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  }
  // Fewer than 32 characters give an empty string, which parse takes as no UUID.
  if (upper.size() != 32) return {};
  return upper.substr(0, 8) + "-" + upper.substr(8, 4) + "-" + upper.substr(12, 4) + "-" +
         upper.substr(16, 4) + "-" + upper.substr(20);
}

}  // namespace

void CrashHandler::install(const std::filesystem::path& folder,
                           const DiagnosticsVersions& versions) {
  std::lock_guard lock(tableMutex());
  // A second call changes nothing; the folder and versions of the first stay in force.
  if (installed.load()) return;
  // The table is not rebuilt after installation, so an address in a library loaded later is
  // reported without a module.
  buildModuleTable();
  // backtrace loads its unwinder on first use, which must not happen inside the handler.
  void* warm[4];
  ::backtrace(warm, 4);
  // The handler can only create a file: without its folder the first crash would leave
  // nothing. A folder that cannot be made leaves the handler installed, writing nothing.
  try {
    DiagnosticsStore::createPrivateFolder(folder);
  } catch (const std::exception& error) {
    Log::of("app").error(std::string("no folder for crash reports: ") + error.what());
  }
  auto& s = state();
  std::string dir = folder.string();
  copyText(s.folder, sizeof s.folder, dir);
  copyText(s.target, sizeof s.target, (folder / pendingFileName).string());
  copyText(s.temporary, sizeof s.temporary, (folder / ".pending-crash.tmp").string());
  std::string lines = "app " + limited(versions.appVersion) + "\n";
  if (versions.appBuild) lines += "build " + limited(*versions.appBuild) + "\n";
  lines += "os " + limited(versions.osVersion) + "\n";
  copyText(s.versions, sizeof s.versions, lines);

  // Never freed: a signal can still come after the statics are destroyed at exit (a leak
  // check's abort does), and the handler then runs on this stack.
  const std::size_t size = std::max<std::size_t>(SIGSTKSZ, 65536);
  static char* const alternate = new char[size];
  stack_t stack{};
  stack.ss_sp = alternate;
  stack.ss_size = size;
  ::sigaltstack(&stack, nullptr);
  for (int signal : kSignals) {
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    // SA_ONSTACK runs the handler on the alternate stack, on the thread it was set for. After a
    // stack overflow the normal stack has no room for a handler.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
  // Set last, so that isInstalled answers true only once the handlers are in place.
  installed = true;
}

bool CrashHandler::isInstalled() noexcept { return installed.load(); }

std::vector<DiagnosticsRecord::Frame> CrashHandler::framesFor(const void* const* addresses,
                                                              std::size_t count) {
  std::lock_guard lock(tableMutex());
  // Without handlers the table may still change, so it is rebuilt on each call and includes
  // libraries loaded since the last one.
  if (!installed.load()) buildModuleTable();
  std::vector<DiagnosticsRecord::Frame> frames;
  // The addresses are expected innermost first, so a cut drops the outermost callers and keeps the
  // place of interest.
  count = std::min(count, DiagnosticsRecord::maxFrames);
  // Runs backwards so that callers come first: a count of 3 visits 2, 1, 0, and a count of 0
  // visits nothing, with no unsigned wrap.
  for (std::size_t i = count; i-- > 0;) {
    DiagnosticsRecord::Frame frame;
    frame.depth = static_cast<std::int64_t>(frames.size());
    auto address = reinterpret_cast<std::uintptr_t>(addresses[i]);
    frame.address = address;
    int module = moduleOf(address);
    if (module >= 0) {
      const Module& m = table().modules[static_cast<std::size_t>(module)];
      if (m.name[0] != '\0') frame.binaryName = m.name;
      frame.offset = address - m.base;
      if (m.buildId[0] != '\0') frame.binaryUUID = uuidFromHex(m.buildId);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Only the first line, a signal and a time are required. Lines with an unknown keyword or an
// unreadable number are passed over, so a report cut short can still give a record.
std::optional<PendingCrash> PendingCrash::parse(std::string_view text) noexcept {
  try {
    // At most 1 MiB is read, whatever the size of the text.
    std::istringstream lines{std::string(text.substr(0, 1 << 20))};
    std::string line;
    if (!std::getline(lines, line) || line != "kivo-pending-crash 1") return std::nullopt;
    PendingCrash crash;
    bool haveSignal = false, haveTime = false;
    struct Raw {
      std::uint64_t address;
      std::optional<std::uint64_t> module, offset;
    };
    std::vector<Raw> raw;  // innermost first, as written
    // Module lines follow the frames in the report, so frames are kept raw and get their names
    // after the last line. If an index occurs twice, the later line wins.
    std::map<std::uint64_t, std::pair<std::string, std::string>> modules;
    while (std::getline(lines, line)) {
      auto w = words(line, 4);
      if (w.size() < 2) continue;
      if (w[0] == "signal") {
        auto v = parseNumber(w[1]);
        // The comma keeps both assignments under the one condition; the bound makes the value fit
        // an int.
        if (v && *v < 1024) crash.signal = static_cast<int>(*v), haveSignal = true;
      } else if (w[0] == "time") {
        auto v = parseNumber(w[1]);
        // Only a time a timestamp holds: in nanoseconds that ends in April 2262.
        constexpr auto latest =
            std::chrono::duration_cast<std::chrono::seconds>(Timestamp::duration::max()).count();
        // A time out of range counts as missing, and the report is then refused below.
        if (v && *v <= static_cast<std::uint64_t>(latest)) {
          crash.time = Timestamp(std::chrono::seconds(*v));
          haveTime = true;
        }
      } else if (w[0] == "pid") {
        auto v = parseNumber(w[1]);
        if (v && *v < (1u << 30)) crash.pid = static_cast<pid_t>(*v);
      } else if (w[0] == "app") {
        // Takes the rest of the line instead of w[1], since a version may contain spaces. The
        // check for two words above ensures that the line is long enough for substr.
        crash.versions.appVersion = limited(line.substr(4));
      } else if (w[0] == "build") {
        crash.versions.appBuild = limited(line.substr(6));
      } else if (w[0] == "os") {
        crash.versions.osVersion = limited(line.substr(3));
      } else if (w[0] == "frame" && raw.size() < DiagnosticsRecord::maxFrames) {
        auto address = parseNumber(w[1]);
        if (!address) continue;
        Raw frame{*address, std::nullopt, std::nullopt};
        // A frame line with only an address has two words and is kept without module or offset.
        if (w.size() >= 4) {
          frame.module = parseNumber(w[2]);
          frame.offset = parseNumber(w[3]);
        }
        raw.push_back(frame);
      } else if (w[0] == "module" && w.size() == 4 && modules.size() < kMaxModules) {
        auto index = parseNumber(w[1]);
        if (index) modules[*index] = {std::string(w[2]), limited(w[3])};
      }
    }
    if (!haveSignal || !haveTime) return std::nullopt;
    for (auto it = raw.rbegin(); it != raw.rend(); ++it) {
      DiagnosticsRecord::Frame frame;
      frame.depth = static_cast<std::int64_t>(crash.frames.size());
      frame.address = it->address;
      frame.offset = it->offset;
      if (it->module) {
        auto found = modules.find(*it->module);
        if (found != modules.end()) {
          frame.binaryName = found->second.second;
          // The dash is the writer's mark for a missing build id; the name is still used.
          if (found->second.first != "-") {
            std::string uuid = uuidFromHex(found->second.first);
            if (!uuid.empty()) frame.binaryUUID = uuid;
          }
        }
      }
      crash.frames.push_back(std::move(frame));
    }
    return crash;
  } catch (...) {
    return std::nullopt;
  }
}

// The report holds only the stack of the thread that ran the handler, so its single stack is
// marked as attributed.
DiagnosticsRecord PendingCrash::record() const {
  std::string number = std::to_string(signal);
  return DiagnosticsRecord(
      DiagnosticsRecord::Kind::crash, time, std::nullopt, time, versions.appVersion,
      versions.appBuild, versions.osVersion,
      {{"signal", number}, {"terminationReason", "Namespace SIGNAL, Code " + number}},
      {DiagnosticsRecord::CallStack{true, frames}}, false);
}

// Works on text alone, apart from any system call: `6.8.0-45-generic` with
// `VERSION_CODENAME=noble` gives `Linux 6.8.0 (noble)`. A release that does not start with a
// number gives `Linux 0`.
std::string linuxOSVersion(std::string_view kernelRelease, std::string_view osRelease) {
  std::size_t end = 0;
  while (end < kernelRelease.size() &&
         ((kernelRelease[end] >= '0' && kernelRelease[end] <= '9') || kernelRelease[end] == '.')) {
    ++end;
  }
  std::string number(kernelRelease.substr(0, end));
  while (!number.empty() && number.back() == '.') number.pop_back();
  std::string out = "Linux " + (number.empty() ? std::string("0") : number);
  std::istringstream lines{std::string(osRelease)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("VERSION_CODENAME=")) continue;
    std::string name = line.substr(17);
    // Matching quotes are removed; the size check keeps a lone quote character from being taken as
    // both ends.
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') &&
        name.back() == name.front()) {
      name = name.substr(1, name.size() - 2);
    }
    if (!name.empty()) out += " (" + name + ")";
    // Only the first codename line counts, even if its value is empty.
    break;
  }
  return out;
}

std::string linuxOSVersion() {
  struct utsname names {};
  // If uname fails, the empty release makes the result start with `Linux 0`.
  std::string release = ::uname(&names) == 0 ? names.release : "";
  std::string osRelease;
  // Usually a link into /usr/lib; read it as the system keeps it.
  std::ifstream file("/etc/os-release");
  std::ostringstream text;
  text << file.rdbuf();
  // A file that cannot be opened leaves the text empty, and the result then has no codename.
  osRelease = text.str().substr(0, 65536);
  return linuxOSVersion(release, osRelease);
}

}  // namespace kivo
