// An API-record file holds the calls that built one graph, so that the graph can be built again.
#pragma once

#include <velkor/velkor_nn.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime_api/programs/handles.h"

namespace kivra::gpe {

// What a reader logs, in front of the path, for each way in which it can fail.
struct FileComplaints {
  const char* missing;
  const char* unopenable;
  const char* unmeasurable;
  const char* empty;  // Null if an empty file will do.
  const char* cut_short;
  bool counts_missing_bytes = false;
};

std::optional<std::vector<uint8_t>> read_apirec_file(const std::string& path, const FileComplaints& complaints);

int32_t init_from_apirec(velkor_nn_env_t env, std::span<const uint8_t> record, std::span<const optionpair> options,
                         OwnedGraph& graph);

}  // namespace kivra::gpe
