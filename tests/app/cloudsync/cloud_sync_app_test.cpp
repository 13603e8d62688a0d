// The application itself, off screen, syncing its default library through a cloud folder on
// this computer, its keyring on a private bus: iCloud sync is off without the folder, a library
// whose sync is on resumes at launch and holds the library, a quit keeps it on, and two
// applications on two machines converge, also when the person sets sync up through the iCloud
// tab of the application's settings window, and the copy in iCloud deleted there leaves the notes
// here backed up.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "app/app_process.h"
#include "app/app_test_support.h"
#include "app/driven_app.h"
#include "attachments/attachment_markdown.h"
#include "attachments/attachment_store.h"
#include "backup/library_backup.h"
#include "backuppackage/backup_package.h"
#include "cloudapply/cloud_first_run.h"
#include "clouddb/cloud_sync_owner_lock.h"
#include "cloudsyncui/cloud_sync_controller.h"
#include "db/connection.h"
#include "foundation/app_identity.h"
#include "store/note_store.h"
#include "test_support/db_test_support.h"
#include "test_support/file_bytes.h"
#include "test_support/local_cloud_listing.h"
#include "test_support/private_keyring.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const PrivateKeyring& keyring() {
  static const PrivateKeyring shared;
  return shared;
}

std::string outputOf(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 90s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A machine of its own: HOME and the XDG folders in the test's folder, no test-run guard, so
// the application opens its real default library there; the keyring on a private bus.
class CloudSyncAppTest : public EnvironmentTest {
 protected:
  CloudSyncAppTest() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring().busAddress().c_str(), 1);
    ::unsetenv("KIVONOTES_TEST_RUN");
    ::unsetenv("KIVONOTES_TEST_HOST");
    ::unsetenv(CloudSyncServices::cloudFolderKey);
    paths_ = AppPaths{temp_.path() / "data" / AppIdentity::current().libraryFolderName()};
  }
  ~CloudSyncAppTest() override { ::unsetenv(CloudSyncServices::cloudFolderKey); }

  fs::path cloud() const { return temp_.path() / "cloud"; }
  // The local cloud tool on the test's cloud folder, with `args`.
  std::string localCloud(const std::string& args) const {
    return std::string(KIVO_LOCALCLOUD_TOOL) + " '" + cloud().string() + "' " + args;
  }
  // Every record in the folder's zones, as the tool lists them.
  std::string cloudRecords() const { return outputOf(localCloud("records 2>&1")); }
  fs::path log() const { return paths_.logsURL() / "kivonotes-app.log"; }
  std::size_t launches() const {
    return occurrences(fs::exists(log()) ? bytesOf(log()) : std::string(), "launch finished");
  }
  // Whether another process holds the library's owner lock. The kernel's table of locks is read
  // first: a probe that takes the lock itself, for that moment, keeps a launching application
  // from taking it.
  bool ownerLockHeld() const {
    const fs::path lock = paths_.root / CloudSyncOwnerLock::fileName;
    struct stat info {};
    if (::stat(lock.c_str(), &info) != 0) return false;
    char file[64];
    std::snprintf(file, sizeof file, " %02x:%02x:%lu ", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long>(info.st_ino));
    std::ifstream locks("/proc/locks");
    bool listed = false;
    for (std::string line; !listed && std::getline(locks, line);)
      listed = line.find(" FLOCK ") != std::string::npos && line.find(file) != std::string::npos;
    return listed && ::system(("flock -n '" + lock.string() + "' true").c_str()) != 0;
  }
  // The backups the library lists in its "Backups".
  std::set<fs::path> backups() const {
    std::set<fs::path> out;
    const LibraryBackup library{AppDatabase::openExisting(paths_.databaseURL()), paths_};
    for (const LocalLibraryBackup& backup : library.localBackups()) out.insert(backup.url);
    return out;
  }
  bool switchedOn() {
    return CloudFirstRun::readSwitchedOn(AppDatabase::openExisting(paths_.databaseURL()));
  }

  // Makes `home` this process's machine: what it launches opens that machine's default library.
  void useMachine(const fs::path& home) {
    confineToFolder(home);
    paths_ = AppPaths{home / "data" / AppIdentity::current().libraryFolderName()};
  }
  std::optional<std::int64_t> notesTitled(const std::string& title) {
    return scalar<std::int64_t>(AppDatabase::openExisting(paths_.databaseURL()),
                                "SELECT count(*) FROM note WHERE text LIKE ?", "%" + title + "%");
  }

  // Switches the library's iCloud sync on with the live services over the cloud folder, as the
  // settings would, then lets the library go without switching it off.
  void switchOnInProcess() {
    ::setenv(CloudSyncServices::cloudFolderKey, cloud().c_str(), 1);
    make();
    insert("A note that travels");
    Environment variables{{CloudSyncServices::cloudFolderKey, cloud().string()}};
    CloudSyncServices services = CloudSyncServices::live(ResourceBundle::main(), variables);
    ASSERT_TRUE(services.available());
    {
      CloudSyncController controller(*environment_, services, true, CloudSyncScheduler::Timing{},
                                     {});
      const auto pump = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!done()) {
          runUntilIdle();
          ASSERT_LT(std::chrono::steady_clock::now(), deadline);
          std::this_thread::sleep_for(1ms);
        }
      };
      controller.turnOn();
      pump([&] { return !controller.isWorking(); });
      // A second library of the account joins through the keyring without a recovery choice.
      if (controller.recoveryPurpose()) {
        ASSERT_TRUE(controller.skipRecoveryWords(true)) << controller.problem().value_or("");
        pump([&] { return !controller.isWorking(); });
      }
      ASSERT_EQ(controller.state().kind(), CloudSyncState::Kind::upToDate)
          << controller.state().message() << " " << controller.problem().value_or("");
      bool closed = false;
      controller.close([&] { closed = true; });
      pump([&] { return closed; });
    }
    environment_.reset();
  }
};

TEST_F(CloudSyncAppTest, WithoutTheCloudFolderTheApplicationLeavesICloudSyncAlone) {
  {
    AppProcess app({}, temp_.path() / "errors.txt");
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(eventually([&] { return launches() == 1; }));
    EXPECT_EQ(app.terminate(), 0);
  }
  EXPECT_FALSE(fs::exists(paths_.root / CloudSyncOwnerLock::fileName));
  EXPECT_FALSE(fs::exists(CloudSyncServices::gatewayPinDirectory(paths_)));
  EXPECT_FALSE(switchedOn());
}

TEST_F(CloudSyncAppTest, ALibrarySwitchedOnResumesAtLaunchAndAQuitKeepsItOn) {
  ASSERT_NO_FATAL_FAILURE(switchOnInProcess());
  ASSERT_TRUE(switchedOn());
  ASSERT_FALSE(ownerLockHeld());
  const std::string records = cloudRecords();
  EXPECT_NE(records.find("KivoNotes\te.note."), std::string::npos) << records;

  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE(launch);
    AppProcess app({}, temp_.path() / "errors.txt");
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(eventually([&] { return launches() == static_cast<std::size_t>(launch); }));
    // Resumed without any action: the application holds the library for sync.
    EXPECT_TRUE(eventually([&] { return ownerLockHeld(); })) << bytesOf(log());
    EXPECT_EQ(app.terminate(), 0) << "it ended by itself";
    EXPECT_TRUE(switchedOn()) << "a quit is no switch-off";
    EXPECT_FALSE(ownerLockHeld());
  }
  EXPECT_EQ(occurrences(bytesOf(log()), "Shared-folder sync action failed"), 0u) << bytesOf(log());
}

TEST_F(CloudSyncAppTest, TwoRunningApplicationsOnTwoComputersHomesConvergeThroughOneCloudFolder) {
  const fs::path homeA = temp_.path() / "a";
  const fs::path homeB = temp_.path() / "b";
  useMachine(homeA);
  ASSERT_NO_FATAL_FAILURE(switchOnInProcess());
  const AppPaths libraryA = paths_;
  useMachine(homeB);
  ASSERT_NO_FATAL_FAILURE(switchOnInProcess());

  useMachine(homeA);
  AppProcess a({}, temp_.path() / "errors-a.txt");
  ASSERT_TRUE(a.started());
  ASSERT_TRUE(eventually([&] { return ownerLockHeld(); }));

  // A note made in B while it is closed goes up when B launches and comes down into A, which
  // hears of it from the cloud folder.
  useMachine(homeB);
  ASSERT_EQ(
      ::system((std::string(KIVONOTES_EXECUTABLE) + " create 'Made on B' >/dev/null 2>&1").c_str()),
      0);
  AppProcess b({}, temp_.path() / "errors-b.txt");
  ASSERT_TRUE(b.started());
  ASSERT_TRUE(eventually([&] { return ownerLockHeld(); }));
  paths_ = libraryA;
  EXPECT_TRUE(eventually([&] { return notesTitled("Made on B").value_or(0) == 1; }))
      << bytesOf(paths_.logsURL() / "kivonotes-app.log");
  EXPECT_EQ(b.terminate(), 0) << bytesOf(temp_.path() / "errors-b.txt");
  EXPECT_EQ(a.terminate(), 0) << bytesOf(temp_.path() / "errors-a.txt");
}

// An application on a machine of its own, as kivonotes-app composes it, that the test can ask
// what iCloud sync shows and have type into the note it shows.
class DrivenCloudApp : public DrivenApp {
 public:
  explicit DrivenCloudApp(const fs::path& errors) : DrivenApp({KIVO_CLOUD_DRIVER}, errors) {}
  // Once sync is up to date with nothing under way; an automatic sync may start any time, so
  // the state is read until it settles.
  json settled() {
    return until(json{{"do", "cloud"}}, [](const json& a) {
      return a.value("upToDate", false) && !a.value("working", true);
    });
  }
  // The settings window open on its iCloud tab, the tabs as it lists them.
  json openICloudTab() {
    // "Settings…" is in the menus once the application has finished launching.
    const json opened =
        until(json{{"do", "settings"}}, [](const json& a) { return a.value("ok", false); });
    if (!opened.value("ok", false)) return opened;
    const json tab = send(json{{"do", "tab"}, {"text", "Shared Folder"}});
    return tab.value("ok", false) ? opened : tab;
  }
  json pane() { return send(json{{"do", "pane"}}); }
  json paneUntil(const std::function<bool(const json&)>& done) {
    return until(json{{"do", "pane"}}, done);
  }
  bool click(const std::string& text) {
    return send(json{{"do", "click"}, {"text", text}}).value("ok", false);
  }
  bool enabled(const std::string& text) {
    return send(json{{"do", "enabled"}, {"text", text}}).value("value", false);
  }
  bool shows(const std::string& text) {
    return send(json{{"do", "shows"}, {"text", text}}).value("value", false);
  }
  json type(const std::string& field, const std::string& text, bool over = false) {
    return send(json{{"do", "typeInto"}, {"field", field}, {"text", text}, {"over", over}});
  }
  bool grab(const std::string& name) {
    fs::create_directories(KIVO_SCREENSHOTS);
    const fs::path picture = fs::path(KIVO_SCREENSHOTS) / name;
    return send(json{{"do", "grabSettings"}, {"path", picture.string()}}).value("ok", false);
  }
};

// The position a "Word N" field asks for.
int askedPosition(const std::string& field) {
  return std::stoi(field.substr(std::string("Word ").size()));
}

std::string joined(const std::vector<std::string>& words, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < words.size(); ++i) out += (i ? " " : "") + words[i];
  return out;
}

bool upToDate(const json& pane) {
  return pane.value("headline", "") == "Up to date" && !pane.value("lastSync", "").empty() &&
         pane.value("sheet", "x").empty();
}

// Turns sync on through the tab as a person does: the switch, the words shown, the three asked
// ones typed back (with `firstMistyped`, first with one of them wrong, then mended). Answers the
// 24 words.
// Whether the application's clock stands still from the words' copy on.
enum class ClockAtCopy { runs, held };

std::vector<std::string> switchOnThroughTheTab(DrivenCloudApp& app, bool firstMistyped = false,
                                               ClockAtCopy clock = ClockAtCopy::runs) {
  const json off = app.pane();
  EXPECT_EQ(off.value("switch", json()), json(false)) << off.dump();
  EXPECT_EQ(off.value("headline", ""), "Off") << off.dump();
  EXPECT_TRUE(app.grab("icloud-off.png"));

  EXPECT_TRUE(app.click("Sync through a shared folder"));
  const json sheet =
      app.paneUntil([](const json& p) { return p.value("sheet", "") == "cloud-recovery-sheet"; });
  EXPECT_EQ(sheet.value("sheet", ""), "cloud-recovery-sheet") << sheet.dump() << app.errors();
  EXPECT_TRUE(app.shows("Save your recovery words"));
  EXPECT_TRUE(sheet.value("words", json::array()).empty()) << "hidden until asked";
  EXPECT_TRUE(app.click("Show the words"));
  const json shown = app.pane();
  const std::vector<std::string> words = shown.value("words", std::vector<std::string>{});
  EXPECT_EQ(words.size(), 24u) << shown.dump();
  const std::vector<std::string> asked = shown.value("asked", std::vector<std::string>{});
  EXPECT_EQ(asked.size(), 3u) << shown.dump();
  if (words.size() != 24u) return {};
  // Onto the application's own clipboard, marked so that clipboard managers keep no history.
  if (clock == ClockAtCopy::held) {
    EXPECT_TRUE(app.send(json{{"do", "holdClock"}}).value("ok", false));
  }
  EXPECT_TRUE(app.click("Copy words"));
  EXPECT_TRUE(app.shows("Copied. The clipboard is cleared in a minute."));
  const json copied = app.send(json{{"do", "clipboard"}});
  EXPECT_EQ(copied.value("text", ""), joined(words, 24)) << copied.dump();
  EXPECT_EQ(copied.value("hint", ""), "secret") << copied.dump();
  for (const std::string& field : asked) {
    const int position = askedPosition(field);
    if (position < 1 || position > 24) {
      ADD_FAILURE() << field;
      return {};
    }
    const json typed = app.type(field, words[position - 1]);
    EXPECT_TRUE(typed.value("ok", false)) << typed.dump();
  }
  EXPECT_TRUE(app.grab("icloud-recovery-sheet.png"));
  if (firstMistyped) {
    const std::string& last = asked.back();
    const std::string right = words[askedPosition(last) - 1];
    EXPECT_TRUE(app.type(last, "x").value("ok", false));
    EXPECT_TRUE(app.click("Save recovery words"));
    const json refused = app.paneUntil([](const json& p) { return !p.value("error", "").empty(); });
    EXPECT_EQ(refused.value("error", ""),
              "One of the words is not right. Check your copy and try again.")
        << refused.dump() << app.errors();
    EXPECT_EQ(refused.value("sheet", ""), "cloud-recovery-sheet") << "the sheet stays";
    EXPECT_EQ(app.send(json{{"do", "field"}, {"field", last}}).value("value", ""), right + "x")
        << "what was typed stays to be mended";
    EXPECT_TRUE(app.grab("icloud-recovery-wrong-word.png"));
    EXPECT_TRUE(app.type(last, right, true).value("ok", false));
  }
  EXPECT_TRUE(app.click("Save recovery words"));
  const json synced = app.paneUntil(upToDate);
  EXPECT_TRUE(upToDate(synced)) << synced.dump() << app.errors();
  EXPECT_EQ(synced.value("switch", json()), json(true));
  return words;
}

TEST_F(CloudSyncAppTest,
       AnEditTypedIntoANoteOpenInOneApplicationArrivesInTheOtherAndBothEndUpToDate) {
  const fs::path homeA = temp_.path() / "a";
  const fs::path homeB = temp_.path() / "b";
  useMachine(homeA);
  ASSERT_NO_FATAL_FAILURE(switchOnInProcess());
  const std::vector<std::string> ids =
      textColumn(AppDatabase::openExisting(paths_.databaseURL()),
                 "SELECT id FROM note WHERE text LIKE ?", "%A note that travels%");
  ASSERT_EQ(ids.size(), 1u);
  const std::string& id = ids.front();
  useMachine(homeB);
  ASSERT_NO_FATAL_FAILURE(switchOnInProcess());
  const AppPaths libraryB = paths_;

  useMachine(homeA);
  DrivenCloudApp a(temp_.path() / "errors-a.txt");
  ASSERT_TRUE(a.started()) << a.hello().dump() << a.errors();
  useMachine(homeB);
  DrivenCloudApp b(temp_.path() / "errors-b.txt");
  ASSERT_TRUE(b.started()) << b.hello().dump() << b.errors();

  // Another program asks A to show the note, through A's automation socket; asked again
  // should a busy A not answer in time.
  useMachine(homeA);
  const std::string open =
      std::string(KIVONOTES_EXECUTABLE) + " app open " + id + " --edit >/dev/null 2>&1";
  ASSERT_TRUE(eventually([&] { return ::system(open.c_str()) == 0; }));
  const json shown = a.until(json{{"do", "editor"}}, [&](const json& e) {
    return e.value("note", "") == id && e.value("ready", false);
  });
  ASSERT_TRUE(shown.value("ready", false)) << shown.dump() << a.errors();

  ASSERT_TRUE(a.send(json{{"do", "type"}, {"keys", "Edited on A: "}}).value("ok", false));
  const json typed = a.until(json{{"do", "editor"}}, [](const json& e) {
    return e.value("text", "").find("Edited on A: ") != std::string::npos;
  });
  const std::string edited = typed.value("text", "");
  ASSERT_NE(edited.find("Edited on A: "), std::string::npos) << typed.dump() << a.errors();

  paths_ = libraryB;
  EXPECT_TRUE(eventually([&] {
    return scalar<std::int64_t>(AppDatabase::openExisting(paths_.databaseURL()),
                                "SELECT count(*) FROM note WHERE text = ?", edited)
               .value_or(0) == 1;
  })) << edited + "\n" + bytesOf(paths_.logsURL() / "kivonotes-app.log");
  for (DrivenCloudApp* app : {&a, &b}) {
    const json state = app->settled();
    EXPECT_TRUE(state.value("upToDate", false) && !state.value("working", true))
        << state.dump() << app->errors();
  }

  fs::create_directories(KIVO_SCREENSHOTS);
  const fs::path picture = fs::path(KIVO_SCREENSHOTS) / "edit-typed-on-a.png";
  EXPECT_TRUE(a.send(json{{"do", "grab"}, {"path", picture.string()}}).value("ok", false));
  EXPECT_EQ(b.quit(), 0) << b.errors();
  EXPECT_EQ(a.quit(), 0) << a.errors();
}

TEST_F(CloudSyncAppTest, ICloudSetUpInOnesSettingsWindowIsJoinedFromAnotherWithTheRecoveryWords) {
  ::setenv(CloudSyncServices::cloudFolderKey, cloud().c_str(), 1);
  const fs::path homeA = temp_.path() / "a";
  useMachine(homeA);
  DrivenCloudApp a(temp_.path() / "errors-a.txt");
  ASSERT_TRUE(a.started()) << a.hello().dump() << a.errors();
  ASSERT_EQ(::system((std::string(KIVONOTES_EXECUTABLE) +
                      " create 'Written on A before sync' >/dev/null 2>&1")
                         .c_str()),
            0);
  const json opened = a.openICloudTab();
  ASSERT_TRUE(opened.value("ok", false)) << opened.dump() << a.errors();
  EXPECT_EQ(opened.value("tabs", std::vector<std::string>{}),
            (std::vector<std::string>{"General", "Capture", "Appearance", "Typography",
                                      "Automation", "Sync", "Shared Folder", "Privacy", "Advanced"}));
  const std::vector<std::string> words = switchOnThroughTheTab(a, true);
  ASSERT_EQ(words.size(), 24u);
  EXPECT_TRUE(a.grab("icloud-synced.png"));

  // Another computer: a fresh library and a keyring without the account's key.
  const PrivateKeyring otherKeyring;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", otherKeyring.busAddress().c_str(), 1);
  useMachine(temp_.path() / "b");
  DrivenCloudApp b(temp_.path() / "errors-b.txt");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring().busAddress().c_str(), 1);
  ASSERT_TRUE(b.started()) << b.hello().dump() << b.errors();
  ASSERT_TRUE(b.openICloudTab().value("ok", false)) << b.errors();
  EXPECT_TRUE(b.click("Sync through a shared folder"));
  // The section may show while the headline still tells of the safety backup before it.
  const json needed = b.paneUntil([&](const json& p) {
    return p.value("headline", "") == "Recovery words needed" && b.shows("Use recovery words");
  });
  EXPECT_EQ(needed.value("headline", ""), "Recovery words needed") << needed.dump() << b.errors();
  EXPECT_EQ(needed.value("status", ""),
            "Enter your 24 recovery words to unlock your synced notes on this device.")
      << needed.dump() << b.errors();
  EXPECT_TRUE(b.shows("Create recovery words\u2026"));
  EXPECT_FALSE(b.enabled("Create recovery words\u2026")) << "no words without the key";
  EXPECT_TRUE(b.grab("icloud-words-needed.png"));

  EXPECT_TRUE(b.type("cloud-sync-recovery-entry", joined(words, 23)).value("ok", false));
  EXPECT_FALSE(b.enabled("Unlock Synced Notes")) << "23 words";
  EXPECT_TRUE(b.type("cloud-sync-recovery-entry", " " + words[23]).value("ok", false));
  EXPECT_TRUE(b.enabled("Unlock Synced Notes")) << "24 words";
  EXPECT_TRUE(b.click("Unlock Synced Notes"));
  EXPECT_EQ(b.send(json{{"do", "field"}, {"field", "cloud-sync-recovery-entry"}})
                .value("value", json("<no field>")),
            json(""))
      << "the words are gone from the field once pressed";
  const json joinedPane = b.paneUntil(upToDate);
  EXPECT_TRUE(upToDate(joinedPane)) << joinedPane.dump() << b.errors();
  EXPECT_TRUE(eventually([&] { return notesTitled("Written on A before sync").value_or(0) == 1; }))
      << bytesOf(paths_.logsURL() / "kivonotes-app.log");
  EXPECT_EQ(b.quit(), 0) << b.errors();
  EXPECT_EQ(a.quit(), 0) << a.errors();
}

TEST_F(CloudSyncAppTest,
       CopiedWordsLeaveTheClipboardAfterAMinuteAndADeletedICloudCopyLeavesTheNotesHereBackedUp) {
  ::setenv(CloudSyncServices::cloudFolderKey, cloud().c_str(), 1);
  useMachine(temp_.path() / "a");
  DrivenCloudApp a(temp_.path() / "errors-a.txt");
  ASSERT_TRUE(a.started()) << a.hello().dump() << a.errors();
  ASSERT_EQ(::system((std::string(KIVONOTES_EXECUTABLE) +
                      " create 'Kept on this computer' >/dev/null 2>&1")
                         .c_str()),
            0);
  ASSERT_TRUE(a.openICloudTab().value("ok", false)) << a.errors();
  const std::vector<std::string> words = switchOnThroughTheTab(a, false, ClockAtCopy::held);
  ASSERT_EQ(words.size(), 24u);

  // The words copied on the sheet stay a minute on the application's clock, the sheet long
  // closed, then leave the clipboard. The clock stood still from the copy on, however long the
  // switch-on's own steps took, and moves on to 59 seconds after it.
  const auto clipboard = [&] { return a.send(json{{"do", "clipboard"}}).value("text", "?"); };
  const json copied = a.send(json{{"do", "clipboard"}});
  EXPECT_EQ(copied.value("text", "?"), joined(words, 24));
  const std::int64_t since = copied.value("changedMillisecondsAgo", std::int64_t{-1});
  ASSERT_GE(since, 0) << copied.dump();
  ASSERT_LT(since, 50'000) << "the switch-on took most of the minute";
  ASSERT_TRUE(
      a.send(json{{"do", "advanceClock"}, {"milliseconds", 59'000 - since}}).value("ok", false));
  EXPECT_EQ(clipboard(), joined(words, 24)) << "not before the minute is up";
  ASSERT_TRUE(a.send(json{{"do", "advanceClock"}, {"seconds", 1}}).value("ok", false));
  EXPECT_EQ(
      a.until(json{{"do", "clipboard"}}, [](const json& c) { return c.value("text", "?").empty(); })
          .value("text", "?"),
      "")
      << a.errors();
  ASSERT_TRUE(a.send(json{{"do", "releaseClock"}}).value("ok", false));

  ASSERT_NE(cloudRecords().find("KivoNotes\t"), std::string::npos);
  const std::set<fs::path> backupsBefore = backups();
  // Pressed once nothing is under way: an automatic sync keeps the button disabled meanwhile.
  const json asking = a.until(json{{"do", "click"}, {"text", "Delete my shared-folder copy\u2026"}},
                              [](const json& p) { return p.value("ok", false); });
  ASSERT_TRUE(asking.value("ok", false)) << asking.dump() << a.errors();
  const json dialog = a.paneUntil([](const json& p) { return p.contains("dialog"); });
  EXPECT_EQ(dialog.value("dialog", ""), "Delete your shared-folder copy?") << dialog.dump();
  EXPECT_EQ(dialog.value("message", ""),
            "This deletes the copy of your notes that Kivo Notes keeps in your shared folder, including "
            "every attachment in it, and stops syncing on this computer. The notes on this "
            "computer stay exactly as they are. Your other devices keep their own notes but stop "
            "syncing until you upload again.");
  EXPECT_TRUE(a.grab("icloud-delete-dialog.png"));
  EXPECT_TRUE(a.click("Delete Shared-Folder Copy")) << a.errors();
  const std::string deletedNotice =
      "Your shared-folder copy was deleted. The notes on this computer are untouched.";
  const json deleted = a.paneUntil([&](const json& p) {
    return p.value("notice", "") == deletedNotice && p.value("switch", json()) == json(false);
  });
  EXPECT_EQ(deleted.value("notice", ""), deletedNotice) << deleted.dump() << a.errors();
  EXPECT_EQ(deleted.value("switch", json()), json(false)) << deleted.dump();
  EXPECT_FALSE(deleted.contains("dialog")) << deleted.dump();
  EXPECT_TRUE(a.grab("icloud-deleted.png"));
  EXPECT_EQ(cloudRecords(), "") << "both zones empty";

  // One backup more, made before the copy went, that reads back whole.
  std::vector<fs::path> added;
  for (const fs::path& backup : backups())
    if (!backupsBefore.contains(backup)) added.push_back(backup);
  ASSERT_EQ(added.size(), 1u);
  const fs::path unpacked = temp_.path() / "unpacked";
  BackupPackage::unpack(added.front(), unpacked);
  EXPECT_GE(BackupPackage::readPackage(unpacked).noteCount, 1);
  EXPECT_EQ(a.quit(), 0) << a.errors();
  EXPECT_FALSE(switchedOn());
  EXPECT_EQ(notesTitled("Kept on this computer").value_or(0), 1);
}

TEST_F(CloudSyncAppTest, AnotherICloudAccountKeptOfflineSendsItNothingAndLeavesSyncOff) {
  ::setenv(CloudSyncServices::cloudFolderKey, cloud().c_str(), 1);
  useMachine(temp_.path() / "a");
  DrivenCloudApp a(temp_.path() / "errors-a.txt");
  ASSERT_TRUE(a.started()) << a.hello().dump() << a.errors();
  ASSERT_TRUE(a.openICloudTab().value("ok", false)) << a.errors();
  ASSERT_EQ(switchOnThroughTheTab(a).size(), 24u);
  ASSERT_TRUE(switchedOn());

  const std::string before = cloudRecords();
  ASSERT_NE(before.find("KivoNotes\t"), std::string::npos) << before;
  ASSERT_EQ(::system(localCloud("account switch >/dev/null 2>&1").c_str()), 0);
  const json asked =
      a.paneUntil([](const json& p) { return p.value("sheet", "") == "cloud-account-sheet"; });
  ASSERT_EQ(asked.value("sheet", ""), "cloud-account-sheet") << asked.dump() << a.errors();
  EXPECT_TRUE(a.shows("A different shared folder"));
  EXPECT_TRUE(a.grab("icloud-account-changed.png"));
  EXPECT_TRUE(a.click("Keep this library offline"));
  const json kept = a.paneUntil([](const json& p) {
    return p.value("sheet", "x").empty() && p.value("switch", json()) == json(false);
  });
  EXPECT_EQ(kept.value("switch", json()), json(false)) << kept.dump() << a.errors();
  EXPECT_TRUE(a.grab("icloud-kept-offline.png"));
  EXPECT_EQ(a.quit(), 0) << a.errors();
  EXPECT_FALSE(switchedOn());
  EXPECT_EQ(cloudRecords(), before);
}


// An attachment whose parts never verify is an item that could not be read only while a version
// still waits for it: once its note is deleted elsewhere, the running application is up to date.
TEST_F(CloudSyncAppTest, AnUnreadableAttachmentNoLongerWaitedForIsNoLongerShown) {
  const fs::path homeA = temp_.path() / "a";
  const fs::path homeB = temp_.path() / "b";
  useMachine(homeA);
  ASSERT_NO_FATAL_FAILURE(switchOnInProcess());
  const AppPaths libraryA = paths_;
  useMachine(homeB);
  ASSERT_NO_FATAL_FAILURE(switchOnInProcess());

  useMachine(homeA);
  std::string id;
  {
    AppDatabase db = AppDatabase::openExisting(libraryA.databaseURL());
    const NoteStore store(db, nullptr, libraryA);
    id = store.createNote("Parts", std::chrono::system_clock::now()).id;
    AttachmentStore(libraryA, db).addData(std::string(1024 * 1024 + 5, 'p'), "parts.bin", id);
    store.commitText(id, "Parts\n\n" + AttachmentMarkdown::link("parts.bin"), *store.revision(id),
                     std::chrono::system_clock::now(), false);
  }
  ASSERT_NO_FATAL_FAILURE(switchOnInProcess());
  for (const std::string& part : recordNamesOfType(cloudRecords(), "BlobPart"))
    ASSERT_EQ(::system(localCloud("tamper " + part + " asset >/dev/null").c_str()), 0);

  useMachine(homeB);
  DrivenCloudApp b(temp_.path() / "errors-b.txt");
  ASSERT_TRUE(b.started()) << b.errors();
  const json unreadable = b.until(json{{"do", "cloud"}}, [](const json& state) {
    return state.value("message", "").starts_with("1 item from the shared folder could not be read");
  });
  ASSERT_TRUE(unreadable.value("message", "").starts_with("1 item from the shared folder could not be read"))
      << unreadable.dump() << b.errors();

  useMachine(homeA);
  {
    AppDatabase db = AppDatabase::openExisting(libraryA.databaseURL());
    const NoteStore store(db, nullptr, libraryA);
    store.trash({id}, std::chrono::system_clock::now());
    store.deletePermanently({id});
  }
  ASSERT_NO_FATAL_FAILURE(switchOnInProcess());
  useMachine(homeB);
  const json settled = b.settled();
  EXPECT_TRUE(settled.value("upToDate", false)) << settled.dump() << b.errors();
  EXPECT_EQ(scalar<std::int64_t>(AppDatabase::openExisting(paths_.databaseURL()),
                                 "SELECT COUNT(*) FROM ck_remote"),
            0);
  EXPECT_EQ(b.quit(), 0) << b.errors();
}

// A part tampered with after the running application was up to date: the note that needs it
// arrives, and the application shows an item that could not be read instead of "Up to date".
TEST_F(CloudSyncAppTest, APartTamperedWhileTheApplicationRunsIsShownAsUnreadable) {
  const fs::path homeA = temp_.path() / "a";
  const fs::path homeB = temp_.path() / "b";
  useMachine(homeA);
  ASSERT_NO_FATAL_FAILURE(switchOnInProcess());
  const AppPaths libraryA = paths_;
  useMachine(homeB);
  ASSERT_NO_FATAL_FAILURE(switchOnInProcess());
  DrivenCloudApp b(temp_.path() / "errors-b.txt");
  ASSERT_TRUE(b.started()) << b.errors();
  const json before = b.settled();
  ASSERT_TRUE(before.value("upToDate", false)) << before.dump() << b.errors();

  // Held still while the other computer sends and the part is tampered with: otherwise it may
  // fetch the whole part first, and then it is rightly up to date.
  b.pause(true);
  useMachine(homeA);
  {
    AppDatabase db = AppDatabase::openExisting(libraryA.databaseURL());
    const NoteStore store(db, nullptr, libraryA);
    const std::string id = store.createNote("Parts", std::chrono::system_clock::now()).id;
    AttachmentStore(libraryA, db).addData(std::string(1024 * 1024 + 5, 'p'), "parts.bin", id);
    store.commitText(id, "Parts\n\n" + AttachmentMarkdown::link("parts.bin"), *store.revision(id),
                     std::chrono::system_clock::now(), false);
  }
  const auto sendAndTamper = [&] {
    ASSERT_NO_FATAL_FAILURE(switchOnInProcess());
    for (const std::string& part : recordNamesOfType(cloudRecords(), "BlobPart"))
      ASSERT_EQ(::system(localCloud("tamper " + part + " asset >/dev/null").c_str()), 0);
  };
  sendAndTamper();
  b.pause(false);
  if (HasFatalFailure()) return;

  useMachine(homeB);
  const json unreadable = b.until(json{{"do", "cloud"}}, [](const json& state) {
    return state.value("message", "").starts_with("1 item from the shared folder could not be read");
  });
  EXPECT_TRUE(unreadable.value("message", "").starts_with("1 item from the shared folder could not be read"))
      << unreadable.dump() << b.errors();
  EXPECT_EQ(b.quit(), 0) << b.errors();
}

// One computer switched on, its note that travels in the folder, and its application running
// and up to date.
class CloudSyncTravellingNoteTest : public CloudSyncAppTest {
 protected:
  void startWithTheTravellingNote() {
    useMachine(temp_.path() / "a");
    ASSERT_NO_FATAL_FAILURE(switchOnInProcess());
    id_ = scalar<std::string>(AppDatabase::openExisting(paths_.databaseURL()),
                              "SELECT id FROM note WHERE text LIKE '%A note that travels%'");
    ASSERT_TRUE(id_);
    record_ = "e.note." + *id_;
    ASSERT_NE(cloudRecords().find(record_), std::string::npos);
    app_.emplace(temp_.path() / "errors-a.txt");
    ASSERT_TRUE(app_->started()) << app_->errors();
    ASSERT_TRUE(app_->settled().value("upToDate", false)) << app_->errors();
  }

  std::optional<std::string> id_;
  std::string record_;
  std::optional<DrivenCloudApp> app_;
};

// A note whose record went from the folder without a tombstone, then edited by another program
// while the application runs: the pane offers "Upload them again", which sends the note anew,
// and nothing of it stays waiting.
TEST_F(CloudSyncTravellingNoteTest, ANoteLostFromTheFolderIsSentAnewByUploadThemAgain) {
  ASSERT_NO_FATAL_FAILURE(startWithTheTravellingNote());
  DrivenCloudApp& a = *app_;
  const std::optional<std::string> id = id_;
  const std::string& record = record_;
  {
    Connection folder((cloud() / "cloud.sqlite").string(), Connection::OpenMode::readWrite);
    folder.execute("DELETE FROM record WHERE name=?", record);
  }
  ASSERT_EQ(::system((std::string(KIVONOTES_EXECUTABLE) + " append " + *id +
                      " --content ' then edited' >/dev/null 2>&1")
                         .c_str()),
            0);
  const json opened = a.openICloudTab();
  ASSERT_TRUE(opened.value("ok", false)) << opened.dump() << a.errors();
  const json missing = a.paneUntil([](const json& pane) {
    return pane.value("headline", "") == "Some notes are missing in the shared folder";
  });
  ASSERT_EQ(missing.value("headline", ""), "Some notes are missing in the shared folder")
      << missing.dump() << a.errors();
  ASSERT_TRUE(a.click("Upload them again")) << a.pane().dump();
  const json after = a.paneUntil(upToDate);
  EXPECT_TRUE(upToDate(after)) << after.dump() << a.errors();
  EXPECT_NE(cloudRecords().find(record), std::string::npos) << cloudRecords();
  const AppDatabase db = AppDatabase::openExisting(paths_.databaseURL());
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM sync_dirty"), 0);
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM ck_missing"), 0);
  EXPECT_EQ(a.quit(), 0) << a.errors();
}

// A note whose record in the folder was tampered with, then edited by another program while the
// application runs: the tab lists it as held with its two ways out. "Send This Computer's
// Version" sends the edit over the record; held again after another tamper, "Keep as a Separate
// Note" keeps the text in a new note that syncs, and the record is set aside untouched.
TEST_F(CloudSyncTravellingNoteTest, ANoteHeldForATamperedRecordIsSentOverItOrKeptAsASeparateNote) {
  ASSERT_NO_FATAL_FAILURE(startWithTheTravellingNote());
  DrivenCloudApp& a = *app_;
  const std::optional<std::string> id = id_;
  const std::string& record = record_;
  const json opened = a.openICloudTab();
  ASSERT_TRUE(opened.value("ok", false)) << opened.dump() << a.errors();
  const auto heldAfter = [&](const std::string& edit) {
    ASSERT_EQ(::system(localCloud("tamper " + record + " cipher >/dev/null").c_str()), 0);
    ASSERT_EQ(::system((std::string(KIVONOTES_EXECUTABLE) + " append " + *id + " --content '" +
                        edit + "' >/dev/null 2>&1")
                           .c_str()),
              0);
    const json held = a.paneUntil([&](const json& pane) {
      return pane.value("headline", "") == "Some items cannot be read yet" &&
             a.shows("Send This Computer's Version") && a.shows("Keep as a Separate Note");
    });
    ASSERT_EQ(held.value("headline", ""), "Some items cannot be read yet")
        << held.dump() << a.errors();
    EXPECT_TRUE(a.shows("Held on this computer"));
    EXPECT_TRUE(a.shows("A note that travels"));
  };
  const auto recordTag = [&] {
    Connection folder((cloud() / "cloud.sqlite").string(), Connection::OpenMode::readOnly);
    return folder.selectOne<std::string>("SELECT tag FROM record WHERE name=?", record)
        .value_or("");
  };

  ASSERT_NO_FATAL_FAILURE(heldAfter(" sent over"));
  EXPECT_TRUE(a.grab("shared-folder-held-note.png"));
  const std::string tampered = recordTag();
  ASSERT_TRUE(a.click("Send This Computer's Version")) << a.pane().dump();
  const json sent = a.paneUntil(upToDate);
  EXPECT_TRUE(upToDate(sent)) << sent.dump() << a.errors();
  EXPECT_FALSE(a.shows("Send This Computer's Version"));
  EXPECT_NE(recordTag(), tampered);
  {
    const AppDatabase db = AppDatabase::openExisting(paths_.databaseURL());
    EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM sync_dirty"), 0);
    EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM ck_quarantine"), 0);
  }

  ASSERT_NO_FATAL_FAILURE(heldAfter(" kept apart"));
  const std::string setAside = recordTag();
  ASSERT_TRUE(a.click("Keep as a Separate Note")) << a.pane().dump();
  const json kept = a.paneUntil(upToDate);
  EXPECT_TRUE(upToDate(kept)) << kept.dump() << a.errors();
  EXPECT_FALSE(a.shows("Keep as a Separate Note"));
  EXPECT_NE(recordTag(), setAside) << "the original's trashing goes over the record";
  {
    const AppDatabase db = AppDatabase::openExisting(paths_.databaseURL());
    const std::optional<std::string> copy = scalar<std::string>(
        db, "SELECT id FROM note WHERE location='notes' AND text LIKE '%kept apart%'");
    ASSERT_TRUE(copy);
    EXPECT_NE(*copy, *id);
    EXPECT_NE(cloudRecords().find("e.note." + *copy), std::string::npos) << cloudRecords();
    EXPECT_EQ(scalar<std::string>(db, "SELECT location FROM note WHERE id=?", *id), "trash");
    EXPECT_EQ(scalar<std::int64_t>(db, "SELECT COUNT(*) FROM ck_quarantine"), 0);
  }
  EXPECT_EQ(a.quit(), 0) << a.errors();
}

}  // namespace
}  // namespace kivo::test
