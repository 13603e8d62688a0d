// Two computers kept in step through the real sync server as a person sets it up: the server
// runs on a private database of its own, each application (offscreen, with its own home,
// session bus and keyring) is given the server's address and certificate in its Sync tab, the
// first signs in through Chromium with a virtual authenticator, the second with the same
// passkey, and the six words in the first's window pair them. Then what one computer writes,
// typed into the application's editor or with the kivonotes tool, reaches the other,
// attachments byte for byte and locked notes locked.
#include <fcntl.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/pairingui/paired_app.h"
#include "pairingui/pairing_texts.h"
#include "syncui/sync_controller.h"
#include "syncui/sync_settings_texts.h"
#include "test_support/file_bytes.h"
#include "test_support/run_process.h"
#include "test_support/temp_dir.h"

extern char** environ;

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
namespace texts = pairing_texts;
namespace st = sync_settings_texts;
using nlohmann::json;
constexpr const char* kUpToDate = "All notes are up to date";

bool executable(const fs::path& program) { return ::access(program.c_str(), X_OK) == 0; }
// The program of that name on PATH, or none.
fs::path onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && executable(fs::path(folder) / name)) return fs::path(folder) / name;
  return {};
}

// kivonotes-sync-server on 127.0.0.1 with everything as it comes: its own certificate, its
// private PostgreSQL cluster and its blobs in its folder, served at its own address; stopped
// with SIGTERM as it goes.
class OwnServer {
 public:
  explicit OwnServer(const fs::path& folder) : folder_(folder), log_(folder.string() + ".log") {
    fs::create_directories(folder_);
    // Started as root the server runs as its data folder's owner, never as root: the folder
    // is given to "postgres", who passes through the folders above it.
    if (::getuid() == 0) {
      if (const passwd* user = ::getpwnam("postgres"))
        if (::chown(folder_.c_str(), user->pw_uid, user->pw_gid) != 0)
          ADD_FAILURE() << "the server's folder could not be given to postgres";
      for (fs::path f = folder_.parent_path(); f != f.parent_path() && f != fs::temp_directory_path();
           f = f.parent_path())
        ::chmod(f.c_str(), 0711);
    }
    std::vector<std::string> store{KIVO_SYNC_SERVER_BINARY, "run",      "--data-dir",
                                   folder_.string(),        "--listen", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // A first start makes the cluster, which a loaded machine takes its time over.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    const fs::path readyFile = folder_ / "server.json";
    while (pid_ > 0 && !fs::exists(readyFile)) {
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (fs::exists(readyFile)) ready_ = json::parse(bytesOf(readyFile));
  }
  ~OwnServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  bool started() const { return ready_.contains("url"); }
  std::string output() const { return bytesOf(log_); }
  // The address it prints for devices once it serves, and the certificate authority of its
  // own certificate.
  std::string url() const {
    constexpr std::string_view kServing = "Kivo Notes sync server on ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      // Its last line of the start ends the printing.
      const std::string printed = output();
      const std::size_t at = printed.find(kServing);
      if (at != std::string::npos && printed.find("Ctrl-C") != std::string::npos) {
        const std::size_t from = at + kServing.size();
        return printed.substr(from, printed.find_first_of(" \n", from) - from);
      }
      if (std::chrono::steady_clock::now() > deadline) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::string caFile() const { return ready_.at("caFile"); }
  // The one-time code that creates the first account, as its administrator reads it.
  std::string setupCode() const {
    // As root the command runs as the folder's owner, as the server does.
    const ProcessResult shown =
        ::getuid() == 0
            ? runProcess("/usr/sbin/runuser", {"-u", "postgres", "--", KIVO_SYNC_SERVER_BINARY,
                                               "setup-code", "--data-dir", folder_.string()})
            : runProcess(KIVO_SYNC_SERVER_BINARY, {"setup-code", "--data-dir", folder_.string()});
    std::string code = shown.out;
    while (!code.empty() && (code.back() == '\n' || code.back() == ' ')) code.pop_back();
    return code;
  }

 private:
  fs::path folder_;
  fs::path log_;
  pid_t pid_ = -1;
  json ready_;
};

// The computer's browser: Chromium through passkey_browser.mjs, its passkeys in `passkeys`.
std::string chromiumFollowing(const std::string& caFile, const fs::path& passkeys,
                              const fs::path& errors) {
  // Chromium starts headless; the display variable is only for xdg-open's sake.
  return "link=$(env -u WAYLAND_DISPLAY -u DISPLAY '" + std::string(KIVO_NODE_BINARY) + "' '" +
         KIVO_PASSKEY_BROWSER + "' \"$1\" '" + caFile + "' '" + passkeys.string() + "' 2>>'" +
         errors.string() + "') || exit 1\n";
}

bool readyAndIdle(const json& a) { return a.value("ready", false) && !a.value("busy", true); }
std::string syncedUp(PairedApp& app) {
  return app
      .until(json{{"do", "sync"}},
             [](const json& a) {
               return a.value("status", "") == kUpToDate && !a.value("busy", true);
             })
      .value("status", "");
}
std::size_t wordCount(const std::string& text) {
  std::istringstream split(text);
  std::size_t n = 0;
  for (std::string word; split >> word;) ++n;
  return n;
}

// Opens the Sync tab, types the server's address, trusts its certificate file, checks the
// server and uses it; true when the tab then offers to sign in.
::testing::AssertionResult setServer(PairedApp& app, const OwnServer& server) {
  const auto ok = [](const json& a) { return a.value("ok", false); };
  if (!ok(app.until(json{{"do", "show"}, {"view", "settings"}}, ok)) ||
      !ok(app.ask("tab", "text", st::kSyncHeader)) || !app.front())
    return ::testing::AssertionFailure() << "no Sync tab\n" << app.errors();
  if (!app.showsSoon("Check Server")) return ::testing::AssertionFailure() << "no server rows";
  app.screenshot("own-" + app.library().parent_path().filename().string() + "-no-server");
  if (!ok(app.send(json{{"do", "type"}, {"field", "sync-server-address"}, {"text", server.url()}})))
    return ::testing::AssertionFailure() << "no address field";
  if (!ok(app.send(json{{"do", "certificate"}, {"path", server.caFile()}})))
    return ::testing::AssertionFailure() << "the certificate file was refused";
  if (!ok(app.press("Check Server"))) return ::testing::AssertionFailure() << "no Check Server";
  // "Use This Server" is enabled once the server answered as a sync server.
  const json enabled = app.until(json{{"do", "enabled"}, {"text", "Use This Server"}},
                                 [](const json& a) { return a.value("value", false); });
  if (!enabled.value("value", false))
    return ::testing::AssertionFailure() << "the server was not reachable\n" << app.errors();
  if (!app.shows("Reachable: this is a Kivo Notes sync server."))
    return ::testing::AssertionFailure() << "not told it is reachable";
  if (!ok(app.press("Use This Server"))) return ::testing::AssertionFailure() << "not saved";
  if (!app.showsSoon(st::kSignIn)) return ::testing::AssertionFailure() << "no sign-in";
  app.idle();
  return ::testing::AssertionSuccess();
}

// Two computers with browsers that share one passkey store, as synced passkeys are.
struct TwoComputers {
  TwoComputers(const OwnServer& server, const fs::path& folder)
      : passkeys(folder / "passkeys.json"),
        desk(folder / "desk", kOwnServer),
        deskBrowser(desk.browserFollowing(
            chromiumFollowing(server.caFile(), passkeys, folder / "desk-browser.log"))),
        laptop(folder / "laptop", kOwnServer),
        laptopBrowser(laptop.browserFollowing(
            chromiumFollowing(server.caFile(), passkeys, folder / "laptop-browser.log"))) {}
  fs::path passkeys;
  PairedApp desk;
  TestBrowser deskBrowser;
  PairedApp laptop;
  TestBrowser laptopBrowser;
};

class OwnServerAppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (onPath("chromium").empty()) GTEST_SKIP() << "chromium is not installed";
    if (!executable(fs::path(KIVO_POSTGRESQL_BIN_DIR) / "initdb"))
      GTEST_SKIP() << "PostgreSQL's initdb is not installed in " << KIVO_POSTGRESQL_BIN_DIR;
  }
  // `kivonotes` on the app's computer and library.
  ProcessResult runTool(const PairedApp& app, const std::vector<std::string>& args) const {
    ProcessOptions options;
    options.environment = app.environment();
    options.environment["KIVONOTES_TEST_RUN"] = "1";
    std::vector<std::string> all{"--data-dir", app.library().string()};
    all.insert(all.end(), args.begin(), args.end());
    return runProcess(KIVONOTES_EXECUTABLE, all, options);
  }
  // Its standard output, or the failure.
  std::string tool(const PairedApp& app, const std::vector<std::string>& args) const {
    const ProcessResult result = runTool(app, args);
    EXPECT_TRUE(result.exited && result.status == 0) << result.err;
    return result.out;
  }
  bool toolRuns(const PairedApp& app, const std::vector<std::string>& args) const {
    const ProcessResult result = runTool(app, args);
    return result.exited && result.status == 0;
  }
  // Asks again until `condition` holds, for two minutes at most: a loaded application may be
  // slow to answer another program.
  static bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
  }

  // The first computer: the server's address, then the account with the setup code and a new
  // passkey made in the browser.
  void setUpFirst(PairedApp& desk, const OwnServer& server, const fs::path& passkeys) {
    ASSERT_TRUE(setServer(desk, server));
    desk.screenshot("own-desk-server-set");
    ASSERT_TRUE(desk.press(st::kSetUpFirst).value("ok", false));
    ASSERT_TRUE(
        desk.send(json{{"do", "type"}, {"field", "sync-setup-code"}, {"text", server.setupCode()}})
            .value("ok", false));
    ASSERT_TRUE(desk.press(st::kCreateAccount).value("ok", false));
    ASSERT_TRUE(desk.showsSoon(st::kSaveKeyHeader))
        << desk.ask("state").dump() << desk.errors()
        << bytesOf(temp_.path() / "desk-browser.log") << server.output();
    EXPECT_TRUE(fs::exists(passkeys)) << "the passkey was made in the browser";
    ASSERT_TRUE(desk.front());
    ASSERT_TRUE(desk.press(st::kShowWords).value("ok", false));
    ASSERT_TRUE(desk.ask("tick", "text", st::kSavedAll).value("ok", false));
    ASSERT_TRUE(desk.press(st::kContinue).value("ok", false));
    ASSERT_TRUE(desk.until(json{{"do", "state"}}, readyAndIdle).value("ready", false))
        << desk.ask("state").dump();
    ASSERT_TRUE(desk.showsSoon(st::kDevicesHeader));
    desk.screenshot("own-desk-signed-in");
  }

  // The desk makes the account; the laptop, given the same address, signs in with the same
  // passkey, as a synced one is, and waits for approval.
  void signInBoth(TwoComputers& computers, const OwnServer& server) {
    ASSERT_NO_FATAL_FAILURE(setUpFirst(computers.desk, server, computers.passkeys));
    PairedApp& laptop = computers.laptop;
    ASSERT_TRUE(setServer(laptop, server));
    ASSERT_TRUE(laptop.press(st::kSignIn).value("ok", false));
    ASSERT_TRUE(laptop.showsSoon(texts::kWaitingForApproval))
        << laptop.ask("state").dump() << laptop.errors()
        << bytesOf(temp_.path() / "laptop-browser.log");
  }

  // `laptop`, signed in with the account's passkey and waiting for approval, is paired by the
  // six words in the desk's window and unlocks sync with them: in "Connect Another Device", or
  // under "Device Connection Request" in Settings ▸ Sync itself.
  enum class Where { sheet, panel };
  static void pairBySixWords(PairedApp& desk, PairedApp& laptop, Where where = Where::sheet) {
    ASSERT_TRUE(laptop.front());
    if (where == Where::sheet) {
      ASSERT_TRUE(desk.press(st::kConnectAnother).value("ok", false));
    }
    ASSERT_TRUE(desk.front());
    ASSERT_TRUE(desk.showsSoon(texts::kNewDeviceAsking));
    ASSERT_TRUE(desk.press(texts::kCompareWithThis).value("ok", false));
    const std::string words = desk.wordsSoon();
    EXPECT_EQ(wordCount(words), 6u) << words;
    desk.idle();
    ASSERT_EQ(laptop.wordsSoon(), words) << laptop.ask("state").dump() << laptop.errors()
                                         << desk.ask("state").dump() << desk.errors();
    ASSERT_TRUE(desk.ask("tick", "text", texts::kAllSixMatch).value("ok", false));
    ASSERT_TRUE(desk.press(texts::kApproveAndSend).value("ok", false));
    EXPECT_EQ(desk.idle().value("error", "?"), "");
    ASSERT_TRUE(laptop.showsSoon(texts::kUnlock)) << laptop.ask("state").dump();
    ASSERT_TRUE(laptop.ask("tick", "text", texts::kAllSixMatch).value("ok", false));
    ASSERT_TRUE(laptop.press(texts::kUnlock).value("ok", false));
    ASSERT_TRUE(laptop.until(json{{"do", "state"}}, readyAndIdle).value("ready", false))
        << laptop.ask("state").dump();
    ASSERT_TRUE(laptop.showsSoon(st::kDevicesHeader));
  }
  static void closePairing(PairedApp& desk) {
    if (desk.shows(texts::kDoneComparing)) desk.click(texts::kDoneComparing);
    if (desk.shows(texts::kClose)) desk.click(texts::kClose);
  }

  // A change to the library as the application makes it.
  static json change(PairedApp& app, json command) {
    command["do"] = "library";
    const json answer = app.send(command);
    EXPECT_TRUE(answer.value("ok", false)) << command.dump() << answer.dump();
    return answer;
  }
  static json notesOf(PairedApp& app) {
    return app.ask("content").value("value", json())["notes"];
  }

  TempDir temp_;
};

TEST_F(OwnServerAppsTest, TwoComputersSetUpTheirOwnServerSignInPairAndStayInStep) {
  const OwnServer server(temp_.path() / "server");
  ASSERT_TRUE(server.started()) << server.output();
  TwoComputers computers(server, temp_.path());
  PairedApp& desk = computers.desk;
  PairedApp& laptop = computers.laptop;
  ASSERT_NO_FATAL_FAILURE(signInBoth(computers, server));
  // The six words in the desk's window are the laptop's.
  ASSERT_NO_FATAL_FAILURE(pairBySixWords(desk, laptop));
  for (const char* mode : {"light", "dark"}) {
    ASSERT_TRUE(laptop.send(json{{"do", "appearance"}, {"mode", mode}}).value("ok", false));
    laptop.screenshot(std::string("own-laptop-paired-") + mode);
  }
  closePairing(desk);

  const auto holds = [](const json& rows, const std::string& row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  };

  // A note typed in the laptop's editor reaches the desk: the note opened there as another
  // program asks the application to, and the keys typed into its page.
  const std::string typed =
      change(laptop, {{"op", "create"}, {"text", "# Typed on the laptop\n\n"}})["id"];
  ASSERT_TRUE(eventually([&] {
    return toolRuns(laptop, {"app", "open", typed, "--edit"});
  })) << laptop.errors();
  const json shown = laptop.until(json{{"do", "editor"}}, [&](const json& e) {
    return e.value("note", "") == typed && e.value("ready", false);
  });
  ASSERT_TRUE(shown.value("ready", false)) << shown.dump() << laptop.errors();
  const json keys = laptop.send(json{{"do", "keys"}, {"keys", "Milk and bread"}});
  ASSERT_TRUE(keys.value("ok", false)) << keys.dump() << laptop.errors();
  const json edited = laptop.until(json{{"do", "editor"}}, [](const json& e) {
    return e.value("text", "").find("Milk and bread") != std::string::npos &&
           e.value("ready", false);
  });
  const std::string typedText = edited.value("text", "");
  ASSERT_NE(typedText.find("Milk and bread"), std::string::npos) << edited.dump();
  // Saved in the laptop's library, sent, and received by the desk.
  const std::string row = typed + "|" + typedText + "|notes|0";
  const auto savedNotes = [](const json& a) {
    return a.value("value", json::object()).value("notes", json::array());
  };
  ASSERT_TRUE(
      holds(savedNotes(laptop.until(json{{"do", "content"}},
                                    [&](const json& a) { return holds(savedNotes(a), row); })),
            row))
      << notesOf(laptop).dump();
  ASSERT_EQ(syncedUp(laptop), kUpToDate) << laptop.ask("state").dump();
  const json onDesk =
      desk.until(json{{"do", "sync"}}, [&](const json&) { return holds(notesOf(desk), row); });
  EXPECT_TRUE(holds(notesOf(desk), row))
      << onDesk.dump() << notesOf(desk).dump() << laptop.errors();

  // A note the kivonotes tool writes into the desk's library is sent by the desk's running
  // application by itself: the laptop's passes find it without the desk being asked to sync.
  const std::string created = tool(desk, {"create", "From the tool", "--content",
                                          "Written by another program", "--format", "json"});
  const std::string toolId = json::parse(created).at("id");
  const json arrived = laptop.until(json{{"do", "sync"}}, [&](const json&) {
    for (const json& row : notesOf(laptop))
      if (row.get<std::string>().starts_with(toolId + "|")) return true;
    return false;
  });
  const json laptopNotes = notesOf(laptop);
  const auto toolRow = std::find_if(laptopNotes.begin(), laptopNotes.end(), [&](const json& row) {
    return row.get<std::string>().starts_with(toolId + "|");
  });
  ASSERT_NE(toolRow, laptopNotes.end()) << arrived.dump() << desk.errors();
  EXPECT_NE(toolRow->get<std::string>().find("Written by another program"), std::string::npos);

  // An attachment and a locked note, from the desk.
  const std::string withFile =
      change(desk, {{"op", "create"}, {"text", "# Scan\n\nThe receipt"}})["id"];
  const std::string name = change(
      desk,
      {{"op", "attach"}, {"id", withFile}, {"name", "receipt.bin"}, {"size", 5 << 20}})["name"];
  const std::string secret =
      change(desk, {{"op", "create"}, {"text", "# Secret\n\nThe code"}})["id"];
  change(desk, {{"op", "lock"}, {"id", secret}, {"password", "desk password"}});
  ASSERT_EQ(syncedUp(desk), kUpToDate) << desk.ask("state").dump() << server.output();
  ASSERT_EQ(syncedUp(laptop), kUpToDate) << laptop.ask("state").dump() << laptop.errors();
  const json ours = desk.ask("content").value("value", json());
  const json theirs = laptop.ask("content").value("value", json());
  EXPECT_EQ(ours.at("notes"), theirs.at("notes"));
  EXPECT_EQ(ours.at("attachments"), theirs.at("attachments")) << "with the files' SHA-256";
  const fs::path file = fs::path("Attachments") / withFile / name;
  ASSERT_TRUE(fs::exists(laptop.library() / file)) << theirs.dump();
  EXPECT_TRUE(bytesOf(laptop.library() / file) == bytesOf(desk.library() / file))
      << "byte for byte";
  EXPECT_TRUE(holds(theirs.at("notes"), secret + "||notes|1")) << "locked, its text sealed";
  const auto unlocks = [&](const std::string& password) {
    return laptop.send(json{{"do", "library"}, {"op", "unlock"}, {"password", password}})
        .value("ok", false);
  };
  EXPECT_FALSE(unlocks("another password"));
  EXPECT_TRUE(unlocks("desk password"));
  desk.screenshot("own-desk-synced");

  EXPECT_EQ(laptop.quit(), 0) << laptop.errors();
  EXPECT_EQ(desk.quit(), 0) << desk.errors();
}

// A computer the account removed reconnects with its passkey as a new computer of the account,
// is paired by the six words in the other's window, and its library converges: what it wrote
// while removed leaves, and what the other wrote meanwhile arrives.
TEST_F(OwnServerAppsTest, AComputerTheAccountRemovedReconnectsAndIsPairedByTheSixWords) {
  const OwnServer server(temp_.path() / "server");
  ASSERT_TRUE(server.started()) << server.output();
  TwoComputers computers(server, temp_.path());
  PairedApp& desk = computers.desk;
  PairedApp& laptop = computers.laptop;
  ASSERT_NO_FATAL_FAILURE(signInBoth(computers, server));
  // Paired in Settings ▸ Sync, whose finished comparison stays there: "Done Comparing" is not
  // pressed.
  ASSERT_NO_FATAL_FAILURE(pairBySixWords(desk, laptop, Where::panel));
  // The desk's Sync tab in front keeps its requests current: the finished one goes, a new one
  // comes.
  const auto requestsShown = [&](std::size_t count) {
    return desk
               .until(json{{"do", "state"}},
                      [&](const json& a) {
                        return a.value("requests", count + 1) == count &&
                               !a.value("refreshing", true);
                      })
               .value("requests", count + 1) == count;
  };
  ASSERT_TRUE(desk.front());
  ASSERT_TRUE(requestsShown(0)) << desk.ask("state").dump();
  const std::string shared =
      change(desk, {{"op", "create"}, {"text", "# Shared groceries\n\nMilk"}})["id"];
  ASSERT_EQ(syncedUp(desk), kUpToDate) << desk.ask("state").dump();
  ASSERT_EQ(syncedUp(laptop), kUpToDate) << laptop.ask("state").dump();
  ASSERT_EQ(notesOf(desk), notesOf(laptop));

  // The desk removes the laptop's access; the laptop is told at its next pass.
  const json nameField = laptop.ask("field", "field", st::kDeviceName).value("value", json());
  const std::string laptopName = nameField.is_string() ? nameField.get<std::string>() : "";
  ASSERT_FALSE(laptopName.empty()) << laptop.ask("state").dump();
  ASSERT_TRUE(desk.front());
  ASSERT_TRUE(desk.press(st::kRemoveAccess).value("ok", false));
  ASSERT_TRUE(desk.press(st::kRemovePrefix + laptopName).value("ok", false))
      << desk.ask("state").dump();
  EXPECT_EQ(desk.idle().value("error", "?"), "");
  // Its own automatic pass may come first; a pass asked for after it clears the message and
  // does nothing more, so the message is looked for among every error the laptop showed.
  const auto told = [](const json& a) {
    const json errors = a.value("errors", json::array());
    return !a.value("busy", true) &&
           std::find(errors.begin(), errors.end(), sync_settings_texts::kRemovedFromAccount) !=
               errors.end();
  };
  const json removed = laptop.until(json{{"do", "sync"}}, told);
  ASSERT_TRUE(told(removed)) << removed.dump();
  EXPECT_FALSE(removed.value("ready", true)) << removed.dump();
  laptop.screenshot("own-laptop-removed");

  // Written on both while the laptop is away from the account.
  const std::string packing =
      change(laptop, {{"op", "create"}, {"text", "# Packing list\n\nWritten while removed"}})["id"];
  change(desk, {{"op", "edit"}, {"id", shared}, {"text", "# Shared groceries\n\nMilk\nBread"}});
  ASSERT_EQ(syncedUp(desk), kUpToDate) << desk.ask("state").dump();

  // Its passkey signs it in again as a new computer, which the six words pair.
  ASSERT_TRUE(laptop.front());
  ASSERT_TRUE(laptop.press(st::kReconnect).value("ok", false)) << laptop.ask("state").dump();
  ASSERT_TRUE(laptop.showsSoon(texts::kWaitingForApproval))
      << laptop.ask("state").dump() << laptop.errors()
      << bytesOf(temp_.path() / "laptop-browser.log");
  laptop.screenshot("own-laptop-reconnecting");
  ASSERT_TRUE(desk.front());
  ASSERT_TRUE(requestsShown(1)) << desk.ask("state").dump();
  // The finished comparison gives way in the panel to the new request: it hid it until "Done
  // Comparing".
  ASSERT_TRUE(desk.showsSoon(texts::kNewDeviceAsking)) << desk.ask("state").dump();
  EXPECT_FALSE(desk.shows(texts::kNewDeviceFinished));
  desk.screenshot("own-desk-next-request");
  ASSERT_NO_FATAL_FAILURE(pairBySixWords(desk, laptop, Where::panel));
  closePairing(desk);
  EXPECT_EQ(laptop.ask("state").value("error", "?"), "");
  // Listed under the name its field shows, from the pass the pairing ended with.
  const json fieldAgain = laptop.ask("field", "field", st::kDeviceName).value("value", json());
  const std::string nameAgain = fieldAgain.is_string() ? fieldAgain.get<std::string>() : "";
  ASSERT_FALSE(nameAgain.empty()) << laptop.ask("state").dump();
  EXPECT_TRUE(laptop.shows(nameAgain)) << nameAgain;
  EXPECT_FALSE(laptop.shows(sync_settings_texts::kUnnamedDevice));
  laptop.screenshot("own-laptop-paired-again");

  ASSERT_EQ(syncedUp(laptop), kUpToDate) << laptop.ask("state").dump() << laptop.errors();
  ASSERT_EQ(syncedUp(desk), kUpToDate) << desk.ask("state").dump();
  ASSERT_TRUE(desk.front());
  EXPECT_TRUE(desk.showsSoon(nameAgain)) << "the other computer lists it by that name too";
  EXPECT_FALSE(desk.shows(sync_settings_texts::kUnnamedDevice));
  const json onDesk = notesOf(desk);
  EXPECT_EQ(onDesk, notesOf(laptop));
  const auto holdsNote = [](const json& rows, const std::string& id, const std::string& text) {
    return std::any_of(rows.begin(), rows.end(), [&](const json& row) {
      const std::string r = row.get<std::string>();
      return r.starts_with(id + "|") && r.find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(holdsNote(onDesk, packing, "Written while removed")) << onDesk.dump();
  EXPECT_TRUE(holdsNote(notesOf(laptop), shared, "Bread")) << notesOf(laptop).dump();

  EXPECT_EQ(laptop.quit(), 0) << laptop.errors();
  EXPECT_EQ(desk.quit(), 0) << desk.errors();
}

}  // namespace
}  // namespace kivo::test
