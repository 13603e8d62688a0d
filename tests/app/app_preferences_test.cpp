/*
 * Checks that preferences survive on disk and that the code built on them keeps its rules, then
 * how the app queues links at start and seeds its first notes. A UserDefaults store writes a JSON
 * file named after its domain. CaptureSettings and the legacy migration work through such a store,
 * so the tests look at both the returned values and the file. The fixture hands out fresh stores
 * over one temporary folder, and making a second store for the same domain is how a test rereads
 * what was saved.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "environment/capture_settings.h"
#include "environment/x_callback_inbox.h"
#include "foundation/log.h"
#include "foundation/user_defaults.h"
#include "gettingstarted/getting_started_notes.h"
#include "store/settings.h"
#include "test_support/file_bytes.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

class UserDefaultsTest : public ::testing::Test {
 protected:
  // Builds a new store on each call. Two calls with one domain share a file and nothing in memory,
  // while two domains sit side by side in the same folder.
  UserDefaults make(const std::string& domain = "com.saltfernstudio.kivonotes.dev") {
    return UserDefaults(folder(), domain);
  }
  // Two levels below the temporary folder, and not created here, so a test can see whether a store
  // creates it.
  fs::path folder() const { return temp_.path() / "config" / "kivonotes"; }
  TempDir temp_;
};

TEST_F(UserDefaultsTest, ValuesSurviveANewStoreAndTheFileIsPrivate) {
  {
    // The inner scope destroys this store before the next one is made, so what the second store
    // returns has to come from the file.
    UserDefaults defaults = make();
    EXPECT_TRUE(defaults.keys().empty());
    EXPECT_FALSE(fs::exists(folder())) << "reading creates nothing";
    defaults.set("Capture.showInMenuBar", false);
    // Set and then removed, so the second store also proves that a removal reaches the file.
    defaults.set("MainWindow.scope", "inbox");
    defaults.remove("MainWindow.scope");
  }
  UserDefaults again = make();
  EXPECT_EQ(again.boolean("Capture.showInMenuBar"), false);
  EXPECT_EQ(again.object("MainWindow.scope"), std::nullopt);
  EXPECT_EQ(again.string("Capture.showInMenuBar"), std::nullopt) << "a Boolean is no text";
  // The mask leaves out the set-id and sticky bits. What remains must be exactly 0600: read and
  // write for the owner, nothing for group or others.
  EXPECT_EQ(fs::status(again.fileURL()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The environment is passed in as a value, so the cases need not touch the variables of the test
// process. An absolute /cfg/ gives /cfg/kivonotes without a doubled slash, while a relative, empty
// or absent value falls back to .config under HOME.
TEST(UserDefaultsFolderTest, TheConfigurationFolderOnlyWhenItIsAbsolute) {
  struct Case {
    const char* name;
    Environment environment;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"absolute", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg/"}}, "/cfg/kivonotes"},
      {"relative", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "cfg"}}, "/home/u/.config/kivonotes"},
      {"empty", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}}, "/home/u/.config/kivonotes"},
      {"absent", {{"HOME", "/home/u"}}, "/home/u/.config/kivonotes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UserDefaults::preferencesFolder(c.environment), c.expected) << c.name;
  }
}

TEST_F(UserDefaultsTest, AnUnreadableFileGivesTheDefaultsAndIsKeptAside) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first text breaks off inside a literal, and the next two are valid JSON but not an object,
  // which must count as unreadable too. The last case passes its length of 4 because it contains a
  // zero byte, where a plain C string would end after two.
  const std::vector<Case> cases = {
      {"not JSON", "{\"Capture.openAtLogin\": tru"},
      {"an array", "[true, false]"},
      {"a number", "42"},
      {"bytes", std::string("\xff\xfe\x00\x01", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(folder());
    const fs::path file = folder() / "com.saltfernstudio.kivonotes.dev.json";
    putBytes(file, c.bytes);
    // Starts before the store is made, so a message logged while the file is being read is caught.
    ScopedLogCapture log;
    UserDefaults defaults = make();
    EXPECT_FALSE(defaults.wasReadable());
    EXPECT_TRUE(defaults.keys().empty());
    EXPECT_EQ(bytesOf(fs::path(file.string() + ".unreadable")), c.bytes);
    EXPECT_FALSE(fs::exists(file));
    ASSERT_FALSE(log.entries().empty());
    EXPECT_NE(log.entries().back().message.find("unreadable"), std::string::npos);
    // A write after the failure starts a new file under the original name. It must not touch the
    // copy that was set aside, which may be all that is left of the user's preferences.
    defaults.set("Capture.openAtLogin", true);
    EXPECT_EQ(bytesOf(fs::path(file.string() + ".unreadable")), c.bytes) << "kept as it was";
    EXPECT_EQ(UserDefaults::decode(bytesOf(file))->at("Capture.openAtLogin"), true);
    // Removes the kept copy as well, so the next case cannot pass on the bytes of this one.
    fs::remove_all(folder());
  }
}

TEST_F(UserDefaultsTest, CaptureSettingsReadTheirFourKeysWithTheirDefaults) {
  {
    UserDefaults empty = make();
    const CaptureSettings production(empty, /*isDevelopmentBuild=*/false);
    EXPECT_TRUE(production.shortcutEnabled());
    EXPECT_EQ(production.combo(), (KeyCombo{45, 0x1C0000}));
    EXPECT_TRUE(production.showInMenuBar());
    EXPECT_FALSE(production.openAtLogin());
    // With nothing stored, the build kind decides this default: the shortcut is on in production
    // and off in a development build.
    const CaptureSettings development(empty, /*isDevelopmentBuild=*/true);
    EXPECT_FALSE(development.shortcutEnabled());
    EXPECT_FALSE(fs::exists(empty.fileURL())) << "loading writes nothing";
  }
  // Wrong types read as absent and stay stored until assigned.
  struct Case {
    const char* name;
    // The combination is stored as a string holding JSON text, not as a nested object, which is
    // why broken JSON can be a case here. The last case stores a number instead of a string.
    nlohmann::json combo;
    KeyCombo expected;
  };
  // The first case is the one that must be accepted: decimal 1441792 is 0x160000. The key
  // 4294967296 is 2 to the power of 32, one more than 32 bits can hold; it must be refused rather
  // than wrap round to 0.
  const std::vector<Case> cases = {
      {"stored combo", R"({"keyCode": 1, "modifiers": 1441792})", KeyCombo{1, 0x160000}},
      {"malformed JSON", "{\"keyCode\": 1", KeyCombo::defaultCombo()},
      {"no modifiers", R"({"keyCode": 1})", KeyCombo::defaultCombo()},
      {"negative key", R"({"keyCode": -1, "modifiers": 0})", KeyCombo::defaultCombo()},
      {"key beyond 32 bits", R"({"keyCode": 4294967296, "modifiers": 0})",
       KeyCombo::defaultCombo()},
      {"fraction", R"({"keyCode": 1.5, "modifiers": 0})", KeyCombo::defaultCombo()},
      {"not data", 12, KeyCombo::defaultCombo()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A domain for each case means a file for each case, so no value carries over.
    UserDefaults defaults = make(std::string("case.") + c.name);
    defaults.set(CaptureSettings::comboKey, c.combo);
    // Text where a Boolean belongs. The setting then reads as its production default, true, and
    // the stored text must still be there after loading.
    defaults.set(CaptureSettings::shortcutEnabledKey, "yes");
    CaptureSettings settings(defaults, false);
    EXPECT_EQ(settings.combo(), c.expected);
    EXPECT_TRUE(settings.shortcutEnabled());
    EXPECT_EQ(defaults.object(CaptureSettings::shortcutEnabledKey), "yes");
  }
}

TEST_F(UserDefaultsTest, EveryAssignmentWritesButOnlyChangesAreAnnounced) {
  UserDefaults defaults = make();
  CaptureSettings settings(defaults, false);
  int changes = 0;
  settings.onChange = [&] { ++changes; };
  // The default is already true, so this assignment changes nothing for a listener, yet it must
  // put the key in the file.
  settings.setShowInMenuBar(true);
  EXPECT_EQ(defaults.boolean(CaptureSettings::showInMenuBarKey), true) << "written though same";
  EXPECT_EQ(changes, 0);
  settings.setCombo(KeyCombo{40, 0xE0000});
  settings.setOpenAtLogin(true);
  // Two real changes, the combination and opening at login. The first assignment is not counted.
  EXPECT_EQ(changes, 2);
  UserDefaults again = make();
  CaptureSettings reread(again, false);
  EXPECT_EQ(reread.combo(), (KeyCombo{40, 0xE0000}));
  EXPECT_TRUE(reread.openAtLogin());
}

TEST_F(UserDefaultsTest, LegacyPreferencesAreCopiedOnceWithoutOverwriting) {
  UserDefaults legacy = make("com.saltfernstudio.morvelin.dev");
  legacy.set("MainWindow.layout", "all");
  legacy.set("MainWindow.scope", "trash");
  legacy.set("Settings.tab", "sync");
  legacy.set("NSWindow Frame main", "0 0 800 600");
  legacy.set("NSWindow Framemain", "not a frame key");
  legacy.set("NSSplitView Subview Frames main", "a, b");
  legacy.set("Capture.openAtLogin", true);
  // The same legacy name without the .dev ending. A development build must take over nothing from
  // it.
  UserDefaults production = make("com.saltfernstudio.morvelin");
  production.set("Export.settings", "production only");

  UserDefaults current = make();
  current.set("MainWindow.scope", "inbox");
  // Four of the seven legacy keys come across: the layout, the settings tab and the two window
  // keys. The scope already has a value, the key without a space after Frame does not match, and
  // the capture setting is not taken over.
  EXPECT_EQ(migrateLegacyPreferences("com.saltfernstudio.kivonotes.dev", current), 4);
  EXPECT_EQ(current.object("MainWindow.layout"), "all");
  EXPECT_EQ(current.object("MainWindow.scope"), "inbox") << "the current value stays";
  EXPECT_EQ(current.object("Settings.tab"), "sync");
  EXPECT_EQ(current.object("NSWindow Frame main"), "0 0 800 600");
  EXPECT_EQ(current.object("NSSplitView Subview Frames main"), "a, b");
  EXPECT_EQ(current.object("NSWindow Framemain"), std::nullopt);
  EXPECT_EQ(current.object("Capture.openAtLogin"), std::nullopt);
  EXPECT_EQ(current.object("Export.settings"), std::nullopt) << "another build's domain";
  EXPECT_EQ(current.boolean("didMigrateLegacyPreferences"), true);

  // The marker written by the first run stops the second, so a key added to the old domain later
  // stays there.
  legacy.set("Templates.lastUsed", "later");
  EXPECT_EQ(migrateLegacyPreferences("com.saltfernstudio.kivonotes.dev", current), 0);
  EXPECT_EQ(current.object("Templates.lastUsed"), std::nullopt);

  // No domain at all, and a domain with no legacy counterpart. Both must return 0 and leave the
  // disk alone.
  for (const std::optional<std::string>& other :
       {std::optional<std::string>(), std::optional<std::string>("org.example.other")}) {
    UserDefaults untouched = make("org.example.other");
    EXPECT_EQ(migrateLegacyPreferences(other, untouched), 0);
    EXPECT_FALSE(fs::exists(untouched.fileURL())) << "not even the marker";
  }
}

TEST(XCallbackInboxTest, LinksWaitForTheHandlerUpToSixteen) {
  XCallbackInbox inbox;
  ScopedLogCapture log;
  // Seventeen links for sixteen places. The newest is the one dropped: links 1 to 16 stay, in
  // order, and one log entry tells of the loss.
  for (int i = 1; i <= 17; ++i) inbox.enqueue("kivonotes://x-callback-url/open?n=" + std::to_string(i));
  EXPECT_EQ(inbox.pending().size(), 16u);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].message,
            "x-callback: dropped a URL, too many waiting for the app to start");
  std::vector<std::string> handled;
  // A flush before a handler is set must keep the links, or those that arrive during start would
  // be lost.
  inbox.flush();
  EXPECT_EQ(inbox.pending().size(), 16u) << "nothing is handled without a handler";
  inbox.handler = [&](const std::string& url) { handled.push_back(url); };
  inbox.flush();
  ASSERT_EQ(handled.size(), 16u);
  EXPECT_EQ(handled.front(), "kivonotes://x-callback-url/open?n=1");
  EXPECT_EQ(handled.back(), "kivonotes://x-callback-url/open?n=16");
  EXPECT_TRUE(inbox.pending().empty());
  // With a handler set and nothing waiting, a link goes straight through without another flush.
  inbox.enqueue("kivonotes://x-callback-url/open?n=18");
  EXPECT_EQ(handled.back(), "kivonotes://x-callback-url/open?n=18") << "handled at once";
}

class SeedingTest : public EnvironmentTest {};

TEST_F(SeedingTest, OnlyALibraryFolderThisLaunchCreatedGetsTheNotes) {
  AppEnvironment& environment = make(/*createsLibraryFolder=*/true);
  // The argument says whether this launch created the folder. Passing false must add nothing, and
  // must not mark the library as seeded, or the next call could not add its 12 notes.
  EXPECT_EQ(environment.seedGettingStartedNotes(false).size(), 0u);
  EXPECT_EQ(*scalar<std::int64_t>(environment.database(), "SELECT count(*) FROM note"), 0);
  EXPECT_EQ(environment.seedGettingStartedNotes(true).size(), 12u);
  EXPECT_TRUE(Settings(environment.database()).value(GettingStartedNotes::seededKey));
  // The stored key, not the number of notes, is what the test looks at before this call; the count
  // then stays at 12 instead of reaching 24.
  EXPECT_EQ(environment.seedGettingStartedNotes(true).size(), 0u) << "a second launch adds none";
  EXPECT_EQ(*scalar<std::int64_t>(environment.database(), "SELECT count(*) FROM note"), 12);
}

}  // namespace
}  // namespace kivo::test
