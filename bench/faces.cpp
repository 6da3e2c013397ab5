// Face detection and embedding on 512-pixel thumbnails, with the generated face models of about
// the real cost under the real names and shapes (bench/vision-models.py). The thumbnails are made
// by the image module's own thumbnail path from generated photos of eight shapes. Per photo it
// prints the detector's session run beside our own work (decoding, letterbox, input tensor, cell
// decoding with sort and suppression), and per face the embedder's run beside decoding, alignment
// and tensor (the output's copy and unit scaling shown apart). Goal: our work at most 15 ms per
// photo for detection and 5 ms per face.
//
//   native/build/bench_faces [--runs N] [--models FOLDER]
//
// Without --models the two models are written first by the project's Python
// (deps/venv/bin/python bench/vision-models.py <folder> --faces-only). The steps are timed one by
// one through the detector's and embedder's own functions; the whole calls (detect_faces,
// face_embed) are timed too, and must give the same faces and embeddings. Sessions are built as
// the registry builds them. Times are medians of N interleaved runs, after one warm-up run: wall
// clock for every step, and beside our total the processor time of our one thread, which a busy
// machine does not stretch. The load average is printed before and after.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ai/preprocess.h"
#include "ai/registry.h"
#include "ai/sface.h"
#include "ai/yunet.h"
#include "decode/decode.h"
#include "image/image.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace korvo;

extern char** environ;

namespace {

constexpr double kDetectGoalMs = 15.0, kFaceGoalMs = 5.0;

struct Shape {
  const char* name;
  uint32_t width, height;
};
constexpr Shape kShapes[] = {{"4:3", 2000, 1500}, {"3:4", 1500, 2000},  {"3:2", 2400, 1600},
                             {"2:3", 1600, 2400}, {"16:9", 2560, 1440}, {"9:16", 1440, 2560},
                             {"1:1", 1800, 1800}, {"3:1", 3000, 1000}};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_faces: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error());
  return std::move(*r);
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Wall-clock milliseconds since the last mark; the thread's processor time of our own steps is
// added up beside them, since a busy machine stretches the wall clock of a one-thread step.
struct Mark {
  Clock::time_point wall = Clock::now();
  double cpu = thread_cpu_ms();
  double ours_cpu = 0;
  double lap(bool ours) {
    const auto now = Clock::now();
    const double c = thread_cpu_ms();
    if (ours) ours_cpu += c - cpu;
    const double ms = std::chrono::duration<double, std::milli>(now - wall).count();
    wall = now;
    cpu = c;
    return ms;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void print_load(const char* when) {
  double l[3];
  if (getloadavg(l, 3) == 3)
    std::printf("load average %s: %.2f %.2f %.2f\n", when, l[0], l[1], l[2]);
}

// Smooth gradients with fine noise and a few edges: about as costly to encode and decode as a
// photo.
picture::Picture photo(int i, uint32_t width, uint32_t height) {
  std::mt19937 rng(uint32_t(4242 + i));
  std::uniform_int_distribution<int> noise(0, 24);
  picture::Picture pic = picture::make(width, height, 3);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* p = pic.row(y);
    for (uint32_t x = 0; x < width; ++x, p += 3) {
      const bool edge = ((x + 7 * i) / 97 + y / 89) % 5 == 0;
      p[0] = uint8_t((x / 16 + i * 11) % 200 + noise(rng));
      p[1] = uint8_t(edge ? 230 : (y / 12) % 200 + noise(rng));
      p[2] = uint8_t(((x + y) / 20 + i * 3) % 200 + noise(rng));
    }
  }
  return pic;
}

void run_generator(const fs::path& folder) {
  const std::string python = KORVO_PYTHON, script = KORVO_TOP "/bench/vision-models.py";
  const std::string out = folder.string();
  char* argv[] = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                  const_cast<char*>(out.c_str()), const_cast<char*>("--faces-only"), nullptr};
  pid_t pid;
  int status = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0 ||
      waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("the model generator failed: " + python + " " + script);
}

bool same_faces(const std::vector<ai::FaceBbox>& a, const std::vector<ai::FaceBbox>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ai::face_bbox_to_json(a[i]) != ai::face_bbox_to_json(b[i])) return false;
  return true;
}

struct Detection {
  double decode, letterbox, tensor, run, cells, whole, cpu;
  double ours() const { return decode + letterbox + tensor + cells; }
};

struct Embedding {
  double decode, align, tensor, run, out, whole, cpu;
  double ours() const { return decode + align + tensor + out; }
};

Detection detect(const ort::Session& session, const image::Bytes& thumb,
                 std::vector<ai::FaceBbox>& faces) {
  Detection d{};
  Mark mark;
  const picture::Picture pic =
      picture::to_rgb(must(decode::decode_sniffed(thumb), "decoding a thumbnail"));
  d.decode = mark.lap(true);
  const ai::Letterbox lb = ai::letterbox(pic);
  d.letterbox = mark.lap(true);
  const int64_t shape[] = {1, 3, 640, 640};
  const ort::Value tensor =
      must(ort::Value::floats_written(
               shape, [&](std::span<float> values) { ai::to_chw_bgr_float(lb.canvas, values); }),
           "the detector's input");
  d.tensor = mark.lap(true);
  const ort::NamedInput inputs[] = {{session.input_names()[0], &tensor}};
  const auto& names = session.output_names();
  const auto outputs = must(session.run(inputs, names), "the detector's run");
  d.run = mark.lap(false);
  faces = must(ai::faces_from_outputs(names, outputs, lb, pic.width, pic.height), "cells");
  d.cells = mark.lap(true);
  const auto whole = must(ai::detect_faces(session, thumb), "detect_faces");
  d.whole = mark.lap(false);
  if (!same_faces(whole, faces)) die("detect_faces and its steps found different faces");
  d.cpu = mark.ours_cpu;
  return d;
}

Embedding embed(const ort::Session& session, const image::Bytes& thumb, const ai::FaceBbox& face) {
  Embedding e{};
  Mark mark;
  const picture::Picture pic =
      picture::to_rgb(must(decode::decode_sniffed(thumb), "decoding a thumbnail"));
  e.decode = mark.lap(true);
  const picture::Picture crop = must(ai::align_face(pic, face), "align_face");
  e.align = mark.lap(true);
  const int64_t shape[] = {1, 3, 112, 112};
  const ort::Value tensor =
      must(ort::Value::floats_written(
               shape, [&](std::span<float> values) { ai::to_chw_float(crop, values); }),
           "the embedder's input");
  e.tensor = mark.lap(true);
  const ort::NamedInput inputs[] = {{session.input_names()[0], &tensor}};
  const auto outputs = must(session.run(inputs), "the embedder's run");
  e.run = mark.lap(false);
  const auto view = must(outputs.at(0).read_floats(), "the embedding");
  std::vector<float> embedding(view.values.begin(), view.values.end());
  ai::l2_normalize(embedding);
  e.out = mark.lap(true);
  const auto whole = must(ai::face_embed(session, thumb, face), "face_embed");
  e.whole = mark.lap(false);
  if (whole != embedding) die("face_embed and its steps gave different embeddings");
  e.cpu = mark.ours_cpu;
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  fs::path models;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--models" && i + 1 < argc)
      models = argv[++i];
    else
      die("usage: bench_faces [--runs N] [--models FOLDER]");
  }
  const fs::path work =
      fs::temp_directory_path() / ("korvo-bench-faces-" + std::to_string(getpid()));
  fs::create_directories(work);
  if (models.empty()) {
    models = work / "models";
    run_generator(models);
  }
  const auto detector = must(
      ai::build_session((models / "face-detection" / "face_detection_yunet_2023mar.onnx").string()),
      "the detector");
  const auto embedder =
      must(ai::build_session(
               (models / "face-recognition" / "face_recognition_sface_2021dec.onnx").string()),
           "the embedder");

  // The thumbnails, through the pipeline's thumbnail path.
  std::vector<image::Bytes> thumbs;
  std::vector<std::string> sizes;
  for (size_t i = 0; i < std::size(kShapes); ++i) {
    const fs::path source = work / ("photo" + std::to_string(i) + ".jpg");
    const auto jpeg =
        must(image::encode_jpeg_bytes(photo(int(i), kShapes[i].width, kShapes[i].height),
                                      image::kFullresQuality),
             "encoding a photo");
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
    thumbs.push_back(
        must(image::resize_cached(source.string(), "bench", work / "cache"), "a thumbnail"));
    const auto size = must(decode::jpeg_size(thumbs.back()), "a thumbnail's size");
    sizes.push_back(std::to_string(size.width) + "x" + std::to_string(size.height));
  }

  std::printf(
      "face detection and embedding on %zu thumbnails, medians of %d runs, "
      "%d intra-op threads\n",
      thumbs.size(), runs, ai::intra_threads());
  print_load("before");
  const size_t n = thumbs.size();
  std::vector<std::vector<Detection>> det(n);
  std::vector<std::vector<std::vector<Embedding>>> emb(n);
  std::vector<size_t> face_count(n);
  for (int run = 0; run <= runs; ++run) {
    for (size_t i = 0; i < n; ++i) {
      std::vector<ai::FaceBbox> faces;
      const Detection d = detect(detector, thumbs[i], faces);
      face_count[i] = faces.size();
      emb[i].resize(faces.size());
      for (size_t f = 0; f < faces.size(); ++f) {
        const Embedding one = embed(embedder, thumbs[i], faces[f]);
        if (run > 0) emb[i][f].push_back(one);
      }
      if (run > 0) det[i].push_back(d);  // run 0 warms the sessions up
    }
  }
  print_load("after");

  // The median of one figure over the runs.
  auto med = [](const auto& runs_of, auto figure) {
    std::vector<double> x;
    for (const auto& r : runs_of) x.push_back(figure(r));
    return median(x);
  };
  const auto m = [&](const auto& runs_of, auto field) {
    return med(runs_of, [field](const auto& r) { return r.*field; });
  };

  std::printf(
      "\ndetection, ms per photo  session run | ours: decode letterbox tensor cells = total"
      "  (cpu) | whole call\n");
  double worst_det = 0, worst_det_cpu = 0, worst_face = 0, worst_face_cpu = 0;
  for (size_t i = 0; i < n; ++i) {
    const double ours = med(det[i], [](const Detection& d) { return d.ours(); });
    const double cpu = m(det[i], &Detection::cpu);
    worst_det = std::max(worst_det, ours);
    worst_det_cpu = std::max(worst_det_cpu, cpu);
    std::printf("  %-5s %-8s %zu faces %11.2f | %12.2f %9.2f %6.2f %5.2f = %5.2f %6.2f | %10.2f\n",
                kShapes[i].name, sizes[i].c_str(), face_count[i], m(det[i], &Detection::run),
                m(det[i], &Detection::decode), m(det[i], &Detection::letterbox),
                m(det[i], &Detection::tensor), m(det[i], &Detection::cells), ours, cpu,
                m(det[i], &Detection::whole));
  }
  std::printf(
      "\nembedding, ms per face   session run | ours: decode align tensor output = total"
      "  (cpu) | whole call\n");
  for (size_t i = 0; i < n; ++i) {
    for (size_t f = 0; f < emb[i].size(); ++f) {
      const auto& e = emb[i][f];
      const double ours = med(e, [](const Embedding& x) { return x.ours(); });
      const double cpu = m(e, &Embedding::cpu);
      worst_face = std::max(worst_face, ours);
      worst_face_cpu = std::max(worst_face_cpu, cpu);
      std::printf(
          "  %-5s %-8s face %zu  %11.2f | %12.2f %5.2f %6.2f %6.2f = %5.2f %6.2f | %10.2f\n",
          kShapes[i].name, sizes[i].c_str(), f + 1, m(e, &Embedding::run), m(e, &Embedding::decode),
          m(e, &Embedding::align), m(e, &Embedding::tensor), m(e, &Embedding::out), ours, cpu,
          m(e, &Embedding::whole));
    }
  }
  auto verdict = [](double v, double goal) { return v <= goal ? "met" : "MISSED"; };
  std::printf(
      "\nour work on the worst photo: detection %.2f ms wall, %.2f ms cpu (goal %.0f ms: %s);"
      "\n  embedding %.2f ms wall, %.2f ms cpu per face (goal %.0f ms: %s)\n",
      worst_det, worst_det_cpu, kDetectGoalMs, verdict(worst_det, kDetectGoalMs), worst_face,
      worst_face_cpu, kFaceGoalMs, verdict(worst_face, kFaceGoalMs));
  fs::remove_all(work);
  return 0;
}
