// The command dispatcher: the IPC commands (the 33 of the command surface, the upload signer
// and the rescan's directory reading), their argument decoding and where each body runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/app_handle.h"
#include "base/json_args.h"
#include "base/result.h"

namespace korvo::dispatch {

// Called exactly once per call, from any thread (never for a successful reset_app_data).
using Reply = std::function<void(CmdResult)>;

struct Call {
  std::string cmd;
  nlohmann::json args;  // the call's object of camelCase arguments
  Reply reply;
  const WindowHandle* window = nullptr;  // the calling window, if any
  bool bytes_payload = false;            // raw bytes arrived instead of a JSON object
  // Members the message held twice, pointers from the message's top ("/args/face").
  std::vector<json_args::Repeated> repeated;
  // The caller already runs on a command worker: a body that runs on one runs right here, with
  // no hand-over to another thread.
  bool on_worker = false;
};

// Handles a call of one of these commands and answers true; any other name answers false and
// the call is left unanswered for the caller to refuse with `not_found_text`.
bool dispatch(app::App& app, Call call);

std::string not_found_text(const std::string& cmd);

// Whether the command's body runs on a command worker in any case (never on the caller's
// thread), so that its call may as well be read and handled on a worker.
bool runs_on_workers(const std::string& cmd);

// The names of the command table, in no particular order.
std::vector<std::string> command_names();

// What judges the paths a command takes from the page. Every path from the page goes through the
// grant: Granted rows read, watch or move only inside the folders the user granted, and answer
// a path outside them with the grant's refusal ("forbidden path", or their own Part's text);
// Models rows name files of the models folder, judged against it.
enum class Reaches { Nothing, Granted, Models };
Reaches reaches(const std::string& cmd);

// One argument a command reads: its key and its kind ("string", "path", "paths", "count",
// "number", "bytes", "numbers", "strings", "values", "face", "model files", "optional string").
struct ArgumentKey {
  std::string key;
  std::string kind;
};
// The arguments a command reads, in the order it reads them; none for an unknown name.
std::vector<ArgumentKey> argument_keys(const std::string& cmd);

}  // namespace korvo::dispatch
