// The self-updater's parts: release manifests, version order, minisign (Ed25519) signatures,
// installing a verified archive by swapping Korvo's own install folder, and relaunching.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "host/plugin.h"
#include "net/http_client.h"

namespace korvo::host::update {

// --- Signatures ----------------------------------------------------------------------------------

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// The configured key: Base64 of a minisign public-key file (a comment line and the key line).
Result<PublicKey> parse_public_key(const std::string& setting);

// Verifies `message` against a minisign signature file given as Base64 of its text: the key id
// must be the key's, the signature (plain or pre-hashed with BLAKE2b-512) must verify, and so
// must the global signature over the trusted comment.
Status verify_signature(const PublicKey& key, const std::string& signature_setting,
                        std::string_view message);
// The same check, answering the trusted comment that the global signature covers.
Result<std::string> verified_trusted_comment(const PublicKey& key,
                                             const std::string& signature_setting,
                                             std::string_view message);

// The trusted comment a release is signed with (scripts/release writes it): "Korvo <version>
// <platform>". The manifest itself is not signed, so only this binds an archive to its version.
std::string release_comment(const std::string& version, const std::string& platform);

// Whether a verified trusted comment is exactly the release comment of the offered version for
// this platform: an older signed release offered under a newer version is refused.
Status check_signed_release(const std::string& trusted_comment, const std::string& version,
                            const std::string& platform);

// --- Versions and manifests ----------------------------------------------------------------------

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
};

Result<Version> parse_version(std::string_view text);  // "1.7.0", "v1.8.0-beta.2", "1.8.0+build"
int compare_versions(const Version& a, const Version& b);  // <0, 0, >0 by precedence

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // of this platform's archive
  std::string signature;  // Base64 of its minisign signature file
};

// This machine's key in the manifest's `platforms`: "linux-x86_64", "linux-aarch64", ...
std::string platform_key();

Result<Release> parse_manifest(const nlohmann::json& manifest, const std::string& platform);

// --- Installing ----------------------------------------------------------------------------------

// A folder holding this file is Korvo's own install folder, which an update may replace whole.
inline constexpr const char* kInstallMarker = ".korvo-install";

struct InstallTarget {
  std::filesystem::path dir;  // the install folder
  std::string program;        // the program's file name inside it
};

// The install folder when Korvo can replace itself there: the folder is marked as Korvo's own,
// belongs to this user and its parent folder is writable. Nothing for a system-wide install.
std::optional<InstallTarget> installable_target(const std::filesystem::path& program_path);

// Unpacks a verified archive beside the install folder and swaps it in. On any failure the old
// installation stays as it was.
Status install_archive(const std::string& archive, const InstallTarget& target);

// Starts `program` with `argv` (argv[0] included) and this process's environment, detached
// from this process; succeeds once the new program is running. The new process alone also gets
// kRelaunchedByVariable, this process's id, so that its start waits for this one to end rather
// than handing itself to it.
Status relaunch(const std::string& program, const std::vector<std::string>& argv);
inline constexpr const char* kRelaunchedByVariable = "KORVO_RELAUNCHED_BY";

// --- The plugin ----------------------------------------------------------------------------------

struct UpdaterOptions {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string current_version;
  std::string program_path;  // the running program's path; its folder is the install folder
  net::http::Limits limits;
  size_t max_archive_bytes = 1024u * 1024 * 1024;
};

// Operations: `check` → null, or {version, currentVersion, notes, pubDate};
// `download_and_install` {version?} → null once the checked release is installed.
Plugin updater_plugin_with(UpdaterOptions options);

}  // namespace korvo::host::update
