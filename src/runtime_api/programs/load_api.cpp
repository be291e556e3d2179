// The exported functions that inspect, load and delete a program.

#include <velkor/gpe.h>

#include <algorithm>
#include <utility>

#include "formats/graph_blob/graph_blob.h"
#include "graph/load/pickle_validation.h"
#include "platform/api_log.h"
#include "platform/barrel.h"
#include "platform/files.h"
#include "platform/scope_guard.h"
#include "runtime_api/owned_graphs.h"
#include "runtime_api/programs/combining_rules.h"
#include "runtime_api/programs/owned_programs.h"
#include "runtime_api/programs/program_registry.h"
#include "runtime_api/programs/subgraph_loader.h"

using namespace kivra;
using namespace kivra::gpe;
using vrek::Bytes;
using vrek::daxel::blob::ContentRecord, vrek::daxel::blob::WeightRange;

namespace {

// The subgraphs run in one execution, so either all of them leave the matrix unit to a worker or none does.
void propagate_dulmar_type(velkor_nn_env_t env, const GPEProgram& program) {
  // Reads first and sets afterwards, since a background subgraph may come after foreground ones.
  // With fg, bg, fg the first and third are set to bg; with fg alone nothing is touched.
  constexpr char kOption[] = "dulmar_type";
  std::vector<VelkorNNGraph*> foreground;
  bool has_background = false;
  for (const CFG::Node& node : program.nodes_with_graphs()) {
    char type[4] = {};
    // A subgraph whose option cannot be read neither counts as background nor is changed.
    if (velkor_nn_get_option(env, node.graph(), kOption, type, sizeof type) != 0) continue;
    if (type[0] == 'b') {
      has_background = true;
    } else {
      foreground.push_back(node.graph());
    }
  }
  if (!has_background) return;
  for (VelkorNNGraph* graph : foreground) {
    API_VERBOSE("Propagating dulmar_type=bg to graph %zu (was fg)\n", address_of(graph));
    velkor_nn_set_option(env, graph, kOption, "bg");
  }
}

// The next graph of a program, less its weights, and moves `position` past it. A graph follows the one before it where
// the weights have been cut out of the blob; where they are still there, the program's own entry says where it lies.
std::optional<Bytes> take_next_graph(Bytes blob, const GpeBlobTools::Entry& entry, uint64_t& position) {
  // `weights.offset` counts from `position`, not from the start of the blob. Say a graph begins at
  // 100 with its weights 30 bytes in: the slice is 100 to 130 and `position` becomes 130. If the
  // weights were cut out, the next graph starts right there.
  WeightRange weights{};
  ContentRecord found = getContentRecordFromBarrel(vrek::tailAt(blob, position), weights);
  if (found == ContentRecord::NoGraph) {
    // With the weights still in place, 130 holds no graph, so the entry's own offset, say 150, is
    // tried instead.
    position = entry.offset;
    found = getContentRecordFromBarrel(vrek::tailAt(blob, position), weights);
  }
  if (found == ContentRecord::NoGraph) return std::nullopt;
  // Without weights, the size in the entry is the graph's length. Where no slice can be had,
  // `position` is not moved on.
  const std::optional<Bytes> graph =
      vrek::sliceAt(blob, position, found == ContentRecord::Weights ? weights.offset : entry.size);
  if (graph) position += graph->size();
  return graph;
}

// Answers the worst fit of any subgraph, or the first refusal.
int32_t validate_subgraphs(velkor_nn_env_t env, const velkor_nn_device_info_t* device, Bytes blob,
                           std::span<const GpeBlobTools::Entry> entries) {
  int32_t verdict = 0;
  // The first offset is taken as given; later ones are worked out by take_next_graph, so a blob
  // with its weights cut out can be validated as well.
  uint64_t position = entries.front().offset;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::optional<Bytes> graph = take_next_graph(blob, entries[i], position);
    if (!graph) {
      return API_FAIL(kApiFailure, "gpe_validate_pickle: failed to get weight offset for sub-pickle %zu\n", i);
    }
    const int32_t fit = velkor_nn_validate_pickle(env, device, graph->data(), graph->size());
    // A subgraph that does not fit at all settles the answer, so the rest are not asked. Otherwise
    // the larger value is the worse fit, which is why max keeps it.
    if (fit == static_cast<int32_t>(PickleFit::None)) return fit;
    verdict = std::max(verdict, fit);
  }
  return verdict;
}

// Gives nothing for a graph whose barrel names no weights. The result points into the caller's
// blob and holds good only as long as that blob does.
std::optional<GpeWeightOffset> find_weight_offset(Bytes graph) {
  WeightRange weights{};
  if (getContentRecordFromBarrel(graph, weights) != ContentRecord::Weights) return std::nullopt;
  GpeWeightOffset found{
      graph.data(), static_cast<uint32_t>(weights.offset), static_cast<uint32_t>(weights.size), {}, {}};
  // A barrel whose content cannot be found leaves both lists empty. The loop binds to a member of
  // a temporary, which the language keeps alive until the loop ends. record_ids and record_sizes
  // match by index.
  for (const BarrelEntry& entry : find_barrel_content(graph).value_or(BarrelContent{}).entries) {
    found.record_ids.push_back(entry.id);
    found.record_sizes.push_back(entry.size);
  }
  return found;
}

int32_t leave_tee_mode(velkor_nn_env_t env, GPEProgram& program) {
  // Taking the state out at once means that tee mode is left even when a step below fails, and
  // that the next delete goes on to delete the program itself. The caller has checked that `tee`
  // is set.
  const TeeMode tee = *std::exchange(program.preparation().tee, std::nullopt);
  if (!program.has_root()) {
    return API_FAIL(0, "gpe_delete: tee path has no CFG root for program %u; tee handles may be leaked\n",
                    program.id());
  }
  // Failures do not stop the loop, so later recordings are still closed and deleted. If the first
  // and third deletes fail, the third's status is answered.
  int32_t last_failure = 0;
  for (const auto& [node_id, recording] : tee.recordings) {
    // -1 marks a recording without an open descriptor. A failed close is logged but does not
    // change the answer.
    if (recording.descriptor != -1 && vrek::osClose(recording.descriptor) != 0) {
      API_ERROR("Error closing tee fd %d for node %u\n", recording.descriptor, node_id);
    }
    if (recording.tee_graph == nullptr) continue;
    if (const int32_t status = velkor_nn_delete(env, recording.tee_graph)) {
      last_failure = API_FAIL(status, "Error deleting tee graph %d\n", id_of(recording.tee_graph));
    }
  }
  return last_failure;
}

void remove_apirec_files(const GPEProgram& program) {
  const std::string& base = program.preparation().apirec_template;
  if (base.empty()) return;
  if (!program.has_root()) {
    API_ERROR("gpe_delete: cannot clean up LoRA apirec files - no CFG root for program %u\n", program.id());
  }
  // Walks the chain and not just the nodes with graphs, so that a node whose graph did not load is
  // covered too.
  for (const CFG::Node& node : program.chain()) {
    const std::string path = name_for_subgraph(base, node);
    // A file that is not there is no error: the undo of a failed load may run before it was
    // written.
    if (!vrek::osStat(path)) continue;
    if (vrek::osRemove(path)) {
      API_VERBOSE("Deleted temporary LoRA GPE apirec file: %s\n", path.c_str());
    } else {
      API_ERROR("Failed to delete temporary LoRA GPE apirec file: %s\n", path.c_str());
    }
  }
}

}  // namespace

namespace kivra::gpe {

int32_t deserialize_program_or_graph(GraphOwner owner, velkor_nn_env_t env, VelkorNNGraph** handle, uint32_t id,
                                     const void* serialized, uint32_t length, const optionpair* options,
                                     uint32_t option_count, const velkor_nn_tagged_arg_t* args, int32_t arg_count,
                                     void* intermediate_buffer) {
  const EnvHold open = open_env(env);
  // A negative arg_count counts as 0 here and in the span below.
  if (!open || !has_room(handle) || !has_array(options, option_count) || !has_array(args, std::max(arg_count, 0))) {
    return kApiFailure;
  }
  API_VERBOSE("gpe_deserialize_graph called: id_in=%u length=%u\n", id, length);
  return guarded([&] {
    const Bytes blob = vrek::asBytes(serialized, length);
    ProgramRegistry& registry = ProgramRegistry::instance();
    const auto [outcome, program] = registry.load(env, blob, id, owner);
    switch (outcome) {
      case ProgramRegistry::Loading::Read:
        break;
      // Both outcomes go to the plain graph's door with the caller's arguments as they came, so
      // that door also judges a blob that could not be read.
      case ProgramRegistry::Loading::NotAProgram:
      case ProgramRegistry::Loading::Unread:
        API_VERBOSE("gpe_deserialize_graph: not a GPE blob, falling back to morlet\n");
        return deserialize_graph(owner, env, handle, id, serialized, length, options, option_count, args, arg_count);
      case ProgramRegistry::Loading::OtherOwners:
        return API_FAIL(kApiFailure, "gpe_deserialize_graph of program %u refused: it belongs to another owner\n", id);
      case ProgramRegistry::Loading::HeldByCaller:
        return API_FAIL(kApiFailure, "gpe_deserialize_graph of program %u refused: its own execution holds it\n", id);
      case ProgramRegistry::Loading::Busy:
        return API_FAIL(kApiFailure,
                        "gpe_deserialize_graph of program %u refused: it is in use, and this thread holds what its "
                        "users may need, so it does not wait\n",
                        id);
      case ProgramRegistry::Loading::LoadingElsewhere:
        return API_FAIL(kApiFailure, "gpe_deserialize_graph: program %u is being loaded by another thread\n", id);
    }
    API_VERBOSE("gpe_deserialize_graph: GPE program found for id_in=%u buffVA=%p buffer_size=%u\n", id,
                intermediate_buffer, program->buffer_size());

    // Nobody else can reach the program before the load is finished, one way or the other.
    ScopeGuard undo([&] {
      remove_apirec_files(*program);
      program->delete_subgraphs(env);
      registry.finish_load(*program, false);
    });
    if (failed(program->set_buffer_ptr(intermediate_buffer))) {
      return API_FAIL(kApiFailure, "gpe_deserialize_graph: set_buffer_ptr failed for id_in=%u\n", id);
    }
    if (const int32_t status = deserialize_graphs(*program, env, blob, span_of(options, option_count),
                                                  span_of(args, std::max(arg_count, 0)))) {
      return API_FAIL(status, "GPE failed to deserialize_graphs\n");
    }
    propagate_dulmar_type(env, *program);
    // Dismissed first, so that finish_load is called once, with true. The caller's `handle` is
    // written after that, and a failed load of a program leaves it untouched.
    undo.dismiss();
    registry.finish_load(*program, true);
    *handle = program;
    return 0;
  });
}

// Like a graph, a program outlives the environment that it was loaded in, and can be deleted after its close. The
// delete waits for the calls that use the program on other threads; from inside one of the program's own calls it is
// refused.
int32_t delete_program_or_graph(GraphOwner owner, velkor_nn_env_t env, VelkorNNGraph* handle) {
  API_VERBOSE("gpe_delete called\n");
  const ProgramHold program = enter({"delete", Greeting::None}, handle);
  if (program == nullptr) return delete_graph(owner, handle);
  API_VERBOSE("gpe_delete: GPE program found, deleting program %u\n", program->id());
  return guarded([&] {
    // In tee mode the call ends that mode and does not withdraw the program; a second call deletes
    // it.
    if (program->preparation().tee) return leave_tee_mode(env, *program);
    // Withdrawal comes before any file or subgraph is deleted, so a refused delete leaves the
    // program whole. `program` keeps the object alive until the function returns.
    switch (ProgramRegistry::instance().withdraw(*program, owner)) {
      case ProgramRegistry::Withdrawal::Withdrawn:
        break;
      // Another delete withdrew the program after enter had found it.
      case ProgramRegistry::Withdrawal::Unknown:
        return API_FAIL(kApiFailure, "gpe_delete: program %u was deleted meanwhile\n", program->id());
      case ProgramRegistry::Withdrawal::OtherOwners:
        return API_FAIL(kApiFailure,
                        "gpe_delete of program %u refused: it belongs to another owner, which deletes it\n",
                        program->id());
      case ProgramRegistry::Withdrawal::HeldByCaller:
        return API_FAIL(kApiFailure, "gpe_delete of program %u refused: its own execution holds it\n", program->id());
      case ProgramRegistry::Withdrawal::Busy:
        return API_FAIL(kApiFailure,
                        "gpe_delete of program %u refused: it is in use, and this thread holds what its users may "
                        "need, so it does not wait\n",
                        program->id());
    }
    remove_apirec_files(*program);
    return program->delete_subgraphs(env);
  });
}

}  // namespace kivra::gpe

int32_t gpe_deserialize_graph(velkor_nn_env_t env, VelkorNNGraph** handle, uint32_t id, const void* serialized,
                              uint32_t length, const optionpair* options, uint32_t option_count,
                              const velkor_nn_tagged_arg_t* args, int32_t arg_count, void* intermediate_buffer) {
  return deserialize_program_or_graph(GraphOwner::Client, env, handle, id, serialized, length, options, option_count,
                                      args, arg_count, intermediate_buffer);
}

int32_t gpe_deserialize_get_buffer_size(const void* blob, uint64_t length, uint64_t* size) {
  API_VERBOSE("gpe_deserialize_get_buffer_size called\n");
  if (!has_room(size)) return kApiFailure;
  // What is no program, a plain graph above all, is told in the graph runtime's log, as the runtime's other lines of
  // this call are.
  const Bytes bytes = vrek::asBytes(blob, length);
  if (!starts_with_magic(bytes, kProgramBlobMagic)) {
    return KIVRA_FAIL(kNotAProgram, kApiSource, __LINE__, "gpe_deserialize_get_buffer_size: not a program blob\n");
  }
  const int32_t status = guarded([&] { return GpeBlobTools::getIntermediateBufferSize(bytes, *size); });
  // The reader's own failures are folded into kNotAProgram, so the caller sees a single error for
  // a blob that is no program and for one whose size cannot be read.
  return status == 0 ? 0 : kNotAProgram;
}

int32_t Vrek_gpe_getWeightOffset(const void* blob, uint64_t length, std::vector<GpeWeightOffset>& offsets) {
  API_VERBOSE("Vrek_gpe_getWeightOffset called\n");
  return guarded([&] {
    const Bytes bytes = vrek::asBytes(blob, length);
    std::vector<GpeBlobTools::Entry> entries;
    // `offsets` keeps its old content when the header cannot be parsed; a graph without weights
    // found later leaves the ones before it in place.
    if (GpeBlobTools::parse_barrel(bytes, entries) != 0) return kApiFailure;
    offsets.clear();
    for (const GpeBlobTools::Entry& entry : entries) {
      // The tail starts at the entry's offset, so this needs a blob that still holds its weights,
      // unlike take_next_graph.
      std::optional<GpeWeightOffset> found = find_weight_offset(vrek::tailAt(bytes, entry.offset));
      if (!found) return kApiFailure;
      offsets.push_back(std::move(*found));
    }
    return 0;
  });
}

int32_t gpe_validate_pickle(velkor_nn_env_t env, const velkor_nn_device_info_t* device, const void* serialized,
                            int32_t length) {
  if (!no_env_or_open(env)) return kApiFailure;
  API_VERBOSE("gpe_validate_pickle called: length=%d\n", length);
  // A negative length becomes an empty span, which lacks the magic, so the call goes to
  // velkor_nn_validate_pickle with the length as given.
  const Bytes blob = vrek::asBytes(serialized, std::max(length, 0));
  if (!starts_with_magic(blob, kProgramBlobMagic)) return velkor_nn_validate_pickle(env, device, serialized, length);
  return guarded([&] {
    constexpr uint32_t kScratchId = UINT32_MAX;
    if (!GPEProgram(kScratchId).read(blob)) {
      return API_FAIL(kApiFailure, "gpe_validate_pickle: GPE blob deserialization failed\n");
    }
    std::vector<GpeBlobTools::Entry> entries;
    if (GpeBlobTools::parse_barrel(blob, entries) != 0) {
      return API_FAIL(kApiFailure, "gpe_validate_pickle: GPE header deserialization failed\n");
    }
    // validate_subgraphs takes the first entry without a check.
    if (entries.empty()) return API_FAIL(kApiFailure, "No pickle offsets found\n");
    return validate_subgraphs(env, device, blob, entries);
  });
}

// The client's door frees the client's programs and graphs alone.
int32_t gpe_delete(velkor_nn_env_t env, VelkorNNGraph* handle) {
  return delete_program_or_graph(GraphOwner::Client, env, handle);
}

int32_t gpe_get_id_from_graph(velkor_nn_env_t env, uint32_t* id, VelkorNNGraph* handle) {
  if (!no_env_or_open(env) || !has_room(id)) return kApiFailure;
  API_VERBOSE("gpe_get_id_from_graph called\n");
  const ProgramHold program = enter({"get_id_from_graph", Greeting::None}, handle);
  if (program == nullptr) return velkor_nn_get_id_from_graph(env, id, handle);
  API_VERBOSE("gpe_get_id_from_graph: GPE program found, id=%u\n", program->id());
  *id = program->id();
  return 0;
}

void gpe_set_graph_name(VelkorNNGraph* handle, const char* name) {
  API_VERBOSE("gpe_set_graph_name called: name=%s\n", name);
  // combine calls its function with an environment first, which naming does not need, so the
  // wrapper drops it.
  const auto set_name = [&](velkor_nn_env_t, VelkorNNGraph* graph) { return velkor_nn_set_graph_name(graph, name); };
  // 0 stands for no environment. The status is dropped, as the function returns nothing; kGoesOn
  // lets later subgraphs take the name when one refuses it.
  combine(rules::kSetGraphName, set_name, 0, handle);
}
