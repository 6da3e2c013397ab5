/*
 * Tests self-update from signature checking up to replacing an installed program and starting it
 * again. A signer made for the test produces keys and signatures, and a loopback server offers a
 * manifest and an archive for a small fake installation in a temporary folder. Through the updater
 * plugin, `check` reads the manifest and `download_and_install` then acts on what that same plugin
 * found, so the order matters. Tests change what the server offers, under a lock, and then look at
 * whether the installation was replaced or left alone.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <thread>

#include "host/self_update.h"
#include "http_server.h"
#include "net/base64.h"
#include "shell_test_helpers.h"
#include "test_support.h"

namespace korvo::host::update {
namespace {

namespace fs = std::filesystem;

// GLib allocates the result, so it is copied and then freed here. The size is passed along, which
// keeps zero bytes in the input.
std::string b64(const std::string& s) {
  gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
  std::string out(e);
  g_free(e);
  return out;
}

// A minisign key pair made for the test, writing key and signature files as minisign does.
struct TestSigner {
  // Owned by the signer: key generation allocates it and the destructor frees it.
  EVP_PKEY* key = nullptr;
  std::string key_id;
  explicit TestSigner(const std::string& id) : key_id(id) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~TestSigner() { EVP_PKEY_free(key); }

  // Ed25519 takes the whole message in one call and no separate digest, hence the null in the
  // digest's place. The result is always 64 bytes.
  std::string raw_sign(std::string_view msg) const {
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
  }

  // The configuration's setting: Base64 of the public-key file.
  std::string pubkey_setting() const {
    // The inner Base64 holds 2 bytes of algorithm mark, 8 of key id and 32 of key, 42 in all. The
    // whole two-line file is then encoded once more for the setting.
    unsigned char pk[32];
    size_t len = sizeof pk;
    EVP_PKEY_get_raw_public_key(key, pk, &len);
    std::string file = "untrusted comment: minisign public key test\n" +
                       b64("Ed" + key_id + std::string(reinterpret_cast<char*>(pk), 32)) + "\n";
    return b64(file);
  }

  // The manifest's `signature`: Base64 of the signature file.
  std::string signature_setting(
      std::string_view msg, bool prehashed = true,
      const std::string& trusted = release_comment("1.8.0", platform_key())) const {
    // In prehashed mode the signature covers the 64-byte BLAKE2b digest of the message, otherwise
    // the message itself. The mark in front, "ED" or "Ed", tells the verifier which of the two to
    // recompute.
    std::string signed_part(msg);
    if (prehashed) {
      unsigned char d[64];
      unsigned int n = 0;
      EVP_Digest(msg.data(), msg.size(), d, &n, EVP_blake2b512(), nullptr);
      signed_part.assign(reinterpret_cast<char*>(d), n);
    }
    std::string sig = raw_sign(signed_part);
    // This second signature covers the 64 raw signature bytes followed by the comment's text,
    // without its label or line end. It ties the comment to this one signature, so neither can be
    // exchanged alone.
    std::string global = raw_sign(sig + trusted);
    std::string file = "untrusted comment: signature from minisign secret key\n" +
                       b64((prehashed ? "ED" : "Ed") + key_id + sig) +
                       "\ntrusted comment: " + trusted + "\n" + b64(global) + "\n";
    return b64(file);
  }
};

TEST(Minisign, VerifiesOnlyWhatTheKeySigned) {
  TestSigner signer("\x01\x02\x03\x04\x05\x06\x07\x08");
  // With equal ids a comparison of ids cannot turn this key away; only the signature check itself
  // can.
  TestSigner other("\x01\x02\x03\x04\x05\x06\x07\x08");  // same id, another key
  TestSigner stranger("\x11\x12\x13\x14\x15\x16\x17\x18");
  auto key = parse_public_key(signer.pubkey_setting());
  ASSERT_TRUE(key) << key.error();
  std::string archive = "archive bytes \x00\x01\x02";
  EXPECT_TRUE(verify_signature(*key, signer.signature_setting(archive), archive));
  // The form without prehashing is accepted as well.
  EXPECT_TRUE(verify_signature(*key, signer.signature_setting(archive, false), archive));

  std::string flipped = archive;
  flipped[3] ^= 0x01;
  struct Case {
    std::string signature;
    std::string message;
    const char* why;
  } refused[] = {
      {signer.signature_setting(archive), flipped, "a flipped byte"},
      {signer.signature_setting(archive, false), flipped, "a flipped byte, plain signature"},
      {other.signature_setting(archive), archive, "another key with the same id"},
      {stranger.signature_setting(archive), archive, "another key"},
      {b64("untrusted comment: x\nnot base64\n"), archive, "garbage"},
      {"", archive, "nothing"},
  };
  for (const auto& c : refused)
    EXPECT_FALSE(verify_signature(*key, c.signature, c.message)) << c.why;

  // Editing the trusted comment breaks the global signature.
  std::string text;
  {
    // Only the readable comment line is edited, and both wordings are 12 characters long. The
    // archive's own signature still verifies, so the error has to come from the global one. Should
    // the comment's wording change, `replace` throws instead of quietly testing nothing.
    auto decoded = net::base64_decode(signer.signature_setting(archive));
    ASSERT_TRUE(decoded);
    text = *decoded;
    auto pos = text.find("Korvo 1.8.0 ");
    text.replace(pos, 12, "Korvo 1.9.0 ");
  }
  Status tampered = verify_signature(*key, b64(text), archive);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), "the trusted comment's signature does not verify");
  EXPECT_FALSE(parse_public_key("not a key"));
}

TEST(Versions, PrecedenceTable) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.7.0", "1.7.0", 0},
      {"1.8.0", "1.7.0", 1},
      {"1.7.1", "1.7.0", 1},
      {"1.10.0", "1.9.9", 1},
      {"2.0.0", "1.99.99", 1},
      {"v1.8.0", "1.8.0", 0},
      {"1.8.0-beta.1", "1.8.0", -1},
      {"1.8.0-beta.2", "1.8.0-beta.10", -1},
      {"1.8.0-alpha", "1.8.0-beta", -1},
      {"1.8.0-1", "1.8.0-alpha", -1},
      {"1.8.0+build.5", "1.8.0", 0},
      {"1.6.9", "1.7.0", -1},
  };
  // The result must be exactly -1, 0 or 1. The table covers numbers compared as numbers (1.10.0
  // above 1.9.9, beta.2 below beta.10), pre-releases below their release, numeric identifiers
  // below words, and a leading "v" or build suffix that makes no difference.
  for (const auto& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_versions(*a, *b), c.order) << c.a << " vs " << c.b;
  }
  // Too few or too many parts, a leading zero, a letter for a number, an empty pre-release and a
  // bare word.
  for (const char* bad : {"", "1.7", "1.7.0.1", "01.7.0", "1.x.0", "1.7.0-", "latest"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

std::string tar_gz(const fs::path& dir, const fs::path& out) {
  std::string d = dir.string(), o = out.string();
  // Packing "." from within `dir` puts the folder's contents at the top of the archive, with no
  // enclosing folder. `out` should lie outside `dir`, or tar would meet its own output.
  const char* argv[] = {"tar", "-czf", o.c_str(), "-C", d.c_str(), ".", nullptr};
  gint status = 0;
  g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
               nullptr, nullptr, &status, nullptr);
  // The exit status is not looked at here; when no archive was written the text is empty, which
  // SetUp asserts against.
  return test::read_text(out);
}

void write_program(const fs::path& path, const std::string& script) {
  test::write_text(path, script);
  // Sets mode 0750 after writing, since a newly created file has no execute permission.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A Korvo installed in a folder of its own, and a server with a newer release for it.
struct UpdateFixture : ::testing::Test {
  test::TempDir tmp;
  fs::path opt = tmp.path() / "opt";
  fs::path install = opt / "korvo";
  fs::path program = install / "korvo";
  fs::path marker = tmp.path() / "relaunched.txt";
  TestSigner signer{"\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8"};
  std::string archive;
  std::string manifest_version = "1.8.0";
  std::string signature;
  // Guards the manifest version, archive and signature, which the server's handler reads while a
  // test may be changing them.
  std::mutex mutex;
  // Declared last so that everything the handler uses exists before the server starts and outlives
  // it.
  test::LoopbackHttpServer server{[this](const test::HttpExchange& ex) { return serve(ex); }};

  // The manifest is built anew for each request, so a change to the fields shows in the next
  // answer. Anything but the two known targets gets a 404.
  test::HttpAnswer serve(const test::HttpExchange& ex) {
    std::lock_guard lock(mutex);
    if (ex.target == "/latest.json") {
      nlohmann::json m = {
          {"version", manifest_version},
          {"notes", "Faster thumbnails"},
          {"pub_date", "2025-01-01T00:00:00Z"},
          {"platforms",
           {{platform_key(),
             {{"url", server.base() + "/korvo.tar.gz"}, {"signature", signature}}}}}};
      return {200, {{"Content-Type", "application/json"}}, m.dump()};
    }
    if (ex.target == "/korvo.tar.gz") return {200, {}, archive};
    return {404, {}, ""};
  }

  void SetUp() override {
    // The two scripts differ in what they write to `marker`, and the two resource files differ in
    // name, so a test can tell which release is installed and whether any of the former one
    // remains.
    write_program(program, "#!/bin/sh\necho old > '" + marker.string() + "'\n");
    test::write_text(install / kInstallMarker, "");
    test::write_text(install / "resources/old.txt", "old");
    fs::path fresh = tmp.path() / "release";
    // Writes its first two arguments and the probe variable to a temporary name and then moves it,
    // so a test polling `marker` never sees half a line.
    write_program(fresh / "korvo",
                  "#!/bin/sh\nprintf 'new %s|%s|%s\\n' \"$1\" \"$2\" "
                  "\"$KORVO_RELAUNCH_PROBE\" > '" +
                      marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" +
                      marker.string() + "'\n");
    test::write_text(fresh / kInstallMarker, "");
    test::write_text(fresh / "resources/new.txt", "new");
    // The archive lands next to the release folder, not in it. Its signature carries the default
    // comment for 1.8.0, the version that the manifest offers.
    archive = tar_gz(fresh, tmp.path() / "korvo.tar.gz");
    ASSERT_FALSE(archive.empty());
    signature = signer.signature_setting(archive);
  }

  UpdaterOptions options(const std::string& pubkey) {
    UpdaterOptions o;
    o.endpoints = {server.base() + "/latest.json"};
    o.pubkey = pubkey;
    o.current_version = "1.7.0";
    o.program_path = program.string();
    return o;
  }

  // The context is new on every call, so what `check` found can reach `download_and_install` only
  // through the plugin. Both calls need the same one.
  CmdResult call(Plugin& p, const std::string& op) {
    PluginContext ctx;
    return p.ops.at(op)(ctx, nlohmann::json::object());
  }

  void expect_old_install_untouched() {
    EXPECT_NE(test::read_text(program).find("echo old"), std::string::npos);
    EXPECT_TRUE(fs::exists(install / "resources/old.txt"));
    // The installation must be the only entry in its parent folder; a second one would be a
    // leftover of the unpacking.
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(opt)) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << "staging left behind";
  }
};

TEST_F(UpdateFixture, NewerSignedArchiveInstallsAndTheProgramRelaunches) {
  Plugin p = updater_plugin_with(options(signer.pubkey_setting()));
  auto found = call(p, "check");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->is_object()) << found->dump();
  EXPECT_EQ((*found)["version"], "1.8.0");
  EXPECT_EQ((*found)["currentVersion"], "1.7.0");
  EXPECT_EQ((*found)["notes"], "Faster thumbnails");
  auto installed = call(p, "download_and_install");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_NE(test::read_text(program).find("printf 'new"), std::string::npos);
  EXPECT_TRUE(fs::exists(install / "resources/new.txt"));
  // The folder is replaced as a whole, not merged: a file that the new release lacks must be gone.
  EXPECT_FALSE(fs::exists(install / "resources/old.txt"));
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(opt)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  // Relaunching starts what is now installed under the same path, with this process's
  // arguments and environment, and answers once it runs.
  ::setenv("KORVO_RELAUNCH_PROBE", "env-kept", 1);
  // The list starts with the program's own name, as argv does, so the script sees "--automation"
  // as its first argument. The space in "a b" shows that arguments are passed on separately and
  // not through a shell line.
  Status relaunched = relaunch(program.string(), {program.string(), "--automation", "a b"});
  ::unsetenv("KORVO_RELAUNCH_PROBE");
  ASSERT_TRUE(relaunched) << relaunched.error();
  // Waits at most about five seconds for a complete line from the new process.
  for (int i = 0; i < 100 && test::read_text(marker).find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(test::read_text(marker), "new --automation|a b|env-kept\n");
  Status missing = relaunch((tmp.path() / "absent").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Failed to relaunch " + (tmp.path() / "absent").string(), 0), 0u)
      << missing.error();
}

TEST_F(UpdateFixture, TamperedOrForeignArchivesAreNeverInstalled) {
  {
    Plugin p = updater_plugin_with(options(signer.pubkey_setting()));
    // Comes before the change, so the plugin already holds the signature of the intact archive
    // when it downloads the altered one.
    ASSERT_TRUE(call(p, "check")->is_object());
    {
      std::lock_guard lock(mutex);
      archive[archive.size() / 2] ^= 0x01;
    }
    auto r = call(p, "download_and_install");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "the update's signature does not verify: the signature does not match the archive");
    expect_old_install_untouched();
  }
  {
    std::lock_guard lock(mutex);
    // The same XOR a second time restores the byte. The archive matches its signature again,
    // leaving the key as the only reason for the next refusal.
    archive[archive.size() / 2] ^= 0x01;
  }
  // Here the key id differs as well, which gives a different message from the one for altered
  // bytes.
  TestSigner other("\xb1\xb2\xb3\xb4\xb5\xb6\xb7\xb8");
  Plugin p = updater_plugin_with(options(other.pubkey_setting()));
  ASSERT_TRUE(call(p, "check")->is_object());
  auto r = call(p, "download_and_install");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "the update's signature does not verify: the signature was made with another key");
  expect_old_install_untouched();
}

TEST_F(UpdateFixture, EqualOrOlderVersionsAreNoUpdate) {
  // Equal, older, and a pre-release of the running 1.7.0, which ranks below it.
  for (const char* v : {"1.7.0", "1.6.9", "1.7.0-rc.1"}) {
    {
      std::lock_guard lock(mutex);
      manifest_version = v;
    }
    Plugin p = updater_plugin_with(options(signer.pubkey_setting()));
    auto r = call(p, "check");
    ASSERT_TRUE(r) << r.error();
    // Having no update is a successful answer of null. Installing afterwards must still fail,
    // because the check left nothing to install.
    EXPECT_TRUE(r->is_null()) << v;
    EXPECT_FALSE(call(p, "download_and_install"));
  }
  expect_old_install_untouched();
}

TEST_F(UpdateFixture, SystemWideOrUnconfiguredInstallsAnswerNoUpdate) {
  // Without the mark of its own install folder, Korvo never replaces the folder it runs from.
  fs::remove(install / kInstallMarker);
  Plugin p = updater_plugin_with(options(signer.pubkey_setting()));
  auto r = call(p, "check");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  // The folder is judged before the network is used: not even the manifest was requested.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(installable_target("/usr/bin/korvo"));

  UpdaterOptions none = options("");
  none.endpoints.clear();
  Plugin unconfigured = updater_plugin_with(none);
  auto u = call(unconfigured, "check");
  // An unconfigured updater reports an error, whereas the unmarked folder above got a successful
  // null.
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "the updater is not configured in this build");
}

// Runs minisign, the tool that signs releases (scripts/release); false when it fails.
bool minisign(const std::vector<std::string>& args) {
  // The pointers borrow from `args`, which outlives the call. The closing null marks the end of
  // the list.
  std::vector<char*> argv = {const_cast<char*>("minisign")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  gboolean ran =
      g_spawn_sync(nullptr, argv.data(), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                            G_SPAWN_STDERR_TO_DEV_NULL),
                   nullptr, nullptr, nullptr, nullptr, &status, &error);
  if (error) g_error_free(error);
  // A true `ran` only means that the tool was started, so its exit status is checked too.
  return ran && g_spawn_check_wait_status(status, nullptr);
}

// The manifest is not signed: a release signed as an older version, offered as a newer one, is
// a replay and is never installed; the same archive signed as the offered version is. Keys and
// signatures come from minisign itself, trusted comments as scripts/release writes them.
TEST_F(UpdateFixture, OnlyAnArchiveSignedAsTheOfferedVersionInstalls) {
  gchar* tool = g_find_program_in_path("minisign");
  if (!tool) GTEST_SKIP() << "minisign is not installed (scripts/setup installs it)";
  g_free(tool);
  const fs::path pub = tmp.path() / "key.pub", sec = tmp.path() / "key.sec";
  // `file` is the archive that SetUp wrote, so minisign signs the same bytes that the server hands
  // out.
  const fs::path file = tmp.path() / "korvo.tar.gz", sig = tmp.path() / "korvo.tar.gz.minisig";
  // -W leaves the secret key without a password, so signing can run unattended.
  ASSERT_TRUE(minisign({"-G", "-W", "-f", "-p", pub.string(), "-s", sec.string()}));
  auto sign_as = [&](const std::string& comment) {
    // With the previous signature gone, a failed run cannot leave an old one to be read as the
    // new.
    fs::remove(sig);
    EXPECT_TRUE(minisign(
        {"-S", "-s", sec.string(), "-m", file.string(), "-x", sig.string(), "-t", comment}));
    std::lock_guard lock(mutex);
    signature = b64(test::read_text(sig));
  };
  const std::string pubkey = b64(test::read_text(pub));
  // Each comment is properly signed with the configured key, so only its text can cause the
  // refusal. The one with a trailing space shows that the comparison is exact.
  const std::string refusals[] = {
      release_comment("1.6.0", platform_key()),  // an older release, replayed
      release_comment("1.8.0", "linux-other"), release_comment("1.8.0", platform_key()) + " ",
      "timestamp:1700000000\tfile:korvo.tar.gz",  // minisign's own comment names no version
  };
  for (const auto& comment : refusals) {
    sign_as(comment);
    Plugin p = updater_plugin_with(options(pubkey));
    // The check still offers 1.8.0, going by the manifest. The mismatch comes to light at
    // installation, before anything in the folder is touched.
    auto found = call(p, "check");
    ASSERT_TRUE(found && found->is_object()) << comment;
    EXPECT_EQ((*found)["version"], "1.8.0");
    auto r = call(p, "download_and_install");
    ASSERT_FALSE(r) << comment;
    EXPECT_EQ(r.error().rfind("the update's signature is not for version 1.8.0 on " +
                                  platform_key() + " (its trusted comment: \"",
                              0),
              0u)
        << r.error();
    expect_old_install_untouched();
  }

  // The archive and key are the same as in the refused rounds; only the comment now names the
  // offered version and this platform.
  sign_as(release_comment("1.8.0", platform_key()));
  Plugin p = updater_plugin_with(options(pubkey));
  ASSERT_TRUE(call(p, "check")->is_object());
  auto installed = call(p, "download_and_install");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(fs::exists(install / "resources/new.txt"));
}

TEST(Manifests, PlatformEntryIsRequired) {
  nlohmann::json m = {
      {"version", "1.8.0"},
      {"platforms", {{"linux-x86_64", {{"url", "https://x/a"}, {"signature", "s"}}}}}};
  auto r = parse_manifest(m, "linux-x86_64");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "https://x/a");
  // A manifest may be sound and still lack this platform, so the error names the one that was
  // looked for.
  auto missing = parse_manifest(m, "linux-aarch64");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the update manifest has no archive for linux-aarch64");
  EXPECT_FALSE(parse_manifest({{"version", "soon"}}, "linux-x86_64"));
}

}  // namespace
}  // namespace korvo::host::update
