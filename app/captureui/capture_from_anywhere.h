#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kivo {

class AppModel;

// The desktop's running applications, as capture from anywhere needs them.
class FrontmostAppProviding {
 public:
  virtual ~FrontmostAppProviding() = default;
  // The application in front when it is not this process.
  virtual std::optional<std::string> frontmostApplication() const = 0;
  virtual bool isApplicationActive() const = 0;
  // Gives the focus back to a remembered application; false when it is gone.
  virtual bool reactivate(const std::string& identity) = 0;
  virtual void activateApplication() = 0;
};

// What capture from anywhere asks of the application model.
struct CaptureApp {
  std::function<bool()> isLocked;
  // The front main window comes forward, or a main window opens.
  std::function<void()> bringMainWindowForward;
  // A new capture note in its capture window; none when the store failed or the app is locked.
  std::function<std::optional<std::string>()> captureThought;
  // Whether the note is still a capture, waiting for its window or shown in it.
  std::function<bool(const std::string& noteId)> isCapture;
  std::function<void(const std::string& noteId)> bringNoteWindowForward;

  // The application model's own, over its environment and windows.
  static CaptureApp of(AppModel& app);
};

// A thought jotted while another application is in front: the global shortcut or the tray
// opens one capture window, and closing it gives the focus back. Main thread only.
class CaptureFromAnywhere {
 public:
  struct Open {
    std::string noteId;
    std::optional<std::string> previousApp;
    bool operator==(const Open&) const = default;
  };

  CaptureFromAnywhere(CaptureApp app, std::unique_ptr<FrontmostAppProviding> workspace);

  void capture();
  void captureWindowClosed(const std::string& noteId);
  const std::optional<Open>& open() const noexcept { return open_; }
  FrontmostAppProviding& workspace() noexcept { return *workspace_; }

 private:
  CaptureApp app_;
  std::unique_ptr<FrontmostAppProviding> workspace_;
  std::optional<Open> open_;
};

}  // namespace kivo
