#include "diagnostics/coredump_report.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>

#include "diagnostics/crash_handler.h"
#include "diagnostics/diagnostics_collector.h"
#include "diagnostics/system_diagnostics_source.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMessage =
    "Process 4242 (kivonotes) of user 1000 dumped core.\n"
    "\n"
    "Module /usr/bin/kivonotes with build-id 0a1b2c3d4e5f67890a1b2c3d4e5f6789aabbccdd\n"
    "Module libc.so.6 from deb glibc-2.36 with build-id ffeeddccbbaa99887766554433221100ffee\n"
    "Stack trace of thread 4242:\n"
    "#0  0x00007f0000001000 raise (libc.so.6 + 0x3c0ab)\n"
    "#1  0x0000555500002000 My Secret Note Title (/usr/bin/kivonotes + 0x1234)\n"
    "#2  0x0000555500003000 n/a (n/a + 0x0)\n"
    "\n"
    "Stack trace of thread 4243:\n"
    "#0  0x00007f0000004000 poll (libc.so.6 + 0x100)\n"
    "ELF object binary architecture: AMD x86-64\n";

TEST(CoredumpEntry, StackTextBecomesModuleNamesAndNumbersOnly) {
  CoredumpEntry entry{1'700'000'000'123'456ull, "11", 4242, std::string(kMessage)};
  auto record = entry.record(DiagnosticsVersions{"1.4", "212", "Linux 6.1.0 (bookworm)"}, {});
  EXPECT_EQ(diagnosticsDateText(record.receivedAt), "2023-11-14T22:13:20Z");
  EXPECT_EQ(record.periodEnd, record.receivedAt);
  EXPECT_EQ(record.facts.at("signal"), "11");
  EXPECT_EQ(record.facts.at("terminationReason"), "Namespace SIGNAL, Code 11");
  ASSERT_EQ(record.stacks.size(), 2u);
  EXPECT_TRUE(record.stacks[0].attributed);
  EXPECT_FALSE(record.stacks[1].attributed);
  const auto& frames = record.stacks[0].frames;
  ASSERT_EQ(frames.size(), 3u);
  // Callers first: the text's last frame is the root.
  EXPECT_EQ(frames[0].binaryName, std::nullopt);  // systemd's "n/a"
  EXPECT_EQ(frames[0].offset, std::nullopt);
  EXPECT_EQ(frames[1].binaryName, "kivonotes");
  EXPECT_EQ(frames[1].offset, 0x1234u);
  EXPECT_EQ(frames[1].address, 0x555500002000u);
  EXPECT_EQ(frames[1].binaryUUID, "0A1B2C3D-4E5F-6789-0A1B-2C3D4E5F6789");
  EXPECT_EQ(frames[2].binaryName, "libc.so.6");
  EXPECT_EQ(frames[2].binaryUUID, "FFEEDDCC-BBAA-9988-7766-554433221100");
  EXPECT_EQ(frames[2].depth, 2);
  std::string stored = record.sanitized().encoded();
  EXPECT_EQ(stored.find("Secret"), std::string::npos);
  EXPECT_EQ(stored.find("raise"), std::string::npos);
}

TEST(CoredumpEntry, HostileStackTextStaysWithinTheLimits) {
  std::string many = "Stack trace of thread 1:\n";
  for (int i = 0; i < 10000; ++i) many += "#" + std::to_string(i) + " 0x10 f (libx.so + 0x20)\n";
  for (int t = 0; t < 100; ++t) many += "\nStack trace of thread 2:\n#0 0x1 f (a + 0x1)\n";
  std::string odd = "Stack trace of thread 1:\n#0 0x" + std::string(40, 'f') +
                    " \xff\xfe (\xc3\x28 + 0xzz)\n#1\n#x 0x1\n#2 0x1 (" + std::string(100000, '(') +
                    "\n#3 0x1 name (lib + 0x" + std::string(30, '9') + ")";
  for (const std::string& text : {many, odd, std::string(1 << 20, '#'), std::string()}) {
    auto stacks = CoredumpEntry::callStacks(text);
    std::size_t frames = 0;
    for (const auto& stack : stacks) frames += stack.frames.size();
    EXPECT_LE(stacks.size(), DiagnosticsRecord::maxStacks);
    EXPECT_LE(frames, DiagnosticsRecord::maxFrames);
    DiagnosticsRecord record;
    record.stacks = stacks;
    auto clean = record.sanitized();
    EXPECT_EQ(clean.sanitized(), clean);
    EXPECT_NO_THROW(DiagnosticsRecord::decode(clean.encoded()));
  }
  auto stacks = CoredumpEntry::callStacks(many);
  EXPECT_EQ(stacks.size(), 64u);
  EXPECT_EQ(stacks[0].frames.size(), 1000u);
  auto broken = CoredumpEntry::callStacks(odd);
  ASSERT_EQ(broken.size(), 1u);
  for (const auto& frame : broken[0].frames) {
    EXPECT_FALSE(frame.binaryName && frame.binaryName->find('\xff') != std::string::npos);
  }
}

TEST(SystemDiagnosticsSource, AJournalEntryOfTheSameProcessWinsOverThePendingFile) {
  test::TempDir temp;
  auto pending = [&](int pid) {
    std::ofstream(temp.path() / "pending-crash")
        << "kivo-pending-crash 1\nsignal 6\ntime 1700000000\npid " << pid << "\n";
  };
  CoredumpJournal journal{true, {CoredumpEntry{1'700'000'000'000'000ull, "11", 4242, ""}}, "c"};
  pending(4242);
  auto records = SystemDiagnosticsSource::launchRecords(temp.path(), {}, journal, {});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].facts.at("signal"), "11");
  EXPECT_FALSE(fs::exists(temp.path() / "pending-crash"));

  pending(4243);
  records = SystemDiagnosticsSource::launchRecords(temp.path(), {}, journal, {});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].facts.at("signal"), "6");

  std::ofstream(temp.path() / "pending-crash") << std::string(4096, '\xff');
  EXPECT_TRUE(SystemDiagnosticsSource::launchRecords(temp.path(), {}, {}, {}).empty());
  EXPECT_FALSE(fs::exists(temp.path() / "pending-crash"));
}

KIVO_CHILD_ROUTINE(crashForTheJournal) {
  CrashHandler::install(args.at(0), DiagnosticsVersions{"1.4", std::nullopt, linuxOSVersion()});
  ::raise(SIGSEGV);
  return 0;
}

TEST(SystemDiagnosticsSource, ACrashInTheJournalIsStoredOnce) {
  if (!fs::exists("/usr/lib/systemd/systemd-coredump") &&
      !fs::exists("/lib/systemd/systemd-coredump")) {
    GTEST_SKIP() << "systemd-coredump is not installed, so no crash reaches the journal";
  }
  std::ifstream pattern("/proc/sys/kernel/core_pattern");
  std::string handler;
  std::getline(pattern, handler);
  if (handler.find("systemd-coredump") == std::string::npos) {
    GTEST_SKIP() << "the kernel does not hand core dumps to systemd-coredump";
  }
  test::TempDir temp;
  fs::path folder = temp.path() / "Kivo Notes Diagnostics";
  fs::path exe = fs::read_symlink("/proc/self/exe");
  {
    SystemDiagnosticsSource first(folder, {}, exe);
    first.finishAfterLaunchReports();
    DiagnosticsCollector(DiagnosticsStore(folder, DiagnosticsRetention::standard),
                         std::shared_ptr<DiagnosticsSource>(&first, [](auto*) {}), nullptr)
        .run();
  }
  DiagnosticsStore store(folder, DiagnosticsRetention::standard);
  std::size_t before = store.entries().size();
  auto child = test::ChildProcess::start("crashForTheJournal", {folder.string()});
  child.wait();
  bool found = false;
  for (int attempt = 0; attempt < 50 && !found; ++attempt) {
    ::usleep(200'000);
    found = CoredumpJournal::read(exe, std::nullopt).entries.size() > 0;
  }
  if (!found) GTEST_SKIP() << "no journal entry arrived for the crash";
  for (int run = 0; run < 2; ++run) {
    SystemDiagnosticsSource source(folder, {}, exe);
    source.finishAfterLaunchReports();
    DiagnosticsCollector(store, std::shared_ptr<DiagnosticsSource>(&source, [](auto*) {}), nullptr)
        .run();
    EXPECT_EQ(store.entries().size(), before + 1) << run;
  }
  EXPECT_FALSE(fs::exists(folder / "pending-crash"));
}

}  // namespace
}  // namespace kivo
