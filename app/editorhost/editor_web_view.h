#pragma once

#include <QColor>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "editor/host_to_editor_message.h"
#include "editorhost/asset_scheme.h"
#include "editorhost/editor_context_menu.h"
#include "environment/environment_services.h"
#include "quicklook/quick_look_controller.h"

class QContextMenuEvent;
class QKeyEvent;
class QMenu;
class QWebEngineProfile;
class QWebEngineUrlRequestJob;

namespace kivo {

// Serves the "morvelin-asset" scheme to the editor profile. Qt's request job takes no status
// or headers: a 200 is relayed as its type and bytes, every other answer fails as not found.
class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  explicit AssetSchemeHandler(QObject* parent = nullptr) : QWebEngineUrlSchemeHandler(parent) {}
  // Held weakly: the editors own their sources, and once they are all gone nothing is served.
  void setSources(const std::shared_ptr<const AssetSources>& sources) { sources_ = sources; }
  void requestStarted(QWebEngineUrlRequestJob* job) override;
  // Deferred requests answered so far, and those dropped because the page stopped them.
  int deferredAnswered = 0;
  int deferredDropped = 0;

  // The scheme's registration; must run before the QApplication exists.
  static void registerScheme();
  // Whether this process registered the scheme, and so can host editors.
  static bool isRegistered();

 private:
  std::weak_ptr<const AssetSources> sources_;
};

// Lets the engine give the pages' accessibility tree to a screen reader: on Linux Qt WebEngine
// builds none (the note's text, the caret, the links) unless told before it starts. It still
// builds one only while an assistive technology is active.
void allowPageAccessibility();

// Whether OpenGL here can only be a software rasterizer: `alwaysSoftware` (LIBGL_ALWAYS_SOFTWARE)
// asks for one, or `devices` (the machine's /dev) shows no GPU, neither a DRM node nor NVIDIA's.
bool openGLIsSoftwareOnly(const std::filesystem::path& devices, const char* alwaysSoftware);

// Where OpenGL can only be Mesa's software rasterizer (no GPU: a virtual machine, a virtual or
// remote display), the windows and the editors draw with Qt's and Chromium's own software paths:
// the rasterizer costs the process some 100 MB resident and a thread per core and draws no faster.
// Rendering a person set up through Qt's or the engine's variables is left alone. Must run before
// the QApplication exists; returns whether it chose software, and then the application must not
// ask for shared OpenGL contexts.
bool drawInSoftwareWithoutGPU();
// Once the QApplication exists: takes back what only this process's start needed, so that the
// programs it opens do not inherit it.
void settleSoftwareDrawing();
// Keeps what the engine writes at every launch out of the terminal: its start-up settings, its
// notes on the graphics and the sandbox, and Chromium's own log below fatal, unless the engine's
// flags are someone's own. The application's own messages pass. Runs after
// drawInSoftwareWithoutGPU and before the first page.
void quietEngineStartUp();

// The one profile of every editor: off the record, no HTTP cache, with the scheme handler.
QWebEngineProfile* editorProfile();
AssetSchemeHandler* editorSchemeHandler();

// Which navigations stay in the view: the editor page only. A clicked http or https link in
// the main frame (or asking for a new window) is handed to `openExternally`.
enum class NavigationDecision { allow, cancel };
NavigationDecision decideNavigation(const QUrl& url, bool linkClicked, bool mainFrame,
                                    const std::function<void(const QUrl&)>& openExternally);

// The editor's web view: the editor host's context menu and keys, and its attachment preview.
class KivoNotesWebView final : public QWebEngineView {
  Q_OBJECT
 public:
  explicit KivoNotesWebView(QWidget* parent = nullptr);

  // Set by the controller that owns the view; empty once it is gone.
  struct EditorHooks {
    std::function<EditorMenuState(bool editorFocused)> menuState;
    std::function<void(const FormatMenuItem&)> perform;
    // Present only while a reminder handler is installed.
    std::function<std::function<void(ReminderKind)>()> remind;
  };
  EditorHooks editorHooks;
  // Told the context menu once it is rewritten, before it shows.
  std::function<void(QMenu*)> onContextMenu;
  // The preview of this editor's attachments; empty once its controller is gone.
  QPointer<QuickLookController> quickLook;
  // Off while the page cannot deliver what is typed: keys then reach no page.
  bool takesKeys = true;
  // When a key last went on to the page.
  std::chrono::steady_clock::time_point lastKeyToPage{};

  // The page's standard menu rewritten for the editor through the hooks (nothing enabled and
  // no reminder items once the controller is gone), then handed to `onContextMenu`.
  void customizeContextMenu(QMenu& menu, const StandardMenuActions& actions);

  // The Format menu's shortcuts, taken before the page sees them: whether the key was used.
  bool handleFormatKey(QKeyEvent& event);

 public slots:
  void remindMeHandler() {}

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void childEvent(QChildEvent* event) override;
};

// The page of an editor view: judges every navigation by the policy, and answers a request
// for a new window with a page that is never shown.
class EditorWebPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  EditorWebPage(QWebEngineProfile* profile, QObject* parent);
  std::function<void(const QUrl&)> openExternally;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

// Builds an editor web view: the shared profile, JavaScript on, no plugins, no remote access
// from local content, the look's under-page colour, the zoom and the boot script.
KivoNotesWebView* makeEditorWebView(const EditorLook& look, double zoom);
// Replaces every user script with the boot script, at document creation in the main frame.
void installBootScript(const std::string& source, QWebEngineView* view);
// Paints the first frame in the look's colours: its variables and colour scheme on the root
// element and a style element "mv-boot" for the page and the editor surface.
std::string bootScript(const EditorLook& look);
// Once the page holds its settings: takes the boot variables and style away.
std::string settleScript(const EditorLook& look);
// The colour under the page, from the look's background.
QColor underPageColor(const EditorLook& look);

// The error of a send the page never answered: the page has stopped answering.
inline constexpr char kPageDidNotAnswer[] = "the page did not answer in time";

// The page as the controller talks to it.
class EditorPage {
 public:
  virtual ~EditorPage() = default;
  // Called once on the main thread with no error when the page took and handled the message.
  using SendCompletion = std::function<void(std::optional<std::string> error)>;
  virtual void send(const HostToEditorMessage& message, SendCompletion done) = 0;
  // Loads the page again; the waiter hears whether that load succeeded.
  virtual void reload(std::function<void(bool)> waiter) = 0;
  virtual void setWebView(KivoNotesWebView* view) = 0;
  virtual KivoNotesWebView* webView() const = 0;
  // What the page holds that the host has not acknowledged, as the JSON of {noteId,
  // baseRevision, text} or null; nothing when the page did not answer.
  using UnsentCompletion = std::function<void(std::optional<std::string> json)>;
  virtual void unsentText(UnsentCompletion done) { done(std::string("null")); }
};

// The page in a Qt web view. A message goes to window.__morvelin.deliver(id, json) in the
// main world; the page reports resolve or reject for that id through the channel. A wait ends
// on that report, on a failed call, when the page's document changes, or after the time-out.
class QtEditorPage final : public QObject, public EditorPage {
  Q_OBJECT
 public:
  explicit QtEditorPage(KivoNotesWebView* view);
  ~QtEditorPage() override;

  void send(const HostToEditorMessage& message, SendCompletion done) override;
  void reload(std::function<void(bool)> waiter) override;
  void setWebView(KivoNotesWebView* view) override;
  KivoNotesWebView* webView() const override { return view_.data(); }
  void unsentText(UnsentCompletion done) override;

  // The page's report for one delivery.
  void report(const QString& requestId, bool ok, const QString& error);
  // Ends every wait: the document they were sent to is gone.
  void pageReset(const std::string& why);
  // The outcome of the load a reload started.
  void completeReload(bool ok);

  // A page that posts or answers is working through a backlog, not stopped, and is waited for
  // however long it takes: a delivery it leaves unanswered for `deliveryTimeout` fails only once
  // the page has also said nothing for that long and no key sent to it since waits for it; with
  // keys waiting, once it has said nothing for `deliveryTimeout` times `busyTimeouts`.
  void heardFromPage() { lastHeard_ = std::chrono::steady_clock::now(); }
  std::chrono::milliseconds deliveryTimeout{30'000};
  int busyTimeouts = 4;
  std::uint64_t generation() const noexcept { return generation_; }
  std::size_t pendingDeliveries() const noexcept { return pending_.size(); }

 private:
  struct Pending {
    SendCompletion done;
    std::uint64_t generation = 0;
    QTimer* timer = nullptr;  // owned by the page, ended with deleteLater
    int timeouts = 0;
  };
  void timedOut(const std::string& id);
  void watch(KivoNotesWebView* view);
  void finish(const std::string& id, std::optional<std::string> error);

  QPointer<KivoNotesWebView> view_;
  std::vector<QMetaObject::Connection> connections_;
  std::map<std::string, Pending> pending_;
  std::uint64_t nextId_ = 0;
  std::uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point lastHeard_{};
  int reloadLoads_ = 0;
  std::vector<std::function<void(bool)>> reloadWaiters_;
};

// The object "bridge" of the page's web channel. `post` answers {"reply": …, "error": …}.
class BridgeChannelObject final : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<std::pair<QJsonValue, QString>(const QString& body)>;
  explicit BridgeChannelObject(QObject* parent = nullptr) : QObject(parent) {}
  // Holds its target weakly: once it is gone every post answers "editor host is gone".
  std::function<std::optional<Handler>()> target;
  std::function<void(const QString&, bool, const QString&)> onReport;

  Q_INVOKABLE QJsonObject post(const QString& body);
  Q_INVOKABLE void report(const QString& requestId, bool ok, const QString& error);
};

}  // namespace kivo
