// Face alignment against numpy's float64 fit, inverse mapping and rounding, byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "ai/sface.h"
#include "test_support.h"

namespace korvo {
namespace {

// A file that cannot be opened gives an empty vector, so a missing fixture shows up as a failed
// comparison and not as an error here.
std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

TEST(FaceAlign, CropsEqualNumpyByteForByte) {
  const auto dir = test::models_dir() / "align";
  const auto spec = nlohmann::json::parse(std::ifstream(dir / "cases.json"));
  picture::Picture pic = picture::make(spec["width"], spec["height"], 3);
  // The raw file has no header, so the width and height from cases.json must describe it: three
  // bytes per pixel.
  pic.pixels = read_bytes(dir / "picture.rgb");
  for (const auto& c : spec["cases"]) {
    ai::FaceBbox face;
    for (const auto& p : c["landmarks"]) face.landmarks.emplace_back(p[0], p[1]);
    auto crop = ai::align_face(pic, face);
    ASSERT_TRUE(crop.ok()) << crop.error();
    EXPECT_TRUE(crop->pixels == read_bytes(dir / c["crop"].get<std::string>())) << c["crop"];
  }
}

TEST(FaceAlign, FewOrCoincidentLandmarksAreRefusedAndATinyPictureIsBlack) {
  picture::Picture pic = picture::make(1, 1, 3);
  pic.pixels = {200, 100, 50};
  ai::FaceBbox face;
  face.landmarks.assign(4, {0.5f, 0.5f});
  EXPECT_EQ(ai::align_face(pic, face).error(), "SFace requires 5 landmarks, got 4");
  // The count is checked before the positions: four coincident points were refused for their
  // number, and a fifth is needed to reach the degenerate case.
  face.landmarks.assign(5, {0.5f, 0.5f});
  EXPECT_EQ(ai::align_face(pic, face).error(), "Degenerate source landmarks (all coincident)");
  pic = picture::make(100, 100, 3);
  face.landmarks = {{0.1f, 0.1f}, {0.9f, 0.1f}, {0.5f, 0.5f}, {0.2f, 0.9f}, {0.8f, 0.9f}};
  picture::Picture one = picture::make(1, 1, 3);
  one.pixels = {200, 100, 50};
  auto crop = ai::align_face(one, face);
  ASSERT_TRUE(crop.ok());
  // The count is of zero bytes, 37,632 for a 112 x 112 crop of three channels, so the lone pixel's
  // 200, 100, 50 may not appear anywhere.
  EXPECT_EQ(std::count(crop->pixels.begin(), crop->pixels.end(), 0), 112 * 112 * 3);
}

}  // namespace
}  // namespace korvo
