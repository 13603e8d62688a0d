#pragma once

#include <QKeySequence>
#include <QObject>
#include <functional>

#include "infopanel/info_panel_model.h"

class QAction;
class QMenu;

namespace kivo {

// The info items of the View menu: "Toggle Info Panel", then one item per tab with its
// shortcut (Ctrl+Shift+I, A, B), then a separator. They act on the info panel of the window in
// front and are disabled together while no window with one is in front.
class InfoCommands final : public QObject {
  Q_OBJECT
 public:
  explicit InfoCommands(std::function<InfoPanelModel*()> focused, QObject* parent = nullptr);
  // The tab's item's shortcut.
  static QKeySequence shortcut(InfoPanelModel::Tab tab);

  QAction* toggleAction() const { return toggle_; }
  QAction* tabAction(InfoPanelModel::Tab tab) const;
  // The four items and the separator, in menu order.
  QList<QAction*> actions() const;
  void addTo(QMenu* menu) const;
  // Enables the items for the window now in front; call when the front window changes.
  void update();

 private:
  std::function<InfoPanelModel*()> focused_;
  QAction* toggle_ = nullptr;
  QAction* tabs_[3] = {nullptr, nullptr, nullptr};
  QAction* separator_ = nullptr;
};

}  // namespace kivo
