// The self-updater: fetches the release manifest from the configured endpoint, compares
// versions, downloads this platform's archive, verifies its minisign signature with the
// configured key before anything is unpacked, and installs it by swapping Korvo's own install
// folder. The front end relaunches through the process plugin afterwards.
#include <fcntl.h>
#include <glib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "app/config.h"
#include "base/file_write.h"
#include "base/handles.h"
#include "base/log.h"
#include "base/os_error.h"
#include "host/plugins.h"
#include "host/self_update.h"
#include "net/base64.h"
#include "net/digest.h"
#include "net/url.h"

namespace korvo::host::update {
namespace {

constexpr const char* kLog = "korvo_lib::host::updater";

// Splits on '\n' and drops one '\r' before it, so CRLF text gives the same lines. Blank lines in
// the middle are kept, which matters because the signature parser goes by line position, while a
// final newline adds no extra empty line: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    i = j + 1;
  }
  return out;
}

// Addresses the updater may fetch from: https, or http on this machine's loopback interface.
Status updater_guard(const net::ParsedUrl& url) {
  if (net::https_or_loopback(url)) return ok_status();
  return err("the updater only fetches https addresses: " + url.normalized);
}

// Uses the error_code overload so that a failed clean-up comes back as a Status instead of an
// exception.
Status remove_all_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);  // our own staging folder; links are removed, not followed
  return ec ? Status(err(ec.message())) : ok_status();
}

// O_EXCL makes this fail when the path already exists, so it only ever creates a new file, and
// 0600 keeps that file private to the user.
Status write_file(const std::filesystem::path& path, const std::string& data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return err("failed to write " + path.string() + ": " + os_error(errno));
  if (Status s = file_write::write_all(fd.get(), data); !s)
    return err("failed to write " + path.string() + ": " + s.error());
  return ok_status();
}

// Runs the system's tar and waits for it; `into` must already exist, since tar changes into it
// through -C. The archive's compression is left for tar to recognise, as no option names one.
Status unpack(const std::filesystem::path& archive, const std::filesystem::path& into) {
  std::string archive_s = archive.string(), into_s = into.string();
  const char* argv[] = {
      "tar", "-x", "-f", archive_s.c_str(), "-C", into_s.c_str(), "--no-same-owner", nullptr};
  gchar* err_text = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // The arguments go to tar as an array with no shell between, so spaces or quotes in the paths
  // need no escaping. Standard output is dropped and standard error is kept for the failure
  // message.
  gboolean ran =
      g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                   nullptr, nullptr, nullptr, &err_text, &status, &error);
  // Takes ownership before either return below, so tar's error text is freed on each path; the raw
  // pointer stays readable until the function ends.
  GFreePtr<gchar> stderr_text(err_text);
  if (!ran) {
    GErrorPtr owned(error);
    return err(std::string("failed to unpack the update: ") + owned->message);
  }
  // A successful spawn only means that tar was started. Its own failure, such as a damaged
  // archive, shows in the wait status.
  if (!g_spawn_check_wait_status(status, nullptr))
    return err(std::string("failed to unpack the update: ") + (err_text ? err_text : ""));
  return ok_status();
}

// The unpacked folder to install: the archive's top level, or its one top-level folder.
std::optional<std::filesystem::path> unpacked_root(const std::filesystem::path& dir,
                                                   const std::string& program) {
  // A folder counts as an installation when it holds the marker and the program as regular files
  // and the owner may execute the program. symlink_status does not follow links, so a link in
  // place of either file is refused, and a missing file simply fails the test.
  auto complete = [&](const std::filesystem::path& d) {
    std::error_code ec;
    auto exe = std::filesystem::symlink_status(d / program, ec);
    return std::filesystem::is_regular_file(
               std::filesystem::symlink_status(d / kInstallMarker, ec)) &&
           std::filesystem::is_regular_file(exe) &&
           (exe.permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
  };
  // The top level is tried first, so an archive without a wrapping folder is accepted whatever
  // else lies beside the program.
  if (complete(dir)) return dir;
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) entries.push_back(e.path());
  // With two or more entries there is no single candidate, so nothing is chosen. A link to a
  // folder does not count as a folder here either.
  if (entries.size() == 1 &&
      std::filesystem::is_directory(std::filesystem::symlink_status(entries[0], ec)) &&
      complete(entries[0]))
    return entries[0];
  return std::nullopt;
}

// Exchanges two folders atomically; where the file system cannot, moves the old one aside and
// the new one in, moving the old one back if that fails.
Status swap_in(const std::filesystem::path& fresh, const std::filesystem::path& dir,
               const std::filesystem::path& aside) {
  // After the exchange `fresh` names the old installation, and `dir` has existed at every moment
  // in between. `aside` is not used on this path.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0)
    return ok_status();
  // EINVAL and ENOSYS are the answers of a file system or kernel that lacks the exchange, so only
  // they lead to the two-step rename. Another error, such as missing permission, is final.
  if (errno != EINVAL && errno != ENOSYS)
    return err("failed to install the update: " + os_error(errno));
  if (::rename(dir.c_str(), aside.c_str()) != 0)
    return err("failed to install the update: " + os_error(errno));
  if (::rename(fresh.c_str(), dir.c_str()) != 0) {
    // Saved first because the rename that moves the old folder back may overwrite errno, and the
    // message must give the reason for the original failure.
    int e = errno;
    ::rename(aside.c_str(), dir.c_str());
    return err("failed to install the update: " + os_error(e));
  }
  return ok_status();
}

// Holds the state between the two operations: check() stores the release it found in `pending_`,
// and download_and_install() works only from that copy, so a check must come first. The mutex is
// held just for reading or changing `pending_`, never during network or disk work.
class Updater {
 public:
  explicit Updater(UpdaterOptions options) : options_(std::move(options)) {}

  // Answers null when there is nothing to install, an object describing the release when there is,
  // and an error when the question could not be settled.
  CmdResult check() {
    if (options_.endpoints.empty() || options_.pubkey.empty()) {
      log::info(kLog, "no update check: the updater is not configured in this build");
      return err("the updater is not configured in this build");
    }
    // Asked before any request, so an installation that cannot replace itself never contacts the
    // endpoints and reports no update rather than an error.
    auto target = installable_target(options_.program_path);
    if (!target) {
      log::info(kLog,
                "Korvo is installed where it cannot replace itself; no update can be installed");
      return nlohmann::json(nullptr);
    }
    auto current = parse_version(options_.current_version);
    if (!current) return err("invalid current version: " + options_.current_version);
    auto manifest = fetch_manifest();
    if (!manifest) return std::move(manifest).take_error();
    if (manifest->is_null()) return nlohmann::json(nullptr);
    // The version is read on its own before the rest of the manifest, so a manifest that offers
    // nothing newer is not faulted for lacking an archive for this platform.
    auto offered = manifest->contains("version") && (*manifest)["version"].is_string()
                       ? parse_version((*manifest)["version"].get<std::string>())
                       : Result<Version>(err("the update manifest has no version"));
    if (!offered) return err("invalid version in the update manifest: " + offered.error());
    // Equal and older versions both count as no update: with 1.2.0 running, an offered 1.2.0-rc.1
    // compares as -1 and gives null.
    if (compare_versions(*offered, *current) <= 0) return nlohmann::json(nullptr);
    auto release = parse_manifest(*manifest, platform_key());
    if (!release) return std::move(release).take_error();
    {
      std::lock_guard lock(mutex_);
      pending_ = *release;
    }
    return nlohmann::json{{"version", release->version},
                          {"currentVersion", options_.current_version},
                          {"notes", release->notes},
                          {"pubDate", release->pub_date}};
  }

  // Goes from the stored release through download, signature and signed comment to the
  // installation, each step returning on failure. `pending_` is cleared only at the end, so a
  // failed attempt can be repeated without another check.
  CmdResult download_and_install(const nlohmann::json& args) {
    std::optional<Release> release;
    {
      std::lock_guard lock(mutex_);
      // Works on a copy, so a check running at the same time cannot change the address, signature
      // or version halfway through.
      release = pending_;
    }
    if (!release) return err("no update has been found: check for one first");
    // The caller may name the version it agreed to, which catches a later check having found a
    // different one. The comparison is by exact text, so "v1.4.0" does not match a manifest that
    // says "1.4.0".
    if (auto v = args.find("version"); v != args.end() && v->is_string() && *v != release->version)
      return err("the update to " + v->get<std::string>() +
                 " has not been found by the last check");
    // Examined again because the folder may have changed since the check; here it is an error, as
    // the caller asked for an installation.
    auto target = installable_target(options_.program_path);
    if (!target) return err("Korvo is installed where it cannot replace itself");
    auto key = parse_public_key(options_.pubkey);
    if (!key) return std::move(key).take_error();

    net::http::Limits limits = options_.limits;
    // Only the body limit is replaced, since an archive needs a different allowance from a
    // manifest; the other configured limits stay.
    limits.max_body_bytes = options_.max_archive_bytes;
    net::http::Request request;
    request.url = release->url;
    request.headers = {{"Accept", "application/octet-stream"}};
    auto response = net::http::fetch(request, limits, updater_guard);
    if (!response) return std::move(response).take_error();
    if (response->status != 200)
      return err("the update download answered HTTP " + std::to_string(response->status));
    // Nothing is written or unpacked before the signature holds and names the offered version.
    auto trusted = verified_trusted_comment(*key, release->signature, response->body);
    if (!trusted) return err("the update's signature does not verify: " + trusted.error());
    // A valid signature proves who signed the archive, not which release it is. Without this step
    // a correctly signed archive of an older version or another platform could be installed under
    // the offered version's name.
    if (Status s = check_signed_release(*trusted, release->version, platform_key()); !s)
      return std::move(s).take_error();
    if (Status s = install_archive(response->body, *target); !s) return std::move(s).take_error();
    log::info(kLog, "installed version " + release->version);
    std::lock_guard lock(mutex_);
    pending_.reset();
    return nlohmann::json(nullptr);
  }

 private:
  // The first endpoint that answers; null when it says there is nothing (204).
  Result<nlohmann::json> fetch_manifest() {
    // Overwritten by each endpoint that fails, so the caller sees the reason given by the last
    // one; this first text remains only when the list is empty.
    std::string last_error = "no update endpoint answered";
    for (const auto& endpoint : options_.endpoints) {
      net::http::Request request;
      request.url = endpoint;
      request.headers = {{"Accept", "application/json"}};
      net::http::Limits limits = options_.limits;
      // A manifest is a small document, so its body is capped at 1 MiB whatever the configured
      // limit says.
      limits.max_body_bytes = 1024 * 1024;
      auto response = net::http::fetch(request, limits, updater_guard);
      if (!response) {
        last_error = response.error();
        continue;
      }
      // This is an answer, not a failure, so the endpoints after it are not asked.
      if (response->status == 204) return nlohmann::json(nullptr);
      if (response->status != 200) {
        last_error = "the update endpoint answered HTTP " + std::to_string(response->status);
        continue;
      }
      // With exceptions turned off, malformed JSON yields a discarded value, which is not an
      // object and so falls into the branch below like an array or a number would.
      nlohmann::json doc = nlohmann::json::parse(response->body, nullptr, false);
      if (!doc.is_object()) {
        last_error = "the update manifest is not a JSON object";
        continue;
      }
      return doc;
    }
    return err(last_error);
  }

  UpdaterOptions options_;
  std::mutex mutex_;
  // Guarded by `mutex_`. Empty until a check finds a newer release, and again after a successful
  // installation.
  std::optional<Release> pending_;
};

}  // namespace

// The setting is the Base64 form of a whole minisign public key file, so it is decoded twice:
// first the file, then its key line. The first line that is neither blank nor a comment decides
// the result, and later lines are not looked at.
Result<PublicKey> parse_public_key(const std::string& setting) {
  auto text = net::base64_decode(setting);
  if (!text) return err("the updater's public key is not Base64 text");
  for (const auto& line : lines_of(*text)) {
    if (line.empty() || line.rfind("untrusted comment:", 0) == 0) continue;
    auto raw = net::base64_decode(line);
    // The 42 bytes are the two-letter algorithm "Ed", an 8-byte key id and the 32-byte Ed25519
    // key, which is why the copies below start at offsets 2 and 10.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
      return err("the updater's public key is not a minisign Ed25519 key");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
  }
  return err("the updater's public key has no key line");
}

// The same verification for callers that have no use for the trusted comment.
Status verify_signature(const PublicKey& key, const std::string& signature_setting,
                        std::string_view message) {
  auto trusted = verified_trusted_comment(key, signature_setting, message);
  if (!trusted) return std::move(trusted).take_error();
  return ok_status();
}

std::string release_comment(const std::string& version, const std::string& platform) {
  return "Korvo " + version + " " + platform;
}

// Expects a comment whose signature has already been verified, since the text proves nothing by
// itself. The whole string must match, so an extra space or a "v" before the version is refused.
Status check_signed_release(const std::string& trusted_comment, const std::string& version,
                            const std::string& platform) {
  if (trusted_comment == release_comment(version, platform)) return ok_status();
  // Bounds the comment quoted in the error: one of 300 bytes is shown as its first 256 followed by
  // "...".
  constexpr size_t kMax = 256;
  std::string shown =
      trusted_comment.substr(0, kMax) + (trusted_comment.size() > kMax ? "..." : "");
  return err("the update's signature is not for version " + version + " on " + platform +
             " (its trusted comment: \"" + shown + "\")");
}

// Checks two signatures with the same key, one over the message and one over the trusted comment,
// and returns the comment without its prefix only when both hold. `signature_setting` is the
// Base64 form of a whole minisign signature file.
Result<std::string> verified_trusted_comment(const PublicKey& key,
                                             const std::string& signature_setting,
                                             std::string_view message) {
  auto text = net::base64_decode(signature_setting);
  if (!text) return err("the signature is not Base64 text");
  auto lines = lines_of(*text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The layout is fixed: untrusted comment, signature, trusted comment, global signature. Lines
  // after the fourth are ignored.
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind(kTrusted, 0) != 0)
    return err("the signature is not a minisign signature");
  auto sig = net::base64_decode(lines[1]);
  auto global = net::base64_decode(lines[3]);
  // The 74 bytes are a 2-byte algorithm, an 8-byte key id and a 64-byte signature; the global
  // signature is a bare 64 bytes. The fixed offsets used below rely on these sizes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return err("the signature is not a minisign signature");
  // "ED" means that the BLAKE2b-512 digest of the message was signed, "Ed" that the message itself
  // was. The two differ only in the case of one letter, so the comparison must stay
  // case-sensitive.
  bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) return err("unsupported signature algorithm");
  // The id only tells which key was meant and gives a clearer error than a failed verification;
  // the proof is in the signature checks.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return err("the signature was made with another key");
  const auto* sig_bytes = reinterpret_cast<const uint8_t*>(sig->data() + 10);
  // Declared outside the branch because the verification below reads it through a string_view.
  std::string digest;
  if (prehashed) {
    auto d = net::blake2b512(message);
    if (!d) return std::move(d).take_error();
    digest = std::move(*d);
  }
  if (!net::ed25519_verify(key.key, sig_bytes, prehashed ? std::string_view(digest) : message))
    return err("the signature does not match the archive");
  // The global signature covers the 64 signature bytes followed by the comment text. This ties the
  // comment to this one archive signature, so a comment taken from another signature file does not
  // verify.
  std::string trusted = sig->substr(10, 64) + lines[2].substr(kTrusted.size());
  if (!net::ed25519_verify(key.key, reinterpret_cast<const uint8_t*>(global->data()), trusted))
    return err("the trusted comment's signature does not verify");
  return lines[2].substr(kTrusted.size());
}

// Reads three numbers with an optional pre-release part: "v1.4.0-beta.2+b7" gives 1, 4, 0 and the
// identifiers "beta" and "2". Errors carry only the text being parsed, and callers add the
// context.
Result<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Build metadata is cut before the dash is looked for, so "1.0.0+a-b" is not taken for a
  // pre-release. It plays no part in comparisons.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view core = text, pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return err(std::string(text));
  }
  Version v;
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    size_t j = i;
    while (j < core.size() && core[j] >= '0' && core[j] <= '9') ++j;
    // Each number needs at least one digit and no leading zero, so "0" passes and "01" does not.
    // At most 18 digits always fit in 64 bits, which keeps stoull from throwing.
    if (j == i || j - i > 18 || (j - i > 1 && core[i] == '0')) return err(std::string(text));
    *parts[k] = std::stoull(std::string(core.substr(i, j - i)));
    if (k < 2) {
      // A dot must follow the first two numbers, so "1.2" is refused here.
      if (j >= core.size() || core[j] != '.') return err(std::string(text));
      ++j;
    }
    i = j;
  }
  if (i != core.size()) return err(std::string(text));
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    // Catches an empty identifier at the start or in the middle, as in "beta..1"; a dot at the
    // very end leaves nothing to loop over and is caught by the check after the removal.
    if (id.empty()) return err(std::string(text));
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    if (pre.empty()) return err(std::string(text));
  }
  return v;
}

// Returns -1, 0 or 1 in semantic versioning order. The numbers decide first, and the pre-release
// parts matter only when all three are equal.
int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A version without a pre-release part ranks above one with it, so 1.4.0 is newer than
  // 1.4.0-rc.1.
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  // The length limit keeps the stoull calls below within range.
  auto numeric = [](const std::string& s) {
    return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool nx = numeric(x), ny = numeric(y);
    // Two numeric identifiers compare by value, so beta.11 is newer than beta.2 although it sorts
    // first as text. A numeric one ranks below a textual one, and two textual ones compare byte by
    // byte.
    int c = nx && ny ? cmp(std::stoull(x), std::stoull(y)) : nx ? -1 : ny ? 1 : x.compare(y);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // When all shared identifiers are equal the longer list is newer: alpha comes before alpha.1.
  return cmp(a.pre.size(), b.pre.size());
}

// Gives for example "linux-x86_64". The same string selects the manifest entry and appears in the
// signed comment, so publishing and signing must both use the kernel's machine name.
std::string platform_key() {
  utsname u{};
  ::uname(&u);
  return std::string("linux-") + u.machine;
}

// Version, url and signature are required; notes and date may be missing and then stay empty.
// Nothing in the manifest is signed, so the values gain weight only through the signature checks
// made after the download.
Result<Release> parse_manifest(const nlohmann::json& manifest, const std::string& platform) {
  // A missing key and a value of the wrong type both become an empty string, leaving the callers
  // below one case to test.
  auto text = [&](const nlohmann::json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!manifest.is_object()) return err("the update manifest is not a JSON object");
  Release r;
  r.version = text(manifest, "version");
  if (!parse_version(r.version)) return err("invalid version in the update manifest: " + r.version);
  r.notes = text(manifest, "notes");
  r.pub_date = text(manifest, "pub_date");
  auto platforms = manifest.find("platforms");
  // The order matters: the manifest is const, and indexing a const JSON object with an absent key
  // is undefined, so contains() has to come first.
  if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(platform) ||
      !(*platforms)[platform].is_object())
    return err("the update manifest has no archive for " + platform);
  const auto& entry = (*platforms)[platform];
  r.url = text(entry, "url");
  r.signature = text(entry, "signature");
  if (r.url.empty() || r.signature.empty())
    return err("the update manifest's entry for " + platform + " lacks its url or signature");
  return r;
}

// Decides from the disk alone whether the program's folder may be swapped as a whole. Any doubt
// gives nullopt, which the callers turn into "no update" or an error.
std::optional<InstallTarget> installable_target(const std::filesystem::path& program_path) {
  if (program_path.empty() || !program_path.is_absolute()) return std::nullopt;
  std::filesystem::path dir = program_path.parent_path();
  struct stat st;
  // lstat looks at the folder itself, so an installation reached through a final link is refused,
  // as is one owned by another user.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  struct stat marker;
  // The marker shows that the folder belongs to this installation. Without it a program placed in
  // a shared folder, such as a user's own bin, would have that whole folder replaced.
  if (::lstat((dir / kInstallMarker).c_str(), &marker) != 0 || !S_ISREG(marker.st_mode))
    return std::nullopt;
  // The parent must be writable too, because the staging folder is created there and the swap
  // changes the parent's entries.
  if (::access(dir.parent_path().c_str(), W_OK) != 0 || ::access(dir.c_str(), W_OK) != 0)
    return std::nullopt;
  return InstallTarget{dir, program_path.filename().string()};
}

// Prepares everything in a staging folder and touches the installation only in the final swap, so
// a failure before that leaves it as it was. The caller must have verified the archive, as no
// signature is checked here.
Status install_archive(const std::string& archive, const InstallTarget& target) {
  // Staging sits beside the installation because rename cannot cross file systems; a folder under
  // /tmp could make the swap fail.
  std::string pattern = (target.dir.parent_path() / ".korvo-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return err("failed to prepare the update: " + os_error(errno));
  // Taken after mkdtemp, which replaces the X characters in `pattern` with the real name.
  std::filesystem::path staging = pattern;
  auto fail = [&](std::string why) -> Status {
    (void)remove_all_quietly(staging);
    return err(std::move(why));
  };
  std::filesystem::path archive_file = staging / "update.archive";
  std::filesystem::path unpacked = staging / "new";
  if (Status s = write_file(archive_file, archive); !s) return fail(s.error());
  if (::mkdir(unpacked.c_str(), 0755) != 0)
    return fail("failed to prepare the update: " + os_error(errno));
  if (Status s = unpack(archive_file, unpacked); !s) return fail(s.error());
  auto root = unpacked_root(unpacked, target.program);
  if (!root)
    return fail("the update archive does not hold a Korvo installation (" + target.program +
                " and " + kInstallMarker + ")");
  // The old installation ends up inside staging, either where the new one was unpacked or under
  // "old", so the clean-up that follows removes it too. On Linux the running program keeps its
  // already opened executable even after the file is deleted.
  if (Status s = swap_in(*root, target.dir, staging / "old"); !s) return fail(s.error());
  (void)remove_all_quietly(staging);
  return ok_status();
}

Plugin updater_plugin_with(UpdaterOptions options) {
  // Both operations share this one object, which is how the release found by "check" reaches
  // "download_and_install"; the captured pointers keep it alive as long as the plugin's operations
  // exist.
  auto updater = std::make_shared<Updater>(std::move(options));
  Plugin p;
  p.name = "updater";
  p.ops = {{"check", [updater](PluginContext&, const nlohmann::json&) { return updater->check(); }},
           {"download_and_install", [updater](PluginContext&, const nlohmann::json& args) {
              return updater->download_and_install(args);
            }}};
  return p;
}

Status relaunch(const std::string& program, const std::vector<std::string>& argv) {
  // The file to run, then the arguments from argv[0] on.
  std::vector<char*> args = {const_cast<char*>(program.c_str())};
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The spawn flag takes the first entry as the file and the second as argv[0], so with an empty
  // `argv` the program's path has to appear twice.
  if (argv.empty()) args.push_back(const_cast<char*>(program.c_str()));
  args.push_back(nullptr);
  // The environment and working folder are inherited, plus who relaunched it; GLib closes
  // every other descriptor in the child, so nothing this process opened leaks into the new one.
  // Without a pid to reap, GLib detaches the new process from this one, and a failed exec is
  // reported here: success means the new program is running.
  CHandle<gchar*, g_strfreev> env(g_get_environ());
  // g_environ_setenv consumes the array it is given and may return a different one, so ownership
  // is released to it and the result taken back.
  env.reset(g_environ_setenv(env.release(), kRelaunchedByVariable,
                             std::to_string(::getpid()).c_str(), TRUE));
  GError* error = nullptr;
  gboolean ok = g_spawn_async(
      nullptr, args.data(), env.get(),
      static_cast<GSpawnFlags>(G_SPAWN_FILE_AND_ARGV_ZERO | G_SPAWN_CHILD_INHERITS_STDIN), nullptr,
      nullptr, nullptr, &error);
  if (!ok) {
    GErrorPtr owned(error);
    return err("Failed to relaunch " + program + ": " + owned->message);
  }
  return ok_status();
}

}  // namespace korvo::host::update

namespace korvo::host {

Plugin updater_plugin(const config::AppConfig& config) {
  update::UpdaterOptions options;
  options.endpoints = config.updater.endpoints;
  options.pubkey = config.updater.pubkey;
  options.current_version = config.version;
  std::error_code ec;
  // Read once, while the link still names the installed path; after a swap it would follow the old
  // executable into staging. If reading fails the path is empty, and installable_target then
  // refuses it.
  options.program_path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  return update::updater_plugin_with(std::move(options));
}

}  // namespace korvo::host
