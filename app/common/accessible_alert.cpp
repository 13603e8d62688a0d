#include "common/accessible_alert.h"

#include <QAccessible>
#include <QWidget>
#include <atomic>

namespace kivo {
namespace {
std::atomic<int> alertsSent{0};
}  // namespace

void alertAssistiveTechnologies(QWidget* message) {
  if (message == nullptr) return;
  alertsSent.fetch_add(1, std::memory_order_relaxed);
  QAccessibleEvent alert(message, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
}

int assistiveAlertsSent() noexcept { return alertsSent.load(std::memory_order_relaxed); }

}  // namespace kivo
