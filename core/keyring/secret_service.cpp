#include "keyring/secret_service.h"

namespace kivo::secret_service {

ObjectPtr<SecretService> openService(ErrorPtr& error, GCancellable* cancellable) {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &raw);
  error.reset(raw);
  return ObjectPtr<SecretService>(service);
}

bool isLocked(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
         g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
}

}  // namespace kivo::secret_service
