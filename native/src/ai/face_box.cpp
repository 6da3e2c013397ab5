/*
 * Converts a detected face box to JSON and back. The writer produces an object; the parser accepts
 * that form and also a plain array of six values, and both forms share parse_points for the
 * landmarks. Parsing stops at the first fault and returns its message, never a half-filled box.
 */
#include "ai/face_box.h"

#include "base/json_args.h"

namespace korvo::ai {

nlohmann::ordered_json face_bbox_to_json(const FaceBbox& box) {
  nlohmann::ordered_json j;
  j["x"] = box.x;
  j["y"] = box.y;
  j["w"] = box.w;
  j["h"] = box.h;
  j["confidence"] = box.confidence;
  auto points = nlohmann::ordered_json::array();
  // Each landmark becomes a two-element array [x, y], the shape that parse_points expects.
  for (const auto& [px, py] : box.landmarks) points.push_back({px, py});
  j["landmarks"] = std::move(points);
  return j;
}

namespace {

// An empty list is valid and gives no points; one bad point rejects the whole list.
Result<std::vector<std::pair<float, float>>> parse_points(const nlohmann::json& lm) {
  if (!lm.is_array()) return err(json_args::invalid_type(lm, "a sequence"));
  std::vector<std::pair<float, float>> points;
  for (const auto& p : lm) {
    if (!p.is_array() || p.size() != 2) return err(json_args::invalid_type(p, "a tuple of size 2"));
    auto px = json_args::as_float(p[0]);
    if (!px) return std::move(px).take_error();
    auto py = json_args::as_float(p[1]);
    if (!py) return std::move(py).take_error();
    points.emplace_back(*px, *py);
  }
  return points;
}

}  // namespace

Result<FaceBbox> parse_face_bbox(const nlohmann::json& v,
                                 const std::vector<std::string>& repeated) {
  FaceBbox box;
  if (v.is_array()) {
    if (v.size() != 6)
      return err("invalid length " + std::to_string(v.size()) +
                 ", expected struct FaceBbox with 6 elements");
    // The order here defines the array form: x, y, w, h, confidence, then the landmarks at index
    // 5.
    float* slots[] = {&box.x, &box.y, &box.w, &box.h, &box.confidence};
    for (size_t i = 0; i < 5; ++i) {
      auto f = json_args::as_float(v[i]);
      if (!f) return std::move(f).take_error();
      *slots[i] = *f;
    }
    auto points = parse_points(v[5]);
    if (!points) return std::move(points).take_error();
    box.landmarks = std::move(*points);
    return box;
  }
  if (!v.is_object()) return err(json_args::invalid_type(v, "struct FaceBbox"));
  // Consulted for the object form only; repeated members with other names are let through.
  for (const auto& key : repeated)
    if (key == "x" || key == "y" || key == "w" || key == "h" || key == "confidence" ||
        key == "landmarks")
      return err("duplicate field `" + key + "`");
  const std::pair<const char*, float*> numbers[] = {
      {"x", &box.x}, {"y", &box.y}, {"w", &box.w}, {"h", &box.h}, {"confidence", &box.confidence}};
  // Checked in this order, so a box lacking both `y` and `w` is reported as missing `y`.
  for (const auto& [key, slot] : numbers) {
    auto it = v.find(key);
    if (it == v.end()) return err(std::string("missing field `") + key + "`");
    auto f = json_args::as_float(*it);
    if (!f) return std::move(f).take_error();
    *slot = *f;
  }
  auto lm = v.find("landmarks");
  if (lm == v.end()) return err("missing field `landmarks`");
  auto points = parse_points(*lm);
  if (!points) return std::move(points).take_error();
  box.landmarks = std::move(*points);
  return box;
}

}  // namespace korvo::ai
