#include "foundation/environment_path.h"

#include <cstdlib>

namespace kivo {

std::filesystem::path environmentPath(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return {};
  return value;
}

}  // namespace kivo
