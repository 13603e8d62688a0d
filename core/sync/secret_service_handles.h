#pragma once

#include <libsecret/secret.h>

#include <memory>

// Owners of what libsecret and GLib hand out, for the code that talks to the desktop keyring.
namespace kivo::secret_service {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, TableUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

}  // namespace kivo::secret_service
