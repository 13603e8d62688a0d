#pragma once

#include <QObject>
#include <functional>

#include "ocr/application_activation.h"

namespace kivo {

// The application's activation as the GUI reports it (QGuiApplication::applicationState).
class QtApplicationActivation final : public ApplicationActivation {
 public:
  bool isActive() const override;
  ObservationToken observeResignActive(std::function<void()> handler) override;
  ObservationToken observeBecomeActive(std::function<void()> handler) override;

 private:
  static ObservationToken observe(bool active, std::function<void()> handler);
};

}  // namespace kivo
