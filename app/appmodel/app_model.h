#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "applock/app_lock_gate.h"
#include "editor/selection_range.h"
#include "environment/app_environment.h"
#include "foundation/user_defaults.h"
#include "notewindow/window_states.h"
#include "session/note_session.h"
#include "settings/settings_model.h"
#include "voiceui/voice_capture_model.h"

namespace kivo {

class QuickOpenCommands;
class VoicePanelController;

// What a caller wants shown: a note, where in it, and how.
struct OpenNoteRequest {
  std::string noteId;
  std::optional<int> headingIndex;
  bool edit = false;
  bool newWindow = false;
  bool floating = false;
  std::optional<SelectionRange> selection;  // UTF-16 offsets
  std::optional<std::string> find;
  bool showWindow = true;

  bool operator==(const OpenNoteRequest&) const = default;
};

// A window the model may ask the window system for: a main window, or a note window for a note.
struct WindowRequest {
  enum class Kind { main, note };
  Kind kind = Kind::main;
  std::string noteId;  // only for `note`

  static WindowRequest main() { return {Kind::main, {}}; }
  static WindowRequest note(std::string noteId) { return {Kind::note, std::move(noteId)}; }
  bool operator==(const WindowRequest&) const = default;
};

// The answer to a note window asking for its state.
struct NoteWindowLookup {
  enum class Kind {
    ready,    // `state` is the window's new state
    notNow,   // the app is locked: stay empty and ask again when it opens
    refused,  // every request for the note predates the last lock: close the window
  };
  Kind kind = Kind::notNow;
  std::shared_ptr<NoteWindowState> state;
};

// The editor the user works in, as automation reads it.
struct FrontEditor {
  std::shared_ptr<NoteSession> session;
  std::optional<SelectionRange> selection;  // UTF-16 offsets
};

// The application-wide model: owns the environment and keeps the window bookkeeping. Main
// thread only.
class AppModel final : public QObject {
  Q_OBJECT
 public:
  using VoiceFactory = std::function<std::unique_ptr<VoiceCaptureModel>(AppEnvironment&)>;

  AppModel(std::unique_ptr<AppEnvironment> environment, UserDefaults& defaults,
           bool pullsFromBearAtLaunch, const VoiceFactory& voiceFactory = {});
  ~AppModel() override;

  AppEnvironment& environment() noexcept { return *environment_; }
  UserDefaults& defaults() noexcept { return defaults_; }
  // The one settings model of the process, over the environment's database.
  SettingsModel& settings() noexcept { return *settings_; }
  bool pullsFromBearAtLaunch() const noexcept { return pullsFromBearAtLaunch_; }
  // Quick open and the template picker, with their commands.
  QuickOpenCommands& quickOpenCommands() noexcept { return *quickOpenCommands_; }
  VoiceCaptureModel& voice() noexcept { return *voice_; }
  VoicePanelController& voicePanel() noexcept { return *voicePanel_; }
  bool isMakingVoiceNote() const noexcept { return isMakingVoiceNote_; }
  // A voice note into a new note; nothing while locked or while a voice note is made.
  void makeVoiceNote();
  // A voice note at the caret of the window's editor (the main window's when given), else at
  // the end of its note; nothing without a note in that editor.
  void insertVoiceNote(MainWindowState* main, NoteWindowState* noteWindow);

  // Set once, when the application begins to quit.
  bool isQuitting = false;
  // Told when a capture window closed; set by capture from anywhere.
  std::function<void(const std::string& noteId)> onCaptureWindowClosed;

  // Shows a note in a window; false while the app is locked or when no window can take or
  // queue it. Replaceable, for the tests of its callers.
  std::function<bool(const OpenNoteRequest&)> openNote;
  // The editor the user looks at: the focus window's, else the one activated last.
  std::function<std::optional<FrontEditor>()> frontEditor;

  // ---- what openNote and frontEditor do
  bool routeOpenNote(const OpenNoteRequest& request);
  std::optional<FrontEditor> findFrontEditor() const;
  // The open note window showing the note, when it exists.
  NoteWindowState* noteWindowShowing(const std::string& noteId) const;
  bool showNoteInMainWindow(const OpenNoteRequest& request, MainWindowState& state);
  void applyToNoteWindow(const OpenNoteRequest& request, NoteWindowState& state);
  // The find text, then the selection; the keyboard focus last.
  static void applyOpenRequest(const OpenNoteRequest& request, QtEditorBridgeController* editor);
  QtEditorBridgeController* editorOfWindow(const QWidget* window) const;
  std::shared_ptr<QtEditorBridgeController> frontEditorController() const;

  // ---- capture windows
  // An empty note in a window of its own; its id, or none (with a beep) when it could not.
  std::optional<std::string> captureThought();
  // A note window closes: a capture's empty note goes back to the trash once its page
  // confirmed it untouched; `finish` runs after that check, or at once for any other window.
  void captureWindowWillClose(const std::string& noteId, QtEditorBridgeController* editor,
                              std::function<void()> finish);
  // Asks the page, then answers on the main thread whether the capture is as it was made.
  void captureIsUntouched(const std::string& noteId, QtEditorBridgeController* editor,
                          std::function<void(bool)> done);
  std::size_t captureClosesRunning() const noexcept { return captureCloses_.size(); }

  // Makes the editor every new window state owns; windows get none while it is empty.
  std::function<std::shared_ptr<QtEditorBridgeController>(AppEnvironment&)> makeEditor;

  // Replaceable system pieces.
  std::function<std::optional<std::string>()> clipboardText;
  std::function<void()> beep;
  std::function<void()> activate;
  // The windows whose dialogs end and titles hide when the app locks.
  std::function<QList<QWidget*>()> lockableWindows;

  // Before the application lock covers the windows: drops the window work waiting, puts away
  // dialogs and tool windows and hides every title.
  void prepareForLock();
  // After unlocking: the window titles hidden for the lock come back.
  void restoreWindowTitles();

  // ---- window routing (main thread)
  using WindowOpener = std::function<void(const WindowRequest&)>;
  using MainAction = std::function<void(MainWindowState&)>;
  static constexpr std::size_t maxQueuedRequests = 16;

  // Asks for a window; false only when it had to wait and the queue was full.
  bool requestWindow(const WindowRequest& request);
  // The window system's way of opening windows, from a window being shown; opens every request
  // that waited for it.
  void installWindowOpener(WindowOpener opener);
  bool hasWindowOpener() const noexcept { return static_cast<bool>(openWindowRequest_); }
  // Expires with the model; for work that may outlive it.
  std::weak_ptr<AppModel*> weakSelf() const { return self_; }
  // Opens the note in a window of its own, starting at the heading or caret; false while the
  // app is locked or when the request could not wait.
  bool openNoteWindow(const std::string& noteId, std::optional<int> headingIndex = std::nullopt,
                      std::optional<int> caret = std::nullopt);
  void dropPendingNoteRequests();
  // Asked by a note window being shown.
  NoteWindowLookup noteWindowState(const std::string& noteId);
  // Asked by a main window being shown while the app is open.
  std::shared_ptr<MainWindowState> makeMainWindowState();
  void forgetMainWindow(const MainWindowState& state);
  std::vector<MainWindowState*> liveMainWindows() const;
  std::vector<std::pair<MainWindowState*, int>> liveMainWindowRefs() const;
  std::vector<NoteWindowState*> liveNoteWindows() const;
  // The main window the user worked in last.
  MainWindowState* frontMainWindow() const;
  // Work that needs a main window: at once in the front one, else it waits for the next one
  // made (at most 16 waiting; false when full) and one main window is asked for.
  bool withMainWindow(MainAction action);
  bool showTagInMainWindow(const std::string& tagPath);
  void newNote();
  void newNoteInNewWindow(MainWindowState* front);

  // Waiting work, in the open for the window hosts and the tests.
  const std::vector<WindowRequest>& queuedWindowRequests() const noexcept {
    return queuedWindowRequests_;
  }
  const std::map<std::string, std::vector<std::int64_t>>& noteRequestGenerations() const noexcept {
    return noteRequestGenerations_;
  }
  const std::map<std::string, int>& pendingCarets() const noexcept { return pendingCarets_; }
  const std::map<std::string, int>& pendingHeadings() const noexcept { return pendingHeadings_; }
  const std::optional<std::string>& pendingTagSelection() const noexcept {
    return pendingTagSelection_;
  }
  std::map<std::string, OpenNoteRequest>& pendingNoteOpens() noexcept { return pendingNoteOpens_; }
  std::size_t pendingMainActionCount() const noexcept { return pendingMainActions_.size(); }
  bool madeMainWindow() const noexcept { return madeMainWindow_; }

  // The stamp of the window's last activation; 0 when it never became active.
  std::int64_t activationStamp(const QWindow* window) const;
  std::int64_t activationCounter() const noexcept { return activationCounter_; }
  // Windows with a stamp that still exist.
  std::size_t stampedWindowCount() const;
  // A window became the focus window; anything that is not a window stamps nothing.
  void recordWindowActivation(QObject* object);

 private:
  std::unique_ptr<AppEnvironment> environment_;
  std::unique_ptr<SettingsModel> settings_;
  UserDefaults& defaults_;
  std::unique_ptr<QuickOpenCommands> quickOpenCommands_;
  bool pullsFromBearAtLaunch_;
  std::unique_ptr<VoiceCaptureModel> voice_;
  std::unique_ptr<VoicePanelController> voicePanel_;
  ObservationToken voiceBusyObservation_;
  bool isMakingVoiceNote_ = false;
  std::vector<std::pair<QPointer<QWindow>, std::int64_t>> windowActivation_;
  std::int64_t activationCounter_ = 0;
  QMetaObject::Connection activationObserver_;
  AppLockWindowScrubber windowScrubber_;

  bool isLocked();
  std::shared_ptr<NoteWindowState> makeNoteWindowState(const std::string& noteId);
  void dropPendingWindowWork();
  void bringForward(MainWindowState& state);

  WindowOpener openWindowRequest_;
  std::vector<WindowRequest> queuedWindowRequests_;
  std::map<std::string, std::vector<std::int64_t>> noteRequestGenerations_;
  std::map<std::string, int> pendingCarets_;
  std::map<std::string, int> pendingHeadings_;
  std::optional<std::string> pendingTagSelection_;
  std::map<std::string, OpenNoteRequest> pendingNoteOpens_;
  std::vector<MainAction> pendingMainActions_;
  struct WeakMainWindow {
    std::weak_ptr<MainWindowState> state;
    int serial;
  };
  struct WeakNoteWindow {
    std::weak_ptr<NoteWindowState> state;
    int serial;
  };
  std::vector<WeakMainWindow> mainWindowRefs_;
  std::vector<WeakNoteWindow> noteWindowRefs_;
  std::map<int, std::function<void()>> captureCloses_;
  int captureCloseSerial_ = 0;
  bool madeMainWindow_ = false;
  int windowSerial_ = 0;
  // Handlers registered on the environment reach the model only while it lives.
  std::shared_ptr<AppModel*> self_ = std::make_shared<AppModel*>(this);
};

}  // namespace kivo
