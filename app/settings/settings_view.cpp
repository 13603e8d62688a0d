#include "settings/settings_view.h"

#include <QDynamicPropertyChangeEvent>
#include <QProxyStyle>
#include <QScrollArea>
#include <QTabBar>
#include <QVBoxLayout>
#include <algorithm>

#include "applock/app_lock_gate.h"
#include "captureui/capture_settings_view.h"
#include "cloudpane/cloud_sync_settings_view.h"
#include "common/settings_form.h"
#include "common/window_placement.h"
#include "desktopservices/desktop_services.h"
#include "environment/app_environment.h"
#include "foundation/log.h"
#include "foundation/user_defaults.h"
#include "privacyui/privacy_settings_pane.h"
#include "settings/advanced_settings_pane.h"
#include "settings/appearance_settings_pane.h"
#include "settings/automation_settings_pane.h"
#include "settings/general_settings_pane.h"
#include "settings/settings_model.h"
#include "settings/typography_settings_pane.h"
#include "syncpane/sync_settings_pane.h"
#include "syncui/sync_controller.h"

namespace kivo {

namespace {

// The height a tab that scrolls itself asked for before the window fitted it to its room.
constexpr char kAskedHeightProperty[] = "kivoAskedHeight";

// The tabs' padding comes from the style rather than a style sheet: a style sheet fixes the
// palette of every widget below it when first shown, and the panes would keep the look they
// opened with after a switch between Light and Dark.
class NarrowTabsStyle final : public QProxyStyle {
 public:
  explicit NarrowTabsStyle(int padding) : padding_(padding) {}
  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    if (metric == PM_TabBarTabHSpace) return padding_;
    if (metric == PM_TabBarTabVSpace) return 8;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }

 private:
  int padding_;
};
}  // namespace

SettingsView::SettingsView(SettingsModel& settings, AppEnvironment& environment,
                           UserDefaults& defaults, QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      environment_(environment),
      defaults_(defaults),
      tabs_(visibleTabs(environment.syncSetupAvailable(), environment.cloudSyncAvailable())),
      gate_(new AppLockGate(&environment.appLock(), this)),
      tabWidget_(new QTabWidget) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(gate_);
  gate_->setContent(tabWidget_);
  // Seven tabs fit 500 points without scroll arrows only with narrow padding, eight (with Sync)
  // with narrower still.
  tabWidget_->tabBar()->setUsesScrollButtons(false);
  tabWidget_->tabBar()->setExpanding(true);
  auto* narrow = new NarrowTabsStyle(tabs_.size() > 7 ? 6 : 12);
  narrow->setParent(tabWidget_->tabBar());
  tabWidget_->tabBar()->setStyle(narrow);
  // A pane taller than the screen has room for scrolls within the window, which stays on screen.
  for (SettingsTab tab : tabs_) {
    auto* page = new QScrollArea;
    page->setFrameShape(QFrame::NoFrame);
    page->setWidgetResizable(true);
    page->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The keyboard goes from control to control, never to the scroll area itself.
    page->setFocusPolicy(Qt::NoFocus);
    page->viewport()->setAutoFillBackground(false);
    tabWidget_->addTab(page, QString::fromUtf8(tabLabel(tab).data(), tabLabel(tab).size()));
  }
  // Every tab's title shows in full, never cut short: nine tabs (with both sync tabs) need more
  // than the width.
  tabWidget_->tabBar()->setElideMode(Qt::ElideNone);
  width_ = std::max(width, tabWidget_->minimumSizeHint().width());
  setFixedWidth(width_);

  const SettingsTab initial =
      selectedTab(defaults_.string(kSettingsTabDefaultsKey), environment.syncSetupAvailable(),
                  environment.cloudSyncAvailable());
  const auto at = std::find(tabs_.begin(), tabs_.end(), initial);
  const int index = static_cast<int>(at - tabs_.begin());
  tabWidget_->setCurrentIndex(index);
  show(index);
  restoring_ = false;
  connect(tabWidget_, &QTabWidget::currentChanged, this, [this](int i) {
    if (i < 0) return;
    show(i);
    try {
      defaults_.set(kSettingsTabDefaultsKey, std::string(rawValue(tabs_[i])));
    } catch (const std::exception& error) {
      Log::of("app").error(std::string("settings tab not saved: ") + error.what());
    }
  });
}

SettingsTab SettingsView::currentTab() const {
  const int index = tabWidget_->currentIndex();
  return index >= 0 ? tabs_[index] : SettingsTab::general;
}

void SettingsView::select(SettingsTab tab) {
  const auto at = std::find(tabs_.begin(), tabs_.end(), tab);
  if (at != tabs_.end()) tabWidget_->setCurrentIndex(static_cast<int>(at - tabs_.begin()));
}

QWidget* SettingsView::pane(SettingsTab tab) const {
  const auto found = panes_.find(tab);
  return found != panes_.end() ? found->second : nullptr;
}

void SettingsView::show(int index) {
  // The height follows the pane shown, not the tallest one.
  for (int i = 0; i < tabWidget_->count(); ++i) {
    const auto policy = i == index ? QSizePolicy::Preferred : QSizePolicy::Ignored;
    tabWidget_->widget(i)->setSizePolicy(policy, policy);
  }
  const SettingsTab tab = tabs_[index];
  // Assistive technologies keep the name they read first until they are told it changed, which
  // setting it does; left to Qt to work out when asked, it stays the first tab's.
  tabWidget_->tabBar()->setAccessibleName(tabWidget_->tabText(index));
  if (!panes_.contains(tab)) {
    QWidget* pane = makePane(tab);
    pane->setObjectName(QString::fromUtf8(rawValue(tab).data(), rawValue(tab).size()));
    auto* page = static_cast<QScrollArea*>(tabWidget_->widget(index));
    page->setWidget(pane);
    // The pane lies on the tab's own ground, as it did without the scroll area.
    pane->setAutoFillBackground(false);
    panes_[tab] = pane;
    if (pane->property(kScrollsItselfProperty).toBool()) pane->installEventFilter(this);
  }
  // Wrapped footers need their height for the fixed width, which a size hint does not give.
  QWidget* pane = panes_[tab];
  pane->show();
  const int chrome = tabWidget_->tabBar()->sizeHint().height() + 8;
  if (pane->property(kScrollsItselfProperty).toBool()) {
    // One scroll bar, the tab's own: the page around it takes the height the window has room
    // for, up to the one the tab asks for, and never scrolls.
    if (!pane->property(kAskedHeightProperty).isValid())
      pane->setProperty(kAskedHeightProperty, pane->maximumHeight() < QWIDGETSIZE_MAX
                                                  ? pane->maximumHeight()
                                                  : pane->sizeHint().height());
    auto* page = static_cast<QScrollArea*>(tabWidget_->widget(index));
    page->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    int asked = pane->property(kAskedHeightProperty).toInt();
    // Measured at the width it is given, before the window is placed, so that a short tab
    // opens short instead of shrinking once shown.
    if (pane->hasHeightForWidth()) asked = std::min(asked, pane->heightForWidth(width_ - 8));
    pane->setFixedHeight(std::max(0, std::min(asked, contentRoom(*this) - chrome)));
  }
  QLayout* paneLayout = pane->layout();
  const int pageHeight = pane->property(kScrollsItselfProperty).toBool() ? pane->maximumHeight()
                         : paneLayout != nullptr && paneLayout->hasHeightForWidth()
                             ? paneLayout->totalHeightForWidth(width_ - 8)
                             : pane->sizeHint().height();
  setFixedHeight(std::min(pageHeight + chrome, contentRoom(*this)));
  if (window() != nullptr && window() != this) window()->adjustSize();
}

void SettingsView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A tab taller than the one before keeps the window within its screen: the window has its new
  // size once its content has.
  if (window() != this && window()->isVisible()) placeOnScreen(*window());
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event) {
  // The tab shown wants another height: the window takes it at once.
  if (event->type() == QEvent::DynamicPropertyChange &&
      static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == kWantedHeightProperty &&
      watched == pane(currentTab()))
    show(tabWidget_->currentIndex());
  return QWidget::eventFilter(watched, event);
}

QWidget* SettingsView::makePane(SettingsTab tab) {
  switch (tab) {
    case SettingsTab::general:
      return new GeneralSettingsPane(settings_, environment_);
    case SettingsTab::capture:
      return CaptureSettingsView::makePane();
    case SettingsTab::appearance:
      return new AppearanceSettingsPane(settings_, environment_.appearance());
    case SettingsTab::typography:
      return new TypographySettingsPane(settings_, environment_.clock(), environment_.main(),
                                        installedFonts, InstalledFontsObserver::observe);
    case SettingsTab::automation:
      return new AutomationSettingsPane(environment_.database(), automationHome());
    case SettingsTab::privacy:
      return new PrivacySettingsPane(environment_);
    case SettingsTab::sync:
      return new SyncSettingsPane(dynamic_cast<SyncController*>(environment_.sync()),
                                  environment_.clock(), environment_.main());
    case SettingsTab::icloud:
      if (auto* cloud = dynamic_cast<CloudSyncController*>(environment_.cloudSync()))
        return new CloudSyncSettingsView(*cloud);
      return new QWidget;
    case SettingsTab::advanced:
      return new AdvancedSettingsPane(settings_, environment_);
    default:
      return new QWidget;
  }
}

}  // namespace kivo
