// Model download with verification and progress events, model-file checks and removal.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/result.h"
#include "net/http_client.h"

namespace korvo::ai {

// Set to "1" in the environment of a run that tests start: model downloads may then also come from
// this machine's loopback interface (their stand-in hub), plain http included.
inline constexpr const char* kTestLoopbackHubVar = "KORVO_TEST_LOOPBACK_HUB";

struct ModelFileCheck {
  std::string local_path;
  std::string sha256;
};

// Reads one `ModelFileCheck` from the front end; on failure the reason names what is wrong.
Result<ModelFileCheck> parse_model_file_check(const nlohmann::json& value);

// "models" under the application data directory; not created here.
Result<std::filesystem::path> models_data_dir(const AppHandle& app);

// Whether `local_path` names a file inside the models directory: not empty, no root, no "."
// or ".." component and not ending in a separator.
bool is_plain_relative(const std::string& local_path);

// The name a download is written under before it is moved over `dest`: the extension replaced
// by "tmp", in the same folder (never `dest` itself).
std::filesystem::path download_temp_path(const std::filesystem::path& dest);

// Whether the file's SHA-256, as 64 lowercase hexadecimal digits, is exactly `expected`.
Result<bool> verify_sha256(const std::filesystem::path& path, const std::string& expected);

// Connection settings of a transfer: without them a stalled server holds a download forever.
// The body's size limit does not apply: the body is streamed to the file.
using TransferLimits = net::http::Limits;

struct DownloadJob {
  std::string url;
  std::string dest_label;  // the destination as the caller named it, for the log
  std::filesystem::path temp_path;
  std::filesystem::path dest_path;
  std::optional<std::string> expected_sha256;
  EventSink emit;
};

// The transfer job: GET, stream into the temporary file, verify, move into place; sends the
// progress events on the way. Runs on the calling thread.
CmdResult run_download(const DownloadJob& job, const TransferLimits& limits = {});

// These two check their arguments in the calling task and hand the transfer or the hashing to
// the blocking pool themselves.
CmdResult ai_download_model(const AppHandle& app, const std::string& url,
                            const std::string& dest_path,
                            const std::optional<std::string>& expected_sha256);
CmdResult ai_check_models(const AppHandle& app, const std::vector<ModelFileCheck>& files);
CmdResult ai_delete_models(const AppHandle& app);

}  // namespace korvo::ai
