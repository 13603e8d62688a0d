/*
 * Checks typography values and the two settings panes that edit typography and themes, from plain
 * functions up to the stored row. The value tests call the snapping and display functions
 * directly. The pane tests drive real widgets, then compare what the widget shows, what the
 * database holds and what the application's snapshot reports. Direct saves can be read back at
 * once, while changes that come round through observation need waitFor(). Time in the drag test
 * moves only through the fixture's clock, and due work runs only when the main queue is run.
 */
#include <QSlider>
#include <QVBoxLayout>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "settings/appearance_settings_pane.h"
#include "settings/typography_field.h"
#include "settings/typography_settings_pane.h"
#include "settings_window_fixture.h"
#include "test_support/db_test_support.h"
#include "test_support/settings_test_support.h"

namespace kivo::test {
namespace {

using F = TypographyField;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(TypographyFieldTest, ValuesSnapToTheGridInsideTheRangeAndReadAsTheirUnits) {
  struct Snap {
    F field;
    double value;
    double snapped;
  };
  // The rows imply steps of 1 for size, 20 for line width, 0.1 for line height and 0.5 for indent.
  // A width of 731 is 36.55 steps, rounds to 37 and gives 740; 709 is 35.45 steps and gives 700.
  // NaN falls to the field's minimum, while an infinity goes to the end of the range on its side.
  const Snap snaps[] = {
      {F::fontSize, 16.4, 16},       {F::fontSize, 16.5, 17},         {F::lineWidth, 731, 740},
      {F::lineWidth, 709, 700},      {F::lineHeight, 1.04, 1},        {F::lineHeight, 2.7, 2.5},
      {F::lineHeight, 1.6, 1.6},     {F::paragraphIndent, 1.3, 1.5},  {F::paragraphIndent, 1.2, 1},
      {F::fontSize, nan, 10},        {F::lineHeight, nan, 1},         {F::lineWidth, nan, 400},
      {F::paragraphSpacing, nan, 0}, {F::paragraphIndent, nan, 0},    {F::fontSize, inf, 40},
      {F::lineWidth, -inf, 400},     {F::paragraphSpacing, 0.3, 0.3},
  };
  for (const Snap& c : snaps) {
    EXPECT_EQ(snapped(c.field, c.value), c.snapped) << title(c.field) << " " << c.value;
  }
  struct Text {
    F field;
    double value;
    const char* text;
  };
  // Line height keeps its decimal ("1.0"), but em values drop a zero one ("1 em"). Points are
  // rounded for display, so 16.3 reads "16 pt".
  const Text texts[] = {{F::fontSize, 16, "16 pt"},       {F::fontSize, 16.3, "16 pt"},
                        {F::lineWidth, 720, "720 pt"},    {F::lineHeight, 1, "1.0"},
                        {F::lineHeight, 1.6, "1.6"},      {F::paragraphSpacing, 0.4, "0.4 em"},
                        {F::paragraphSpacing, 1, "1 em"}, {F::paragraphIndent, 0, "0 em"}};
  for (const Text& c : texts) EXPECT_EQ(displayText(c.field, c.value), c.text) << c.value;
}

// A drag's writes, counted where they land: the settings row.
class TypographyPaneTest : public SettingsWindowTest {
 protected:
  // The first environment() call builds the application model here, so adjustInputs set in a test
  // body comes too late. Both triggers are needed because a save may insert the row or update it,
  // and each save is logged even if its value is unchanged.
  TypographyPaneTest() {
    exec(environment().database(), "CREATE TABLE typography_write (value TEXT)");
    for (const char* sql :
         {"CREATE TRIGGER typography_insert AFTER INSERT ON setting WHEN NEW.key = 'typography' "
          "BEGIN INSERT INTO typography_write VALUES (NEW.value); END",
          "CREATE TRIGGER typography_update AFTER UPDATE ON setting WHEN NEW.key = 'typography' "
          "BEGIN INSERT INTO typography_write VALUES (NEW.value); END"}) {
      exec(environment().database(), sql);
    }
    // The cache is shared beyond one pane, so it is emptied before and after each test; otherwise
    // the made-up families below could mix with another test's list.
    TypographyPaneModel::emptyFontListsCache();
  }
  ~TypographyPaneTest() override { TypographyPaneModel::emptyFontListsCache(); }

  // Built on first use, so a test can store settings before the pane reads them. Assigning the
  // fixture's window_ lets screenshot() grab this window without opening the settings window.
  TypographySettingsPane* pane() {
    if (!pane_) {
      window_ = new QWidget;
      window_->setAttribute(Qt::WA_DeleteOnClose);
      window_->setFixedWidth(500);
      auto* layout = new QVBoxLayout(window_);
      pane_ = new TypographySettingsPane(app().settings(), clock_, main_, [] {
        return InstalledFonts{{"Inter", "Mono X", ".Hidden", "Evil;}", "Font 10", "font 9"},
                              {"Mono X"}};
      });
      // Adding the pane to the layout makes the window its parent and owner; pane_ only points to
      // it.
      layout->addWidget(pane_);
      window_->show();
    }
    return pane_;
  }
  std::vector<double> writtenSizes() {
    std::vector<double> sizes;
    for (const std::string& value :
         textColumn(environment().database(), "SELECT value FROM typography_write")) {
      sizes.push_back(nlohmann::json::parse(value).at("fontSize").get<double>());
    }
    return sizes;
  }
  TypographySettingsPane* pane_ = nullptr;
};

// In clock time, 17 is written at 0 ms, 18 is held at 30, 19 replaces it at 60, nothing is due at
// 99, and 19 is written at 100.
TEST_F(TypographyPaneTest, ADragWritesItsFirstChangeAtOnceThenTheNewestAfterTheInterval) {
  QSlider* size = pane()->sliderRow(F::fontSize).slider;
  size->setValue(size->value() + 1);  // 17
  EXPECT_EQ(writtenSizes(), std::vector<double>{17});
  clock_.advance(std::chrono::milliseconds(30));
  size->setValue(size->value() + 1);  // 18, held
  clock_.advance(std::chrono::milliseconds(30));
  size->setValue(size->value() + 1);  // 19, replaces 18
  EXPECT_EQ(pane()->sliderRow(F::fontSize).value->text(), "19 pt") << "shows the held value";
  // Without running the queue, finding no new write would prove nothing, since a due one could
  // still be waiting there.
  main_.runUntilIdle();
  EXPECT_EQ(writtenSizes(), std::vector<double>{17});
  clock_.advance(std::chrono::milliseconds(39));
  main_.runUntilIdle();
  EXPECT_EQ(writtenSizes(), std::vector<double>{17});
  clock_.advance(std::chrono::milliseconds(1));
  main_.runUntilIdle();
  EXPECT_EQ(writtenSizes(), (std::vector<double>{17, 19})) << "100 ms after the first, 18 never";

  // Releasing the slider writes the last value at once and cancels the held one.
  size->setSliderDown(true);
  // This passes the interval since 19 was written, so the next change is again written at once.
  // Slider positions count from 10 pt, so position 10 means 20 pt.
  clock_.advance(std::chrono::milliseconds(200));
  size->setValue(10);  // 20 pt
  clock_.advance(std::chrono::milliseconds(10));
  size->setValue(11);  // 21 pt, held until released
  size->setSliderDown(false);
  // Had the held write survived the release, it would run in this second and add another 21.
  clock_.advance(std::chrono::seconds(1));
  main_.runUntilIdle();
  EXPECT_EQ(writtenSizes(), (std::vector<double>{17, 19, 20, 21}));
  EXPECT_TRUE(waitFor([&] { return app().settings().snapshot().typography.fontSize == 21; }));
}

TEST_F(TypographyPaneTest, MenusOfferSafeFamiliesAndAStoredMissingOneShowsWithItsNotice) {
  TypographySettings stored;
  stored.fontHeading = "Gone Sans";
  stored.fontCode = "Evil;}";
  app().settings().set(SettingKeys::typography, stored);
  const auto& heading = pane()->fontRow(&TypographySettings::fontHeading);
  // Family order ignores case and compares numbers by value, which puts "font 9" before "Font 10".
  // The names ".Hidden" and "Evil;}" are left out.
  EXPECT_EQ(items(heading.menu),
            (std::vector<std::string>{"Default", "Default (Gone Sans missing)", "font 9", "Font 10",
                                      "Inter", "Mono X"}));
  EXPECT_EQ(heading.menu->currentText(), "Default (Gone Sans missing)");
  EXPECT_FALSE(heading.notice->isHidden());
  EXPECT_EQ(heading.notice->text().toStdString(),
            "\u201cGone Sans\u201d is not installed. The editor uses its default font.");
  EXPECT_TRUE(heading.notice->accessibleName().startsWith("Heading font: Gone Sans"));
  EXPECT_TRUE(pane()->fontRow(&TypographySettings::fontText).notice->isHidden());

  const auto& code = pane()->fontRow(&TypographySettings::fontCode);
  const auto codeItems = items(code.menu);
  // Skips the two entries that come before the installed families.
  EXPECT_EQ(std::vector<std::string>(codeItems.begin() + 2, codeItems.end()),
            (std::vector<std::string>{"Mono X", "font 9", "Font 10", "Inter"}))
      << "fixed pitch first; the unsafe name is offered nowhere";

  screenshot("settings-typography");

  // Choosing a font keeps what changed elsewhere meanwhile.
  Settings(environment().database()).setTypography([&] {
    TypographySettings t = stored;
    t.lineWidth = 900;
    return t;
  }());
  // The width was written straight to the database, so the model learns of it by observation.
  // Choosing a font before that arrives would not test merging with the newer value.
  ASSERT_TRUE(waitFor([&] { return app().settings().snapshot().typography.lineWidth == 900; }));
  const int inter = heading.menu->findText("Inter");
  heading.menu->setCurrentIndex(inter);
  // setCurrentIndex() does not emit activated(), which Qt reserves for a user's choice, so the
  // test emits it itself.
  emit heading.menu->activated(inter);
  EXPECT_EQ(app().settings().snapshot().typography.fontHeading, "Inter");
  EXPECT_EQ(app().settings().snapshot().typography.lineWidth, 900);

  ASSERT_TRUE(pane()->restoreButton()->isEnabled());
  pane()->restoreButton()->click();
  // Parsing both sides makes key order and spacing irrelevant, and 0 equals 0.0. The chosen
  // "Inter" and the stored code font are both back to empty.
  EXPECT_EQ(nlohmann::json::parse(*scalar<std::string>(
                environment().database(), "SELECT value FROM setting WHERE key='typography'")),
            nlohmann::json::parse(R"({"fontText":"","fontHeading":"","fontCode":"","fontSize":16,
                                      "lineHeight":1.6,"lineWidth":720,"paragraphSpacing":0.4,
                                      "paragraphIndent":0})"));
  EXPECT_FALSE(pane()->restoreButton()->isEnabled());
}

TEST_F(SettingsWindowTest, TheAppearanceTabShowsTheDefaultForAnUnknownThemeAndWritesChoices) {
  app().settings().set(SettingKeys::lightTheme, std::string("retired-theme"));
  auto* pane = showPane<AppearanceSettingsPane>(SettingsTab::appearance);
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(pane->lightPicker()->currentData().toString(), "morvelin-red");
  // Showing the fallback must not overwrite the stored choice; only picking a theme writes.
  EXPECT_EQ(Settings(environment().database()).lightTheme(), "retired-theme");
  EXPECT_EQ(pane->modePicker()->checkedButton()->text(), "Match System");
  EXPECT_TRUE(pane->contrastNote()->isHidden());

  const int oled = pane->darkPicker()->findData("oled-black");
  pane->darkPicker()->setCurrentIndex(oled);
  emit pane->darkPicker()->activated(oled);
  EXPECT_EQ(Settings(environment().database()).darkTheme(), "oled-black");
  pane->modePicker()->button(static_cast<int>(AppearanceMode::dark))->click();
  EXPECT_EQ(Settings(environment().database()).appearanceMode(), AppearanceMode::dark);
  // The dark theme takes effect here because the mode is now fixed to dark; under "Match System"
  // the result would depend on the system's appearance.
  EXPECT_TRUE(
      waitFor([&] { return environment().appearance().resolved().theme.id == "oled-black"; }));
  screenshot("settings-appearance");
}

}  // namespace
}  // namespace kivo::test
