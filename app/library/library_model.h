#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/observation_token.h"
#include "db/sidebar_scope.h"
#include "editor/editor_command.h"
#include "environment/app_environment.h"
#include "environment/debounce_scheduler.h"
#include "environment/link_updater.h"
#include "environment/undo_manager.h"
#include "foundation/background_worker.h"
#include "foundation/main_executor.h"
#include "foundation/timestamp.h"
#include "library/library_banner.h"
#include "library/library_row_cache.h"
#include "library/note_command_state.h"
#include "library/note_search.h"
#include "library/property_observers.h"
#include "library/recent_scope_lists.h"
#include "links/backlinks.h"
#include "links/note_history.h"
#include "readside/library_row_pages.h"
#include "search/search_compiler.h"
#include "library/link_rewrite_undo.h"
#include "store/link_rewrite.h"
#include "store/note_sort.h"
#include "store/note_store.h"
#include "store/tag_rewrite.h"
#include "store/workspace.h"

namespace kivo {

// Turns an unlinked mention into a link to the target note: every open session is committed
// first, a mention whose note still holds unsaved text is refused (MentionLinkError stale),
// and the environment takes the rewritten text afterwards. Throws MentionLinkError or the
// store's error.
LinkRewriteResult performMentionLink(const Mention& mention, const std::string& targetNoteId,
                                     AppEnvironment& environment);

// What one main window's sidebar and note list show: scope, workspace, the listed notes (the
// scope's rows, narrowed by the search), tag tree and counts, the selection and the focused note
// with its history, and the banner over the list. It keeps itself current by observing the
// library (this process's writes through the database, other programs' when the environment
// hears of them and has the database's observations read again), off the main thread, and is
// refreshed at once by the window's own operations.
//
// The listed notes are keys (`items`); a row's texts are read by id a page at a time when a
// view asks for them, and kept in a bounded cache. Main thread only.
class LibraryModel final {
 public:
  enum class Property {
    scope,
    workspace,
    workspaceChoices,
    workspaceTagExists,
    selectedNoteIDs,
    focusedNoteID,
    unlistedFocusedItem,
    history,
    items,
    tagTree,
    counts,
    sort,
    banner,
    newNoteCaret
  };

  // Where the editor puts the caret in a note just created, in UTF-16 code units.
  struct Caret {
    std::string noteId;
    std::int64_t utf16Offset = 0;
    bool operator==(const Caret&) const = default;
  };

  struct Inputs {
    MainExecutor* main = nullptr;        // required
    BackgroundWorker* worker = nullptr;  // required: where searches run
    SearchCalendar calendar = SearchCalendar::current();
    // The date of every library read; called from any thread. The environment's clock when
    // empty.
    std::function<Timestamp()> now;
    // The search's delays; one over the environment's clock and `main` when empty.
    std::shared_ptr<DebounceScheduler> scheduler;
    std::string locale = "en_US";
    // Runs work once the window has shown what the model just changed; at once when empty.
    std::function<void(std::function<void()>)> afterFrame;
  };

  static constexpr std::size_t historyCapacity = 100;
  // The window's undo manager, which its undoable operations register with; none for a model
  // without a window.
  std::weak_ptr<UndoManager> undoManager;

  static constexpr std::size_t rowPageSize = 200;

  // The window's editor as a type change sees it: the session of the note it shows while that
  // note is editable there, and the edit it applies with the editor's own undo.
  struct TypeEditor {
    std::function<std::shared_ptr<NoteSession>()> editableSession;
    std::function<void(CommandArguments)> replaceRange;
  };
  TypeEditor typeEditor;

  // Filled from the library before it returns.
  LibraryModel(AppEnvironment& environment, Inputs inputs);
  ~LibraryModel();
  LibraryModel(const LibraryModel&) = delete;
  LibraryModel& operator=(const LibraryModel&) = delete;

  ObservationToken observe(std::function<void(Property)> observer) {
    return observers_.observe(std::move(observer));
  }

  // ---- state
  AppEnvironment& environment() const noexcept { return environment_; }
  // The model's clock, which dates the rows a view shows.
  Timestamp currentDate() const { return now_(); }
  const SidebarScope& scope() const noexcept { return scope_; }
  const std::optional<Workspace>& workspace() const noexcept { return workspace_; }
  const WorkspaceChoices& workspaceChoices() const noexcept { return workspaceChoices_; }
  bool workspaceTagExists() const noexcept { return workspaceTagExists_; }
  // Whether the sidebar's tag tree and counts, as they stand, were read since the scope or
  // workspace was last chosen. A read from before may not know the place yet (an undo brought
  // its tag back), so only a later one can tell that the place is gone.
  bool sidebarReadSinceLocationChosen() const noexcept {
    return sidebarReadAfter_ >= locationChosenAfter_;
  }
  NoteSearch& search() noexcept { return *search_; }
  const NoteSearch& search() const noexcept { return *search_; }
  const std::set<std::string>& selectedNoteIDs() const noexcept { return selectedNoteIDs_; }
  const std::optional<std::string>& focusedNoteID() const noexcept { return focusedNoteID_; }
  const std::optional<NoteListItem>& unlistedFocusedItem() const noexcept {
    return unlistedFocusedItem_;
  }
  const NoteHistory& history() const noexcept { return history_; }
  // The listed notes in list order.
  const std::vector<NoteListKey>& items() const noexcept { return *items_; }
  // The same keys, which never change once listed: a view may keep them until it takes the
  // next ones instead of copying them.
  std::shared_ptr<const std::vector<NoteListKey>> sharedItems() const noexcept { return items_; }
  // Where items() holds the note. A change of scope asks about a note or two, which a look
  // along the list answers; the listed ids are indexed once the looks since the list changed
  // have compared a few lists' worth of keys (a selection of thousands asks about each).
  std::optional<std::size_t> listedIndex(const std::string& noteId) const;
  // How often the listed ids were indexed, for views that must not index a long list per change.
  std::size_t listedIdsIndexed() const noexcept { return listedIdsIndexed_; }
  bool isListed(const std::string& noteId) const { return listedIndex(noteId).has_value(); }
  const std::vector<TagNode>& tagTree() const noexcept { return tagTree_; }
  // The tag tree when it is the last one read for `workspace`; null before one was read or
  // while the tree held is another workspace's.
  const std::vector<TagNode>* tagTreeOf(const std::optional<Workspace>& workspace) const noexcept {
    return tagTreeWorkspace_ && *tagTreeWorkspace_ == workspace ? &tagTree_ : nullptr;
  }
  const SidebarCounts& counts() const noexcept { return counts_; }
  NoteSort sort() const noexcept { return sort_; }
  const std::optional<LibraryBanner>& banner() const noexcept { return banner_; }
  const std::vector<LibraryBanner>& queuedBanners() const noexcept { return queuedBanners_; }
  const std::optional<Caret>& newNoteCaret() const noexcept { return newNoteCaret_; }
  bool isClosed() const noexcept { return isClosed_; }
  // The undoable link rewrites, by the id their banner carries.
  const std::map<std::string, LinkRewriteRecord>& linkRewrites() const noexcept {
    return linkRewrites_;
  }

  // ---- rows
  // The listed rows from `first` on (at most `count`), texts included. Texts that are not kept
  // are read by id, a page at a time; when that read fails the rows carry only their keys'
  // columns and nothing is kept.
  std::vector<NoteListItem> rows(std::size_t first, std::size_t count);
  std::optional<NoteListItem> row(std::size_t index);
  std::size_t cachedRowCount() const noexcept { return rowCache_.size(); }
  // The row at `index` when its texts are kept; never reads.
  std::optional<NoteListItem> cachedRow(std::size_t index);
  bool hasCachedRow(std::size_t index) const;
  // How many rows' texts were read from the library so far, for views that must stay paged.
  std::size_t rowTextsRead() const noexcept { return rowTextsRead_; }

  // ---- reading the library
  // Reads the scope's snapshot now and applies it; a failed read changes nothing.
  void refresh();
  // Detaches the model from the environment; later calls do nothing.
  void close();

  // ---- scope, workspace and selection
  void setScope(const SidebarScope& scope);
  void setWorkspace(const std::optional<Workspace>& workspace);
  // Both in one step: one reload at most.
  void changeLocation(const SidebarScope& scope, const std::optional<Workspace>& workspace);
  // The selection, and the focus derived from it.
  void selectNotes(const std::set<std::string>& ids);
  // The list binds its selection here; the focus is left alone.
  void setSelectedNoteIDs(const std::set<std::string>& ids);
  void setFocusedNoteID(const std::optional<std::string>& noteId);
  // Repairs selection and focus after the list changed.
  void ensureSelection();
  // The scope as a person opens it: without a search the selection is repaired at once, and the
  // note focused in the scope left is not read for a row of its own on the way.
  void openScope(const SidebarScope& scope);
  void setSelectFirstWhenResultsArrive(bool value) { selectFirstWhenResultsArrive_ = value; }
  void openNoteFromInfo(const std::string& noteId);
  void revealNote(const std::string& noteId);
  std::string revealNewNote(const std::string& noteId, std::optional<std::int64_t> caretOffset);
  void goBack();
  void goForward();
  void dismissWorkspace();
  void leaveWorkspaceIfOutside(const std::string& noteId);
  bool noteExists(const std::string& noteId) const;

  // ---- operations on the selected notes that are listed (library_note_actions.cpp)
  // Each re-reads the list first, acts on the selected notes the list shows (nothing when there
  // are none), logs a failure and shows it as a commandFailed banner with `label`, then
  // re-reads the list and moves the focus off notes that left it.
  void togglePin(const std::string& label);
  void archiveSelected(const std::string& label);
  void trashSelected(const std::string& label);
  void restoreNotes(const std::string& label);
  void removeTag(const std::string& label, const std::string& tagPath);
  void deletePermanently(const std::string& label);
  // The copies are selected and the copy of the first listed note is focused.
  void duplicateSelected();
  // The whole library's trash, whatever the window lists.
  void emptyTrash();
  // Moves the given notes (not the selection) as one undoable action, "Archive" or "Move to
  // Trash"; its undo puts every note back where it was. False when the store refused.
  bool archiveOrTrash(const std::vector<std::string>& ids, bool toTrash,
                      const std::shared_ptr<UndoManager>& undoManager);
  // Of the selected listed notes, else of the unlisted focused one; undoable as "Set Type".
  void setNoteType(std::optional<NoteType> type, const std::shared_ptr<UndoManager>& undoManager);
  // Through the store; none when it failed.
  std::optional<TagRewriteResult> applyNoteType(std::optional<NoteType> type,
                                                const std::vector<std::string>& ids,
                                                const std::shared_ptr<UndoManager>& undoManager);
  // True when the one note open and editable in the window's editor took the type (or was
  // refused with the code-block banner) there.
  bool applyNoteTypeInEditor(const std::string& noteId, std::optional<NoteType> type);
  // What the Note menu and the type menus act on.
  NoteCommandState commandState() const;
  void performOnSelection(const std::string& label,
                          const std::function<void(const std::vector<std::string>&)>& body);
  // After the list changed: the selection keeps what is still listed; a focused note that left
  // moves to the next note listed before (the one above when it was last).
  void reconcileSelection(const std::vector<std::string>& listedBefore);

  // ---- notes in the scope, mentions, banners
  struct ScopeTag {
    std::string path;
    std::string text;
    bool operator==(const ScopeTag&) const = default;
  };
  // The scope's tag and the tags the search requires; throws StoreError invalidTag for an
  // invalid scope tag (invalid search tags are left out).
  std::vector<ScopeTag> scopeTags() const;
  std::vector<std::string> tagsOfScope() const;
  // A new note carrying the scope's tags (and the workspace's): its id and where the caret goes.
  // Throws what the tags or the store throw; then no note was created.
  std::pair<std::string, std::int64_t> createNoteInScope();
  bool linkMention(const Mention& mention, const std::string& targetNoteId);
  void setBanner(const std::optional<LibraryBanner>& banner);
  // At once when none is shown; nothing when an equal one is shown or queued; else queued.
  void showBanner(const LibraryBanner& banner);
  // The next queued banner takes the shown one's place.
  void dismissBanner();
  void setNewNoteCaret(const std::optional<Caret>& caret);
  void conflictCopyCreated(const std::string& noteId);
  void tagRenamed(const std::string& oldPath, const std::string& newPath);

  // ---- tags from the sidebar (library_tag_actions.cpp)
  // Tags the notes at once (no undo); open editors are committed first.
  void addTagToNotes(const std::string& tagPath, const std::vector<std::string>& noteIds);
  // Renames or moves the tag and its subtree. False, with a tagOperationFailed banner, when the
  // store refuses. Undoable as "Rename Tag" when `undo` is given and something changed.
  bool renameTag(const std::string& from, const std::string& to,
                 const std::shared_ptr<UndoManager>& undo);
  // Removes the tag and its subtags from the notes; undoable as "Delete Tag".
  void deleteTag(const std::string& path, const std::shared_ptr<UndoManager>& undo);
  void setTagPinned(const std::string& path, bool pinned);
  void setTagIcon(const std::string& path, const std::optional<std::string>& iconName);
  // The tag as the window's workspace; false for the tags that name a note type.
  bool openWorkspace(const std::string& path);
  void recordRecentWorkspace(const Workspace& workspace);
  // Where `dragged` goes when dropped on `target`: its last component under the target; nothing
  // when that is inside its own subtree or where it already is.
  static std::optional<std::string> nestedTagPath(std::string_view dragged,
                                                  std::string_view target);
  // The banner text of a refused rename of `path`.
  static std::string tagFailureMessage(const std::exception& error, const std::string& path);

  // ---- link rewrites and their undo (library_link_rewrites.cpp)
  // What the link updater holds of this model (weakly).
  std::shared_ptr<LinkUpdatePresenter> linkPresenter() const;
  bool isShowingNote(const std::string& noteId) const {
    return focusedNoteID_ && *focusedNoteID_ == noteId;
  }
  // A finished rewrite of the links to `noteId`: recorded with a banner when other notes
  // changed, "Update Links" on the undo stack, and a banner for the notes it skipped.
  void presentLinkRewrite(const LinkRewriteResult& result, const std::string& noteId);
  // A rewrite the model made itself; always recorded and announced.
  void recordLinkRewrite(const LinkRewriteResult& result, const std::string& actionName);
  void discardLinkRewrite(const std::string& rewriteId);
  // The banner's Undo: reverts at once and takes the rewrite off the undo stack.
  void undoLinkRewrite(const std::string& rewriteId);

 private:
  using TagRedo = std::function<void(LibraryModel&, const std::shared_ptr<UndoManager>&)>;
  void registerTagOperationUndo(const std::shared_ptr<UndoManager>& undo,
                                const TagRewriteResult& result, const std::string& actionName,
                                std::function<void(LibraryModel&)> after, TagRedo redo);
  void undoTagOperation(const TagRewriteResult& result, const std::string& actionName,
                        const std::function<void(LibraryModel&)>& after,
                        const std::weak_ptr<UndoManager>& undo, const TagRedo& redo);
  void restoreLocationAfterTagUndo(const std::optional<Workspace>& keptWorkspace,
                                   const std::optional<SidebarScope>& keptScope);
  void recordRewrite(const LinkRewriteResult& result, std::int64_t noteCount,
                     bool makeRecord, const std::string& actionName);

  class Presenter;
  // Run by the undo manager with the manager itself when it still exists.
  using UndoStep = std::function<void(LibraryModel&, const std::shared_ptr<UndoManager>&)>;
  void registerUndo(const std::shared_ptr<UndoManager>& manager, const std::string& name,
                    UndoStep step);
  // Runs `body` as the undo of `name`, then registers `redo`; a failed undo registers nothing.
  void revert(const std::string& name, const std::shared_ptr<UndoManager>& manager,
              const std::function<void()>& body, UndoStep redo);
  // Registers the undo of a move: every note goes back to `before`.
  void registerPlacesUndo(const std::shared_ptr<UndoManager>& manager, const std::string& name,
                          std::vector<NoteStore::Place> before, UndoStep redo);
  void restoreIds(const std::vector<std::string>& ids, const std::shared_ptr<UndoManager>& manager);
  void setPins(const std::vector<std::string>& ids, bool pinned,
               const std::optional<std::string>& tag, const std::set<std::string>& wasPinned,
               const std::shared_ptr<UndoManager>& manager, bool isRedo);
  void removeTagFrom(const std::vector<std::string>& ids, const std::string& tagPath,
                     const std::shared_ptr<UndoManager>& manager);
  std::vector<std::string> duplicateIds(const std::vector<std::string>& ids,
                                        const std::shared_ptr<UndoManager>& manager);
  void registerTagOperationUndo(const std::shared_ptr<UndoManager>& manager,
                                const TagRewriteResult& result, const std::string& name,
                                UndoStep redo);
  void startObservation();
  // `workspace` is the one the snapshot was read for.
  void applySnapshot(const std::shared_ptr<const LibraryListSnapshot>& snapshot,
                     LibrarySnapshotPart part, const std::optional<Workspace>& workspace);
  void updateItems();
  // Frees `held` on the worker after the next frame, as a list the window no longer shows.
  template <class Held>
  void letGoAfterFrame(Held held);
  void contextDidChange();
  // Notes the database's count of changes heard when the scope or workspace changes.
  void noteLocationChosen();
  void focusDidChange();
  void updateUnlistedFocus();
  void searchResultsArrived(bool isNew);
  void setLaunchBanner();
  Timestamp now() const { return now_(); }

  AppEnvironment& environment_;
  MainExecutor& main_;
  BackgroundWorker& worker_;
  std::function<void(std::function<void()>)> afterFrame_;
  SearchCalendar calendar_;
  std::function<Timestamp()> now_;
  std::string locale_;
  PropertyObservers<Property> observers_;

  SidebarScope scope_ = SidebarScope::notes();
  std::optional<Workspace> workspace_;
  WorkspaceChoices workspaceChoices_;
  bool workspaceTagExists_ = true;
  // The database's count of changes heard before the sidebar's last read, and when the scope
  // or workspace was last chosen.
  std::uint64_t sidebarReadAfter_ = 0;
  std::uint64_t locationChosenAfter_ = 0;
  // The same count before the read of the keys shown, for this scope and workspace.
  std::uint64_t listReadAfter_ = 0;
  std::unique_ptr<NoteSearch> search_;
  std::set<std::string> selectedNoteIDs_;
  std::optional<std::string> focusedNoteID_;
  std::optional<NoteListItem> unlistedFocusedItem_;
  NoteHistory history_{historyCapacity};
  // At 100,000 notes a copy of the keys is some 12 MB: the list without a search is the scope's
  // keys themselves, and the index of listed ids points into them.
  std::shared_ptr<const std::vector<NoteListKey>> items_ =
      std::make_shared<const std::vector<NoteListKey>>();
  mutable std::unordered_map<std::string_view, std::size_t> listedIds_;
  mutable bool listedIdsCurrent_ = false;
  // Keys compared by looks along the list since it changed, and the last id looked for with
  // where it was: a focus that left the list is asked about more than once.
  mutable std::size_t keysCompared_ = 0;
  mutable std::optional<std::pair<std::string, std::optional<std::size_t>>> lastLooked_;
  mutable std::size_t listedIdsIndexed_ = 0;
  std::shared_ptr<const std::vector<NoteListKey>> scopeItems_ = items_;
  std::vector<TagNode> tagTree_;
  // The workspace whose sidebar read tagTree_, once one did.
  std::optional<std::optional<Workspace>> tagTreeWorkspace_;
  SidebarCounts counts_;
  NoteSort sort_ = NoteSort::modifiedDescending;
  std::optional<LibraryBanner> banner_;
  std::optional<Caret> newNoteCaret_;
  std::vector<LibraryBanner> queuedBanners_;
  std::map<std::string, LinkRewriteRecord> linkRewrites_;
  LibraryRowCache rowCache_;
  RecentScopeLists recentLists_;
  std::size_t rowTextsRead_ = 0;

  ObservationToken observation_;         // the list
  ObservationToken sidebarObservation_;  // counts, tag tree, workspaces
  // The workspace the sidebar observation reads, while it runs: its parts depend on nothing
  // else, so a change of scope alone leaves it running.
  std::optional<std::optional<Workspace>> sidebarWorkspace_;
  std::optional<AppEnvironment::ObserverToken> conflictCopyObserver_;
  std::optional<AppEnvironment::ObserverToken> tagRenameObserver_;
  std::shared_ptr<Presenter> presenter_;
  bool isClosed_ = false;
  bool isChangingLocation_ = false;
  // While openScope sets the scope: the repair after it settles the unlisted focus.
  bool isOpeningScope_ = false;
  bool selectFirstWhenResultsArrive_ = false;
  // Handlers and posted tasks that outlive the model find this expired.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kivo
