#pragma once

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>

namespace kivo {

// Where a file panel opens: the user's documents folder, or the home folder when there is none.
// A panel given no folder, or one that does not exist, opens in the working directory instead.
inline QString panelDirectory() {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents;
  return QDir::homePath();
}

}  // namespace kivo
