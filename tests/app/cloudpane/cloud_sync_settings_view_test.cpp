#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/assistive_toggle.h"
#include "app/settings/readable_texts.h"
#include "app/settings/settings_window_fixture.h"
#include "cloudapply/cloud_first_run.h"
#include "cloudkeys/in_memory_cloud_key_seed_store.h"
#include "cloudpane/cloud_sync_settings_texts.h"
#include "cloudpane/cloud_sync_settings_view.h"
#include "cloudsyncui/cloud_sync_controller.h"
#include "store/setting_key.h"
#include "syncui/sync_controller.h"
#include "syncui/sync_settings_texts.h"
#include "test_support/db_test_support.h"
#include "test_support/file_bytes.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = CloudSyncState::Kind;

// The application model with iCloud sync offered over a cloud folder of the test's own, its
// keyring in memory; the controller is made when the iCloud tab is first shown and never started,
// so that nothing runs unless the test asks.
class CloudPaneTest : public SettingsWindowTest {
 protected:
  CloudPaneTest() {
    // The desktop's icons, as a session with the bootstrap's theme shows them.
    QIcon::setThemeName(QStringLiteral("Adwaita"));
    adjustInputs = [this](AppEnvironment::Inputs& in) {
      in.syncPolicy = policy_;
      in.cloudSyncAvailable = true;
      in.makeCloudSyncController = [this](AppEnvironment& environment) {
        CloudSyncScheduler::Events events;
        events.activation = &activation_;
        return std::make_unique<CloudSyncController>(environment, services(), true,
                                                     CloudSyncScheduler::Timing{},
                                                     std::move(events));
      };
    };
  }

  CloudSyncServices services() {
    CloudSyncServices s;
    s.configuration = CloudDatabaseConfiguration{CloudSyncServices::localContainer, "KivoNotes"};
    s.gateway = [folder = cloudFolder_, configuration = *s.configuration](
                    const CloudSyncGatewayRequest& request) {
      return CloudSyncServices::makeGateway(configuration, folder, request);
    };
    s.keychain = [keychain = keychain_](const std::string& nameSpace) {
      auto store = std::make_shared<InMemoryCloudKeySeedStore>(keychain, nameSpace);
      return CloudKeyringParts{store, store};
    };
    s.clock = &clock_;
    return s;
  }

  CloudSyncSettingsView* openPane() {
    fs::create_directories(cloudFolder_);
    auto* pane = showPane<CloudSyncSettingsView>(SettingsTab::icloud);
    settle();
    return pane;
  }
  CloudSyncController& controller() {
    return *dynamic_cast<CloudSyncController*>(environment().cloudSync());
  }
  // Waits as long as a loaded machine may need, running both main threads.
  void await(const std::function<bool()>& done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!done()) {
      settle();
      if (done()) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out waiting for " << what;
      std::this_thread::sleep_for(2ms);
    }
  }
  // The recovery offer a switch-on makes, taken as the sheet's "Skip for now" takes it once the
  // switch-on has ended, through to the first sync.
  void skipRecoveryToFirstSync() {
    CloudSyncController& c = controller();
    await([&] { return c.recoveryPurpose() && !c.isWorking(); }, "the recovery offer");
    ASSERT_TRUE(c.skipRecoveryWords(true));
    await([&] { return !c.isWorking() && c.state().kind() == Kind::upToDate; }, "the first sync");
  }
  void switchOnStored() {
    environment().database().write(
        [](Connection& c) { c.execute("UPDATE ck_state SET switchedOn=1 WHERE id=1"); });
  }

  template <class W = QWidget>
  static W* named(QWidget* pane, const char* name) {
    return pane->findChild<W*>(QString::fromLatin1(name));
  }
  static QPushButton* button(QWidget* pane, const char* text) {
    for (QPushButton* b : pane->findChildren<QPushButton*>())
      if (b->text() == QString::fromUtf8(text)) return b;
    return nullptr;
  }
  // The buttons a person sees, top to bottom.
  static std::vector<std::string> shownButtons(CloudSyncSettingsView* pane) {
    std::vector<std::string> texts;
    for (QPushButton* b : pane->content()->findChildren<QPushButton*>())
      if (b->isVisibleTo(pane->content())) texts.push_back(b->text().toStdString());
    return texts;
  }
  static std::string text(QLabel* label) { return label->text().toStdString(); }
  // Whether the label reads in a colour of its own, not in its window's.
  static bool tinted(QLabel* label) {
    const QPalette::ColorRole role = label->foregroundRole();
    return label->palette().color(role) != label->window()->palette().color(role);
  }
  void paneShot(CloudSyncSettingsView* pane, const std::string& name) {
    pane->content()->adjustSize();
    saveShot(pane->content()->grab().toImage(), name);
    screenshot(name + "-window");
  }

  SyncLaunchPolicy policy_ = SyncLaunchPolicy::enabled;
  fs::path cloudFolder_ = temp_.path() / "cloud";
  std::shared_ptr<InMemoryCloudKeyring> keychain_ = std::make_shared<InMemoryCloudKeyring>();
  ManualApplicationActivation activation_{true};
};

TEST_F(CloudPaneTest, TheTabStandsBetweenAutomationAndPrivacyAndShowsSyncOff) {
  SettingsView* view = openSettings();
  std::vector<std::string> labels;
  for (int i = 0; i < view->tabWidget()->count(); ++i)
    labels.push_back(view->tabWidget()->tabText(i).toStdString());
  EXPECT_EQ(labels, (std::vector<std::string>{"General", "Capture", "Appearance", "Typography",
                                              "Automation", "Shared Folder", "Privacy", "Advanced"}));
  CloudSyncSettingsView* pane = openPane();
  ASSERT_NE(pane, nullptr);
  auto* toggle = named<QCheckBox>(pane, "cloud-sync-switch");
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->text(), "Sync through a shared folder");
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_TRUE(toggle->isEnabled());
  EXPECT_EQ(text(named<QLabel>(pane, "cloud-sync-headline")), "Off");
  EXPECT_FALSE(named(pane, "cloud-sync-status")->isVisibleTo(pane)) << "off: the headline alone";
  EXPECT_FALSE(named(pane, "cloud-sync-last-sync")->isVisibleTo(pane));
  EXPECT_TRUE(shownButtons(pane).empty()) << "no prompt, no action, no advanced section";
  paneShot(pane, "icloud-off");
}

TEST_F(CloudPaneTest, TurningOnSyncsAndDeletingTheCopyEndsWithTheNoticeAndTheSwitchOff) {
  CloudSyncSettingsView* pane = openPane();
  CloudSyncController& c = controller();
  named<QCheckBox>(pane, "cloud-sync-switch")->click();
  EXPECT_FALSE(named<QCheckBox>(pane, "cloud-sync-switch")->isChecked())
      << "the switch follows the controller, not the click";
  EXPECT_EQ(text(named<QLabel>(pane, "cloud-sync-headline")), "Saving a backup first");
  // The recovery-words sheet's choice, made here as its "Skip for now" makes it.
  // The sheet takes the choice once the switch-on that offered it has ended.
  ASSERT_NO_FATAL_FAILURE(skipRecoveryToFirstSync());

  EXPECT_TRUE(named<QCheckBox>(pane, "cloud-sync-switch")->isChecked());
  EXPECT_EQ(text(named<QLabel>(pane, "cloud-sync-headline")), "Up to date");
  EXPECT_EQ(text(named<QLabel>(pane, "cloud-sync-status")), "Everything is up to date.");
  ASSERT_TRUE(named(pane, "cloud-sync-last-sync")->isVisibleTo(pane));
  EXPECT_FALSE(text(named<QLabel>(pane, "cloud-sync-last-sync")).empty());
  auto* reminder = named<QLabel>(pane, "cloud-sync-recovery-reminder");
  EXPECT_TRUE(reminder->isVisibleTo(pane));
  EXPECT_TRUE(tinted(reminder)) << "a skipped choice is a warning";
  EXPECT_EQ(shownButtons(pane),
            (std::vector<std::string>{"Create recovery words\u2026", "Sync now", "Stop syncing",
                                      "Delete my shared-folder copy\u2026"}));
  paneShot(pane, "icloud-synced");

  // The remove-key dialog warns that no words were saved; cancelling changes nothing.
  pane->findChild<QToolButton*>()->click();
  ASSERT_TRUE(button(pane, "Remove the shared-folder key from this computer\u2026")->isVisibleTo(pane));
  button(pane, "Remove the shared-folder key from this computer\u2026")->click();
  ASSERT_NE(pane->dialogBox(), nullptr);
  EXPECT_EQ(pane->dialogBox()->text(), "Remove the key from this computer's keyring?");
  EXPECT_TRUE(pane->dialogBox()->informativeText().endsWith(
      " You have not saved recovery words, so a device that has lost the key could not open the "
      "copy again."));
  pane->dialogBox()->button(QMessageBox::Cancel)->click();
  settle();
  EXPECT_EQ(pane->dialogBox(), nullptr);
  EXPECT_FALSE(pane->model().confirmingRemoveKey());
  EXPECT_TRUE(c.isOn());
  EXPECT_FALSE(c.isWorking()) << "cancelling starts nothing";

  button(pane, "Delete my shared-folder copy\u2026")->click();
  QMessageBox* box = pane->dialogBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Delete your shared-folder copy?");
  EXPECT_EQ(box->informativeText().toStdString(),
            "This deletes the copy of your notes that Kivo Notes keeps in your shared folder, including "
            "every attachment in it, and stops syncing on this computer. The notes on this "
            "computer stay exactly as they are. Your other devices keep their own notes but stop "
            "syncing until you upload again.");
  QAbstractButton* destroy = nullptr;
  for (QAbstractButton* b : box->buttons())
    if (box->buttonRole(b) == QMessageBox::DestructiveRole) destroy = b;
  ASSERT_NE(destroy, nullptr);
  EXPECT_EQ(destroy->text(), "Delete Shared-Folder Copy");
  EXPECT_EQ(box->buttons().size(), 2) << "the destructive button and Cancel";
  saveShot(box->grab().toImage(), "icloud-delete-dialog");
  destroy->click();
  await([&] { return !c.isWorking() && c.notice().has_value(); }, "the deletion");
  EXPECT_EQ(text(named<QLabel>(pane, "cloud-sync-notice")),
            "Your shared-folder copy was deleted. The notes on this computer are untouched.");
  EXPECT_TRUE(named(pane, "cloud-sync-notice")->isVisibleTo(pane));
  EXPECT_FALSE(named<QCheckBox>(pane, "cloud-sync-switch")->isChecked());
  EXPECT_FALSE(c.isBoundToICloud());
  EXPECT_TRUE(shownButtons(pane).empty()) << "off and unbound: no action, no advanced section";
  EXPECT_FALSE(CloudFirstRun::readSwitchedOn(environment().database()));
  EXPECT_FALSE(fs::is_empty(paths_.backupsURL())) << "a backup was saved before the first sync";
  paneShot(pane, "icloud-deleted");
}

// A synced library's pane, its warning and its destructive buttons included, and the delete
// dialog read at 4.5:1 in Light and in Dark: a fixed red or orange is lost on the dark ground.
TEST_F(CloudPaneTest, EveryTextOfASyncedLibraryReadsInLightAndDark) {
  CloudSyncSettingsView* pane = openPane();
  named<QCheckBox>(pane, "cloud-sync-switch")->click();
  ASSERT_NO_FATAL_FAILURE(skipRecoveryToFirstSync());
  pane->findChild<QToolButton*>()->click();
  settle();
  for (const char* shown :
       {"Delete my shared-folder copy\u2026", "Remove the shared-folder key from this computer\u2026"})
    ASSERT_TRUE(button(pane, shown) && button(pane, shown)->isVisibleTo(pane)) << shown;
  ASSERT_TRUE(named(pane, "cloud-sync-recovery-reminder")->isVisibleTo(pane));
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    const bool dark = mode == AppearanceMode::dark;
    SCOPED_TRACE(dark ? "dark" : "light");
    app().settings().set(SettingKeys::appearanceMode, mode);
    ASSERT_TRUE(waitFor(
        [&] { return (window_->palette().color(QPalette::Window).lightnessF() < 0.5) == dark; }));
    settle();
    // The whole pane, as scrolling shows it.
    pane->content()->adjustSize();
    EXPECT_GT(expectReadableTexts(*pane->content(), dark), 8);
    paneShot(pane, dark ? "icloud-synced-dark" : "icloud-synced-light");

    button(pane, "Delete my shared-folder copy\u2026")->click();
    QMessageBox* box = pane->dialogBox();
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(waitFor([&] { return box->isVisible(); }));
    EXPECT_GT(expectReadableTexts(*box, dark), 2);
    saveShot(box->grab().toImage(),
             dark ? "icloud-delete-dialog-dark" : "icloud-delete-dialog-light");
    box->button(QMessageBox::Cancel)->click();
    settle();
    EXPECT_EQ(pane->dialogBox(), nullptr);
  }
}

TEST_F(CloudPaneTest, ThePromptSectionsFollowTheStateAndWhetherSyncIsOn) {
  app();
  switchOnStored();
  CloudSyncSettingsView* pane = openPane();
  CloudSyncController& c = controller();
  ASSERT_TRUE(c.isOn());
  const std::vector<std::string> onActions{"Create recovery words\u2026", "Sync now",
                                           "Stop syncing"};
  auto with = [&](std::vector<std::string> first) {
    first.insert(first.end(), onActions.begin(), onActions.end());
    return first;
  };
  struct Case {
    CloudSyncState state;
    std::vector<std::string> buttons;
    bool statusShown;
  };
  const Case on[] = {
      {CloudSyncState::upToDate(), onActions, true},
      {CloudSyncState::of(Kind::needsRecoveryKey), with({"Unlock Synced Notes"}), true},
      {CloudSyncState::of(Kind::keychainUnavailable), with({"Unlock Synced Notes"}), true},
      {CloudSyncState::of(Kind::waitingForKeychain), with({"Unlock Synced Notes"}), true},
      {CloudSyncState::of(Kind::quotaFull), onActions, true},
      {CloudSyncState::zoneRemoved(ZoneRemoval::encryptedDataReset), with({"Upload again"}), true},
      {CloudSyncState::itemsMissingInCloud(2), with({"Upload them again"}), true},
      {CloudSyncState::accountChanged("before"), with({"A different shared folder\u2026"}), true},
      {CloudSyncState::failed("keys"), onActions, true},
      {CloudSyncState::of(Kind::needsNotePassword), with({"Continue"}), true},
  };
  for (const Case& k : on) {
    SCOPED_TRACE("on, " + k.state.headline());
    c.apply(k.state);
    settle();
    EXPECT_EQ(shownButtons(pane), k.buttons);
    EXPECT_EQ(text(named<QLabel>(pane, "cloud-sync-headline")), k.state.headline());
    EXPECT_EQ(named(pane, "cloud-sync-status")->isVisibleTo(pane), k.statusShown);
    EXPECT_EQ(text(named<QLabel>(pane, "cloud-sync-status")), k.state.statusDetail());
    EXPECT_EQ(tinted(named<QLabel>(pane, "cloud-sync-headline")), k.state.needsAttention());
    // The words cannot be made again while they are what unlocks this library.
    EXPECT_EQ(button(pane, "Create recovery words\u2026")->isEnabled(),
              k.state.kind() != Kind::needsRecoveryKey);
  }
  c.apply(CloudSyncState::failed("keys"));
  settle();
  paneShot(pane, "icloud-stopped");

  c.turnOff();
  await([&] { return !c.isWorking() && !c.isOn(); }, "the switch-off");
  const Case off[] = {
      {CloudSyncState::of(Kind::keychainUnavailable), {}, false},
      {CloudSyncState::of(Kind::needsRecoveryKey), {}, false},
      {CloudSyncState::zoneRemoved(ZoneRemoval::deleted), {"Upload again"}, false},
      {CloudSyncState::accountChanged("before"), {"A different shared folder\u2026"}, true},
  };
  for (const Case& k : off) {
    SCOPED_TRACE("off, " + k.state.headline());
    c.apply(k.state);
    settle();
    EXPECT_EQ(shownButtons(pane), k.buttons);
    EXPECT_EQ(named(pane, "cloud-sync-status")->isVisibleTo(pane), k.statusShown);
  }
  c.dismissAccountChangedSheet();
  button(pane, "A different shared folder\u2026")->click();
  EXPECT_TRUE(c.showsAccountChangedSheet());
}

// A note held for an unreadable record is listed under its title with its two ways out, which
// read in Light and Dark; a send that cannot be made says so, and keeping the note as a separate
// note takes it off the list.
TEST_F(CloudPaneTest, AHeldNoteIsListedWithItsTwoWaysOutAndKeptAsASeparateNote) {
  CloudSyncSettingsView* pane = openPane();
  CloudSyncController& c = controller();
  named<QCheckBox>(pane, "cloud-sync-switch")->click();
  ASSERT_NO_FATAL_FAILURE(skipRecoveryToFirstSync());
  const std::string id = insert("Groceries\nmilk, eggs");
  environment().database().write([&](Connection& db) {
    db.execute(
        "INSERT INTO ck_quarantine(recordName,entityType,entityId,reason,v,rawFields,pinnedAssets,"
        "ignoredByUser,firstSeen,attempts) VALUES(?,'note',?,'divergent-version',1,'{}','[]',0,0,0)",
        "e.note." + id, id);
  });
  c.apply(CloudSyncState::itemsUnreadable(1));
  settle();
  const std::vector<std::string> held{"Send This Computer's Version", "Keep as a Separate Note"};
  std::vector<std::string> shown = shownButtons(pane);
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 2), held);
  QWidget* section = named(pane, "cloud-sync-held-notes");
  ASSERT_TRUE(section && section->isVisibleTo(pane));
  bool titled = false;
  for (QLabel* label : section->findChildren<QLabel*>()) titled |= text(label) == "Groceries";
  EXPECT_TRUE(titled);
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    const bool dark = mode == AppearanceMode::dark;
    SCOPED_TRACE(dark ? "dark" : "light");
    app().settings().set(SettingKeys::appearanceMode, mode);
    ASSERT_TRUE(waitFor(
        [&] { return (window_->palette().color(QPalette::Window).lightnessF() < 0.5) == dark; }));
    settle();
    EXPECT_GT(expectReadableTexts(*section, dark), 3);
    paneShot(pane, dark ? "shared-folder-held-dark" : "shared-folder-held-light");
  }

  // Never sent from here, so there is no record to send over: said, and nothing changes.
  button(pane, "Send This Computer's Version")->click();
  await([&] { return !c.isWorking(); }, "the refused send");
  EXPECT_EQ(text(named<QLabel>(pane, "cloud-sync-problem")),
            CloudSyncController::heldNoteNotHereText);
  EXPECT_TRUE(named(pane, "cloud-sync-problem")->isVisibleTo(pane));
  EXPECT_TRUE(section->isVisibleTo(pane));

  button(pane, "Keep as a Separate Note")->click();
  await([&] { return !c.isWorking() && c.state().kind() == Kind::upToDate; }, "the keeping");
  EXPECT_FALSE(section->isVisibleTo(pane));
  EXPECT_EQ(button(pane, "Keep as a Separate Note"), nullptr);
  EXPECT_EQ(scalar<std::int64_t>(environment().database(),
                                 "SELECT COUNT(*) FROM note WHERE location='notes' AND id<>? AND "
                                 "text='Groceries\nmilk, eggs'",
                                 id),
            1);
}

TEST_F(CloudPaneTest, UnlockWantsExactly24WordsAndTheFieldEmptiesOnPressAndWhenThePaneHides) {
  app();
  switchOnStored();
  CloudSyncSettingsView* pane = openPane();
  CloudSyncController& c = controller();
  c.apply(CloudSyncState::of(Kind::needsRecoveryKey));
  settle();
  auto* field = named<QPlainTextEdit>(pane, "cloud-sync-recovery-entry");
  ASSERT_TRUE(field && field->isVisibleTo(pane));
  EXPECT_EQ(field->accessibleName(), "24 recovery words");
  QPushButton* unlock = button(pane, "Unlock Synced Notes");
  auto words = [](int n, const std::string& between) {
    std::string text;
    for (int i = 0; i < n; ++i) text += (i ? between : "") + "w" + std::to_string(i);
    return text;
  };
  struct Case {
    std::string typed;
    bool enabled;
  };
  const Case cases[] = {
      {words(23, " "), false},
      {words(25, " "), false},
      {words(24, " "), true},
      {words(24, "   "), true},
      {words(24, "\n"), true},
      {"  \t" + words(24, " ") + " \n", true},
      {words(24, "\u2028"), true},
      {words(23, "\u00a0"), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.typed);
    field->setPlainText(QString::fromStdString(k.typed));
    EXPECT_EQ(unlock->isEnabled(), k.enabled);
  }
  field->setPlainText(QString::fromStdString(words(24, " ")));
  ASSERT_TRUE(unlock->isEnabled());
  unlock->click();
  EXPECT_TRUE(field->toPlainText().isEmpty()) << "emptied at once, before the controller answers";
  EXPECT_TRUE(pane->model().recoveryWords().empty());
  await([&] { return !c.isWorking(); }, "the unlock");
  EXPECT_TRUE(field->toPlainText().isEmpty());

  // The note password: a blank is a password, and the field empties on the press too.
  c.apply(CloudSyncState::of(Kind::needsNotePassword));
  settle();
  auto* password = named<QLineEdit>(pane, "cloud-sync-note-password");
  ASSERT_TRUE(password && password->isVisibleTo(pane));
  QPushButton* proceed = button(pane, "Continue");
  EXPECT_FALSE(proceed->isEnabled());
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
  QCoreApplication::sendEvent(password, &space);
  EXPECT_EQ(pane->model().notePassword(), " ");
  EXPECT_TRUE(proceed->isEnabled());
  proceed->click();
  EXPECT_TRUE(password->text().isEmpty());
  EXPECT_TRUE(pane->model().notePassword().empty());
  await([&] { return !c.isWorking(); }, "the note password");

  // Another application becoming the active one, or leaving the pane, takes the typed words.
  c.apply(CloudSyncState::of(Kind::needsRecoveryKey));
  settle();
  pane->model().setShowsAdvanced(true);
  field->setPlainText(QStringLiteral("some typed words"));
  emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_TRUE(pane->model().recoveryWords().empty());
  EXPECT_TRUE(field->toPlainText().isEmpty());
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  field->setPlainText(QStringLiteral("some typed words"));
  openSettings()->select(SettingsTab::general);
  settle();
  EXPECT_TRUE(pane->model().recoveryWords().empty());
  EXPECT_TRUE(field->toPlainText().isEmpty());
  EXPECT_TRUE(pane->model().showsAdvanced()) << "only the secrets go";
}

TEST_F(CloudPaneTest, ALibraryFromALaunchFolderShowsOnlyThatItNeverSyncs) {
  policy_ = SyncLaunchPolicy::localOnly;
  CloudSyncSettingsView* pane = openPane();
  ASSERT_NE(pane, nullptr);
  QWidget* section = named(pane, "cloud-sync-local-only");
  ASSERT_NE(section, nullptr);
  QLabel* label = nullptr;
  for (QLabel* l : section->findChildren<QLabel*>())
    if (!l->text().isEmpty()) label = l;
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(text(label),
            "This library was opened from a folder chosen at launch, so it never syncs. Quit and "
            "open Kivo Notes normally to use the shared folder.");
  EXPECT_EQ(named(pane, "cloud-sync-switch"), nullptr);
  EXPECT_TRUE(pane->findChildren<QPushButton*>().empty());
  paneShot(pane, "icloud-local-only");
}

TEST_F(CloudPaneTest, ASecondLibraryWithItsOwnKeyringUnlocksWithTheSavedWordsAndGetsTheNotes) {
  const std::string noteId = insert("# Written on the first\n\nBefore sync.\n");
  CloudSyncSettingsView* pane = openPane();
  CloudSyncController& a = controller();
  named<QCheckBox>(pane, "cloud-sync-switch")->click();
  await([&] { return a.recoveryPurpose() && !a.isWorking(); }, "the recovery offer");
  // The words saved as the sheet saves them: the asked ones typed back.
  const RecoveryKeyOffer offer = *a.recoveryOffer();
  const std::string savedWords = offer.words;
  std::vector<std::string> each;
  for (std::size_t at = 0; at <= savedWords.size();) {
    const std::size_t end = std::min(savedWords.find(' ', at), savedWords.size());
    each.push_back(savedWords.substr(at, end - at));
    at = end + 1;
  }
  std::map<int, std::string> typed;
  for (int position : offer.checkPositions) typed[position] = each.at(position);
  ASSERT_TRUE(a.confirmSavedWords(typed));
  await([&] { return !a.isWorking() && a.state().kind() == Kind::upToDate; }, "the first sync");
  EXPECT_EQ(shownButtons(pane),
            (std::vector<std::string>{"Replace recovery words\u2026", "Sync now", "Stop syncing",
                                      "Delete my shared-folder copy\u2026"}));
  EXPECT_FALSE(named(pane, "cloud-sync-recovery-reminder")->isVisibleTo(pane));
  pane->model().askRemoveKey();
  ASSERT_NE(pane->dialogBox(), nullptr);
  EXPECT_FALSE(pane->dialogBox()->informativeText().contains("You have not saved"))
      << "with the words saved the shorter message";
  pane->dialogBox()->button(QMessageBox::Cancel)->click();
  settle();

  // The second library: its own folder and an empty keyring, the same cloud folder.
  AppEnvironment::Inputs in = inputs();
  in.paths = AppPaths{temp_.path() / "Second"};
  in.cloudSyncAvailable = true;
  AppEnvironment second(std::move(in));
  CloudSyncServices services = this->services();
  services.keychain = [keychain =
                           std::make_shared<InMemoryCloudKeyring>()](const std::string& nameSpace) {
    auto store = std::make_shared<InMemoryCloudKeySeedStore>(keychain, nameSpace);
    return CloudKeyringParts{store, store};
  };
  CloudSyncScheduler::Events events;
  events.activation = &activation_;
  auto b = std::make_unique<CloudSyncController>(second, std::move(services), true,
                                                 CloudSyncScheduler::Timing{}, std::move(events));
  auto paneB = std::make_unique<CloudSyncSettingsView>(*b);
  paneB->resize(500, CloudSyncSettingsView::height);
  paneB->show();
  b->turnOn();
  await([&] { return !b->isWorking() && b->state().kind() != Kind::off; }, "the switch-on");
  // No key ever arrives in this keyring from elsewhere: only the words can unlock it.
  ASSERT_EQ(b->state().kind(), Kind::needsRecoveryKey)
      << b->state().headline() << "; " << b->problem().value_or("");
  settle();
  EXPECT_EQ(text(named<QLabel>(paneB.get(), "cloud-sync-headline")), "Recovery words needed");
  EXPECT_EQ(text(named<QLabel>(paneB.get(), "cloud-sync-status")),
            "Enter your 24 recovery words to unlock your synced notes on this device.");
  EXPECT_EQ(shownButtons(paneB.get()),
            (std::vector<std::string>{"Unlock Synced Notes", "Create recovery words\u2026",
                                      "Sync now", "Stop syncing"}));
  EXPECT_FALSE(button(paneB.get(), "Create recovery words\u2026")->isEnabled())
      << "no words can be made without the key they would open";
  auto* field = named<QPlainTextEdit>(paneB.get(), "cloud-sync-recovery-entry");
  ASSERT_TRUE(field->isVisibleTo(paneB.get()));
  QPushButton* unlock = button(paneB.get(), "Unlock Synced Notes");
  field->setPlainText(QString::fromStdString(savedWords.substr(0, savedWords.rfind(' '))));
  EXPECT_FALSE(unlock->isEnabled()) << "23 words";
  field->setPlainText(QString::fromStdString(savedWords));
  ASSERT_TRUE(unlock->isEnabled());
  paneShot(paneB.get(), "icloud-recovery-words-needed");
  unlock->click();
  EXPECT_TRUE(field->toPlainText().isEmpty());
  await([&] { return !b->isWorking() && b->state().kind() == Kind::upToDate; }, "the unlock");
  EXPECT_EQ(text(named<QLabel>(paneB.get(), "cloud-sync-headline")), "Up to date");
  EXPECT_FALSE(field->isVisibleTo(paneB.get())) << "the entry goes with the state";
  EXPECT_TRUE(second.database().read([&](Connection& c) {
    return c.selectOne<bool>("SELECT EXISTS(SELECT 1 FROM note WHERE id=?)", noteId)
        .value_or(false);
  })) << "the first library's note arrived";
  paneB.reset();
  b.reset();
}

TEST_F(CloudPaneTest, ALibraryThatSyncsThroughThePrivateServerShowsOnlyThat) {
  app();
  environment().database().write([](Connection& c) {
    c.execute("UPDATE sync_control SET backend='cloudflare' WHERE id=1");
  });
  CloudSyncSettingsView* pane = openPane();
  ASSERT_TRUE(controller().boundToPrivateServer());
  auto* label = named<QLabel>(pane, "cloud-sync-private-server");
  ASSERT_TRUE(label && label->isVisibleTo(pane));
  EXPECT_EQ(text(label), "This library syncs through your private server");
  EXPECT_FALSE(named(pane, "cloud-sync-switch")->isVisibleTo(pane));
  EXPECT_TRUE(shownButtons(pane).empty());
}

TEST_F(CloudPaneTest, ControlsAreNamedByTheirVisibleTextsAndTabLeavesTheRecoveryWords) {
  app();
  switchOnStored();
  CloudSyncSettingsView* pane = openPane();
  controller().apply(CloudSyncState::of(Kind::needsRecoveryKey));
  settle();
  // No element is read by an identifier of the code's.
  for (QWidget* w : pane->findChildren<QWidget*>()) {
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(w);
    if (element == nullptr) continue;
    EXPECT_FALSE(element->text(QAccessible::Name).startsWith("cloud-sync-"))
        << w->objectName().toStdString();
  }
  auto nameOf = [](QWidget* w) {
    return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name).toStdString();
  };
  auto* onOff = named<QCheckBox>(pane, "cloud-sync-switch");
  ASSERT_TRUE(onOff);
  EXPECT_EQ(nameOf(onOff), onOff->text().toStdString());
  auto* reminder = named<QLabel>(pane, "cloud-sync-recovery-reminder");
  ASSERT_TRUE(reminder);
  EXPECT_EQ(nameOf(reminder), text(reminder));
  EXPECT_EQ(nameOf(named(pane, "cloud-sync-lost-race")), "Another device set up first");

  // Tab is never a character of the words: it goes on to the next control.
  auto* field = named<QPlainTextEdit>(pane, "cloud-sync-recovery-entry");
  ASSERT_TRUE(field && field->isVisibleTo(pane));
  field->setFocus();
  QTest::keyClicks(field, "alpha");
  QTest::keyClick(field, Qt::Key_Tab);
  EXPECT_EQ(field->toPlainText().toStdString(), "alpha");
  EXPECT_NE(QApplication::focusWidget(), field);
}

// A screen reader toggles the switch and the disclosure without a click: each still acts.
TEST_F(CloudPaneTest, TheSwitchAndTheAdvancedDisclosureActOnAScreenReadersToggle) {
  CloudSyncSettingsView* pane = openPane();
  CloudSyncController& c = controller();
  auto* toggle = named<QCheckBox>(pane, "cloud-sync-switch");
  assistiveToggle(toggle);
  EXPECT_TRUE(c.isWorking()) << "turning on started";
  EXPECT_EQ(text(named<QLabel>(pane, "cloud-sync-headline")), "Saving a backup first");
  ASSERT_NO_FATAL_FAILURE(skipRecoveryToFirstSync());
  EXPECT_TRUE(toggle->isChecked());

  auto* advanced = pane->findChild<QToolButton*>();
  const char* removeKey = "Remove the shared-folder key from this computer\u2026";
  ASSERT_FALSE(button(pane, removeKey)->isVisibleTo(pane));
  assistiveToggle(advanced);
  settle();
  EXPECT_TRUE(advanced->isChecked());
  EXPECT_TRUE(button(pane, removeKey)->isVisibleTo(pane));
  assistiveToggle(advanced);
  settle();
  EXPECT_FALSE(button(pane, removeKey)->isVisibleTo(pane));

  assistiveToggle(toggle);
  await([&] { return !c.isOn() && c.state().kind() == Kind::off; }, "turning off");
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_FALSE(CloudFirstRun::readSwitchedOn(environment().database()));
  // The view's own updates of the switch start nothing.
  settle();
  EXPECT_FALSE(c.isOn());
  EXPECT_FALSE(c.isWorking());
}

// A lock here that a plain file of its note keeps from finishing: the cycles go on without the
// note, and once it has waited past a cycle the tab tells it among what is held, in the words of
// the Sync tab.
TEST_F(CloudPaneTest, ALockThatStaysUnfinishedIsToldUnderHeld) {
  CloudSyncSettingsView* pane = openPane();
  CloudSyncController& c = controller();
  named<QCheckBox>(pane, "cloud-sync-switch")->click();
  ASSERT_NO_FATAL_FAILURE(skipRecoveryToFirstSync());
  const std::string id = insert("Passport scans\n\n![](scan.png)");
  const fs::path folder = environment().paths().attachmentsURL() / id;
  fs::create_directories(folder);
  test::putBytes(folder / "scan.png", "plain picture");
  environment().database().write([&](Connection& db) {
    db.execute(
        "INSERT INTO privacy_transition(noteId,targetLocked,filenames) VALUES(?,1,'[\"scan.png\"]')",
        id);
  });
  const std::string line = "\u201CPassport scans\u201D" +
                           std::string(sync_settings_texts::kLockWaits) +
                           sync_settings_texts::kWaitsForWork;
  const auto told = [&] {
    const std::vector<std::string>& lines = c.unfinishedTransitionLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  for (int cycle = 0; cycle < 3 && !told(); ++cycle) {
    c.syncNow();
    await([&] { return !c.isWorking() && c.state().kind() == Kind::upToDate; }, "the cycle");
    settle();
  }
  ASSERT_TRUE(told());
  QWidget* section = named(pane, "cloud-sync-held-notes");
  ASSERT_TRUE(section && section->isVisibleTo(pane));
  bool shown = false;
  for (QLabel* label : section->findChildren<QLabel*>()) {
    shown |= text(label) == line && label->isVisibleTo(pane);
    EXPECT_FALSE(label->isVisibleTo(pane) && text(label) == cloud_sync_settings_texts::kHeldText)
        << "no held note to speak of";
  }
  EXPECT_TRUE(shown);
  paneShot(pane, "shared-folder-unfinished-lock");
}

}  // namespace
}  // namespace kivo::test
