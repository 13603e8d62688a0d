#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTest>
#include <QApplication>
#include <algorithm>
#include <cmath>
#include <map>

#include "app/indicator_contrast.h"
#include "app/settings/readable_texts.h"
#include "captureui/capture_settings_model.h"
#include "captureui/capture_settings_view.h"
#include "common/readable_text.h"
#include "settings/general_settings_pane.h"
#include "settings/settings_tab.h"
#include "settings/typography_settings_pane.h"
#include "settings_window_fixture.h"
#include "store/setting_key.h"
#include "test_support/db_test_support.h"
#include "vault/app_lock.h"

namespace kivo::test {
namespace {

TEST(SettingsTabTest, SyncTabsAreListedOnlyWhereOfferedAndAStoredTabNotListedShowsGeneral) {
  EXPECT_EQ(
      visibleTabs(false, false),
      (std::vector<SettingsTab>{SettingsTab::general, SettingsTab::capture, SettingsTab::appearance,
                                SettingsTab::typography, SettingsTab::automation,
                                SettingsTab::privacy, SettingsTab::advanced}));
  EXPECT_EQ(visibleTabs(true, true).size(), 9u);
  struct Case {
    std::optional<std::string> stored;
    bool sync;
    bool icloud;
    SettingsTab shown;
  };
  const Case cases[] = {
      {std::nullopt, false, false, SettingsTab::general},
      {"icloud", false, false, SettingsTab::general},
      {"icloud", false, true, SettingsTab::icloud},
      {"sync", false, true, SettingsTab::general},
      {"sync", true, false, SettingsTab::sync},
      {"advanced", false, false, SettingsTab::advanced},
      {"Advanced", false, false, SettingsTab::general},
      {"", false, false, SettingsTab::general},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    EXPECT_EQ(selectedTab(c.stored, c.sync, c.icloud), c.shown);
  }
}

TEST(TemplateMenuTitleTest,
     ATitleSharedWithAnotherTemplateCarriesItsTagAndAnEmptyOneReadsUntitled) {
  const std::vector<TemplateInfo> list{{"1", "Plan", "template/a", {}},
                                       {"2", "Plan", "template/b", {}},
                                       {"3", "", "template", {}},
                                       {"4", "Week", "template", {}}};
  const char* expected[] = {"Plan (#template/a)", "Plan (#template/b)", "Untitled", "Week"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(menuTitle(list[i], list), expected[i]);
  }
}

TEST(NoteSortFieldTest, TheSortShowsAsFieldAndDirectionAndIsBuiltBackTheSameWay) {
  const NoteSort all[] = {NoteSort::modifiedDescending, NoteSort::modifiedAscending,
                          NoteSort::createdDescending,  NoteSort::createdAscending,
                          NoteSort::titleAscending,     NoteSort::titleDescending};
  for (NoteSort sort : all) EXPECT_EQ(noteSort(sortField(sort), sortIsAscending(sort)), sort);
  EXPECT_EQ(noteSort(NoteSortField::title, false), NoteSort::titleDescending);
  EXPECT_EQ(orderLabels(NoteSortField::title).first, "Z to A");
  EXPECT_EQ(orderLabels(NoteSortField::created).second, "Oldest First");
  EXPECT_EQ(noteSortFieldFromRaw("title"), NoteSortField::title);
  EXPECT_EQ(noteSortFieldFromRaw("Title"), std::nullopt);
}

TEST_F(SettingsWindowTest, OneWindowFiveHundredWideListsTheSevenTabsAndRemembersTheLastOne) {
  defaults_.set("Settings.tab", "icloud");
  SettingsView* view = openSettings();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(window_->windowTitle(), "Settings");
  std::vector<std::string> labels;
  for (int i = 0; i < view->tabWidget()->count(); ++i) {
    labels.push_back(view->tabWidget()->tabText(i).toStdString());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"General", "Capture", "Appearance", "Typography",
                                              "Automation", "Privacy", "Advanced"}));
  EXPECT_EQ(view->currentTab(), SettingsTab::general);
  EXPECT_EQ(defaults_.string("Settings.tab"), "icloud") << "showing General rewrites nothing";
  for (SettingsTab tab : view->tabs()) {
    view->select(tab);
    QCoreApplication::processEvents();
    EXPECT_EQ(window_->width(), 500) << rawValue(tab);
    EXPECT_NE(view->pane(tab), nullptr);
  }
  EXPECT_EQ(defaults_.string("Settings.tab"), "advanced");
  EXPECT_EQ(scenes().openSettings(), window_) << "one window";

  window_->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  defaults_.set("Settings.tab", "appearance");
  EXPECT_EQ(openSettings()->currentTab(), SettingsTab::appearance);
}

// Assistive technologies keep a name until they are told it changed: the tab bar carries the
// shown tab's name as its own, which tells them at each switch. It used to have none, and they
// kept the name of the tab shown first.
TEST_F(SettingsWindowTest, TheTabBarIsNamedAfterTheTabItShows) {
  SettingsView* view = openSettings();
  ASSERT_NE(view, nullptr);
  QTabBar* bar = view->tabWidget()->tabBar();
  for (SettingsTab tab : {SettingsTab::privacy, SettingsTab::advanced, SettingsTab::general}) {
    view->select(tab);
    QCoreApplication::processEvents();
    const QString title = view->tabWidget()->tabText(view->tabWidget()->currentIndex());
    EXPECT_EQ(bar->accessibleName(), title);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(bar)->text(QAccessible::Name), title);
  }
}

// With both sync tabs there are nine: at the window's default size each title shows in full,
// its tab within the strip and the strip within the window, in Light and in Dark.
TEST_F(SettingsWindowTest, NineTabsShowEveryTitleInFullAtTheDefaultSize) {
  adjustInputs = [](AppEnvironment::Inputs& in) {
    in.syncSetupAvailable = true;
    in.cloudSyncAvailable = true;
  };
  SettingsView* view = openSettings();
  ASSERT_NE(view, nullptr);
  window_->show();
  settle();
  QTabBar* bar = view->tabWidget()->tabBar();
  ASSERT_EQ(bar->count(), 9);
  EXPECT_EQ(bar->tabText(8), "Advanced");
  const QRect strip(bar->mapTo(window_, QPoint(0, 0)), bar->size());
  EXPECT_TRUE(window_->rect().contains(strip)) << "the strip is cut by the window";
  const int padding = bar->style()->pixelMetric(QStyle::PM_TabBarTabHSpace, nullptr, bar);
  for (int i = 0; i < bar->count(); ++i) {
    const QString title = bar->tabText(i);
    SCOPED_TRACE(title.toStdString());
    const QRect tab = bar->tabRect(i);
    EXPECT_TRUE(bar->rect().contains(tab)) << "cut by the strip's end at " << bar->width();
    EXPECT_GE(tab.width(), bar->fontMetrics().horizontalAdvance(title) + padding);
  }
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    app().settings().set(SettingKeys::appearanceMode, mode);
    const bool dark = mode == AppearanceMode::dark;
    ASSERT_TRUE(waitFor(
        [&] { return (window_->palette().color(QPalette::Window).lightnessF() < 0.5) == dark; }));
    settle();
    saveShot(window_->grab().toImage(),
             dark ? "settings-nine-tabs-dark" : "settings-nine-tabs-light");
  }
}

// An open settings window follows a switch between Light and Dark at once, on every tab, its
// panes built before the switch included: on a picture of the window each text is on a ground of
// the theme and reads at 4.5:1 (the screenshots are for a person to look at).
TEST_F(SettingsWindowTest, AnOpenWindowFollowsASwitchBetweenLightAndDarkOnEveryTab) {
  struct NoLoginItem final : LoginItemControlling {
    bool isEnabled() const override { return false; }
    bool requiresApproval() const override { return false; }
    void setEnabled(bool) override {}
    void openSystemSettings() override {}
  } login;
  app();
  CaptureSettingsModel capture(
      *captureSettings_, [] { return nullptr; }, login);
  CaptureSettingsView::modelProvider() = [&] { return &capture; };
  const auto unset = qScopeGuard([] { CaptureSettingsView::modelProvider() = nullptr; });
  SettingsView* view = openSettings();
  ASSERT_NE(view, nullptr);
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    app().settings().set(SettingKeys::appearanceMode, mode);
    const bool dark = mode == AppearanceMode::dark;
    // The setting reaches the window through an observation read off the main thread.
    ASSERT_TRUE(waitFor([&] {
      return (window_->palette().color(QPalette::Window).lightnessF() < 0.5) == dark;
    })) << (dark ? "dark" : "light")
        << " never reached the window";
    for (SettingsTab tab : view->tabs()) {
      SCOPED_TRACE(std::string(rawValue(tab)) + (dark ? " dark" : " light"));
      view->select(tab);
      window_->show();
      settle();
      const QPalette palette = window_->palette();
      EXPECT_EQ(palette.color(QPalette::Window).lightnessF() < 0.5, dark);
      EXPECT_GT(expectReadableTexts(*window_, dark), 2);
      // Every check box and radio button shows its edge, as a control must (3:1), on the raised
      // ground of the tab and its groups.
      for (QAbstractButton* button : window_->findChildren<QAbstractButton*>()) {
        if (!button->isVisible() || !button->isEnabled() || !button->isCheckable() ||
            (qobject_cast<QCheckBox*>(button) == nullptr &&
             qobject_cast<QRadioButton*>(button) == nullptr))
          continue;
        EXPECT_GE(test::indicatorContrast(*button, raisedGround(palette)), 3.0)
            << button->text().toStdString();
      }
      saveShot(window_->grab().toImage(),
               std::string("settings-") + std::string(rawValue(tab)) + (dark ? "-dark" : "-light"));
    }
  }
}

// A push button that Tab reaches shows it in the light and the dark appearance: a ring around
// the button whose pixels change from how the button looked by at least 3:1, as a control's
// focus must, and not the style's own pale line.
TEST_F(SettingsWindowTest, APushButtonReachedByTabShowsARingThatStandsOut) {
  SettingsView* view = openSettings();
  ASSERT_NE(view, nullptr);
  view->select(SettingsTab::advanced);
  window_->show();
  window_->activateWindow();
  settle();
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    const bool dark = mode == AppearanceMode::dark;
    SCOPED_TRACE(dark ? "dark" : "light");
    app().settings().set(SettingKeys::appearanceMode, mode);
    ASSERT_TRUE(waitFor([&] {
      return (window_->palette().color(QPalette::Window).lightnessF() < 0.5) == dark;
    }));
    // Tab on until a push button has the keyboard, as a person moves it.
    QPushButton* button = nullptr;
    for (int i = 0; i < 60 && button == nullptr; ++i) {
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window_,
                      Qt::Key_Tab);
      button = qobject_cast<QPushButton*>(QApplication::focusWidget());
    }
    ASSERT_NE(button, nullptr) << "Tab reached no push button";
    settle();
    const QImage focused = button->grab().toImage();
    button->clearFocus();
    settle();
    const QImage plain = button->grab().toImage();
    ASSERT_EQ(focused.size(), plain.size());
    int ring = 0;
    for (int y = 0; y < plain.height(); ++y)
      for (int x = 0; x < plain.width(); ++x)
        if (contrastRatio(focused.pixelColor(x, y), plain.pixelColor(x, y)) >= 3.0) ++ring;
    // All the way round: at least once the button's outline, less its rounded corners.
    EXPECT_GE(ring, 2 * (plain.width() + plain.height()) - 16)
        << button->text().toStdString() << " " << plain.width() << "x" << plain.height();
    saveShot(focused, std::string("settings-focused-button") + (dark ? "-dark" : "-light"));
  }
}

// A tab taller than the one before grows the window within its screen: moved low on the screen
// with a short tab, it used to run past the screen's lower edge.
TEST_F(SettingsWindowTest, ATallerTabKeepsTheWindowOnItsScreen) {
  SettingsView* view = openSettings();
  ASSERT_NE(view, nullptr);
  view->select(SettingsTab::appearance);
  window_->show();
  settle();
  const QRect available = window_->screen()->availableGeometry();
  window_->move(window_->x(), available.bottom() - window_->frameGeometry().height());
  settle();
  const int shortHeight = window_->height();
  view->select(SettingsTab::advanced);
  settle();
  ASSERT_GT(window_->height(), shortHeight);
  EXPECT_TRUE(available.contains(window_->frameGeometry()))
      << window_->frameGeometry().y() << "+" << window_->frameGeometry().height() << " in "
      << available.y() << "+" << available.height();
}

TEST_F(SettingsWindowTest, WhileTheApplicationIsLockedTheWindowShowsTheLockScreen) {
  AppLock& lock = environment().appLock();
  lock.setEnabled(true, [](AppLock::EnableResult) {});
  main_.runUntilIdle();
  lock.lockNow();
  SettingsView* view = openSettings();
  EXPECT_TRUE(view->gate()->isCovered());
  EXPECT_FALSE(view->tabWidget()->isVisible());
  lock.unlock();
  settle();
  EXPECT_FALSE(view->gate()->isCovered());
  EXPECT_TRUE(view->tabWidget()->isVisible());
}

TEST_F(SettingsWindowTest, GeneralTabWritesOneSettingPerChoiceAndFollowsChangesFromElsewhere) {
  app().settings().set(SettingKeys::noteSort, NoteSort::titleAscending);
  auto* pane = showPane<GeneralSettingsPane>(SettingsTab::general);
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(pane->orderMenu()->currentText(), "A to Z");

  pane->sortFieldMenu()->setCurrentIndex(0);
  emit pane->sortFieldMenu()->activated(0);
  EXPECT_EQ(scalar<std::string>(environment().database(),
                                "SELECT value FROM setting WHERE key='noteSort'"),
            "\"modifiedAscending\"");
  EXPECT_EQ(pane->sortFieldMenu()->currentText(), "Modification Date");
  EXPECT_EQ(pane->orderMenu()->currentText(), "Oldest First");

  emit pane->orderMenu()->activated(0);
  EXPECT_EQ(app().settings().snapshot().noteSort, NoteSort::modifiedDescending);

  pane->tagPositionMenu()->setCurrentIndex(0);
  emit pane->tagPositionMenu()->activated(0);
  EXPECT_EQ(Settings(environment().database()).tagPosition(), TagPosition::top);

  // Typewriter mode toggled elsewhere (the menu command) flips the switch without the pane.
  QCheckBox* typewriter = pane->toggle("Typewriter mode (keep the caret line centered)");
  ASSERT_NE(typewriter, nullptr);
  EXPECT_FALSE(typewriter->isChecked());
  app().settings().set(SettingKeys::typewriterMode, true);
  EXPECT_TRUE(typewriter->isChecked());
  Settings(environment().database()).setTypewriterMode(false);
  EXPECT_TRUE(waitFor([&] { return !typewriter->isChecked(); }));

  pane->toggle("Hide Markdown")->click();
  EXPECT_FALSE(Settings(environment().database()).hideMarkdown());
}

TEST_F(SettingsWindowTest, TheTemplateMenuListsTemplatesAsTheyComeAndGo) {
  auto* pane = showPane<GeneralSettingsPane>(SettingsTab::general);
  settle();
  EXPECT_EQ(items(pane->templateMenu()), std::vector<std::string>{"Empty Note"});
  EXPECT_EQ(pane->templateMenu()->count(), 1) << "no divider without templates";

  const NoteStore& store = environment().store();
  const std::string a = store.createNote("# Plan\n\n#template/a", clock_.now()).id;
  store.createNote("# Plan\n\n#template/b", clock_.now());
  ASSERT_TRUE(waitFor([&] { return pane->templateMenu()->count() == 4; }));
  auto titles = items(pane->templateMenu());
  std::sort(titles.begin() + 1, titles.end());
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Empty Note", "Plan (#template/a)", "Plan (#template/b)"}));

  app().settings().set(SettingKeys::startNoteTemplate, a);
  EXPECT_EQ(pane->templateMenu()->currentText(), "Plan (#template/a)");
  store.trash({a}, clock_.now());
  ASSERT_TRUE(waitFor([&] { return pane->templateMenu()->count() == 3; }));
  EXPECT_EQ(pane->templateMenu()->currentText(), "Empty Note");
  EXPECT_EQ(app().settings().snapshot().startNoteTemplate, a) << "showing rewrites nothing";

  window_->resize(500, 10);
  screenshot("settings-general");
}

TEST_F(SettingsWindowTest, TheTypographyTabShowsTheStoredValuesInTheWindow) {
  TypographySettings typography;
  typography.fontSize = 18;
  typography.lineHeight = 1.4;
  app().settings().set(SettingKeys::typography, typography);
  auto* pane = showPane<TypographySettingsPane>(SettingsTab::typography);
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(pane->sliderRow(TypographyField::fontSize).value->text(), "18 pt");
  EXPECT_EQ(pane->sliderRow(TypographyField::lineHeight).value->text(), "1.4");
  EXPECT_EQ(pane->fontRow(&TypographySettings::fontText).menu->currentText(), "Default");
  EXPECT_TRUE(pane->restoreButton()->isEnabled());
  EXPECT_EQ(window_->width(), 500);
  screenshot("settings-typography-tab");
}

}  // namespace
}  // namespace kivo::test
