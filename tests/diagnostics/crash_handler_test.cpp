/*
 * Crashes child processes for real and checks what the handler leaves in the diagnostics folder.
 * Each child routine installs the handler over the folder passed as its first argument and then
 * dies by a signal. The parent gets the raw wait status from one shared helper and afterwards
 * reads `pending-crash`. One test carries that file on through the source, the collector and the
 * store, while others parse it directly. The parser and the Linux version text are also tested on
 * plain strings, with no child involved.
 */
#include "diagnostics/crash_handler.h"

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "diagnostics/diagnostics_collector.h"
#include "diagnostics/diagnostics_store.h"
#include "diagnostics/system_diagnostics_source.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// The undefined-behaviour sanitizer is switched off here so that the write raises a real SIGSEGV
// instead of a sanitizer report. Without inlining, the function keeps a stack frame of its own.
__attribute__((noinline, no_sanitize("undefined"))) void dereferenceNull() {
  // Both volatiles matter: the outer one stops the compiler from concluding that the pointer is
  // null, the inner one stops it from dropping the store.
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

KIVO_CHILD_ROUTINE(crashWithTheHandler) {
  CrashHandler::install(args.at(0), DiagnosticsVersions{"1.4", "212", linuxOSVersion()});
  // The return below is reached only if the write did not kill the process. The child then exits
  // normally and the parent's WIFSIGNALED assertion fails.
  dereferenceNull();
  return 0;
}

// Registered before the handler is installed, so it runs after the handler's own statics are
// destroyed at exit, as a leak check's abort does. The handler runs on its signal stack, which
// must still be memory of ours by then.
void abortAtExit() {
  // A null first argument changes nothing and only asks for the signal stack now in force.
  stack_t current{};
  ::sigaltstack(nullptr, &current);
#if defined(__SANITIZE_ADDRESS__)
  // Poisoned bytes mean that the stack's memory was already released. Exiting with 99 gives a
  // normal exit, which the parent tells apart from the SIGABRT it expects.
  if (current.ss_sp != nullptr && __asan_region_is_poisoned(current.ss_sp, current.ss_size))
    ::_exit(99);
#endif
  std::abort();
}

// Adding `frame[0]` after the inner call keeps this from becoming a loop, and the volatile array
// takes at least 512 bytes per call. An 8 MiB stack is used up within 16,384 calls, while reaching
// the depth limit would need over 500 MB.
__attribute__((noinline)) int recurse(int depth) {
  volatile char frame[512];
  frame[depth % 512] = static_cast<char>(depth);
  return depth > 1'000'000 ? 0 : recurse(depth + 1) + frame[0];
}

KIVO_CHILD_ROUTINE(overflowTheStack) {
  CrashHandler::install(args.at(0), DiagnosticsVersions{"1.4", "212", linuxOSVersion()});
  return recurse(0);
}

KIVO_CHILD_ROUTINE(crashDuringExit) {
  std::atexit(abortAtExit);
  CrashHandler::install(args.at(0), DiagnosticsVersions{"1.4", "212", linuxOSVersion()});
  // `std::exit` runs the registered exit functions and static destructors, which `_exit` would
  // skip, so the child ends by SIGABRT and not with status 0.
  std::exit(0);
}

// Keeps just the permission bits. If `stat` fails, the zeroed struct gives 0, which matches
// neither 0600 nor 0700, so the comparison in the test fails.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// Runs a child that installs the handler over `folder` and crashes; its wait status.
int crashWithTheHandlerIn(const fs::path& folder,
                          const std::string& routine = "crashWithTheHandler") {
  // The sanitizers' own fatal-signal handlers would stand in front of ours in the child.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Copied into a string because the `setenv` below may invalidate the pointer that `getenv`
  // returned. A variable that was unset ends up set to the empty string.
  std::string saved = asan != nullptr ? asan : "";
  ::setenv("ASAN_OPTIONS",
           (saved + ":handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0")
               .c_str(),
           1);
  // The child has to start between the two `setenv` calls: it needs the changed options, and the
  // parent's own value is put back straight after.
  auto child = test::ChildProcess::start(routine, {folder.string()});
  ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  return child.wait();
}

// The crashing child runs from this same executable, so its frames should carry this name.
std::string testBinaryName() { return fs::read_symlink("/proc/self/exe").filename(); }

TEST(CrashHandler, ACrashLeavesAPendingFileThatTheNextStartStoresOnce) {
  test::TempDir temp;
  fs::path folder = DiagnosticsLocation::folder(temp.path(), false);
  DiagnosticsStore::createPrivateFolder(folder);
  int status = crashWithTheHandlerIn(folder);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  ASSERT_TRUE(fs::exists(folder / "pending-crash"));

  DiagnosticsStore store(folder, DiagnosticsRetention::standard);
  // Each call builds a new source and collector over the same folder, as a new start of the
  // program would. The source gets empty versions, so the 1.4 and 212 checked below can only come
  // from what the crashed child wrote.
  auto collect = [&] {
    SystemDiagnosticsSource source(folder, DiagnosticsVersions{}, "/nonexistent/kivonotes");
    // The source lives on the stack, hence the deleter that does nothing. It is declared before
    // the collector and therefore outlives it.
    DiagnosticsCollector collector(store, std::shared_ptr<DiagnosticsSource>(&source, [](auto*) {}),
                                   nullptr);
    // `run()` follows on the same thread, so the end of the reports has to be announced before it.
    source.finishAfterLaunchReports();
    collector.run();
  };
  collect();
  EXPECT_FALSE(fs::exists(folder / "pending-crash"));
  auto entries = store.entries();
  ASSERT_EQ(entries.size(), 1u);
  std::string name = entries[0].url.filename();
  // The stamp takes 15 characters, as in 20250314-081502, then come 7 for "-crash-", 8 for the
  // suffix and 5 for ".json", 35 in all.
  EXPECT_TRUE(name.find("-crash-") == 15 && name.size() == 15 + 7 + 8 + 5) << name;
  EXPECT_EQ(modeOf(entries[0].url), 0600);
  EXPECT_EQ(modeOf(folder), 0700);
  std::ifstream file(entries[0].url);
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(text.find("\"truncated\": false"), std::string::npos);
  EXPECT_LT(text.find("\"appVersion\""), text.find("\"facts\""));
  ASSERT_TRUE(entries[0].record);
  const auto& record = *entries[0].record;
  EXPECT_EQ(record.facts.at("signal"), "11");
  EXPECT_EQ(record.facts.at("terminationReason"), "Namespace SIGNAL, Code 11");
  EXPECT_EQ(record.appVersion, "1.4");
  EXPECT_EQ(record.appBuild, "212");
  ASSERT_EQ(record.stacks.size(), 1u);
  EXPECT_TRUE(record.stacks[0].attributed);
  const auto& frames = record.stacks[0].frames;
  ASSERT_FALSE(frames.empty());
  // One matching frame is enough, since others may lie in system libraries. It must have both an
  // offset and a UUID, so that the address can be placed within an exact build.
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [&](const auto& frame) {
    return frame.binaryName == testBinaryName() && frame.offset && frame.binaryUUID;
  }));
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].depth, std::int64_t(i));

  // The pending file is gone by now, so a second start must add no duplicate.
  collect();
  EXPECT_EQ(store.entries().size(), 1u);
}

TEST(CrashHandler, ACrashWritesNothingThroughALinkAtItsTemporaryName) {
  test::TempDir temp;
  fs::path folder = DiagnosticsLocation::folder(temp.path(), false);
  DiagnosticsStore::createPrivateFolder(folder);
  const fs::path other = temp.path() / "other.txt";
  std::ofstream(other) << "kept";
  // The link stands where the handler puts its temporary file. A handler that opened the name and
  // followed the link would overwrite `other.txt`.
  fs::create_symlink(other, folder / ".pending-crash.tmp");
  const int status = crashWithTheHandlerIn(folder);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  std::ifstream in(other);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "kept");
  // `symlink_status` does not follow links, so a link moved to the final name would fail here even
  // if it pointed at a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "pending-crash")));
}

// On a new account nothing has made the folder yet: installing the handler makes it, so the
// first crash is not lost.
TEST(CrashHandler, AFirstCrashLeavesItsReportWhereNoFolderWasYet) {
  test::TempDir temp;
  const fs::path folder = DiagnosticsLocation::folder(temp.path() / "share", false);
  // The parent is absent too, so two levels have to be created, and both are checked for mode 0700
  // below.
  ASSERT_FALSE(fs::exists(folder.parent_path()));
  const int status = crashWithTheHandlerIn(folder);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::ifstream in(folder / "pending-crash");
  const auto crash = PendingCrash::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->signal, SIGSEGV);
  EXPECT_EQ(modeOf(folder), 0700);
  EXPECT_EQ(modeOf(folder.parent_path()), 0700);
}

TEST(CrashHandler, AStackOverflowAndAnAbortDuringExitStillWriteWholeReports) {
  struct Case {
    const char* routine;
    int signal;
    std::size_t leastFrames;
  };
  // The overflow's stack is deeper than the handler takes: it keeps the innermost frames.
  for (const Case c :
       {Case{"overflowTheStack", SIGSEGV, 200}, Case{"crashDuringExit", SIGABRT, 3}}) {
    SCOPED_TRACE(c.routine);
    test::TempDir temp;
    fs::path folder = DiagnosticsLocation::folder(temp.path(), false);
    DiagnosticsStore::createPrivateFolder(folder);
    const int status = crashWithTheHandlerIn(folder, c.routine);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    std::ifstream in(folder / "pending-crash");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // A final newline shows that the last line was written whole. The message prints at most the
    // last 80 characters.
    ASSERT_TRUE(text.ends_with("\n")) << text.substr(text.size() > 80 ? text.size() - 80 : 0);
    auto crash = PendingCrash::parse(text);
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->signal, c.signal);
    EXPECT_GE(crash->frames.size(), c.leastFrames);
    // The overflow recurses through thousands of calls, so this bound shows that the handler cuts
    // the stack, while `leastFrames` shows that it does not cut too much.
    EXPECT_LT(crash->frames.size(), 256u);
    EXPECT_NE(text.find("\nmodule "), std::string::npos);
  }
}

TEST(PendingCrash, ReadsOnlyWhatItWroteAndBoundsTheRest) {
  struct Case {
    std::string text;
    bool readable;
    std::size_t frames;
  };
  // Ten thousand frames, far over the record's limit, and a module name that is not valid UTF-8
  // and runs past 5,000 bytes. Parsing must still succeed, with the frames capped at `maxFrames`.
  std::string many = "kivo-pending-crash 1\nsignal 6\ntime 1700000000\n";
  for (int i = 0; i < 10000; ++i) many += "frame 0x10 0 0x" + std::to_string(i % 10) + "\n";
  many += "module 0 - \xff\xfe" + std::string(5000, 'n') + "\n";
  // Without a readable header, signal and time the whole text is refused. Damaged frame lines do
  // not have that effect: the last case has two of them, is still readable and yields one frame.
  const std::vector<Case> cases = {
      {"kivo-pending-crash 1\nsignal 11\ntime 1700000000\npid 7\nframe 0x4000 0 0x10\n"
       "frame 0x5000\nmodule 0 0123456789abcdef0123456789abcdef kivonotes\n",
       true, 2},
      {"kivo-pending-crash 1\nsignal 11\n", false, 0},
      {"kivo-pending-crash 1\nsignal 11\ntime 99999999999999999999999\n", false, 0},
      {"something else\nsignal 11\ntime 1\n", false, 0},
      {"", false, 0},
      {many, true, DiagnosticsRecord::maxFrames},
      {"kivo-pending-crash 1\nsignal 11\ntime 1\nframe zz 0 0x1\nframe 0x1 zz\n", true, 1},
  };
  for (const auto& c : cases) {
    auto crash = PendingCrash::parse(c.text);
    ASSERT_EQ(crash.has_value(), c.readable) << c.text.substr(0, 60);
    if (!crash) continue;
    EXPECT_EQ(crash->frames.size(), c.frames);
    auto stored = crash->record().sanitized();
    EXPECT_LE(stored.encoded().size(), 400'000u);
  }
  // Frames come out in the reverse of their order in the text: 0x4000 is written first and becomes
  // `frames[1]`. Its middle number 0 selects module 0, which supplies the name and UUID, while
  // 0x5000 names no module and stays without a name.
  auto crash = *PendingCrash::parse(cases[0].text);
  EXPECT_EQ(crash.pid, 7);
  EXPECT_EQ(crash.frames[1].binaryName, "kivonotes");
  EXPECT_EQ(crash.frames[1].offset, 0x10u);
  EXPECT_EQ(crash.frames[1].binaryUUID, "01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(crash.frames[0].address, 0x5000u);
  EXPECT_EQ(crash.frames[0].binaryName, std::nullopt);
  // Parsing accepts the odd module name; it is sanitizing that drops it, while the frame itself
  // stays.
  auto odd = PendingCrash::parse(many)->record().sanitized();
  EXPECT_EQ(odd.stacks[0].frames[0].binaryName, std::nullopt);
}

// The file is outside input: a time past what a timestamp holds (its nanoseconds would
// overflow) makes the file unreadable instead of a wrong date.
TEST(PendingCrash, ATimeATimestampCannotHoldIsRefused) {
  // Converting to seconds rounds down, so this is the last whole second that fits. With 64-bit
  // nanoseconds it is 9,223,372,036, and one more must be refused.
  constexpr std::int64_t latest =
      std::chrono::duration_cast<std::chrono::seconds>(Timestamp::duration::max()).count();
  struct Case {
    std::string time;
    bool readable;
  };
  const std::vector<Case> cases = {{"17000000000", false},
                                   {std::to_string(latest + 1), false},
                                   {"17179869183", false},
                                   {std::to_string(latest), true},
                                   {"0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    const auto crash =
        PendingCrash::parse("kivo-pending-crash 1\nsignal 11\ntime " + c.time + "\n");
    ASSERT_EQ(crash.has_value(), c.readable);
    if (!crash) continue;
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::seconds>(crash->time.time_since_epoch()).count(),
        std::stoll(c.time));
    // The report stores and reads back the same moment.
    const auto stored = DiagnosticsRecord::decode(crash->record().sanitized().encoded());
    EXPECT_EQ(stored.receivedAt, crash->time);
  }
}

// The kernel release is cut at its first dash, so 6.1.0-28-amd64 becomes 6.1.0. The codename may
// be quoted or not, and without one the parentheses are left out.
TEST(LinuxOSVersion, PassesTheOSVersionPattern) {
  EXPECT_EQ(linuxOSVersion("6.1.0-28-amd64", "ID=debian\nVERSION_CODENAME=bookworm\n"),
            "Linux 6.1.0 (bookworm)");
  EXPECT_EQ(linuxOSVersion("6.1.0-28-amd64", "VERSION_CODENAME=\"trixie\"\n"),
            "Linux 6.1.0 (trixie)");
  EXPECT_EQ(linuxOSVersion("5.15.0", ""), "Linux 5.15.0");
  DiagnosticsRecord record;
  // The version of the machine running the test must pass as well, or its reports would be stored
  // with "unknown".
  record.osVersion = linuxOSVersion();
  EXPECT_EQ(record.sanitized().osVersion, record.osVersion);
}

}  // namespace
}  // namespace kivo
