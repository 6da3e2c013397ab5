/*
 * Fetches a model file over HTTP into a temporary file, checks its SHA-256 when one is given, and
 * only then moves it over the destination; it also checks model files on disk and deletes the
 * models folder. ai_download_model validates the path and builds a DownloadJob, which run_download
 * carries through on the blocking pool. There fetch_into connects the HTTP hooks to one Transfer:
 * on_head opens the file, on_body appends to it and counts bytes. The order after that is fixed:
 * finish, verify, commit. Failures come back as error results, and progress events are sent beside
 * them.
 */
#include "ai/download.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/build_stamp.h"
#include "base/data_folder.h"
#include "base/file_write.h"
#include "base/handles.h"
#include "base/json_args.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/regular_file.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "net/digest.h"
#include "net/http_client.h"
#include "net/url.h"

namespace korvo::ai {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr const char* kLog = "korvo_lib::ai::download";
constexpr size_t kReadBuffer = 256 * 1024;
constexpr size_t kWriteBuffer = 8192;
// Smallest number of new bytes between two "downloading" events of a body, apart from the one sent
// at full length. A 10 MiB body therefore causes at most 20 of them, however small its pieces are.
constexpr uint64_t kEventStep = 512 * 1024;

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

// A status that is not in the table, such as 599, gives null, and callers must allow for that.
const char* reason_phrase(long status) {
  for (const auto& r : kReasons)
    if (r.status == status) return r.phrase;
  return nullptr;
}

// 404 becomes "404 Not Found", while 599, which has no phrase here, becomes just "599".
std::string status_text(long status) {
  const char* reason = reason_phrase(status);
  return reason ? std::to_string(status) + " " + reason : std::to_string(status);
}

// A total of 0 stands for an unknown length, so a receiver must not divide by it. A job without a
// sink sends nothing.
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

// A run that tests start may fetch from a stand-in hub on this machine's loopback interface,
// over plain http too; the switch is the environment the process was started with, which the
// page cannot set.
bool loopback_hub_allowed() {
  // Read once, on the first call, and kept for the life of the process; later changes to the
  // environment have no effect. Values other than exactly "1", "true" included, leave it off.
  static const bool allowed = [] {
    const char* v = std::getenv(kTestLoopbackHubVar);
    return v && std::string_view(v) == "1";
  }();
  return allowed;
}

// A model is code the program runs: the transfer starts only at the model host the build names,
// over https; a redirect (the host hands its files out from elsewhere) may lead to any https
// address. The page names the URL, so nothing else is contacted on its word.
Status check_url(const std::string& url, bool redirected) {
  const std::string shown = utf8::quote_input(url);
  auto parsed = net::parse_url(url);
  if (!parsed) return err("Download request failed: invalid URL: " + shown);
  // Tested before the https and host rules, so that it lifts both of them, and for redirects as
  // well as for the first address. With the switch off, a loopback URL has to meet the ordinary
  // rules below.
  if (loopback_hub_allowed() && net::on_loopback(*parsed) &&
      (parsed->scheme == "http" || parsed->scheme == "https"))
    return ok_status();
  if (parsed->scheme != "https")
    return err(std::string("Download request failed: ") +
               (redirected ? "redirect to a URL that is not https: " : "not an https URL: ") +
               shown);
  // Host names do not depend on case, so the URL's side is lowercased before the comparison. The
  // build's host is compared as it stands and must therefore be lowercase already.
  std::string host = parsed->authority;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The empty test is separate so that a build with an empty model host does not match a URL
  // without a host.
  if (!redirected && (host.empty() || host != stamp::model_host()))
    return err("Download request failed: not a URL of the model host: " + shown);
  return ok_status();
}

// Other 3xx codes, such as 300 and 304, are not counted; on_head reports them as failed statuses.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Header names are compared without regard to case. The sizes are compared first because
// std::equal is given no end for the second range and would read past a shorter name.
bool has_header(const net::http::Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return h.first.size() == name.size() &&
           std::equal(name.begin(), name.end(), h.first.begin(), [](char a, char b) {
             // The casts matter: tolower is undefined for a negative char other than EOF.
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  });
}

// Call it only with a failed outcome, since it reads `failure` without testing it.
std::string failure_text(const file_write::Outcome& o) {
  return os_error(o.failure->code);
}

// The temporary file behind a small write buffer; pieces at least as large as the buffer go
// straight to the file.
class BufferedFile {
 public:
  Status open(const fs::path& dest, const fs::path& temp) {
    file_write::Options options;
    options.mode = 0666;
    options.temp = temp;
    options.keep_partial = true;  // a failed transfer leaves it until the next attempt
    if (auto o = file_.open(dest, options); !o) return err(failure_text(o));
    buffer_.reserve(kWriteBuffer);
    // Set only after the open succeeded; fetch_into uses it to tell a failed request from a broken
    // read.
    open_ = true;
    return ok_status();
  }
  bool is_open() const { return open_; }

  // Keeps the bytes in order by emptying the buffer before anything that does not fit beside it.
  // With 8000 bytes held and 500 arriving, 8500 exceeds 8192, so the 8000 are written and the 500
  // are buffered. A piece of 8192 or more never finds older bytes still waiting, because the flush
  // above has run if there were any.
  Status write(const char* data, size_t n) {
    if (buffer_.size() + n > kWriteBuffer) {
      if (Status s = flush(); !s) return s;
    }
    if (n >= kWriteBuffer) return put(std::string_view(data, n));
    buffer_.insert(buffer_.end(), data, data + n);
    return ok_status();
  }

  Status flush() {
    if (buffer_.empty()) return ok_status();
    Status s = put(std::string_view(buffer_.data(), buffer_.size()));
    // Cleared even when the write failed, so a later flush cannot write the same bytes a second
    // time.
    buffer_.clear();
    return s;
  }

  // Flushes and closes; the file can then be checked before it is committed.
  Status finish() {
    if (Status s = flush(); !s) return s;
    if (auto o = file_.finish(); !o) return err(failure_text(o));
    return ok_status();
  }
  // Call finish() first: bytes still in the buffer are not written here.
  Status commit() {
    if (auto o = file_.commit(); !o) return err(failure_text(o));
    return ok_status();
  }
  void discard() { file_.discard(); }

 private:
  Status put(std::string_view bytes) {
    if (auto o = file_.write(bytes); !o) return err(failure_text(o));
    return ok_status();
  }

  file_write::Replacement file_;
  std::vector<char> buffer_;
  bool open_ = false;
};

// What the hooks of one transfer share.
struct Transfer {
  // Borrowed; the job must outlive the transfer. run_download sets it before any hook can run.
  const DownloadJob* job = nullptr;
  BufferedFile file;
  // The announced body length, or 0 if the response gave none.
  uint64_t total = 0;
  uint64_t received = 0;
  // The value of `received` at the latest event sent from on_body.
  uint64_t last_event = 0;
};

// The final response's head: decides what its body is before any of it arrives, so an error
// status never creates the file and an empty success body still does.
Status on_head(Transfer& t, const net::http::Response& head) {
  // A redirect that ends up as the final response was not followed although it named a location.
  // One without the header falls through to the status check instead, so a bare 302 reads
  // "Download failed with status 302 Found".
  if (is_redirect(head.status) && has_header(head.headers, "location"))
    return err("Download request failed: redirect without a usable location");
  if (head.status < 200 || head.status > 299) {
    send_progress(*t.job, 0, 0, "error");
    return err("Download failed with status " + status_text(head.status));
  }
  // A negative length must not reach the cast: -1 would turn into 18446744073709551615 and be
  // shown as the total.
  t.total = head.content_length > 0 ? static_cast<uint64_t>(head.content_length) : 0;
  if (Status s = t.file.open(t.job->dest_path, t.job->temp_path); !s)
    return err("Failed to create temp file: " + s.error());
  send_progress(*t.job, 0, t.total, "downloading");
  return ok_status();
}

Status on_body(Transfer& t, std::string_view piece) {
  if (Status s = t.file.write(piece.data(), piece.size()); !s)
    return err("Failed to write chunk: " + s.error());
  t.received += piece.size();
  // The step counts from the last event, not from fixed multiples. With pieces of 200000 bytes the
  // first event comes at 600000, the first count to reach 524288, and the next at 1200000. The
  // second condition reports the full length even when the last stretch is shorter than a step; it
  // needs a known total, as 0 would never be a meaningful end.
  if (t.received - t.last_event >= kEventStep || (t.total > 0 && t.received == t.total)) {
    t.last_event = t.received;
    send_progress(*t.job, t.received, t.total, "downloading");
  }
  return ok_status();
}

// Fetches the URL into the temporary file; every address, the first and each redirect's, is
// checked before it is contacted.
Status fetch_into(Transfer& t, const TransferLimits& limits) {
  const DownloadJob& job = *t.job;
  // The redirect hook sees only later addresses, so the first one is checked here, under the
  // stricter rule that also demands the model host.
  if (Status s = check_url(job.url, false); !s) return std::move(s).take_error();
  net::http::Request request;
  request.url = job.url;
  request.read_buffer_bytes = static_cast<long>(kReadBuffer);
  // No Accept-Encoding: the bytes hashed must be the file's own bytes.
  net::http::Hooks hooks;
  // The hooks hold references to `t` and `limits`, which belong to the caller and stay alive
  // throughout this function.
  hooks.head = [&t](const net::http::Response& head) { return on_head(t, head); };
  hooks.body = [&t](std::string_view piece) { return on_body(t, piece); };
  hooks.redirect = [&limits](int hop, const std::string& location) -> Status {
    // The hop limit is tested before the address, so a chain that is too long is reported as such
    // wherever it leads.
    if (hop >= limits.max_redirects) return err("Download request failed: too many redirects");
    return check_url(location, true);
  };
  hooks.transport_error = [&t](const std::string& why) {
    // The file opens once a success head has been accepted. A transport failure before that is a
    // failed request, and one after it is a read error in the body.
    return (t.file.is_open() ? "Download read error: " : "Download request failed: ") + why;
  };
  auto response = net::http::fetch(request, limits, nullptr, hooks);
  if (!response) return std::move(response).take_error();
  return ok_status();
}

}  // namespace

Result<ModelFileCheck> parse_model_file_check(const nlohmann::json& v) {
  if (!v.is_object()) return err(json_args::invalid_type(v, "struct ModelFileCheck"));
  ModelFileCheck check;
  // Members are read in this order, so when both are missing the message names `localPath`.
  // Members with other names are ignored.
  for (auto [key, slot] :
       {std::pair{"localPath", &check.local_path}, std::pair{"sha256", &check.sha256}}) {
    auto it = v.find(key);
    if (it == v.end()) return err(std::string("missing field `") + key + "`");
    // The slot's address selects the converter: the path one for `localPath`, the string one for
    // `sha256`. The digest's form is not checked here; a malformed one simply never matches later.
    auto s = slot == &check.local_path ? json_args::as_path(*it) : json_args::as_string(*it);
    if (!s) return std::move(s).take_error();
    *slot = *s;
  }
  return check;
}

Result<fs::path> models_data_dir(const AppHandle& app) {
  if (app.paths.data_dir.empty())
    return err("Failed to resolve app data dir: no application data directory");
  return data_folder::models(app.paths.data_dir);
}

bool is_plain_relative(const std::string& local_path) {
  // The trailing separator is tested on the text, since a path such as "models/" names a folder
  // and not a file.
  if (local_path.empty() || local_path.back() == '/') return false;
  fs::path p(local_path);
  if (p.has_root_path()) return false;
  // Works on the components alone and does not touch the disk: "sub/face.onnx" passes, while
  // "../face.onnx" and "sub/./face.onnx" do not.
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
  // The dot is added by replace_extension: "face.onnx" and "face" both give "face.tmp". Only the
  // last extension goes, so "face.v2.onnx" gives "face.v2.tmp".
  temp.replace_extension("tmp");
  return temp;
}

// An error means the file could not be opened or read; false means it was read and its digest
// differs. The comparison is of text, so an uppercase digest gives false.
Result<bool> verify_sha256(const fs::path& path, const std::string& expected) {
  auto opened = regular_file::open(path);
  if (!opened) return err("Failed to open file for checksum: " + opened.error());
  auto digest = net::sha256_hex_of_fd(opened->fd.get());
  if (!digest) return err("Failed to read file for checksum: " + digest.error());
  return *digest == expected;
}

CmdResult run_download(const DownloadJob& job, const TransferLimits& limits) {
  Transfer t;
  t.job = &job;
  if (Status s = fetch_into(t, limits); !s) return std::move(s).take_error();
  // Must come before the check, which opens the file again by its path and would not see bytes
  // still held in the write buffer.
  if (Status s = t.file.finish(); !s) return err("Failed to flush file: " + s.error());

  // Without an expected digest the "verifying" phase is skipped and the file is committed as
  // received.
  if (job.expected_sha256) {
    send_progress(job, t.received, t.total, "verifying");
    auto valid = verify_sha256(job.temp_path, *job.expected_sha256);
    if (!valid) return std::move(valid).take_error();
    if (!*valid) {
      // The file was opened with keep_partial, so one with the wrong content is given up
      // explicitly, unlike one left by a broken transfer.
      t.file.discard();
      send_progress(job, t.received, t.total, "error");
      return err("SHA-256 checksum mismatch");
    }
  }
  // Nothing before this line replaces the destination, so an existing model survives a failed
  // transfer or a mismatch.
  if (Status s = t.file.commit(); !s) return err("Failed to finalize download: " + s.error());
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
  // Must precede the join below: appending an absolute path with `/` would discard the models
  // directory altogether. It also runs before any folder is created.
  if (!is_plain_relative(dest_path))
    return err("Invalid model path: " + utf8::quote_input(dest_path) +
               " (a plain relative path is required)");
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
  // The result is ignored on purpose; a file that is not there is no error, and passing `ec` keeps
  // the call from throwing.
  fs::remove(job.temp_path, ec);  // left by an earlier attempt, if any

  // The job is moved into the closure, so the task does not depend on this function's arguments.
  // Exceptions inside it become error results.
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
  // The directory and the list are copied into the closure for the same reason as in the download.
  return runtime::run_blocking([dir = *models, files]() -> CmdResult {
    try {
      ordered_json out = ordered_json::array();
      for (const auto& f : files) {
        bool exists = false, valid = false;
        // A path that is not plain is never looked up and is reported as neither existing nor
        // valid. The answer thus keeps one entry for each input, in the same order.
        if (is_plain_relative(f.local_path)) {
          fs::path path = dir / f.local_path;
          std::error_code ec;
          exists = fs::exists(path, ec);
          if (exists) {
            auto v = verify_sha256(path, f.sha256);
            // A file that exists but cannot be read or hashed counts as not valid, and the
            // remaining files are still checked.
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
  // A missing folder counts as success, so deleting twice is harmless. The removal runs on the
  // calling thread, and the single error test below covers both the lookup and the removal.
  if (!ec && !exists) return nullptr;
  if (!ec) fs::remove_all(*models, ec);
  if (ec) return err("Failed to delete models directory: " + ec.message());
  log::info(kLog, "ai_delete_models: deleted " + models->string());
  return nullptr;
}

}  // namespace korvo::ai
