/*
 * Holds what one main window shows and does apart from its widgets: the library model, the editor,
 * the column layout, the pending confirmation, and the import, export and backup work. The
 * constructor makes the model first, because what follows captures it, then restores the stored
 * layout, scope and note, and last connects links and the editor's view. Setters tell the
 * observers, from which the window redraws, and column changes are also saved. Callbacks given to
 * the links, the bridge and the editor hold a weak handle and do nothing once the state is gone.
 * Closing runs once, from the destructor at the latest.
 */
#include "mainwindow/main_window_state.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <utility>

#include "common/after_paint.h"
#include "editor/theme_catalog.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "exporting/export_panel_view.h"
#include "exporting/export_sheet_view.h"
#include "backupui/backup_panels.h"
#include "copyas/rich_text.h"
#include "desktopfiles/show_in_files.h"
#include "backupui/restore_sheet.h"
#include "importui/import_presentation.h"
#include "store/settings.h"
#include "environment/app_environment.h"
#include "foundation/log.h"
#include "infopanel/info_panel_model.h"
#include "foundation/user_defaults.h"
#include "library/scope_title.h"
#include "settings/settings_model.h"
#include "readside/library_queries.h"
#include "rendering/shared_renderer.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

// Searches depth first, a node before its children. The result points into the given tree, so it
// lasts only as long as that tree stays unchanged; null means no match.
const TagNode* findNode(const std::vector<TagNode>& nodes,
                        const std::function<bool(const TagNode&)>& matches) {
  for (const TagNode& node : nodes) {
    if (matches(node)) return &node;
    if (const TagNode* found = findNode(node.children, matches)) return found;
  }
  return nullptr;
}


}  // namespace

// These words are kept in the preferences and compared with the stored text at the next start, so
// a changed word would leave stored layouts unrecognized.
std::string_view layoutText(MainWindowLayout layout) noexcept {
  switch (layout) {
    case MainWindowLayout::editorOnly:
      return "editorOnly";
    case MainWindowLayout::notesAndEditor:
      return "notesAndEditor";
    case MainWindowLayout::all:
      break;
  }
  return "all";
}

MainWindowState::MainWindowState(AppEnvironment& environment, UserDefaults& defaults,
                                 std::shared_ptr<QtEditorBridgeController> editorHost,
                                 SettingsModel* settings)
    : links(environment),
      editor(std::move(editorHost)),
      environment_(environment),
      defaults_(defaults),
      settings_(settings) {
  LibraryModel::Inputs inputs;
  inputs.main = &environment_.main();
  inputs.worker = &worker_;
  // With no window there is no paint to wait for, so the work runs at once instead of being held
  // back.
  inputs.afterFrame = [this](std::function<void()> work) {
    if (QWidget* shown = window())
      runAfterNextPaint(*shown, std::move(work));
    else
      work();
  };
  model_ = std::make_unique<LibraryModel>(environment_, std::move(inputs));
  makeExporter();
  // What one event registers is undone together: the group closes once the event is handled.
  undoManager_ = std::make_shared<UndoManager>([](std::function<void()> close) {
    if (QCoreApplication* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, std::move(close), Qt::QueuedConnection);
  });
  model_->undoManager = undoManager_;
  if (editor) {
    // The model's hooks do not keep the controller alive. Once it is gone, or while its note
    // cannot be edited, there is no session to hand out.
    std::weak_ptr<QtEditorBridgeController> weak = editor;
    model_->typeEditor.editableSession = [weak]() -> std::shared_ptr<NoteSession> {
      const auto host = weak.lock();
      return host && host->status().isEditable() ? host->session() : nullptr;
    };
    model_->typeEditor.replaceRange = [weak](CommandArguments arguments) {
      if (const auto host = weak.lock())
        host->runCommand(EditorCommandName::replaceRange, std::move(arguments));
    };
  }
  infoPanel_ = InfoPanelModel::forLibrary(*model_, editor, worker_);
  // What the user confirmed: the selection, or the whole library's trash.
  performDestructive = [model = model_.get()](DestructiveAction action) {
    if (action == DestructiveAction::emptyTrash)
      model->emptyTrash();
    else
      model->deletePermanently("delete");
  };

  // The importer captures the model, and the backup's block check reads importer and exporter
  // without testing them, so both have to exist before a backup can ask.
  makeImporter();
  makeBackup();

  // Only the two-column text narrows the first layout; the first store runs no hook.
  if (defaults_.string(layoutKey) == std::string(layoutText(MainWindowLayout::notesAndEditor))) {
    // Other stored text, editorOnly included, and no text at all leave the value the member
    // started with.
    columnVisibility_ = ColumnVisibility::doubleColumn;
  }
  restoreWindowState();

  // The handle is to a pointer to this state, not a share in the state itself. When lock() fails,
  // the callbacks below answer with nothing or false.
  const std::weak_ptr<MainWindowState*> weak = self_;
  links.attach(editor);
  links.shownNoteId = [weak]() -> std::optional<std::string> {
    auto self = weak.lock();
    return self ? (*self)->model_->focusedNoteID() : std::nullopt;
  };
  links.showNote = [weak](const std::string& noteId, std::optional<std::int64_t> caret) {
    auto self = weak.lock();
    if (!self) return false;
    LibraryModel& model = *(*self)->model_;
    // The caret is stored before the reveal, since revealing moves the focus and loadFocusedNote
    // then picks up the caret that belongs to the focused note.
    if (caret) model.setNewNoteCaret(LibraryModel::Caret{noteId, *caret});
    model.revealNote(noteId);
    // Revealing may not succeed, so the answer comes from what is focused afterwards.
    return model.focusedNoteID() == noteId;
  };
  links.selectTag = [weak](const std::string& tagPath) {
    auto self = weak.lock();
    return self && (*self)->selectTag(tagPath);
  };
  links.workspace = [weak]() -> std::optional<Workspace> {
    auto self = weak.lock();
    return self ? (*self)->model_->workspace() : std::nullopt;
  };
  // A collapsed list is part of what layout() reports, so a collapse that did not start in
  // setLayout has to be saved as well.
  bridge_.onNoteListCollapsedChange = [weak] {
    if (auto self = weak.lock()) (*self)->saveLayout();
  };
  if (editor) {
    bridge_.setEditorView(editor->webView());
    // A page reset replaces the web view: the window follows the new one.
    editor->onWebViewReplaced = [weak](KivoNotesWebView*, KivoNotesWebView* newView) {
      auto self = weak.lock();
      if (!self) return;
      MainWindowState& state = **self;
      // The bridge learns of the new view before the listener runs, so focus questions asked from
      // there are about the right view.
      state.bridge_.setEditorView(newView);
      if (state.onEditorViewReplaced) state.onEditorViewReplaced();
    };
  }
}

MainWindowState::~MainWindowState() { close(); }

WindowCommandState MainWindowState::commandState() const {
  const NoteHistory& history = model_->history();
  return {history.canGoBack(), history.canGoForward(), std::nullopt,
          model_->workspace().has_value()};
}

// ---- the scope codec

std::string MainWindowState::encodeScope(const SidebarScope& scope) {
  using Kind = SidebarScope::Kind;
  // decodeScope compares stored text with these words, so changing one makes scopes saved under
  // the old word unreadable and the window opens in Notes.
  switch (scope.kind) {
    case Kind::notes:
      return "notes";
    case Kind::inbox:
      return "inbox";
    case Kind::pinned:
      return "pinned";
    case Kind::untagged:
      return "untagged";
    case Kind::todo:
      return "todo";
    case Kind::today:
      return "today";
    case Kind::locked:
      return "locked";
    case Kind::archive:
      return "archive";
    case Kind::trash:
      return "trash";
    case Kind::type:
      switch (scope.noteType) {
        case NoteType::idea:
          return "type-idea";
        case NoteType::log:
          return "type-log";
        case NoteType::reference:
          return "type-reference";
      }
      return "type-idea";
    case Kind::tag:
      return "tag:" + scope.tagPath;
  }
  return "notes";
}

std::optional<SidebarScope> MainWindowState::decodeScope(std::string_view text) {
  // The prefix is cut by its length of 4, so the rest is kept whole, colons included:
  // "tag:work/plans" gives "work/plans". A bare "tag:" names no tag and gives nothing.
  if (text.starts_with("tag:")) {
    const std::string_view path = text.substr(4);
    if (path.empty()) return std::nullopt;
    return SidebarScope::tag(std::string(path));
  }
  // Decoding runs the encoder over the fixed scopes, so the two directions cannot drift apart. A
  // scope missing from that list can be saved but not read back.
  for (const SidebarScope& scope : fixedSidebarScopes()) {
    if (encodeScope(scope) == text) return scope;
  }
  return std::nullopt;
}

// ---- what the window keeps

void MainWindowState::saveWindowState() {
  // A change of scope or note is in the preferences at once, and on disk a moment later: the
  // click that made it does not wait for the disk. A key that kept its value is not written.
  const auto keep = [this](std::string_view key, const std::string& value) {
    if (defaults_.string(key) != value) defaults_.setSoon(key, value);
  };
  keep(scopeKey, encodeScope(model_->scope()));
  if (const auto& focused = model_->focusedNoteID()) {
    keep(noteKey, *focused);
  } else {
    // The key is removed, so the next start does not select a note that was no longer focused.
    defaults_.removeSoon(noteKey);
  }
  if (const auto& workspace = model_->workspace()) {
    keep(workspaceKey, workspace->path());
  } else {
    defaults_.removeSoon(workspaceKey);
  }
}

void MainWindowState::restoreWindowState() {
  const std::optional<std::string> scopeText = defaults_.string(scopeKey);
  // Missing text and text that cannot be decoded both lead to Notes.
  const SidebarScope scope =
      (scopeText ? decodeScope(*scopeText) : std::nullopt).value_or(SidebarScope::notes());
  if (const auto path = defaults_.string(workspaceKey); path && !path->empty()) {
    model_->changeLocation(scope, Workspace(*path));
  }
  model_->openScope(scope);
  // The stored place may have gone since, so it is checked before the note is looked up; the note
  // has to be in the list that finally shows.
  reconcileScope();
  // The stored note is still intact here, because the window whose observer overwrites it is built
  // on a finished state. A note that is not listed is passed over without an error.
  if (const auto noteId = defaults_.string(noteKey); noteId && model_->isListed(*noteId)) {
    model_->selectNotes({*noteId});
  }
}

bool MainWindowState::scopeIsShown() const {
  const SidebarScope& scope = model_->scope();
  const SidebarCounts& counts = model_->counts();
  // Pinned, locked and archive count as shown only while they hold notes, and a tag only while the
  // tree has it. The others, the trash among them, stay even when empty.
  switch (scope.kind) {
    case SidebarScope::Kind::tag:
      // Exactly the path: a tag that now differs in letter case is another scope.
      return findNode(model_->tagTree(),
                      [&](const TagNode& node) { return node.path == scope.tagPath; }) != nullptr;
    case SidebarScope::Kind::pinned:
      return counts.pinned > 0;
    case SidebarScope::Kind::locked:
      return counts.locked > 0;
    case SidebarScope::Kind::archive:
      return counts.archive > 0;
    default:
      return true;
  }
}

void MainWindowState::reconcileScope() {
  // A function rather than a value, because the refresh and the dismissal below can change the
  // answer between its uses.
  const auto workspaceGone = [&] { return model_->workspace() && !model_->workspaceTagExists(); };
  if (!workspaceGone() && scopeIsShown()) return;
  if (!model_->sidebarReadSinceLocationChosen()) {
    // Read before the place was chosen: a read now tells whether it is gone.
    model_->refresh();
    // Still no reading for this place: it is left alone rather than judged by old data. The next
    // change of counts or tags calls this method again.
    if (!model_->sidebarReadSinceLocationChosen()) return;
  }
  // The workspace goes first, since leaving it may bring the scope back into view; only a scope
  // that is still missing falls back to Notes.
  if (workspaceGone()) model_->dismissWorkspace();
  if (scopeIsShown()) return;
  model_->openScope(SidebarScope::notes());
}

// ---- columns

void MainWindowState::setColumnVisibility(ColumnVisibility visibility) {
  // Hiding the sidebar withdraws the wish to see it, or it would force itself into a narrow window
  // later.
  if (visibility == ColumnVisibility::doubleColumn || visibility == ColumnVisibility::detailOnly)
    sidebarAsked_ = false;
  observers_.assign(columnVisibility_, visibility, Property::columnVisibility);
  columnVisibilityDidChange();
}

void MainWindowState::columnVisibilityDidChange() {
  // A collapsed list belongs to the two-column form alone; in the others the collapse is undone.
  if (columnVisibility_ != ColumnVisibility::doubleColumn) bridge_.setNoteListCollapsed(false);
  saveLayout();
}

MainWindowLayout MainWindowState::layout() const {
  // The collapse outranks the column value, since editorOnly is normally reached as two columns
  // with the list collapsed. A bridge that cannot tell counts as not collapsed.
  if (bridge_.isNoteListCollapsed().value_or(false)) return MainWindowLayout::editorOnly;
  switch (columnVisibility_) {
    case ColumnVisibility::detailOnly:
      return MainWindowLayout::editorOnly;
    case ColumnVisibility::doubleColumn:
      return MainWindowLayout::notesAndEditor;
    default:
      return MainWindowLayout::all;
  }
}

void MainWindowState::setLayout(MainWindowLayout layout) {
  // There is no column value of its own for editorOnly here: it shares doubleColumn with
  // notesAndEditor and differs by the collapse further down.
  const ColumnVisibility target =
      layout == MainWindowLayout::all ? ColumnVisibility::all : ColumnVisibility::doubleColumn;
  const bool asked = layout == MainWindowLayout::all;
  // The wish is stored before the columns change, because the observers run during that change and
  // read it to decide whether the sidebar shows.
  const bool wasAsked = std::exchange(sidebarAsked_, asked);
  if (columnVisibility_ != target) {
    setColumnVisibility(target);
  } else if (asked && !wasAsked) {
    // Three columns by their value already, but a narrow window may have hidden the sidebar.
    observers_.notify(Property::columnVisibility);
  }
  const bool collapse = layout == MainWindowLayout::editorOnly;
  // The collapse follows the columns, since a column change may undo it.
  const bool reached = bridge_.setNoteListCollapsed(collapse);
  // The list that may have had the keyboard is now out of sight, so typing goes to the note.
  // Without a real collapse or a focused note the focus stays.
  if (collapse && reached && model_->focusedNoteID() && editor) editor->focusEditor();
  // The column change above saved before the collapse was settled, so the result is saved once
  // more.
  saveLayout();
}

void MainWindowState::saveLayout() {
  try {
    // A failed write is logged and goes no further: the layout on screen stands and is just not
    // remembered.
    defaults_.set(layoutKey, std::string(layoutText(layout())));
  } catch (const std::exception& error) {
    appLog().error(std::string("could not save the main window's layout: ") + error.what());
  }
}

// ---- what the window presents

void MainWindowState::setPendingConfirmation(std::optional<DestructiveAction> action) {
  observers_.assign(pendingConfirmation_, action, Property::pendingConfirmation);
}

void MainWindowState::performConfirmed(DestructiveAction action) {
  // The question is cleared before the work starts, so the alert is gone and the action is not
  // still pending while the library changes.
  setPendingConfirmation(std::nullopt);
  if (performDestructive) performDestructive(action);
}

bool MainWindowState::handleKeyDown(const QKeyEvent& event, const QWidget* window) {
  const Qt::KeyboardModifiers held =
      event.modifiers() &
      (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  const bool forwardDelete = event.key() == Qt::Key_Delete && held == Qt::NoModifier;
  // Ctrl is taken out before the comparison: Ctrl+Backspace leaves nothing and counts,
  // Shift+Backspace leaves Shift and does not. Delete counts only on its own.
  const bool backDelete = event.key() == Qt::Key_Backspace &&
                          (held & ~Qt::KeyboardModifiers(Qt::ControlModifier)) == Qt::NoModifier;
  if (!forwardDelete && !backDelete) return false;
  if (!bridge_.noteListHasFocus(window)) return false;
  // A held key is swallowed, or it would trash note after note as the selection moves on.
  if (event.isAutoRepeat()) return true;
  // The selection counts only as far as it is in the list now, so a selected note that a filter
  // has hidden does not turn the key into a deletion.
  const bool hasSelection =
      std::any_of(model_->items().begin(), model_->items().end(), [&](const NoteListKey& key) {
        return model_->selectedNoteIDs().contains(key.id);
      });
  // False hands the key on to the focused widget. Notes in the trash are not trashed a second
  // time.
  if (!hasSelection || model_->scope().kind == SidebarScope::Kind::trash) return false;
  model_->trashSelected("trash");
  return true;
}

void MainWindowState::setSortInbox(std::shared_ptr<SortInboxModel> model) {
  sortInbox_ = std::move(model);
  observers_.notify(Property::sortInbox);
}

// One maker serves every window. While it is empty, showSortInbox writes a log line and changes
// nothing.
MainWindowState::SortInboxMaker& MainWindowState::makeSortInbox() {
  static SortInboxMaker maker;
  return maker;
}

void MainWindowState::showSortInbox() {
  if (!makeSortInbox()) {
    appLog().notice("sorting the inbox is not available in this build");
    return;
  }
  setSortInbox(makeSortInbox()(*this));
}

void MainWindowState::setSearchFocusRequest(int value) {
  if (value == searchFocusRequest_) return;
  searchFocusRequest_ = value;
  observers_.notify(Property::searchFocusRequest);
}

void MainWindowState::focusSearch() {
  // The search field sits in the note list, so the list has to be back before the field is asked
  // to take the focus.
  if (layout() == MainWindowLayout::editorOnly) setLayout(MainWindowLayout::notesAndEditor);
  // The number is a counter whose value means nothing by itself. Raising it makes a repeated
  // request a change too, so the observers hear of it.
  setSearchFocusRequest(searchFocusRequest_ + 1);
}

// ---- the editor

void MainWindowState::openInNewWindow(const std::set<std::string>& ids) {
  if (!openNoteWindow) return;
  // Taken first: opening a window may change the list.
  std::vector<std::string> listed;
  // The set has no useful order, so the windows open in the order of the list; ids that are not
  // listed are dropped.
  for (const NoteListKey& key : model().items())
    if (ids.contains(key.id)) listed.push_back(key.id);
  for (const std::string& id : listed) openNoteWindow(id);
}

void MainWindowState::createNote() {
  ++createNoteRequests_;
  std::pair<std::string, std::int64_t> created;
  // The start template of the settings, when one is set; one that is gone gives a plain note.
  std::optional<TemplateOutcome> fromTemplate =
      startNoteFromTemplate ? startNoteFromTemplate() : std::nullopt;
  // Cancelling ends the whole request. No template, or an outcome that is neither cancelled nor
  // created, goes on to a plain note in the current scope.
  if (fromTemplate && fromTemplate->kind == TemplateOutcome::Kind::cancelled) return;
  if (fromTemplate && fromTemplate->kind == TemplateOutcome::Kind::created) {
    // A template that names no caret position puts it at the start, offset 0.
    created = {fromTemplate->noteId, fromTemplate->caret.value_or(0)};
  } else {
    try {
      created = model_->createNoteInScope();
    } catch (const std::exception& error) {
      Log::of("app").error(std::string("could not create a note: ") + error.what());
      model_->showBanner(LibraryBanner{LibraryBanner::CommandFailed{"new note"}});
      return;
    }
  }
  model_->revealNewNote(created.first, created.second);
  // The pane opens a newly focused note after a paint; loading it now lets the first keystrokes
  // reach the new note. The comparison avoids loading it twice.
  if (loadedNoteID_ != created.first) loadFocusedNote();
  if (!editor || !model_->focusedNoteID()) return;
  editor->focusEditor();
  // Once more after the event that made the note, which may move the focus itself.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(
        app,
        [weak = std::weak_ptr<MainWindowState*>(self_)] {
          // The state, its editor or the focused note may have gone by the time this queued call
          // runs, so all three are checked again.
          auto self = weak.lock();
          if (self && (*self)->editor && (*self)->model().focusedNoteID())
            (*self)->editor->focusEditor();
        },
        Qt::QueuedConnection);
  }
}

void MainWindowState::loadFocusedNote() {
  const std::optional<std::string> focused = model_->focusedNoteID();
  if (!focused) {
    loadedNoteID_.reset();
    if (editor) editor->closeNote();
    // Open notes are registered under this window, so emptying the set here does not touch what
    // other windows have open.
    environment_.setOpenNotes({}, this);
    return;
  }
  std::optional<std::int64_t> caret;
  // A caret waiting for another note is left in place. One that matches is used once and cleared,
  // or loading the note again would move the caret back.
  if (const auto& pending = model_->newNoteCaret(); pending && pending->noteId == *focused) {
    caret = pending->utf16Offset;
    model_->setNewNoteCaret(std::nullopt);
    // Remembered so that highlightSearchTerms leaves the new note alone; it is forgotten when
    // another note is loaded.
    createdNoteID_ = *focused;
  } else if (createdNoteID_ != focused) {
    createdNoteID_.reset();
  }
  loadedNoteID_ = *focused;
  if (!editor) return;
  environment_.setOpenNotes({*focused}, this);
  try {
    editor->showNote(*focused, caret);
  } catch (const std::exception& error) {
    appLog().error("could not open note " + *focused + ": " + error.what());
    model_->setBanner(LibraryBanner{LibraryBanner::CommandFailed{"opening the note"}});
    return;
  }
  if (model_->search().resultIDs()) highlightSearchTerms();
}

void MainWindowState::highlightSearchTerms() {
  const auto& focused = model_->focusedNoteID();
  // Search marks are left out of a note just created, and there is nothing to mark until the
  // editor has a session.
  if (!focused || focused == createdNoteID_ || !editor || !editor->session()) return;
  const NoteSearch& search = model_->search();
  // The id is the session's own, since the focused note may not have been loaded yet.
  editor->highlightSearch(editor->session()->noteId(), search.query(), search.terms());
}

// ---- the window

void MainWindowState::setHostWindow(QWidget* window) {
  if (hostWindow_.data() == window) return;
  hostWindow_ = window;
  // Each presentation was built for the old window, so all three go before new ones are made. A
  // null window leaves none, while the models behind them live on.
  exportPresentation_.reset();
  importPresentation_.reset();
  backupPresentation_.reset();
  if (window) {
    exportPresentation_ =
        std::make_unique<ExportPresentation>(*exporter_, window, showInFiles);
    importPresentation_ = std::make_unique<ImportPresentation>(*importer_, window);
    backupPresentation_ = std::make_unique<BackupPresentation>(*backup_, window);
  }
}

QWidget* MainWindowState::window() const {
  if (hostWindow_) return hostWindow_.data();
  QWidget* anchor = bridge_.anchor();
  // An anchor without a parent is its own top-level widget, so its window() would name the anchor
  // and not a real window.
  return anchor != nullptr && anchor->parentWidget() != nullptr ? anchor->window() : nullptr;
}

void MainWindowState::makeImporter() {
  auto service = std::make_shared<LiveImportService>(environment_.store(), environment_.paths());
  AppEnvironment& environment = environment_;
  SettingsModel* settings = settings_;
  importer_ = std::make_shared<ImportModel>(
      environment_.main(), std::move(service),
      [&environment, settings] {
        // Asked when the importer needs it, not copied now: from the settings model where there is
        // one, otherwise from the database.
        return settings ? settings->snapshot().bearCLIPath
                        : Settings(environment.database()).snapshot().bearCLIPath;
      },
      [&environment] { environment.flushAllSessions(); },
      [&environment, model = model_.get()] {
        model->refresh();
        // An import of many notes leaves large segments in the full-text indexes.
        environment.purgeSearchIndexWhenOwed();
      });
  // Imports wait while an operation of the environment is active or the app is locked. The
  // environment's count also covers work started from other windows.
  importer_->isBlocked = [&environment] {
    return environment.operations().active() > 0 || environment.appLock().isLocked();
  };
  // The lock handler is kept by the environment, so it holds the importer weakly and is removed by
  // its token in close().
  std::weak_ptr<ImportModel> weak = importer_;
  importLockToken_ = environment_.appLock().onDidLock([weak] {
    if (auto importer = weak.lock()) importer->dismiss();
  });
}

void MainWindowState::makeBackup() {
  BackupModel::Options options;
  options.savePanel = BackupPanels::savePanel();
  options.openPanel = BackupPanels::openPanel();
  options.didChange = [model = model_.get()] { model->refresh(); };
  options.isBlockedElsewhere = [this] {
    // An export counts from the moment its panel is open, so a backup cannot start while the user
    // is still choosing.
    return importer_->phase().isRunning() || exporter_->isRunning() || exporter_->isChoosing();
  };
  backup_ = std::make_unique<BackupModel>(environment_, std::move(options));
}

bool MainWindowState::isBackupBusy() const {
  // The count belongs to the environment, so an operation elsewhere makes this window busy too.
  return (backup_ && backup_->phase().kind != BackupModel::Phase::Kind::idle) ||
         environment_.operations().active() > 0;
}

void MainWindowState::close() {
  if (isClosed_) return;
  isClosed_ = true;
  // The list is emptied before the steps run, so a step that changes it does not disturb the loop.
  for (const auto& step : std::exchange(closeSteps_, {})) step();
  if (QWidget* panel = infoPanel_->panel()) panel->close();
  infoPanel_->setPresented(false);
  if (importLockToken_) environment_.appLock().removeHandler(*std::exchange(importLockToken_, {}));
  if (editor) {
    editor->closeNote();
    // The controller is shared and may outlive this state, so its hook is taken away.
    editor->onWebViewReplaced = nullptr;
  }
  environment_.setOpenNotes({}, this);
  // A running export is cancelled before the model it belongs beside is closed.
  exporter_->cancel();
  model_->close();
  // The callback comes last: no member is touched after it.
  if (onClose) onClose(*this);
}

bool MainWindowState::selectTag(const std::string& tagPath) {
  // Tags are matched by key and the stored path is the one opened, which may be spelled
  // differently from the path given.
  const std::string key = LibraryQueries::tagKey(tagPath);
  std::optional<std::string> path;
  try {
    // Read afresh: a tag made a moment ago may not have reached the model's tree yet.
    path = environment_.database().read([&key](Connection& connection) {
      const auto tree = LibraryQueries::tagTree(std::nullopt, connection);
      const TagNode* node =
          findNode(tree, [&key](const TagNode& candidate) { return candidate.id == key; });
      return node != nullptr ? std::optional(node->path) : std::nullopt;
    });
  } catch (const std::exception& error) {
    // A failed read is logged and then treated as a tag that was not found, so the caller gets
    // false.
    appLog().error(std::string("could not read the tags: ") + error.what());
  }
  if (!path) return false;
  selectedTag_ = tagPath;
  // After closing, the answer still tells that the tag exists, but the closed model is not moved.
  if (isClosed_) return true;
  model_->openScope(SidebarScope::tag(*path));
  return true;
}

}  // namespace kivo

namespace kivo {

// ---- export

void MainWindowState::makeExporter() {
  AppEnvironment& environment = environment_;
  ExportJobServices services{environment.store(), environment.paths(),
                             &environmentRenderer(environment),
                             [&environment](const std::optional<std::string>& themeId) {
                               return environment.appearance().exportLook(themeId);
                             },
                             [&environment] { return environment.appLock().isLocked(); },
                             [&environment] { return environment.appLock().generation(); },
                             [&environment](const std::string& noteId) {
                               // A note that is not open has nothing unsaved. If an open one
                               // cannot be saved, the error stops its export, which would
                               // otherwise write older text.
                               if (auto session = environment.existingSession(noteId))
                                 if (!environment.flushSession(session))
                                   throw Error("the open note could not be saved");
                             },
                             [](const std::string& html) { return RichText::rtf(html); }};
  // Pending events can be handled during an export, so a second request may arrive meanwhile; the
  // busy check in exportTo turns it away.
  auto service = std::make_shared<LiveExportService>(
      std::move(services), [] { QCoreApplication::processEvents(); });
  const AppDatabase db = environment.store().db();
  exporter_ = std::make_unique<ExportModel>(
      service, &defaults_, [db] { return Settings(db).keepTagsOnExport(); },
      [this, db](const std::string& title, const ExportSettings& settings,
                 ExportModel::Choose choose, std::function<void()> cancel) {
        std::string themeName = Settings(db).lightTheme();
        // The catalog turns the stored theme into the name to show; one it does not know is shown
        // as stored.
        if (auto theme = ThemeCatalog::theme(themeName)) themeName = theme->name;
        // The window is asked for when the panel opens, since there is none yet while the state is
        // being built.
        showExportPanel(window(), title, settings, themeName, std::move(choose),
                        std::move(cancel));
      },
      environment.main());
}

std::vector<std::string> MainWindowState::orderedSelection() const {
  std::vector<std::string> ids;
  const auto& selected = model_->selectedNoteIDs();
  // Walking the items gives the order on screen, which the selected set does not keep. Selected
  // notes that are not listed are left out.
  for (const auto& item : model_->items())
    if (selected.count(item.id)) ids.push_back(item.id);
  return ids;
}

std::optional<MainWindowState::ExportTarget> MainWindowState::exportTarget() const {
  const SidebarScope& scope = model_->scope();
  // The whole tag is meant only while neither the list nor the editor has the focus. With the
  // keyboard in the sidebar on a tag, the tag is exported; with two notes selected in the focused
  // list, just those two.
  if (scope.kind == SidebarScope::Kind::tag && !bridge_.isNoteListFocused() &&
      !bridge_.isEditorFocused())
    return ExportTarget{ExportTarget::Kind::tag, {}, scope.tagPath};
  auto ids = orderedSelection();
  if (ids.empty()) return std::nullopt;
  return ExportTarget{ExportTarget::Kind::notes, std::move(ids), {}};
}

bool MainWindowState::isImportOrExportBusy() const {
  // The export panel counts as busy even before its export runs, so a second request cannot open
  // another over it.
  return (importer_ && importer_->phase().isRunning()) || exporter_->isRunning() ||
         exporter_->isChoosing() || isBackupBusy();
}

void MainWindowState::exportTo(const ExportTarget& target) {
  if (isImportOrExportBusy()) return;
  if (target.kind == ExportTarget::Kind::tag) {
    // Copied into the closure, which may run after the caller's target is gone.
    const std::string path = target.tagPath;
    exporter_->begin("Export #" + path,
                     [path](ExportService& service) { return service.planTag(path); });
  } else {
    exporter_->exportNotes(target.noteIds);
  }
}

}  // namespace kivo
