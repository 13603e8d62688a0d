#include "environment/appearance_controller.h"

#include <gtest/gtest.h>

#include "editor/theme_catalog.h"
#include "settings/appearance_settings.h"
#include "settings/shell_palette.h"
#include "test_support/settings_test_support.h"
#include "test_support/temp_dir.h"
#include "test_support/waiting_executor.h"

namespace kivo::test {
namespace {

// A desktop whose look the test changes.
class ChangingSystem final : public SystemAppearanceSource {
 public:
  SystemAppearance current() const override { return appearance; }
  ObservationToken observe(std::function<void()> handler) override {
    changed = std::move(handler);
    return {};
  }
  void change(SystemAppearance next) {
    appearance = next;
    if (changed) changed();
  }
  SystemAppearance appearance;
  std::function<void()> changed;
};

class AppearanceControllerTest : public ::testing::Test {
 protected:
  AppearanceControllerTest() : db_(temp_.path() / "library.sqlite"), settings_(db_) {}

  AppearanceController& controller() {
    if (!controller_) {
      controller_ = std::make_unique<AppearanceController>(
          settings_, main_, system_,
          [this] {
            ++familyReads_;
            return families_;
          },
          [this](std::optional<ThemeAppearance> appearance) { applied_.push_back(appearance); });
      controller_->onLookChange = [this](const EditorLook& look) { looks_.push_back(look); };
      main_.runAfter(main_.posted());
    }
    return *controller_;
  }
  Settings::Snapshot with(const std::function<void(Settings::Snapshot&)>& change) {
    Settings::Snapshot next = controller().snapshot();
    change(next);
    return next;
  }

  TempDir temp_;
  // Outlives the database, whose observation thread may still be posting to it.
  WaitingExecutor main_;
  AppDatabase db_;
  Settings settings_;
  std::shared_ptr<ChangingSystem> system_ = std::make_shared<ChangingSystem>();
  std::set<std::string> families_{"Inter", "Evil;}"};
  int familyReads_ = 0;
  std::vector<std::optional<ThemeAppearance>> applied_;
  std::vector<EditorLook> looks_;
  std::unique_ptr<AppearanceController> controller_;
};

TEST_F(AppearanceControllerTest, TheDesktopTurningDarkInModeSystemShowsTheDarkThemeSetting) {
  settings_.setDarkTheme("oled-black");
  EXPECT_EQ(controller().resolved().theme.id, "morvelin-red");
  EXPECT_TRUE(controller().editorLook().theme.empty()) << "the default light theme sends no map";
  const std::string background = ThemeCatalog::theme("morvelin-red")->editor().at("color-bg");
  EXPECT_EQ(controller().editorLook().backgroundHex, background) << "as the theme writes it";
  EXPECT_EQ(controller().editorLook().background, *ThemeColor::parse(background));
  EXPECT_EQ(applied_, (std::vector<std::optional<ThemeAppearance>>{std::nullopt}));
  EXPECT_TRUE(looks_.empty()) << "construction tells nobody";

  system_->change({.dark = true});
  EXPECT_EQ(controller().resolved().theme.id, "oled-black");
  EXPECT_EQ(controller().editorLook().appearance, EditorAppearance::dark);
  EXPECT_FALSE(controller().editorLook().theme.empty());
  ASSERT_EQ(looks_.size(), 1u);
  EXPECT_EQ(applied_.size(), 1u) << "a desktop change sets no application appearance";
  system_->change({.dark = true});
  EXPECT_EQ(looks_.size(), 1u) << "the same look again reaches nobody";

  // Raised contrast shows the high-contrast variant of the light theme and says so.
  system_->change({.dark = false, .increaseContrast = true});
  EXPECT_EQ(controller().resolved().theme.id, "high-contrast");
  const auto substitute = contrastSubstitute(true, "high-contrast", "morvelin-red");
  ASSERT_TRUE(substitute);
  EXPECT_EQ(contrastNote(ThemeAppearance::light, *substitute),
            "High contrast is on in the system settings, so the light theme shows as " +
                substitute->name + ".");
}

TEST_F(AppearanceControllerTest, ForcedModesApplyAtOnceAndSystemResolvesOnlyInALaterTurn) {
  controller().applySettings(with([](auto& s) { s.appearanceMode = AppearanceMode::light; }));
  EXPECT_EQ(applied_.back(), ThemeAppearance::light);
  controller().applySettings(with([](auto& s) { s.appearanceMode = AppearanceMode::dark; }));
  EXPECT_EQ(applied_.back(), ThemeAppearance::dark);
  EXPECT_EQ(controller().resolved().theme.id, "morvelin-dark") << "resolved before returning";
  EXPECT_EQ(controller().mode(), AppearanceMode::dark);

  controller().applySettings(with([](auto& s) { s.appearanceMode = AppearanceMode::system; }));
  EXPECT_EQ(applied_.back(), std::nullopt);
  EXPECT_EQ(controller().resolved().theme.id, "morvelin-dark") << "not yet";
  main_.runAfter(main_.posted());
  EXPECT_EQ(controller().resolved().theme.id, "morvelin-red");

  // Released with a resolution pending: the task finds nothing.
  controller().applySettings(with([](auto& s) { s.appearanceMode = AppearanceMode::dark; }));
  controller().applySettings(with([](auto& s) { s.appearanceMode = AppearanceMode::system; }));
  controller_.reset();
  main_.runAfter(main_.posted());
}

TEST_F(AppearanceControllerTest, FamiliesAreReadOnlyForCustomFontsAndAgainOnlyWhenANameChanged) {
  controller();
  controller().installedFontsChanged();
  controller().applySettings(with([](auto& s) { s.hideMarkdown = false; }));
  EXPECT_EQ(familyReads_, 0) << "no custom font, no family read";
  EXPECT_TRUE(looks_.empty()) << "an unrelated setting changes no look";

  controller().applySettings(with([](auto& s) { s.typography.fontText = "Inter"; }));
  EXPECT_EQ(familyReads_, 1);
  EXPECT_EQ(controller().editorLook().typography.fontText, "Inter");
  controller().applySettings(with([](auto& s) { s.typography.fontSize = 18; }));
  EXPECT_EQ(familyReads_, 1) << "a number keeps the families";
  controller().applySettings(with([](auto& s) { s.typography.fontHeading = "Gone"; }));
  EXPECT_EQ(familyReads_, 2);
  EXPECT_EQ(controller().editorLook().typography.fontHeading, std::nullopt);
  controller().installedFontsChanged();
  EXPECT_EQ(familyReads_, 3);

  // A name that would break the page's style sheet never reaches it, installed or not.
  controller().applySettings(with([](auto& s) { s.typography.fontCode = "Evil;}"; }));
  EXPECT_EQ(controller().editorLook().typography.fontCode, std::nullopt);
}

TEST_F(AppearanceControllerTest, RowsWrittenByAnotherProcessThatDoNotDecodeGiveTheDefaults) {
  storeSetting(db_, "appearanceMode", "\"sepia\"");
  storeSetting(db_, "typography", "{\"fontText\": [1, 2");
  storeSetting(db_, "lightTheme", "\"no-such-theme\"");
  EXPECT_EQ(controller().mode(), AppearanceMode::system);
  EXPECT_EQ(controller().snapshot().typography, TypographySettings::defaultValue());
  EXPECT_EQ(controller().resolved().theme.id, "morvelin-red");
  EXPECT_EQ(effectiveThemeID("no-such-theme", ThemeAppearance::light), "morvelin-red");
  EXPECT_EQ(effectiveThemeID("morvelin-dark", ThemeAppearance::light), "morvelin-red");
  EXPECT_EQ(effectiveThemeID("oled-black", ThemeAppearance::dark), "oled-black");
}

TEST(ShellPaletteTest, ReduceTransparencyCompositesEveryTokenOntoTheFlattenedBackground) {
  ResolvedAppearance resolved;
  resolved.theme.appearance = ThemeAppearance::dark;
  resolved.theme.shell = {{"background", "#ffffffcc"}, {"selection", "#00000080"}};
  const ShellPalette translucent(resolved);
  EXPECT_EQ(translucent.tokens.size(), 9u);
  EXPECT_EQ(translucent.color(ShellToken::separator), (ThemeColor{0, 0, 0, 1})) << "missing: black";
  EXPECT_NEAR(translucent.color(ShellToken::background).alpha, 0.8, 1e-9);

  resolved.reduceTransparency = true;
  const ShellPalette flat(resolved);
  const double b = 0.8;  // white at 0.8 over black
  EXPECT_NEAR(flat.color(ShellToken::background).red, b, 1e-9);
  EXPECT_EQ(flat.color(ShellToken::background).alpha, 1);
  const double s = 128.0 / 255;
  EXPECT_NEAR(flat.color(ShellToken::selection).red, b * (1 - s), 1e-9);
  EXPECT_EQ(flat.color(ShellToken::selection).alpha, 1);
  EXPECT_TRUE(flat.reduceTransparency);
}

TEST(ThemeSourceLineTest, OwnThemesAndBorrowedPalettesAreCreditedAsSuch) {
  Theme own;
  own.source.project = "Kivo Notes";
  EXPECT_EQ(themeSourceLine(own), "Kivo Notes theme");
  Theme borrowed;
  borrowed.source = {"Solar", "https://example.org", "MIT", ""};
  EXPECT_EQ(themeSourceLine(borrowed), "Palette: Solar \u00b7 MIT \u00b7 ");
}

TEST_F(AppearanceControllerTest, ExportsUseTheChosenThemeElseTheUsersLightThemeOnAnyDesktop) {
  settings_.setLightTheme("high-contrast");
  settings_.setDarkTheme("oled-black");
  system_->appearance = {.dark = true};
  controller();
  ASSERT_EQ(controller().resolved().theme.id, "oled-black");

  const ExportLook plain = controller().exportLook(std::nullopt);
  EXPECT_EQ(plain.theme, ThemeCatalog::theme("high-contrast")->editorVariables());
  EXPECT_EQ(plain.appearance, EditorAppearance::light);
  EXPECT_EQ(plain.typography, controller().editorLook().typography);
  // An id the catalogue lacks is no id at all.
  EXPECT_EQ(controller().exportLook("no-such-theme"), plain);

  const ExportLook dark = controller().exportLook("oled-black");
  EXPECT_EQ(dark.theme, ThemeCatalog::theme("oled-black")->editorVariables());
  EXPECT_EQ(dark.appearance, EditorAppearance::dark);
}

}  // namespace
}  // namespace kivo::test
