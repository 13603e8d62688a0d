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
  QString folder;
  if (dialog.testOption(QFileDialog::DontUseNativeDialog)) {
    folder = dialog.directory().absolutePath();
  } else if (const QStringList picked = dialog.selectedFiles(); !picked.isEmpty()) {
    folder = QFileInfo(picked.front()).absolutePath();
  }
  if (!folder.isEmpty() && QFileInfo(folder).isDir()) rememberedFolders()[panel] = folder;
}

}  // namespace kivo
