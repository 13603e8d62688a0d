#include "keyring/secret_service.h"

#include <atomic>
#include <cstring>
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

constexpr const char* kChangeRules[] = {
    "type='signal',sender='org.freedesktop.secrets',interface='org.freedesktop.Secret.Collection'",
    "type='signal',sender='org.freedesktop.secrets',interface='org.freedesktop.Secret.Service'",
    ("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
     "arg0='org.freedesktop.secrets'"),
};

bool isChangeSignal(GDBusMessage* message) {
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return false;
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  if (interface == nullptr) return false;
  return std::strcmp(interface, "org.freedesktop.Secret.Collection") == 0 ||
         std::strcmp(interface, "org.freedesktop.Secret.Service") == 0 ||
         (member != nullptr && std::strcmp(member, "NameOwnerChanged") == 0);
}

}  // namespace

namespace {

using ChangeCount = std::atomic<std::uint64_t>;

// Runs on the connection's own thread, for each message in the order it arrived.
GDBusMessage* countChanges(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                           gpointer data) {
  if (incoming && isChangeSignal(message)) static_cast<ChangeCount*>(data)->fetch_add(1);
  return message;
}

void freeChangeCount(gpointer data) { delete static_cast<ChangeCount*>(data); }

}  // namespace

KeyringChanges::~KeyringChanges() {
  if (bus_ == nullptr) return;
  g_dbus_connection_remove_filter(bus_, filter_);
  g_object_unref(bus_);
}

std::optional<std::uint64_t> KeyringChanges::now(SecretService* service) {
  GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
  std::lock_guard lock(mutex_);
  if (bus == bus_) return count_->load();
  if (bus_ != nullptr) {
    g_dbus_connection_remove_filter(bus_, filter_);
    g_object_unref(bus_);
    bus_ = nullptr;
    count_ = nullptr;
  }
  // The filter first, then the rules that bring the signals: none is missed in between. The
  // connection frees the count once its thread can no longer be in the filter.
  auto* count = new ChangeCount(0);
  const guint filter = g_dbus_connection_add_filter(bus, countChanges, count, freeChangeCount);
  for (const char* rule : kChangeRules) {
    GError* raw = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
        g_variant_new("(s)", rule), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
    ErrorPtr error(raw);
    if (answer) g_variant_unref(answer);
    if (error) {
      g_dbus_connection_remove_filter(bus, filter);
      return std::nullopt;
    }
  }
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  filter_ = filter;
  count_ = count;
  return count_->load();
}

ValuePtr secretAt(SecretService* service, const std::string& path, GCancellable* cancellable) {
  GError* raw = nullptr;
  ValuePtr value(
      secret_service_get_secret_for_dbus_path_sync(service, path.c_str(), cancellable, &raw));
  ErrorPtr error(raw);
  if (error) return nullptr;
  return value;
}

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

Lookup lookupUnlocked(SecretService* service, const SecretSchema* schema, GHashTable* attributes,
                      const std::string* knownPath, GCancellable* cancellable) {
  PairedAnswers answers;
  // The answers come to a context of this call's own, as in libsecret's synchronous calls, so
  // that nothing else runs while this thread waits for them.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  answers.waiting = knownPath ? 2 : 1;
  secret_service_search_for_dbus_paths(service, schema, attributes, cancellable, onSearched,
                                       &answers);
  if (knownPath)
    secret_service_get_secret_for_dbus_path(service, knownPath->c_str(), cancellable, onSecret,
                                            &answers);
  while (answers.waiting > 0) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  Lookup found;
  if (answers.searchError) {
    found.error.reset(std::exchange(answers.searchError, nullptr));
    return found;
  }
  found.lockedMatch = answers.locked && answers.locked[0];
  if (!answers.unlocked || !answers.unlocked[0]) return found;
  found.path = answers.unlocked[0];
  if (knownPath && found.path == *knownPath && answers.secret) {
    found.value.reset(std::exchange(answers.secret, nullptr));
    return found;
  }
  GError* raw = nullptr;
  found.value.reset(
      secret_service_get_secret_for_dbus_path_sync(service, found.path.c_str(), cancellable, &raw));
  found.error.reset(raw);
  if (found.error) found.value.reset();
  return found;
}

}  // namespace kivo::secret_service
