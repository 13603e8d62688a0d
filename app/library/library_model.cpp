#include "library/library_model.h"

#include <algorithm>
#include <unordered_map>

#include "db/store_error.h"
#include "foundation/canonical_key.h"
#include "foundation/clock.h"
#include "foundation/error.h"
#include "foundation/error_text.h"
#include "foundation/log.h"
#include "foundation/text_normalization.h"
#include "foundation/text_offsets.h"
#include "foundation/uuid_v7.h"
#include "links/mention_link_error.h"
#include "links/note_links.h"
#include "recovery/journal_variant_recovery.h"
#include "store/settings.h"
#include "store/tag_text.h"
#include "vault/note_vault.h"

namespace kivo {
namespace {

const Log& appLog() { return Log::of("app"); }

template <class Count>
std::int64_t countOrNone(Count count) {
  try {
    return static_cast<std::int64_t>(count());
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

LinkRewriteResult performMentionLink(const Mention& mention, const std::string& targetNoteId,
                                     AppEnvironment& environment) {
  environment.flushAllSessions();
  if (environment.noteIdsWithUnsavedText().contains(mention.noteId))
    throw MentionLinkError(MentionLinkError::Kind::stale);
  LinkRewriteResult result =
      NoteLinks(environment.store()).linkMention(mention, targetNoteId, environment.now());
  environment.libraryDidChange();
  return result;
}

// The model as the link updater sees it; the updater holds presenters weakly.
class LibraryModel::Presenter final : public LinkUpdatePresenter {
 public:
  explicit Presenter(LibraryModel& model) : model_(&model) {}
  bool isShowingNote(const std::string& noteId) const override {
    return model_ && model_->isShowingNote(noteId);
  }
  void presentLinkRewrite(const LinkRewriteResult& result, const std::string& noteId) override {
    if (model_) model_->presentLinkRewrite(result, noteId);
  }
  void detach() { model_ = nullptr; }

 private:
  LibraryModel* model_;
};

LibraryModel::LibraryModel(AppEnvironment& environment, Inputs inputs)
    : environment_(environment),
      main_(*inputs.main),
      worker_(*inputs.worker),
      afterFrame_(std::move(inputs.afterFrame)),
      calendar_(std::move(inputs.calendar)),
      now_(std::move(inputs.now)),
      locale_(std::move(inputs.locale)) {
  if (!now_) now_ = [&clock = environment.clock()] { return clock.now(); };
  auto scheduler = inputs.scheduler
                       ? std::move(inputs.scheduler)
                       : std::make_shared<TaskDebounceScheduler>(environment.clock(), main_);
  search_ = std::make_unique<NoteSearch>(
      std::move(scheduler),
      [database = environment.database(), now = now_, calendar = calendar_, locale = locale_](
          const NoteSearch::Request& request, const std::atomic<bool>& cancelled) {
        return NoteSearch::searchDatabase(request, database, now, calendar, locale, cancelled);
      },
      *inputs.worker, main_);

  if (environment_.linkUpdater()) {
    presenter_ = std::make_shared<Presenter>(*this);
    environment_.linkUpdater()->registerPresenter(presenter_);
  }
  const std::weak_ptr<int> alive = life_;
  // Copies announced before any window existed arrive inside the registration.
  conflictCopyObserver_ =
      environment_.addConflictCopyObserver([this, alive](const std::string& id) {
        if (alive.lock()) conflictCopyCreated(id);
      });
  tagRenameObserver_ = environment_.addTagRenameObserver(
      [this, alive](const std::string& oldPath, const std::string& newPath) {
        if (alive.lock()) tagRenamed(oldPath, newPath);
      });
  setLaunchBanner();
  startObservation();
  search_->onResults = [this, alive](bool isNew) {
    if (alive.lock()) searchResultsArrived(isNew);
  };
  // Without a word the rows of the last query would pass for the results of the new one.
  search_->onFailed = [this, alive] {
    if (alive.lock()) showBanner(LibraryBanner{LibraryBanner::CommandFailed{"search"}});
  };
}

std::shared_ptr<LinkUpdatePresenter> LibraryModel::linkPresenter() const { return presenter_; }

LibraryModel::~LibraryModel() {
  close();
  life_.reset();
}

void LibraryModel::setLaunchBanner() {
  const NoteStore& store = environment_.store();
  const std::function<std::int64_t()> sources[] = {
      [&] { return static_cast<std::int64_t>(environment_.journalsMovedAsideAtLaunch().size()); },
      [&] {
        return countOrNone([&] { return JournalVariantRecovery::abortedMarkers(store).size(); });
      },
      [&] {
        return countOrNone(
            [&] { return JournalVariantRecovery::confirmationMarkers(store).size(); });
      },
      [&] { return static_cast<std::int64_t>(environment_.recoveredVariantGroups().size()); },
      [&] { return static_cast<std::int64_t>(environment_.recoveredSingleJournals().size()); },
      [&] { return static_cast<std::int64_t>(environment_.variantQuarantineFiles().size()); },
      [&] { return static_cast<std::int64_t>(environment_.markerMoveNames().size()); },
      [&] { return std::int64_t{environment_.journalKeyState() ? 1 : 0}; },
      [&] { return static_cast<std::int64_t>(environment_.variantRetryNoteIDs().size()); },
  };
  for (const auto& source : sources) {
    if (banner_) return;
    if (const std::int64_t count = source(); count > 0)
      setBanner(LibraryBanner{LibraryBanner::JournalsMovedAside{count}});
  }
}

// ---- reading the library

void LibraryModel::refresh() {
  try {
    const AppDatabase& database = environment_.database();
    const auto snapshot =
        std::make_shared<const LibraryListSnapshot>(database.read([&](Connection& c) {
          return LibraryQueries::stampedListSnapshot(*database.pool(), scope_, workspace_, now(),
                                                     calendar_, c);
        }));
    applySnapshot(snapshot, LibrarySnapshotPart::whole, workspace_);
  } catch (const std::exception& error) {
    appLog().error(std::string("library refresh failed: ") + error.what());
  }
}

void LibraryModel::startObservation() {
  observation_.cancel();
  const bool sidebarCurrent = sidebarWorkspace_ && *sidebarWorkspace_ == workspace_;
  if (!sidebarCurrent) sidebarObservation_.cancel();
  const std::weak_ptr<int> alive = life_;
  const auto observe = [&](LibrarySnapshotPart part,
                           std::shared_ptr<const LibraryListSnapshot> known = nullptr) {
    return LibraryQueries::observeListSnapshot(
        scope_, workspace_, environment_.database(), calendar_, now_, part, main_,
        [](std::exception_ptr error) {
          appLog().error("library observation failed: " + errorText(error));
        },
        [this, alive, part,
         workspace = workspace_](const std::shared_ptr<const LibraryListSnapshot>& snapshot) {
          if (alive.lock()) applySnapshot(snapshot, part, workspace);
        },
        std::move(known));
  };
  // The list first: after a write its new keys arrive before the sidebar's counts are read. A
  // scope shown lately, with nothing changed since, is not read again.
  listReadAfter_ = 0;
  observation_ = observe(LibrarySnapshotPart::list, recentLists_.find(scope_, workspace_));
  if (sidebarCurrent) return;
  sidebarObservation_ = observe(LibrarySnapshotPart::sidebar);
  sidebarWorkspace_ = workspace_;
}

void LibraryModel::applySnapshot(const std::shared_ptr<const LibraryListSnapshot>& read,
                                 LibrarySnapshotPart part,
                                 const std::optional<Workspace>& workspace) {
  const LibraryListSnapshot& snapshot = *read;
  // A read the observation began before a refresh taken since is older than the keys shown:
  // taking it would show them as they were for a moment, until the observation's next read.
  if (part == LibrarySnapshotPart::list && snapshot.changesHeardBefore < listReadAfter_) return;
  // The same for the tag tree and the counts: an undo's refresh would otherwise be undone for a
  // moment by the read of the write it reverted.
  if (part == LibrarySnapshotPart::sidebar && snapshot.changesHeardBefore < sidebarReadAfter_)
    return;
  bool itemsChanged = false;
  if (part != LibrarySnapshotPart::sidebar) {
    listReadAfter_ = snapshot.changesHeardBefore;
    itemsChanged = snapshot.keys != *scopeItems_;
    if (itemsChanged) {
      // The keys as read, kept with the snapshot that holds them.
      scopeItems_ = std::shared_ptr<const std::vector<NoteListKey>>(read, &snapshot.keys);
      rowCache_.dropChanged(*scopeItems_);
      updateItems();
    }
    // Only a read that knows its tables can tell later whether it is still current.
    if (auto letGo = recentLists_.remember(scope_, workspace, read->tablesRead ? read : nullptr);
        !letGo.empty())
      letGoAfterFrame(std::move(letGo));
  }
  // The sidebar's part is taken in whole before its observers hear of it: one that reads the
  // library again meanwhile (its scope seems gone) is not undone by the rest of an older read.
  const auto take = [](auto& field, const auto& value) {
    const bool changed = !(field == value);
    field = value;
    return changed;
  };
  bool treeChanged = false, countsChanged = false, choicesChanged = false, existsChanged = false;
  if (part != LibrarySnapshotPart::list) {
    tagTreeWorkspace_ = workspace;
    sidebarReadAfter_ = snapshot.changesHeardBefore;
    treeChanged = take(tagTree_, snapshot.tagTree);
    countsChanged = take(counts_, snapshot.counts);
    choicesChanged = take(workspaceChoices_, snapshot.workspaceChoices);
    existsChanged = take(workspaceTagExists_, snapshot.workspaceExists);
  }
  if (treeChanged) observers_.notify(Property::tagTree);
  if (countsChanged) observers_.notify(Property::counts);
  if (part != LibrarySnapshotPart::sidebar) observers_.assign(sort_, snapshot.sort, Property::sort);
  if (choicesChanged) observers_.notify(Property::workspaceChoices);
  if (existsChanged) observers_.notify(Property::workspaceTagExists);
  if (part == LibrarySnapshotPart::sidebar) return;
  search_->updateContext(scope_, sort_, workspace_);
  if (itemsChanged && search_->isActive()) search_->restart(false);
  if (!isOpeningScope_) updateUnlistedFocus();
}

void LibraryModel::updateItems() {
  const auto& results = search_->resultIDs();
  std::shared_ptr<const std::vector<NoteListKey>> listed = scopeItems_;
  if (results) {
    // The list's order, not the search's ranking.
    const std::unordered_set<std::string_view> matching(results->begin(), results->end());
    std::vector<NoteListKey> rows;
    for (const NoteListKey& key : *scopeItems_)
      if (matching.contains(key.id)) rows.push_back(key);
    listed = std::make_shared<const std::vector<NoteListKey>>(std::move(rows));
  }
  if (listed == items_) return;
  const bool changed = *listed != *items_;
  // Equal keys are taken all the same, so that the older copy is released. Observers of the
  // list may ask what is listed at once.
  listedIdsCurrent_ = false;
  keysCompared_ = 0;
  lastLooked_.reset();
  // Releasing a long list frees every note's key: the worker does that, after the list's
  // observers have taken the new one, instead of the change of scope that the window paints.
  auto retired = std::make_pair(std::move(items_), std::move(listedIds_));
  listedIds_ = {};
  items_ = std::move(listed);
  if (changed) observers_.notify(Property::items);
  letGoAfterFrame(std::move(retired));
}

template <class Held>
void LibraryModel::letGoAfterFrame(Held held) {
  // Not while the window paints the new list either: freeing some 30,000 keys holds the
  // allocator the paint allocates from.
  auto retired = std::make_shared<Held>(std::move(held));
  const std::weak_ptr<int> alive = life_;
  auto letGo = [this, alive, retired = std::move(retired)]() mutable {
    if (alive.lock()) worker_.run([retired = std::move(retired)]() mutable { retired.reset(); });
  };
  if (afterFrame_)
    afterFrame_(std::move(letGo));
  else
    letGo();
}

std::optional<std::size_t> LibraryModel::listedIndex(const std::string& noteId) const {
  // Looking along 100,000 keys costs a fraction of indexing them, which allocates for each.
  constexpr std::size_t listsComparedBeforeIndexing = 2;
  if (!listedIdsCurrent_) {
    if (lastLooked_ && lastLooked_->first == noteId) return lastLooked_->second;
    const std::vector<NoteListKey>& keys = *items_;
    if (keysCompared_ <= listsComparedBeforeIndexing * keys.size()) {
      const auto found = std::find_if(keys.begin(), keys.end(),
                                      [&](const NoteListKey& key) { return key.id == noteId; });
      const std::size_t at = static_cast<std::size_t>(found - keys.begin());
      keysCompared_ += found == keys.end() ? keys.size() : at + 1;
      std::optional<std::size_t> index;
      if (found != keys.end()) index = at;
      lastLooked_.emplace(noteId, index);
      return index;
    }
    ++listedIdsIndexed_;
    listedIds_.clear();
    listedIds_.reserve(items_->size());
    for (std::size_t i = 0; i < items_->size(); ++i) listedIds_.emplace((*items_)[i].id, i);
    listedIdsCurrent_ = true;
  }
  const auto found = listedIds_.find(noteId);
  if (found == listedIds_.end()) return std::nullopt;
  return found->second;
}

void LibraryModel::close() {
  if (isClosed_) return;
  isClosed_ = true;
  if (const auto manager = undoManager.lock()) manager->removeAllActions(this);
  if (environment_.linkUpdater() && presenter_) {
    if (environment_.linkUpdater()->monitor) environment_.linkUpdater()->monitor->flushPending();
    environment_.linkUpdater()->unregisterPresenter(presenter_.get());
  }
  if (presenter_) presenter_->detach();
  environment_.setOpenNotes({}, this);
  if (conflictCopyObserver_)
    environment_.removeConflictCopyObserver(*std::exchange(conflictCopyObserver_, std::nullopt));
  if (tagRenameObserver_)
    environment_.removeTagRenameObserver(*std::exchange(tagRenameObserver_, std::nullopt));
  observation_.cancel();
  sidebarObservation_.cancel();
  sidebarWorkspace_.reset();
  recentLists_.clear();
}

// ---- rows

std::vector<NoteListItem> LibraryModel::rows(std::size_t first, std::size_t count) {
  std::vector<NoteListItem> out;
  if (first >= items().size()) return out;
  const std::size_t end = std::min(items().size(), first + std::min(count, items().size()));
  std::vector<std::size_t> missing;
  for (std::size_t i = first; i < end; ++i) {
    if (auto cached = rowCache_.row(items()[i])) {
      out.push_back(std::move(*cached));
    } else {
      out.push_back(listRow(items()[i], NoteListItem{}));
      missing.push_back(i);
    }
  }
  if (missing.empty()) return out;
  std::vector<std::vector<NoteListItem>> pages;
  try {
    environment_.database().read([&](Connection& c) {
      for (std::size_t at = 0; at < missing.size(); at += rowPageSize) {
        std::vector<std::string> ids;
        for (std::size_t j = at; j < std::min(missing.size(), at + rowPageSize); ++j)
          ids.push_back(items()[missing[j]].id);
        pages.push_back(LibraryQueries::itemsByIds(ids, c));
      }
    });
  } catch (const std::exception& error) {
    appLog().error(std::string("library rows failed: ") + error.what());
    return out;
  }
  std::unordered_map<std::string_view, std::size_t> slots;
  for (const std::size_t i : missing) slots.emplace(items()[i].id, i);
  for (const auto& page : pages) {
    for (const NoteListItem& texts : page) {
      auto slot = slots.find(texts.id);
      if (slot == slots.end()) continue;
      const NoteListKey& key = items()[slot->second];
      out[slot->second - first] = listRow(key, texts);
      rowCache_.put(texts, key.revision);
      ++rowTextsRead_;
    }
  }
  return out;
}

std::optional<NoteListItem> LibraryModel::cachedRow(std::size_t index) {
  if (index >= items().size()) return std::nullopt;
  return rowCache_.row(items()[index]);
}

bool LibraryModel::hasCachedRow(std::size_t index) const {
  return index < items().size() && rowCache_.has(items()[index]);
}

std::optional<NoteListItem> LibraryModel::row(std::size_t index) {
  if (index >= items().size()) return std::nullopt;
  // Whole pages, so that scrolling reads once per page.
  const std::size_t first = index - index % rowPageSize;
  std::vector<NoteListItem> page = rows(first, rowPageSize);
  return std::move(page[index - first]);
}

// ---- scope, workspace and selection

void LibraryModel::setScope(const SidebarScope& scope) {
  if (!(scope == scope_)) noteLocationChosen();
  if (observers_.assign(scope_, scope, Property::scope)) contextDidChange();
}

void LibraryModel::setWorkspace(const std::optional<Workspace>& workspace) {
  if (!(workspace == workspace_)) noteLocationChosen();
  if (observers_.assign(workspace_, workspace, Property::workspace)) contextDidChange();
}

void LibraryModel::noteLocationChosen() {
  locationChosenAfter_ = environment_.database().pool()->changesHeard();
}

void LibraryModel::contextDidChange() {
  if (isChangingLocation_) return;
  search_->updateContext(scope_, sort_, workspace_);
  startObservation();
}

void LibraryModel::changeLocation(const SidebarScope& scope,
                                  const std::optional<Workspace>& workspace) {
  const bool changed = !(scope == scope_) || !(workspace == workspace_);
  isChangingLocation_ = true;
  setScope(scope);
  setWorkspace(workspace);
  isChangingLocation_ = false;
  if (changed) contextDidChange();
}

void LibraryModel::setSelectedNoteIDs(const std::set<std::string>& ids) {
  observers_.assign(selectedNoteIDs_, ids, Property::selectedNoteIDs);
}

void LibraryModel::selectNotes(const std::set<std::string>& ids) {
  setSelectedNoteIDs(ids);
  if (ids.size() == 1) return setFocusedNoteID(*ids.begin());
  if (focusedNoteID_ && ids.contains(*focusedNoteID_)) return;
  for (const NoteListKey& key : items())
    if (ids.contains(key.id)) return setFocusedNoteID(key.id);
  setFocusedNoteID(std::nullopt);
}

void LibraryModel::ensureSelection() {
  if (focusedNoteID_ && isListed(*focusedNoteID_)) {
    // Asked of the selection, not of every listed note: a change of scope selects one.
    std::set<std::string> kept;
    for (const std::string& id : selectedNoteIDs_)
      if (isListed(id)) kept.insert(id);
    kept.insert(*focusedNoteID_);
    setSelectedNoteIDs(kept);
  } else if (!items().empty()) {
    setFocusedNoteID(items().front().id);
    setSelectedNoteIDs({items().front().id});
  } else {
    setFocusedNoteID(std::nullopt);
    setSelectedNoteIDs({});
  }
}

void LibraryModel::openScope(const SidebarScope& scope) {
  if (search_->isActive()) return setScope(scope);
  isOpeningScope_ = true;
  setScope(scope);
  isOpeningScope_ = false;
  ensureSelection();
  // A focus the repair kept was not looked at since the list changed.
  updateUnlistedFocus();
}

void LibraryModel::setFocusedNoteID(const std::optional<std::string>& noteId) {
  if (observers_.assign(focusedNoteID_, noteId, Property::focusedNoteID)) focusDidChange();
}

void LibraryModel::focusDidChange() {
  if (isClosed_) return;
  std::set<std::string> shown;
  if (focusedNoteID_) shown.insert(*focusedNoteID_);
  environment_.setOpenNotes(shown, this);
  if (focusedNoteID_) {
    NoteHistory history = history_;
    history.visit(*focusedNoteID_);
    observers_.assign(history_, std::move(history), Property::history);
  }
  updateUnlistedFocus();
}

void LibraryModel::updateUnlistedFocus() {
  std::optional<NoteListItem> row;
  if (focusedNoteID_ && !isListed(*focusedNoteID_)) {
    try {
      row = environment_.database().read(
          [&](Connection& c) { return LibraryQueries::item(*focusedNoteID_, c); });
    } catch (const std::exception&) {
      row.reset();
    }
  }
  observers_.assign(unlistedFocusedItem_, std::move(row), Property::unlistedFocusedItem);
}

void LibraryModel::searchResultsArrived(bool isNew) {
  updateItems();
  updateUnlistedFocus();
  if (!isNew) return;
  if (std::exchange(selectFirstWhenResultsArrive_, false) && !items().empty())
    return selectNotes({items().front().id});
  ensureSelection();
}

bool LibraryModel::noteExists(const std::string& noteId) const {
  try {
    return environment_.store().note(noteId).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

void LibraryModel::leaveWorkspaceIfOutside(const std::string& noteId) {
  if (!workspace_ || !noteExists(noteId)) return;
  std::optional<bool> inside;
  try {
    inside = environment_.database().read(
        [&](Connection& c) { return workspace_->containsNote(noteId, c); });
  } catch (const std::exception&) {
    return;
  }
  if (inside == false) changeLocation(scope_, std::nullopt);
}

void LibraryModel::openNoteFromInfo(const std::string& noteId) {
  std::optional<Note> note;
  try {
    note = environment_.store().note(noteId);
  } catch (const std::exception&) {
    return;
  }
  if (!note || note->location == NoteLocation::trash) return;
  leaveWorkspaceIfOutside(noteId);
  refresh();
  if (!isListed(noteId)) {
    openScope(note->location == NoteLocation::archive ? SidebarScope::archive()
                                                      : SidebarScope::notes());
  }
  selectNotes({noteId});
}

void LibraryModel::revealNote(const std::string& noteId) {
  leaveWorkspaceIfOutside(noteId);
  if (!isListed(noteId)) {
    std::optional<Note> note;
    try {
      note = environment_.store().note(noteId);
    } catch (const std::exception&) {
      return;
    }
    if (!note) return;
    const SidebarScope before = scope_;
    switch (note->location) {
      case NoteLocation::notes:
        setScope(SidebarScope::notes());
        break;
      case NoteLocation::archive:
        setScope(SidebarScope::archive());
        break;
      case NoteLocation::trash:
        setScope(SidebarScope::trash());
        break;
    }
    // A new scope's list was read just now; only the same scope's list may be older than the
    // note.
    if (scope_ == before || isChangingLocation_) refresh();
  }
  setSelectedNoteIDs({noteId});
  setFocusedNoteID(noteId);
}

std::string LibraryModel::revealNewNote(const std::string& noteId,
                                        std::optional<std::int64_t> caretOffset) {
  // A search of tags alone still shows the note, which carries them.
  const bool keep = !search_->isActive() || tagsInSearchQuery(search_->query(), locale_).onlyTags;
  setNewNoteCaret(caretOffset ? std::optional<Caret>(Caret{noteId, *caretOffset}) : std::nullopt);
  if (!keep) search_->setQuery("");
  refresh();
  if (std::none_of(scopeItems_->begin(), scopeItems_->end(),
                   [&](const NoteListKey& key) { return key.id == noteId; }))
    setScope(SidebarScope::notes());
  setSelectedNoteIDs({noteId});
  setFocusedNoteID(noteId);
  return noteId;
}

void LibraryModel::goBack() {
  NoteHistory history = history_;
  const auto target = history.back([this](const std::string& id) { return noteExists(id); });
  observers_.assign(history_, std::move(history), Property::history);
  if (target) revealNote(*target);
}

void LibraryModel::goForward() {
  NoteHistory history = history_;
  const auto target = history.forward([this](const std::string& id) { return noteExists(id); });
  observers_.assign(history_, std::move(history), Property::history);
  if (target) revealNote(*target);
}

void LibraryModel::dismissWorkspace() {
  changeLocation(scope_, std::nullopt);
  if (!search_->isActive()) ensureSelection();
}

// ---- notes in the scope, mentions, banners

std::vector<LibraryModel::ScopeTag> LibraryModel::scopeTags() const {
  std::vector<ScopeTag> tags;
  if (scope_.kind == SidebarScope::Kind::tag) {
    ValidatedTag tag = validatedTag(scope_.tagPath);
    tags.push_back({std::move(tag.path), std::move(tag.literal)});
  }
  if (!search_->isActive()) return tags;
  for (const std::string& path : tagsInSearchQuery(search_->query(), locale_).tags) {
    std::optional<ValidatedTag> tag;
    try {
      tag = validatedTag(path);
    } catch (const StoreError&) {
      continue;
    }
    const std::string folded = CanonicalKey::make(tag->path);
    if (std::any_of(tags.begin(), tags.end(),
                    [&](const ScopeTag& t) { return CanonicalKey::make(t.path) == folded; }))
      continue;
    tags.push_back({std::move(tag->path), std::move(tag->literal)});
  }
  return tags;
}

std::vector<std::string> LibraryModel::tagsOfScope() const {
  std::vector<std::string> paths;
  for (ScopeTag& tag : scopeTags()) paths.push_back(std::move(tag.path));
  return paths;
}

std::pair<std::string, std::int64_t> LibraryModel::createNoteInScope() {
  const std::vector<std::string> paths = tagsOfScope();
  std::optional<RequiredTag> workspaceTag;
  if (workspace_) workspaceTag = RequiredTag{workspace_->path(), workspace_->key()};
  const std::vector<std::string> texts = missingTagLiterals({}, paths, workspaceTag);
  std::string text;
  std::int64_t caret = 0;
  if (!texts.empty()) {
    std::string line;
    for (const std::string& literal : texts) line += (line.empty() ? "" : " ") + literal;
    if (Settings(environment_.database()).tagPosition() == TagPosition::bottom) {
      text = "\n\n" + line;
    } else {
      text = line + "\n\n";
      caret = TextOffsets::utf16Offset(static_cast<std::int64_t>(text.size()), text);
    }
  }
  // The system's date, as for every note a person creates.
  const Note note = environment_.store().createNote(text, SystemClock::shared().now());
  return {note.id, caret};
}

bool LibraryModel::linkMention(const Mention& mention, const std::string& targetNoteId) {
  LinkRewriteResult result;
  try {
    result = performMentionLink(mention, targetNoteId, environment_);
  } catch (const std::exception& error) {
    appLog().error("linking a mention in note " + mention.noteId + " failed: " + error.what());
    if (const auto* mentionError = dynamic_cast<const MentionLinkError*>(&error)) {
      showBanner(LibraryBanner{LibraryBanner::MentionNotLinked{mentionError->kind()}});
    } else {
      showBanner(LibraryBanner{LibraryBanner::CommandFailed{"link mention"}});
    }
    return false;
  }
  refresh();
  recordLinkRewrite(result, "Link Mention");
  return true;
}

void LibraryModel::setBanner(const std::optional<LibraryBanner>& banner) {
  observers_.assign(banner_, banner, Property::banner);
}

void LibraryModel::showBanner(const LibraryBanner& banner) {
  if (!banner_) return setBanner(banner);
  if (*banner_ == banner ||
      std::find(queuedBanners_.begin(), queuedBanners_.end(), banner) != queuedBanners_.end())
    return;
  queuedBanners_.push_back(banner);
}

void LibraryModel::dismissBanner() {
  // A dismissed rewrite banner takes its record along; the Edit menu can still undo it.
  if (banner_ && banner_->is<LibraryBanner::LinksUpdated>())
    linkRewrites_.erase(banner_->as<LibraryBanner::LinksUpdated>().rewriteId);
  if (queuedBanners_.empty()) return setBanner(std::nullopt);
  LibraryBanner next = std::move(queuedBanners_.front());
  queuedBanners_.erase(queuedBanners_.begin());
  setBanner(next);
}

void LibraryModel::setNewNoteCaret(const std::optional<Caret>& caret) {
  observers_.assign(newNoteCaret_, caret, Property::newNoteCaret);
}

void LibraryModel::conflictCopyCreated(const std::string& noteId) {
  using Copies = LibraryBanner::ConflictCopiesCreated;
  if (banner_ && banner_->is<Copies>()) {
    Copies copies = banner_->as<Copies>();
    copies.noteIds.push_back(noteId);
    return setBanner(LibraryBanner{std::move(copies)});
  }
  for (LibraryBanner& queued : queuedBanners_) {
    if (!queued.is<Copies>()) continue;
    std::get<Copies>(queued.value).noteIds.push_back(noteId);
    return;
  }
  showBanner(LibraryBanner{Copies{{noteId}}});
}

void LibraryModel::tagRenamed(const std::string& oldPath, const std::string& newPath) {
  SidebarScope scope = scope_;
  if (scope.kind == SidebarScope::Kind::tag) {
    if (auto moved = movedTagPath(scope.tagPath, oldPath, newPath))
      scope = SidebarScope::tag(std::move(*moved));
  }
  std::optional<Workspace> workspace = workspace_;
  if (workspace) {
    if (auto moved = movedTagPath(workspace->path(), oldPath, newPath))
      workspace = Workspace(std::move(*moved));
  }
  const auto pathOf = [](const std::optional<Workspace>& w) {
    return w ? std::optional<std::string>(w->path()) : std::nullopt;
  };
  if (scope == scope_ && pathOf(workspace) == pathOf(workspace_)) return;
  changeLocation(scope, workspace);
  refresh();
}

}  // namespace kivo
