#include "store/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "db/app_database.h"
#include "db/database_error.h"
#include "foundation/log.h"
#include "test_support/settings_test_support.h"

using namespace kivo;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  AppDatabase db_ = AppDatabase::inMemory();
  Settings settings_{db_};

  void store(const std::string& key, const std::string& value) {
    test::storeSetting(db_, key, value);
  }
  std::optional<std::string> stored(const std::string& key) {
    return db_.read([&](Connection& c) {
      return c.selectOne<std::string>("SELECT value FROM setting WHERE key = ?", key);
    });
  }
  std::int64_t rowCount() {
    return db_.read(
        [](Connection& c) { return *c.selectOne<std::int64_t>("SELECT count(*) FROM setting"); });
  }
  // Every later insert or update of a setting row fails.
  void refuseWrites() {
    db_.write([](Connection& c) {
      c.executeScript(R"(
        CREATE TRIGGER refuse_insert BEFORE INSERT ON setting BEGIN SELECT RAISE(ABORT, 'refused'); END;
        CREATE TRIGGER refuse_update BEFORE UPDATE ON setting BEGIN SELECT RAISE(ABORT, 'refused'); END;
      )");
    });
  }
};

TEST_F(SettingsTest, StoredTextsDecodeOrFallBackToTheDefaultWithOneLogLine) {
  struct Case {
    const char* key;
    const char* stored;  // nullptr: no row
    std::function<bool(const Settings&)> reads;
    bool logs;
  };
  const Case cases[] = {
      {"tagPosition", nullptr, [](auto& s) { return s.tagPosition() == TagPosition::bottom; },
       false},
      {"tagPosition", R"("top")", [](auto& s) { return s.tagPosition() == TagPosition::top; },
       false},
      {"tagPosition", "top", [](auto& s) { return s.tagPosition() == TagPosition::bottom; }, true},
      {"hideMarkdown", "1", [](auto& s) { return s.hideMarkdown(); }, true},
      {"hideMarkdown", " false ", [](auto& s) { return !s.hideMarkdown(); }, false},
      {"noteSort", R"("byColour")",
       [](auto& s) { return s.noteSort() == NoteSort::modifiedDescending; }, true},
      {"noteSort", R"("titleDescending")",
       [](auto& s) { return s.noteSort() == NoteSort::titleDescending; }, false},
      {"appearanceMode", R"("dark")",
       [](auto& s) { return s.appearanceMode() == AppearanceMode::dark; }, false},
      {"lightTheme", "[\"morvelin-blue\"]",
       [](auto& s) { return s.lightTheme() == "morvelin-red"; }, true},
      {"editorZoom", "2", [](auto& s) { return s.editorZoom() == 2.0; }, false},
      {"editorZoom", "1e999", [](auto& s) { return s.editorZoom() == 1.0; }, true},
      {"typography", R"({"fontSize": 18})",
       [](auto& s) { return s.typography().fontSize == 18 && s.typography().lineWidth == 720; },
       false},
      {"typography", R"({"lineWidth": "wide"})",
       [](auto& s) { return s.typography() == TypographySettings::defaultValue(); }, true},
      {"appLockEnabled", "true", [](auto& s) { return s.appLockEnabled(); }, false},
      {"appLockDelay", "60.5", [](auto& s) { return s.appLockDelay() == 300; }, true},
      {"appLockDelay", "18446744073709551615", [](auto& s) { return s.appLockDelay() == 300; },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + (c.stored ? c.stored : "(no row)"));
    db_.write([](Connection& conn) { conn.execute("DELETE FROM setting"); });
    if (c.stored) store(c.key, c.stored);
    ScopedLogCapture log;
    EXPECT_TRUE(c.reads(settings_));
    EXPECT_EQ(log.count(LogLevel::error, "undecodable"), c.logs ? 1u : 0u);
    if (c.logs) {
      EXPECT_EQ(log.count(LogLevel::error,
                          std::string("setting ") + c.key + " undecodable, using default: "),
                1u);
      EXPECT_EQ(log.entries().front().category, "store");
    }
    // Nothing writes the default back.
    EXPECT_EQ(stored(c.key), c.stored ? std::optional<std::string>(c.stored) : std::nullopt);
  }
}

TEST_F(SettingsTest, AnUndecodableSecretIsLoggedWithoutItsCharacters) {
  // The token's characters appear nowhere in the fixed text of the log line.
  const std::string token = "QZ7^~|X9QZ7^~|X9";
  const struct {
    std::string stored;
    const char* kind;
  } cases[] = {
      {token, "the stored text is not JSON"},
      {"\"" + token, "the stored text is not JSON"},
      {"{\"" + token + "\": 1", "the stored text is not JSON"},
      {"[\"" + token + "\"]", "the stored value is not of the setting's type"},
      {"9" + token.substr(1, 3), "the stored text is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    store("automationToken", c.stored);
    ScopedLogCapture log;
    EXPECT_EQ(settings_.value(SettingKeys::automationToken), "");
    ASSERT_EQ(log.entries().size(), 1u);
    const std::string line = log.entries().front().message;
    EXPECT_EQ(line, std::string("setting automationToken undecodable, using default: ") + c.kind);
    EXPECT_EQ(line.find_first_of(token), std::string::npos);
  }
}

TEST_F(SettingsTest, WritesReplaceOneRowWithBareJson) {
  settings_.setHideMarkdown(false);
  settings_.setHideMarkdown(true);
  settings_.setTagPosition(TagPosition::top);
  settings_.setEditorZoom(3.5);
  settings_.set(SettingKeys::startNoteTemplate, std::string("daily \"log\""));
  EXPECT_EQ(rowCount(), 4);
  EXPECT_EQ(stored("hideMarkdown"), "true");
  EXPECT_EQ(stored("tagPosition"), R"("top")");
  EXPECT_EQ(settings_.editorZoom(), 3.5);
  EXPECT_EQ(settings_.value(SettingKeys::startNoteTemplate), "daily \"log\"");

  TypographySettings typography;
  typography.fontCode = "Mono";
  typography.paragraphIndent = 1.5;
  settings_.setTypography(typography);
  EXPECT_EQ(settings_.typography(), typography);

  // Keys outside the table work the same way.
  SettingKey<std::string> accountTags{"appleNotesImport.accountLevelTags", ""};
  settings_.set(accountTags, std::string("yes"));
  EXPECT_EQ(settings_.value(accountTags), "yes");
}

TEST_F(SettingsTest, ANonFiniteNumberIsNotWritten) {
  EXPECT_THROW(settings_.set(SettingKeys::editorZoom, std::numeric_limits<double>::infinity()),
               SettingsError);
  TypographySettings typography;
  typography.lineHeight = std::nan("");
  EXPECT_THROW(settings_.set(SettingKeys::typography, typography), SettingsError);
  EXPECT_EQ(rowCount(), 0);

  ScopedLogCapture log;
  settings_.setEditorZoom(std::nan(""));
  EXPECT_EQ(log.count(LogLevel::error, "setting editorZoom not saved: "), 1u);
  EXPECT_EQ(rowCount(), 0);
}

TEST_F(SettingsTest, LockDelaysAcceptOnlyTheirChoices) {
  EXPECT_EQ(settings_.appLockDelay(), 300);
  EXPECT_EQ(settings_.noteRelockDelay(), 0);

  const std::pair<const char*, std::int64_t> appLockReads[] = {
      {"5", 300}, {"0", 0}, {"60", 60}, {"300", 300}, {"900", 900}, {"3600", 3600}, {"-60", 300}};
  for (auto [text, expected] : appLockReads) {
    store("appLockDelay", text);
    EXPECT_EQ(settings_.appLockDelay(), expected) << text;
  }
  const std::pair<const char*, std::int64_t> relockReads[] = {
      {"120", 0}, {"60", 60}, {"300", 300}, {"3600", 3600}, {"0", 0}};
  for (auto [text, expected] : relockReads) {
    store("noteRelockDelay", text);
    EXPECT_EQ(settings_.noteRelockDelay(), expected) << text;
  }

  store("appLockDelay", "900");
  store("noteRelockDelay", "60");
  {
    ScopedLogCapture log;
    settings_.setAppLockDelay(5);
    settings_.setNoteRelockDelay(120);
    EXPECT_TRUE(log.entries().empty());
  }
  EXPECT_EQ(stored("appLockDelay"), "900");
  EXPECT_EQ(stored("noteRelockDelay"), "60");

  settings_.setNoteRelockDelay(0);
  settings_.setAppLockDelay(3600);
  EXPECT_EQ(stored("noteRelockDelay"), "0");
  EXPECT_EQ(settings_.appLockDelay(), 3600);
}

TEST_F(SettingsTest, AFailedPrivacyWriteReachesTheCallerAndACosmeticOneIsLogged) {
  settings_.setAppLockEnabled(true);
  refuseWrites();

  const std::pair<const char*, std::function<void()>> privacy[] = {
      {"appLockEnabled", [&] { settings_.setAppLockEnabled(false); }},
      {"useTouchIDForNotes", [&] { settings_.setUseTouchIDForNotes(true); }},
      {"appLockDelay", [&] { settings_.setAppLockDelay(60); }},
      {"noteRelockDelay", [&] { settings_.setNoteRelockDelay(900); }},
  };
  for (const auto& [key, write] : privacy) {
    ScopedLogCapture log;
    EXPECT_THROW(write(), DatabaseError) << key;
  }
  EXPECT_TRUE(settings_.appLockEnabled());

  ScopedLogCapture log;
  EXPECT_NO_THROW(settings_.setHideMarkdown(false));
  EXPECT_NO_THROW(settings_.setTypography(TypographySettings{}));
  EXPECT_EQ(log.count(LogLevel::error, "setting hideMarkdown not saved: "), 1u);
  EXPECT_EQ(log.count(LogLevel::error, "setting typography not saved: "), 1u);
  EXPECT_THROW(settings_.set(SettingKeys::hideMarkdown, false), DatabaseError);
}

TEST_F(SettingsTest, AnUnreadableTableGivesDefaultsToGettersOnly) {
  store("editorZoom", "2");
  db_.write([](Connection& c) { c.execute("DROP TABLE setting"); });

  ScopedLogCapture log;
  EXPECT_EQ(settings_.editorZoom(), 1.0);
  EXPECT_EQ(settings_.appLockDelay(), 300);
  EXPECT_TRUE(settings_.hideMarkdown());
  EXPECT_EQ(log.count(LogLevel::error, "unreadable, using default: "), 3u);
  EXPECT_EQ(log.count(LogLevel::error, "setting editorZoom unreadable"), 1u);

  EXPECT_THROW(settings_.value(SettingKeys::editorZoom), DatabaseError);
  EXPECT_THROW(settings_.snapshot(), DatabaseError);
}

}  // namespace
