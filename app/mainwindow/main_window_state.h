#pragma once

#include <QKeyEvent>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backupui/backup_model.h"
#include "common/qt_pool_worker.h"
#include "common/window_bridge.h"
#include "copyas/copy_target.h"
#include "db/observation_token.h"
#include "db/sidebar_scope.h"
#include "exporting/export_model.h"
#include "importui/import_model.h"
#include "library/library_model.h"
#include "library/property_observers.h"
#include "linkui/link_router.h"
#include "quickopen/template_outcome.h"

namespace kivo {

class AppEnvironment;
class InfoPanelModel;
class QtEditorBridgeController;
class SettingsModel;
class UserDefaults;

// What each window publishes for the menu commands.
struct WindowCommandState {
  bool canGoBack = false;
  bool canGoForward = false;
  std::optional<bool> isFloating;  // none in a main window
  bool isInWorkspace = false;

  bool operator==(const WindowCommandState&) const = default;
};


// Which columns of a main window show; the stored text of a layout is its case name.
enum class MainWindowLayout { editorOnly, notesAndEditor, all };
std::string_view layoutText(MainWindowLayout layout) noexcept;

// The splitter's columns: all three, the two trailing ones (no sidebar), the editor alone, or
// as the window first comes up.
enum class ColumnVisibility { automatic, all, doubleColumn, detailOnly };

enum class DestructiveAction { emptyTrash, deletePermanently };

// The model of the sort-the-inbox sheet; it comes with that sheet.
class SortInboxModel;

// The state of one main window: its library model, its editor and the bridge to its splitter,
// which columns show, the alert or sheet it presents, and what it keeps in the user's defaults
// ("MainWindow.layout", "MainWindow.scope", "MainWindow.workspace", "MainWindow.note"; every
// main window uses the same keys, the last to save wins). Owned by the window's host; the
// application model only references it weakly. Main thread only.
class MainWindowState {
 public:
  enum class Property { columnVisibility, pendingConfirmation, sortInbox, searchFocusRequest };

  static constexpr std::string_view layoutKey = "MainWindow.layout";
  static constexpr std::string_view scopeKey = "MainWindow.scope";
  static constexpr std::string_view workspaceKey = "MainWindow.workspace";
  static constexpr std::string_view noteKey = "MainWindow.note";

  // Builds the library model and restores the saved layout, scope, workspace and note. Without
  // an editor (an application that cannot host the editor page) the window shows no note text.
  MainWindowState(AppEnvironment& environment, UserDefaults& defaults,
                  std::shared_ptr<QtEditorBridgeController> editor = nullptr,
                  SettingsModel* settings = nullptr);
  ~MainWindowState();
  MainWindowState(const MainWindowState&) = delete;
  MainWindowState& operator=(const MainWindowState&) = delete;

  AppEnvironment& environment() noexcept { return environment_; }
  LibraryModel& model() noexcept { return *model_; }
  const LibraryModel& model() const noexcept { return *model_; }
  UserDefaults& defaults() noexcept { return defaults_; }
  // The settings the window reads (note counts); none in windows made without them.
  SettingsModel* settings() const noexcept { return settings_; }
  WindowBridge& bridge() noexcept { return bridge_; }
  const WindowBridge& bridge() const noexcept { return bridge_; }
  // Where the links the shown note follows go.
  LinkRouter links;
  // The window's undo manager: Edit ▸ Undo and Redo and every undoable command of the window.
  const std::shared_ptr<UndoManager>& undoManager() const noexcept { return undoManager_; }
  // The window's imports: File ▸ Import Notes… and Import From, their sheets and reports.
  const std::shared_ptr<ImportModel>& importer() const noexcept { return importer_; }
  // The window's editor; none where the application runs without editor hosting.
  std::shared_ptr<QtEditorBridgeController> editor;
  // Told after the editor replaced its web view, so that the pane places the new one.
  std::function<void()> onEditorViewReplaced;
  WindowCommandState commandState() const;
  // The window's info panel: statistics, contents and backlinks of the shown note.
  InfoPanelModel& infoPanel() noexcept { return *infoPanel_; }

  ObservationToken observe(std::function<void(Property)> observer) {
    return observers_.observe(std::move(observer));
  }

  // ---- the scope codec of the defaults
  static std::string encodeScope(const SidebarScope& scope);
  static std::optional<SidebarScope> decodeScope(std::string_view text);

  // ---- what the window keeps
  void saveWindowState();
  void restoreWindowState();
  // Leaves a workspace whose tag is gone and replaces a scope with nothing to show.
  void reconcileScope();
  bool scopeIsShown() const;

  // ---- columns
  ColumnVisibility columnVisibility() const noexcept { return columnVisibility_; }
  // The person chose the three columns: the sidebar shows even where the window lacks room
  // for it beside a readable editor, until another layout is chosen.
  bool sidebarAsked() const noexcept { return sidebarAsked_; }
  // Every store runs the visibility hook, changed or not; observers hear only of changes.
  void setColumnVisibility(ColumnVisibility visibility);
  MainWindowLayout layout() const;
  void setLayout(MainWindowLayout layout);
  void saveLayout();

  // ---- what the window presents
  const std::optional<DestructiveAction>& pendingConfirmation() const noexcept {
    return pendingConfirmation_;
  }
  void setPendingConfirmation(std::optional<DestructiveAction> action);
  // The confirmed action: the alert is gone, then `performDestructive` (the library model's
  // deletion, unless replaced) acts.
  void performConfirmed(DestructiveAction action);
  std::function<void(DestructiveAction)> performDestructive;

  const std::shared_ptr<SortInboxModel>& sortInbox() const noexcept { return sortInbox_; }
  void setSortInbox(std::shared_ptr<SortInboxModel> model);
  // Opens the sort-the-inbox sheet over a model from `makeSortInbox`, which the sheet's area
  // sets; while it is empty nothing opens.
  void showSortInbox();
  using SortInboxMaker = std::function<std::shared_ptr<SortInboxModel>(MainWindowState&)>;
  static SortInboxMaker& makeSortInbox();

  // Delete (Ctrl allowed) and Forward Delete move the listed selection to the trash while this
  // window's note list has the keyboard in `window`; a held key acts once. True when consumed.
  bool handleKeyDown(const QKeyEvent& event, const QWidget* window);

  int searchFocusRequest() const noexcept { return searchFocusRequest_; }
  void setSearchFocusRequest(int value);
  // Raises the counter; the search field takes the focus when it sees it change.
  void focusSearch();

  // ---- the editor
  const std::optional<std::string>& createdNoteID() const noexcept { return createdNoteID_; }
  // Shows the focused note in the editor (with the caret of a note just made here), or closes
  // the shown one when no note is focused.
  void loadFocusedNote();
  void highlightSearchTerms();
  // The note last asked of the editor; kept also without an editor.
  const std::optional<std::string>& loadedNoteID() const noexcept { return loadedNoteID_; }

  // ---- the window
  QWidget* hostWindow() const { return hostWindow_.data(); }
  // Repeats with the same window are ignored.
  void setHostWindow(QWidget* window);
  // The host window, or while none is recorded the window of the bridge's anchor.
  QWidget* window() const;

  // Opens a note in a window of its own.
  std::function<void(const std::string& noteId)> openNoteWindow;
  // A window of its own for each listed note of `ids`, in list order; ids not listed open
  // nothing.
  void openInNewWindow(const std::set<std::string>& ids);
  // Told once, when the window closes.
  std::function<void(MainWindowState&)> onClose;
  // A step of another area's model that ends with the window; run once by close(), first.
  void addCloseStep(std::function<void()> step) { closeSteps_.push_back(std::move(step)); }
  // Closes the editor's note and the library model; runs its steps once.
  void close();
  bool isClosed() const noexcept { return isClosed_; }

  // Starts a new voice note; the application installs it.
  std::function<void()> startVoiceCapture;
  // A note from the start template of the settings; nothing when none is set. The application
  // installs it.
  std::function<std::optional<TemplateOutcome>()> startNoteFromTemplate;
  // A new note in the window's scope (from the start template when one is set), selected and in
  // the editor with the keyboard; a failure is logged and shown in the banner.
  void createNote();
  int createNoteRequests() const noexcept { return createNoteRequests_; }
  // Shows the tag's notes; false when the library has no such tag.
  bool selectTag(const std::string& tagPath);
  const std::optional<std::string>& selectedTag() const noexcept { return selectedTag_; }

  // ---- export
  struct ExportTarget {
    enum class Kind { notes, tag };
    Kind kind = Kind::notes;
    std::vector<std::string> noteIds;  // notes: in list order
    std::string tagPath;               // tag
    bool operator==(const ExportTarget&) const = default;
  };
  ExportModel& exporter() noexcept { return *exporter_; }
  const ExportModel& exporter() const noexcept { return *exporter_; }
  // The tag shown when neither the list nor the editor has the focus, else the selection.
  std::optional<ExportTarget> exportTarget() const;
  // The selected notes in the order of the list.
  std::vector<std::string> orderedSelection() const;
  // An import or an export runs, the export's folder panel is open, or the backups are busy.
  bool isImportOrExportBusy() const;
  // The window's backups and restores: File ▸ Backup Notes… and Restore Backup…, their sheet.
  BackupModel& backup() noexcept { return *backup_; }
  const BackupModel& backup() const noexcept { return *backup_; }
  // The backup model is not idle, or a library-wide operation is under way.
  bool isBackupBusy() const;
  // Starts the export of the target unless the window is busy.
  void exportTo(const ExportTarget& target);

  // ---- copy as (app/copyas)
  // Copies the notes of `ids` that the list shows, in list order.
  void copySelection(CopyAsFormat format, const std::set<std::string>& ids);
  // The editor's selection while it has the keyboard, else the selected notes.
  std::optional<CopyTarget> copyTarget() const;
  bool canCopy() const;

 private:
  void columnVisibilityDidChange();
  void makeExporter();
  void makeImporter();
  void makeBackup();

  AppEnvironment& environment_;
  UserDefaults& defaults_;
  SettingsModel* settings_;
  PropertyObservers<Property> observers_;
  WindowBridge bridge_;
  QtPoolWorker worker_;
  std::shared_ptr<UndoManager> undoManager_;
  std::unique_ptr<LibraryModel> model_;
  std::unique_ptr<InfoPanelModel> infoPanel_;
  std::shared_ptr<ImportModel> importer_;
  std::optional<HandlerToken> importLockToken_;
  ColumnVisibility columnVisibility_ = ColumnVisibility::all;
  bool sidebarAsked_ = false;
  std::optional<DestructiveAction> pendingConfirmation_;
  std::shared_ptr<SortInboxModel> sortInbox_;
  int searchFocusRequest_ = 0;
  std::optional<std::string> createdNoteID_;
  std::optional<std::string> loadedNoteID_;
  QPointer<QWidget> hostWindow_;
  std::unique_ptr<ExportModel> exporter_;
  std::unique_ptr<class ExportPresentation> exportPresentation_;
  std::unique_ptr<class ImportPresentation> importPresentation_;
  std::vector<std::function<void()>> closeSteps_;
  bool isClosed_ = false;
  int createNoteRequests_ = 0;
  std::optional<std::string> selectedTag_;
  // Last, so that they go first: they call into the window's models.
  std::unique_ptr<BackupModel> backup_;
  std::unique_ptr<class BackupPresentation> backupPresentation_;
  // Closures stored elsewhere find this expired once the state is gone.
  std::shared_ptr<MainWindowState*> self_ = std::make_shared<MainWindowState*>(this);
};

}  // namespace kivo
