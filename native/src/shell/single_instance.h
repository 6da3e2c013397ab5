// One running window per library: a second start of the program hands its command line to the
// running one over the session bus (which raises its window and opens the folders it names)
// and ends, so two processes never run a watcher and a sync over one database.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvo::shell {

struct InstanceHandlers {
  std::function<void()> raise;                          // a start without folders
  std::function<void(const std::string& folder)> open;  // each folder a start named
};

// The claim of this process on its library, held until the process ends.
struct Instance;
struct InstanceDeleter {
  void operator()(Instance* instance) const;
};
using InstanceClaim = std::unique_ptr<Instance, InstanceDeleter>;

// The bus name of the instance that owns the data folder: the identifier, then a digest of the
// folder's path, so one user's runs on other data folders (test runs) never meet.
std::string instance_id(const std::string& identifier, const std::filesystem::path& data_dir);

// The folders a command line names: every argument that is not an option, made absolute
// against the working directory.
std::vector<std::string> folder_arguments(int argc, char** argv);

// Claims the library for this process. Null when another process holds it: that process has
// been handed this start (its folders, or a raise) and this one should end. Without a session
// bus every start runs on its own. The handlers run on the main thread, from the main loop.
// A start made by a relaunch (host::update::relaunch) first waits for the relaunching process
// to end, so it takes the library over instead of being handed to a process on its way out.
InstanceClaim claim_instance(const std::string& id, const std::vector<std::string>& folders,
                             InstanceHandlers handlers, bool& handed_over);

}  // namespace korvo::shell
