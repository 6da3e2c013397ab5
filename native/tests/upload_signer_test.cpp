/*
 * Pins down AWS Signature Version 4 signing of object uploads, from the HMAC primitive up to the
 * command that returns headers as JSON. The tests share fixed credentials and a fixed time, so a
 * signature can be compared with a literal value. The URL passes through decoding and re-encoding
 * of its path, then a check against the configured endpoint and bucket, and the refusals are
 * tested as closely as the successes. Only the time zone is process-wide state, and a scope guard
 * puts it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "credentials/upload_signer.h"
#include "net/digest.h"

using namespace korvo;

namespace {

// The id comes first and the secret second. The literal signature in the reference test depends on
// both and on kWhen, so changing any of them means computing that value again.
const upload_signer::Credentials kCredentials{
    "0123456789abcdef0123456789abcdef",
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"};
// 2024-01-15T11:30:00Z: already 00:30 on the 16th in Auckland (UTC+13 in January).
constexpr std::time_t kWhen = 1705318200;

// Sets TZ for one test and restores it.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ now, since not every time function rereads the
    // variable by itself.
    tzset();
  }
  ~ZoneGuard() {
    if (old_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  std::string old_;
};

}  // namespace

// Tests the primitive alone: if this fails too, a wrong signature below comes from the HMAC rather
// than from the text being signed.
TEST(UploadSignerTest, HmacSha256FollowsTheStandardVector) {
  // RFC 4231, test case 2.
  EXPECT_EQ(net::to_hex(net::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(UploadSignerTest, SignsTheReferenceRequestInUtcWhateverTheZone) {
  // Expected value computed independently with Python's hmac and hashlib.
  const std::string expected =
      "AWS4-HMAC-SHA256 Credential=0123456789abcdef0123456789abcdef/20240115/auto/s3/"
      "aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
      "Signature=ec0e07e3de9eac1e5105a36ad83aa47a19688035385ce42754f0924b9db5b832";
  // The port must reach the signed host header, and %31 is a needless escape: it decodes to the
  // digit 1, which is written back bare, while %23 stays escaped, so %23%31 becomes %231.
  const std::string url =
      "https://store.example:8443/photos/0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b/"
      "My%20Photo%20%23%31.jpg";
  // At kWhen it is already the 16th in Auckland and only 03:30 on the 15th in Los Angeles, so
  // using local time would alter the date or the hour in one of them.
  for (const char* zone : {"UTC", "Pacific/Auckland", "America/Los_Angeles"}) {
    // Lives for one pass of the loop, so the zone is restored before the next one and also when an
    // ASSERT returns early.
    ZoneGuard guard(zone);
    auto signed_headers = upload_signer::sign("PUT", url, "UNSIGNED-PAYLOAD", kCredentials, kWhen);
    ASSERT_TRUE(signed_headers) << signed_headers.error();
    EXPECT_EQ(signed_headers->amz_date, "20240115T113000Z") << zone;
    EXPECT_EQ(signed_headers->content_sha256, "UNSIGNED-PAYLOAD");
    EXPECT_EQ(signed_headers->authorization, expected) << zone;
    // Compared as text because a wrong signature does not show which part differs. The empty line
    // after the path is the absent query string, and the one after the date ends the header list.
    EXPECT_EQ(signed_headers->canonical_request,
              "PUT\n/photos/0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b/My%20Photo%20%231.jpg\n\n"
              "host:store.example:8443\nx-amz-content-sha256:UNSIGNED-PAYLOAD\n"
              "x-amz-date:20240115T113000Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
              "UNSIGNED-PAYLOAD");
  }
}

TEST(UploadSignerTest, CanonicalUriIsDecodedOnceAndEncodedOnceInUpperCase) {
  // Decoding first makes equal paths sign alike: %c3 and %C3 both end as %C3, and %7e%41 becomes
  // ~A. An escaped slash comes out as a plain separator, and a plus is a literal character, not a
  // space, so it becomes %2B.
  const std::pair<const char*, const char*> cases[] = {
      {"/b/k/a.jpg", "/b/k/a.jpg"},
      {"/b/k/a%20b.jpg", "/b/k/a%20b.jpg"},
      {"/b/k/a%2fb", "/b/k/a/b"},
      {"/b/k/%7e%41-_.", "/b/k/~A-_."},
      {"/b/k/100%25%3F%23", "/b/k/100%25%3F%23"},
      {"/b/k/%c3%a9t%C3%A9", "/b/k/%C3%A9t%C3%A9"},
      {"/b/k/a+b=c", "/b/k/a%2Bb%3Dc"},
  };
  for (const auto& [path, canonical] : cases) {
    auto uri = upload_signer::canonical_uri(path);
    ASSERT_TRUE(uri) << path;
    EXPECT_EQ(*uri, canonical) << path;
  }
  // An escape with no digits, with one digit, and with two characters that are not hexadecimal.
  for (const char* bad : {"/b/%", "/b/%2", "/b/%zz"})
    EXPECT_FALSE(upload_signer::canonical_uri(bad)) << bad;
}

TEST(UploadSignerTest, SignsOnlyUploads) {
  const std::string url = "https://store.example/b/k/a.jpg";
  struct Case {
    std::string method, url, hash;
  };
  // Each row departs from an acceptable request in one respect. The method and the payload marker
  // are case-sensitive, a bare "?" already counts as a query, and 64 characters of G have a
  // digest's length but are not hexadecimal.
  const Case refused[] = {
      {"GET", url, "UNSIGNED-PAYLOAD"},
      {"DELETE", url, "UNSIGNED-PAYLOAD"},
      {"put", url, "UNSIGNED-PAYLOAD"},
      {"PUT", "http://store.example/b/k/a.jpg", "UNSIGNED-PAYLOAD"},
      {"PUT", url + "?acl", "UNSIGNED-PAYLOAD"},
      {"PUT", url + "?", "UNSIGNED-PAYLOAD"},
      {"PUT", "not a url", "UNSIGNED-PAYLOAD"},
      {"PUT", url, ""},
      {"PUT", url, "unsigned-payload"},
      {"PUT", url, std::string(64, 'G')},
  };
  for (const auto& c : refused) {
    auto r = upload_signer::sign(c.method, c.url, c.hash, kCredentials, kWhen);
    ASSERT_FALSE(r) << c.method << " " << c.url << " " << c.hash;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with this prefix.
    EXPECT_EQ(r.error().rfind("Signing failed: ", 0), 0u) << r.error();
  }
  // The same URL with a well-formed digest passes, so the refusals above are not due to the URL
  // they share.
  EXPECT_TRUE(upload_signer::sign("PUT", url, std::string(64, 'a'), kCredentials, kWhen));
}

TEST(UploadSignerTest, TheCommandNamesTheMissingSettingsAndNeverTheSecret) {
  const upload_signer::Target target{"https://store.example", "photos"};
  const std::string url = "https://store.example/photos/0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b/a.jpg";
  struct Case {
    const char* id;
    const char* secret;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"", "", {"PUBLIC_R2_ACCESS_KEY_ID", "PUBLIC_R2_SECRET_ACCESS_KEY"}},
      {"", kCredentials.secret_access_key.c_str(), {"PUBLIC_R2_ACCESS_KEY_ID"}},
      {kCredentials.access_key_id.c_str(), "", {"PUBLIC_R2_SECRET_ACCESS_KEY"}},
  };
  for (const auto& c : cases) {
    // Missing credentials come first, even for a request that could not be signed.
    auto r = upload_signer::r2_sign_request({{c.id, c.secret}, target}, "GET", "x", "", kWhen);
    // Missing credentials are a successful result that lists the names, not an error, so the
    // caller must look at "missing" before using "headers".
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["missing"], nlohmann::ordered_json(c.missing));
    EXPECT_FALSE(r->contains("headers"));
  }
  const upload_signer::Settings settings{kCredentials, target};
  auto r = upload_signer::r2_sign_request(settings, "PUT", url, "UNSIGNED-PAYLOAD", kWhen);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["missing"], nlohmann::ordered_json::array());
  const auto& headers = (*r)["headers"];
  EXPECT_EQ(headers["X-Amz-Date"], "20240115T113000Z");
  EXPECT_EQ(headers["X-Amz-Content-Sha256"], "UNSIGNED-PAYLOAD");
  EXPECT_EQ(headers.size(), 3u);
  // Searches the whole serialised reply, so the secret would be found in any field, not just in
  // the headers.
  EXPECT_EQ(r->dump().find(kCredentials.secret_access_key), std::string::npos);
  // The first pair spells out its type so that the list's element type can be deduced. The same
  // URL was signed with PUT above, so here only the method, and then only the bucket, is at fault.
  for (const auto& [method, where] : {std::pair<std::string, std::string>{"GET", url},
                                      {"PUT", "https://store.example/other/k/a.jpg"}}) {
    auto refused =
        upload_signer::r2_sign_request(settings, method, where, "UNSIGNED-PAYLOAD", kWhen);
    ASSERT_FALSE(refused) << method << " " << where;
    EXPECT_EQ(refused.error().rfind("Signing failed: ", 0), 0u) << refused.error();
  }
}

TEST(UploadSignerTest, SignsOnlyNewObjectsOfTheConfiguredBucket) {
  const upload_signer::Target target{"https://store.example", "photos"};
  const std::string uuid = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string good = "https://store.example/photos/" + uuid + "/";
  // Names that look suspect but are single segments: %2E.jpg decodes to "..jpg", three dots are
  // not a parent step, and %3F is part of the name rather than the start of a query.
  for (const std::string name : {"a.jpg", "My%20Photo%20%23%31.jpg", "%2E.jpg", "...", "a%3Fb"})
    EXPECT_TRUE(upload_signer::check_upload_url(target, good + name)) << name;

  // Dot names and slashes are judged after decoding, as canonical_uri would turn a%2Fb into two
  // segments. The id must be a lower-case version 4 UUID, and the one with a missing dash still
  // has 36 characters, so a length check alone would let it through.
  const std::string refused[] = {
      "https://other.example/photos/" + uuid + "/a.jpg",       // another host
      "https://store.example.evil/photos/" + uuid + "/a.jpg",  // a longer host
      "https://store.example:8443/photos/" + uuid + "/a.jpg",  // another port
      "https://x@store.example/photos/" + uuid + "/a.jpg",     // user information
      "http://store.example/photos/" + uuid + "/a.jpg",        // plain http
      "https://store.example/other/" + uuid + "/a.jpg",        // another bucket
      "https://store.example/photos2/" + uuid + "/a.jpg",
      "https://store.example/photos/a.jpg",  // not Korvo's key shape
      "https://store.example/photos/" + uuid,
      "https://store.example/photos/" + uuid + "/",
      "https://store.example/photos/" + uuid + "/a/b.jpg",
      "https://store.example/photos/" + uuid + "/..",  // climbs out of the key
      "https://store.example/photos/" + uuid + "/.",
      "https://store.example/photos/" + uuid + "/%2E%2E",
      "https://store.example/photos/" + uuid + "/a%2Fb",
      "https://store.example/photos/" + uuid + "/a%00b",
      "https://store.example/photos/" + uuid + "/a%zz",
      "https://store.example/photos/" + uuid + "/a.jpg?acl",  // a query or a fragment
      "https://store.example/photos/" + uuid + "/a.jpg#x",
      "https://store.example/photos/0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B/a.jpg",
      "https://store.example/photos/0f8e2a4c-1b3d-1e5f-8a9b-0c1d2e3f4a5b/a.jpg",  // version 1
      "https://store.example/photos/0f8e2a4c-1b3d-4e5f-ca9b-0c1d2e3f4a5b/a.jpg",  // variant
      "https://store.example/photos/0f8e2a4c1b3d-4e5f-8a9b-0c1d2e3f4a5b0/a.jpg",
      "https://store.example/photos/../photos/" + uuid + "/a.jpg",
      "https://store.example/photos//" + uuid + "/a.jpg",
  };
  for (const auto& url : refused) {
    Status s = upload_signer::check_upload_url(target, url);
    ASSERT_FALSE(s) << url;
    EXPECT_EQ(s.error().rfind("Signing failed: ", 0), 0u) << s.error();
  }

  // Without a usable endpoint and bucket nothing is signed at all.
  const upload_signer::Target unusable[] = {
      {"", "photos"},
      {"https://store.example", ""},
      {"http://store.example", "photos"},
      {"https://store.example/", "photos"},
      {"https://store.example/base", "photos"},
      {"https://store.example", "pho/tos"},
      {"https://store.example", ".."},
  };
  for (const auto& t : unusable) {
    // The URL is built from the target itself, so it agrees with its own settings and the refusal
    // has to come from the settings being unusable.
    Status s = upload_signer::check_upload_url(t, t.endpoint + "/" + t.bucket + "/" + uuid + "/a");
    ASSERT_FALSE(s) << t.endpoint << " " << t.bucket;
    EXPECT_NE(s.error().find("is not configured"), std::string::npos) << s.error();
  }
}
