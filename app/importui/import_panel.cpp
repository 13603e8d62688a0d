/*
 * Builds the file choosers for the import sources and delivers what the user picked. contentTypes
 * is the table the rest derives from: nameFilter turns it into patterns, and makePanel reads from
 * it whether folders may be chosen. present connects to the dialog's finished signal before
 * opening it, then passes the picked paths to the completion. The dialog overrides accept because
 * a file chooser would otherwise open a selected folder rather than return it.
 */
#include "importui/import_panel.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>

#include "common/modal_open.h"
#include "common/panel_directory.h"

namespace kivo {
namespace {

using Kind = ImportContentType::Kind;

// Extensions are given without a dot; nameFilter puts "*." in front of them.
std::vector<ImportContentType> data(std::initializer_list<const char*> extensions) {
  std::vector<ImportContentType> types;
  for (const char* extension : extensions) types.push_back({Kind::data, extension});
  return types;
}

// Each source's panel remembers its own folder.
std::string panelName(ImportPanel::Source source) {
  // The name is a key used twice, to find the starting folder in makePanel and to store the last
  // one in present. Both have to get it from here, or a source would not find its folder again.
  switch (source) {
    case ImportPanel::Source::notes:
      return "import";
    case ImportPanel::Source::evernote:
      return "import.evernote";
    case ImportPanel::Source::notion:
      return "import.notion";
    case ImportPanel::Source::appleNotesExport:
      return "import.appleNotesExport";
  }
  return "import";
}

}  // namespace

ImportFileDialog::ImportFileDialog(bool allowsFolders, QWidget* parent)
    : QFileDialog(parent), allowsFolders_(allowsFolders) {
  // The desktop's chooser picks files or folders, never both at once: a panel that takes both
  // is Qt's own dialog, whose widgets the folder rule below needs; the others are the desktop's.
  setOption(QFileDialog::DontUseNativeDialog, allowsFolders);
  // This mode lets the user pick several items at once, but on its own it accepts files and not
  // folders, hence the override of accept.
  setFileMode(QFileDialog::ExistingFiles);
  setAcceptMode(QFileDialog::AcceptOpen);
}

// Takes a selection that contains a folder and leaves other cases to Qt. With "a.md" and the
// folder "Trip" selected, both exist and one is a folder, so the dialog closes with both. With
// "a.md" alone, or with a typed name that does not exist, the base class applies its usual checks
// and messages.
void ImportFileDialog::accept() {
  if (allowsFolders_) {
    const QStringList files = selectedFiles();
    bool anyFolder = false;
    // Starting from a non-empty list matters: with nothing selected the loop does not run, and
    // allExist would otherwise stay true.
    bool allExist = !files.isEmpty();
    for (const QString& file : files) {
      const QFileInfo info(file);
      allExist = allExist && info.exists();
      anyFolder = anyFolder || info.isDir();
    }
    if (allExist && anyFolder) {
      // Calling QDialog directly skips the step in which QFileDialog would enter the folder. The
      // finished signal, which present relies on, is still sent.
      QDialog::accept();
      return;
    }
  }
  QFileDialog::accept();
}

std::vector<std::filesystem::path> ImportFileDialog::chosenPaths() const {
  std::vector<std::filesystem::path> paths;
  // encodeName gives the bytes that Qt uses for file names on this platform, so names outside
  // ASCII reach the path in that encoding.
  for (const QString& file : selectedFiles())
    paths.emplace_back(QFile::encodeName(file).toStdString());
  return paths;
}

std::string ImportPanel::title(Source source) {
  switch (source) {
    case Source::notes:
      return "Import Notes";
    case Source::evernote:
      return "Import From Evernote";
    case Source::notion:
      return "Import From Notion";
    case Source::appleNotesExport:
      return "Import From Apple Notes Export";
  }
  return "Import Notes";
}

std::string ImportPanel::message(Source source) {
  switch (source) {
    case Source::notes:
      return "Choose Markdown, text, HTML or RTF files, TextBundles, TextPacks, Bear notes and "
             "backups, Evernote export files (.enex), Notion exports, or folders.";
    case Source::evernote:
      return "Choose the export files (.enex) that Evernote wrote. A notebook, or the notes you "
             "selected, make one file each.";
    case Source::notion:
      return "Choose the zip file Notion made when you exported your workspace, or the folder "
             "you unpacked it into.";
    case Source::appleNotesExport:
      return "Choose the folder (or its zip) that holds the Markdown files you exported from "
             "Apple Notes with File ▸ Export as ▸ Markdown. Files the notes link, such as PDFs "
             "and images, come along.";
  }
  return {};
}

// A package is a directory that counts as one document, so it has an extension and gets a pattern
// in the filter. A folder entry has no extension; it adds no pattern and instead makes makePanel
// allow folders.
std::vector<ImportContentType> ImportPanel::contentTypes(Source source) {
  std::vector<ImportContentType> types;
  switch (source) {
    case Source::notes:
      types = data({"md", "markdown", "txt", "textpack", "bear2bk", "zip", "html", "htm", "rtf",
                    "bear", "bearnote", "panda", "enex"});
      types.push_back({Kind::package, "textbundle"});
      types.push_back({Kind::package, "rtfd"});
      types.push_back({Kind::folder, {}});
      break;
    case Source::evernote:
      types = data({"enex"});
      break;
    case Source::notion:
      types = data({"zip"});
      types.push_back({Kind::folder, {}});
      break;
    case Source::appleNotesExport:
      types = data({"zip", "md", "markdown"});
      types.push_back({Kind::folder, {}});
      break;
  }
  return types;
}

// For notion the table holds zip and a folder; the folder is skipped and the result is "Notion
// (*.zip)".
QString ImportPanel::nameFilter(Source source) {
  QStringList patterns;
  for (const ImportContentType& type : contentTypes(source))
    if (type.kind != Kind::folder) patterns << "*." + QString::fromStdString(type.extension);
  QString kind = QStringLiteral("Notes");
  if (source == Source::evernote) kind = QStringLiteral("Evernote");
  if (source == Source::notion) kind = QStringLiteral("Notion");
  if (source == Source::appleNotesExport) kind = QStringLiteral("Apple Notes Export");
  return kind + " (" + patterns.join(' ') + ")";
}

ImportFileDialog* ImportPanel::makePanel(Source source, QWidget* parent) {
  // Worked out before the dialog exists, because its constructor needs the answer to choose
  // between Qt's own dialog and the desktop's.
  bool folders = false;
  for (const ImportContentType& type : contentTypes(source))
    folders = folders || type.kind == Kind::folder;
  auto* panel = new ImportFileDialog(folders, parent);
  panel->setObjectName(QStringLiteral("importPanel"));
  panel->setDirectory(panelDirectory(panelName(source)));
  // The dialog frees itself when it closes, so a caller must not delete it afterwards or keep a
  // plain pointer past that moment.
  panel->setAttribute(Qt::WA_DeleteOnClose);
  panel->setWindowTitle(QString::fromStdString(title(source)));
  panel->setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
  panel->setNameFilter(nameFilter(source));
  auto* text = new QLabel(QString::fromStdString(message(source)), panel);
  text->setObjectName(QStringLiteral("importPanelMessage"));
  text->setWordWrap(true);
  // Qt's own dialog arranges its widgets in a grid, and the text gets a new last row across its
  // full width. Without such a grid the cast yields null and the text is not placed.
  if (auto* grid = qobject_cast<QGridLayout*>(panel->layout()))
    grid->addWidget(text, grid->rowCount(), 0, 1, grid->columnCount());
  if (parent) panel->setWindowModality(Qt::WindowModal);
  return panel;
}

QWidget* ImportPanel::activeWindow() { return QApplication::activeWindow(); }

ImportFileDialog* ImportPanel::present(Source source, Completion completion, QWidget* window) {
  ImportFileDialog* panel = makePanel(source, window);
  QObject::connect(panel, &QDialog::finished, panel,
                   [panel, source, completion = std::move(completion)](int result) {
                     // A cancelled dialog leaves the remembered folder unchanged as well as
                     // skipping the completion.
                     if (result != QDialog::Accepted) return;
                     rememberPanelDirectory(panelName(source), *panel);
                     if (!completion) return;
                     // Read inside the handler, while the dialog still exists. The folder has been
                     // remembered by then, even when there is no completion to call.
                     auto paths = panel->chosenPaths();
                     if (!paths.empty()) completion(std::move(paths));
                   });
  openModal(*panel);
  return panel;
}

}  // namespace kivo
