#include "editor/theme_catalog.h"

#include <gtest/gtest.h>

#include "editor/theme_resolver.h"
#include "foundation/app_identity.h"
#include "foundation/log.h"
#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"
#include "test_support/theme_test_support.h"

using namespace kivo;
using nlohmann::json;

namespace {

using test::themeFile;

std::vector<std::string> ids(const std::vector<Theme>& themes) {
  std::vector<std::string> result;
  for (const auto& theme : themes) result.push_back(theme.id);
  return result;
}

// Every log line as "<level>: <message>", each checked to be of the theme code's category.
std::vector<std::string> lines(const ScopedLogCapture& capture) {
  std::vector<std::string> result;
  for (const auto& entry : capture.entries()) {
    EXPECT_EQ(entry.category, "appearance");
    result.push_back(std::string(toString(entry.level)) + ": " + entry.message);
  }
  return result;
}

// A resources folder holding the given files.
class ThemeFolder {
 public:
  void write(const std::string& fileName, const std::string& bytes) {
    test::putBytes(dir_.path() / fileName, bytes);
  }
  std::vector<Theme> load() const { return ThemeCatalog::loadBundledThemes({dir_.path()}); }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  test::TempDir dir_;
};

// A theme made in code, complete or not: the resolver does not look at the tables.
Theme theme(std::string id, ThemeAppearance appearance,
            ThemeContrast contrast = ThemeContrast::standard, std::int64_t order = 0) {
  return Theme(1, id, id, order, appearance, contrast, {}, {}, {}, {});
}

constexpr auto kLight = ThemeAppearance::light;
constexpr auto kDark = ThemeAppearance::dark;

}  // namespace

TEST(ShippedThemes, LoadQuietlyAndResolveTheUsersChoice) {
  ScopedLogCapture capture;
  const auto catalog = ThemeCatalog::loadBundledThemes(coreResourceBundle());
  EXPECT_EQ(lines(capture), std::vector<std::string>{});
  EXPECT_EQ(ids(catalog), (std::vector<std::string>{"morvelin-red", "morvelin-dark",
                                                    "high-contrast", "oled-black"}));
  EXPECT_EQ(ThemeCatalog::all(), catalog);
  EXPECT_EQ(ids(ThemeCatalog::themes(kDark)),
            (std::vector<std::string>{"morvelin-dark", "oled-black"}));
  ASSERT_TRUE(ThemeCatalog::theme("high-contrast"));
  EXPECT_EQ(ThemeCatalog::theme("high-contrast")->contrast, ThemeContrast::high);
  EXPECT_EQ(ThemeCatalog::theme("oled-black")->contrast, ThemeContrast::high);
  EXPECT_EQ(ThemeCatalog::theme("Morvelin-Red"), std::nullopt);

  struct Case {
    AppearanceMode mode;
    bool systemIsDark;
    bool increaseContrast;
    const char* lightID;
    const char* darkID;
    const char* expected;
  };
  const Case cases[] = {
      {AppearanceMode::system, true, false, "morvelin-red", "morvelin-dark", "morvelin-dark"},
      {AppearanceMode::system, true, true, "morvelin-red", "morvelin-dark", "oled-black"},
      {AppearanceMode::system, false, false, "morvelin-red", "morvelin-dark", "morvelin-red"},
      {AppearanceMode::system, false, true, "morvelin-red", "morvelin-dark", "high-contrast"},
      {AppearanceMode::light, true, false, "morvelin-red", "morvelin-dark", "morvelin-red"},
      {AppearanceMode::dark, false, false, "morvelin-red", "oled-black", "oled-black"},
      // A light id naming a dark theme, and the reverse, count as not found.
      {AppearanceMode::light, false, false, "morvelin-dark", "morvelin-dark", "morvelin-red"},
      {AppearanceMode::dark, false, false, "morvelin-red", "high-contrast", "morvelin-dark"},
      {AppearanceMode::dark, false, false, "morvelin-red", "gone", "morvelin-dark"},
      // The variant also replaces a fallback theme.
      {AppearanceMode::light, false, true, "gone", "gone", "high-contrast"},
  };
  for (const auto& c : cases) {
    ScopedLogCapture resolving;
    EXPECT_EQ(
        ThemeResolver::resolve(c.mode, c.systemIsDark, c.increaseContrast, c.lightID, c.darkID).id,
        c.expected)
        << rawValue(c.mode) << " " << c.systemIsDark << c.increaseContrast << " " << c.lightID
        << " " << c.darkID;
    EXPECT_EQ(lines(resolving), std::vector<std::string>{});
  }
}

// The shipped files are complete on their own: none needs the default theme to fill a token.
TEST(ShippedThemes, EachFileIsCompleteWithoutAFallback) {
  for (const char* id : {"morvelin-red", "morvelin-dark", "high-contrast", "oled-black"}) {
    const auto name = std::string("theme-") + id + ".json";
    ScopedLogCapture capture;
    auto loaded =
        ThemeCatalog::load(test::bytesOf(coreResourceBundle().folder / name), name, nullptr);
    ASSERT_TRUE(loaded) << name;
    EXPECT_EQ(loaded, ThemeCatalog::theme(id));
    EXPECT_EQ(capture.entries().size(), 0u) << name;
  }
}

TEST(ThemeCatalog, AnEmptyFolderLeavesOnlyTheBuiltInTheme) {
  ThemeFolder folder;
  folder.write("emoji.json", "{}");
  folder.write("theme-notes.txt", themeFile());
  std::vector<Theme> catalog;
  {
    ScopedLogCapture capture;
    catalog = folder.load();
    EXPECT_EQ(ThemeCatalog::loadBundledThemes({folder.path() / "missing"}), std::vector<Theme>{});
    EXPECT_EQ(lines(capture),
              std::vector<std::string>(2, "fault: default theme morvelin-red failed to load"));
  }
  EXPECT_TRUE(catalog.empty());

  for (auto mode : kAppearanceModeCases) {
    for (bool systemIsDark : {false, true}) {
      for (bool increaseContrast : {false, true}) {
        ScopedLogCapture capture;
        const auto theme = ThemeResolver::resolve(mode, systemIsDark, increaseContrast,
                                                  "morvelin-red", "morvelin-dark", catalog);
        EXPECT_EQ(theme, ThemeResolver::builtInTheme());
        const bool dark =
            mode == AppearanceMode::dark || (mode == AppearanceMode::system && systemIsDark);
        EXPECT_EQ(lines(capture), (std::vector<std::string>{
                                      "fault: default theme morvelin-red is not in the catalog",
                                      std::string("fault: no ") + (dark ? "dark" : "light") +
                                          " theme loaded, using the built-in fallback theme"}));
      }
    }
  }
}

TEST(ThemeCatalog, TheFirstFileOfAnIdWinsAndTheCatalogueIsSortedByOrderThenId) {
  ThemeFolder folder;
  auto file = [](const char* id, int order, const char* name = "") {
    return themeFile([&](json& f) {
      f["id"] = id;
      f["order"] = order;
      f["name"] = name;
    });
  };
  folder.write("theme-morvelin-red.json", file("morvelin-red", 0));
  folder.write("theme-b.json", file("dup", 9, "first"));
  folder.write("theme-c.json", file("dup", 1, "second"));
  folder.write("theme-d.json", file("zeta", 4));
  folder.write("theme-e.json", file("alpha", 4));
  folder.write("theme-a.json", file("morvelin-red", -1, "impostor"));
  std::filesystem::create_directory(folder.path() / "theme-dir.json");  // unreadable: no line

  ScopedLogCapture capture;
  const auto catalog = folder.load();
  EXPECT_EQ(lines(capture), (std::vector<std::string>{
                                "error: theme-a.json: duplicate id morvelin-red, skipped",
                                "error: theme-c.json: duplicate id dup, skipped",
                            }));
  EXPECT_EQ(ids(catalog), (std::vector<std::string>{"morvelin-red", "alpha", "zeta", "dup"}));
  EXPECT_EQ(catalog[0].order, 0);
  EXPECT_EQ(catalog[3].name, "first");
}

TEST(ThemeCatalog, ADefaultMissingATokenLeavesOnlySelfCompleteFiles) {
  ThemeFolder folder;
  folder.write("theme-morvelin-red.json", themeFile([](json& f) {
                 f["id"] = "morvelin-red";
                 f["appearance"] = "light";
                 f["editor"].erase("color-error");
               }));
  folder.write("theme-complete.json", themeFile([](json& f) { f["id"] = "complete"; }));
  folder.write("theme-partial.json", themeFile([](json& f) {
                 f["id"] = "partial";
                 f["shell"].erase("accent");
               }));
  ScopedLogCapture capture;
  const auto catalog = folder.load();
  EXPECT_EQ(ids(catalog), std::vector<std::string>{"complete"});
  EXPECT_EQ(capture.count(LogLevel::fault), 1u);
  EXPECT_EQ(capture.count(LogLevel::fault, "default theme morvelin-red failed to load"), 1u);
  EXPECT_EQ(capture.count(LogLevel::error,
                          "theme-morvelin-red.json: token color-error missing and no fallback"),
            1u);
  EXPECT_EQ(capture.count(LogLevel::error, "theme-partial.json: token accent missing and no"), 1u);

  // With the default theme in place the partial file is filled from it.
  folder.write("theme-morvelin-red.json", themeFile([](json& f) {
                 f["id"] = "morvelin-red";
                 f["shell"]["accent"] = "#abcdef";
               }));
  const auto filled = folder.load();
  EXPECT_EQ(ids(filled), (std::vector<std::string>{"complete", "morvelin-red", "partial"}));
  EXPECT_EQ(ThemeCatalog::theme("partial", filled)->shell.at("accent"), "#abcdef");
}

TEST(ThemeResolver, FallsBackStepByStep) {
  struct Case {
    const char* what;
    std::vector<Theme> catalog;
    AppearanceMode mode;
    bool increaseContrast;
    const char* expected;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"no default dark theme: the default light theme, quietly",
       {theme("morvelin-red", kLight), theme("night", kDark)},
       AppearanceMode::dark,
       false,
       "morvelin-red",
       {}},
      {"no default at all: the first theme of the appearance in catalogue order",
       {theme("paper", kLight, ThemeContrast::standard, 2), theme("night", kDark),
        theme("linen", kLight, ThemeContrast::standard, 1)},
       AppearanceMode::light,
       false,
       "paper",
       {"fault: default theme morvelin-red is not in the catalog"}},
      {"more contrast without the dark variant keeps the theme",
       {theme("morvelin-red", kLight), theme("morvelin-dark", kDark),
        theme("high-contrast", kLight, ThemeContrast::high)},
       AppearanceMode::dark,
       true,
       "morvelin-dark",
       {}},
      {"a variant of the other appearance is not used",
       {theme("morvelin-red", kLight), theme("oled-black", kLight, ThemeContrast::high)},
       AppearanceMode::light,
       true,
       "morvelin-red",
       {}},
      {"a high-contrast stored theme is kept",
       {theme("morvelin-red", kLight), theme("stark", kLight, ThemeContrast::high),
        theme("high-contrast", kLight, ThemeContrast::high)},
       AppearanceMode::light,
       true,
       "stark",
       {}},
      {"dark mode with only light themes: the built-in theme",
       {theme("paper", kLight)},
       AppearanceMode::dark,
       false,
       "morvelin-red",
       {"fault: default theme morvelin-red is not in the catalog",
        "fault: no dark theme loaded, using the built-in fallback theme"}},
  };
  for (const auto& c : cases) {
    ScopedLogCapture capture;
    EXPECT_EQ(
        ThemeResolver::resolve(c.mode, false, c.increaseContrast, "stark", "missing", c.catalog).id,
        c.expected)
        << c.what;
    EXPECT_EQ(lines(capture), c.logged) << c.what;
  }
}

TEST(ThemeResolver, TheBuiltInThemeIsACompleteLightTheme) {
  const auto& builtIn = ThemeResolver::builtInTheme();
  EXPECT_EQ(builtIn.id, "morvelin-red");
  EXPECT_EQ(builtIn.name, "Kivo Notes");
  EXPECT_EQ(builtIn.source.project, "Kivo Notes");
  EXPECT_EQ(builtIn.appearance, kLight);
  EXPECT_EQ(builtIn.contrast, ThemeContrast::standard);
  const std::pair<const char*, const char*> editor[] = {
      {"color-bg", "#ffffff"},
      {"color-popup-bg", "#ffffff"},
      {"color-selection", "#0a84ff40"},
      {"color-popup-selected-bg", "#0a84ff30"},
      {"color-search-match-current", "#ffd60a70"},
      {"color-shadow", "#00000030"},
      {"color-quote-bar", "#80808080"},
      {"color-callout-tip-border", "#808080"},
      {"color-table-border", "#808080"},
      {"color-math-error-bg", "#ffffff00"},
      {"color-tag-bg", "#ffffff00"},
      {"highlight-dot-purple", "#000000"},
      {"highlight", "#ffffff00"},
      {"highlight-green", "#ffffff00"},
      {"color-link", "#000000"},
      {"color-callout-note-icon", "#000000"},
  };
  for (const auto& [token, value] : editor) EXPECT_EQ(builtIn.editor().at(token), value) << token;
  EXPECT_EQ(builtIn.shell.at("on-accent"), "#ffffff");
  EXPECT_EQ(builtIn.shell.at("selection-text"), "#000000");
  EXPECT_EQ(builtIn.editorVariables().at("--mv-color-bg"), "#ffffff");

  // It passes every check a shipped file must pass, on its own.
  ScopedLogCapture capture;
  EXPECT_EQ(ThemeCatalog::load(toJson(builtIn).dump(), "built-in", nullptr), builtIn);
  EXPECT_EQ(capture.entries().size(), 0u);
}
