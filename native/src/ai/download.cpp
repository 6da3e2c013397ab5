#include "ai/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/file_write.h"
#include "base/handles.h"
#include "base/json_args.h"
#include "base/log.h"
#include "base/runtime.h"
#include "net/digest.h"

namespace korvo::ai {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr const char* kLog = "korvo_lib::ai::download";
constexpr size_t kReadBuffer = 256 * 1024;
constexpr size_t kWriteBuffer = 8192;
constexpr size_t kHashPiece = 64 * 1024;
constexpr uint64_t kEventStep = 512 * 1024;

std::string os_error(int e = errno) {
  return std::strerror(e);
}

// The canonical reason phrases: HTTP/2 sends none, so the status line is not the source.
struct Reason {
  long status;
  const char* phrase;
};
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

const char* reason_phrase(long status) {
  for (const auto& r : kReasons)
    if (r.status == status) return r.phrase;
  return nullptr;
}

std::string status_text(long status) {
  const char* reason = reason_phrase(status);
  return reason ? std::to_string(status) + " " + reason : std::to_string(status);
}

void send_progress(const DownloadJob& job, uint64_t received, uint64_t total, const char* phase) {
  if (!job.emit) return;
  ordered_json payload;
  payload["url"] = job.url;
  payload["bytesDownloaded"] = received;
  payload["totalBytes"] = total;
  payload["phase"] = phase;
  // Best effort: a window that cannot take the event does not fail the download.
  try {
    job.emit("ai://download-progress", payload);
  } catch (...) {
  }
}

// The lower-cased scheme of an absolute URL, or nothing when it cannot be parsed.
std::optional<std::string> url_scheme(const std::string& url) {
  CHandle<CURLU, curl_url_cleanup> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  std::string out = scheme;
  curl_free(scheme);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// libcurl also reads file:// and a dozen other schemes; only the web ones are fetched, also
// when a redirect points elsewhere.
Status check_scheme(const std::string& url, bool redirected) {
  auto scheme = url_scheme(url);
  if (!scheme) return err("Download request failed: invalid URL: " + url);
  if (*scheme != "http" && *scheme != "https")
    return err(std::string("Download request failed: ") +
               (redirected ? "redirect to a URL that is not http or https: "
                           : "not an http or https URL: ") +
               url);
  return ok_status();
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The temporary file behind a small write buffer; pieces at least as large as the buffer go
// straight to the file.
class BufferedFile {
 public:
  Status open(const fs::path& path) {
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd_.valid()) return err(os_error());
    buffer_.reserve(kWriteBuffer);
    return ok_status();
  }
  bool is_open() const { return fd_.valid(); }

  Status write(const char* data, size_t n) {
    if (buffer_.size() + n > kWriteBuffer) {
      if (Status s = flush(); !s) return s;
    }
    if (n >= kWriteBuffer) return file_write::write_all(fd_.get(), std::string_view(data, n));
    buffer_.insert(buffer_.end(), data, data + n);
    return ok_status();
  }

  Status flush() {
    if (buffer_.empty()) return ok_status();
    Status s = file_write::write_all(fd_.get(), std::string_view(buffer_.data(), buffer_.size()));
    buffer_.clear();
    return s;
  }

  Status close() {
    int fd = fd_.release();
    if (fd >= 0 && ::close(fd) != 0) return err(os_error());
    return ok_status();
  }

 private:
  UniqueFd fd_;
  std::vector<char> buffer_;
};

// What the callbacks of one transfer share.
struct Transfer {
  const DownloadJob* job = nullptr;
  CURL* curl = nullptr;
  bool in_headers = false;  // between a status line and the blank line after the headers
  bool saw_location = false;
  bool redirect = false;               // the current response is a redirect: its body is dropped
  bool final_response = false;         // the success response whose body goes to the file
  std::optional<std::string> failure;  // our own reason to end the transfer
  BufferedFile file;
  uint64_t total = 0;
  uint64_t received = 0;
  uint64_t last_event = 0;
};

bool starts_with_nocase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  return true;
}

// The end of a response's headers: decides what its body is before any of it arrives, so an
// error status never creates the file and an empty success body still does.
bool headers_done(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return true;  // an interim answer; the real one follows
  if (is_redirect(status) && t.saw_location) {
    t.redirect = true;
    return true;
  }
  if (status < 200 || status > 299) {
    send_progress(*t.job, 0, 0, "error");
    t.failure = "Download failed with status " + status_text(status);
    return false;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t.total = length > 0 ? static_cast<uint64_t>(length) : 0;
  if (Status s = t.file.open(t.job->temp_path); !s) {
    t.failure = "Failed to create temp file: " + s.error();
    return false;
  }
  t.final_response = true;
  send_progress(*t.job, 0, t.total, "downloading");
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t.final_response) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    t.in_headers = true;
    t.saw_location = false;
    return n;
  }
  if (!t.in_headers) return n;
  if (line.empty()) {
    t.in_headers = false;
    return headers_done(t) ? n : 0;
  }
  if (starts_with_nocase(line, "location:")) t.saw_location = true;
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t.final_response) return n;  // a redirect's body
  if (Status s = t.file.write(data, n); !s) {
    t.failure = "Failed to write chunk: " + s.error();
    return 0;
  }
  t.received += n;
  if (t.received - t.last_event >= kEventStep || (t.total > 0 && t.received == t.total)) {
    t.last_event = t.received;
    send_progress(*t.job, t.received, t.total, "downloading");
  }
  return n;
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Fetches the URL into the temporary file, following redirects by hand so that every address
// is checked before it is contacted.
Status fetch_into(Transfer& t, const TransferLimits& limits) {
  curl_init_once();
  const DownloadJob& job = *t.job;
  if (Status s = check_scheme(job.url, false); !s) return std::move(s).take_error();
  CHandle<CURL, curl_easy_cleanup> curl(curl_easy_init());
  if (!curl) return err("Download request failed: cannot start a transfer");
  CURL* c = curl.get();
  t.curl = c;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kReadBuffer));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // No Accept-Encoding: the bytes hashed must be the file's own bytes.

  std::string url = job.url;
  for (int hop = 0;; ++hop) {
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    t.in_headers = t.saw_location = t.redirect = false;
    errbuf[0] = 0;
    CURLcode rc = curl_easy_perform(c);
    if (t.failure) return err(*t.failure);
    if (rc != CURLE_OK) {
      std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return err((t.final_response ? "Download read error: " : "Download request failed: ") + why);
    }
    if (t.final_response) return ok_status();
    if (!t.redirect) return err("Download request failed: no response");
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (!location) return err("Download request failed: redirect without a usable location");
    if (hop >= limits.max_redirects) return err("Download request failed: too many redirects");
    std::string next = location;
    if (Status s = check_scheme(next, true); !s) return std::move(s).take_error();
    url = std::move(next);
  }
}

}  // namespace

Result<ModelFileCheck> parse_model_file_check(const nlohmann::json& v) {
  if (!v.is_object()) return err(json_args::invalid_type(v, "struct ModelFileCheck"));
  ModelFileCheck check;
  for (auto [key, slot] :
       {std::pair{"localPath", &check.local_path}, std::pair{"sha256", &check.sha256}}) {
    auto it = v.find(key);
    if (it == v.end()) return err(std::string("missing field `") + key + "`");
    auto s = json_args::as_string(*it);
    if (!s) return std::move(s).take_error();
    *slot = *s;
  }
  return check;
}

Result<fs::path> models_data_dir(const AppHandle& app) {
  if (app.paths.data_dir.empty())
    return err("Failed to resolve app data dir: no application data directory");
  return app.paths.data_dir / "models";
}

bool is_plain_relative(const std::string& local_path) {
  if (local_path.empty() || local_path.back() == '/') return false;
  fs::path p(local_path);
  if (p.has_root_path()) return false;
  for (const auto& part : p) {
    if (part == "." || part == ".." || part.empty()) return false;
  }
  return true;
}

fs::path download_temp_path(const fs::path& dest) {
  // A destination that already ends in ".tmp" would be its own temporary file, and a failed
  // download would then delete the finished file it was meant to replace.
  if (dest.extension() == ".tmp") return fs::path(dest.string() + ".tmp");
  fs::path temp = dest;
  temp.replace_extension("tmp");
  return temp;
}

Result<bool> verify_sha256(const fs::path& path, const std::string& expected) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return err("Failed to open file for checksum: " + os_error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return err("Failed to read file for checksum: cannot start SHA-256");
  std::vector<unsigned char> piece(kHashPiece);
  for (;;) {
    ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("Failed to read file for checksum: " + os_error());
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string text = net::to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
  return text == expected;
}

CmdResult run_download(const DownloadJob& job, const TransferLimits& limits) {
  Transfer t;
  t.job = &job;
  if (Status s = fetch_into(t, limits); !s) return std::move(s).take_error();
  if (Status s = t.file.flush(); !s) return err("Failed to flush file: " + s.error());
  if (Status s = t.file.close(); !s) return err("Failed to flush file: " + s.error());

  if (job.expected_sha256) {
    send_progress(job, t.received, t.total, "verifying");
    auto valid = verify_sha256(job.temp_path, *job.expected_sha256);
    if (!valid) return std::move(valid).take_error();
    if (!*valid) {
      std::error_code ignored;
      fs::remove(job.temp_path, ignored);
      send_progress(job, t.received, t.total, "error");
      return err("SHA-256 checksum mismatch");
    }
  }
  if (::rename(job.temp_path.c_str(), job.dest_path.c_str()) != 0)
    return err("Failed to finalize download: " + os_error());
  send_progress(job, t.received, t.total, "complete");
  log::info(kLog, "ai_download_model: downloaded " + job.dest_label + " (" +
                      std::to_string(t.received) + " bytes)");
  return nullptr;
}

CmdResult ai_download_model(const AppHandle& app, const std::string& url,
                            const std::string& dest_path,
                            const std::optional<std::string>& expected_sha256) {
  auto models = models_data_dir(app);
  if (!models) return std::move(models).take_error();
  if (!is_plain_relative(dest_path))
    return err("Invalid model path: " + dest_path + " (a plain relative path is required)");
  DownloadJob job;
  job.url = url;
  job.dest_label = dest_path;
  job.dest_path = *models / dest_path;
  job.temp_path = download_temp_path(job.dest_path);
  job.expected_sha256 = expected_sha256;
  job.emit = app.emit;

  std::error_code ec;
  fs::create_directories(job.dest_path.parent_path(), ec);
  if (ec) return err("Failed to create model directory: " + ec.message());
  fs::remove(job.temp_path, ec);  // left by an earlier attempt, if any

  return runtime::run_blocking([job = std::move(job)]() -> CmdResult {
    try {
      return run_download(job);
    } catch (...) {
      return err("Download task error: " + runtime::describe_exception(std::current_exception()));
    }
  });
}

CmdResult ai_check_models(const AppHandle& app, const std::vector<ModelFileCheck>& files) {
  auto models = models_data_dir(app);
  if (!models) return std::move(models).take_error();
  return runtime::run_blocking([dir = *models, files]() -> CmdResult {
    try {
      ordered_json out = ordered_json::array();
      for (const auto& f : files) {
        bool exists = false, valid = false;
        if (is_plain_relative(f.local_path)) {
          fs::path path = dir / f.local_path;
          std::error_code ec;
          exists = fs::exists(path, ec);
          if (exists) {
            auto v = verify_sha256(path, f.sha256);
            valid = v.ok() && *v;
          }
        }
        ordered_json status;
        status["localPath"] = f.local_path;
        status["exists"] = exists;
        status["valid"] = valid;
        out.push_back(std::move(status));
      }
      return out;
    } catch (...) {
      return err("Check task error: " + runtime::describe_exception(std::current_exception()));
    }
  });
}

CmdResult ai_delete_models(const AppHandle& app) {
  auto models = models_data_dir(app);
  if (!models) return std::move(models).take_error();
  std::error_code ec;
  bool exists = fs::exists(*models, ec);
  if (!ec && !exists) return nullptr;
  if (!ec) fs::remove_all(*models, ec);
  if (ec) return err("Failed to delete models directory: " + ec.message());
  log::info(kLog, "ai_delete_models: deleted " + models->string());
  return nullptr;
}

}  // namespace korvo::ai
