#pragma once

// What the tests of applications on the real sync server share: the server on a private
// database of its own, each application given its address and certificate in its Sync tab, the
// first signing in through Chromium with a virtual authenticator, the others with the same
// passkey, paired by the six words in the first's window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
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
#include "test_support/server_process.h"
#include "test_support/temp_dir.h"

namespace kivo::test {

namespace fs = std::filesystem;
namespace texts = pairing_texts;
namespace st = sync_settings_texts;
using nlohmann::json;
constexpr const char* kUpToDate = "All notes are up to date";

inline bool executable(const fs::path& program) { return ::access(program.c_str(), X_OK) == 0; }
// The program of that name on PATH, or none.
inline fs::path onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && executable(fs::path(folder) / name)) return fs::path(folder) / name;
  return {};
}

// kivonotes-sync-server on 127.0.0.1 with everything as it comes: its own certificate, its
// private PostgreSQL cluster and its blobs in its folder, served at its own address; stopped
// with SIGTERM as it goes. A start that fails is told by started() and output(), so that a run
// of many histories goes on to the next.
class OwnServer {
 public:
  explicit OwnServer(const fs::path& folder) : folder_(folder) {
    try {
      process_.emplace(KIVO_SYNC_SERVER_BINARY, folder_);
    } catch (const std::exception& error) {
      failure_ = error.what();
    }
  }

  // Killed as a crash or a power cut ends it; its database stays as it was left.
  void kill9() {
    if (process_) process_->kill9();
  }
  // Started again at the address it had, as a restarted service is; true once it serves.
  bool restart() {
    if (!process_) return false;
    try {
      process_->restart();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool started() const { return process_.has_value(); }
  std::string output() const { return process_ ? process_->output() : failure_; }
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
  std::string caFile() const {
    return process_ ? process_->ready().at("caFile").get<std::string>() : "";
  }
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
  std::optional<ServerProcess> process_;
  std::string failure_;
};

// The computer's browser: Chromium through passkey_browser.mjs, its passkeys in `passkeys`.
inline std::string chromiumFollowing(const std::string& caFile, const fs::path& passkeys,
                                     const fs::path& errors) {
  // Chromium starts headless; the display variable is only for xdg-open's sake.
  return "link=$(env -u WAYLAND_DISPLAY -u DISPLAY '" + std::string(KIVO_NODE_BINARY) + "' '" +
         KIVO_PASSKEY_BROWSER + "' \"$1\" '" + caFile + "' '" + passkeys.string() + "' 2>>'" +
         errors.string() + "') || exit 1\n";
}

inline bool readyAndIdle(const json& a) {
  return a.value("ready", false) && !a.value("busy", true);
}
inline std::string syncedUp(PairedApp& app) {
  return app
      .until(json{{"do", "sync"}},
             [](const json& a) {
               return a.value("status", "") == kUpToDate && !a.value("busy", true);
             })
      .value("status", "");
}
inline std::size_t wordCount(const std::string& text) {
  std::istringstream split(text);
  std::size_t n = 0;
  for (std::string word; split >> word;) ++n;
  return n;
}

// Asks again until `condition` holds, for two minutes at most: a loaded application may be
// slow to answer another program.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// Opens the Sync tab, types the server's address, trusts its certificate file, checks the
// server and uses it; true when the tab then offers to sign in.
inline ::testing::AssertionResult setServer(PairedApp& app, const OwnServer& server) {
  const auto ok = [](const json& a) { return a.value("ok", false); };
  if (!ok(app.until(json{{"do", "show"}, {"view", "settings"}}, ok)) ||
      !ok(app.ask("tab", "text", st::kSyncHeader)) || !app.front())
    return ::testing::AssertionFailure() << "no Sync tab\n" << app.errors();
  if (!app.showsSoon("Check Server")) return ::testing::AssertionFailure() << "no server rows";
  app.screenshot("own-" + app.library().parent_path().filename().string() + "-no-server");
  // The field is read-only while the sync controller is busy, as a loaded launch may keep it, and
  // keys typed then are not taken: the address is typed again until the field holds it.
  const json address{{"do", "field"}, {"field", "sync-server-address"}};
  bool typed = true;
  json held;
  // Waits while the field stays empty; anything else it holds ends the wait.
  (void)eventually([&] {
    typed = ok(
        app.send(json{{"do", "type"}, {"field", "sync-server-address"}, {"text", server.url()}}));
    held = app.send(address).value("value", json());
    return !typed || held != json("");
  });
  if (!typed) return ::testing::AssertionFailure() << "no address field";
  if (held != server.url())
    return ::testing::AssertionFailure() << "the address field holds " << held.dump() << "\n"
                                         << app.ask("state").dump();
  if (!ok(app.send(json{{"do", "certificate"}, {"path", server.caFile()}})))
    return ::testing::AssertionFailure() << "the certificate file was refused";
  // The button stays disabled while the sync controller is busy, as a loaded launch may keep it.
  const json checkable = app.until(json{{"do", "enabled"}, {"text", "Check Server"}},
                                   [](const json& a) { return a.value("value", false); });
  if (!checkable.value("value", false) || !ok(app.press("Check Server")))
    return ::testing::AssertionFailure() << "no Check Server\n"
                                         << app.ask("state").dump() << app.errors();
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
  ProcessResult runTool(const PairedApp& app, const std::vector<std::string>& args,
                        std::string input = {}) const {
    ProcessOptions options;
    options.input = std::move(input);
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
  // The first computer: the server's address, then the account with the setup code and a new
  // passkey made in the browser.
  // `words`, when given, takes the account's 24 recovery words as the first computer shows them.
  void setUpFirst(PairedApp& desk, const OwnServer& server, const fs::path& passkeys,
                  std::string* words = nullptr) {
    ASSERT_TRUE(setServer(desk, server));
    desk.screenshot("own-desk-server-set");
    ASSERT_TRUE(desk.press(st::kSetUpFirst).value("ok", false));
    ASSERT_TRUE(
        desk.send(json{{"do", "type"}, {"field", "sync-setup-code"}, {"text", server.setupCode()}})
            .value("ok", false));
    ASSERT_TRUE(desk.press(st::kCreateAccount).value("ok", false));
    ASSERT_TRUE(desk.showsSoon(st::kSaveKeyHeader))
        << desk.ask("state").dump() << desk.errors() << bytesOf(temp_.path() / "desk-browser.log")
        << server.output();
    EXPECT_TRUE(fs::exists(passkeys)) << "the passkey was made in the browser";
    ASSERT_TRUE(desk.front());
    ASSERT_TRUE(desk.press(st::kShowWords).value("ok", false));
    if (words) {
      *words = desk.recoveryWordsSoon();
      ASSERT_EQ(wordCount(*words), 24u) << desk.ask("cells").dump();
    }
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
    ASSERT_NO_FATAL_FAILURE(signIn(computers.laptop, server));
  }
  // Another computer signs in with the account's passkey and waits for approval.
  void signIn(PairedApp& laptop, const OwnServer& server) {
    ASSERT_TRUE(setServer(laptop, server));
    ASSERT_TRUE(laptop.press(st::kSignIn).value("ok", false));
    ASSERT_TRUE(laptop.showsSoon(texts::kWaitingForApproval))
        << laptop.ask("state").dump() << laptop.errors()
        << bytesOf(laptop.library().parent_path().parent_path() /
                   (laptop.library().parent_path().filename().string() + "-browser.log"));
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
  static json notesOf(PairedApp& app) { return app.ask("content").value("value", json())["notes"]; }

  TempDir temp_;
};

}  // namespace kivo::test
