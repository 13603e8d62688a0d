#include "editorhost/qt_editor_bridge_controller.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QMimeData>
#include <QWebChannel>
#include <QWebEngineScript>
#include <array>
#include <cmath>

#include "foundation/app_identity.h"
#include "foundation/log.h"
#include "privacy/locked_note_access.h"
#include "store/note_editor_state.h"
#include "store/settings.h"
#include "vault/privacy_error_code.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

const Log& editorLog() {
  static const Log log("editor");
  return log;
}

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
  EnvironmentLockedAttachments(NoteStore store, LockedAttachmentMemory& memory)
      : store_(std::move(store)), memory_(memory) {}
  bool isNoteLocked(const std::string& noteId) const override {
    try {
      const auto note = store_.note(noteId);
      return note && note->isLocked;
    } catch (const std::exception&) {
      return false;
    }
  }
  void attachmentData(const std::string& noteId, const std::string& fileName,
                      std::function<void(std::optional<std::string>)> done) override {
    done(cached("data|" + noteId + "|" + lowered(fileName)));
  }
  void thumbnailData(const std::string& noteId, const std::string& fileName, bool icon,
                     std::function<void(std::optional<std::string>)> done) override {
    done(cached(std::string(icon ? "icon|" : "preview|") + noteId + "|" + lowered(fileName)));
  }

 private:
  static std::string lowered(const std::string& name) {
    return QString::fromStdString(name)
        .normalized(QString::NormalizationForm_C)
        .toLower()
        .toStdString();
  }
  std::optional<std::string> cached(const std::string& key) const {
    const auto it = memory_.entries.find(key);
    if (it == memory_.entries.end()) return std::nullopt;
    return it->second;
  }
  NoteStore store_;
  LockedAttachmentMemory& memory_;
};

// One set of sources per environment, shared by its editors and gone with the last of them.
std::shared_ptr<const AssetSources> sourcesFor(AppEnvironment& environment,
                                               const fs::path& editorResources) {
  static std::weak_ptr<const AssetSources> current;
  static const AppEnvironment* owner = nullptr;
  static fs::path root;
  const fs::path wanted = AssetSources::canonicalRoot(editorResources);
  if (auto live = current.lock(); live && owner == &environment && root == wanted) return live;
  auto sources = std::make_shared<AssetSources>();
  sources->root = wanted;
  sources->attachments.emplace(environment.paths(), environment.database());
  sources->lockedAttachments = std::make_shared<EnvironmentLockedAttachments>(
      environment.store(), environment.lockedAttachments());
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
  if (KivoNotesWebView* view = controller->webView()) view->load(editorPageURL());
  if (options.checksumInterval) {
    controller->checksumTimer_.setInterval(*options.checksumInterval);
    connect(&controller->checksumTimer_, &QTimer::timeout, controller.get(), [weak] {
      if (auto self = weak.lock()) self->checksumTick();
    });
    controller->checksumTimer_.start();
  }
  return controller;
}

QtEditorBridgeController::QtEditorBridgeController(Passkey, AppEnvironment& environment,
                                                   Options& options)
    : environment_(environment),
      attachments_(AttachmentStore(environment.paths(), environment.database())),
      completions_(environment.database()),
      openExternally_(std::move(options.openExternally)),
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
  editorSettings_.appearance = currentLook_.appearance;
  editorSettings_.reduceMotion = currentLook_.reduceMotion;
  zoom_ = snapEditorZoom(snapshot.editorZoom);

  const fs::path resources =
      options.editorResources.value_or(coreResourceBundle().folder / "Editor");
  // Held for as long as this editor lives: the scheme serves nothing once every editor went.
  assetSources_ = sourcesFor(environment, resources);
  KivoNotesWebView* view = makeEditorWebView(currentLook_, zoom_);
  ownView_ = view;
  if (options.page) {
    page_ = std::move(options.page);
  } else {
    page_ = std::make_unique<QtEditorPage>(view);
  }
}

QtEditorBridgeController::~QtEditorBridgeController() {
  checksumTimer_.stop();
  finishFreeze();
  if (listenerToken_ && session_) session_->removeListener(*listenerToken_);
  listenerToken_.reset();
  if (channel_) {
    for (QObject* object : channel_->registeredObjects()) channel_->deregisterObject(object);
  }
  page_.reset();
  delete ownView_.data();
}

void QtEditorBridgeController::attachWebView(KivoNotesWebView* view) {
  if (!view) return;
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  if (auto* page = qobject_cast<EditorWebPage*>(view->page())) {
    page->openExternally = [weak](const QUrl& url) {
      if (auto self = weak.lock(); self && self->openExternally_) self->openExternally_(url);
    };
  }
  blockMenus_.popUp = [](QMenu*, const QRect&) {};
  attachments_.popUp = [](QMenu*) {};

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
    if (error) editorLog().error(name + " failed: " + *error);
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
      editorLog().error("loadNote failed: " + *error);
    } else {
      editorLog().error("applyExternalChange failed: " + *error);
      if (isShown(noteId)) reloadNote("applyExternalChange failed");
    }
    return;
  }
  if (generation == deliveryGeneration_ && kind == DeliveryKind::load)
    recoverySourceSession_.reset();
}

void QtEditorBridgeController::pushSettings() {
  // Only what differs from what the page holds travels.
  EditorSettings changed;
  const auto take = [](auto& out, const auto& wanted, const auto& held) {
    if (wanted && wanted != held) out = wanted;
  };
  take(changed.hideMarkdown, editorSettings_.hideMarkdown, pageSettings_.hideMarkdown);
  take(changed.autoSortTodos, editorSettings_.autoSortTodos, pageSettings_.autoSortTodos);
  take(changed.showHeadingLevels, editorSettings_.showHeadingLevels,
       pageSettings_.showHeadingLevels);
  take(changed.autocomplete, editorSettings_.autocomplete, pageSettings_.autocomplete);
  take(changed.typewriterMode, editorSettings_.typewriterMode, pageSettings_.typewriterMode);
  take(changed.typography, editorSettings_.typography, pageSettings_.typography);
  take(changed.theme, editorSettings_.theme, pageSettings_.theme);
  take(changed.appearance, editorSettings_.appearance, pageSettings_.appearance);
  take(changed.reduceMotion, editorSettings_.reduceMotion, pageSettings_.reduceMotion);
  if (changed == EditorSettings{}) return;
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  page_->send({HostToEditorMessage::SetSettings{changed}},
              [weak, changed](std::optional<std::string> error) {
                if (error) return editorLog().error("setSettings failed: " + *error);
                auto self = weak.lock();
                if (!self) return;
                // The page keeps every field a message leaves out.
                EditorSettings& held = self->pageSettings_;
                const auto keep = [](auto& field, const auto& sent) {
                  if (sent) field = sent;
                };
                keep(held.hideMarkdown, changed.hideMarkdown);
                keep(held.autoSortTodos, changed.autoSortTodos);
                keep(held.showHeadingLevels, changed.showHeadingLevels);
                keep(held.autocomplete, changed.autocomplete);
                keep(held.typewriterMode, changed.typewriterMode);
                keep(held.typography, changed.typography);
                keep(held.theme, changed.theme);
                keep(held.appearance, changed.appearance);
                keep(held.reduceMotion, changed.reduceMotion);
              });
}

void QtEditorBridgeController::sendTagIcons() {
  std::map<std::string, std::string> icons;
  try {
    icons = completions_.tagIconTable();
  } catch (const std::exception& error) {
    editorLog().error(std::string("could not read tag icons: ") + error.what());
    return;
  }
  if (icons == editorTagIcons_ || !isEditorReady_) return;
  std::weak_ptr<QtEditorBridgeController> weak = weak_from_this();
  page_->send({HostToEditorMessage::TagIcons{icons}},
              [weak, icons](std::optional<std::string> error) {
                if (error) return editorLog().error("tagIcons failed: " + *error);
                if (auto self = weak.lock()) self->editorTagIcons_ = icons;
              });
}

void QtEditorBridgeController::focusEditor() {
  if (KivoNotesWebView* view = webView()) view->setFocus();
  if (!isEditorReady_) {
    focusWhenReady_ = true;
    return;
  }
  send({HostToEditorMessage::Focus{}}, "focus");
}

void QtEditorBridgeController::resignEditorFocus() {
  focusWhenReady_ = false;
  if (KivoNotesWebView* view = webView()) view->clearFocus();
}

void QtEditorBridgeController::flushPendingHeadingScroll() {
  if (!pendingHeadingScroll_ || !isEditorReady_) return;
  auto [noteId, index] = *std::exchange(pendingHeadingScroll_, std::nullopt);
  if (isShown(noteId))
    send({HostToEditorMessage::ScrollToHeading{noteId, index}}, "scrollToHeading");
}

void QtEditorBridgeController::flushPendingSelectRange() {
  if (!pendingSelectRange_ || !isEditorReady_) return;
  auto range = *std::exchange(pendingSelectRange_, std::nullopt);
  if (isShown(range.noteId))
    send({HostToEditorMessage::SelectRange{range.noteId, range.anchor, range.head}}, "selectRange");
}

void QtEditorBridgeController::highlightSearch(const std::string& noteId, const std::string& query,
                                               std::vector<std::string> terms) {
  if (!isEditorReady_ || !isShown(noteId)) {
    pendingFind_ = PendingFind{noteId, query, std::move(terms)};
    return;
  }
  pendingFind_.reset();
  send({HostToEditorMessage::SearchHighlight{noteId, query, std::move(terms)}}, "searchHighlight");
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

void QtEditorBridgeController::reloadNote(const std::string& reason) {
  if (!isEditorReady_ || !session_) return;
  const std::string noteId = session_->noteId();
  if (auto it = pendingDeliveries_.find(noteId);
      it != pendingDeliveries_.end() && it->second.loads > 0)
    return;  // a load is already on its way
  if (reloadsWithoutAck_ > 4) {
    editorLog().fault("not reloading note " + noteId + " again (" + reason +
                      "): " + std::to_string(reloadsWithoutAck_) + " reloads without an ack");
    return;
  }
  ++reloadsWithoutAck_;
  editorLog().notice("reloading note " + noteId + ": " + reason);
  loadNoteIntoPage();
}

// ---- showing and closing notes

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
    if (!recoverySourceSession_ && !environment_.isKeyed(*session_))
      recoverySourceSession_ = session_;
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
    editorLog().error("could not read note " + noteId + ": " + error.what());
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
    editorLog().error("could not read folds of " + noteId + ": " + error.what());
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
  if (pendingFind_ && pendingFind_->noteId == noteId) {
    auto find = *std::exchange(pendingFind_, std::nullopt);
    highlightSearch(find.noteId, find.query, std::move(find.terms));
  }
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
    recoverySourceSession_.reset();
  } else if (!recoverySourceSession_ && session && !environment_.isKeyed(*session)) {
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
  // Until the confirmed clear exists a locked note's page is emptied with the same placeholder,
  // which carries none of its text.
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
    editorLog().error("could not reopen note " + noteId + ": " + privacyErrorCode(error));
  }
}

void QtEditorBridgeController::openLockedNoteAfterUnlock() {
  if (!status_.lockedNoteId()) return;
  const std::string noteId = *status_.lockedNoteId();
  status_.setLockedNoteId(std::nullopt);
  try {
    showNote(noteId);
  } catch (const std::exception& error) {
    editorLog().error("could not open note " + noteId +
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
    editorLog().error(std::string(kInvalidMessage) + ": <" + std::to_string(body.size()) +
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
              editorLog().error("could not store folds of " + folds.noteId + ": " + error.what());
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
          [&](const M::CopyText& copy) -> Reply {
            if (QClipboard* clipboard = QGuiApplication::clipboard()) {
              auto* data = new QMimeData;
              data->setText(QString::fromStdString(copy.text));
              if (copy.html) data->setHtml(QString::fromStdString(*copy.html));
              clipboard->setMimeData(data);
            }
            return std::nullopt;
          },
          // Scroll positions are not kept; menus, attachments, previews, freezes and
          // completions are answered by their owners once those exist.
          [&](const auto&) -> Reply { return std::nullopt; },
      },
      message.payload);
}

void QtEditorBridgeController::handleReady(const EditorToHostMessage::Ready& ready) {
  if (ready.version != bridgeVersion)
    editorLog().error("editor bridge version " + std::to_string(ready.version) + " != host " +
                      std::to_string(bridgeVersion));
  isEditorReady_ = true;
  finishFreeze();
  pendingDeliveries_.clear();
  ++deliveryGeneration_;
  reloadsWithoutAck_ = 0;
  pageSettings_ = defaultPageSettings();
  editorTagIcons_.clear();
  pushSettings();
  sendTagIcons();
  loadNoteIntoPage();
  flushPendingHeadingScroll();
  flushPendingSelectRange();
  if (focusWhenReady_) {
    focusWhenReady_ = false;
    focusEditor();
  }
}

ChangesReply QtEditorBridgeController::handleChanges(const EditorToHostMessage::Changes& changes) {
  std::shared_ptr<NoteSession> session =
      isShown(changes.noteId) ? session_ : environment_.existingSession(changes.noteId);
  if (!session) {
    editorLog().error("changes for unknown note " + changes.noteId);
    return ChangesReply::needsFullText(0);
  }
  const bool shown = session == session_;
  if (environment_.editsFrozen()) {
    refusedWhileFrozen_ = true;
    return ChangesReply::needsFullText(session->revision());
  }
  if (readOnlyLoaded_.count(changes.noteId)) {
    editorLog().error("changes " + changes.txId + " for read-only note " + changes.noteId +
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
  std::shared_ptr<NoteSession> session;
  if (isShown(recovery.noteId)) {
    session = session_;
  } else if (recoverySourceSession_ && recoverySourceSession_->noteId() == recovery.noteId) {
    session = recoverySourceSession_;
  } else {
    session = environment_.existingSession(recovery.noteId);
  }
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
  editorLog().error("editor error: " + error.message + "\n" + error.stack.value_or(""));
  reloadNote("editor error");
}

// ---- the web view

void QtEditorBridgeController::webContentProcessDidTerminate() {
  ++discardDocumentGeneration_;
  editorLog().error("editor web content process terminated; reloading");
  isEditorReady_ = false;
  status_.setEditable(false);
  status_.setShowsNote(false);
  finishFreeze();
  pendingDeliveries_.clear();
  ++deliveryGeneration_;
  for (auto& [id, callback] : std::exchange(checksumRequests_, {}))
    callback(std::nullopt, std::nullopt);
  if (KivoNotesWebView* view = webView()) view->load(editorPageURL());
}

}  // namespace kivo
