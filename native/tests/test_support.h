// Helpers shared by the native tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvo::test {

// A fresh, empty folder under the system's temporary folder, removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The folder where the test fixture step writes generated ONNX models.
std::filesystem::path models_dir();

// Makes `folder`/models a link to models_dir(): models load only from the data folder's or the
// resources' "models", wherever that leads.
void link_test_models(const std::filesystem::path& folder);

#ifdef KORVO_SOURCE_DIR
// The public test pictures that scripts/setup unpacks: "heif" (phone photos, damaged HEIFs) and
// "pillow" (every format, many damaged files).
inline std::filesystem::path test_images_dir() {
  return std::filesystem::path(KORVO_SOURCE_DIR).parent_path() / "deps" / "test-images";
}
#endif

// Writes `text` to `p` as it stands, creating the folders above it.
void write_text(const std::filesystem::path& p, const std::string& text);

// The record of granted folders in a data folder, as the folder dialog leaves it, for a
// korvo-ipc started on it.
void grant_folders(const std::filesystem::path& data_dir, const std::vector<std::string>& folders);

// The whole content of `p` (empty when it cannot be read).
std::string read_text(const std::filesystem::path& p);

// A successful answer's value as the reply carries it: its text, or its value serialised.
inline std::string value_text(const CmdResult& r) {
  return r.text() ? *r.text() : r->dump();
}

}  // namespace korvo::test
