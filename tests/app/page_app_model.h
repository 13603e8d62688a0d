#pragma once

#include <memory>
#include <utility>

#include "app/app_test_support.h"
#include "appmodel/app_model.h"
#include "common/qt_main_executor.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/background_worker.h"
#include "foundation/user_defaults.h"

namespace kivo::test {

// The application model on Qt's loop, real time and worker threads, with the real editor page
// in every window and an application lock that opens when asked.
inline std::unique_ptr<AppModel> appModelWithPages(AppEnvironment::Inputs in, QtMainExecutor& main,
                                                   ThreadWorker& worker, UserDefaults& defaults) {
  in.main = &main;
  in.clock = nullptr;
  in.worker = &worker;
  in.authenticator = std::make_shared<YesAuthenticator>();
  auto app =
      std::make_unique<AppModel>(std::make_unique<AppEnvironment>(std::move(in)), defaults, false);
  app->makeEditor = [](AppEnvironment& environment) {
    return QtEditorBridgeController::make(environment, {});
  };
  return app;
}

}  // namespace kivo::test
