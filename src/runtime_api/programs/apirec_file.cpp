#include "runtime_api/programs/apirec_file.h"

#include "platform/api_log.h"
#include "platform/files.h"
#include "platform/scope_guard.h"

namespace kivra::gpe {

std::optional<std::vector<uint8_t>> read_apirec_file(const std::string& path, const FileComplaints& complaints) {
  const auto refuse = [&](const char* complaint) { return API_FAIL(std::nullopt, "%s %s\n", complaint, path.c_str()); };
  if (!vrek::osStat(path)) return refuse(complaints.missing);
  FILE* const file = vrek::osIsDirectory(path) ? nullptr : vrek::osFopen(path, "rb");
  if (file == nullptr) return refuse(complaints.unopenable);
  const ScopeGuard close([&] { std::fclose(file); });

  const int64_t size = vrek::osGetFileSize(fileno(file));
  if (size < 0) return refuse(complaints.unmeasurable);
  if (size == 0 && complaints.empty != nullptr) return refuse(complaints.empty);
  std::vector<uint8_t> record(size);
  const size_t read = size > 0 ? vrek::osFread(record.data(), record.size(), file) : 0;
  if (read == record.size()) return record;
  if (!complaints.counts_missing_bytes) return refuse(complaints.cut_short);
  return API_FAIL(std::nullopt, "%s %s (expected %zu bytes, got %zu)\n", complaints.cut_short, path.c_str(),
                  record.size(), read);
}

int32_t init_from_apirec(velkor_nn_env_t env, std::span<const uint8_t> record, std::span<const optionpair> options,
                         OwnedGraph& graph) {
  VelkorNNGraph* made = nullptr;
  const int32_t status =
      velkor_nn_init_apirec(env, &made, 0, record.data(), record.size(), options.data(), options.size());
  graph.reset(made);
  return status;
}

}  // namespace kivra::gpe
