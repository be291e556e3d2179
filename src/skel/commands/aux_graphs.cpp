// Auxiliary graphs, with which the host rewrites a section of a binary. It loads one, gets an id for it, and runs it
// once; that uses it up. Ids are never issued again.
#include <velkor/gpe.h>

#include "graph/graph.h"
#include "platform/dsp_address.h"
#include "platform/scope_guard.h"
#include "runtime_api/programs/aux_holders.h"
#include "runtime_api/programs/owned_programs.h"
#include "skel/commands/handlers.h"
#include "tensors/tensor.h"

namespace vrek::daxel::skel {
namespace {

constexpr Status kBadRequest = VREK_COMMON_ERROR_INVALID_ARGUMENT;

constexpr kivra::GraphOwner kOwner = kivra::GraphOwner::Transport;

// Each holds a use of the default environment, which therefore cannot be closed under it. A single graph is the
// transport's own, which no other owner's door frees, so its handle stays its own until the transport uses it up.
struct AuxGraph {
  VelkorNNGraph* handle = nullptr;
  velkor_nn_env_t env = 0;
  // What a single graph's input and output need. Shorter buffers are refused before the execution, which would use the
  // graph up even when it refuses them.
  uint64_t inputBytes = 0;
  uint64_t outputBytes = 0;
};

struct AuxGraphTable {
  uint32_t lastId = 0;
  std::map<uint32_t, AuxGraph> graphs;
};

void noteSizes(AuxGraph& graph) {
  if (kivra::gpe::AuxHolders::instance().contains(graph.handle)) return;
  const kivra::GraphIo& io = kivra::Graph::from_handle(graph.handle)->io();
  if (!io.inputs().empty()) graph.inputBytes = io.inputs().front()->total_storage_bytes();
  if (!io.outputs().empty()) graph.outputBytes = io.outputs().front()->total_storage_bytes();
}

Guarded<AuxGraphTable>& getAuxGraphTable() {
  static Guarded<AuxGraphTable> table;
  return table;
}

// An address is taken at its full width: one above 4 GiB names no buffer of the host's.
std::optional<MutableBytes> resolveField(Command& command, uint64_t address, uint64_t size, Access access) {
  return command.buffers.resolve(address, size, access);
}

struct AuxRun {
  uint32_t id = 0;
  Bytes input;
  MutableBytes output;
  std::vector<uint64_t> constpoolSizes;
};

bool readBuffer(Command& command, Access access, const char* name, auto& buffer) {
  uint64_t address = 0;
  uint64_t size = 0;
  const auto bytes = command.read(address, size) ? resolveField(command, address, size, access) : std::nullopt;
  if (!bytes) return API_FAIL(false, "Failed to read aux %s buffer VA/size\n", name);
  buffer = *bytes;
  return true;
}

bool readAuxRun(Command& command, AuxRun& run) {
  if (!command.read(run.id)) return API_FAIL(false, "Failed to read aux graph handle\n");
  if (!readBuffer(command, Access::Read, "input", run.input)) return false;
  if (!readBuffer(command, Access::ReadWrite, "output", run.output)) return false;
  uint32_t count = 0;
  if (!command.request.hasField()) return true;
  if (!command.request.readSize(count)) return API_FAIL(false, "Failed to read constpool size count\n");
  std::vector<WindowValue> sizes;  // each the length of a pool in the host's buffers
  const bool read = FieldReader(command.request).list(sizes, count);
  for (const WindowValue& size : sizes) run.constpoolSizes.push_back(size.value);
  return read || API_FAIL(false, "Failed to read constpool size %zu\n", run.constpoolSizes.size());
}

}  // namespace

Status auxGraphDeserialize(Command& command) {
  uint64_t size = 0;
  uint64_t address = 0;
  if (!command.read(size)) return API_FAIL(kBadRequest, "Failed to read pickle size for graph deserialization\n");
  if (!command.read(address)) return API_FAIL(kBadRequest, "Failed to read pickle VA for graph deserialization\n");
  const auto serialized = resolveField(command, address, size, Access::Read);
  if (!serialized || serialized->empty())
    return API_FAIL(kBadRequest, "Invalid pickle VA/size for graph deserialization\n");
  invalidateDataCache(*serialized);

  GraphEnvRegistry& environments = command.bundle.graphEnvs;
  if (environments.addToGraphEnv({}).status) return VREK_GRAPH_ERROR_CREATE_FAILED;
  AuxGraph graph{.env = environments.getRemoteHandle(GraphEnvRegistry::kDefaultEnvId)};
  ScopeGuard undo([&] {
    if (graph.handle) kivra::gpe::delete_aux_graphs(kOwner, graph.env, nullptr, graph.handle);
    environments.closeGraphEnv(GraphEnvRegistry::kDefaultEnvId);
  });
  if (const int32_t error =
          kivra::gpe::aux_graph_deserialize(kOwner, graph.env, serialized->data(), size, &graph.handle)) {
    return API_FAIL(VREK_GRAPH_ERROR_CREATE_FAILED, "gpe_aux_graph_deserialize failed (err=%d)\n", error);
  }

  noteSizes(graph);
  const uint32_t id = ++getAuxGraphTable().lock()->lastId;
  if (!command.respond(uint64_t{id})) {
    return API_FAIL(VREK_COMMON_ERROR_MEM_ALLOC, "Failed to write aux graph handle to output buffer\n");
  }
  getAuxGraphTable().lock()->graphs.emplace(id, graph);
  undo.dismiss();
  API_VERBOSE("Deserialized aux graph: morletAuxGraphHandle %u\n", id);
  return VREK_SUCCESS;
}

Status auxGraphExecute(Command& command) {
  AuxRun run;
  if (!readAuxRun(command, run)) return kBadRequest;
  auto entry = getAuxGraphTable().lock()->graphs.extract(run.id);
  if (!entry) return API_FAIL(kBadRequest, "Unable to find aux graph %u\n", run.id);

  const AuxGraph graph = entry.mapped();
  const bool staysLoaded = run.output.empty() && !kivra::gpe::AuxHolders::instance().contains(graph.handle);
  if (!staysLoaded && (run.input.size() < graph.inputBytes || run.output.size() < graph.outputBytes)) {
    getAuxGraphTable().lock()->graphs.insert(std::move(entry));
    return API_FAIL(kBadRequest,
                    "Aux graph %u needs %" PRIu64 " bytes of input and %" PRIu64 " of output, not %zu and %zu\n",
                    run.id, graph.inputBytes, graph.outputBytes, run.input.size(), run.output.size());
  }
  const int32_t error = kivra::gpe::aux_graph_execute(
      kOwner, graph.env, graph.handle, run.input.data(), run.input.size(), run.output.data(), run.output.size(),
      run.constpoolSizes.empty() ? nullptr : run.constpoolSizes.data(), run.constpoolSizes.size());
  if (staysLoaded) {
    getAuxGraphTable().lock()->graphs.insert(std::move(entry));
  } else {
    command.bundle.graphEnvs.closeGraphEnv(GraphEnvRegistry::kDefaultEnvId);
  }
  if (error) return API_FAIL(VREK_COMMON_ERROR_GENERAL, "gpe_aux_graph_execute failed, ret=%d\n", error);
  API_VERBOSE("Auxiliary graph executed successfully\n");
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel::skel
