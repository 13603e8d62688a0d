// The application model's window routing: requests for windows, the windows' registries and
// the work waiting for a window.
#include <QApplication>
#include <algorithm>

#include "appmodel/app_model.h"
#include "appmodel/new_note_from_template.h"
#include "appmodel/window_activation.h"
#include "foundation/log.h"
#include "notewindow/note_window_info.h"
#include "settings/settings_model.h"
#include "store/settings.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

}  // namespace

bool AppModel::isLocked() { return environment_->appLock().isLocked(); }

// True means that the request was handed to the opener or queued, not that a window exists yet.
// False comes only without an opener, when maxQueuedRequests are waiting already.
bool AppModel::requestWindow(const WindowRequest& request) {
  if (request.kind == WindowRequest::Kind::note) {
    // Recorded whatever happens next, so the window that appears can be matched to it.
    noteRequestGenerations_[request.noteId].push_back(environment_->appLock().generation());
  }
  if (openWindowRequest_) {
    openWindowRequest_(request);
    return true;
  }
  if (queuedWindowRequests_.size() >= maxQueuedRequests) return false;
  queuedWindowRequests_.push_back(request);
  return true;
}

void AppModel::installWindowOpener(WindowOpener opener) {
  // Stored before the queue is emptied, as the loop below calls it.
  openWindowRequest_ = std::move(opener);
  // Emptied first: a request made while these open goes straight to the opener.
  std::vector<WindowRequest> queued;
  queued.swap(queuedWindowRequests_);
  for (const WindowRequest& request : queued) openWindowRequest_(request);
}

// Records where the note should open, then requests the window. The order matters, because the
// opener may show the window at once and makeNoteWindowState takes the heading and caret from
// these maps.
bool AppModel::openNoteWindow(const std::string& noteId, std::optional<int> headingIndex,
                              std::optional<int> caret) {
  if (isLocked()) return false;
  // No heading clears one left by an earlier request for the note. No caret leaves an entry
  // already there, which newNoteInNewWindow relies on: it stores its caret itself before calling.
  if (headingIndex) {
    pendingHeadings_[noteId] = *headingIndex;
  } else {
    pendingHeadings_.erase(noteId);
  }
  if (caret) pendingCarets_[noteId] = *caret;
  if (requestWindow(WindowRequest::note(noteId))) return true;
  // No window will come to take these entries, and a later window for the same note must not pick
  // them up.
  pendingHeadings_.erase(noteId);
  if (caret) pendingCarets_.erase(noteId);
  return false;
}

// Forgets what names a note or a tag. Requests for main windows stay queued, since they carry
// neither.
void AppModel::dropPendingNoteRequests() {
  std::erase_if(queuedWindowRequests_, [](const WindowRequest& request) {
    return request.kind == WindowRequest::Kind::note;
  });
  pendingCarets_.clear();
  pendingHeadings_.clear();
  pendingTagSelection_.reset();
}

void AppModel::dropPendingWindowWork() {
  pendingMainActions_.clear();
  pendingNoteOpens_.clear();
  dropPendingNoteRequests();
}

// Decides whether a note window that appears may have its state. The generation recorded with a
// request must match the lock's present one, so a window asked for under an earlier generation is
// refused. While the app is locked the answer is notNow, which uses up no request and lets the
// window ask again.
NoteWindowLookup AppModel::noteWindowState(const std::string& noteId) {
  if (isLocked()) return {NoteWindowLookup::Kind::notNow, nullptr};
  const std::int64_t generation = environment_->appLock().generation();
  const auto found = noteRequestGenerations_.find(noteId);
  // A window shown without a recorded request (one more for the same note) is accepted.
  if (found != noteRequestGenerations_.end() && !found->second.empty()) {
    // With generations 3, 4 and 4 recorded and the lock at 4, current becomes 4, 4; one is used up
    // and one stays for the second window. With only 3 recorded, current is empty, the entry goes
    // and the window is refused.
    std::vector<std::int64_t> current;
    std::copy_if(found->second.begin(), found->second.end(), std::back_inserter(current),
                 [generation](std::int64_t g) { return g == generation; });
    if (current.empty()) {
      noteRequestGenerations_.erase(found);
      return {NoteWindowLookup::Kind::refused, nullptr};
    }
    current.pop_back();
    // An empty entry is removed, so the next window for this note counts as one without a recorded
    // request.
    if (current.empty()) {
      noteRequestGenerations_.erase(found);
    } else {
      found->second = std::move(current);
    }
  }
  // Asked once more right before the state is made, since making it reads the note and uses up the
  // pending caret and heading.
  if (isLocked()) return {NoteWindowLookup::Kind::notNow, nullptr};
  return {NoteWindowLookup::Kind::ready, makeNoteWindowState(noteId)};
}

// Builds the state and connects it to the model, then applies the work waiting for this note. The
// callbacks hold the model and the window weakly, so the state keeps neither alive and its links
// do nothing once they are gone.
std::shared_ptr<NoteWindowState> AppModel::makeNoteWindowState(const std::string& noteId) {
  std::optional<int> caret;
  std::optional<int> heading;
  // Caret and heading are taken out of the maps, so they apply to one window only; a second window
  // for the same note starts without them.
  if (auto it = pendingCarets_.find(noteId); it != pendingCarets_.end()) {
    caret = it->second;
    pendingCarets_.erase(it);
  }
  if (auto it = pendingHeadings_.find(noteId); it != pendingHeadings_.end()) {
    heading = it->second;
    pendingHeadings_.erase(it);
  }
  auto state = std::make_shared<NoteWindowState>(*environment_, noteId, caret, heading,
                                                 makeEditor ? makeEditor(*environment_) : nullptr);
  const std::weak_ptr<AppModel*> weak = self_;
  state->links.attach(state->editor);
  const std::weak_ptr<NoteWindowState> weakWindow = state;
  state->links.shownNoteId = [weakWindow]() -> std::optional<std::string> {
    auto window = weakWindow.lock();
    return window ? std::optional(window->noteId()) : std::nullopt;
  };
  state->links.showNote = [weakWindow](const std::string& id, std::optional<std::int64_t>) {
    auto window = weakWindow.lock();
    if (!window || window->isClosed()) return false;
    window->showNote(id);
    // The window may stay on its old note, so the answer comes from what it shows afterwards.
    return window->noteId() == id;
  };
  makeNoteWindowInfoPanel(*state, weakWindow);
  state->links.openNoteInNewWindow = [weak](const std::string& id,
                                            std::optional<int> headingIndex) {
    if (auto self = weak.lock()) (*self)->openNoteWindow(id, headingIndex, std::nullopt);
  };
  AppEnvironment& environment = *environment_;
  environment.captureShownInWindow(noteId);
  // A capture window's close waits for its page; every other window finishes at once, as it
  // does once the model is gone.
  // The state calls it from its own close, while it lives.
  state->onClose = [weak, shown = state.get()](QtEditorBridgeController* editor,
                                               NoteWindowState::Finish finish) {
    auto self = weak.lock();
    if (!self) return finish();
    (*self)->captureWindowWillClose(shown->noteId(), editor, std::move(finish));
  };
  // Registering a window is also the moment to remove entries of windows that are gone or closed,
  // so the list does not grow with each window opened.
  std::erase_if(noteWindowRefs_, [](const WeakNoteWindow& ref) {
    auto live = ref.state.lock();
    return !live || live->isClosed();
  });
  noteWindowRefs_.push_back({state, ++windowSerial_});
  // Comes before the lookup below, so that under a lock no waiting open request is applied to the
  // new window.
  if (isLocked()) dropPendingWindowWork();
  if (auto it = pendingNoteOpens_.find(noteId); it != pendingNoteOpens_.end()) {
    // Copied, because erasing the entry destroys the request it holds.
    const OpenNoteRequest request = it->second;
    pendingNoteOpens_.erase(it);
    // The heading already came through the pending headings.
    if (request.floating) state->setFloating(true);
    state->applyEditorRequest({request.edit, request.selection, request.find});
    applyOpenRequest(request, state->editor.get());
  }
  state->beep = [weak] {
    if (auto self = weak.lock(); self && (*self)->beep) (*self)->beep();
  };
  state->links.selectTag = [weak](const std::string& tagPath) {
    auto self = weak.lock();
    return self ? (*self)->showTagInMainWindow(tagPath) : false;
  };
  return state;
}

// Makes a main window's state, registers it and hands it all the work that was waiting for a main
// window.
std::shared_ptr<MainWindowState> AppModel::makeMainWindowState() {
  auto state = std::make_shared<MainWindowState>(
      *environment_, defaults_, makeEditor ? makeEditor(*environment_) : nullptr, settings_.get());
  const std::weak_ptr<AppModel*> weak = self_;
  state->openNoteWindow = [weak](const std::string& id) {
    if (auto self = weak.lock()) (*self)->openNoteWindow(id);
  };
  state->links.openNoteInNewWindow = [weak](const std::string& id,
                                            std::optional<int> headingIndex) {
    if (auto self = weak.lock()) (*self)->openNoteWindow(id, headingIndex, std::nullopt);
  };
  state->onClose = [weak](MainWindowState& closed) {
    if (auto self = weak.lock()) (*self)->forgetMainWindow(closed);
  };
  state->startVoiceCapture = [weak] {
    if (auto self = weak.lock()) (*self)->makeVoiceNote();
  };
  // The window is held weakly, as the callback is stored in the state itself and a shared pointer
  // would keep it alive for good. An empty result means that the model or the window is gone.
  state->startNoteFromTemplate = [weak, window = std::weak_ptr<MainWindowState>(state)] {
    auto self = weak.lock();
    auto shown = window.lock();
    if (!self || !shown) return std::optional<TemplateOutcome>();
    return startNoteFromStartTemplate(**self, shown->model().workspace(), shown.get());
  };
  // Registered before the waiting actions run, so an action that asks the model for a main window
  // can already find this one.
  mainWindowRefs_.push_back({state, ++windowSerial_});
  // Dropping comes first, so under a lock the tag selection and actions below find nothing to run.
  if (isLocked()) dropPendingWindowWork();
  if (pendingTagSelection_) {
    // Cleared before it is used, so a tag that the sidebar does not have is not tried again with
    // the next window.
    const std::string tag = std::move(*pendingTagSelection_);
    pendingTagSelection_.reset();
    if (!state->selectTag(tag)) appLog().notice("tag link: no such tag in the sidebar");
  }
  std::vector<MainAction> actions;
  // The member is emptied before the actions run; one that queues further work then adds to a
  // fresh list and not to the one being walked.
  actions.swap(pendingMainActions_);
  for (MainAction& action : actions) action(*state);
  // Only the first main window of the process pulls from Bear, quietly.
  if (!madeMainWindow_ && pullsFromBearAtLaunch_) {
    const bool pullAtLaunch =
        settings_ ? settings_->snapshot().pullFromBearAtLaunch
                  : Settings(environment_->database()).snapshot().pullFromBearAtLaunch;
    if (pullAtLaunch) state->importer()->pullFromBear(/*quiet=*/true);
  }
  // Set even if nothing was pulled, so a second main window never starts the pull, whatever the
  // setting says by then.
  madeMainWindow_ = true;
  return state;
}

// Called when a main window closes, while its state may still be alive, so the entry is found by
// address; expired entries go along with it.
void AppModel::forgetMainWindow(const MainWindowState& state) {
  std::erase_if(mainWindowRefs_, [&state](const WeakMainWindow& ref) {
    auto live = ref.state.lock();
    return !live || live.get() == &state;
  });
}

std::vector<std::pair<MainWindowState*, int>> AppModel::liveMainWindowRefs() const {
  std::vector<std::pair<MainWindowState*, int>> live;
  for (const WeakMainWindow& ref : mainWindowRefs_) {
    if (auto state = ref.state.lock()) live.emplace_back(state.get(), ref.serial);
  }
  return live;
}

// The pointers own nothing and stay valid only as long as the windows do. Callers that keep one
// must check it against a new list, as QuickOpenCommands::live does.
std::vector<MainWindowState*> AppModel::liveMainWindows() const {
  std::vector<MainWindowState*> live;
  for (const auto& [state, serial] : liveMainWindowRefs()) live.push_back(state);
  return live;
}

std::vector<NoteWindowState*> AppModel::liveNoteWindows() const {
  std::vector<NoteWindowState*> live;
  for (const WeakNoteWindow& ref : noteWindowRefs_) {
    // A closed note window stays registered until the next one is made, so it has to be left out
    // here.
    if (auto state = ref.state.lock(); state && !state->isClosed()) live.push_back(state.get());
  }
  return live;
}

// The desktop gives no stacking order (and Wayland none at all): the window activated last is
// in front; among windows never activated, the one registered last.
MainWindowState* AppModel::frontMainWindow() const {
  MainWindowState* front = nullptr;
  std::int64_t frontStamp = 0;
  for (MainWindowState* state : liveMainWindows()) {
    QWidget* window = state->window();
    const std::int64_t stamp =
        window != nullptr ? activationStamp(window->windowHandle()) : std::int64_t{0};
    // Stamp 0 stands for never activated and cannot beat the starting value. Stamps 0, 5 and 3
    // give the second window; 0 and 0 give none, and the window registered last is returned below.
    if (stamp > frontStamp) {
      front = state;
      frontStamp = stamp;
    }
  }
  if (front != nullptr) return front;
  const auto live = liveMainWindows();
  return live.empty() ? nullptr : live.back();
}

// Runs the action now if there is a main window, otherwise keeps it for makeMainWindowState. True
// means run or queued; false means that the queue is full and the action is lost.
bool AppModel::withMainWindow(MainAction action) {
  if (MainWindowState* front = frontMainWindow()) {
    action(*front);
    return true;
  }
  if (pendingMainActions_.size() >= maxQueuedRequests) return false;
  // Only the first waiting action requests a window. Three actions queued in a row thus open one
  // window, which runs them all in order.
  const bool wasEmpty = pendingMainActions_.empty();
  pendingMainActions_.push_back(std::move(action));
  // Without an opener the work runs with the first main window, whenever it is made.
  if (wasEmpty && openWindowRequest_) requestWindow(WindowRequest::main());
  return true;
}

void AppModel::bringForward(MainWindowState& state) {
  QWidget* window = state.window();
  // The state has no widget to raise yet, so a window is requested instead.
  if (window == nullptr) {
    requestWindow(WindowRequest::main());
    return;
  }
  bringToFront(window);
  activate();
}

// Without a main window the tag waits for the next one and the answer is true, though it is not
// yet known whether the sidebar has the tag. A later tag replaces one still waiting.
bool AppModel::showTagInMainWindow(const std::string& tagPath) {
  MainWindowState* front = frontMainWindow();
  if (front == nullptr) {
    pendingTagSelection_ = tagPath;
    requestWindow(WindowRequest::main());
    return true;
  }
  // Selected before the window is raised, so an unknown tag does not bring a window forward for
  // nothing.
  if (!front->selectTag(tagPath)) return false;
  bringForward(*front);
  return true;
}

void AppModel::newNote() {
  if (isLocked()) return;
  MainWindowState* front = frontMainWindow();
  if (front == nullptr) {
    requestWindow(WindowRequest::main());
    return;
  }
  bringForward(*front);
  front->createNote();
}

void AppModel::newNoteInNewWindow(MainWindowState* front) {
  if (isLocked()) return;
  // When the start template has dealt with the command, no empty note is made as well.
  if (openStartTemplateNoteInNewWindow(*this, front)) return;
  // The front window's scope gives the note its tags once the sidebar lands; until then every
  // new note starts empty.
  std::string id;
  // If the store cannot create the note, there is nothing to show, so the error is logged and no
  // window opens.
  try {
    id = environment_->store().createNote("", environment_->clock().now()).id;
  } catch (const std::exception& error) {
    appLog().error(std::string("could not create a note for a new window: ") + error.what());
    return;
  }
  // Puts the caret at the start of the new note. It is stored before the call, as the window may
  // take it while openNoteWindow is still running.
  pendingCarets_[id] = 0;
  openNoteWindow(id);
}

}  // namespace kivo
