// korvo-ipc's line protocol, driven as another program would drive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json_args.h"
#include "host/host.h"
#include "ipc_client.h"
#include "test_support.h"

namespace korvo {
namespace {

// Feeds `input` to a fresh korvo-ipc, ends its input and returns every line it answered, once
// it has ended on its own with status 0.
std::vector<nlohmann::json> answers_to(const std::filesystem::path& data_dir,
                                       const std::string& input) {
  test::IpcClient child(data_dir);
  std::optional<int> status;
  auto lines = child.finish(input, status);
  EXPECT_EQ(status, 0);
  return lines;
}

// A message whose whole nesting is `depth` levels: the envelope, then args arrays down to it.
std::string nested_message(int id, int depth) {
  return "{\"id\": " + std::to_string(id) +
         ", \"cmd\": \"nope\", \"args\": " + std::string(depth - 1, '[') +
         std::string(depth - 1, ']') + "}\n";
}

TEST(IpcProgram, MessagesNestedPast512LevelsAreRefusedAndTheProgramLivesOn) {
  test::TempDir dir;
  std::string input = nested_message(1, 100000) + nested_message(2, 513) + nested_message(3, 512) +
                      "{\"id\": 4, \"cmd\": \"nope\"}\n";
  auto lines = answers_to(dir.path(), input);
  ASSERT_EQ(lines.size(), 4u);
  std::map<int, std::string> errors;
  for (const auto& l : lines) errors[l["id"].get<int>()] = l["error"].get<std::string>();
  const std::string too_deep = "invalid IPC message: nested deeper than 512 levels";
  EXPECT_EQ(errors[1], too_deep);
  EXPECT_EQ(errors[2], too_deep);
  EXPECT_NE(errors[3], too_deep);
  EXPECT_EQ(errors[3], errors[4]);
}

// A line too long, or an array of too many items, is refused with its id before it is read into
// values (millions of numbers once took the process down), and the program lives on.
TEST(IpcProgram, LinesAndArraysPastTheirLimitsAreRefusedBeforeTheyAreRead) {
  test::TempDir dir;
  auto numbers = [](size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
    return out;
  };
  const size_t items = json_args::kMaxArrayItems;
  std::string input =
      // One more item than an array may hold, well within the line's limit.
      "{\"id\": 1, \"cmd\": \"ai_phash\", \"args\": {\"imageBytes\": [" + numbers(items + 1) +
      "]}}\n"
      // As many as it may hold: read, and answered by the command.
      "{\"id\": 2, \"cmd\": \"ai_phash\", \"args\": {\"imageBytes\": [" +
      numbers(items) +
      "]}}\n"
      // A path longer than a line may be.
      "{\"id\":\"three\",\"cmd\":\"exif_extract\",\"args\":{\"path\":\"/" +
      std::string(json_args::kMaxLineBytes, 'a') +
      "\"}}\n"
      "{\"id\": 4, \"cmd\": \"nope\"}\n";
  auto lines = answers_to(dir.path(), input);
  std::map<std::string, std::string> errors;
  for (const auto& l : lines) errors[l["id"].dump()] = l.value("error", "");
  ASSERT_EQ(errors.size(), 4u) << nlohmann::json(errors).dump();
  EXPECT_EQ(errors["1"], "invalid IPC message: an array of more than 4194304 items");
  EXPECT_EQ(errors["2"].find("invalid IPC message"), std::string::npos) << errors["2"];
  EXPECT_EQ(errors["\"three\""], "invalid IPC message: longer than 50331648 bytes");
  EXPECT_EQ(errors["4"], "Command nope not found");
}

// The limits are the reader's, so the window's channel, which reads its lines with it, refuses
// the same lines with the same texts.
TEST(IpcLimits, TheReaderRefusesWhatIsPastALimitAndKeepsTheId) {
  std::string array_items = "[";
  for (size_t i = 0; i <= json_args::kMaxArrayItems; ++i) array_items += i ? ",1" : "1";
  array_items += "]";
  struct Case {
    std::string line;
    const char* refusal;
  };
  const Case cases[] = {
      {R"({"id": 7, "cmd": "x", "args": {"a": {"b": )" + array_items + "}}}",
       json_args::kTooManyItems},
      {R"({"id":7,"cmd":"x","args":{"s":")" + std::string(json_args::kMaxLineBytes, 's') + R"("}})",
       json_args::kTooLong},
      {R"({"id":7,"cmd":"x","args":{"s":")" + std::string(json_args::kMaxLineBytes - 40, 's') +
           R"("}})",
       nullptr},
  };
  for (const auto& c : cases) {
    json_args::Message m = json_args::parse_message(c.line);
    ASSERT_TRUE(m.value.is_object());
    EXPECT_EQ(m.value["id"], 7);
    auto call = host::read_call(m);
    if (c.refusal) {
      ASSERT_FALSE(call.ok());
      EXPECT_EQ(call.error(), c.refusal);
    } else {
      EXPECT_TRUE(call.ok()) << call.error();
    }
  }
}

TEST(IpcProgram, AnswersEachLineWithItsIdAndEndsAfterTheLastReplyAtEndOfInput) {
  test::TempDir dir;
  std::string input =
      "{\"id\": 1, \"cmd\": \"nope\", \"args\": {}}\n"
      "\n"
      "{\"id\": \"two\", \"cmd\": \"exif_extract\", \"args\": {}}\n"
      "{\"cmd\": \"db_select\"}\n"
      "not json\n"
      // The last line counts without its newline.
      "{\"id\": 5, \"cmd\": \"nope\"}";
  auto lines = answers_to(dir.path(), input);

  ASSERT_EQ(lines.size(), 5u);
  auto by_id = [&](const nlohmann::json& id) -> nlohmann::json {
    for (const auto& l : lines)
      if (l.contains("id") && l["id"] == id) return l;
    return nullptr;
  };
  EXPECT_EQ(by_id(1),
            (nlohmann::json{{"id", 1}, {"ok", false}, {"error", "Command nope not found"}}));
  EXPECT_EQ(by_id(5)["error"], "Command nope not found");
  EXPECT_EQ(by_id("two")["error"],
            "invalid args `path` for command `exif_extract`: command exif_extract missing required "
            "key path");
  int without_id = 0;
  for (const auto& l : lines) {
    if (l.contains("id")) continue;
    ++without_id;
    EXPECT_EQ(l["ok"], false);
  }
  EXPECT_EQ(without_id, 2);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "korvo.db"));
}

// A line the JSON reader refuses inside a string (a lone surrogate escape, a byte that is not
// UTF-8) is still answered with its id, so the caller's promise settles; only a line whose id
// cannot be read at all is answered without one.
TEST(IpcProgram, ARefusedLineIsAnsweredWithItsIdWheneverTheIdCanBeRead) {
  test::TempDir dir;
  const std::vector<std::pair<nlohmann::json, std::string>> lines_in = {
      {1, R"({"id": 1, "cmd": "db_select", "args": {"sql": "SELECT '\ud800'", "params": []}})"},
      {2, R"({"cmd": "db_select", "args": {"sql": "\udc00x", "params": []}, "id": 2})"},
      {"three", R"({"id": "three", "cmd": "keyring_get", "args": {"key": "\ud800\ud800"}})"},
      {4, "{\"id\": 4, \"cmd\": \"keyring_get\", \"args\": {\"key\": \"\xff\xfe\"}}"},
      {"\xef\xbf\xbd", R"({"id": "\udfff", "cmd": "nope"})"},
      // A pair is a character: the line is read as it is and answered by its command.
      {6, R"({"id": 6, "cmd": "nope", "args": {"k": "\ud83d\ude00"}})"},
  };
  std::string input;
  for (const auto& [id, line] : lines_in) input += line + "\n";
  input += "{\"id\": 7, \"cmd\": \"nope\", \"args\": {\"k\": \"\\ud800\"\n";  // never closed
  auto lines = answers_to(dir.path(), input);
  ASSERT_EQ(lines.size(), lines_in.size() + 1);
  for (const auto& [id, line] : lines_in) {
    SCOPED_TRACE(line);
    nlohmann::json answer;
    for (const auto& l : lines)
      if (l.contains("id") && l["id"] == id) answer = l;
    const std::string error = id == 6 ? "Command nope not found" : "invalid IPC message";
    EXPECT_EQ(answer, (nlohmann::json{{"id", id}, {"ok", false}, {"error", error}}));
  }
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const nlohmann::json& l) { return !l.contains("id"); }),
            1);
}

}  // namespace
}  // namespace korvo
