/*
 * Sets up what the note window tests share: an application model over its own library, capture
 * settings, and scenes that open real windows. Windows are made only when a test asks for
 * scenes(). Work then moves through two queues, which are drained separately: settle() for Qt's
 * events and main_.runUntilIdle() for the model's executor.
 */
#pragma once

#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QWindow>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app_test_support.h"
#include "app/menu_test_support.h"
#include "app/qt_test_application.h"
#include "appmodel/app_model.h"
#include "environment/capture_settings.h"
#include "scenes/kivo_notes_app.h"

namespace kivo::test {

// Lets queued Qt work run: deferred closes, deletions, activation.
inline void settle(int rounds = 5) {
  // processEvents leaves deferred deletions undelivered here, so they are sent by hand. Several
  // rounds are needed because a handled close or deletion may queue further events.
  for (int i = 0; i < rounds; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Returns void because ASSERT_TRUE leaves the function with a plain return.
inline void saveScreenshot(const QPixmap& pixmap, const std::string& name) {
  const std::filesystem::path folder = KIVO_SCREENSHOT_DIR;
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(pixmap.save(QString::fromStdString((folder / name).string())));
}

// The application model over a library of its own, with a lock that opens when asked, and the
// scenes that make its windows.
class NoteWindowsTest : public EnvironmentTest {
 protected:
  NoteWindowsTest() : defaults_(temp_.path() / "defaults", "test") {
    AppEnvironment::Inputs in = inputs();
    in.authenticator = std::make_shared<YesAuthenticator>();
    app_ = std::make_unique<AppModel>(std::make_unique<AppEnvironment>(std::move(in)), defaults_,
                                      true);
    app_->beep = [this] { ++beeps_; };
    captureSettings_ = std::make_unique<CaptureSettings>(defaults_, false);
  }
  // The scenes hold a bare pointer to the model, so they go first; both go while the Qt
  // application still exists.
  ~NoteWindowsTest() override {
    scenes_.reset();
    app_.reset();
  }

  AppModel& app() { return *app_; }
  AppLock& lock() { return app_->environment().appLock(); }
  KivoNotesApp& scenes() {
    if (!scenes_) {
      scenes_ = std::make_unique<KivoNotesApp>(app_.get(), std::nullopt, *captureSettings_,
                                               std::function<void()>());
    }
    return *scenes_;
  }
  // Turning the lock on finishes only once the executor has run, so it is checked before locking.
  // A failed assertion leaves this helper but not the calling test.
  void lockApp() {
    if (!lock().isEnabled()) {
      lock().setEnabled(true, [](AppLock::EnableResult) {});
      main_.runUntilIdle();
      ASSERT_TRUE(lock().isEnabled());
    }
    lock().lockNow();
    ASSERT_TRUE(lock().isLocked());
  }
  void unlockApp() {
    lock().unlock();
    main_.runUntilIdle();
    ASSERT_FALSE(lock().isLocked());
  }
  std::string newNote(const std::string& text) {
    return app_->environment().store().createNote(text, clock_.now()).id;
  }
  // The query must give a row, as a count does, because the result is dereferenced unchecked.
  std::int64_t count(const std::string& sql) {
    return *scalar<std::int64_t>(app_->environment().database(), sql.c_str());
  }

  UserDefaults defaults_;
  // Declared before the model and the scenes, so it exists before any widget and outlives them.
  QtApplication qt_;
  std::unique_ptr<AppModel> app_;
  std::unique_ptr<CaptureSettings> captureSettings_;
  std::unique_ptr<KivoNotesApp> scenes_;
  int beeps_ = 0;
};

}  // namespace kivo::test
