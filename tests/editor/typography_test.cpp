#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/app_database.h"
#include "editor/editor_settings.h"
#include "editor/typography_settings.h"
#include "store/settings.h"
#include "test_support/settings_test_support.h"

using namespace kivo;
using nlohmann::json;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

}  // namespace

// The whole road: the stored setting, read by the settings store, converted for the page.
TEST(EditorTypography, FromStoredSettingsCarriesOnlyWhatThePageNeeds) {
  struct Case {
    const char* stored;
    std::set<std::string> installed;
    const char* sent;
  };
  const Case cases[] = {
      {R"({"fontSize":16,"lineHeight":2.5,"paragraphIndent":-1})", {}, R"({"lineHeight":2.5})"},
      {R"({"paragraphSpacing":-1})", {}, R"({"paragraphSpacing":0})"},
      {R"({"lineWidth":1e9,"fontCode":"Mono X"})",
       {"Mono X"},
       R"({"lineWidth":4000,"fontCode":"Mono X"})"},
      {R"({"lineWidth":1e9,"fontCode":"Mono X"})", {"mono x"}, R"({"lineWidth":4000})"},
      {R"({"fontSize":"18"})", {}, "{}"},  // unreadable: the default record
      {R"({"fontSize":18})", {}, R"({"fontSize":18})"},
      {R"({"fontSize":100,"lineWidth":100,"paragraphIndent":-2})",
       {},
       R"({"fontSize":72,"lineWidth":320})"},
      {R"({"lineHeight":1.6})", {}, "{}"},
      {R"({"lineHeight":1.61,"paragraphSpacing":3.5})",
       {},
       R"({"lineHeight":1.61,"paragraphSpacing":3})"},
      {R"({"fontText":"Inter","fontHeading":""})", {"Inter", ""}, R"({"fontText":"Inter"})"},
      {R"({"fontText":"Inter","fontHeading":"Inter","fontCode":"Lora"})",
       {"Lora"},
       R"({"fontCode":"Lora"})"},
      {R"({})", {"Inter"}, "{}"},
      // An installed family whose name would break out of the page's style sheet never goes.
      {R"({"fontText":"Evil;}","fontHeading":"A<b","fontCode":"Q\"x"})",
       {"Evil;}", "A<b", "Q\"x"},
       "{}"},
  };
  for (const auto& c : cases) {
    auto db = AppDatabase::inMemory();
    test::storeSetting(db, "typography", c.stored);
    const auto typography = EditorTypography::fromSettings(Settings(db).typography(), c.installed);
    EXPECT_EQ(json(toJson(typography)), json::parse(c.sent)) << c.stored;
  }
}

TEST(TypographySettings, WritingTheDefaultRecordWritesAllEightKeys) {
  auto db = AppDatabase::inMemory();
  Settings settings(db);
  TypographySettings changed;
  changed.fontText = "Inter";
  settings.setTypography(changed);
  settings.setTypography(TypographySettings::defaultValue());
  const auto stored = db.read([](Connection& c) {
    return *c.selectOne<std::string>("SELECT value FROM setting WHERE key = 'typography'");
  });
  EXPECT_EQ(json::parse(stored),
            json::parse(R"({"fontText":"","fontHeading":"","fontCode":"","fontSize":16,
                            "lineHeight":1.6,"lineWidth":720,"paragraphSpacing":0.4,
                            "paragraphIndent":0})"));
  EXPECT_EQ(settings.typography(), TypographySettings::defaultValue());
}

TEST(TypographySettings, ClampedBringsEveryNumberIntoItsRange) {
  // fontSize, lineHeight, lineWidth, paragraphSpacing, paragraphIndent: stored, then clamped.
  using Numbers = std::array<double, 5>;
  struct Case {
    Numbers stored;
    Numbers clamped;
  };
  const Case cases[] = {
      {{16, 1.6, 720, 0.4, 0}, {16, 1.6, 720, 0.4, 0}},
      {{kNaN, kNaN, kNaN, kNaN, kNaN}, {16, 1.6, 720, 0.4, 0}},
      {{kInf, kInf, kInf, kInf, kInf}, {72, 3, 4000, 3, 4}},
      {{-kInf, -kInf, -kInf, -kInf, -kInf}, {8, 1, 320, 0, 0}},
      {{7.9, 0.5, 319, -0.1, -2}, {8, 1, 320, 0, 0}},
      {{72.5, 3.01, 4001, 3.2, 4.5}, {72, 3, 4000, 3, 4}},
      {{8, 1, 320, 0, 4}, {8, 1, 320, 0, 4}},
      {{24, 2, 900, 1.5, 2.5}, {24, 2, 900, 1.5, 2.5}},
  };
  auto numbers = [](const TypographySettings& s) {
    return Numbers{s.fontSize, s.lineHeight, s.lineWidth, s.paragraphSpacing, s.paragraphIndent};
  };
  for (const auto& c : cases) {
    TypographySettings settings;
    settings.fontText = "Inter";
    settings.fontHeading = "not installed anywhere";
    settings.fontSize = c.stored[0];
    settings.lineHeight = c.stored[1];
    settings.lineWidth = c.stored[2];
    settings.paragraphSpacing = c.stored[3];
    settings.paragraphIndent = c.stored[4];
    const auto clamped = settings.clamped();
    EXPECT_EQ(numbers(clamped), c.clamped) << c.stored[0] << " " << c.stored[4];
    EXPECT_EQ(clamped.fontText, "Inter");
    EXPECT_EQ(clamped.fontHeading, "not installed anywhere");
  }

  // Negative zero becomes a plain zero, which then equals the default indent.
  TypographySettings negativeZero;
  negativeZero.paragraphSpacing = -0.0;
  negativeZero.paragraphIndent = -0.0;
  EXPECT_FALSE(std::signbit(negativeZero.clamped().paragraphSpacing));
  EXPECT_FALSE(std::signbit(negativeZero.clamped().paragraphIndent));
  EXPECT_EQ(json(toJson(EditorTypography::fromSettings(negativeZero, {}))),
            json::parse(R"({"paragraphSpacing":0})"));
}

TEST(TypographySettings, HasCustomFontsWhenAnyNameIsSet) {
  EXPECT_FALSE(TypographySettings::defaultValue().hasCustomFonts());
  for (auto field : {&TypographySettings::fontText, &TypographySettings::fontHeading,
                     &TypographySettings::fontCode}) {
    TypographySettings settings;
    settings.*field = "Inter";
    EXPECT_TRUE(settings.hasCustomFonts());
  }
  TypographySettings numbersOnly;
  numbersOnly.fontSize = 30;
  EXPECT_FALSE(numbersOnly.hasCustomFonts());
}
