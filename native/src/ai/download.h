// Model download with verification and progress events, model-file checks and removal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/result.h"

namespace korvo::ai {

struct ModelFileCheck {
  std::string local_path;
  std::string sha256;
};

// Reads one `ModelFileCheck` from the front end; on failure the reason names what is wrong.
Result<ModelFileCheck> parse_model_file_check(const nlohmann::json& value);

CmdResult ai_download_model(const AppHandle& app, const std::string& url,
                            const std::string& dest_path,
                            const std::optional<std::string>& expected_sha256);  // heavy
CmdResult ai_check_models(const AppHandle& app,
                          const std::vector<ModelFileCheck>& files);  // heavy
CmdResult ai_delete_models(const AppHandle& app);

}  // namespace korvo::ai
