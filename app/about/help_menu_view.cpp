#include "about/help_menu_view.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace kivo {

bool showUpdateAlert(const UpdateAlertContent& content, QWidget* parent) {
  QMessageBox alert(parent);
  alert.setWindowTitle(" ");
  alert.setIcon(QMessageBox::Information);
  // Release notes come from the network: never read as markup.
  alert.setTextFormat(Qt::PlainText);
  alert.setText(QString::fromStdString(content.title));
  alert.setInformativeText(QString::fromStdString(content.message));
  if (auto* title = alert.findChild<QLabel*>("qt_msgbox_label")) {
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
  }
  if (auto* message = alert.findChild<QLabel*>("qt_msgbox_informativelabel"))
    message->setTextFormat(Qt::PlainText);
  QPushButton* open = nullptr;
  if (content.downloadPage) {
    open = alert.addButton("Open Download Page", QMessageBox::AcceptRole);
    alert.addButton("Not Now", QMessageBox::RejectRole);
    alert.setDefaultButton(open);
  } else {
    alert.setDefaultButton(alert.addButton("OK", QMessageBox::AcceptRole));
  }
  alert.exec();
  return open != nullptr && alert.clickedButton() == open;
}

QAction* addAboutItem(QMenu& menu, const AboutInfo& info, AboutCommands commands) {
  QAction* action = menu.addAction(QString::fromStdString(AboutCommands::title(info)));
  QObject::connect(action, &QAction::triggered, action,
                   [commands = std::move(commands)] { commands.perform(); });
  return action;
}

QAction* addCheckForUpdatesItem(QMenu& menu, UpdateCommands commands) {
  QAction* action = menu.addAction(UpdateCommands::title);
  action->setEnabled(!commands.isDisabled());
  QObject::connect(action, &QAction::triggered, action, [commands] { commands.perform(); });
  // The item follows the controller for as long as the item lives.
  auto token = std::make_shared<ObservationToken>(commands.controller.observeChecking(
      [action, commands] { action->setEnabled(!commands.isDisabled()); }));
  QObject::connect(action, &QObject::destroyed, [token] { token->cancel(); });
  return action;
}

}  // namespace kivo
