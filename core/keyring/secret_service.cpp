#include "keyring/secret_service.h"

#include <utility>

namespace kivo::secret_service {

namespace {

// The two answers of one read, each taken as it arrives.
struct PairedAnswers {
  int waiting = 0;
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* searchError = nullptr;
  SecretValue* secret = nullptr;
  GError* secretError = nullptr;
  PairedAnswers() = default;
  PairedAnswers(const PairedAnswers&) = delete;
  PairedAnswers& operator=(const PairedAnswers&) = delete;
  ~PairedAnswers() {
    g_strfreev(unlocked);
    g_strfreev(locked);
    if (searchError) g_error_free(searchError);
    if (secret) secret_value_unref(secret);
    if (secretError) g_error_free(secretError);
  }
};

void onSearched(GObject* source, GAsyncResult* result, gpointer data) {
  auto* answers = static_cast<PairedAnswers*>(data);
  secret_service_search_for_dbus_paths_finish(SECRET_SERVICE(source), result, &answers->unlocked,
                                              &answers->locked, &answers->searchError);
  --answers->waiting;
}

void onSecret(GObject* source, GAsyncResult* result, gpointer data) {
  auto* answers = static_cast<PairedAnswers*>(data);
  answers->secret = secret_service_get_secret_for_dbus_path_finish(SECRET_SERVICE(source), result,
                                                                   &answers->secretError);
  --answers->waiting;
}

}  // namespace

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

ValuePtr lookupUnlocked(SecretService* service, const SecretSchema* schema, GHashTable* attributes,
                        const std::string* knownPath, std::string& path, ErrorPtr& error) {
  PairedAnswers answers;
  // The answers come to a context of this call's own, as in libsecret's synchronous calls, so
  // that nothing else runs while this thread waits for them.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  answers.waiting = knownPath ? 2 : 1;
  secret_service_search_for_dbus_paths(service, schema, attributes, nullptr, onSearched, &answers);
  if (knownPath)
    secret_service_get_secret_for_dbus_path(service, knownPath->c_str(), nullptr, onSecret,
                                            &answers);
  while (answers.waiting > 0) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  if (answers.searchError) {
    error.reset(std::exchange(answers.searchError, nullptr));
    return nullptr;
  }
  if (!answers.unlocked || !answers.unlocked[0]) return nullptr;
  path = answers.unlocked[0];
  if (knownPath && path == *knownPath && answers.secret)
    return ValuePtr(std::exchange(answers.secret, nullptr));
  GError* raw = nullptr;
  ValuePtr value(secret_service_get_secret_for_dbus_path_sync(service, path.c_str(), nullptr, &raw));
  error.reset(raw);
  return value;
}

}  // namespace kivo::secret_service
