// Files named from outside (a page, a folder of photos): only regular files are read. A FIFO
// without a writer, a device and a folder are refused at once through every reader and every
// command that takes a path, and none of them holds a conversion slot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ai/tokenizer.h"
#include "base/regular_file.h"
#include "decode/decode.h"
#include "decode/exif_input.h"
#include "image/image.h"
#include "image_fixtures.h"
#include "ipc_client.h"
#include "test_support.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A FIFO nobody writes to, the zero device (through a link named like a picture) and a folder.
struct Odd {
  const char* kind;
  fs::path path;
};

std::vector<Odd> odd_files(const fs::path& dir, const std::string& ext) {
  fs::create_directories(dir);
  const fs::path fifo = dir / ("fifo." + ext), zero = dir / ("zero." + ext),
                 folder = dir / ("folder." + ext);
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  fs::create_directory(folder);
  return {{"fifo", fifo}, {"device", zero}, {"folder", folder}};
}

TEST(OutsideFiles, EveryReaderRefusesWhatIsNotARegularFile) {
  test::TempDir tmp;
  for (const Odd& odd : odd_files(tmp.path(), "jpg")) {
    SCOPED_TRACE(odd.kind);
    auto read = regular_file::read(odd.path, 1 << 20);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "not a regular file");
    auto decoded = decode::read_file(odd.path);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), "not a regular file");
    // Nothing to read: EXIF finds no data in it.
    auto exif = exif::FileReader::open(odd.path.string());
    ASSERT_TRUE(exif.ok()) << exif.error();
    uint8_t b;
    EXPECT_FALSE(exif->read_at(0, &b, 1));
    auto tok = ai::load_tokenizer(odd.path);
    ASSERT_FALSE(tok.ok());
    EXPECT_NE(tok.error().find("not a regular file"), std::string::npos) << tok.error();
  }
  const fs::path plain = tmp.path() / "plain.bin";
  std::ofstream(plain) << "four";
  auto read = regular_file::read(plain, 4);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->size(), 4u);
  auto over = regular_file::read(plain, 3);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "the file of 4 bytes exceeds the limit of 3 bytes");
}

// The image scheme, full size and thumbnail, for every kind of source it converts or serves.
TEST(OutsideFiles, TheImageSchemeAnswersAtOnceWithARefusal) {
  test::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  for (const std::string ext : {"jpg", "png", "webp", "tiff", "gif", "heic", "mp4"}) {
    for (const Odd& odd : odd_files(tmp.path() / ext, ext)) {
      for (const char* full : {"1", "0"}) {
        SCOPED_TRACE(ext + " " + odd.kind + " full=" + full);
        auto r = image::handle_image_request(
            "image://localhost/" + odd.path.string() + "?mtime=1&full=" + full, data);
        auto* e = std::get_if<image::RequestError>(&r);
        ASSERT_NE(e, nullptr);
        EXPECT_NE(e->message.find("not a regular file"), std::string::npos) << e->message;
      }
    }
  }
}

TEST(OutsideFiles, CommandsRefuseThemAndKeepTheirSlots) {
  test::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const auto odd = odd_files(data / "odd", "png");
  const fs::path fifo = odd[0].path;
  fs::create_directories(data / "models");
  ASSERT_EQ(::mkfifo((data / "models" / "fifo.onnx").c_str(), 0600), 0);
  const fs::path photo = data / "photo.png";
  test::write_bytes(photo, test::png_of(test::solid(8, 8, test::kRed)));
  test::grant_folders(data, {(data / "odd").string(), photo.string()});

  test::IpcClient ipc(data);
  // More requests than there are conversion slots, all at once; then a real picture still
  // gets its thumbnail.
  std::vector<std::pair<int, std::string>> waiting;
  for (int i = 0; i < 40; ++i)
    waiting.push_back({ipc.send("image_resize_to_bytes",
                                {{"sourcePath", fifo.string()}, {"mtime", std::to_string(i)}}),
                       "not a regular file"});
  // The device lies outside the granted folders, wherever the link to it is.
  for (const Odd& o : odd)
    waiting.push_back(
        {ipc.send("image_resize_to_bytes", {{"sourcePath", o.path.string()}, {"mtime", "x"}}),
         std::string(o.kind) == "device" ? "forbidden path: " : "not a regular file"});
  for (const auto& [id, error] : waiting) {
    json r = ipc.wait(id);
    ASSERT_FALSE(r["ok"].get<bool>()) << r;
    EXPECT_NE(r["error"].get<std::string>().find(error), std::string::npos) << r;
  }
  json thumb = ipc.call("image_resize_to_bytes", {{"sourcePath", photo.string()}, {"mtime", "1"}});
  EXPECT_TRUE(thumb["ok"].get<bool>()) << thumb;

  struct Case {
    const char* cmd;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"ai_load_model",
       {{"modelPath", (data / "models" / "fifo.onnx").string()}},
       "Failed to load model from " + (data / "models" / "fifo.onnx").string() +
           ": not a regular file"},
      {"plugin:fs|read_file",
       {{"path", fifo.string()}},
       "failed to read " + fifo.string() + ": not a regular file"},
      {"plugin:fs|read_file",
       {{"path", odd[2].path.string()}},
       "failed to read " + odd[2].path.string() + ": not a regular file"},
  };
  // EXIF finds nothing in it, without waiting for a writer.
  json exif = ipc.call("exif_extract", {{"path", fifo.string()}});
  ASSERT_TRUE(exif["ok"].get<bool>()) << exif;
  EXPECT_TRUE(exif["value"]["cameraMake"].is_null()) << exif;
  for (const Case& c : cases) {
    json r = ipc.call(c.cmd, c.args);
    ASSERT_FALSE(r["ok"].get<bool>()) << c.cmd << " " << r;
    EXPECT_NE(r["error"].get<std::string>().find(c.error), std::string::npos) << c.cmd << " " << r;
  }
}

}  // namespace
}  // namespace korvo
