#include "ai/download.h"

// Not built yet: every command here answers that it is unavailable.
namespace korvo::ai {

CmdResult ai_download_model(const AppHandle&, const std::string&, const std::string&,
                            const std::optional<std::string>&) {
  return unavailable("ai_download_model");
}

CmdResult ai_check_models(const AppHandle&, const std::vector<ModelFileCheck>&) {
  return unavailable("ai_check_models");
}

CmdResult ai_delete_models(const AppHandle&) {
  return unavailable("ai_delete_models");
}

}  // namespace korvo::ai

#include "base/json_args.h"

namespace korvo::ai {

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

}  // namespace korvo::ai
