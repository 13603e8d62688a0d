#include "editor/theme.h"

#include <gtest/gtest.h>

#include <string>

#include "editor/theme_catalog.h"
#include "foundation/log.h"
#include "test_support/theme_test_support.h"

using namespace kivo;
using nlohmann::json;

namespace {

using test::themeFile;

Theme fallbackTheme() {
  auto theme = ThemeCatalog::load(themeFile([](json& f) {
                                    f["id"] = "morvelin-red";
                                    f["editor"]["color-accent"] = "#ff0000";
                                    f["editor"]["color-link"] = "#00ff00";
                                  }),
                                  "morvelin-red.json", nullptr);
  EXPECT_TRUE(theme);
  return *theme;
}

std::vector<std::string> errors(const ScopedLogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& entry : capture.entries()) {
    EXPECT_EQ(entry.category, "appearance");
    EXPECT_EQ(entry.level, LogLevel::error);
    lines.push_back(entry.message);
  }
  return lines;
}

}  // namespace

TEST(ThemeColor, ParsesSixAndEightHexDigitsOnly) {
  auto color = ThemeColor::parse("#0a84ff");
  ASSERT_TRUE(color);
  EXPECT_EQ(*color, (ThemeColor{10 / 255.0, 132 / 255.0, 1.0, 1.0}));
  EXPECT_EQ(ThemeColor::parse("#0A84FF"), color);
  EXPECT_EQ(ThemeColor::parse("#0a84ff40"), (ThemeColor{10 / 255.0, 132 / 255.0, 1.0, 64 / 255.0}));
  for (const char* bad : {"#fff", "0a84ff", "#0a84ff4", " #0a84ff", "#0a84ff ", "#0a84fg", "", "#",
                          "#\xC3\xA9\xC3\xA9\xC3\xA9", "red"}) {
    EXPECT_EQ(ThemeColor::parse(bad), std::nullopt) << bad;
  }
}

TEST(Theme, EditorVariablesFollowTheEditorTable) {
  Theme theme(1, "t", "T", 0, ThemeAppearance::light, ThemeContrast::high, {}, {},
              {{"color-bg", "#ffffff"}}, {});
  EXPECT_EQ(theme.editorVariables(), (ThemeTable{{"--mv-color-bg", "#ffffff"}}));
  theme.setEditor({{"color-text", "#000000"}});
  EXPECT_EQ(theme.editorVariables(), (ThemeTable{{"--mv-color-text", "#000000"}}));

  auto decoded = themeFromJson(json::parse(themeFile([](json& f) {
    f["editorVariables"] = {{"--mv-color-bg", "#ffffff"}};
  })));
  EXPECT_EQ(decoded.editorVariables().size(), 64u);
  EXPECT_EQ(decoded.editorVariables().at("--mv-color-bg"), "#102030");
  EXPECT_TRUE(decoded.deviations.empty());

  // The file form round-trips and never carries the derived table.
  auto written = toJson(decoded);
  EXPECT_FALSE(written.contains("editorVariables"));
  EXPECT_TRUE(written.at("deviations").is_array());
  EXPECT_EQ(themeFromJson(json::parse(written.dump())), decoded);
}

TEST(Theme, ShellColorIsOpaqueBlackWhenMissingOrUnparsable) {
  Theme theme(1, "t", "T", 0, ThemeAppearance::light, ThemeContrast::standard, {}, {}, {},
              {{"background", "#ffffff"}, {"text", "nope"}});
  EXPECT_EQ(theme.shellColor(ShellToken::background), (ThemeColor{1, 1, 1, 1}));
  EXPECT_EQ(theme.shellColor(ShellToken::accent), (ThemeColor{0, 0, 0, 1}));
  EXPECT_EQ(theme.shellColor(ShellToken::text), (ThemeColor{0, 0, 0, 1}));
  EXPECT_EQ(rawValue(ShellToken::secondaryText), "secondary-text");
  EXPECT_EQ(ThemeSchema::shellTokenSet().size(), 9u);
  EXPECT_EQ(ThemeSchema::editorTokenSet().size(), 64u);
}

TEST(ValidateThemeVariables, KeepsOnlyPrefixedEditorTokensWithColours) {
  const ThemeTable input = {
      {"--mv-color-bg", "#000000"},   {"--mv-color-text", "#000"},
      {"--mv-color-nope", "#000000"}, {"color-bg", "#000000"},
      {"--MV-color-link", "#000000"}, {"--mv-highlight-dot-red", "#ff000080"}};
  EXPECT_EQ(validateThemeVariables(input),
            (ThemeTable{{"--mv-color-bg", "#000000"}, {"--mv-highlight-dot-red", "#ff000080"}}));
  EXPECT_TRUE(validateThemeVariables({}).empty());
}

TEST(ThemeCatalog, LoadFillsMissingTokensFromTheFallbackOrSkipsTheFile) {
  const auto fallback = fallbackTheme();
  const auto lacking = themeFile([](json& f) {
    f["editor"].erase("color-accent");
    f["editor"].erase("color-bg");
    f["editor"]["color-link"] = "blue";
    f["editor"]["color-sparkle"] = "#000000";
  });
  {
    ScopedLogCapture capture;
    auto theme = ThemeCatalog::load(lacking, "theme-x.json", &fallback);
    ASSERT_TRUE(theme);
    EXPECT_EQ(theme->editor().at("color-accent"), "#ff0000");
    EXPECT_EQ(theme->editor().at("color-link"), "#00ff00");
    EXPECT_EQ(theme->editor().size(), 64u);
    EXPECT_EQ(theme->editorVariables().at("--mv-color-accent"), "#ff0000");
    EXPECT_EQ(theme->id, "theme-x");
    EXPECT_EQ(errors(capture),
              (std::vector<std::string>{
                  "theme-x.json: color-link is not #rrggbb[aa], dropped",
                  "theme-x.json: unknown token color-sparkle dropped",
                  "theme-x.json: token color-accent missing, filled from morvelin-red",
                  "theme-x.json: token color-bg missing, filled from morvelin-red",
                  "theme-x.json: token color-link missing, filled from morvelin-red",
              }));
  }
  {
    ScopedLogCapture capture;
    EXPECT_EQ(ThemeCatalog::load(lacking, "theme-x.json", nullptr), std::nullopt);
    auto lines = errors(capture);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "theme-x.json: token color-accent missing and no fallback, theme skipped");
    EXPECT_EQ(capture.count(LogLevel::error, "missing"), 1u);
  }
}

TEST(ThemeCatalog, LoadSkipsFilesThatDoNotDecodeOrHaveAnotherVersion) {
  struct Case {
    std::function<void(json&)> edit;
    std::string logged;  // the start of the one line logged
  };
  const Case cases[] = {
      {[](json& f) { f["schemaVersion"] = 2; },
       "theme-x.json: schemaVersion 2 is outside 1...1, skipped"},
      {[](json& f) {
         f["schemaVersion"] = 2;
         f.erase("name");
       },
       "theme-x.json: schemaVersion 2 is outside 1...1, skipped"},
      {[](json& f) { f["schemaVersion"] = "1"; }, "theme-x.json: "},
      {[](json& f) { f.erase("schemaVersion"); }, "theme-x.json: "},
      {[](json& f) { f.erase("contrast"); }, "theme-x.json: "},
      {[](json& f) { f["appearance"] = "Dark"; }, "theme-x.json: "},
      {[](json& f) { f["source"].erase("url"); }, "theme-x.json: missing key url at /source/url"},
      {[](json& f) { f["editor"]["color-bg"] = 3; }, "theme-x.json: "},
      {[](json& f) {
         f["deviations"] = {{{"token", "t"}, {"palette", "p"}}};
       },
       "theme-x.json: "},
  };
  for (const auto& c : cases) {
    ScopedLogCapture capture;
    EXPECT_EQ(ThemeCatalog::load(themeFile(c.edit), "theme-x.json", nullptr), std::nullopt);
    auto lines = errors(capture);
    ASSERT_EQ(lines.size(), 1u) << c.logged;
    EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
  }
  ScopedLogCapture capture;
  EXPECT_EQ(ThemeCatalog::load("{not json", "broken.json", nullptr), std::nullopt);
  EXPECT_EQ(capture.count(LogLevel::error, "broken.json: "), 1u);
}

TEST(ThemeCatalog, LoadKeepsDeviationsAndAnUncheckedShellIsNotLookedAt) {
  auto theme = ThemeCatalog::load(themeFile([](json& f) {
                                    f["deviations"] = {{{"token", "color-link"},
                                                        {"palette", "P"},
                                                        {"value", "#000000"},
                                                        {"reason", "contrast"}}};
                                  }),
                                  "theme-x.json", nullptr);
  ASSERT_TRUE(theme);
  EXPECT_EQ(theme->deviations,
            (std::vector<ThemeDeviation>{{"color-link", "P", "#000000", "contrast"}}));
  EXPECT_EQ(theme->appearance, ThemeAppearance::dark);
  EXPECT_EQ(theme->shellColor(ShellToken::onAccent),
            (ThemeColor{0x40 / 255.0, 0x50 / 255.0, 0x60 / 255.0, 1}));

  ScopedLogCapture capture;
  EXPECT_EQ(ThemeCatalog::load(themeFile([](json& f) {
                                 f["editor"].erase("color-error");
                                 f["shell"].erase("accent");
                               }),
                               "theme-x.json", nullptr),
            std::nullopt);
  EXPECT_EQ(errors(capture),
            (std::vector<std::string>{
                "theme-x.json: token color-error missing and no fallback, theme skipped"}));
}

// The result always holds exactly the required names as colours, even with a fallback table made
// in code that was never checked.
TEST(ThemeCatalog, CheckTokensFillsOnlyWithFallbackColours) {
  const TokenNameSet required = {"a", "b", "c"};
  const ThemeTable fallback = {{"a", "#000000"}, {"b", "not a colour"}};
  ScopedLogCapture capture;
  EXPECT_EQ(ThemeCatalog::checkTokens({{"c", "#ffffff"}}, required, &fallback, "f.json"),
            std::nullopt);
  EXPECT_EQ(errors(capture),
            (std::vector<std::string>{"f.json: token a missing, filled from morvelin-red",
                                      "f.json: token b missing and no fallback, theme skipped"}));
  const ThemeTable empty;
  EXPECT_EQ(ThemeCatalog::checkTokens({{"a", "#000000"}, {"b", "#000000"}, {"c", "#000000"}},
                                      required, &empty, "f.json"),
            (ThemeTable{{"a", "#000000"}, {"b", "#000000"}, {"c", "#000000"}}));
}
