#include "editorhost/qt_editor_bridge_controller.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QMenu>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QLayout>
#include <QMimeData>
#include <QThreadPool>
#include <QWebChannel>
#include <QWebEngineScript>
#include <array>
#include <cmath>

#include "crypto/digest.h"
#include "foundation/app_identity.h"
#include "foundation/error.h"
#include "foundation/error_text.h"
#include "foundation/log.h"
#include "foundation/uuid_text.h"
#include "privacy/locked_note_access.h"
#include "store/note_editor_state.h"
#include "store/settings.h"
#include "vault/privacy_error_code.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

constexpr char kBridgeObject[] = "bridge";
constexpr char kInvalidMessage[] = "invalid bridge message";
constexpr char kReloadBlocked[] = "Reload blocked:";
constexpr char kRecoveryPaused[] =
    "Editing paused because unsaved text could not be preserved. Keep this note open and retry "
    "after resolving the storage or unlock problem.";
constexpr char kRecoveryNoSession[] =
    "Unsaved text could not be saved. Keep this note open, retry, or choose to discard the text.";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The placeholder that empties the page.
HostToEditorMessage placeholderLoadNote() {
  HostToEditorMessage::LoadNote load;
  load.readOnly = true;
  return {load};
}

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
  LockedAttachmentMemory& memory_;
};

// One set of sources per environment, shared by its editors and gone with the last of them.
std::shared_ptr<const AssetSources> sourcesFor(AppEnvironment& environment,
                                               const fs::path& editorResources,
                                               std::shared_ptr<ThumbnailSource> thumbnails) {
  static std::weak_ptr<const AssetSources> current;
  static const AppEnvironment* owner = nullptr;
  static fs::path root;
  const fs::path wanted = AssetSources::canonicalRoot(editorResources);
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

QJsonValue toQJson(const nlohmann::json& value) {
  if (value.is_null()) return QJsonValue::Null;
  return QJsonDocument::fromJson(QByteArray::fromStdString(value.dump())).object();
}

void logNoteFailureOf(AppEnvironment& environment, const std::shared_ptr<NoteSession>& session,
                      const std::string& what, const std::exception& error) {
  logNoteFailure(session->noteId(), what, error, environment.isKeyed(*session));
}

}  // namespace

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

double snapEditorZoom(double zoom) {
  static constexpr std::array<double, 8> steps{0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0};
  if (!std::isfinite(zoom)) return 1.0;
  double best = steps.front();
  for (double step : steps)
    if (std::abs(step - zoom) < std::abs(best - zoom)) best = step;
  return best;
}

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
      return false;
    }
  };
  environment.registerEditor(controller);
  controller->observeSettings();
  if (KivoNotesWebView* view = controller->webView()) view->load(editorPageURL());
  controller->scheduleChecksumTick();
  return controller;
}

QtEditorBridgeController::QtEditorBridgeController(Passkey, AppEnvironment& environment,
                                                   Options& options)
    : environment_(environment),
      attachments_(AttachmentStore(environment.paths(), environment.database())),
      completions_(environment.database()),
      openExternally_(std::move(options.openExternally)),
      checksumInterval_(options.checksumInterval),
      clearTimeout_(options.clearTimeout),
      commitTimeout_(options.commitTimeout) {
  pageSettings_ = defaultPageSettings();
  Settings::Snapshot snapshot;
  try {
    snapshot = Settings(environment.database()).snapshot();
  } catch (const std::exception&) {
    // The defaults stand in for settings that cannot be read.
  }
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
  if (options.page) {
    page_ = std::move(options.page);
  } else {
    page_ = std::make_unique<QtEditorPage>(view);
  }
  statusObservation_.emplace(status_.observe([this] { emit menuStateChanged(); }));
}

QtEditorBridgeController::~QtEditorBridgeController() {
  checksumTask_.cancel();
  settingsObservation_.reset();
  if (completionAnswer_) completionAnswer_->stop.request_stop();
  // A completion still computing posts nothing once it sees the stop; none may outlive us.
  completionPool_.clear();
  completionPool_.waitForDone();
  finishFreeze();
  if (listenerToken_ && session_) session_->removeListener(*listenerToken_);
  listenerToken_.reset();
  releaseRecoverySource();
  if (channel_) {
    for (QObject* object : channel_->registeredObjects()) channel_->deregisterObject(object);
  }
  page_.reset();
  delete ownView_.data();
}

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
    if (weak.expired() || !editorReminderHandler()) return {};
    return [weak](ReminderKind kind) {
      auto self = weak.lock();
      if (self && editorReminderHandler()) (*editorReminderHandler())(*self, kind);
    };
  };
  view->quickLook = &attachments_.quickLook();
  if (auto* page = qobject_cast<EditorWebPage*>(view->page())) {
    page->openExternally = [weak](const QUrl& url) {
      if (auto self = weak.lock(); self && self->openExternally_) self->openExternally_(url);
    };
  }
  QPointer<KivoNotesWebView> weakView = view;
  blockMenus_.popUp = [weak, weakView](QMenu* menu, const CaretRect& rect) {
    auto self = weak.lock();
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
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(QCursor::pos());
  };

  auto* channel = new QWebChannel(view->page());
  auto* bridge = new BridgeChannelObject(channel);
  bridge->target = [weak]() -> std::optional<BridgeChannelObject::Handler> {
    if (weak.expired()) return std::nullopt;
    return BridgeChannelObject::Handler([weak](const QString& body) {
      auto self = weak.lock();
      if (!self)
        return std::pair<QJsonValue, QString>(QJsonValue::Null,
                                              QStringLiteral("editor host is gone"));
      auto [reply, error] = self->handleScriptMessage(body.toStdString());
      return std::pair<QJsonValue, QString>(toQJson(reply),
                                            error ? QString::fromStdString(*error) : QString());
    });
  };
  bridge->onReport = [weak](const QString& requestId, bool ok, const QString& error) {
    auto self = weak.lock();
    if (!self) return;
    if (auto* page = dynamic_cast<QtEditorPage*>(self->page_.get()))
      page->report(requestId, ok, error);
  };
  channel->registerObject(QString::fromLatin1(kBridgeObject), bridge);
  view->page()->setWebChannel(channel, QWebEngineScript::MainWorld);
  channel_ = channel;

  connect(view->page(), &QWebEnginePage::renderProcessTerminated, this,
          [weak](QWebEnginePage::RenderProcessTerminationStatus, int) {
            if (auto self = weak.lock()) self->webContentProcessDidTerminate();
          });
}

// ---- sending

void QtEditorBridgeController::send(const HostToEditorMessage& message, const char* what) {
  const std::string name = what;
  page_->send(message, [name](std::optional<std::string> error) {
    if (error) Log::of("editor").error(name + " failed: " + *error);
  });
}

void QtEditorBridgeController::countDelivery(const std::string& noteId, DeliveryKind kind) {
  PendingDeliveries& entry = pendingDeliveries_[noteId];
  (kind == DeliveryKind::load ? entry.loads : entry.externalChanges) += 1;
}

void QtEditorBridgeController::deliveryAnswered(const std::string& noteId, DeliveryKind kind,
                                                std::int64_t generation,
                                                const std::optional<std::string>& error) {
  if (generation == deliveryGeneration_) {
    if (auto it = pendingDeliveries_.find(noteId); it != pendingDeliveries_.end()) {
      int& count = kind == DeliveryKind::load ? it->second.loads : it->second.externalChanges;
      if (count > 0) --count;
      if (it->second.loads == 0 && it->second.externalChanges == 0) pendingDeliveries_.erase(it);
    }
  }
  if (error) {
    if (kind == DeliveryKind::load) {
      Log::of("editor").error("loadNote failed: " + *error);
    } else {
      Log::of("editor").error("applyExternalChange failed: " + *error);
      if (isShown(noteId)) reloadNote("applyExternalChange failed");
    }
    return;
  }
  if (generation == deliveryGeneration_ && kind == DeliveryKind::load) releaseRecoverySource();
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
    const EditorTypography typography = wanted.typography.value_or(EditorTypography{});
    // The names end up in a style sheet: only their field and length are logged.
    for (const auto& [field, length] : typography.rejectedFonts())
      Log::of("editor").error("font dropped: " + field + " is not a valid family name (" +
                        std::to_string(length) + " UTF-16 units)");
    message.typography = typography.sanitized();
  }
  if (wanted.theme != held.theme)
    message.theme = wanted.theme.value_or(std::map<std::string, std::string>{});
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
  view->page()->runJavaScript(script, QWebEngineScript::MainWorld, [](const QVariant& result) {
    const QString error = result.toString();
    if (!error.isEmpty()) Log::of("editor").error("settleChrome failed: " + error.toStdString());
  });
}

void QtEditorBridgeController::applyLook(const EditorLook& look) {
  if (KivoNotesWebView* view = webView()) {
    view->page()->setBackgroundColor(underPageColor(look));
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
    Log::of("editor").error(std::string("settings observation failed: ") + error.what());
  }
}

void QtEditorBridgeController::settingsChanged(const Settings::Snapshot& snapshot) {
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
  const double current = view ? view->page()->zoomFactor() : zoom_;
  zoom_ = zoom;
  if (current == zoom) return;
  ++zoomChanges_;
  if (view) view->page()->setZoomFactor(zoom);
}

// ---- commands to the page

void QtEditorBridgeController::focusEditor() {
  if (KivoNotesWebView* view = webView(); view && view->window()) view->setFocus();
  if (!isEditorReady_) {
    focusWhenReady_ = true;
    return;
  }
  send({HostToEditorMessage::Focus{}}, "focus");
}

void QtEditorBridgeController::resignEditorFocus() {
  focusWhenReady_ = false;
  KivoNotesWebView* view = webView();
  if (!view) return;
  QWidget* focused = QApplication::focusWidget();
  if (focused && (focused == view || view->isAncestorOf(focused))) focused->clearFocus();
}

void QtEditorBridgeController::highlightSearch() {
  if (!isEditorReady_) return;  // kept for the page
  if (!pendingFind_) return;
  PendingFind find = *std::exchange(pendingFind_, std::nullopt);
  if (!isShown(find.noteId)) return;
  send({HostToEditorMessage::SearchHighlight{find.noteId, find.query, std::move(find.terms)}},
       "searchHighlight");
}

void QtEditorBridgeController::highlightSearch(const std::string& noteId, const std::string& query,
                                               std::vector<std::string> terms) {
  pendingFind_ = PendingFind{noteId, query, std::move(terms)};
  highlightSearch();
}

void QtEditorBridgeController::scrollToHeading(std::int64_t index) {
  if (!session_) return;
  if (!isEditorReady_) {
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
  auto [noteId, index] = *std::exchange(pendingHeadingScroll_, std::nullopt);
  if (isShown(noteId)) scrollToHeading(index);
}

void QtEditorBridgeController::flushPendingSelectRange() {
  if (!pendingSelectRange_) return;
  auto range = *std::exchange(pendingSelectRange_, std::nullopt);
  if (isShown(range.noteId)) selectRange(range.anchor, range.head);
}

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
  if (!isEditorReady_ || !session_) return;
  if (!status_.isEditable() && !isAllowedWhileReadOnly(name)) return;
  const std::string what = "applyCommand " + std::string(wireName(name));
  page_->send({HostToEditorMessage::ApplyCommand{name, std::move(args)}},
              [what](std::optional<std::string> error) {
                if (error) Log::of("editor").error(what + " failed: " + *error);
              });
}

EditorMenuState QtEditorBridgeController::menuState(bool editorFocused, bool canFind) const {
  return {editorFocused && status_.isEditable(),
          status_.formatState().value_or(FormatState::empty()), canFind,
          editorFocused && status_.showsNote(), EditorFeatures::all()};
}

void QtEditorBridgeController::performFormatItem(const FormatMenuItem& item) {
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
  runCommand(EditorCommandName::pasteCode,
             CommandArguments{{"text", CommandArgument::ofString(text.toStdString())}});
}

void QtEditorBridgeController::deliverExternalChange(const std::string& noteId,
                                                     std::int64_t revision,
                                                     const ChangeSet& changes) {
  if (!isEditorReady_) return;  // the next ready loads the note with the change
  changedSinceChecksum_ = true;
  countDelivery(noteId, DeliveryKind::externalChange);
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  const std::int64_t generation = deliveryGeneration_;
  page_->send({HostToEditorMessage::ApplyExternalChange{noteId, revision, changes}},
              [weak, noteId, generation](std::optional<std::string> error) {
                if (auto self = weak.lock())
                  self->deliveryAnswered(noteId, DeliveryKind::externalChange, generation, error);
              });
}

// ---- reloads and checksums

void QtEditorBridgeController::reloadNote(const std::string& reason) {
  if (!isEditorReady_ || !session_) return;
  const std::string noteId = session_->noteId();
  if (auto it = pendingDeliveries_.find(noteId);
      it != pendingDeliveries_.end() && it->second.loads > 0)
    return;  // a load is already on its way
  if (reloadsWithoutAck_ > 4) {
    Log::of("editor").fault("not reloading note " + noteId + " again (" + reason +
                      "): " + std::to_string(reloadsWithoutAck_) + " reloads without an ack");
    return;
  }
  ++reloadsWithoutAck_;
  Log::of("editor").notice("reloading note " + noteId + ": " + reason);
  loadNoteIntoPage();
}

void QtEditorBridgeController::scheduleChecksumTick() {
  if (!checksumInterval_) return;
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  checksumTask_ = schedule(*checksumInterval_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->checksumTick();
    self->scheduleChecksumTick();
  });
}

void QtEditorBridgeController::checksumTick() {
  // An idle page is never asked.
  if (!changedSinceChecksum_ || !isEditorReady_ || !session_) return;
  changedSinceChecksum_ = false;
  std::weak_ptr<NoteSession> captured = session_;
  const std::string noteId = session_->noteId();
  const std::int64_t revision = session_->revision();
  const std::string requestId = newUUIDText();
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  checksumRequests_[requestId] = [weak, captured, noteId, revision](
                                     std::optional<std::string> pageNoteId,
                                     std::optional<std::string> sha256) {
    if (auto self = weak.lock())
      self->verifyChecksum(captured, noteId, revision, pageNoteId, sha256);
  };
  sendChecksumRequest(requestId);
}

// Asks the page for its text's checksum; a failed delivery answers the waiting request with
// nothing, so every request ends.
void QtEditorBridgeController::sendChecksumRequest(const std::string& requestId) {
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  page_->send({HostToEditorMessage::RequestChecksum{requestId}},
              [weak, requestId](std::optional<std::string> error) {
                if (!error) return;
                Log::of("editor").error("requestChecksum failed: " + *error);
                auto self = weak.lock();
                if (!self) return;
                auto it = self->checksumRequests_.find(requestId);
                if (it == self->checksumRequests_.end()) return;
                ChecksumCallback callback = std::move(it->second);
                self->checksumRequests_.erase(it);
                callback(std::nullopt, std::nullopt);
              });
}

void QtEditorBridgeController::verifyChecksum(const std::weak_ptr<NoteSession>& captured,
                                              const std::string& noteId, std::int64_t revision,
                                              const std::optional<std::string>& pageNoteId,
                                              const std::optional<std::string>& pageSha256) {
  const std::shared_ptr<NoteSession> session = captured.lock();
  if (!session || !pageSha256) return;
  if (session != session_ || pageNoteId != noteId) return;
  // Typing or an external change since the question makes the answer stale.
  if (session->revision() != revision || pendingDeliveries_.count(noteId)) return;
  if (sha256Hex(session->text()) == *pageSha256) return;
  Log::of("editor").error("checksum mismatch for note " + noteId + " at revision " +
                    std::to_string(revision) + "; reloading");
  reloadNote("checksum mismatch");
}

void QtEditorBridgeController::endChecksumRequests() {
  for (auto& [id, callback] : std::exchange(checksumRequests_, {}))
    callback(std::nullopt, std::nullopt);
}

// ---- replacing the page

void QtEditorBridgeController::retire(KivoNotesWebView* view) {
  if (!view) return;
  disconnect(view->page(), nullptr, this, nullptr);
  if (auto* page = qobject_cast<EditorWebPage*>(view->page())) page->openExternally = {};
  view->stop();
  if (channel_ && channel_->parent() == view->page()) {
    for (QObject* object : channel_->registeredObjects()) channel_->deregisterObject(object);
  }
  view->hide();
}

void QtEditorBridgeController::replaceWebView() {
  ++discardDocumentGeneration_;
  releaseRecoverySource();
  Log::of("editor").fault("the editor page did not commit a fresh document; replacing the web view");
  ++webViewReplacements_;
  KivoNotesWebView* old = ownView_.data();
  QWidget* parent = old ? old->parentWidget() : nullptr;
  const QRect geometry = old ? old->geometry() : QRect();
  const QSizePolicy policy = old ? old->sizePolicy() : QSizePolicy();
  const double zoom = old ? old->page()->zoomFactor() : zoom_;
  retire(old);

  KivoNotesWebView* view = makeEditorWebView(currentLook_, zoom);
  ownView_ = view;
  attachWebView(view);
  page_->setWebView(view);
  view->setSizePolicy(policy);
  if (parent) {
    QLayout* layout = parent->layout();
    // The layout hands back the old view's item, which is ours to delete.
    QLayoutItem* item = layout ? layout->replaceWidget(old, view) : nullptr;
    if (!item) view->setParent(parent);
    delete item;
    view->setGeometry(geometry);
    view->show();
  }
  if (old) old->setParent(nullptr);
  if (onWebViewReplaced) onWebViewReplaced(old, view);
  if (old) old->deleteLater();
  isEditorReady_ = false;
  view->load(editorPageURL());
}

// ---- confirmed clears of locked notes

void QtEditorBridgeController::clearLockedNote() {
  ++discardDocumentGeneration_;
  if (!isEditorReady_) return;  // a page that is not ready holds no note text
  const int clearId = ++nextClearId_;
  ++pendingClears_;
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  clearWatchdogs_[clearId] = schedule(clearTimeout_, [weak, clearId] {
    if (auto self = weak.lock()) self->finishClear(clearId, false);
  });
  page_->send(placeholderLoadNote(), [weak, clearId](std::optional<std::string> error) {
    if (auto self = weak.lock()) self->finishClear(clearId, !error);
  });
}

void QtEditorBridgeController::finishClear(int clearId, bool confirmed) {
  auto it = clearWatchdogs_.find(clearId);
  if (it == clearWatchdogs_.end()) return;  // the answer or the watchdog came first
  it->second.cancel();
  clearWatchdogs_.erase(it);
  if (confirmed) return clearSettled();
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  failClosedReset([weak] {
    if (auto self = weak.lock()) self->clearSettled();
  });
}

void QtEditorBridgeController::clearSettled() {
  if (pendingClears_ > 0) --pendingClears_;
  if (pendingClears_ > 0) return;
  for (auto& waiter : std::exchange(clearWaiters_, {}))
    if (waiter) waiter();
}

void QtEditorBridgeController::waitUntilCleared(std::function<void()> done) {
  if (pendingClears_ < 1) return done();
  clearWaiters_.push_back(std::move(done));
}

void QtEditorBridgeController::failClosedReset(std::function<void()> completion) {
  Log::of("editor").fault("the editor page did not confirm clearing a locked note; replacing the page");
  ++failClosedResets_;
  isEditorReady_ = false;
  finishFreeze();
  pendingDeliveries_.clear();
  ++deliveryGeneration_;
  endChecksumRequests();
  if (KivoNotesWebView* view = webView()) view->stop();
  auto attempt = std::make_shared<CommitAttempt>();
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  std::weak_ptr<CommitAttempt> weakAttempt = attempt;
  attempt->watchdog = schedule(commitTimeout_, [weak, weakAttempt, completion] {
    auto self = weak.lock();
    auto held = weakAttempt.lock();
    if (self && held) self->settleCommitAttempt(held, false, completion);
  });
  ++discardDocumentGeneration_;
  // The attempt lives until the reload's answer or the watchdog settles it.
  page_->reload([weak, attempt, completion](bool committed) {
    if (auto self = weak.lock()) {
      self->settleCommitAttempt(attempt, committed, completion);
    } else if (!attempt->settled) {
      attempt->settled = true;
      attempt->watchdog.cancel();
      if (completion) completion();
    }
  });
}

void QtEditorBridgeController::settleCommitAttempt(const std::shared_ptr<CommitAttempt>& attempt,
                                                   bool committed,
                                                   const std::function<void()>& completion) {
  if (attempt->settled) return;
  attempt->settled = true;
  attempt->watchdog.cancel();
  if (!committed) replaceWebView();
  if (completion) completion();
}

void QtEditorBridgeController::discardBrowserText(const BrowserDiscardToken& token) {
  const auto current = browserDiscardToken();
  if (!current || *current != token) return;
  status_.setRecoveryError(std::nullopt);
  finishFreeze();
  pendingDeliveries_.clear();
  ++deliveryGeneration_;
  replaceWebView();
}

void QtEditorBridgeController::retryAfterRecoveryError() {
  if (!status_.recoveryError()) return;
  status_.setRecoveryError(std::nullopt);
  reloadsWithoutAck_ = 0;
  if (session_) return loadNoteIntoPage();
  if (!isEditorReady_) return;
  ++discardDocumentGeneration_;
  page_->send(placeholderLoadNote(), [](std::optional<std::string>) {});
}

// ---- freezing before a window closes

void QtEditorBridgeController::freezeForClose(
    const std::string& noteId, std::function<void(std::optional<FrozenForClose>)> done) {
  if (!isEditorReady_ || !isShown(noteId)) {
    if (done) done(std::nullopt);
    return;
  }
  finishFreeze();
  auto barrier = std::make_shared<FreezeBarrier>();
  barrier->requestId = newUUIDText();
  barrier->noteId = noteId;
  barrier->continuation = std::move(done);
  freezeBarrier_ = barrier;
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  std::weak_ptr<FreezeBarrier> weakBarrier = barrier;
  barrier->timer = schedule(freezeTimeout_, [weak, weakBarrier] {
    auto self = weak.lock();
    auto held = weakBarrier.lock();
    if (self && held) self->finishFreeze(std::nullopt, held);
  });
  page_->send({HostToEditorMessage::FreezeForClose{barrier->requestId, noteId}},
              [weak, weakBarrier](std::optional<std::string> error) {
                if (!error) return;
                Log::of("editor").error("freezeForClose failed: " + *error);
                auto self = weak.lock();
                auto held = weakBarrier.lock();
                if (self && held) self->finishFreeze(std::nullopt, held);
              });
}

void QtEditorBridgeController::receiveFrozenForClose(const FrozenForClose& answer) {
  if (!freezeBarrier_) return;
  std::shared_ptr<FreezeBarrier> barrier = freezeBarrier_;
  if (answer.requestId != barrier->requestId) return;  // an answer to an older request
  if (answer.noteId != barrier->noteId) {
    Log::of("editor").error("frozenForClose for note " + answer.noteId + " answers a question about " +
                      barrier->noteId);
    return finishFreeze(std::nullopt, barrier);
  }
  if (answer.ok && answer.sha256) return finishFreeze(answer, barrier);
  finishFreeze(std::nullopt, barrier);
}

void QtEditorBridgeController::finishFreeze(std::optional<FrozenForClose> result,
                                            const std::shared_ptr<FreezeBarrier>& barrier) {
  if (!freezeBarrier_ || (barrier && barrier != freezeBarrier_)) return;
  std::shared_ptr<FreezeBarrier> ended = std::exchange(freezeBarrier_, nullptr);
  ended->timer.cancel();
  if (auto continuation = std::exchange(ended->continuation, nullptr))
    continuation(std::move(result));
}

void QtEditorBridgeController::confirmInSync(std::function<void(bool)> done) {
  if (!session_ || !isEditorReady_) return done(true);  // nothing can be out of step
  if (pendingDeliveries_.count(session_->noteId()) || status_.recoveryError()) return done(false);
  struct Once {
    bool done = false;
    Timer timer;
    std::function<void(bool)> resume;
  };
  auto once = std::make_shared<Once>();
  once->resume = std::move(done);
  std::weak_ptr<NoteSession> captured = session_;
  const std::string noteId = session_->noteId();
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  const std::string requestId = newUUIDText();
  once->timer = schedule(syncTimeout_, [once, weak, requestId] {
    if (std::exchange(once->done, true)) return;
    // A page that never answers leaves no question behind.
    if (auto self = weak.lock()) self->checksumRequests_.erase(requestId);
    if (auto resume = std::exchange(once->resume, nullptr)) resume(false);
  });
  checksumRequests_[requestId] = [once, weak, captured, noteId](
                                     std::optional<std::string> pageNoteId,
                                     std::optional<std::string> sha256) {
    if (std::exchange(once->done, true)) return;
    once->timer.cancel();
    auto self = weak.lock();
    auto session = captured.lock();
    const bool inSync = self && session && session == self->session_ && pageNoteId == noteId &&
                        sha256 && *sha256 == sha256Hex(session->text());
    if (auto resume = std::exchange(once->resume, nullptr)) resume(inSync);
  };
  sendChecksumRequest(requestId);
}

// ---- completions

void QtEditorBridgeController::answerCompletions(const CompletionRequest& request) {
  if (completionAnswer_) completionAnswer_->stop.request_stop();
  completionAnswer_.reset();
  const std::string requestId = request.requestId;
  if (!editorSettings_.autocomplete.value_or(true) || !isShown(request.noteId)) {
    if (isEditorReady_)
      send({HostToEditorMessage::CompletionResults{requestId, {}}}, "completionResults");
    return;
  }
  std::optional<std::string> text;
  if (request.kind == CompletionKind::heading) text = session_->text();
  const std::int64_t revision = session_->revision();
  auto answer = std::make_shared<CompletionAnswer>();
  completionAnswer_ = answer;
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  MainExecutor* main = &environment_.main();
  completionPool_.start([provider = completions_, request, text, revision, answer, weak, main] {
    const std::stop_token stop = answer->stop.get_token();
    std::vector<CompletionItem> items;
    try {
      if (!stop.stop_requested()) items = provider.completions(request, text, revision, stop);
    } catch (const Cancelled&) {
      items.clear();
    } catch (const std::exception& error) {
      Log::of("editor").error("completions (" + std::string(completionKindRawValue(request.kind)) +
                        ") failed: " + error.what());
      items.clear();
    }
    if (stop.stop_requested()) return;  // a newer request took over
    main->post([weak, answer, requestId = request.requestId, items = std::move(items)]() mutable {
      auto self = weak.lock();
      if (!self || answer->stop.stop_requested()) return;
      if (self->isEditorReady_)
        self->send({HostToEditorMessage::CompletionResults{requestId, std::move(items)}},
                   "completionResults");
    });
  });
}

// ---- showing and closing notes

void QtEditorBridgeController::keepRecoverySource(const std::shared_ptr<NoteSession>& session) {
  // A locked note's text is not kept beyond its editor.
  if (recoverySourceSession_ || !session || environment_.isKeyed(*session)) return;
  recoverySourceSession_ = session;
  recoveryHold_ = session->addTextListener([](const std::string&, const ChangeSet&) {});
}

void QtEditorBridgeController::releaseRecoverySource() {
  std::shared_ptr<NoteSession> source = std::exchange(recoverySourceSession_, nullptr);
  if (auto hold = std::exchange(recoveryHold_, std::nullopt); source && hold)
    source->removeListener(*hold);
}

void QtEditorBridgeController::releaseShownSession() {
  if (!session_) return;
  if (listenerToken_) session_->removeListener(*listenerToken_);
  listenerToken_.reset();
  try {
    session_->flush();
  } catch (const std::exception& error) {
    logNoteFailureOf(environment_, session_, "flush failed", error);
  }
}

void QtEditorBridgeController::showNote(const std::string& noteId,
                                        std::optional<std::int64_t> caret) {
  if (caret) lastSelection_[noteId] = SelectionRange{*caret, *caret};
  if (isShown(noteId)) return;
  if (environment_.noteNeedsUnlock(noteId)) return showLockedNote(noteId);
  std::shared_ptr<NoteSession> opened = environment_.openSession(noteId);
  status_.setLockedNoteId(std::nullopt);
  if (session_) {
    keepRecoverySource(session_);
    releaseShownSession();
  }
  session_ = opened;
  status_.setFormatState(std::nullopt);
  const auto selection = lastSelection_.find(noteId);
  status_.setSelection(selection == lastSelection_.end() ? std::nullopt
                                                         : std::optional(selection->second));
  reloadsWithoutAck_ = 0;
  pendingHeadingScroll_.reset();
  pendingSelectRange_.reset();
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  std::weak_ptr<NoteSession> weakSession = opened;
  listenerToken_ =
      opened->addTextListener([weak, weakSession](const std::string&, const ChangeSet& changes) {
        auto self = weak.lock();
        auto session = weakSession.lock();
        if (!self || !session || self->session_ != session) return;
        self->deliverExternalChange(session->noteId(), session->revision(), changes);
      });
  if (!environment_.consumeUnrecordedOpen(noteId)) environment_.recordNoteOpened(noteId);
  loadNoteIntoPage();
}

void QtEditorBridgeController::showLockedNote(const std::string& noteId) {
  if (session_) {
    auto shown = session_;
    releaseShownSession();
    detachSession(shown, false);
  }
  status_.setLockedNoteId(noteId);
  pendingHeadingScroll_.reset();
  pendingSelectRange_.reset();
}

void QtEditorBridgeController::loadNoteIntoPage() {
  ++discardDocumentGeneration_;
  if (!isEditorReady_ || !session_) return;
  finishFreeze();
  const std::string noteId = session_->noteId();
  bool readOnly = false;
  try {
    if (const auto note = environment_.store().note(noteId)) {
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
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  const std::int64_t generation = deliveryGeneration_;
  page_->send({std::move(load)}, [weak, noteId, generation](std::optional<std::string> error) {
    if (auto self = weak.lock())
      self->deliveryAnswered(noteId, DeliveryKind::load, generation, error);
  });
  highlightSearch();
}

void QtEditorBridgeController::closeNote() {
  status_.setLockedNoteId(std::nullopt);
  resignEditorFocus();
  if (!session_) return;
  auto shown = session_;
  releaseShownSession();
  detachSession(shown, false);
}

void QtEditorBridgeController::detachSession(const std::shared_ptr<NoteSession>& session,
                                             bool locked) {
  ++discardDocumentGeneration_;
  if (locked) {
    releaseRecoverySource();
  } else if (!recoverySourceSession_ && session && !environment_.isKeyed(*session)) {
    // Not held open: the page hands over what it still has of a note it lets go of.
    recoverySourceSession_ = session;
  }
  finishFreeze();
  session_.reset();
  status_.setEditable(false);
  status_.setShowsNote(false);
  status_.setFormatState(std::nullopt);
  status_.setSelection(std::nullopt);
  headingsCache_.reset();
  if (session) pendingDeliveries_.erase(session->noteId());
  // A locked note's text must leave the page: the clear is confirmed or the page is reset.
  if (locked) return clearLockedNote();
  if (isEditorReady_) send(placeholderLoadNote(), "placeholder loadNote");
}

void QtEditorBridgeController::reopenNote(const std::string& noteId) {
  std::optional<Note> note;
  try {
    note = environment_.store().note(noteId);
  } catch (const std::exception&) {
    note.reset();
  }
  if (!note) {
    lastSelection_.erase(noteId);
    return;
  }
  if (note->isLocked && !environment_.vault().access()) {
    status_.setLockedNoteId(noteId);
    return;
  }
  try {
    showNote(noteId);
  } catch (const std::exception& error) {
    Log::of("editor").error("could not reopen note " + noteId + ": " + privacyErrorCode(error));
  }
}

void QtEditorBridgeController::openLockedNoteAfterUnlock() {
  if (!status_.lockedNoteId()) return;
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

// ---- the page's messages

std::pair<nlohmann::json, std::optional<std::string>> QtEditorBridgeController::handleScriptMessage(
    std::string_view body) {
  std::optional<EditorToHostMessage> message;
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    try {
      message = EditorToHostMessage::fromJson(parsed);
    } catch (const std::exception&) {
      message.reset();
    }
  }
  if (!message) {
    // The body may hold note text, of a locked note too: only its size is logged.
    Log::of("editor").error(std::string(kInvalidMessage) + ": <" + std::to_string(body.size()) +
                      " bytes>");
    return {nullptr, std::string(kInvalidMessage)};
  }
  const std::optional<ChangesReply> reply = dispatchMessage(*message);
  if (!reply) return {nullptr, std::nullopt};
  nlohmann::json answer = nlohmann::json::parse(toJson(*reply).dump());
  if (beforeReply) beforeReply(*message, answer);
  return {std::move(answer), std::nullopt};
}

std::optional<ChangesReply> QtEditorBridgeController::dispatchMessage(
    const EditorToHostMessage& message) {
  using M = EditorToHostMessage;
  using Reply = std::optional<ChangesReply>;
  return std::visit(
      Overloaded{
          [&](const M::Ready& ready) -> Reply {
            handleReady(ready);
            return std::nullopt;
          },
          [&](const M::Changes& changes) -> Reply { return handleChanges(changes); },
          [&](const M::RecoveryText& recovery) -> Reply { return handleRecoveryText(recovery); },
          [&](const M::SelectionChanged& selection) -> Reply {
            const SelectionRange range{selection.anchor, selection.head};
            lastSelection_[selection.noteId] = range;
            if (isShown(selection.noteId)) status_.setSelection(range);
            return std::nullopt;
          },
          [&](const M::Checksum& checksum) -> Reply {
            auto it = checksumRequests_.find(checksum.requestId);
            if (it == checksumRequests_.end()) return std::nullopt;
            auto callback = std::move(it->second);
            checksumRequests_.erase(it);
            callback(checksum.noteId, checksum.sha256);
            return std::nullopt;
          },
          [&](const M::Error& error) -> Reply {
            handleError(error);
            return std::nullopt;
          },
          [&](const M::FoldState& folds) -> Reply {
            if (!isShown(folds.noteId)) return std::nullopt;
            try {
              NoteEditorStates::saveEditorState(environment_.store(), folds.noteId, folds.folds);
            } catch (const std::exception& error) {
              Log::of("editor").error("could not store folds of " + folds.noteId + ": " + error.what());
            }
            return std::nullopt;
          },
          [&](const M::FormatStateChanged& format) -> Reply {
            if (isShown(format.noteId)) status_.setFormatState(format.state);
            return std::nullopt;
          },
          [&](const OpenLinkRequest& request) -> Reply {
            if (isShown(request.noteId) && onOpenLink) onOpenLink(request);
            return std::nullopt;
          },
          [&](const EditLinkRequest& request) -> Reply {
            if (isShown(request.noteId) && status_.isEditable() && onEditLink) onEditLink(request);
            return std::nullopt;
          },
          [&](const M::AttachmentsRefused& refused) -> Reply {
            if (isShown(refused.noteId) && attachments_.tooLarge)
              attachments_.tooLarge(refused.filenames);
            return std::nullopt;
          },
          [&](const M::InsertAttachments& insert) -> Reply {
            attachments_.insertAttachments(insert.items, insert.insertId, insert.noteId);
            return std::nullopt;
          },
          [&](const M::PasteAttachments& paste) -> Reply {
            attachments_.pasteAttachments(paste.text, paste.items, paste.sourceNoteId,
                                          paste.insertId, paste.noteId);
            return std::nullopt;
          },
          [&](const M::CutAttachments& cut) -> Reply {
            attachments_.cutAttachments(cut.filenames, cut.noteId);
            return std::nullopt;
          },
          [&](const M::QuickLook& look) -> Reply {
            attachments_.showQuickLook(look.noteId, look.filename);
            return std::nullopt;
          },
          [&](const M::AttachmentTap& tap) -> Reply {
            attachments_.showQuickLook(tap.noteId, tap.filename);
            return std::nullopt;
          },
          [&](const M::AttachmentMenu& request) -> Reply {
            if (!isShown(request.noteId)) return std::nullopt;
            QMenu* menu = attachments_.menu(
                {request.noteId, request.filename, request.from, request.to, request.source});
            if (attachments_.popUp) attachments_.popUp(menu);
            else delete menu;
            return std::nullopt;
          },
          [&](const FrozenForClose& answer) -> Reply {
            receiveFrozenForClose(answer);
            return std::nullopt;
          },
          [&](const CompletionRequest& request) -> Reply {
            answerCompletions(request);
            return std::nullopt;
          },
          [&](const HeadingMenuRequest& request) -> Reply {
            blockMenus_.showHeadingMenu(request);
            return std::nullopt;
          },
          [&](const TableMenuRequest& request) -> Reply {
            blockMenus_.showTableMenu(request);
            return std::nullopt;
          },
          [&](const CalloutMenuRequest& request) -> Reply {
            blockMenus_.showCalloutMenu(request);
            return std::nullopt;
          },
          [&](const M::CopyText& copy) -> Reply {
            if (QClipboard* clipboard = QGuiApplication::clipboard()) {
              auto* data = new QMimeData;
              data->setText(QString::fromStdString(copy.text));
              if (copy.html) data->setHtml(QString::fromStdString(*copy.html));
              clipboard->setMimeData(data);
            }
            return std::nullopt;
          },
          // Scroll positions are not kept; menus, attachments and previews are answered by
          // their owners once those exist.
          [&](const auto&) -> Reply { return std::nullopt; },
      },
      message.payload);
}

void QtEditorBridgeController::handleReady(const EditorToHostMessage::Ready& ready) {
  if (ready.version != bridgeVersion)
    Log::of("editor").error("editor bridge version " + std::to_string(ready.version) + " != host " +
                      std::to_string(bridgeVersion));
  isEditorReady_ = true;
  finishFreeze();
  pendingDeliveries_.clear();
  ++deliveryGeneration_;
  reloadsWithoutAck_ = 0;
  pageSettings_ = defaultPageSettings();
  editorTagIcons_.clear();
  pushSettings();
  runSettleScript();
  sendTagIcons();
  loadNoteIntoPage();
  flushPendingHeadingScroll();
  flushPendingSelectRange();
  if (focusWhenReady_) {
    focusWhenReady_ = false;
    focusEditor();
  }
}

// The session a page message about the note belongs to: the shown one, the one shown before,
// whose batches and text may still be on their way while the next note loads, or another
// window's.
std::shared_ptr<NoteSession> QtEditorBridgeController::sessionOfPageNote(
    const std::string& noteId) const {
  if (isShown(noteId)) return session_;
  if (recoverySourceSession_ && recoverySourceSession_->noteId() == noteId)
    return recoverySourceSession_;
  return environment_.existingSession(noteId);
}

ChangesReply QtEditorBridgeController::handleChanges(const EditorToHostMessage::Changes& changes) {
  std::shared_ptr<NoteSession> session = sessionOfPageNote(changes.noteId);
  if (!session) {
    Log::of("editor").error("changes for unknown note " + changes.noteId);
    return ChangesReply::needsFullText(0);
  }
  const bool shown = session == session_;
  if (environment_.editsFrozen()) {
    refusedWhileFrozen_ = true;
    return ChangesReply::needsFullText(session->revision());
  }
  if (readOnlyLoaded_.count(changes.noteId)) {
    Log::of("editor").error("changes " + changes.txId + " for read-only note " + changes.noteId +
                      " refused");
    if (shown) reloadNote("changes for a read-only note");
    return ChangesReply::needsFullText(session->revision());
  }
  if (auto it = pendingDeliveries_.find(changes.noteId); it != pendingDeliveries_.end()) {
    // With a load in flight the load brings the page the current text.
    if (shown && it->second.loads == 0)
      reloadNote("changes " + changes.txId + " raced an external change");
    return ChangesReply::needsFullText(session->revision());
  }
  // The session journals the batch before it answers acked.
  if (beforeApply) beforeApply(changes, *session);
  const ApplyResult result = session->apply(changes.txId, changes.baseRevision, changes.changeSet,
                                            shown ? listenerToken_ : std::nullopt);
  switch (result.kind) {
    case ApplyResult::Kind::acked:
      if (shown) {
        reloadsWithoutAck_ = 0;
        changedSinceChecksum_ = true;
      }
      return ChangesReply::acked(result.revision);
    case ApplyResult::Kind::duplicate:
      return ChangesReply::duplicate(result.revision);
    case ApplyResult::Kind::needsFullText:
      if (shown && result.revision >= changes.baseRevision)
        reloadNote("needsFullText for tx " + changes.txId + " (host " +
                   std::to_string(result.revision) + ", base " +
                   std::to_string(changes.baseRevision) + ")");
      return ChangesReply::needsFullText(result.revision);
  }
  return ChangesReply::needsFullText(result.revision);
}

ChangesReply QtEditorBridgeController::handleRecoveryText(
    const EditorToHostMessage::RecoveryText& recovery) {
  if (environment_.editsFrozen()) {
    refusedWhileFrozen_ = true;
    return ChangesReply::needsFullText(0);
  }
  std::shared_ptr<NoteSession> session = sessionOfPageNote(recovery.noteId);
  if (!session) {
    status_.setRecoveryError(std::string(kRecoveryNoSession));
    return ChangesReply::needsFullText(0);
  }
  try {
    const auto note = environment_.store().note(recovery.noteId);
    BrowserRecoveryResult result;
    bool throughSession = false;
    if (!note && environment_.vault().access()) {
      result = environment_.vault().access()->saveRecoveredText(
          recovery.noteId, recovery.text, recovery.baseRevision, environment_.now());
    } else {
      result = session->recoverText(recovery.text, recovery.baseRevision);
      throughSession = true;
    }
    // The environment's own session of the note announces its copies itself.
    if (result.created &&
        !(throughSession && environment_.existingSession(recovery.noteId) == session))
      environment_.announceConflictCopy(result.note.id);
    status_.setRecoveryError(std::nullopt);
    return ChangesReply::acked(recovery.baseRevision);
  } catch (const std::exception& error) {
    status_.setEditable(false);
    status_.setRecoveryError(std::string(kRecoveryPaused));
    logNoteFailureOf(environment_, session,
                     "browser recovery could not be preserved; reload blocked", error);
    return ChangesReply::needsFullText(session->revision());
  }
}

void QtEditorBridgeController::handleError(const EditorToHostMessage::Error& error) {
  if (error.message.rfind(kReloadBlocked, 0) == 0) {
    status_.setRecoveryError(std::string(kRecoveryPaused));
    return;
  }
  Log::of("editor").error("editor error: " + error.message + "\n" + error.stack.value_or(""));
  reloadNote("editor error");
}

// ---- the web view

void QtEditorBridgeController::webContentProcessDidTerminate() {
  ++discardDocumentGeneration_;
  Log::of("editor").error("editor web content process terminated; reloading");
  isEditorReady_ = false;
  status_.setEditable(false);
  status_.setShowsNote(false);
  finishFreeze();
  pendingDeliveries_.clear();
  ++deliveryGeneration_;
  endChecksumRequests();
  if (KivoNotesWebView* view = webView()) view->load(editorPageURL());
}

}  // namespace kivo
