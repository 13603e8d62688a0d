#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "editor/selection_range.h"
#include "environment/app_environment.h"
#include "foundation/user_defaults.h"
#include "qt/later_services.h"
#include "session/note_session.h"

namespace kivo {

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
  using VoiceFactory = std::function<std::unique_ptr<InertVoiceCaptureModel>(AppEnvironment&)>;

  AppModel(std::unique_ptr<AppEnvironment> environment, UserDefaults& defaults,
           bool pullsFromBearAtLaunch, const VoiceFactory& voiceFactory = {});
  ~AppModel() override;

  AppEnvironment& environment() noexcept { return *environment_; }
  UserDefaults& defaults() noexcept { return defaults_; }
  bool pullsFromBearAtLaunch() const noexcept { return pullsFromBearAtLaunch_; }
  InertVoiceCaptureModel& voice() noexcept { return *voice_; }
  bool isMakingVoiceNote() const noexcept { return isMakingVoiceNote_; }

  // Set once, when the application begins to quit.
  bool isQuitting = false;
  // Told when a capture window closed; set by capture from anywhere.
  std::function<void(const std::string& noteId)> onCaptureWindowClosed;

  // Shows a note in a window; false when no window can open or queue it now. Until note
  // windows exist nothing can, so every request is refused.
  std::function<bool(const OpenNoteRequest&)> openNote = [](const OpenNoteRequest&) {
    return false;
  };
  // The editor of the most recently active window showing a note; none until windows show notes.
  std::function<std::optional<FrontEditor>()> frontEditor = [] {
    return std::optional<FrontEditor>();
  };

  // Replaceable system pieces.
  std::function<std::optional<std::string>()> clipboardText;
  std::function<void()> beep;
  std::function<void()> activate;
  std::function<QList<QWindow*>()> lockableWindows;

  // Before the application lock covers the windows: the windows that show notes drop their
  // pending work here once they exist.
  void prepareForLock();
  // After unlocking: the window titles hidden for the lock come back.
  void restoreWindowTitles();

  // The stamp of the window's last activation; 0 when it never became active.
  std::int64_t activationStamp(const QWindow* window) const;
  std::int64_t activationCounter() const noexcept { return activationCounter_; }
  // Windows with a stamp that still exist.
  std::size_t stampedWindowCount() const;
  // A window became the focus window; anything that is not a window stamps nothing.
  void recordWindowActivation(QObject* object);

 private:
  std::unique_ptr<AppEnvironment> environment_;
  UserDefaults& defaults_;
  bool pullsFromBearAtLaunch_;
  std::unique_ptr<InertVoiceCaptureModel> voice_;
  bool isMakingVoiceNote_ = false;
  std::vector<std::pair<QPointer<QWindow>, std::int64_t>> windowActivation_;
  std::int64_t activationCounter_ = 0;
  QMetaObject::Connection activationObserver_;
  // Handlers registered on the environment reach the model only while it lives.
  std::shared_ptr<AppModel*> self_ = std::make_shared<AppModel*>(this);
};

}  // namespace kivo
