/*
 * Runs the host side of a note editor that lives in a web page. Messages go out through page_,
 * while script calls and answers come back over a web channel. One document load is under way at a
 * time: loadInFlight_ marks it, loadWaiting_ remembers that something newer is wanted, and
 * loadAnswered starts that from the session shown by then. Answers carry the delivery generation
 * they were sent in, so those for an earlier document are told apart. Callbacks hold weak
 * pointers, which is why an editor has to be built through make.
 */
#include "editorhost/qt_editor_bridge_controller.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QJsonDocument>
#include <QMenu>
#include <QThreadPool>
#include <QTime>
#include <QWebChannel>
#include <QWebEngineScript>
#include <array>
#include <cmath>

#include "foundation/app_identity.h"
#include "foundation/error.h"
#include "foundation/error_text.h"
#include "foundation/log.h"
#include "privacy/locked_note_access.h"
#include "store/note_editor_state.h"
#include "store/settings.h"
#include "vault/privacy_error_code.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

// The page's script looks the bridge up under this name, so both sides have to agree on it.
constexpr char kBridgeObject[] = "bridge";

// Decrypted attachments of locked notes, from the environment's memory of them.
class EnvironmentLockedAttachments final : public LockedAttachmentProviding {
 public:
  explicit EnvironmentLockedAttachments(LockedAttachmentMemory& memory) : memory_(memory) {}
  bool isNoteLocked(const std::string& noteId) const override {
    return memory_.isNoteLocked(noteId);
  }
  void attachmentData(const std::string& noteId, const std::string& fileName,
                      std::function<void(std::optional<std::string>)> done) override {
    memory_.attachmentData(noteId, fileName, std::move(done));
  }
  void thumbnailData(const std::string& noteId, const std::string& fileName, bool icon,
                     std::function<void(std::optional<std::string>)> done) override {
    memory_.thumbnail(noteId, fileName, icon, std::move(done));
  }

 private:
  // Not owned: the environment's memory has to outlive this adapter, which AssetSources keeps
  // alive through a shared pointer.
  LockedAttachmentMemory& memory_;
};

// One set of sources per environment, shared by its editors and gone with the last of them.
std::shared_ptr<const AssetSources> sourcesFor(AppEnvironment& environment,
                                               const fs::path& editorResources,
                                               std::shared_ptr<ThumbnailSource> thumbnails) {
  // A weak pointer, so this cache does not keep the sources alive once the last editor has dropped
  // its share.
  static std::weak_ptr<const AssetSources> current;
  static const AppEnvironment* owner = nullptr;
  static fs::path root;
  const fs::path wanted = AssetSources::canonicalRoot(editorResources);
  // Lock comes first: with no live set, the remembered owner address means nothing and is not
  // compared. Another environment or another resource folder gets a set of its own. When a set is
  // reused, the thumbnails passed in go unused and the first editor's stay in place.
  if (auto live = current.lock(); live && owner == &environment && root == wanted) return live;
  auto sources = std::make_shared<AssetSources>();
  sources->root = wanted;
  sources->attachments.emplace(environment.paths(), environment.database());
  sources->thumbnails = std::move(thumbnails);
  sources->lockedAttachments =
      std::make_shared<EnvironmentLockedAttachments>(environment.lockedAttachments());
  sources->tagIconResources = coreResourceBundle().folder;
  current = sources;
  owner = &environment;
  root = wanted;
  editorSchemeHandler()->setSources(sources);
  return sources;
}

// Converts by writing the value out as JSON text and parsing it again. Replies are expected to be
// null or an object; another kind, such as the array [1], comes out as an empty object.
QJsonValue toQJson(const nlohmann::json& value) {
  if (value.is_null()) return QJsonValue::Null;
  return QJsonDocument::fromJson(QByteArray::fromStdString(value.dump())).object();
}

}  // namespace

// A read-only load that names no note. sendPlaceholder uses it to make the page let go of the note
// it shows.
HostToEditorMessage QtEditorBridgeController::placeholderLoadNote() {
  HostToEditorMessage::LoadNote load;
  load.readOnly = true;
  return {load};
}

void QtEditorBridgeController::logSessionFailure(const std::shared_ptr<NoteSession>& session,
                                                 const std::string& what,
                                                 const std::exception& error) const {
  logNoteFailure(session->noteId(), what, error, environment_.isKeyed(*session));
}

// What a page is taken to hold before it has been sent settings. pushSettings sends just the
// differences from this, so a value here that disagrees with the page's own start value would
// leave the page wrong without a message going out.
const EditorSettings& defaultPageSettings() {
  static const EditorSettings settings = [] {
    EditorSettings s;
    s.hideMarkdown = true;
    s.autoSortTodos = false;
    s.showHeadingLevels = true;
    s.autocomplete = true;
    s.typewriterMode = false;
    s.typography = EditorTypography{};
    s.theme = std::map<std::string, std::string>{};
    s.appearance = EditorAppearance::light;
    s.reduceMotion = false;
    return s;
  }();
  return settings;
}

// Picks the nearest step: 1.3 is 0.05 from 1.25 and 0.2 from 1.5, so it gives 1.25. Values outside
// the range end at its edge, 3.0 at 2.0 and 0.1 at 0.8. The strict comparison keeps the lower step
// on a tie, so 1.625 gives 1.5.
double snapEditorZoom(double zoom) {
  static constexpr std::array<double, 8> steps{0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0};
  // Comparisons with NaN are false, so without this check it would come out as the first step,
  // 0.8.
  if (!std::isfinite(zoom)) return 1.0;
  double best = steps.front();
  for (double step : steps)
    if (std::abs(step - zoom) < std::abs(best - zoom)) best = step;
  return best;
}

// The second half of construction: weak_from_this works only once a shared pointer owns the
// object, so the hooks, observers and timers that need it are set up here and not in the
// constructor.
std::shared_ptr<QtEditorBridgeController> QtEditorBridgeController::make(
    AppEnvironment& environment, Options options) {
  auto controller = std::make_shared<QtEditorBridgeController>(Passkey{}, environment, options);
  controller->attachWebView(controller->webView());
  std::weak_ptr<QtEditorBridgeController> weak = controller;
  controller->attachments_.editor = weak;
  controller->attachments_.notes = &environment.store();
  controller->attachments_.lockedAttachments = &environment.lockedAttachments();
  controller->attachments_.vault = &environment.vault();
  controller->attachments_.main = &environment.main();
  controller->attachments_.clock = &environment.clock();
  controller->attachments_.stored = [weak](const std::string& noteId,
                                           const std::vector<std::string>& names) {
    auto self = weak.lock();
    // OCR is optional in the environment, so its absence is a normal case.
    if (self && self->environment_.ocr())
      self->environment_.ocr()->attachmentsInserted(noteId, names);
  };
  controller->blockMenus_.editor = weak;
  controller->blockMenus_.isTrashed = [weak](const std::string& noteId) {
    auto self = weak.lock();
    if (!self) return false;
    try {
      const auto note = self->environment_.store().note(noteId);
      return note && note->location == NoteLocation::trash;
    } catch (const std::exception&) {
      // A note whose state cannot be read counts as not trashed.
      return false;
    }
  };
  environment.registerEditor(controller);
  controller->observeSettings();
  // Loaded after the channel and the hooks are attached, so that a script running at page start
  // already finds the bridge.
  if (KivoNotesWebView* view = controller->webView()) view->load(editorPageURL());
  controller->scheduleChecksumTick();
  return controller;
}

// Takes options by reference and moves the callback, the thumbnails and the page out of it, so the
// caller's object is spent afterwards. Nothing here may call weak_from_this, directly or through a
// helper.
QtEditorBridgeController::QtEditorBridgeController(Passkey, AppEnvironment& environment,
                                                   Options& options)
    : environment_(environment),
      attachments_(AttachmentStore(environment.paths(), environment.database())),
      completions_(environment.database()),
      openExternally_(std::move(options.openExternally)),
      checksumInterval_(options.checksumInterval),
      clearTimeout_(options.clearTimeout),
      commitTimeout_(options.commitTimeout),
      readyTimeout_(options.readyTimeout) {
  // Two copies of the settings are kept from here on: pageSettings_ is what the page is believed
  // to hold, editorSettings_ what it should hold. pushSettings closes the gap.
  pageSettings_ = defaultPageSettings();
  Settings::Snapshot snapshot;
  try {
    snapshot = Settings(environment.database()).snapshot();
  } catch (const std::exception&) {
    // The defaults stand in for settings that cannot be read.
  }
  // The look and the zoom must be set before the view is made below, which is built from both.
  currentLook_ = environment.appearance().editorLook();
  editorSettings_.hideMarkdown = snapshot.hideMarkdown;
  editorSettings_.autoSortTodos = snapshot.autoSortTodos;
  editorSettings_.showHeadingLevels = snapshot.showHeadingLevels;
  editorSettings_.autocomplete = snapshot.autocomplete;
  editorSettings_.typewriterMode = snapshot.typewriterMode;
  editorSettings_.typography = currentLook_.typography;
  editorSettings_.theme = currentLook_.theme;
  editorSettings_.appearance = currentLook_.appearance;
  editorSettings_.reduceMotion = currentLook_.reduceMotion;
  zoom_ = snapEditorZoom(snapshot.editorZoom);

  const fs::path resources =
      options.editorResources.value_or(coreResourceBundle().folder / "Editor");
  // Held for as long as this editor lives: the scheme serves nothing once every editor went.
  assetSources_ = sourcesFor(environment, resources, std::move(options.thumbnails));
  KivoNotesWebView* view = makeEditorWebView(currentLook_, zoom_);
  ownView_ = view;
  // A page passed in replaces the real one. The dynamic_casts to QtEditorPage elsewhere then give
  // null, and the steps that depend on them are skipped.
  if (options.page) {
    page_ = std::move(options.page);
  } else {
    page_ = std::make_unique<QtEditorPage>(view);
  }
  statusObservation_.emplace(status_.observe([this] { emit menuStateChanged(); }));
}

// The order matters: timers, the settings observation and background work stop first, then waiters
// are let go and sessions released, and the channel, page and view go last.
QtEditorBridgeController::~QtEditorBridgeController() {
  checksumTask_.cancel();
  readyWatchdog_.cancel();
  settingsObservation_.reset();
  if (completionAnswer_) completionAnswer_->stop.request_stop();
  // A completion still computing posts nothing once it sees the stop; none may outlive us.
  completionPool_.clear();
  completionPool_.waitForDone();
  finishFreeze();
  // A close or quit waiting for this page goes on without it.
  endHandOverWaits();
  // The session is shared and can outlive this editor, so the listener has to be taken off it
  // here.
  if (listenerToken_ && session_) session_->removeListener(*listenerToken_);
  listenerToken_.reset();
  releaseRecoverySource();
  if (channel_) {
    for (QObject* object : channel_->registeredObjects()) channel_->deregisterObject(object);
  }
  // The page object was built on the view, so it goes before the view does.
  page_.reset();
  delete ownView_.data();
}

// Wires a view to this controller. The closures stored in the view hold weak pointers: a strong
// one would keep the controller alive from inside the view it owns.
void QtEditorBridgeController::attachWebView(KivoNotesWebView* view) {
  if (!view) return;
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  // The web view's own menu and keys: find works wherever a note is shown.
  view->editorHooks.menuState = [weak](bool editorFocused) {
    auto self = weak.lock();
    return self ? self->menuState(editorFocused, self->status_.showsNote())
                : EditorMenuState::disabled();
  };
  view->editorHooks.perform = [weak](const FormatMenuItem& item) {
    if (auto self = weak.lock()) self->performFormatItem(item);
  };
  view->editorHooks.remind = [weak]() -> std::function<void(ReminderKind)> {
    // An empty function tells the view that there is no reminder action. The returned function
    // checks again, because the editor or the handler may be gone by the time it is called.
    if (weak.expired() || !editorReminderHandler()) return {};
    return [weak](ReminderKind kind) {
      auto self = weak.lock();
      if (self && editorReminderHandler()) (*editorReminderHandler())(*self, kind);
    };
  };
  view->quickLook = &attachments_.quickLook();
  // A starting value; updateKeys works it out again whenever the load state changes.
  view->takesKeys = pageTakesKeys_ && paneLoaded();
  if (auto* page = qobject_cast<EditorWebPage*>(view->page())) {
    page->openExternally = [weak](const QUrl& url) {
      if (auto self = weak.lock(); self && self->openExternally_) self->openExternally_(url);
    };
  }
  // The closure below is stored in the controller, not in the view, so the view can be destroyed
  // before it. The guarded pointer turns null then.
  QPointer<KivoNotesWebView> weakView = view;
  blockMenus_.popUp = [weak, weakView](QMenu* menu, const CaretRect& rect) {
    auto self = weak.lock();
    // The callback takes ownership of the menu, so it must delete a menu it cannot show.
    if (!self || !weakView) return delete menu;
    popUpBlockMenu(menu, weakView.data(), weakView->zoomFactor(), rect);
  };
  blockMenus_.beep = [] { QApplication::beep(); };
  headingsRotor_ = std::make_unique<EditorHeadingsRotor>(
      [weak] {
        auto self = weak.lock();
        return self ? self->headingsCache_.entries(self->session_)
                    : std::vector<HeadingsCache::Entry>{};
      },
      [weak](int index) {
        if (auto self = weak.lock(); self && self->session_) self->scrollToHeading(index);
      },
      view);
  attachments_.popUp = [](QMenu* menu) {
    // popup returns at once, so nobody here is left to delete the menu; it deletes itself when
    // closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(QCursor::pos());
  };

  // Qt parents own both objects: the channel goes with the page, and the bridge with the channel.
  auto* channel = new QWebChannel(view->page());
  auto* bridge = new BridgeChannelObject(channel);
  bridge->target = [weak]() -> std::optional<BridgeChannelObject::Handler> {
    // Checked twice, here and inside the handler, since the controller can go away between
    // fetching the handler and running it.
    if (weak.expired()) return std::nullopt;
    return BridgeChannelObject::Handler([weak](const QString& body) {
      auto self = weak.lock();
      if (!self)
        return std::pair<QJsonValue, QString>(QJsonValue::Null,
                                              QStringLiteral("editor host is gone"));
      if (auto* page = dynamic_cast<QtEditorPage*>(self->page_.get())) page->heardFromPage();
      auto [reply, error] = self->handleScriptMessage(body.toStdString());
      // A missing error travels as an empty string, so the page has to read an empty string as
      // success.
      return std::pair<QJsonValue, QString>(toQJson(reply),
                                            error ? QString::fromStdString(*error) : QString());
    });
  };
  bridge->onReport = [weak](const QString& requestId, bool ok, const QString& error) {
    auto self = weak.lock();
    if (!self) return;
    // The request id leads the page's report back to the send that is waiting for it.
    if (auto* page = dynamic_cast<QtEditorPage*>(self->page_.get()))
      page->report(requestId, ok, error);
  };
  channel->registerObject(QString::fromLatin1(kBridgeObject), bridge);
  // The main world is where the page's own scripts run; in an isolated world they would not see
  // the channel.
  view->page()->setWebChannel(channel, QWebEngineScript::MainWorld);
  channel_ = channel;

  // Passing this as the context ends the connection together with the controller.
  connect(view->page(), &QWebEnginePage::renderProcessTerminated, this,
          [weak](QWebEnginePage::RenderProcessTerminationStatus, int) {
            if (auto self = weak.lock()) self->webContentProcessDidTerminate();
          });
}

// ---- sending

void QtEditorBridgeController::send(const HostToEditorMessage& message, const char* what) {
  // Fire and forget: a failure is logged and nothing is retried. The name is copied because the
  // answer can arrive after this call has returned.
  const std::string name = what;
  page_->send(message, [name](std::optional<std::string> error) {
    if (error) Log::of("editor").error(name + " failed: " + *error);
  });
}

void QtEditorBridgeController::countDelivery(const std::string& noteId, DeliveryKind kind) {
  // A note not yet in the map starts with both counts at zero. deliveryAnswered takes the counts
  // down again and drops the entry once both are zero.
  PendingDeliveries& entry = pendingDeliveries_[noteId];
  (kind == DeliveryKind::load ? entry.loads : entry.externalChanges) += 1;
}

// Settles one load or external change. Counts and the page's note change only when the answer
// belongs to the current generation. With one load and two changes pending, a change's answer
// leaves one of each, and the entry stays until both reach zero.
void QtEditorBridgeController::deliveryAnswered(const std::string& noteId, DeliveryKind kind,
                                                std::int64_t generation,
                                                const std::optional<std::string>& error) {
  if (kind == DeliveryKind::load && generation == deliveryGeneration_ && !error)
    pageNoteId_ = noteId;
  if (generation == deliveryGeneration_) {
    // The entry can be missing although an answer was due: detachSession erases it when the note
    // is closed, and late answers still arrive.
    if (auto it = pendingDeliveries_.find(noteId); it != pendingDeliveries_.end()) {
      int& count = kind == DeliveryKind::load ? it->second.loads : it->second.externalChanges;
      if (count > 0) --count;
      if (it->second.loads == 0 && it->second.externalChanges == 0) pendingDeliveries_.erase(it);
    }
  }
  if (error) {
    // No answer differs from a refusal. A page that refused a change is still talking and gets the
    // note loaded again; a silent one is left to pageMissedAnAnswer.
    const bool unanswered = generation == deliveryGeneration_ && *error == kPageDidNotAnswer;
    if (kind == DeliveryKind::load) {
      Log::of("editor").error("loadNote failed: " + *error);
    } else {
      Log::of("editor").error("applyExternalChange failed: " + *error);
      if (isShown(noteId) && !unanswered) reloadNote("applyExternalChange failed");
    }
    // Whatever the page does with the message later, the host can no longer know what it shows.
    if (unanswered) pageMissedAnAnswer();
    if (kind == DeliveryKind::load) loadAnswered(generation);
    return;
  }
  if (generation == deliveryGeneration_ && kind == DeliveryKind::load) {
    // A load that succeeded proves the page alive: the restart count starts over, the keys are
    // given back, and the note shown before no longer needs its recovery source.
    unansweredRestarts_ = 0;
    setPageTakesKeys(true);
    releaseRecoverySource();
    // The check waits until nothing is pending for the note, because a change still on its way
    // would make the page's text differ from the host's. Until then checkAfterLoad_ stays set for
    // a later load.
    if (checkAfterLoad_ == noteId && !pendingDeliveries_.count(noteId)) {
      checkAfterLoad_.reset();
      changedSinceChecksum_ = true;
      checksumTick();
    }
  }
  if (kind == DeliveryKind::load) loadAnswered(generation);
}

// Frees the one load slot and starts what was waiting. If A is loading while B and then C are
// shown, one flag records the wait, and session_ is C by the time A is answered, so B is skipped.
void QtEditorBridgeController::loadAnswered(std::int64_t generation) {
  if (generation != deliveryGeneration_) return;
  // Has to come before the restart below, which would otherwise find the slot taken and go back to
  // waiting.
  loadInFlight_.reset();
  if (std::exchange(loadWaiting_, false)) {
    if (session_) {
      loadNoteIntoPage();
    } else {
      sendPlaceholder();
    }
  }
  updateKeys();
  notePageBehind();
  if (std::exchange(focusWhenLoaded_, false)) {
    if (paneLoaded()) {
      focusEditor();
    } else {
      // The document just loaded was not the one wanted, so the focus request is put back for the
      // next answer.
      focusWhenLoaded_ = true;
    }
  }
  // With no load running and no session, the page has let go of its last note, which is what a
  // close waits for.
  if (!loadInFlight_ && !session_)
    endHandOverWaits();
}

void QtEditorBridgeController::endHandOverWaits() {
  // The list is emptied before the calls, so a waiter that registers another one does not change
  // the vector being walked, and a waiter is not called twice.
  for (auto& waiter : std::exchange(handOverWaiters_, {})) waiter();
}

void QtEditorBridgeController::countDeliveriesAfresh() {
  pendingDeliveries_.clear();
  // Marks earlier sends as stale. If the count goes from 4 to 5, a late answer carrying 4 no
  // longer touches the counts or the load slot.
  ++deliveryGeneration_;
  loadInFlight_.reset();
  loadWaiting_ = false;
  // Whatever the old document held is gone with it: nobody waits for it any more.
  endHandOverWaits();
}

// Makes the page release its note. It uses the same slot as a real load, so a note shown in the
// meantime waits for the placeholder's answer.
void QtEditorBridgeController::sendPlaceholder() {
  if (!isEditorReady_) return;
  if (loadInFlight_) {
    loadWaiting_ = true;
    return;
  }
  // Cleared on sending, not on the answer: paneLoaded has to be false while the page is giving the
  // note up.
  pageNoteId_.reset();
  loadInFlight_ = "";
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  const std::int64_t generation = deliveryGeneration_;
  page_->send(placeholderLoadNote(), [weak, generation](std::optional<std::string> error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) Log::of("editor").error("placeholder loadNote failed: " + *error);
    // The page handed over what it held of the note it released: the note keeps it.
    if (!error && generation == self->deliveryGeneration_) {
      if (const auto source = self->recoverySourceSession_) {
        try {
          source->flush();
        } catch (const std::exception& failure) {
          self->logSessionFailure(source, "flush failed", failure);
        }
      }
      // Released even when the flush failed. After a failed placeholder it is kept, since the page
      // may still hold text of that note.
      self->releaseRecoverySource();
    }
    self->loadAnswered(generation);
  });
}

// True when the page shows the session's note and no other document is on its way. A reload of the
// same note still counts as loaded; a waiting load does not.
bool QtEditorBridgeController::paneLoaded() const {
  if (!isEditorReady_ || !session_ || loadWaiting_) return false;
  const std::string& shown = session_->noteId();
  return pageNoteId_ == shown && (!loadInFlight_ || *loadInFlight_ == shown);
}

void QtEditorBridgeController::updateKeys() {
  // Call this after changing the session, the page's note or the load flags; the view keeps the
  // last value it was given.
  if (KivoNotesWebView* view = webView()) view->takesKeys = pageTakesKeys_ && paneLoaded();
}

// Closes the note and calls done once the page has given up its text. With no ready page, or with
// neither a note nor a load, there is nothing to wait for and done runs at once. With a load but
// no session, closeNote returns early and that load's answer ends the wait.
void QtEditorBridgeController::handOverBeforeClose(std::function<void()> done) {
  if (!isEditorReady_ || (!session_ && !loadInFlight_)) return done();
  handOverWaiters_.push_back(std::move(done));
  status_.setSavesBeforeClose(true);
  // Held open until the page has handed its text over.
  keepRecoverySource(session_);
  closeNote();
  // With nothing in flight or waiting, no answer is left to release the waiters, so they are
  // released here.
  if (!loadInFlight_ && !loadWaiting_)
    endHandOverWaits();
}

Timer QtEditorBridgeController::schedule(std::chrono::milliseconds delay,
                                         std::function<void()> task) {
  return environment_.clock().schedule(delay, environment_.main(), std::move(task));
}

// ---- look and settings

void QtEditorBridgeController::pushSettings() {
  if (!isEditorReady_) return;  // the next ready pushes them
  const EditorSettings& wanted = editorSettings_;
  const EditorSettings& held = pageSettings_;
  // Starts with its fields unset, and a field left unset means unchanged. If hideMarkdown is the
  // one difference, the message carries just that field.
  EditorSettings message;
  const auto flag = [](auto& out, const auto& want, const auto& have) {
    if (want != have) out = want;
  };
  flag(message.hideMarkdown, wanted.hideMarkdown, held.hideMarkdown);
  flag(message.autoSortTodos, wanted.autoSortTodos, held.autoSortTodos);
  flag(message.showHeadingLevels, wanted.showHeadingLevels, held.showHeadingLevels);
  flag(message.autocomplete, wanted.autocomplete, held.autocomplete);
  flag(message.typewriterMode, wanted.typewriterMode, held.typewriterMode);
  if (wanted.typography != held.typography) {
    // Typography that was taken away is sent as the default set, because leaving the field out
    // would tell the page to keep the old one.
    const EditorTypography typography = wanted.typography.value_or(EditorTypography{});
    // The names end up in a style sheet: only their field and length are logged.
    for (const auto& [field, length] : typography.rejectedFonts())
      Log::of("editor").error("font dropped: " + field + " is not a valid family name (" +
                              std::to_string(length) + " UTF-16 units)");
    message.typography = typography.sanitized();
  }
  // A removed theme goes out as an empty map for the same reason.
  if (wanted.theme != held.theme)
    message.theme = wanted.theme.value_or(std::map<std::string, std::string>{});
  // Compared by effect: an unset appearance equals light and unset reduceMotion equals false, so
  // going from unset to the default sends nothing.
  const auto appearance = [](const EditorSettings& s) {
    return s.appearance.value_or(EditorAppearance::light);
  };
  if (appearance(wanted) != appearance(held)) message.appearance = appearance(wanted);
  if (wanted.reduceMotion.value_or(false) != held.reduceMotion.value_or(false))
    message.reduceMotion = wanted.reduceMotion.value_or(false);
  if (message == EditorSettings{}) return;
  // Known to the page from now on: a failed send is not repeated until something changes.
  pageSettings_ = editorSettings_;
  send({HostToEditorMessage::SetSettings{std::move(message)}}, "setSettings");
}

void QtEditorBridgeController::sendTagIcons() {
  if (!isEditorReady_) return;  // ready sends the table
  std::map<std::string, std::string> icons;
  try {
    icons = completions_.tagIconTable();
  } catch (const std::exception& error) {
    Log::of("editor").error(std::string("tag icons unreadable: ") + error.what());
    return;
  }
  // Holds the table last sent, so a refresh that changes nothing costs no message. A table that
  // cannot be read leaves the page with the earlier one.
  if (icons == editorTagIcons_) return;
  editorTagIcons_ = icons;
  send({HostToEditorMessage::TagIcons{std::move(icons)}}, "tagIcons");
}

void QtEditorBridgeController::runSettleScript() {
  KivoNotesWebView* view = webView();
  if (!view) return;
  // The script's own failure comes back as an exception text; a finished run gives true.
  const QString script =
      QStringLiteral("(function(){try{%1\nreturn '';}catch(e){return String(e);}})()")
          .arg(QString::fromStdString(settleScript(currentLook_)));
  // The callback captures nothing, so it may run after the controller is gone.
  view->page()->runJavaScript(script, QWebEngineScript::MainWorld, [](const QVariant& result) {
    const QString error = result.toString();
    if (!error.isEmpty()) Log::of("editor").error("settleChrome failed: " + error.toStdString());
  });
}

void QtEditorBridgeController::applyLook(const EditorLook& look) {
  if (KivoNotesWebView* view = webView()) {
    view->page()->setBackgroundColor(underPageColor(look));
    // currentLook_ must be set before runSettleScript below, which builds its script from it.
    currentLook_ = look;
    installBootScript(bootScript(look), view);
  } else {
    currentLook_ = look;
  }
  EditorSettings next = editorSettings_;
  next.typography = look.typography;
  next.theme = look.theme;
  next.appearance = look.appearance;
  next.reduceMotion = look.reduceMotion;
  // A look that leaves these four fields as they were sends no settings, though the settle script
  // still runs on a ready page.
  if (next != editorSettings_) {
    editorSettings_ = std::move(next);
    pushSettings();
  }
  if (isEditorReady_) runSettleScript();
}

void QtEditorBridgeController::observeSettings() {
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  try {
    settingsObservation_ =
        Settings(environment_.database())
            .observe(
                environment_.main(),
                [weak](const Settings::Snapshot& snapshot) {
                  if (auto self = weak.lock()) self->settingsChanged(snapshot);
                },
                [](std::exception_ptr error) {
                  Log::of("editor").error("settings observation failed: " + errorText(error));
                });
  } catch (const std::exception& error) {
    // The editor goes on without live updates, using the settings read at construction.
    Log::of("editor").error(std::string("settings observation failed: ") + error.what());
  }
}

void QtEditorBridgeController::settingsChanged(const Settings::Snapshot& snapshot) {
  // Starts from a copy, so the typography, theme, appearance and motion set by applyLook are kept;
  // a settings snapshot carries just the flags and the zoom.
  EditorSettings next = editorSettings_;
  next.hideMarkdown = snapshot.hideMarkdown;
  next.autoSortTodos = snapshot.autoSortTodos;
  next.showHeadingLevels = snapshot.showHeadingLevels;
  next.autocomplete = snapshot.autocomplete;
  next.typewriterMode = snapshot.typewriterMode;
  if (next != editorSettings_) {
    editorSettings_ = std::move(next);
    pushSettings();
  }
  setZoom(snapEditorZoom(snapshot.editorZoom));
  ++settingsSnapshotsSeen_;
}

void QtEditorBridgeController::setZoom(double zoom) {
  KivoNotesWebView* view = webView();
  // Compared with the view's actual factor when there is one, since that can differ from the
  // remembered zoom_.
  const double current = view ? view->page()->zoomFactor() : zoom_;
  zoom_ = zoom;
  if (current == zoom) return;
  ++zoomChanges_;
  if (view) view->page()->setZoomFactor(zoom);
}

// ---- commands to the page

void QtEditorBridgeController::focusEditor() {
  // The widget takes the keyboard even before the page is ready; the message that moves focus
  // inside the page follows later.
  if (KivoNotesWebView* view = webView(); view && view->window()) view->setFocus();
  if (!isEditorReady_) {
    focusWhenReady_ = true;
    return;
  }
  // Asked again once the page shows the note: the documents it goes through before lose it.
  focusWhenLoaded_ = session_ && !paneLoaded();
  send({HostToEditorMessage::Focus{}}, "focus");
}

void QtEditorBridgeController::resignEditorFocus() {
  // Drops a request still waiting for the page, which would otherwise take the focus back once the
  // page is ready.
  focusWhenReady_ = false;
  KivoNotesWebView* view = webView();
  if (!view) return;
  QWidget* focused = QApplication::focusWidget();
  // The focused widget may be a child inside the web view, so comparing with the view alone would
  // miss it.
  if (focused && (focused == view || view->isAncestorOf(focused))) focused->clearFocus();
}

void QtEditorBridgeController::highlightSearch() {
  if (!isEditorReady_) return;  // kept for the page
  if (!pendingFind_) return;
  // Taken out before the check: a search for a note no longer shown is dropped and does not turn
  // up on a later load.
  PendingFind find = *std::exchange(pendingFind_, std::nullopt);
  if (!isShown(find.noteId)) return;
  send({HostToEditorMessage::SearchHighlight{find.noteId, find.query, std::move(find.terms)}},
       "searchHighlight");
}

void QtEditorBridgeController::highlightSearch(const std::string& noteId, const std::string& query,
                                               std::vector<std::string> terms) {
  // Stored first, then tried at once. With a page that is not ready it stays stored, and a newer
  // search replaces it.
  pendingFind_ = PendingFind{noteId, query, std::move(terms)};
  highlightSearch();
}

void QtEditorBridgeController::scrollToHeading(std::int64_t index) {
  if (!session_) return;
  if (!isEditorReady_) {
    // Kept together with the note's id, so that the index is not applied to another note shown in
    // the meantime.
    pendingHeadingScroll_ = std::pair(session_->noteId(), index);
    return;
  }
  send({HostToEditorMessage::ScrollToHeading{session_->noteId(), index}}, "scrollToHeading");
}

void QtEditorBridgeController::selectRange(std::int64_t anchor, std::int64_t head) {
  if (!session_) return;
  if (!isEditorReady_) {
    pendingSelectRange_ = PendingSelectRange{session_->noteId(), anchor, head};
    return;
  }
  send({HostToEditorMessage::SelectRange{session_->noteId(), anchor, head}}, "selectRange");
}

void QtEditorBridgeController::flushPendingHeadingScroll() {
  if (!pendingHeadingScroll_) return;
  // Emptied before the call, since scrollToHeading stores the request again if the page is not
  // ready.
  auto [noteId, index] = *std::exchange(pendingHeadingScroll_, std::nullopt);
  if (isShown(noteId)) scrollToHeading(index);
}

void QtEditorBridgeController::flushPendingSelectRange() {
  if (!pendingSelectRange_) return;
  auto range = *std::exchange(pendingSelectRange_, std::nullopt);
  if (isShown(range.noteId)) selectRange(range.anchor, range.head);
}

// Lists the commands that leave the note's text alone. The default is false, so a new command
// stays blocked in read-only notes until it is added here.
bool QtEditorBridgeController::isAllowedWhileReadOnly(EditorCommandName name) noexcept {
  using C = EditorCommandName;
  switch (name) {
    case C::toggleFold:
    case C::findNext:
    case C::findPrevious:
    case C::find:
    case C::findAndReplace:
    case C::openLink:
    case C::copyTable:
    case C::foldAll:
    case C::unfoldAll:
      return true;
    default:
      return false;
  }
}

void QtEditorBridgeController::runCommand(EditorCommandName name,
                                          std::optional<CommandArguments> args) {
  // Commands are dropped rather than queued when there is no page or note: run later, they would
  // meet a different selection or text.
  if (!isEditorReady_ || !session_) return;
  if (!status_.isEditable() && !isAllowedWhileReadOnly(name)) return;
  const std::string what = "applyCommand " + std::string(wireName(name));
  page_->send({HostToEditorMessage::ApplyCommand{name, std::move(args)}},
              [what](std::optional<std::string> error) {
                if (error) Log::of("editor").error(what + " failed: " + *error);
              });
}

EditorMenuState QtEditorBridgeController::menuState(bool editorFocused, bool canFind) const {
  // Editing needs both focus and an editable note, while canFind is decided by the caller and does
  // not depend on focus here. Without a reported format state the empty one is used.
  return {editorFocused && status_.isEditable(),
          status_.formatState().value_or(FormatState::empty()), canFind,
          editorFocused && status_.showsNote(), EditorFeatures::all()};
}

void QtEditorBridgeController::performFormatItem(const FormatMenuItem& item) {
  // Inserting a file is host work, so it does not go through runCommand and has to check for
  // readiness and editability itself.
  if (item.command == EditorCommandName::insertFile) {
    if (!isEditorReady_ || !status_.isEditable()) return;
    if (onInsertFile)
      onInsertFile();
    else
      attachments_.insertFile();
    return;
  }
  runCommand(item.command, item.args);
}

void QtEditorBridgeController::pasteCode(const QClipboard* pasteboard) {
  if (!pasteboard) return;
  const QString text = pasteboard->text();
  if (text.isEmpty()) return;
  // Going through runCommand applies its checks, so nothing is pasted into a read-only note.
  runCommand(EditorCommandName::pasteCode,
             CommandArguments{{"text", CommandArgument::ofString(text.toStdString())}});
}

void QtEditorBridgeController::deliverExternalChange(const std::string& noteId,
                                                     std::int64_t revision,
                                                     const ChangeSet& changes) {
  if (!isEditorReady_) return;  // the next ready loads the note with the change
  changedSinceChecksum_ = true;
  // Counted before sending, so that an answer arriving during the send finds its entry.
  countDelivery(noteId, DeliveryKind::externalChange);
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  const std::int64_t generation = deliveryGeneration_;
  page_->send({HostToEditorMessage::ApplyExternalChange{noteId, revision, changes}},
              [weak, noteId, generation](std::optional<std::string> error) {
                if (auto self = weak.lock())
                  self->deliveryAnswered(noteId, DeliveryKind::externalChange, generation, error);
              });
}

// ---- showing and closing notes

void QtEditorBridgeController::noteKeysTaken() {
  // Records the moment twice: as readable wall-clock text, and as steady time that clock changes
  // do not disturb.
  lastTakenAt_ = QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).toStdString();
  lastTaken_ = std::chrono::steady_clock::now();
}

void QtEditorBridgeController::keepRecoverySource(const std::shared_ptr<NoteSession>& session) {
  // A locked note's text is not kept beyond its editor.
  if (recoverySourceSession_ || !session || environment_.isKeyed(*session)) return;
  recoverySourceSession_ = session;
  // The listener does nothing; being registered is what holds the session open.
  recoveryHold_ = session->addTextListener([](const std::string&, const ChangeSet&) {});
}

void QtEditorBridgeController::releaseRecoverySource() {
  // Both members are cleared before the session is called. There may be a source without a hold,
  // because detachSession sets one that way, and then there is no listener to remove.
  std::shared_ptr<NoteSession> source = std::exchange(recoverySourceSession_, nullptr);
  if (auto hold = std::exchange(recoveryHold_, std::nullopt); source && hold)
    source->removeListener(*hold);
}

// Takes the listener off and saves, but leaves session_ set; the caller replaces or detaches it. A
// failed flush is logged and does not stop the switch.
void QtEditorBridgeController::releaseShownSession() {
  if (!session_) return;
  if (listenerToken_) session_->removeListener(*listenerToken_);
  listenerToken_.reset();
  try {
    session_->flush();
  } catch (const std::exception& error) {
    logSessionFailure(session_, "flush failed", error);
  }
}

// Shows a note, or its locked state if it needs unlocking first. The caret is remembered even when
// the note is already shown, but in that case it is used at the next load and the page is not
// moved now.
void QtEditorBridgeController::showNote(const std::string& noteId,
                                        std::optional<std::int64_t> caret) {
  if (caret) lastSelection_[noteId] = SelectionRange{*caret, *caret};
  if (isShown(noteId)) return;
  if (environment_.noteNeedsUnlock(noteId)) return showLockedNote(noteId);
  // Opening may throw, so it comes before anything is changed: on failure the note shown so far
  // stays as it is.
  std::shared_ptr<NoteSession> opened = environment_.openSession(noteId);
  status_.setLockedNoteId(std::nullopt);
  status_.setSavesBeforeClose(false);
  if (session_) {
    // Before the release, so the old session gets its holding listener before it loses the
    // editor's own.
    keepRecoverySource(session_);
    releaseShownSession();
  }
  session_ = opened;
  status_.setFormatState(std::nullopt);
  const auto selection = lastSelection_.find(noteId);
  status_.setSelection(selection == lastSelection_.end() ? std::nullopt
                                                         : std::optional(selection->second));
  reloadsWithoutAck_ = 0;
  noteKeysTaken();
  // Undoes half of the call above: the readable time stays, while the time point starts over for
  // the new note.
  lastTaken_ = {};
  noteShownAt_ = std::chrono::steady_clock::now();
  // Requests kept for the page belonged to the note shown before.
  pendingHeadingScroll_.reset();
  pendingSelectRange_.reset();
  updateKeys();
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  std::weak_ptr<NoteSession> weakSession = opened;
  listenerToken_ =
      opened->addTextListener([weak, weakSession](const std::string&, const ChangeSet& changes) {
        auto self = weak.lock();
        auto session = weakSession.lock();
        // Ignores a call from a session that has since been replaced, whose change must not reach
        // the page as one to the new note.
        if (!self || !session || self->session_ != session) return;
        self->deliverExternalChange(session->noteId(), session->revision(), changes);
      });
  // An open marked as unrecorded uses up its mark here and is left out of the record.
  if (!environment_.consumeUnrecordedOpen(noteId)) environment_.recordNoteOpened(noteId);
  loadNoteIntoPage();
  // A page that takes the switch at once is never covered; one still busy with what came before
  // is, until it has handed that over and shows the note.
  slowSwitch_ = false;
  switchCover_ = schedule(std::chrono::milliseconds(250), [weak] {
    if (auto self = weak.lock()) {
      self->slowSwitch_ = true;
      self->notePageBehind();
    }
  });
  notePageBehind();
}

// Decides which of two covers to show while the page lags behind the session. A page that is not
// ready or has lost its keys gives showsOtherNote; a working page that is merely slow gives
// handsOver. The two exclude each other, and both end when the page reports the right note.
void QtEditorBridgeController::notePageBehind() {
  // A page that shows no note yet does not count by itself; it takes a different note, a waiting
  // load, or a load of something else in flight.
  const bool other =
      session_ && ((pageNoteId_ && *pageNoteId_ != session_->noteId()) || loadWaiting_ ||
                   (loadInFlight_ && *loadInFlight_ != session_->noteId()));
  const bool behind = other && (!isEditorReady_ || !pageTakesKeys_);
  // The view is covered meanwhile; the keyboard goes back to it once the note is loaded.
  if (behind && !status_.showsOtherNote())
    if (KivoNotesWebView* view = webView(); view && view->hasFocus()) focusWhenReady_ = true;
  status_.setShowsOtherNote(behind);
  if (!other) slowSwitch_ = false;
  status_.setHandsOver(other && !behind && slowSwitch_);
}

void QtEditorBridgeController::showLockedNote(const std::string& noteId) {
  if (session_) {
    // The copy keeps the session alive, because detachSession takes a reference and resets
    // session_ while still using it.
    auto shown = session_;
    releaseShownSession();
    detachSession(shown, false);
  }
  // Set after the detach, and the note released above is not the locked one, which is why it is
  // detached with false.
  status_.setLockedNoteId(noteId);
  pendingHeadingScroll_.reset();
  pendingSelectRange_.reset();
}

// Sends the session's current text to the page. If another load is in flight it just notes the
// wait, and loadAnswered calls it again, reading the session afresh then.
void QtEditorBridgeController::loadNoteIntoPage() {
  ++discardDocumentGeneration_;
  if (!isEditorReady_ || !session_) return;
  finishFreeze();
  if (loadInFlight_) {
    loadWaiting_ = true;
    updateKeys();
    return;
  }
  const std::string noteId = session_->noteId();
  bool readOnly = false;
  try {
    if (const auto note = environment_.store().note(noteId)) {
      // Three cases make a note read-only: its own flag, a lock without vault access, and a place
      // outside the notes, such as the trash.
      readOnly = note->isReadOnly || (note->isLocked && !environment_.vault().access()) ||
                 note->location != NoteLocation::notes;
    }
  } catch (const std::exception& error) {
    Log::of("editor").error("could not read note " + noteId + ": " + error.what());
  }
  status_.setEditable(!readOnly);
  status_.setShowsNote(true);
  if (readOnly) {
    readOnlyLoaded_.insert(noteId);
  } else {
    readOnlyLoaded_.erase(noteId);
  }
  // Folds are a convenience: if they cannot be read, the note still loads, just unfolded.
  std::vector<FoldEntry> folds;
  try {
    folds = NoteEditorStates::foldState(environment_.store(), noteId);
  } catch (const std::exception& error) {
    Log::of("editor").error("could not read folds of " + noteId + ": " + error.what());
  }
  HostToEditorMessage::LoadNote load;
  load.noteId = noteId;
  load.text = session_->text();
  load.revision = session_->revision();
  load.readOnly = readOnly;
  if (auto it = lastSelection_.find(noteId); it != lastSelection_.end())
    load.selection = it->second;
  if (!folds.empty()) load.foldState = std::move(folds);
  countDelivery(noteId, DeliveryKind::load);
  // The slot and the count are set before the send, so an answer that comes straight away finds
  // both.
  loadInFlight_ = noteId;
  updateKeys();
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  const std::int64_t generation = deliveryGeneration_;
  page_->send({std::move(load)}, [weak, noteId, generation](std::optional<std::string> error) {
    if (auto self = weak.lock())
      self->deliveryAnswered(noteId, DeliveryKind::load, generation, error);
  });
  // After the load, so that the highlight meets the new text and not the document before it.
  highlightSearch();
}

void QtEditorBridgeController::closeNote() {
  // Done even without a session, since a locked note is shown without one.
  status_.setLockedNoteId(std::nullopt);
  resignEditorFocus();
  if (!session_) return;
  auto shown = session_;
  releaseShownSession();
  detachSession(shown, false);
}

// Ends the editor's link to a session already released. Pass locked when the text has to leave the
// page: then no recovery source is kept and the page is cleared in place of the usual placeholder.
void QtEditorBridgeController::detachSession(const std::shared_ptr<NoteSession>& session,
                                             bool locked) {
  ++discardDocumentGeneration_;
  if (locked) {
    releaseRecoverySource();
  } else if (!recoverySourceSession_ && session && !environment_.isKeyed(*session)) {
    // Not held open: the page hands over what it still has of a note it releases.
    recoverySourceSession_ = session;
  }
  finishFreeze();
  // Must be empty before the placeholder is sent: if that has to wait, loadAnswered looks at
  // session_ to choose between a note and the placeholder.
  session_.reset();
  status_.setEditable(false);
  status_.setShowsNote(false);
  status_.setFormatState(std::nullopt);
  status_.setSelection(std::nullopt);
  headingsCache_.reset();
  // Answers still due for this note find no entry later, which deliveryAnswered allows for.
  if (session) pendingDeliveries_.erase(session->noteId());
  // Without a session nothing counts as another note, so this takes both covers away.
  notePageBehind();
  updateKeys();
  // A locked note's text must leave the page: the clear is confirmed or the page is reset.
  if (locked) return clearLockedNote();
  sendPlaceholder();
}

void QtEditorBridgeController::reopenNote(const std::string& noteId) {
  std::optional<Note> note;
  try {
    note = environment_.store().note(noteId);
  } catch (const std::exception&) {
    note.reset();
  }
  // A note that is gone or cannot be read also loses its remembered selection.
  if (!note) {
    lastSelection_.erase(noteId);
    return;
  }
  // Without vault access only the locked state is set; openLockedNoteAfterUnlock picks the id up
  // from there.
  if (note->isLocked && !environment_.vault().access()) {
    status_.setLockedNoteId(noteId);
    return;
  }
  try {
    showNote(noteId);
  } catch (const std::exception& error) {
    // Logs a code instead of the error's own text.
    Log::of("editor").error("could not reopen note " + noteId + ": " + privacyErrorCode(error));
  }
}

void QtEditorBridgeController::openLockedNoteAfterUnlock() {
  if (!status_.lockedNoteId()) return;
  // Copied out before the next line clears the status it came from.
  const std::string noteId = *status_.lockedNoteId();
  status_.setLockedNoteId(std::nullopt);
  try {
    showNote(noteId);
  } catch (const std::exception& error) {
    Log::of("editor").error("could not open note " + noteId +
                            " after the unlock: " + privacyErrorCode(error));
    return;
  }
  focusEditor();
}

}  // namespace kivo
