/*
 * Creates the shared sender on first use and keeps it.
 */
#include "common/environment_signals.h"

namespace kivo {

EnvironmentSignals& EnvironmentSignals::shared() {
  static EnvironmentSignals instance;
  return instance;
}

}  // namespace kivo
