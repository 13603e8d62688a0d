/*
 * Holds the import state that a window displays and declares the operations that change it. Views
 * read the state through const getters and register a handler with observe. The setters go through
 * assign, which compares, stores and then notifies, so a handler reads the new value. A run is
 * described by an ImportPhase and a preview load by a PreviewState, both plain values built by
 * named factories that fill just the fields their kind uses.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/main_executor.h"
#include "importing/file_importer.h"
#include "importui/import_previews.h"
#include "importui/import_service.h"

namespace kivo {

enum class ImportKind { bearImport, bearPull, files, appleNotes };

// kind decides which of the other fields mean something. Equality compares the unused ones too, so
// they have to stay at their defaults: finished resets done and total to 0, and two finished
// phases with equal summaries are equal whatever progress came before.
struct ImportPhase {
  enum class Kind { idle, running, finished, failed };
  Kind kind = Kind::idle;
  std::int64_t done = 0;  // running
  std::int64_t total = 0;
  bool cancelling = false;
  std::optional<ImportSummary> summary;  // finished
  std::string message;                   // failed

  bool operator==(const ImportPhase&) const = default;
  bool isRunning() const noexcept { return kind == Kind::running; }

  static ImportPhase idle() { return {}; }
  // Cancelling is a flag on a running phase, not a kind of its own: running(3, 10, true) still
  // answers isRunning with true, so views keep treating the run as active until the kind changes.
  static ImportPhase running(std::int64_t done, std::int64_t total, bool cancelling) {
    return {Kind::running, done, total, cancelling, std::nullopt, {}};
  }
  static ImportPhase finished(ImportSummary summary) {
    return {Kind::finished, 0, 0, false, std::move(summary), {}};
  }
  static ImportPhase failed(std::string message) {
    return {Kind::failed, 0, 0, false, std::nullopt, std::move(message)};
  }
};

// The list takes part in equality while the id names the kind alone. Replacing one list of files
// by another therefore notifies observers but leaves the id as it was, which lets
// ImportPresentation update the open file sheet in place.
struct ImportSheet {
  enum class Kind { files, bear, appleNotes };
  Kind kind = Kind::files;
  std::vector<std::filesystem::path> urls;  // files

  bool operator==(const ImportSheet&) const = default;
  // "files", "bear" or "applenotes".
  std::string id() const;
};

// Read kind before the other fields: preview holds a value in the loaded state and message has
// text in the failed state. Preview needs an operator== of its own, because the model compares
// whole states before it stores one.
template <class Preview>
struct PreviewState {
  enum class Kind { idle, loading, loaded, failed };
  Kind kind = Kind::idle;
  std::optional<Preview> preview;  // loaded
  std::string message;             // failed

  bool operator==(const PreviewState&) const = default;
  static PreviewState idle() { return {}; }
  static PreviewState loading() { return {Kind::loading, std::nullopt, {}}; }
  static PreviewState loaded(Preview p) { return {Kind::loaded, std::move(p), {}}; }
  static PreviewState failed(std::string m) { return {Kind::failed, std::nullopt, std::move(m)}; }
};
using BearPreviewState = PreviewState<BearLibraryPreview>;
using AppleNotesPreviewState = PreviewState<AppleNotesPreview>;

// The import state of one main window: the open sheet, the previews, the run and its report.
// Main thread only; runs and previews go to a worker thread each and come back as queued events.
class ImportModel {
 public:
  using Operation = std::function<ImportSummary(const ImportService::Progress&,
                                                const ImportService::CancelCheck&)>;
  using Token = std::uint64_t;

  // The executor is kept as a reference and has to outlive the model, while the service is held by
  // shared ownership. An empty bearCLIPath is allowed and reads as an empty path.
  ImportModel(MainExecutor& main, std::shared_ptr<ImportService> service,
              std::function<std::string()> bearCLIPath, std::function<void()> prepare,
              std::function<void()> didImport);
  ~ImportModel();
  // A copy would share life_ and cancelFlag_ with the first model and carry its observers along,
  // so the end of one model could no longer be told from the other's.
  ImportModel(const ImportModel&) = delete;
  ImportModel& operator=(const ImportModel&) = delete;

  // Whether imports are refused now (a library-wide operation, the application lock).
  std::function<bool()> isBlocked = [] { return false; };

  // ---- observed state; an equal value tells nobody
  const std::optional<ImportKind>& kind() const noexcept { return kind_; }
  // The getters hand out references to the fields themselves. A reference kept across a setter
  // shows the new value, so copy what must survive a change.
  const ImportPhase& phase() const noexcept { return phase_; }
  const BearPreviewState& preview() const noexcept { return preview_; }
  const AppleNotesPreviewState& appleNotesPreview() const noexcept { return appleNotesPreview_; }
  const std::optional<ImportSheet>& sheet() const noexcept { return sheet_; }
  const FileImportOptions& fileOptions() const noexcept { return fileOptions_; }
  FileImportMode fileImportMode() const noexcept { return fileImportMode_; }
  // The configured path of Bear's command-line tool, read afresh.
  std::string bearCLIPath() const { return bearCLIPath_ ? bearCLIPath_() : std::string(); }
  const std::optional<ImportSummary>& pullAlert() const noexcept { return pullAlert_; }

  // The setters take their value by copy so that assign can move it in. Setting the value a field
  // already has does nothing and wakes no observer.
  void setKind(std::optional<ImportKind> value) { assign(kind_, std::move(value)); }
  void setPhase(ImportPhase value) { assign(phase_, std::move(value)); }
  void setPreview(BearPreviewState value) { assign(preview_, std::move(value)); }
  void setAppleNotesPreview(AppleNotesPreviewState value) {
    assign(appleNotesPreview_, std::move(value));
  }
  void setSheet(std::optional<ImportSheet> value) { assign(sheet_, std::move(value)); }
  void setFileOptions(FileImportOptions value) { assign(fileOptions_, value); }
  void setFileImportMode(FileImportMode value) { assign(fileImportMode_, value); }
  void setPullAlert(std::optional<ImportSummary> value) { assign(pullAlert_, std::move(value)); }

  // Keep the token and pass it to stopObserving before anything the handler captured is destroyed;
  // the views here do so in their destructors.
  Token observe(std::function<void()> handler);
  void stopObserving(Token token);

  // ---- what the menu, the sheets and the application do
  void presentBear();
  void presentAppleNotes();
  void presentFiles(std::vector<std::filesystem::path> urls, FileImportMode mode);
  void loadBearPreview();
  void loadAppleNotesPreview();
  void startBearImport();
  void startAppleNotesImport();
  void startFileImport();
  void pullFromBear(bool quiet);
  void run(ImportKind kind, Operation operation);
  void cancel();
  void close();
  // The application locked: nothing of an import stays visible.
  void dismiss();

  bool isQuietPull() const noexcept { return quietPull_; }
  bool hasCancelFlag() const noexcept { return cancelFlag_ != nullptr; }

 private:
  struct Finished {
    std::optional<ImportSummary> summary;
    std::optional<ImportFailure> failure;
  };
  template <class T>
  void assign(T& field, T value) {
    // Besides saving work, this check ends loops: a handler may call a setter from inside notify,
    // and the nested calls stop once the value no longer changes.
    if (field == value) return;
    // The field is stored before notify, because handlers take no argument and read the model
    // again.
    field = std::move(value);
    notify();
  }
  void notify();
  void handleProgress(std::int64_t done, std::int64_t total);
  void handleFinished(Finished result);
  // Pointers to the field and to its setter let one body serve both kinds of preview, and a result
  // passed through the setter reaches the observers.
  template <class Preview>
  void loadPreview(PreviewState<Preview> ImportModel::*state,
                   std::function<Preview(ImportService&)> call,
                   void (ImportModel::*set)(PreviewState<Preview>));

  MainExecutor& main_;
  std::shared_ptr<ImportService> service_;
  std::function<std::string()> bearCLIPath_;
  std::function<void()> prepare_;
  std::function<void()> didImport_;

  std::optional<ImportKind> kind_;
  ImportPhase phase_;
  BearPreviewState preview_;
  AppleNotesPreviewState appleNotesPreview_;
  std::optional<ImportSheet> sheet_;
  FileImportOptions fileOptions_{.keepDates = true, .titleFromFilename = false};
  FileImportMode fileImportMode_ = FileImportMode::files;
  std::optional<ImportSummary> pullAlert_;

  // Shared ownership lets a worker thread hold the flag without depending on how long the model
  // lives.
  std::shared_ptr<CancelFlag> cancelFlag_;
  bool quietPull_ = false;
  bool lockedDuringRun_ = false;
  // Each preview load bumps it; an answer for an older number is dropped.
  std::uint64_t previewGeneration_ = 0;
  Token lastToken_ = 0;
  std::vector<std::pair<Token, std::function<void()>>> observers_;
  // Events of a run or a preview that arrive after the model went are dropped.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kivo
