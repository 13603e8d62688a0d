#pragma once

#include <QAction>
#include <QMenu>
#include <QWidget>

#include "updates/about_info.h"
#include "updates/updates_controller.h"

namespace kivo {

// The desktop's modal alert for an update check's outcome: "Open Download Page" (default) and
// "Not Now" with a download page, "OK" without. True when the page should be opened.
bool showUpdateAlert(const UpdateAlertContent& content, QWidget* parent = nullptr);

// The Help menu's "About …" item, titled from the information file when the menu is built.
QAction* addAboutItem(QMenu& menu, const AboutInfo& info, AboutCommands commands);
// The Help menu's "Check for Updates…" item, disabled while a check runs.
QAction* addCheckForUpdatesItem(QMenu& menu, UpdateCommands commands);

}  // namespace kivo
