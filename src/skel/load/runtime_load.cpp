#include "skel/load/runtime_load.h"

#include <velkor/gpe.h>

#include "backend/router/graph_options.h"
#include "platform/dsp_address.h"
#include "runtime_api/programs/owned_programs.h"

namespace vrek::daxel::skel {
namespace {

constexpr char kEnableOption[] = "concurrent_deserialize_enable";
constexpr char kExtraSizeOption[] = "concurrent_deserialize_extra_size_kb";
constexpr char kPatchOption[] = "concurrent_deserialize_patch";
constexpr char kMeasure[] = "measure";

// The attempts to load one graph. It owns what the latest has left, until that is released.
class Attempts {
 public:
  Attempts(GraphLoad& load, RuntimeLoad& runtime)
      : load_(load), settings_(load.concurrency), runtime_(runtime), name_(load.record.name.c_str()) {}
  Attempts(const Attempts&) = delete;
  ~Attempts() { discard(); }

  VelkorNNGraph* run() {
    if (loadAsConfigured() || loadSequentially()) return std::exchange(graph_, nullptr);
    return API_FAIL(nullptr, "Failed to create graph %" PRIu64 " from binary, err code: %d\n", load_.record.graphId,
                    error_);
  }

 private:
  bool loadAsConfigured() {
    if (settings_.enabled && settings_.versionsMatch) return loadWithMatchingVersions();
    if (settings_.enabled && settings_.extraSizeKb != 0) return loadWithExtraSize();
    return !settings_.patch.empty() && loadWithPatch();
  }

  bool loadWithMatchingVersions() {
    API_VERBOSE("Attempting concurrent deserialization for graph '%s' (version matched)\n", name_);
    if (settings_.extraSizeKb != 0) {
      API_VERBOSE("Ignoring extra size %u KB since context binary and runtime versions match\n", settings_.extraSizeKb);
    }
    setOption(kEnableOption, "1.0");
    return loadConcurrently("Concurrent deserialization");
  }

  bool loadWithExtraSize() {
    API_VERBOSE("Attempting concurrent deserialization for graph '%s' (version not matched) with extra size %u KB\n",
                name_, settings_.extraSizeKb);
    setOption(kEnableOption, "1");
    setOption(kExtraSizeOption, std::to_string(settings_.extraSizeKb));
    return loadConcurrently("Concurrent deserialization with extra size");
  }

  bool loadConcurrently(const char* manner) {
    if (!deserializeGraphWithArgs()) {
      API_WARNING("%s failed for graph '%s' with error %d, falling back to sequential deserialization\n", manner, name_,
                  error_);
      return false;
    }
    API_VERBOSE("%s succeeded for graph '%s'\n", manner, name_);
    return true;
  }

  // A measurement that does not succeed at once leaves a request for a second one, with more room.
  bool loadWithPatch() {
    const std::string& patch = settings_.patch;
    if (settings_.enabled) setOption(kEnableOption, "1");
    API_VERBOSE(
        "Attempting %s deserialization for graph '%s' (version not matched) with concurrent_deserialize_patch %s'%s'\n",
        settings_.enabled ? "concurrent" : "sequential", name_, settings_.enabled ? "" : "set to ", patch.c_str());
    bool loaded = loadAndMeasure();
    if (!patch.starts_with(kMeasure)) return loaded;
    API_WARNING("Failed to measure CD patch values. Trying again with %s.\n", patch.c_str());
    loaded = loadAndMeasure();
    if (patch.starts_with(kMeasure))
      API_ERROR("Measuring Concurrent Deserialization patch failed for graph: %s\n", name_);
    return loaded;
  }

  bool loadAndMeasure() {
    setOption(kPatchOption, settings_.patch);
    const bool loaded = deserializeGraphWithArgs();
    if (graph_ && settings_.patch.starts_with(kMeasure)) {
      char measured[ConcurrencySettings::kPatchSize] = {};
      gpe_get_option(runtime_.env, graph_, kPatchOption, measured, sizeof measured);
      settings_.patch = measured;
    }
    return loaded;
  }

  bool loadSequentially() {
    std::erase_if(runtime_.options, [](const GraphOption& option) {
      return option.name == kEnableOption || option.name == kExtraSizeOption;
    });
    API_VERBOSE("Using sequential deserialization for graph '%s'\n", name_);
    if (!deserializeGraphWithArgs()) {
      return API_FAIL(false, "Sequential deserialization failed for graph '%s' with error %d\n", name_, error_);
    }
    API_VERBOSE("Sequential deserialization succeeded for graph '%s'\n", name_);
    return true;
  }

  bool deserializeGraphWithArgs() {
    discard();
    logArguments();
    const std::vector<optionpair> options = makeInitOptionPairs(runtime_.options);
    // The transport's own, which no door of another owner's frees.
    error_ = kivra::gpe::deserialize_program_or_graph(
        kivra::GraphOwner::Transport, runtime_.env, &graph_, runtime_.graphId, load_.blob.data(), load_.blob.size(),
        options.data(), options.size(), runtime_.arguments.data(), static_cast<int32_t>(runtime_.arguments.size()),
        runtime_.intermediateBuffer);
    return error_ == 0 && graph_;
  }

  void logArguments() const {
    const uint64_t graphId = load_.record.graphId;
    for (const auto& [name, value] : runtime_.options) {
      API_VERBOSE("Deserialization: Graph %" PRIu64 " with init graph option: %s = %s\n", graphId, name.c_str(),
                  value.c_str());
    }
    for (const velkor_nn_tagged_arg_t& argument : runtime_.arguments) {
      const auto [pointer, length] = argument.payload.iovec;
      API_VERBOSE("Deserialization: Graph %" PRIu64 " with deser arg: tag=%u val=0x%" PRIx64 " len=%" PRIu64 "\n",
                  graphId, argument.tag, kivra::dsp_address_of(reinterpret_cast<const void*>(pointer)), length);
    }
  }

  void setOption(const char* name, std::string_view value) { addGraphOption(runtime_.options, name, value); }

  void discard() {
    if (graph_) deleteRuntimeGraph(runtime_.env, std::exchange(graph_, nullptr));
  }

  const GraphLoad& load_;
  ConcurrencySettings& settings_;
  RuntimeLoad& runtime_;
  const char* name_;
  VelkorNNGraph* graph_ = nullptr;
  int32_t error_ = 0;
};

}  // namespace

VelkorNNGraph* deserializeGraph(GraphLoad& load, RuntimeLoad& runtime) { return Attempts(load, runtime).run(); }

int32_t deleteRuntimeGraph(velkor_nn_env_t env, VelkorNNGraph* graph) {
  return kivra::gpe::delete_program_or_graph(kivra::GraphOwner::Transport, env, graph);
}

}  // namespace vrek::daxel::skel
