// The host both front doors share: where a call is routed, how a message becomes a call, and the
// reply envelope.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "host/host.h"
#include "test_support.h"

namespace korvo::host {
namespace {

using nlohmann::json;

// Tests the path of a call through the host: JSON text goes through `json_args::parse_message` and
// `read_call` to become a command with arguments, `Host::route` delivers it, and `reply_text`
// wraps the result. This helper turns the callback style of `route` into a plain return value: the
// callback fulfils a promise, and the caller waits on its future, with a test failure naming the
// command after 20 seconds. The promise is shared because the callback holds its own reference to
// it.
CmdResult routed(Host& host, const std::string& cmd, const json& args) {
  auto promise = std::make_shared<std::promise<CmdResult>>();
  auto future = promise->get_future();
  host.route(
      cmd, args, [promise](CmdResult r) { promise->set_value(std::move(r)); }, nullptr);
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << cmd;
  return future.get();
}

TEST(Host, RoutesToPluginsThenCommandsThenTheNotFoundText) {
  test::TempDir dir;
  const config::AppConfig* seen = nullptr;
  Host host(HostOptions{dir.path() / "data"}, [&seen](PluginHost& plugins,
                                                      const config::AppConfig& config) {
    seen = &config;
    Plugin p;
    p.name = "probe";
    // The op returns its arguments together with the last part of the data directory, so one reply
    // shows both what was passed in and which host it ran under.
    p.ops["echo"] = [](PluginContext& ctx, const json& args) -> CmdResult {
      return nlohmann::ordered_json{{"args", args}, {"dataDir", ctx.data_dir.filename().string()}};
    };
    plugins.add(std::move(p));
  });
  // The plugins are given the host's own configuration, not a copy built again.
  EXPECT_EQ(seen, &host.config());
  ASSERT_TRUE(host.start({}));

  auto plugin = routed(host, "plugin:probe|echo", {{"a", 1}});
  ASSERT_TRUE(plugin) << plugin.error();
  EXPECT_EQ(plugin->dump(), R"({"args":{"a":1},"dataDir":"data"})");

  auto command = routed(host, "db_select", {{"sql", "SELECT 1 AS one"}, {"params", json::array()}});
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(test::value_text(command), "[[1]]");

  // One miss of each kind: a known plugin without that op, an unknown plugin, an unknown command
  // and an empty name. The text quotes the whole name, so the empty one leaves two spaces in a
  // row.
  for (std::string name : {"plugin:probe|nope", "plugin:other|echo", "nope", ""}) {
    auto missing = routed(host, name, json::object());
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error(), "Command " + name + " not found");
  }
}

TEST(Host, MessagesBecomeCallsOrTheirRefusal) {
  struct Case {
    const char* text;
    const char* cmd;   // nullptr: refused
    const char* args;  // the call's arguments, or the refusal
  } cases[] = {
      {R"({"cmd":"a","args":{"x":1}})", "a", R"({"x":1})"},
      {R"({"cmd":"a"})", "a", "{}"},
      {R"({"cmd":"a","args":null})", "a", "{}"},
      {R"({"cmd":"a","args":[1]})", "a", "[1]"},
      {R"({"cmd":1})", nullptr, "invalid IPC message"},
      {R"([1])", nullptr, "invalid IPC message"},
      {"not json", nullptr, "invalid IPC message"},
  };
  // Missing and null arguments both become an empty object, while an array passes through
  // unchanged.
  for (const auto& c : cases) {
    auto call = read_call(json_args::parse_message(c.text));
    if (c.cmd) {
      ASSERT_TRUE(call) << c.text << ": " << call.error();
      EXPECT_EQ(call->cmd, c.cmd);
      EXPECT_EQ(call->args.dump(), c.args) << c.text;
    } else {
      ASSERT_FALSE(call) << c.text;
      EXPECT_EQ(call.error(), c.args) << c.text;
    }
  }
  // The text is well formed, with 600 arrays inside the outer object, so only its depth can get it
  // refused, and with a different text from malformed input.
  std::string deep = R"({"cmd":"a","args":)" + std::string(600, '[') + std::string(600, ']') + "}";
  auto call = read_call(json_args::parse_message(deep));
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error(), json_args::kTooDeep);
}

TEST(Host, TheReplyEnvelopeKeepsItsMemberOrder) {
  // An ordered value keeps "b" before "a"; a plain `json` object would sort them. With no id
  // passed, the envelope has no "id" member.
  EXPECT_EQ(reply_text(nlohmann::ordered_json{{"b", 1}, {"a", 2}}),
            R"({"ok":true,"value":{"b":1,"a":2}})");
  EXPECT_EQ(reply_text(err("no"), json(7)), R"({"id":7,"ok":false,"error":"no"})");
  EXPECT_EQ(reply_text(nlohmann::ordered_json(nullptr), json("x")),
            R"({"id":"x","ok":true,"value":null})");
  // A value that came as text reads as the same value would, whatever the id.
  for (const json& id : {json(nullptr), json(7), json("x\n"), json{{"z", 1}, {"a", {1.5}}}}) {
    // The expected text comes from the parsed tree, so the escaped control character and the
    // numbers must come out identically on both paths.
    auto as_tree = reply_text(nlohmann::ordered_json::parse(R"([[1,"a\u0001"],[2.5,null]])"), id);
    EXPECT_EQ(reply_text(CmdResult::from_text(R"([[1,"a\u0001"],[2.5,null]])"), id), as_tree);
  }
  EXPECT_EQ(reply_text(CmdResult::from_text("[]")), R"({"ok":true,"value":[]})");
}

}  // namespace
}  // namespace korvo::host
