// Model ids, the thread rule and the model-file walk.
#include <gtest/gtest.h>

#include <fstream>

#include "ai/registry.h"
#include "test_support.h"

namespace korvo {
namespace {

TEST(Registry, ModelIdsKeepEmptyPiecesAndReplaceBlanksAndDots) {
  // The id joins the last two pieces of the path, with backslashes separating as well. Empty
  // pieces count: a//b splits into a, nothing and b, which gives /b, and a trailing slash leaves
  // an empty name behind siglip-text.
  const std::pair<const char*, const char*> cases[] = {
      {"/data/models/siglip-visual/model.onnx", "siglip-visual/model-onnx"},
      {"/data/models/face-detection/face_detection_yunet_2023mar.onnx",
       "face-detection/face_detection_yunet_2023mar-onnx"},
      {"/x/face-recognition/face_recognition_sface_2021dec.onnx",
       "face-recognition/face_recognition_sface_2021dec-onnx"},
      {"model.onnx", "model-onnx"},
      {"my model.v2", "my-model-v2"},
      {"/data/models/siglip-text/", "siglip-text/"},
      {"/model.onnx", "/model-onnx"},
      {"C:\\models\\caption dir\\x.onnx", "caption-dir/x-onnx"},
      {"a//b", "/b"},
      {"", ""},
  };
  for (auto [path, id] : cases) EXPECT_EQ(ai::model_id_from_path(path), id) << path;
}

TEST(Registry, IntraThreadsLeaveOneProcessorFreeFromThreeOn) {
  // An unknown processor count gives 4 threads. A single processor still gets 1, so 1 and 2
  // processors end up alike, while 8 give 7.
  const std::pair<std::optional<unsigned>, int> cases[] = {{std::nullopt, 4}, {1u, 1}, {2u, 1},
                                                           {3u, 2},           {8u, 7}, {64u, 63}};
  for (auto [n, want] : cases) EXPECT_EQ(ai::intra_threads_for(n), want);
  // The real count depends on the machine running the test, so just the lower bound can be
  // checked.
  EXPECT_GE(ai::intra_threads(), 1);
}

TEST(Registry, ModelFilesAreOnnxFilesAnywhereButNotBehindFolderLinks) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  EXPECT_FALSE(ai::has_model_files(dir.path() / "missing"));
  EXPECT_FALSE(ai::has_model_files(dir.path()));
  // None of these four counts as a model: two have the extension in another case, one ends in
  // .part, and .onnx alone is a name without an extension.
  touch(dir.path() / "a" / "MODEL.ONNX");
  touch(dir.path() / "a" / "model.Onnx");
  touch(dir.path() / "a" / "model.onnx.part");
  touch(dir.path() / "a" / ".onnx");
  EXPECT_FALSE(ai::has_model_files(dir.path()));

  test::TempDir elsewhere;
  touch(elsewhere.path() / "deep" / "model.onnx");
  // The first link hides a real model and the second leads back to the top, so a walk that
  // followed folder links would find the one and go round in the other.
  fs::create_directory_symlink(elsewhere.path(), dir.path() / "link");
  fs::create_directory_symlink(dir.path(), dir.path() / "a" / "loop");
  EXPECT_FALSE(ai::has_model_files(dir.path()));
  EXPECT_TRUE(ai::has_model_files(elsewhere.path()));

  // Three folders down, without a link on the way, so this one does count.
  touch(dir.path() / "a" / "b" / "c" / "encoder.onnx");
  EXPECT_TRUE(ai::has_model_files(dir.path()));
}

TEST(Registry, AnInferenceThatEndsAbnormallyPoisonsItsModelsLock) {
  auto session = ai::build_session_cpu((test::models_dir() / "add_one.onnx").string());
  ASSERT_TRUE(session.ok()) << session.error();
  // All three calls below go through this one handle, so the state left by the throwing call is
  // still there for the last.
  ai::ModelHandle handle(ai::LoadedModel(ai::SingleModel{std::move(*session)}));
  auto fine = ai::with_model<Status>(handle, [](ai::LoadedModel&) { return ok_status(); });
  EXPECT_TRUE(fine.ok());
  // The exception has to reach the caller as it was thrown, not turned into a Status.
  EXPECT_THROW(ai::with_model<Status>(
                   handle, [](ai::LoadedModel&) -> Status { throw std::runtime_error("inside"); }),
               std::runtime_error);
  // The callback itself would succeed, so the failure can come only from the lock.
  auto after = ai::with_model<Status>(handle, [](ai::LoadedModel&) { return ok_status(); });
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "Lock error: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace korvo
