/*
 * Creates the menu actions that toggle the info panel or show one of its tabs. Each trigger asks
 * the focused_ callback for the panel model at that moment, so the actions are tied to no window;
 * update() asks the same callback to enable or disable them together.
 */
#include "infopanel/info_commands.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>

namespace kivo {

InfoCommands::InfoCommands(std::function<InfoPanelModel*()> focused, QObject* parent)
    : QObject(parent), focused_(std::move(focused)) {
  toggle_ = new QAction(QStringLiteral("Toggle Info Panel"), this);
  connect(toggle_, &QAction::triggered, this, [this] {
    if (InfoPanelModel* info = focused_ ? focused_() : nullptr) info->toggle();
  });
  using Tab = InfoPanelModel::Tab;
  const struct {
    Tab tab;
    const char* title;
  } items[] = {{Tab::statistics, "Statistics"},
               {Tab::contents, "Table of Contents"},
               {Tab::backlinks, "Backlinks"}};
  for (const auto& item : items) {
    auto* action = new QAction(QString::fromUtf8(item.title), this);
    action->setShortcut(shortcut(item.tab));
    // Copied for the lambda, as the items array ends with the constructor.
    const Tab tab = item.tab;
    connect(action, &QAction::triggered, this, [this, tab] {
      if (InfoPanelModel* info = focused_ ? focused_() : nullptr) info->show(tab);
    });
    // The enum value is the array index, so the tabs must be numbered 0 to 2; actions() takes its
    // menu order from the same numbers.
    tabs_[int(tab)] = action;
  }
  separator_ = new QAction(this);
  separator_->setSeparator(true);
  // Must follow the loop, since it uses every entry of tabs_.
  update();
}

QKeySequence InfoCommands::shortcut(InfoPanelModel::Tab tab) {
  using Tab = InfoPanelModel::Tab;
  switch (tab) {
    case Tab::statistics:
      return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I);
    case Tab::contents:
      return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A);
    case Tab::backlinks:
      return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_B);
  }
  return {};
}

QAction* InfoCommands::tabAction(InfoPanelModel::Tab tab) const { return tabs_[int(tab)]; }

QList<QAction*> InfoCommands::actions() const {
  return {toggle_, tabs_[0], tabs_[1], tabs_[2], separator_};
}

void InfoCommands::addTo(QMenu* menu) const { menu->addActions(actions()); }

void InfoCommands::update() {
  const bool enabled = focused_ && focused_() != nullptr;
  toggle_->setEnabled(enabled);
  for (QAction* action : tabs_) action->setEnabled(enabled);
}

}  // namespace kivo
