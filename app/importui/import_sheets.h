#pragma once

#include <QWidget>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "importui/import_model.h"
#include "importui/import_views.h"

class QCheckBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kivo {

// The fixed texts of the import sheets.
namespace importSheetText {
inline constexpr const char* appleNotesTitle = "Import from Apple Notes";
inline constexpr const char* appleNotesExplanation =
    "Kivo Notes reads your notes from Apple Notes. Nothing in Notes is changed. Folders become "
    "tags, locked notes are skipped. Running it again brings in only what changed in Notes.";
inline constexpr const char* readingAppleNotes = "Reading Apple Notes…";
inline constexpr const char* bearTitle = "Import from Bear";
inline constexpr const char* bearExplanation =
    "Kivo Notes reads your Bear library with Bear’s command line tool. Nothing in Bear is "
    "changed. Running it again brings in only what changed in Bear.";
inline constexpr const char* bearTool = "bearcli";
inline constexpr const char* bearToolTip = "Change it in Settings → Advanced";
inline constexpr const char* bearLibrary = "Bear library";
inline constexpr const char* noPreview = "\u2013";
inline constexpr const char* countingNotes = "Counting notes…";
inline constexpr const char* bearPathHint = "Check the bearcli path in Settings → Advanced.";
inline constexpr const char* tryAgain = "Try Again";
inline constexpr const char* filesTitle = "Import Notes";
inline constexpr const char* appleNotesExportTitle = "Import Apple Notes Export";
// The export importer tags by the picked folder's own path, with no prefix of its own.
inline constexpr const char* appleNotesExportHint = "Each folder becomes a tag.";
inline constexpr const char* keepDates = "Keep creation and modification dates";
inline constexpr const char* titleFromFilename = "Use the file name as the title";
inline constexpr const char* start = "Import";
}  // namespace importSheetText

// What every import sheet shares: the title, its explanation, the phase of the run and the
// buttons at its foot, all following the window's import model.
class ImportSheetView : public QWidget {
 public:
  ~ImportSheetView() override;
  ImportSheetView(const ImportSheetView&) = delete;
  ImportSheetView& operator=(const ImportSheetView&) = delete;

  ImportModel& model() const noexcept { return model_; }
  QLabel* titleLabel() const noexcept { return title_; }
  // The start button while idle; none otherwise.
  QPushButton* startButton() const;
  QWidget* phaseView() const noexcept { return phaseView_; }
  ImportSheetButtons* buttons() const noexcept { return buttons_; }
  // Every text the sheet shows now, in order.
  QStringList shownTexts() const;

  // Follows the model; sheets call it after a change of their own inputs.
  void refresh();
  // Stops following the model: a sheet on its way out may outlive it.
  void detach();

 protected:
  ImportSheetView(ImportModel& model, const QString& title, const QString& explanation,
                  QWidget* parent);
  // Between the explanation and the phase view.
  QVBoxLayout* body() const noexcept { return body_; }
  virtual void refreshBody() = 0;
  virtual bool canStart() const = 0;
  virtual void start() = 0;

 private:
  ImportModel& model_;
  QLabel* title_;
  QVBoxLayout* body_;
  QVBoxLayout* foot_;
  QWidget* phaseView_ = nullptr;
  ImportSheetButtons* buttons_ = nullptr;
  // What the foot was last built from.
  std::optional<ImportPhase> shownPhase_;
  bool shownCanStart_ = false;
  ImportModel::Token token_ = 0;
};

// The live import from the Apple Notes application.
class AppleNotesImportSheet final : public ImportSheetView {
 public:
  explicit AppleNotesImportSheet(ImportModel& model, QWidget* parent = nullptr);
  // The folder list of a loaded preview; none while hidden.
  QScrollArea* folderList() const noexcept { return folderList_; }

 private:
  void refreshBody() override;
  bool canStart() const override;
  void start() override;

  QWidget* preview_ = nullptr;
  QScrollArea* folderList_ = nullptr;
  std::optional<AppleNotesPreviewState> shownState_;
  bool shownIdle_ = false;
};

// The import through Bear's command-line tool.
class BearImportSheet final : public ImportSheetView {
 public:
  explicit BearImportSheet(ImportModel& model, QWidget* parent = nullptr);
  QLabel* toolPath() const noexcept { return toolPath_; }

 private:
  void refreshBody() override;
  bool canStart() const override;
  void start() override;

  QLabel* toolPath_;
  QWidget* libraryCell_ = nullptr;
  QGridLayout* grid_;
  std::optional<BearPreviewState> shownState_;
};

// Files, folders and archives picked in the open panel, an Apple Notes export included.
class FileImportSheet final : public ImportSheetView {
 public:
  FileImportSheet(ImportModel& model, std::vector<std::filesystem::path> urls,
                  QWidget* parent = nullptr);
  // "a.md, b.md, c.md and 2 more".
  static std::string fileList(const std::vector<std::filesystem::path>& urls);

  const std::vector<std::filesystem::path>& urls() const noexcept { return urls_; }
  // A new list for the same sheet.
  void setURLs(std::vector<std::filesystem::path> urls);
  QCheckBox* keepDatesBox() const noexcept { return keepDates_; }
  QCheckBox* titleFromFilenameBox() const noexcept { return titleFromFilename_; }
  QLabel* fileListLabel() const noexcept { return fileList_; }
  QLabel* hintLabel() const noexcept { return hint_; }

 private:
  void refreshBody() override;
  bool canStart() const override;
  void start() override;

  std::vector<std::filesystem::path> urls_;
  QLabel* fileList_;
  QLabel* hint_;
  QWidget* options_;
  QCheckBox* keepDates_;
  QCheckBox* titleFromFilename_;
};

}  // namespace kivo
