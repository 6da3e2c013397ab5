/*
 * Answers the get, set and delete commands for passwords filed under one fixed service, with the
 * caller's key as the account. Each command runs the same steps: refuse the reserved account, make
 * the entry, call the credential store, and turn its outcome into JSON or an error string. The
 * refusal comes first, so a reserved key never reaches the store.
 */
#include "credentials/keyring.h"

#include <optional>

#include "credentials/credential_store.h"
#include "credentials/secure_store.h"

namespace korvo::keyring {
namespace {

namespace cs = credential_store;

// The secure store's key is its own: read, it would hand the page every stored secret at once;
// replaced or removed, it would make the store unreadable at the next start.
std::optional<std::string> refused(const std::string& key) {
  if (key != secure_store::kKeyAccount) return std::nullopt;
  return "keyring error: the account " + key + " is the secure store's own";
}

}  // namespace

CmdResult keyring_get(const std::string& key) {
  if (auto why = refused(key)) return err(*why);
  auto entry = cs::make_entry(kService, key);
  // An empty key is turned away here, before the credential store is contacted.
  if (!entry) return err("keyring error: " + entry.error());
  auto read = cs::get_password(*entry);
  if (auto* text = std::get_if<std::string>(&read)) return nlohmann::ordered_json(*text);
  const auto& failure = std::get<cs::Failure>(read);
  // A missing entry answers JSON null rather than an error, which keeps it distinct from a stored
  // empty string.
  if (failure.kind == cs::ErrorKind::NoEntry) return nlohmann::ordered_json(nullptr);
  return err("keyring get failed: " + failure.text);
}

CmdResult keyring_set(const std::string& key, const std::string& value) {
  if (auto why = refused(key)) return err(*why);
  auto entry = cs::make_entry(kService, key);
  if (!entry) return err("keyring error: " + entry.error());
  if (auto failure = cs::set_password(*entry, value))
    return err("keyring set failed: " + failure->text);
  return nlohmann::ordered_json(nullptr);
}

CmdResult keyring_delete(const std::string& key) {
  if (auto why = refused(key)) return err(*why);
  auto entry = cs::make_entry(kService, key);
  if (!entry) return err("keyring error: " + entry.error());
  auto failure = cs::delete_credential(*entry);
  // Deleting what isn't there counts as success, so the command can be repeated.
  if (failure && failure->kind != cs::ErrorKind::NoEntry)
    return err("keyring delete failed: " + failure->text);
  return nlohmann::ordered_json(nullptr);
}

}  // namespace korvo::keyring
