#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLayout>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/app_test_support.h"
#include "app/qt_test_application.h"
#include "appmodel/app_model.h"
#include "environment/capture_settings.h"
#include "scenes/kivo_notes_app.h"
#include "settings/settings_view.h"

namespace kivo::test {

// The application model over a library of its own, with a lock that opens when asked, and the
// scenes that open the settings window.
class SettingsWindowTest : public EnvironmentTest {
 protected:
  SettingsWindowTest() : defaults_(temp_.path() / "defaults", "test") {}
  ~SettingsWindowTest() override {
    scenes_.reset();
    app_.reset();
  }

  AppModel& app() {
    if (!app_) {
      AppEnvironment::Inputs in = inputs();
      in.authenticator = std::make_shared<YesAuthenticator>();
      if (adjustInputs) adjustInputs(in);
      app_ = std::make_unique<AppModel>(std::make_unique<AppEnvironment>(std::move(in)), defaults_,
                                        true);
      captureSettings_ = std::make_unique<CaptureSettings>(defaults_, false);
    }
    return *app_;
  }
  AppEnvironment& environment() { return app().environment(); }
  KivoNotesApp& scenes() {
    app();
    if (!scenes_) {
      scenes_ = std::make_unique<KivoNotesApp>(app_.get(), std::nullopt, *captureSettings_, [] {});
    }
    return *scenes_;
  }
  // Opens the settings window ("Settings…") and gives its content.
  SettingsView* openSettings() {
    QWidget* window = scenes().openSettings();
    window_ = window;
    return window->findChild<SettingsView*>();
  }
  template <class Pane>
  Pane* showPane(SettingsTab tab) {
    SettingsView* view = openSettings();
    view->select(tab);
    return qobject_cast<Pane*>(view->pane(tab));
  }
  // Runs the environment's main thread and Qt's queue until both are idle.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      main_.runUntilIdle();
      QCoreApplication::processEvents();
    }
  }
  // Runs both queues until `done` holds; observation reads arrive from the database's thread.
  bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      settle();
      if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  // Saves what a person sees of the window, for looking at.
  void screenshot(const std::string& name) {
    ASSERT_TRUE(window_);
    window_->adjustSize();
    if (QLayout* layout = window_->layout(); layout != nullptr && layout->hasHeightForWidth()) {
      window_->resize(window_->width(), layout->totalHeightForWidth(window_->width()));
    }
    QCoreApplication::processEvents();
    QDir().mkpath(KIVO_SCREENSHOTS);
    const QString path = QString(KIVO_SCREENSHOTS) + "/" + QString::fromStdString(name) + ".png";
    ASSERT_TRUE(window_->grab().save(path));
  }
  static void saveShot(const QImage& shot, const std::string& name) {
    QDir().mkpath(KIVO_SCREENSHOTS);
    ASSERT_TRUE(shot.save(QString(KIVO_SCREENSHOTS) + "/" + QString::fromStdString(name) + ".png"));
  }
  static std::vector<std::string> items(const QComboBox* menu) {
    std::vector<std::string> texts;
    for (int i = 0; i < menu->count(); ++i) {
      if (!menu->itemText(i).isEmpty()) texts.push_back(menu->itemText(i).toStdString());
    }
    return texts;
  }

  std::function<void(AppEnvironment::Inputs&)> adjustInputs;
  UserDefaults defaults_;
  QtApplication qt_;
  std::unique_ptr<AppModel> app_;
  std::unique_ptr<CaptureSettings> captureSettings_;
  std::unique_ptr<KivoNotesApp> scenes_;
  QWidget* window_ = nullptr;
};

}  // namespace kivo::test
