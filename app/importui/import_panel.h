#pragma once

#include <QFileDialog>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace kivo {

// What an import panel lets the user pick.
struct ImportContentType {
  enum class Kind { data, package, folder };
  Kind kind = Kind::data;
  std::string extension;  // none for a folder

  bool operator==(const ImportContentType&) const = default;
};

// The open dialog of an import. It picks files and, where the source allows folders, a folder
// too: Choose with a folder selected takes the folder instead of opening it (TextBundles and
// RTFD documents are folders here).
class ImportFileDialog final : public QFileDialog {
 public:
  ImportFileDialog(bool allowsFolders, QWidget* parent);
  bool allowsFolders() const noexcept { return allowsFolders_; }
  void accept() override;
  // The picked items, in the dialog's order, as the file system spells them.
  std::vector<std::filesystem::path> chosenPaths() const;

 private:
  bool allowsFolders_;
};

// The open panels of the import items.
struct ImportPanel {
  enum class Source { notes, evernote, notion, appleNotesExport };
  using Completion = std::function<void(std::vector<std::filesystem::path>)>;

  static std::string title(Source source);
  static std::string message(Source source);
  static std::vector<ImportContentType> contentTypes(Source source);
  // The dialog's name filter: "Notes (*.md *.markdown …)".
  static QString nameFilter(Source source);
  // A configured dialog, window modal on `parent` when there is one; it deletes itself on close.
  static ImportFileDialog* makePanel(Source source, QWidget* parent);
  // Shows the panel on `window` (by default the active window), or free-standing without one;
  // `completion` runs once with the chosen items when the user confirms, never otherwise.
  static ImportFileDialog* present(Source source, Completion completion,
                                   QWidget* window = activeWindow());

 private:
  static QWidget* activeWindow();
};

}  // namespace kivo
