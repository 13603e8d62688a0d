#pragma once

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>
#include <string>

class QFileDialog;

namespace kivo {

// Where a file panel opens: the user's documents folder, or the home folder when there is none.
// A panel given no folder, or one that does not exist, opens in the working directory instead.
inline QString panelDirectory() {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents;
  return QDir::homePath();
}

// Where the panel of that name opens: the folder it was last confirmed in during this session,
// while that folder still exists; otherwise where every panel opens.
QString panelDirectory(const std::string& panel);

// Remembers where the panel of that name was confirmed: the folder chosen by a panel that chooses
// folders, else the folder of the first item picked (the desktop's chooser tells no folder of its
// own).
void rememberPanelDirectory(const std::string& panel, const QFileDialog& dialog);

}  // namespace kivo
