/*
 * Reads, writes and deletes passwords in the desktop's Secret Service through libsecret's blocking
 * calls. Each of the three operations first connects, then searches by the entry's two attributes,
 * and then acts on the items found. Failures come back as values: connect and search return a
 * variant that must be tested for Failure before its other side is used. Errors from libsecret are
 * sorted into no access or platform failure by from_error, except in connect, where each one
 * counts as no access.
 */
#include "credentials/credential_store.h"

#include <libsecret/secret.h>

#include <memory>

#include "base/handles.h"
#include "base/utf8.h"

namespace korvo::credential_store {
namespace {

constexpr const char* kAccessPrefix = "Couldn't access platform secure storage: ";
constexpr const char* kFailurePrefix = "Platform secure storage failure: ";

// Matches items by their attributes alone, so items that another program (secret-tool, an
// earlier build) wrote under the same service and account are found and replaced in place.
const SecretSchema* schema() {
  // The element with a null name ends the attribute list. The schema is static because libsecret
  // is handed a pointer to it.
  static const SecretSchema s = {"com.dx5.korvo.Password",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &s;
}

using HashTablePtr = CHandle<GHashTable, g_hash_table_unref>;
using SecretValuePtr = CHandle<SecretValue, secret_value_unref>;

// Frees the list nodes and drops the reference held on each item. An item taken from list->data is
// therefore only borrowed and must not be used after its ItemList is gone.
struct ItemListDeleter {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListDeleter>;

// The table has no free functions and stores the entry's own character pointers, so `entry` must
// outlive it and stay unchanged meanwhile.
HashTablePtr attributes(const Entry& entry) {
  HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"),
                      const_cast<char*>(entry.account.c_str()));
  return table;
}

Failure access(const std::string& message) {
  return Failure{ErrorKind::NoStorageAccess, kAccessPrefix + message};
}

// The service's message without the D-Bus wrapping ("GDBus.Error:org...: ").
std::string message_of(const GError* e) {
  // Stripping edits the message in place, so it works on a copy and leaves the caller's error as
  // it was.
  GErrorPtr copy(g_error_copy(e));
  g_dbus_error_strip_remote_error(copy.get());
  return copy->message;
}

// The domain is compared first because a code has meaning only within its own domain; the same
// number stands for different errors in SECRET_ERROR and G_IO_ERROR.
bool is_access_error(const GError* e) {
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED;
  if (e->domain == G_IO_ERROR) return e->code == G_IO_ERROR_CANCELLED;  // dismissed prompt
  if (e->domain == G_DBUS_ERROR) {
    // These codes mean that there is nobody to talk to: the bus is gone, or the service isn't
    // running or couldn't be started. Other bus errors count as platform failures.
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  return false;
}

Failure from_error(const GError* e) {
  std::string message = message_of(e);
  if (is_access_error(e)) return access(message);
  return Failure{ErrorKind::PlatformFailure, kFailurePrefix + message};
}

// The session's Secret Service. Not reaching it at all (no bus, nothing owning the name, no
// session) means there is no secure storage to use.
std::variant<GRef<SecretService>, Failure> connect() {
  // GLib writes the error through a plain pointer, which the smart pointer takes over right after
  // the call so that every return path frees it.
  GError* raw = nullptr;
  GRef<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (error) return access(message_of(error.get()));
  if (!service) return access("the Secret Service is not available");
  return service;
}

// The items under the entry's attributes; unlocked ones first, as the service lists them.
std::variant<ItemList, Failure> search(SecretService* service, const Entry& entry,
                                       SecretSearchFlags flags) {
  // The unlock flag is added whatever the caller passes, so a search may raise the desktop's
  // prompt and block until it is answered. Without SECRET_SEARCH_ALL, libsecret returns at most
  // one item.
  auto attrs = attributes(entry);
  GError* raw = nullptr;
  GList* found =
      secret_service_search_sync(service, schema(), attrs.get(),
                                 SecretSearchFlags(flags | SECRET_SEARCH_UNLOCK), nullptr, &raw);
  ItemList items(found);
  GErrorPtr error(raw);
  if (error) return from_error(error.get());
  return items;
}

Failure locked() {
  return access("the item is locked");
}

}  // namespace

Result<Entry> make_entry(const std::string& service, const std::string& account) {
  if (service.empty()) return err("Attribute service is invalid: cannot be empty");
  if (account.empty()) return err("Attribute user is invalid: cannot be empty");
  return Entry{service, account};
}

std::variant<std::string, Failure> get_password(const Entry& entry) {
  auto service = connect();
  if (auto* f = std::get_if<Failure>(&service)) return *f;
  auto items = search(std::get<0>(service).get(), entry, SECRET_SEARCH_LOAD_SECRETS);
  if (auto* f = std::get_if<Failure>(&items)) return *f;
  GList* list = std::get<0>(items).get();
  // An empty result is a null list, not an error, so the missing entry is recognised here.
  if (!list) return Failure{ErrorKind::NoEntry, "No matching entry found in secure storage"};
  auto* item = static_cast<SecretItem*>(list->data);
  // Asking for the unlock doesn't guarantee it, so the item's state is tested before its secret is
  // used.
  if (secret_item_get_locked(item)) return locked();

  SecretValuePtr value(secret_item_get_secret(item));
  // The search may hand back an item without its secret loaded; it is then fetched once more by
  // itself. A failure that comes without an error is reported as a locked item.
  if (!value) {
    GError* raw = nullptr;
    bool loaded = secret_item_load_secret_sync(item, nullptr, &raw);
    GErrorPtr error(raw);
    if (!loaded || error) return error ? from_error(error.get()) : locked();
    value.reset(secret_item_get_secret(item));
    if (!value) return locked();
  }
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  // Built from the reported length, so zero bytes inside the secret are kept; a null pointer gives
  // an empty text.
  std::string text(data ? data : "", data ? length : 0);
  if (!utf8::is_valid(text)) return Failure{ErrorKind::BadEncoding, "Data is not UTF-8 encoded"};
  return text;
}

std::optional<Failure> set_password(const Entry& entry, const std::string& secret) {
  auto connected = connect();
  if (auto* f = std::get_if<Failure>(&connected)) return *f;
  SecretService* service = std::get<0>(connected).get();
  // The size is passed explicitly, so the secret isn't cut at a zero byte.
  SecretValuePtr value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));

  auto items = search(service, entry, SECRET_SEARCH_NONE);
  if (auto* f = std::get_if<Failure>(&items)) return *f;
  // Only the secret of the first match changes; its label and attributes stay as they are. The
  // function ends here, so the default collection matters only for a new item.
  if (GList* list = std::get<0>(items).get()) {
    auto* item = static_cast<SecretItem*>(list->data);
    if (secret_item_get_locked(item)) return locked();
    GError* raw = nullptr;
    secret_item_set_secret_sync(item, value.get(), nullptr, &raw);
    GErrorPtr error(raw);
    if (error) return from_error(error.get());
    return std::nullopt;
  }

  GError* raw = nullptr;
  GRef<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  GErrorPtr error(raw);
  if (error) return from_error(error.get());
  // No error and no collection means that the default alias points to nothing.
  if (!collection) return access("there is no default collection");
  if (secret_collection_get_locked(collection.get())) {
    // The list only borrows the collection, so g_list_free releases the node and leaves the
    // reference with `collection`.
    GList* objects = g_list_append(nullptr, collection.get());
    // `raw` can be reused because it is still null: an earlier error would have returned. GLib
    // requires that of an error location, and the same holds for the create call below.
    gint unlocked = secret_service_unlock_sync(service, objects, nullptr, nullptr, &raw);
    g_list_free(objects);
    error.reset(raw);
    if (error) return from_error(error.get());
    // An unlock can end without an error and still open nothing, so both the count and the
    // collection's state are tested.
    if (unlocked == 0 || secret_collection_get_locked(collection.get()))
      return access("the default collection is locked");
  }

  auto attrs = attributes(entry);
  // Account "anna" under service "mail" is labelled "anna (mail)"; searches here go by the
  // attributes, not by this text.
  std::string label = entry.account + " (" + entry.service + ")";
  GRef<SecretItem> created(secret_item_create_sync(collection.get(), schema(), attrs.get(),
                                                   label.c_str(), value.get(),
                                                   SECRET_ITEM_CREATE_NONE, nullptr, &raw));
  error.reset(raw);
  if (error) return from_error(error.get());
  return std::nullopt;
}

std::optional<Failure> delete_credential(const Entry& entry) {
  auto connected = connect();
  if (auto* f = std::get_if<Failure>(&connected)) return *f;
  // Every item under the attributes: after a delete a read must find nothing, also when
  // another program left a duplicate behind.
  auto items = search(std::get<0>(connected).get(), entry, SECRET_SEARCH_ALL);
  if (auto* f = std::get_if<Failure>(&items)) return *f;
  GList* list = std::get<0>(items).get();
  if (!list) return Failure{ErrorKind::NoEntry, "No matching entry found in secure storage"};
  // Stops at the first locked item or error. Items deleted before that stay deleted, so a failure
  // doesn't mean that nothing changed.
  for (GList* l = list; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) return locked();
    GError* raw = nullptr;
    secret_item_delete_sync(item, nullptr, &raw);
    GErrorPtr error(raw);
    if (error) return from_error(error.get());
  }
  return std::nullopt;
}

}  // namespace korvo::credential_store
