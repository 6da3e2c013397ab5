// Model files as sessions may read them: a regular file whose every tensor lies inside it.
// The runtime would read a tensor stored as external data from any path the model names
// (".." and absolute paths included), so such a model is refused before the runtime sees it.
#pragma once

#include <cstdint>
#include <string>

#include "base/handles.h"
#include "base/result.h"

namespace korvo::ai::model_file {

inline constexpr const char* kExternalData =
    "the model stores tensor data in an external file, which is not loaded";

// Walks the model's protobuf (graphs, nodes, attributes, subgraphs, functions, training graphs)
// and refuses a tensor with external data or the external data location. The large fields are
// skipped, not read. Errors describe what was found, or that the file is not a model.
Status check_tensors_inline(int fd, uint64_t size);

// The file opened as a regular file and checked; the runtime is then given the path of this
// descriptor, so what was checked is what it reads.
Result<UniqueFd> open_checked(const std::string& path);

// "/proc/self/fd/<n>"
std::string descriptor_path(int fd);

}  // namespace korvo::ai::model_file
