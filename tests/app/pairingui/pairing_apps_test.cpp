// Two applications offscreen, each on a computer of its own (its home, its session bus and its
// keyring), pairing through the local sync service as a person would: the new device shows its
// code and QR code, the connected one lists the request and compares, both show the same six
// words, and the key goes and is used only after both ticks. Screenshots of both sides are saved
// for a person to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/driven_app.h"
#include "pairingui/pairing_texts.h"
#include "sync/sync_test_service.h"
#include "sync/sync_transfer_invitation.h"
#include "test_support/file_bytes.h"
#include "test_support/private_keyring.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
namespace texts = pairing_texts;
using nlohmann::json;
using std::chrono::seconds;
constexpr const char* kUpToDate = "All notes are up to date";

// One application on a computer of its own, driven through its standard input and output.
class PairedApp {
 public:
  PairedApp(const fs::path& place, const std::string& account)
      : library_(place / "library"),
        log_(place / "stderr.log"),
        app_(arguments(library_, account), (fs::create_directories(place), log_),
             overrides(keyring_)) {
    const json& hello = app_.hello();
    if (!hello.value("ok", false))
      throw std::runtime_error("the application did not start: " + hello.dump() + "\n" +
                               bytesOf(log_));
    accountId_ = hello.at("accountId").get<std::string>();
    deviceId_ = hello.at("deviceId").get<std::string>();
  }
  // Quits it as the desktop does, and answers its exit status (-100 - the signal that ended it).
  int quit() { return app_.quit(); }

  const std::string& accountId() const { return accountId_; }
  const std::string& deviceId() const { return deviceId_; }
  const fs::path& log() const { return log_; }
  // The end of what it wrote to its standard error.
  std::string errors() const { return app_.errors(); }

  json send(const json& command) { return app_.send(command); }
  // Asks until `condition` holds of the answer, for two minutes at most.
  json until(const json& command, const std::function<bool(const json&)>& condition) {
    return app_.until(command, condition);
  }
  json ask(const std::string& what, const std::string& key = {}, const std::string& value = {}) {
    json command{{"do", what}};
    if (!key.empty()) command[key] = value;
    return send(command);
  }
  bool shows(const std::string& text) { return ask("shows", "text", text).value("value", false); }
  bool showsSoon(const std::string& text) {
    return until(json{{"do", "shows"}, {"text", text}},
                 [](const json& a) { return a.value("value", false); })
        .value("value", false);
  }
  bool enabled(const std::string& text) {
    return ask("enabled", "text", text).value("value", false);
  }
  std::string words() { return ask("words").value("value", ""); }
  std::string wordsSoon() {
    return until(json{{"do", "words"}}, [](const json& a) { return !a.value("value", "").empty(); })
        .value("value", "");
  }
  json click(const std::string& text) { return ask("click", "text", text); }
  // Clicks once the button is there and enabled.
  json press(const std::string& text) {
    return until(json{{"do", "click"}, {"text", text}},
                 [](const json& a) { return a.value("ok", false); });
  }
  // Brings the pairing window to the front until it is the active one (the main window the
  // launch opened may take the front after it).
  bool front() {
    return until(json{{"do", "front"}}, [](const json& a) { return a.value("active", false); })
        .value("active", false);
  }
  bool away() {
    return !until(json{{"do", "away"}}, [](const json& a) {
              return !a.value("active", true);
            }).value("active", true);
  }
  bool show(const std::string& view) {
    return ask("show", "view", view).value("ok", false) && front();
  }
  json idle() {
    return until(json{{"do", "state"}}, [](const json& a) { return !a.value("busy", true); });
  }
  // Saves what a person would see, and answers the file.
  fs::path screenshot(const std::string& name) {
    fs::create_directories(KIVO_SCREENSHOTS);
    const fs::path file = fs::path(KIVO_SCREENSHOTS) / (name + ".png");
    EXPECT_TRUE(ask("grab", "path", file.string()).value("ok", false)) << name;
    return file;
  }

 private:
  static std::vector<std::string> arguments(const fs::path& library, const std::string& account) {
    std::vector<std::string> args{KIVO_PAIRING_DRIVER, "--data-dir", library.string()};
    if (account.empty()) {
      args.push_back("--new-account");
    } else {
      args.push_back("--account");
      args.push_back(account);
    }
    return args;
  }
  // Its own session bus and keyring, and its own configuration, caches and temporary files.
  static std::map<std::string, std::string> overrides(const PrivateKeyring& keyring) {
    std::map<std::string, std::string> env = keyring.environment();
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
      const fs::path folder = keyring.home() / name;
      fs::create_directories(folder);
      env[name] = folder.string();
    }
    return env;
  }

  PrivateKeyring keyring_;
  fs::path library_;
  fs::path log_;
  DrivenApp app_;
  std::string accountId_;
  std::string deviceId_;
};

// What zbarimg reads in the image.
std::string decoded(const fs::path& image) {
  const std::string command = "zbarimg --raw -q '" + image.string() + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::size_t wordCount(const std::string& text) {
  std::istringstream split(text);
  std::size_t n = 0;
  for (std::string word; split >> word;) ++n;
  return n;
}

class PairingAppsTest : public ::testing::Test {
 protected:
  // "METHOD path" of the device's requests after `since`.
  std::vector<std::string> requestsOf(const PairedApp& app, std::int64_t since) {
    std::vector<std::string> out;
    const json log = service_.control("GET", "/test/requests?after=" + std::to_string(since));
    for (const json& entry : log["requests"])
      if (entry["deviceId"] == app.deviceId())
        out.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
    return out;
  }
  std::size_t count(const PairedApp& app, std::int64_t since, const std::string& request) {
    std::size_t n = 0;
    for (const std::string& r : requestsOf(app, since)) n += r == request;
    return n;
  }
  // The new device waiting with its options open, and its pairing code as copied.
  std::string openRequest(PairedApp& fresh) {
    // Asked again while the launch's own operation still runs, which refuses it.
    EXPECT_TRUE(fresh
                    .until(json{{"do", "receive"}},
                           [](const json& a) { return a.value("receiving", false); })
                    .value("receiving", false))
        << fresh.ask("state").dump() << bytesOf(fresh.log());
    EXPECT_TRUE(fresh.show("receiver"));
    EXPECT_TRUE(fresh.showsSoon(texts::kWaitingForApproval));
    EXPECT_TRUE(fresh.press(texts::kOtherOptions).value("ok", false));
    EXPECT_TRUE(fresh.press(texts::kCopyCode).value("ok", false));
    return fresh.ask("clipboard").value("value", "");
  }

  TempDir temp_;
  SyncTestService service_;
};

TEST_F(PairingAppsTest, TheNewDeviceUnlocksFromTheRequestListAndPullsEveryNote) {
  PairedApp old(temp_.path() / "desk", "");
  ASSERT_TRUE(
      old.until(json{{"do", "state"}},
                [](const json& a) { return a.value("ready", false) && !a.value("busy", true); })
          .value("ready", false))
      << bytesOf(old.log());
  for (const auto& [id, text] :
       {std::pair{"0190eeee-0000-7000-8000-000000000001", "# Shared groceries"},
        std::pair{"0190eeee-0000-7000-8000-000000000002", "# Trip plans\n\nThe train at nine"}})
    ASSERT_TRUE(old.send(json{{"do", "note"}, {"id", id}, {"text", text}}).value("ok", false));
  ASSERT_EQ(old.until(json{{"do", "sync"}},
                      [](const json& a) { return a.value("status", "") == kUpToDate; })
                .value("status", ""),
            kUpToDate);

  PairedApp fresh(temp_.path() / "laptop", old.accountId());
  const std::string code = openRequest(fresh);
  ASSERT_FALSE(code.empty());
  EXPECT_TRUE(fresh.ask("qr").value("value", false));
  EXPECT_EQ(decoded(fresh.screenshot("apps-receiver-code")), code)
      << "the QR code on screen carries exactly the copied text";

  // The sheet on the connected device lists the request at once, and compares.
  ASSERT_TRUE(old.show("sender"));
  ASSERT_TRUE(old.showsSoon(texts::kNewDeviceAsking));
  EXPECT_TRUE(old.shows(texts::kCompareWithThis));
  old.screenshot("apps-sender-requests");
  const std::int64_t compared = service_.lastRequest();
  ASSERT_TRUE(old.press(texts::kCompareWithThis).value("ok", false));
  const std::string words = old.wordsSoon();
  EXPECT_EQ(wordCount(words), 6u) << words;
  old.idle();
  EXPECT_EQ(count(old, compared, "POST /v1/transfers/prepare"), 1u);
  EXPECT_FALSE(old.enabled(texts::kApproveAndSend)) << "not before the tick";
  EXPECT_EQ(fresh.wordsSoon(), words) << "both screens show the same six words";
  fresh.screenshot("apps-receiver-words");
  old.screenshot("apps-sender-confirmation");

  // Away from the front, no secret is on either screen.
  ASSERT_TRUE(fresh.away());
  EXPECT_TRUE(fresh.showsSoon(texts::kWordsHidden));
  EXPECT_EQ(fresh.words(), texts::kWordsHidden) << "in the words' place";
  EXPECT_FALSE(fresh.ask("qr").value("value", true));
  fresh.screenshot("apps-receiver-inactive");
  ASSERT_TRUE(old.away());
  EXPECT_EQ(old.words(), "");
  old.screenshot("apps-sender-inactive");
  ASSERT_TRUE(old.front());
  ASSERT_TRUE(fresh.front());
  ASSERT_EQ(old.wordsSoon(), words);

  ASSERT_TRUE(old.ask("tick", "text", texts::kAllSixMatch).value("ok", false));
  EXPECT_TRUE(old.enabled(texts::kApproveAndSend));
  const std::int64_t approved = service_.lastRequest();
  ASSERT_TRUE(old.press(texts::kApproveAndSend).value("ok", false));
  EXPECT_EQ(old.idle().value("error", "?"), "");
  EXPECT_EQ(count(old, approved, "POST /v1/transfers/offer"), 1u);

  // The new device holds the key but uses it only after its own tick and unlock.
  ASSERT_TRUE(fresh.showsSoon(texts::kUnlock)) << fresh.ask("state").dump();
  EXPECT_EQ(fresh.words(), words);
  EXPECT_FALSE(fresh.enabled(texts::kUnlock));
  EXPECT_FALSE(fresh.ask("state").value("ready", true));
  fresh.screenshot("apps-receiver-confirm");
  // The button stays off until the receiving task has acknowledged the key, since the
  // controller takes no operation before: a click it allows always unlocks.
  ASSERT_TRUE(fresh.ask("tick", "text", texts::kAllSixMatch).value("ok", false));
  ASSERT_TRUE(fresh.press(texts::kUnlock).value("ok", false));
  EXPECT_FALSE(fresh.ask("state").value("receiving", true));
  const json unlocked = fresh.until(json{{"do", "state"}}, [](const json& a) {
    return a.value("ready", false) && !a.value("busy", true);
  });
  ASSERT_TRUE(unlocked.value("ready", false)) << unlocked.dump();
  EXPECT_EQ(unlocked.value("error", "?"), "");

  // The next pass pulls every note of the first library, as its database holds it.
  const json ours = old.ask("notes").value("value", json::array());
  EXPECT_GE(ours.size(), 2u);
  EXPECT_EQ(fresh
                .until(json{{"do", "sync"}},
                       [](const json& a) { return a.value("status", "") == kUpToDate; })
                .value("status", ""),
            kUpToDate);
  const json theirs = fresh.ask("notes").value("value", json::array());
  for (const json& row : ours)
    EXPECT_NE(std::find(theirs.begin(), theirs.end(), row), theirs.end()) << row.dump();
  EXPECT_EQ(old.quit(), 0) << old.errors();
  EXPECT_EQ(fresh.quit(), 0) << fresh.errors();
}

TEST_F(PairingAppsTest, ThePendingRequestsAreFetchedEveryFiveSecondsOnlyWhileTheSheetIsInFront) {
  PairedApp old(temp_.path() / "desk", "");
  ASSERT_TRUE(
      old.until(json{{"do", "state"}},
                [](const json& a) { return a.value("ready", false) && !a.value("busy", true); })
          .value("ready", false));
  const std::int64_t since = service_.lastRequest();
  ASSERT_TRUE(old.show("sender"));
  const auto asks = [&] { return count(old, since, "GET /v1/transfers/pending"); };
  // At once, and again after the pause.
  EXPECT_TRUE(old.until(json{{"do", "state"}}, [&](const json&) { return asks() >= 2; })
                  .value("refreshing", false));
  ASSERT_TRUE(old.away());
  const json away =
      old.until(json{{"do", "state"}}, [](const json& a) { return !a.value("refreshing", true); });
  EXPECT_FALSE(away.value("refreshing", true));
  const std::size_t before = asks();
  // Nothing may come in a while longer than the pause; a slow machine only asks less.
  std::this_thread::sleep_for(seconds(6));
  EXPECT_EQ(asks(), before) << "an inactive window asks nothing";
  ASSERT_TRUE(old.front());
  EXPECT_TRUE(old.until(json{{"do", "state"}}, [&](const json&) { return asks() > before; })
                  .value("refreshing", false))
      << "back in front, it asks at once";
  EXPECT_EQ(old.quit(), 0) << old.errors();
}

TEST_F(PairingAppsTest, APastedCodeIsTrimmedOneOfAnotherServiceIsRefusedAndCancelEndsCleanly) {
  PairedApp old(temp_.path() / "desk", "");
  const json ready = old.until(json{{"do", "state"}}, [](const json& a) {
    return a.value("ready", false) && !a.value("busy", true);
  });
  ASSERT_TRUE(ready.value("ready", false)) << ready.dump() << "\n" << old.errors();
  PairedApp fresh(temp_.path() / "laptop", old.accountId());
  const std::string code = openRequest(fresh);
  ASSERT_FALSE(code.empty());

  ASSERT_TRUE(old.show("sender"));
  ASSERT_TRUE(old.press(texts::kOtherOptions).value("ok", false));
  // A code naming another service is refused before anything is sent.
  const auto now = std::chrono::system_clock::now();
  const std::string foreign = SyncTransferInvitation::parse(code, service_.url(), now)
                                  .pairingCode("https://elsewhere.example", now);
  const std::int64_t before = service_.lastRequest();
  ASSERT_TRUE(old.ask("paste", "text", foreign).value("ok", false));
  ASSERT_TRUE(old.press(texts::kSendSyncKey).value("ok", false));
  EXPECT_NE(old.idle().value("error", ""), "");
  EXPECT_EQ(count(old, before, "POST /v1/transfers/offer"), 0u);
  EXPECT_EQ(old.words(), "");

  // The code as a person pastes it, with a space before and a line feed after.
  ASSERT_TRUE(old.ask("paste", "text", " " + code + "\n").value("ok", false));
  ASSERT_TRUE(old.press(texts::kSendSyncKey).value("ok", false));
  const std::string words = old.wordsSoon();
  EXPECT_EQ(wordCount(words), 6u);
  EXPECT_EQ(old.idle().value("error", "?"), "");
  EXPECT_EQ(count(old, before, "POST /v1/transfers/offer"), 1u);
  EXPECT_TRUE(old.showsSoon(texts::kWaitingForNewDevice));
  old.screenshot("apps-sender-pasted");
  ASSERT_TRUE(fresh.showsSoon(texts::kUnlock)) << fresh.ask("state").dump();
  EXPECT_EQ(fresh.words(), words);

  // Cancelling on the new device forgets the key it held and tells the service.
  const std::size_t shown = fresh.ask("state").at("statuses").size();
  ASSERT_TRUE(fresh.press(texts::kCancelPairing).value("ok", false));
  // An automatic sync may follow at once and say the device still waits for approval.
  const auto cancelled = [shown](const json& a) {
    const auto& statuses = a.at("statuses");
    return std::find(statuses.begin() + static_cast<std::ptrdiff_t>(shown), statuses.end(),
                     "Pairing cancelled") != statuses.end();
  };
  const json after = fresh.until(
      json{{"do", "state"}}, [&](const json& a) { return cancelled(a) && !a.value("busy", true); });
  EXPECT_TRUE(cancelled(after)) << after.dump();
  EXPECT_FALSE(after.value("pendingPairing", true));
  EXPECT_FALSE(after.value("ready", true));
  EXPECT_EQ(count(fresh, before, "POST /v1/transfers/ack"), 2u)
      << "one for the received key, one for the cancel";
  EXPECT_TRUE(fresh.showsSoon(texts::kRequestAgain));
  fresh.screenshot("apps-receiver-cancelled");
  // The connected device's comparison ends on its side alone.
  ASSERT_TRUE(old.press(texts::kDoneComparing).value("ok", false));
  EXPECT_EQ(old.words(), "");

  // A new request, compared and then cancelled on the connected device: nothing is sent.
  ASSERT_TRUE(fresh.press(texts::kRequestAgain).value("ok", false));
  ASSERT_TRUE(fresh.showsSoon(texts::kWaitingForApproval));
  ASSERT_TRUE(old.showsSoon(texts::kNewDeviceAsking));
  ASSERT_TRUE(old.press(texts::kCompareWithThis).value("ok", false));
  ASSERT_FALSE(old.wordsSoon().empty());
  old.idle();
  const std::int64_t compared = service_.lastRequest();
  ASSERT_TRUE(old.press(texts::kCancelComparison).value("ok", false));
  EXPECT_EQ(old.words(), "");
  EXPECT_TRUE(old.showsSoon(texts::kRequestsTitle));
  EXPECT_EQ(count(old, compared, "POST /v1/transfers/offer"), 0u);
  EXPECT_FALSE(fresh.ask("state").value("pendingPairing", true));
  EXPECT_EQ(old.quit(), 0) << old.errors();
  EXPECT_EQ(fresh.quit(), 0) << fresh.errors();
}

}  // namespace
}  // namespace kivo::test
