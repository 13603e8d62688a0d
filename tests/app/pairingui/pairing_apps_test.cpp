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

#include "app/pairingui/paired_app.h"
#include "pairingui/pairing_texts.h"
#include "sync/sync_test_service.h"
#include "sync/sync_transfer_invitation.h"
#include "syncui/sync_controller.h"
#include "syncui/sync_settings_texts.h"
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
  const std::size_t errors = old.ask("state").at("errors").size();
  ASSERT_TRUE(old.ask("paste", "text", foreign).value("ok", false));
  ASSERT_TRUE(old.press(texts::kSendSyncKey).value("ok", false));
  // An automatic sync right after may clear the error line again.
  const json refused = old.until(json{{"do", "state"}}, [errors](const json& a) {
    return a.at("errors").size() > errors && !a.value("busy", true);
  });
  EXPECT_GT(refused.at("errors").size(), errors) << refused.dump();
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
  const std::size_t said = old.ask("state").at("errors").size();
  ASSERT_TRUE(old.press(texts::kCompareWithThis).value("ok", false));
  // The list may still show the request the new device ended: comparing it says so, shows no
  // words and takes it off the list, where the new request is compared.
  const json errorsSaid = old.idle().at("errors");
  if (std::find(errorsSaid.begin() + static_cast<std::ptrdiff_t>(said), errorsSaid.end(),
                sync_settings_texts::kRequestEnded) != errorsSaid.end()) {
    EXPECT_EQ(old.words(), "");
    old.screenshot("apps-sender-request-ended");
    ASSERT_TRUE(old.showsSoon(texts::kNewDeviceAsking));
    ASSERT_TRUE(old.press(texts::kCompareWithThis).value("ok", false));
  }
  ASSERT_FALSE(old.wordsSoon().empty()) << old.ask("state").dump() << old.errors();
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

// ---- two computers through the Sync tab

namespace st = sync_settings_texts;

// The application's settings window at its Sync tab, as a person opens it.
// "Settings…" is in the menus once the application has finished launching, which a loaded
// machine may not have done by the first command.
bool openSyncTab(PairedApp& app) {
  const auto ok = [](const json& a) { return a.value("ok", false); };
  return ok(app.until(json{{"do", "show"}, {"view", "settings"}}, ok)) &&
         app.ask("tab", "text", st::kSyncHeader).value("ok", false) && app.front();
}
bool readyAndIdle(const json& a) { return a.value("ready", false) && !a.value("busy", true); }
// Syncs until a pass leaves everything up to date.
std::string syncedUp(PairedApp& app) {
  return app
      .until(json{{"do", "sync"}},
             [](const json& a) {
               return a.value("status", "") == kUpToDate && !a.value("busy", true);
             })
      .value("status", "");
}

TEST_F(PairingAppsTest, TwoComputersSetUpSignInPairThroughTheSyncTabAndKeepEverythingInStep) {
  const json described =
      json::parse(bytesOf(fs::path(std::getenv("KIVO_SYNC_SERVICE_DIR")) / "service.json"));
  const std::string caFile = described.at("caFile").get<std::string>();

  // The first computer sets up the account with the installation's setup code.
  PairedApp desk(temp_.path() / "desk", kSignedOut);
  const TestBrowser deskBrowser = desk.browser(caFile);
  ASSERT_TRUE(openSyncTab(desk)) << desk.errors();
  ASSERT_TRUE(desk.showsSoon(st::kSignIn));
  desk.idle();
  desk.screenshot("e2e-desk-signed-out");
  ASSERT_TRUE(desk.press(st::kSetUpFirst).value("ok", false));
  ASSERT_TRUE(desk.enabled(st::kCreateAccount)) << "no code is asked for: a server says so";
  ASSERT_TRUE(desk.send(json{{"do", "type"},
                             {"field", "sync-setup-code"},
                             {"text", described.at("provisioningToken").get<std::string>()}})
                  .value("ok", false));
  desk.screenshot("e2e-desk-setup");
  ASSERT_TRUE(desk.press(st::kCreateAccount).value("ok", false));
  ASSERT_TRUE(desk.showsSoon(st::kSaveKeyHeader)) << desk.ask("state").dump() << desk.errors();
  EXPECT_TRUE(fs::exists(deskBrowser.followed())) << "signed in through the page";
  // The link's launch brings the main window forward; a person clicks the settings window.
  ASSERT_TRUE(desk.front());
  ASSERT_TRUE(desk.press(st::kShowWords).value("ok", false));
  // The grid shows once the tab has taken up its window's activation.
  const json cells =
      desk.until(json{{"do", "cells"}},
                 [](const json& a) { return !a.value("value", json::array()).empty(); })
          .value("value", json::array());
  desk.screenshot("e2e-desk-recovery-words");
  ASSERT_EQ(cells.size(), 24u) << cells.dump() << desk.ask("state").dump();
  std::string recoveryWords;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::string cell = cells[i].get<std::string>();
    const std::string number = std::to_string(i + 1) + ". ";
    ASSERT_TRUE(cell.starts_with(number)) << cell;
    recoveryWords += (i ? " " : "") + cell.substr(number.size());
  }
  desk.screenshot("e2e-desk-recovery-words");
  EXPECT_FALSE(desk.enabled(st::kContinue)) << "not before the words are saved";
  ASSERT_TRUE(desk.ask("tick", "text", st::kSavedAll).value("ok", false));
  ASSERT_TRUE(desk.press(st::kContinue).value("ok", false));
  ASSERT_TRUE(desk.until(json{{"do", "state"}}, readyAndIdle).value("ready", false))
      << desk.ask("state").dump();
  ASSERT_TRUE(desk.showsSoon(st::kDevicesHeader));
  desk.screenshot("e2e-desk-ready");
  const std::string accountId = desk.ask("account").value("value", "");
  ASSERT_FALSE(accountId.empty());

  // The second computer signs in with its passkey page and waits for approval.
  PairedApp laptop(temp_.path() / "laptop", kSignedOut);
  const TestBrowser laptopBrowser = laptop.browser(caFile);
  service_.control("POST", "/test/sign-in-as",
                   {{"deviceId", laptop.deviceId()}, {"accountId", accountId}});
  ASSERT_TRUE(openSyncTab(laptop)) << laptop.errors();
  ASSERT_TRUE(laptop.showsSoon(st::kSignIn));
  laptop.idle();
  laptop.screenshot("e2e-laptop-signed-out");
  ASSERT_TRUE(laptop.press(st::kSignIn).value("ok", false));
  ASSERT_TRUE(laptop.showsSoon(texts::kWaitingForApproval))
      << laptop.ask("state").dump() << laptop.errors();
  ASSERT_TRUE(laptop.front());
  laptop.screenshot("e2e-laptop-waiting");

  // The desk's sheet lists the request; both show the same six words.
  ASSERT_TRUE(desk.press(st::kConnectAnother).value("ok", false));
  ASSERT_TRUE(desk.front());
  ASSERT_TRUE(desk.showsSoon(texts::kNewDeviceAsking));
  desk.screenshot("e2e-desk-sheet-requests");
  ASSERT_TRUE(desk.press(texts::kCompareWithThis).value("ok", false));
  const std::string words = desk.wordsSoon();
  EXPECT_EQ(wordCount(words), 6u) << words;
  desk.idle();
  EXPECT_FALSE(desk.enabled(texts::kApproveAndSend)) << "not before the tick";
  ASSERT_EQ(laptop.wordsSoon(), words);
  desk.screenshot("e2e-desk-sheet-words");
  laptop.screenshot("e2e-laptop-words");
  ASSERT_TRUE(desk.ask("tick", "text", texts::kAllSixMatch).value("ok", false));
  ASSERT_TRUE(desk.press(texts::kApproveAndSend).value("ok", false));
  EXPECT_EQ(desk.idle().value("error", "?"), "");

  // The laptop unlocks only after its own tick and "Unlock Sync on This Device".
  ASSERT_TRUE(laptop.showsSoon(texts::kUnlock)) << laptop.ask("state").dump();
  EXPECT_FALSE(laptop.enabled(texts::kUnlock));
  EXPECT_FALSE(laptop.ask("state").value("ready", true));
  ASSERT_TRUE(laptop.ask("tick", "text", texts::kAllSixMatch).value("ok", false));
  ASSERT_TRUE(laptop.press(texts::kUnlock).value("ok", false));
  ASSERT_TRUE(laptop.until(json{{"do", "state"}}, readyAndIdle).value("ready", false))
      << laptop.ask("state").dump();
  ASSERT_TRUE(laptop.showsSoon(st::kDevicesHeader));
  laptop.screenshot("e2e-laptop-paired");
  desk.screenshot("e2e-desk-sheet-paired");
  if (desk.shows(texts::kDoneComparing)) desk.click(texts::kDoneComparing);
  if (desk.shows(texts::kClose)) desk.click(texts::kClose);
  ASSERT_TRUE(desk.front());
  desk.screenshot("e2e-desk-paired");

  // Every kind of change on the desk.
  const auto change = [&](json command) {
    command["do"] = "library";
    const json answer = desk.send(command);
    EXPECT_TRUE(answer.value("ok", false)) << command.dump() << answer.dump();
    return answer;
  };
  const std::string kept = change({{"op", "create"}, {"text", "# Groceries\n\n#work milk"}})["id"];
  const std::string edited = change({{"op", "create"}, {"text", "# Trip\n\nThe train"}})["id"];
  const std::string gone = change({{"op", "create"}, {"text", "# Scratch"}})["id"];
  const std::string secret = change({{"op", "create"}, {"text", "# Secret\n\nThe code"}})["id"];
  ASSERT_EQ(syncedUp(desk), kUpToDate);
  // The laptop is held still while the desk changes and sends: a pass of its own that took the
  // lock before the desk changed the notes password would wait for the new password, which a
  // person on the laptop would then type.
  laptop.pause(true);
  const struct Resume {
    const PairedApp& app;
    ~Resume() { app.pause(false); }
  } resume{laptop};
  change({{"op", "edit"}, {"id", edited}, {"text", "# Trip\n\nThe train at nine"}});
  change({{"op", "delete"}, {"id", gone}});
  change({{"op", "lock"}, {"id", secret}, {"password", "first password"}});
  change({{"op", "password"}, {"old", "first password"}, {"new", "second password"}});
  change({{"op", "attach"}, {"id", kept}, {"name", "scan.bin"}, {"size", 12 << 20}});
  change({{"op", "tag"}, {"tag", "work"}, {"icon", "star.fill"}});
  change({{"op", "sort"}, {"value", "titleAscending"}});
  const fs::path markdown = temp_.path() / "plan.md";
  writeTestFile(markdown, "# Plan\n\nImported from a Markdown file.");
  change({{"op", "import"}, {"file", markdown.string()}});
  const std::int64_t sent = service_.lastRequest();
  ASSERT_EQ(syncedUp(desk), kUpToDate) << desk.ask("state").dump();
  // 12 MiB go up in two parts, each to the address the service presigned for it.
  EXPECT_EQ(count(desk, sent, "POST /v1/blobs/prepare"), 1u);
  EXPECT_EQ(count(desk, sent, "POST /v1/blobs/part"), 2u) << json(requestsOf(desk, sent)).dump();
  EXPECT_EQ(count(desk, sent, "POST /v1/blobs/commit"), 1u);
  const std::int64_t pulled = service_.lastRequest();
  laptop.pause(false);
  ASSERT_EQ(syncedUp(laptop), kUpToDate) << laptop.ask("state").dump();
  EXPECT_GE(count(laptop, pulled, "POST /v1/blobs/download"), 1u)
      << json(requestsOf(laptop, pulled)).dump();
  ASSERT_EQ(syncedUp(desk), kUpToDate);

  const json ours = desk.ask("content").value("value", json());
  const json theirs = laptop.ask("content").value("value", json());
  for (const char* part : {"notes", "tags", "settings", "externalRefs", "attachments"})
    EXPECT_EQ(ours.at(part), theirs.at(part)) << part;
  // And what is equal is each change itself.
  const auto has = [&](const char* part, const std::string& row) {
    const json& rows = ours.at(part);
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  };
  EXPECT_TRUE(has("notes", edited + "|# Trip\n\nThe train at nine|notes|0"));
  EXPECT_TRUE(has("notes", gone + "|# Scratch|trash|0"));
  EXPECT_TRUE(has("notes", secret + "||notes|1")) << "locked, its text sealed";
  EXPECT_TRUE(has("tags", "work|work|star.fill|1"));
  EXPECT_TRUE(has("settings", "noteSort|\"titleAscending\""));
  ASSERT_EQ(ours.at("attachments").size(), 1u) << ours.dump();
  EXPECT_TRUE(ours.at("attachments")[0].get<std::string>().starts_with(kept + "|scan.bin|"));
  ASSERT_EQ(ours.at("externalRefs").size(), 1u) << ours.dump();
  EXPECT_TRUE(ours.at("externalRefs")[0].get<std::string>().starts_with("markdown|plan.md|"));
  // The locked note opens on the laptop with the notes password as the desk changed it.
  const auto unlocks = [&](const std::string& password) {
    return laptop.send(json{{"do", "library"}, {"op", "unlock"}, {"password", password}})
        .value("ok", false);
  };
  EXPECT_FALSE(unlocks("first password"));
  EXPECT_TRUE(unlocks("second password"));
  desk.screenshot("e2e-desk-synced");
  laptop.screenshot("e2e-laptop-synced");

  // A third, fresh library recovers the account with the 24 words and holds the same notes.
  PairedApp spare(temp_.path() / "spare", kSignedOut);
  service_.control("POST", "/test/sign-in-as",
                   {{"deviceId", spare.deviceId()}, {"accountId", accountId}});
  ASSERT_TRUE(openSyncTab(spare)) << spare.errors();
  ASSERT_TRUE(spare.showsSoon(st::kRecoverAccount));
  spare.idle();
  ASSERT_TRUE(spare.press(st::kRecoverAccount).value("ok", false));
  ASSERT_TRUE(
      spare.send(json{{"do", "type"}, {"field", "sync-recovery-words"}, {"text", recoveryWords}})
          .value("ok", false));
  ASSERT_TRUE(spare.press(st::kUnlock).value("ok", false));
  ASSERT_TRUE(spare.until(json{{"do", "state"}}, readyAndIdle).value("ready", false))
      << spare.ask("state").dump();
  ASSERT_EQ(syncedUp(spare), kUpToDate) << spare.ask("state").dump() << spare.errors();
  EXPECT_EQ(spare.ask("content").value("value", json()).at("notes"), ours.at("notes"));
  spare.screenshot("e2e-spare-recovered");

  EXPECT_EQ(spare.quit(), 0) << spare.errors();
  EXPECT_EQ(laptop.quit(), 0) << laptop.errors();
  EXPECT_EQ(desk.quit(), 0) << desk.errors();
}

}  // namespace
}  // namespace kivo::test
