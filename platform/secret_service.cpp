/*
 * Reads, stores and deletes one secret in the desktop Secret Service through libsecret's
 * synchronous calls. Each call builds the same three-attribute table from a KeyringEntry and
 * passes it to libsecret with a shared schema. Any GError is mapped to a KeyringFailure by one
 * classifier, and holder types free the table, the error and the item list on every return. A
 * missing item is an empty result for reads but NoSuchEntry for deletes. prepare_keyring_types
 * registers the GLib types these calls use, ahead of time.
 */
#include "platform/secret_service.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace tessary::platform {
namespace {

// Built once as a function-local static and returned by pointer. The null-named attribute ends the
// attribute list, and the remaining fields are zero.
const SecretSchema* schema() {
  // The generic schema name, unmatched, so the three attributes alone find the item.
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

struct Attributes {
  // The table points into e's strings without copying them and has no free functions. So the entry
  // must outlive the Attributes object, and unref frees only the table.
  explicit Attributes(const KeyringEntry& e) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(e.service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("user"), const_cast<char*>(e.user.c_str()));
    g_hash_table_insert(table, const_cast<char*>("target"), const_cast<char*>(e.target.c_str()));
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(table); }
  GHashTable* table;
};

// Owns the GError a libsecret call may set and frees it on scope exit.
struct ErrorHolder {
  ErrorHolder() = default;
  ErrorHolder(const ErrorHolder&) = delete;
  ErrorHolder& operator=(const ErrorHolder&) = delete;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  GError* error = nullptr;
};

// True only for the Secret Service's no-such-object error.
bool is_missing(const GError* e) {
  return e != nullptr && e->domain == SECRET_ERROR && e->code == SECRET_ERROR_NO_SUCH_OBJECT;
}

KeyringFailure classify(const GError* e) {
  // A call that failed without setting an error is reported as Failed.
  if (e == nullptr) return KeyringFailure::Failed;
  if (e->domain == SECRET_ERROR) {
    switch (e->code) {
      case SECRET_ERROR_IS_LOCKED: return KeyringFailure::Locked;
      case SECRET_ERROR_NO_SUCH_OBJECT: return KeyringFailure::NoSuchEntry;
      case SECRET_ERROR_PROTOCOL: return KeyringFailure::BadForm;
      // Any other Secret Service code counts as a refusal.
      default: return KeyringFailure::Refused;
    }
  }
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED: return KeyringFailure::Locked;
      case G_DBUS_ERROR_INVALID_ARGS: return KeyringFailure::BadName;
      default: return KeyringFailure::Failed;
    }
  }
  // A dismissed unlock prompt ends as a cancelled call.
  if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) return KeyringFailure::Locked;
  return KeyringFailure::Failed;
}

}  // namespace

Result<std::optional<SecretBytes>, KeyringFailure> keyring_get(const KeyringEntry& entry) {
  Attributes attrs(entry);
  ErrorHolder err;
  const auto flags =
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  // SEARCH_ALL returns every match, so duplicates can be detected. UNLOCK lets the search unlock
  // the collection, and LOAD_SECRETS loads the secrets with the items.
  GList* items = secret_password_searchv_sync(schema(), attrs.table, flags, nullptr, &err.error);
  // On a read, a missing entry is an answer, not a failure.
  if (is_missing(err.error)) return std::optional<SecretBytes>{};
  if (err.error != nullptr) return unexpected(classify(err.error));

  // Frees the list and unrefs each item on every return below.
  struct ListHolder {
    GList* list;
    ~ListHolder() { g_list_free_full(list, g_object_unref); }
  } holder{items};

  const guint count = g_list_length(items);
  if (count == 0) return std::optional<SecretBytes>{};
  // Several items with the same three attributes are reported rather than one being picked.
  if (count > 1) return unexpected(KeyringFailure::Ambiguous);

  // Exactly one item remains here, and its secret is fetched through the retrievable interface.
  SecretValue* value = secret_retrievable_retrieve_secret_sync(SECRET_RETRIEVABLE(items->data), nullptr, &err.error);
  if (err.error != nullptr) {
    // A value returned together with an error is released before the error is mapped.
    if (value != nullptr) secret_value_unref(value);
    if (is_missing(err.error)) return std::optional<SecretBytes>{};  // removed since the search
    return unexpected(classify(err.error));
  }
  // No value and no error means the item could not be read back as stored.
  if (value == nullptr) return unexpected(KeyringFailure::BadForm);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Copies the bytes into SecretBytes before the value is released, since the pointer belongs to
  // the value.
  SecretBytes out(BytesView{reinterpret_cast<const std::uint8_t*>(bytes), length});
  secret_value_unref(value);  // libsecret wipes its own secure copy
  return std::optional<SecretBytes>(std::move(out));
}

Status<KeyringFailure> keyring_set(const KeyringEntry& entry, BytesView secret) {
  Attributes attrs(entry);
  ErrorHolder err;
  // The octet-stream content type stores the secret as binary. The value is released right after
  // the store, whether or not the store succeeded.
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                        static_cast<gssize>(secret.size()), "application/octet-stream");
  // entry.target is also passed as the item's label.
  const gboolean ok = secret_password_storev_binary_sync(schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                         entry.target.c_str(), value, nullptr, &err.error);
  secret_value_unref(value);
  // A false result with no error set is classified as Failed.
  if (!ok || err.error != nullptr) return unexpected(classify(err.error));
  return {};
}

Status<KeyringFailure> keyring_delete(const KeyringEntry& entry) {
  Attributes attrs(entry);
  ErrorHolder err;
  // An error takes precedence over the removed flag. With no error, nothing removed means
  // NoSuchEntry.
  const gboolean removed = secret_password_clearv_sync(schema(), attrs.table, nullptr, &err.error);
  if (err.error != nullptr) return unexpected(classify(err.error));
  if (!removed) return unexpected(KeyringFailure::NoSuchEntry);
  return {};
}

void prepare_keyring_types() {
  // One listed type is deprecated in GLib, so the array is wrapped to silence that warning only.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const GType types[] = {
      G_TYPE_TASK,           G_TYPE_SIMPLE_ASYNC_RESULT, G_TYPE_CANCELLABLE,      G_TYPE_DBUS_CONNECTION,
      G_TYPE_DBUS_PROXY,     G_TYPE_DBUS_MESSAGE,        G_TYPE_DBUS_AUTH_OBSERVER, G_TYPE_CREDENTIALS,
      G_TYPE_SOCKET,         G_TYPE_SOCKET_CLIENT,       G_TYPE_SOCKET_CONNECTION, G_TYPE_TCP_CONNECTION,
      G_TYPE_UNIX_CONNECTION, G_TYPE_UNIX_SOCKET_ADDRESS, G_TYPE_INET_SOCKET_ADDRESS, G_TYPE_PROXY_ADDRESS,
      G_TYPE_NETWORK_ADDRESS, G_TYPE_NETWORK_SERVICE,    G_TYPE_UNIX_CREDENTIALS_MESSAGE,
      G_TYPE_DATA_INPUT_STREAM, G_TYPE_DATA_OUTPUT_STREAM, G_TYPE_MEMORY_INPUT_STREAM, G_TYPE_PROXY_RESOLVER,
      SECRET_TYPE_SERVICE,   SECRET_TYPE_COLLECTION,     SECRET_TYPE_ITEM,        SECRET_TYPE_PROMPT,
  };
  G_GNUC_END_IGNORE_DEPRECATIONS
  for (const GType type : types) g_type_ensure(type);
  // A connection's socket streams have no public type: asking an unconnected socket's connection for
  // them registers both.
  if (GSocket* socket = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr)) {
    // Creating the connection and asking for both of its streams registers their types. The
    // connection and socket are then released. If the socket cannot be created, this step is
    // skipped.
    GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);
    g_io_stream_get_input_stream(G_IO_STREAM(connection));
    g_io_stream_get_output_stream(G_IO_STREAM(connection));
    g_object_unref(connection);
    g_object_unref(socket);
  }
}

}  // namespace tessary::platform
