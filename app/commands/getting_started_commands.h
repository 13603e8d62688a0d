#pragma once

#include <QString>
#include <functional>

namespace kivo {

class AppModel;

// The Help menu's "Restore Getting Started Notes": puts missing getting-started notes back
// (trashed ones included) and shows their tag in a main window. Main thread only.
class GettingStartedCommands {
 public:
  static constexpr const char* title = "Restore Getting Started Notes";
  // An application-modal alert with one "OK" button.
  using Alert = std::function<void(const QString& message, const QString& informative)>;

  explicit GettingStartedCommands(AppModel* app, Alert alert = {});

  // Off without a model and while the application lock is on.
  bool isEnabled() const;
  void restoreGettingStartedNotes();

 private:
  AppModel* app_;
  Alert alert_;
};

}  // namespace kivo
