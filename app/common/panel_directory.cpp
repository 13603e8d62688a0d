#include "common/panel_directory.h"

#include <QFileDialog>
#include <map>

namespace kivo {

namespace {

// Main thread only, as every panel is.
std::map<std::string, QString>& rememberedFolders() {
  static auto* folders = new std::map<std::string, QString>;
  return *folders;
}

}  // namespace

QString panelDirectory(const std::string& panel) {
  const auto& folders = rememberedFolders();
  if (const auto found = folders.find(panel);
      found != folders.end() && QFileInfo(found->second).isDir())
    return found->second;
  return panelDirectory();
}

void rememberPanelDirectory(const std::string& panel, const QFileDialog& dialog) {
  const QStringList picked = dialog.selectedFiles();
  if (picked.isEmpty()) return;
  // A panel that chooses a folder reopens in that folder, not in the one that showed it.
  const QFileInfo first(picked.front());
  const QString folder =
      dialog.fileMode() == QFileDialog::Directory ? first.absoluteFilePath() : first.absolutePath();
  if (QFileInfo(folder).isDir()) rememberedFolders()[panel] = QDir::cleanPath(folder);
}

}  // namespace kivo
