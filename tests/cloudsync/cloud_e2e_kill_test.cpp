// The end-to-end scene of two libraries killed with SIGKILL: once at every labelled durable step
// it passes, on A and then on B, and at random moments of their cycles. Every run goes on to
// the scene's end and both libraries end with the same notes and attachments, nothing lost, and
// every database whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "attachments/attachment_markdown.h"
#include "attachments/attachment_store.h"
#include "cloudsync/cloud_e2e_fixture.h"

extern char** environ;

namespace kivo::test {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

// Every label between the durable steps of switching on, the cycles, deleting the copy and
// uploading it again.
const std::vector<std::string>& allLabels() {
  static const std::vector<std::string> labels{
      "applier.afterLibraryWrite", "applier.afterNote", "blob.afterDownloadedPart",
      "blob.afterPartSaved", "blob.beforePart", "cleanup.beforeTransaction", "cycle.afterApply",
      "cycle.afterFetch", "cycle.afterUpload", "cycle.beforeUpload", "cycle.begin",
      "deleteCopy.afterDelete", "deleteCopy.beforeDelete", "firstRun.afterBackup", "firstRun.afterCleanup",
      "firstRun.afterConfigure", "firstRun.afterDownload", "firstRun.afterEnable",
      "firstRun.afterKeyCreation", "firstRun.afterKeys", "firstRun.afterUpload", "firstRun.begin",
      "keys.afterBundle", "keys.afterBundleWritten", "keys.afterLostRace",
      "keys.afterOwnSeedRemoved", "keys.afterPending", "keys.afterPendingCleared",
      "keys.afterProbe", "keys.afterRecoveryState", "keys.afterSeed", "keys.beforeBundle",
      "publisher.afterPrepare", "publisher.afterRecordSaved", "publisher.afterResultStored",
      "publisher.afterSending", "publisher.afterSubmit", "recordApplied.afterLibraryWrite",
      "recordApplied.afterPair", "recordSaved.afterDirtyDelete", "recordSaved.afterInflightDelete",
      "recordSaved.afterPair", "sink.afterPin", "sink.afterRecord", "sink.beforeRecord",
      "sink.beforeStateSave", "uploadAgain.afterBundle", "uploadAgain.afterReset",
      "uploadAgain.afterZone"};
  return labels;
}

Timestamp at(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
}

void copyTree(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::remove_all(to);
  std::filesystem::create_directories(to.parent_path());
  if (std::filesystem::exists(from))
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

// The driver run ended with SIGKILL after `delay`, or at its own end if that came first.
bool runKilledAfter(const Computer& computer, const std::vector<std::string>& command,
                    std::chrono::milliseconds delay) {
  std::vector<std::string> argStore{KIVO_CLOUD_SYNC_DRIVER};
  for (const std::string& arg : computer.arguments(command)) argStore.push_back(arg);
  std::vector<char*> argv;
  for (auto& arg : argStore) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [key, value] : computer.environment()) envStore.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : envStore) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed =
      ::posix_spawn(&pid, argStore[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    ADD_FAILURE() << "the driver could not be started";
    return false;
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// One step of the scene: edits made in the test, then one command of one library.
struct Step {
  char side;
  std::vector<std::string> command;
  std::function<void(const Computer& a, const Computer& b)> edits;
};

std::string attachmentBytes() {
  std::string bytes(static_cast<std::size_t>(kMiB + kMiB / 2), '\0');
  std::mt19937 random(7);
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Notes on both sides, an attachment in two parts, edits, trash, the copy deleted by A and made
// again by B, A back on.
std::vector<Step> scene() {
  return {
      {'A', {"switch-on", "--words-saved"},
       [](const Computer& a, const Computer&) {
         const Computer::Open library = a.open();
         for (int i = 0; i < 3; ++i)
           library.store.createNote("From A " + std::to_string(i), at(i));
       }},
      {'B', {"switch-on", "--skip"},
       [](const Computer&, const Computer& b) {
         const Computer::Open library = b.open();
         for (int i = 0; i < 2; ++i)
           library.store.createNote("From B " + std::to_string(i), at(10 + i));
       }},
      {'A', {"sync"},
       [](const Computer& a, const Computer&) {
         const Computer::Open library = a.open();
         const Note files = library.store.createNote("Files", at(20));
         AttachmentStore(library.paths, library.db).addData(attachmentBytes(), "part.bin",
                                                            files.id);
         library.store.commitText(files.id, "Files\n\n" + AttachmentMarkdown::link("part.bin"),
                                  *library.store.revision(files.id), at(21), false);
         const std::string first = library.rows("SELECT id FROM note WHERE text='From A 0'").at(0);
         library.store.commitText(first, "From A 0 edited", *library.store.revision(first),
                                  at(22), false);
         const std::string second = library.rows("SELECT id FROM note WHERE text='From A 1'").at(0);
         library.store.trash({second}, at(23));
       }},
      {'B', {"sync"},
       [](const Computer&, const Computer& b) {
         const Computer::Open library = b.open();
         library.store.createNote("From B 2", at(30));
       }},
      {'A', {"sync"}, nullptr},
      {'A', {"delete-copy"}, nullptr},
      {'B', {"sync"}, nullptr},
      {'B', {"upload-again"}, nullptr},
      {'A', {"switch-on", "--skip"}, nullptr},
  };
}

// Texts that must be on both sides at the end.
const std::vector<std::string>& keptTexts() {
  static const std::vector<std::string> texts{"From A 0 edited", "From A 1", "From A 2",
                                              "From B 0",        "From B 1", "From B 2",
                                              "Files\n\n" + AttachmentMarkdown::link("part.bin")};
  return texts;
}

class CloudE2EKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_E2E_KEYRING();
    keyring_.emplace();
  }

  std::filesystem::path folder(const std::string& name) const { return temp_.path() / name; }
  Computer computer(const std::string& name, const PrivateKeyring& keyring) const {
    Computer made(name, folder(name), folder("Cloud"), keyring);
    made.extraOptions = {"--part-bytes", std::to_string(kMiB)};
    return made;
  }
  void snapshot(std::size_t step) {
    for (const char* part : {"A", "B", "Cloud"})
      copyTree(folder(part), folder("snap-" + std::to_string(step)) / part);
  }
  void restore(std::size_t step) {
    for (const char* part : {"A", "B", "Cloud"})
      copyTree(folder("snap-" + std::to_string(step)) / part, folder(part));
  }

  // The scene once without kills, each step's edits made and the folders kept just before its
  // command; the labels each step passed.
  std::vector<std::set<std::string>> record() {
    const Computer a = computer("A", *keyring_);
    const Computer b = computer("B", *keyring_);
    std::vector<std::set<std::string>> passed;
    const std::vector<Step> steps = scene();
    // The libraries exist before their first edits.
    a.run({"state"});
    b.run({"state"});
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].edits) steps[i].edits(a, b);
      snapshot(i);
      const Computer& side = steps[i].side == 'A' ? a : b;
      const std::filesystem::path labels = folder("labels-" + std::to_string(i));
      std::vector<std::string> command{"--record", labels.string()};
      command.insert(command.end(), steps[i].command.begin(), steps[i].command.end());
      const DriverRun run = side.run(command);
      EXPECT_TRUE(run["error"].empty()) << i << ": " << run.describe();
      std::set<std::string> hit;
      std::ifstream in(labels);
      for (std::string line; std::getline(in, line);) hit.insert(line);
      passed.push_back(std::move(hit));
    }
    expectConvergedAndWhole(a, b);
    return passed;
  }

  // After a kill: the next launch resumes, then the person does again what was cut short.
  static void runAgain(const Computer& side, const Step& step) {
    const DriverRun resumed = side.run({"sync"});
    const bool switchingOn = step.command[0] == "switch-on";
    if (step.command[0] == "sync" || (switchingOn && resumed.state() == "upToDate")) return;
    const DriverRun again = side.run(step.command);
    EXPECT_TRUE(again["error"].empty()) << again.describe();
  }

  // From the folders kept before step `from`: its command killed by `kill`, then run again, and
  // the scene's other steps to its end.
  void replay(std::size_t from, const PrivateKeyring& keyring,
              const std::function<void(const Computer& side, const Step& step)>& kill) {
    restore(from);
    const Computer a = computer("A", keyring);
    const Computer b = computer("B", keyring);
    const std::vector<Step> steps = scene();
    kill(steps[from].side == 'A' ? a : b, steps[from]);
    runAgain(steps[from].side == 'A' ? a : b, steps[from]);
    for (std::size_t i = from + 1; i < steps.size(); ++i) {
      if (steps[i].edits) steps[i].edits(a, b);
      (steps[i].side == 'A' ? a : b).run(steps[i].command);
    }
    expectConvergedAndWhole(a, b);
  }

  // Kills each side's run at every label it passes in the scene, at the last step that does:
  // the fewest steps follow it.
  void killAtEveryLabel(char side) {
    const std::vector<std::set<std::string>> passed = record();
    const std::vector<Step> steps = scene();
    std::set<std::string> reached;
    for (std::size_t i = 0; i < steps.size(); ++i)
      if (steps[i].side == side) reached.insert(passed[i].begin(), passed[i].end());
    std::string never;
    for (const std::string& label : allLabels())
      if (!reached.contains(label)) never += " " + label;
    std::cout << "labels " << side << " never reaches:" << (never.empty() ? " none" : never)
              << std::endl;

    int killed = 0;
    for (const std::string& label : allLabels()) {
      std::optional<std::size_t> at;
      for (std::size_t i = 0; i < steps.size(); ++i)
        if (steps[i].side == side && passed[i].contains(label)) at = i;
      if (!at) continue;
      SCOPED_TRACE(std::string(1, side) + " killed at " + label + " in step " +
                   std::to_string(*at));
      // Key creation leaves its marks in the keyring: a scene from its start gets a new one.
      std::optional<PrivateKeyring> fresh;
      if (*at == 0) fresh.emplace();
      replay(*at, fresh ? *fresh : *keyring_, [&](const Computer& on, const Step& step) {
        const DriverRun run = on.run(step.command, {{"KIVONOTES_CRASH_POINT", label + ":0:kill"}});
        EXPECT_TRUE(run.killed) << run.describe();
        if (run.killed) ++killed;
      });
      if (HasFatalFailure()) return;
    }
    std::cout << "kills at labels on " << side << ": " << killed << std::endl;
    EXPECT_EQ(static_cast<std::size_t>(killed), reached.size());
  }

  void expectConvergedAndWhole(const Computer& a, const Computer& b) {
    EXPECT_TRUE(syncUntilConverged(a, b, std::nullopt));
    for (const Computer* side : {&a, &b}) {
      EXPECT_EQ(integrityOf(side->paths().databaseURL()), "ok") << side->name();
      const Computer::Open library = side->open();
      for (const std::string& text : keptTexts())
        EXPECT_EQ(library.rows("SELECT COUNT(*) FROM note WHERE text='" + text + "'"),
                  (std::vector<std::string>{"1"}))
            << side->name() << " lost " << text;
      const std::vector<std::string> files =
          library.rows("SELECT noteId FROM attachment WHERE filename='part.bin'");
      ASSERT_EQ(files.size(), 1u) << side->name();
      const auto file = side->paths().attachmentsURL() / files[0] / "part.bin";
      EXPECT_TRUE(std::filesystem::exists(file) && readFile(file) == attachmentBytes())
          << side->name() << " lost the attachment";
    }
    EXPECT_EQ(integrityOf(folder("Cloud") / "cloud.sqlite"), "ok");
  }

  TempDir temp_;
  std::optional<PrivateKeyring> keyring_;
};

TEST_F(CloudE2EKillTest, AKillOfAAtEveryLabelEndsConvergedWithNothingLost) {
  killAtEveryLabel('A');
}

TEST_F(CloudE2EKillTest, AKillOfBAtEveryLabelEndsConvergedWithNothingLost) {
  killAtEveryLabel('B');
}

TEST_F(CloudE2EKillTest, KillsAtRandomMomentsOfACycleEndConvergedWithNothingLost) {
  record();
  // The cycles with work of their own: A sending the attachment, B taking it in.
  const std::vector<std::size_t> cycles{2, 3};
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment(0, 2500);
  constexpr int kKillsPerSide = 5;
  int killed = 0;
  for (const std::size_t step : cycles) {
    for (int n = 0; n < kKillsPerSide; ++n) {
      const int delay = moment(random);
      SCOPED_TRACE("step " + std::to_string(step) + " killed after " + std::to_string(delay) +
                   " ms");
      replay(step, *keyring_, [&](const Computer& on, const Step& which) {
        if (runKilledAfter(on, which.command, std::chrono::milliseconds(delay))) ++killed;
      });
      if (HasFatalFailure()) return;
    }
  }
  // A run that ended before its moment came is a plain run; the count says how many were cut.
  std::cout << "random kills that cut a run short: " << killed << " of "
            << cycles.size() * kKillsPerSide << std::endl;
}

}  // namespace
}  // namespace kivo::test
