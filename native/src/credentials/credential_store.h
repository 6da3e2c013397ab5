// The platform credential store: password entries identified by a service and an account, kept
// by the desktop's Secret Service (libsecret). Every call is synchronous and talks to the session
// bus, so it must run on a worker thread, never on the GTK main thread.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/result.h"

namespace korvo::credential_store {

enum class ErrorKind {
  NoEntry,          // no item for the service and account
  NoStorageAccess,  // no Secret Service, no default collection, locked, prompt dismissed
  PlatformFailure,  // anything else the service or the bus reported
  BadEncoding,      // the stored secret is not UTF-8 text
};

struct Failure {
  ErrorKind kind;
  std::string text;  // the full description, as the commands show it after their prefix
};

// An entry handle: it only records the two attributes; making it touches no store.
struct Entry {
  std::string service;
  std::string account;
};

// Refuses an empty service, then an empty account ("Attribute user is invalid: cannot be empty").
Result<Entry> make_entry(const std::string& service, const std::string& account);

// The entry's secret as text.
std::variant<std::string, Failure> get_password(const Entry& entry);

// Replaces the secret of an existing item in place, whoever wrote it, or adds a new item.
std::optional<Failure> set_password(const Entry& entry, const std::string& secret);

// Removes the entry; NoEntry when there is none.
std::optional<Failure> delete_credential(const Entry& entry);

}  // namespace korvo::credential_store
