/*
 * Implements the folders and file helpers that the native tests share, and prepares the database
 * engine for them. That preparation runs as a static initialiser, before any test can open a
 * connection.
 */
#include "test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "db/db.h"

namespace korvo::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvo-test-XXXXXX").string();
  // Replaces the six X's inside the string's own buffer, so the path may be taken from `pattern`
  // only after this succeeds.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path models_dir() {
  return KORVO_TEST_MODELS;
}

void link_test_models(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  // Throws when `folder` already has an entry called models.
  std::filesystem::create_directory_symlink(models_dir(), folder / "models");
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

void grant_folders(const std::filesystem::path& data_dir, const std::vector<std::string>& folders) {
  write_text(data_dir / "persisted-scope.json",
             nlohmann::json{{"version", 1}, {"folders", folders}}.dump());
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {
// Every test connection has the program's engine settings and sqlite-vec.
const bool registered = [] {
  db::configure_engine();
  return true;
}();
}  // namespace

}  // namespace korvo::test
