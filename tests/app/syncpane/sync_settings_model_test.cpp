// The Sync tab's model on a manual main thread and clock, against the local sync service: when
// the connection requests are refreshed, and what the buttons allow and ask first.
#include "syncpane/sync_settings_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "app/sync/sync_controller_fixture.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using Dialog = SyncSettingsModel::Dialog;

class SyncSettingsModelTest : public SyncControllerTest {
 protected:
  int requestsTo(std::int64_t since, const test::SyncTestService::Device& device,
                 const std::string& path) {
    int count = 0;
    for (const nlohmann::json& r : service().requestsSince(since, device))
      if (r["path"] == path) ++count;
    return count;
  }
};

TEST_F(SyncSettingsModelTest,
       RequestsAreFetchedAtOnceThenEveryFiveSecondsOnlyWhileTheWindowIsActive) {
  SyncController& sync = controller();
  const test::SyncTestService::Device device = readyAccount();
  SyncSettingsModel model(&sync, clock_, main_);
  const std::int64_t before = service().lastRequest();
  const auto pending = [&] { return requestsTo(before, device, "/v1/transfers/pending"); };

  model.appeared(true, false);
  waitFor([&] { return !sync.busy(); });
  EXPECT_GE(requestsTo(before, device, "/v1/devices"), 1) << "the devices are fetched on showing";
  clock_.advance(11s);
  runUntilIdle();
  EXPECT_EQ(pending(), 0) << "a refresh while another window is in front";

  // A refresh asked while the controller works or another is out is refused until the next
  // round, 5 s later on this clock, which only the loops below advance.
  const auto settled = [&] { return !sync.busy() && !sync.refreshingPairingRequests(); };
  waitFor(settled);
  model.setWindowActive(true);
  waitFor([&] { return pending() == 1; });
  // The next refresh is due 5 s after the last one ended, however late that end arrives.
  for (int expected = 2; expected <= 3; ++expected) {
    int seconds = 0;
    waitFor([&] {
      if (pending() == expected) return true;
      clock_.advance(1s);
      ++seconds;
      return false;
    });
    EXPECT_GE(seconds, 5) << "a refresh sooner than 5 s after the last";
  }

  model.setWindowActive(false);
  runUntilIdle();
  clock_.advance(11s);
  runUntilIdle();
  EXPECT_EQ(pending(), 3) << "a refresh after the window left the front";
  waitFor(settled);
  model.setWindowActive(true);
  waitFor([&] { return pending() == 4; });
  model.removed();
  runUntilIdle();
  clock_.advance(11s);
  runUntilIdle();
  EXPECT_EQ(pending(), 4) << "a refresh after the pane left the window";
}

TEST_F(SyncSettingsModelTest, ButtonsFollowTheirRulesAndDialogsDismissedSendNothing) {
  SyncController& sync = controller();
  const test::SyncTestService::Device device = readyAccount();
  SyncSettingsModel model(&sync, clock_, main_);
  model.appeared(true, true);
  waitFor([&] { return !sync.busy(); });

  // A password of one space is a password; an empty one is not; none while paused.
  struct Password {
    const char* typed;
    bool enabled;
  } passwords[] = {{" ", true}, {"", false}, {"secret", true}};
  for (const Password& c : passwords) {
    SCOPED_TRACE(c.typed);
    model.setNotePassword(c.typed);
    EXPECT_EQ(model.resolveEnabled(), c.enabled);
  }
  for (const char* name : {"", "   ", " \n\t"}) {
    model.setDeviceName(name);
    EXPECT_FALSE(model.saveNameEnabled()) << "'" << name << "'";
  }
  model.setDeviceName(" Desk ");
  EXPECT_TRUE(model.saveNameEnabled());

  // This device has no removal; another one's is asked first and dismissed without a request.
  const std::int64_t before = service().lastRequest();
  model.askRevoke({device.deviceId, "Desk", clock_.now(), true});
  EXPECT_EQ(model.dialog(), Dialog::none);
  model.askRevoke({"0190eeee-0000-7000-8000-0000000000aa", "Laptop", clock_.now(), false});
  EXPECT_EQ(model.dialog(), Dialog::revoke);
  ASSERT_TRUE(model.revokeTarget());
  model.dismissDialog();
  EXPECT_EQ(model.dialog(), Dialog::none);
  EXPECT_FALSE(model.revokeTarget());
  runUntilIdle();
  EXPECT_EQ(requestsTo(before, device, "/v1/devices/revoke"), 0);

  bool paused = false;
  sync.setPaused(true, [&] { paused = true; });
  waitFor([&] { return paused && !sync.busy(); });
  EXPECT_FALSE(model.resolveEnabled()) << "protected changes wait for sync to run";
  EXPECT_FALSE(model.syncNowEnabled());
  EXPECT_FALSE(model.replaceKeyEnabled());
  paused = false;
  sync.setPaused(false, [&] { paused = true; });
  waitFor([&] { return paused && !sync.busy(); });

  // New words are never pre-confirmed or pre-opened, and go when the application leaves.
  model.setRecoverySaved(true);
  model.askRotation();
  model.confirmDialog();
  EXPECT_FALSE(model.recoverySaved());
  waitFor([&] { return sync.recoveryWords().has_value() && !sync.busy(); });
  EXPECT_EQ(model.sections(),
            (std::vector<SyncSettingsModel::Section>{SyncSettingsModel::Section::status,
                                                     SyncSettingsModel::Section::saveRecoveryKey}));
  EXPECT_EQ(model.wordCells().size(), 24u);
  model.setRecoverySaved(true);
  model.setShowingRecoveryWords(true);
  model.setWindowActive(false);
  EXPECT_TRUE(model.wordCells().empty()) << "the grid of a window not in front";
  EXPECT_TRUE(sync.recoveryWords()) << "the words stay while the application is in front";
  model.setNotePassword("typed");
  model.applicationResignedActive();
  EXPECT_FALSE(sync.recoveryWords());
  EXPECT_FALSE(model.recoverySaved());
  EXPECT_FALSE(model.showingRecoveryWords());
  EXPECT_EQ(model.notePassword(), "");
}

TEST(SyncSettingsWordsTest, AKeyIsCompleteWithExactly24PiecesBetweenRunsOfWhiteSpace) {
  std::string words;
  for (int i = 1; i <= 24; ++i) words += "w" + std::to_string(i) + (i % 5 ? "  " : "\r\n\t");
  struct Case {
    std::string typed;
    bool complete;
  } cases[] = {{words, true},
               {"\n" + words + "\n", true},
               {words.substr(0, words.rfind("w24")), false},
               {words + "w25", false},
               {"", false},
               {"   ", false}};
  for (const Case& c : cases) EXPECT_EQ(SyncSettingsModel::isCompleteKey(c.typed), c.complete);
  EXPECT_EQ(SyncSettingsModel::splitWords(" a  b c "), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace kivo
