#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "about/about_view.h"
#include "about/help_menu_view.h"
#include "app/qt_test_application.h"
#include "environment/capture_settings.h"
#include "foundation/user_defaults.h"
#include "scenes/kivo_notes_app.h"
#include "test_support/temp_dir.h"
#include "updates/about_info.h"

namespace kivo::test {
namespace {

using nlohmann::json;

std::string labelText(const QWidget& view, const char* name) {
  const auto* label = view.findChild<QLabel*>(name);
  return label ? label->text().toStdString() : std::string("<none>");
}

void saveScreenshot(QWidget& window, const std::string& name) {
  const std::filesystem::path folder = KIVO_SCREENSHOT_DIR;
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(window.grab().save(QString::fromStdString((folder / name).string())));
}

TEST(AboutInfoTest, ReadsTheInformationKeysTrimmedWithMissingBlankAndNonTextAsMissing) {
  struct Case {
    const char* what;
    json information;
    AboutInfo expected;
    std::string versionLine;
  };
  const std::vector<Case> cases = {
      {"version and build",
       {{"KIVONOTES_Version", "1.2"}, {"KIVONOTES_Build", "345"}},
       {"Kivo Notes", "1.2", "345", ""},
       "Version 1.2 (345)"},
      {"build equal to the version",
       {{"KIVONOTES_Version", "1.2"}, {"KIVONOTES_Build", "1.2"}},
       {"Kivo Notes", "1.2", "1.2", ""},
       "Version 1.2"},
      {"no build", {{"KIVONOTES_Version", "1.2"}}, {"Kivo Notes", "1.2", "", ""}, "Version 1.2"},
      {"build without a version",
       {{"KIVONOTES_Build", "345"}},
       {"Kivo Notes", "", "345", ""},
       "Build 345"},
      {"neither", json::object(), {}, ""},
      {"spaces and a tab trimmed, line breaks kept",
       {{"KIVONOTES_Version", "  1.2\t"}, {"KIVONOTES_Copyright", "\n© 2026 Saltfern \t"}},
       {"Kivo Notes", "1.2", "", "\n© 2026 Saltfern"},
       "Version 1.2"},
      {"only spaces count as missing", {{"KIVONOTES_Version", "   "}}, {}, ""},
      {"numbers count as missing",
       {{"KIVONOTES_Version", 1.2}, {"KIVONOTES_Build", 345}, {"KIVONOTES_DisplayName", 7}},
       {},
       ""},
      {"a blank name falls back", {{"KIVONOTES_DisplayName", " \t "}}, {}, ""},
      {"a display name", {{"KIVONOTES_DisplayName", " Kivo "}}, {"Kivo", "", "", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AboutInfo info = AboutInfo::read(c.information);
    EXPECT_EQ(info, c.expected);
    EXPECT_EQ(info.versionLine(), c.versionLine);
  }
  EXPECT_EQ(AboutInfo::read(std::nullopt), AboutInfo{});
  EXPECT_EQ(AboutInfo::read(json::array({1})), AboutInfo{});
  EXPECT_EQ(AboutCommands::title(AboutInfo::read(json::object())), "About Kivo Notes");
  EXPECT_EQ(AboutCommands::title(AboutInfo::read(json{{"KIVONOTES_DisplayName", "Kivo"}})),
            "About Kivo");
}

TEST(AboutViewTest, ShowsItsLinesAndLeavesOutTheEmptyOnes) {
  QtApplication qt;
  std::vector<std::string> opened;
  AboutView full({"Kivo Notes", "1.2", "345", "© 2026 Saltfern Studio"},
                 [&](std::string_view id) { opened.emplace_back(id); });
  EXPECT_EQ(labelText(full, "about.name"), "Kivo Notes");
  EXPECT_EQ(labelText(full, "about.version"), "Version 1.2 (345)");
  EXPECT_EQ(labelText(full, "about.copyright"), "© 2026 Saltfern Studio");
  EXPECT_EQ(labelText(full, "about.sentence"),
            "Kivo Notes is built with open-source software. Each part keeps its own licence.");
  auto* button = full.findChild<QPushButton*>("about.acknowledgements");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text().toStdString(), "Acknowledgements\u2026");
  button->click();
  EXPECT_EQ(opened, std::vector<std::string>{"acknowledgements"});
  EXPECT_EQ(full.findChild<QLabel*>("about.icon")->pixmap().size(), QSize(96, 96));
  EXPECT_EQ(full.width(), 340);

  AboutView bare(AboutInfo{}, {});
  EXPECT_EQ(labelText(bare, "about.version"), "<none>");
  EXPECT_EQ(labelText(bare, "about.copyright"), "<none>");
  EXPECT_EQ(labelText(bare, "about.name"), "Kivo Notes");

  // The window's version line as the information file's keys give it.
  const struct {
    json information;
    std::string shown;
  } lines[] = {
      {{{"KIVONOTES_Version", "1.2"}, {"KIVONOTES_Build", "345"}}, "Version 1.2 (345)"},
      {{{"KIVONOTES_Version", "1.2"}, {"KIVONOTES_Build", "1.2"}}, "Version 1.2"},
      {{{"KIVONOTES_Build", "345"}}, "Build 345"},
      {json::object(), "<none>"},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.information.dump());
    AboutView view(AboutInfo::read(l.information), {});
    EXPECT_EQ(labelText(view, "about.version"), l.shown);
  }
}

TEST(AboutWindowTest, TheAppOpensOneFixedSizeAboutWindowAndItsButtonOpensTheAcknowledgements) {
  TempDir temp;
  QtApplication qt;
  UserDefaults defaults(temp.path() / "defaults", "test");
  CaptureSettings capture(defaults, false);
  KivoNotesApp scenes(nullptr, std::nullopt, capture, {});

  QWidget* about = scenes.openWindow("about");
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->windowTitle().toStdString(), "About Kivo Notes");
  EXPECT_EQ(scenes.openWindow("about"), about) << "a second choice brings the same window";
  auto* view = about->findChild<AboutView*>();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->info(), AboutInfo::current());
  EXPECT_EQ(about->minimumSize(), about->maximumSize()) << "not resizable";
  saveScreenshot(*about, "about.png");

  // The Help menu's item, chosen twice, keeps the one window.
  QMenu help;
  QAction* item = addAboutItem(help, AboutInfo::read(json::object()),
                               AboutCommands{[&](std::string_view id) { scenes.openWindow(id); }});
  EXPECT_EQ(item->text().toStdString(), "About Kivo Notes");
  item->trigger();
  item->trigger();
  int aboutWindows = 0;
  for (QWidget* window : QApplication::topLevelWidgets())
    if (window->isVisible() && window->windowTitle() == "About Kivo Notes") ++aboutWindows;
  EXPECT_EQ(aboutWindows, 1);

  view->findChild<QPushButton*>("about.acknowledgements")->click();
  QWidget* acknowledgements = scenes.openWindow("acknowledgements");
  EXPECT_EQ(acknowledgements->windowTitle().toStdString(), "Acknowledgements");
  EXPECT_TRUE(acknowledgements->isVisible());
}

}  // namespace
}  // namespace kivo::test
