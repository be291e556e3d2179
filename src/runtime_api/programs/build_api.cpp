// The exported functions that start an empty program and record its ops.

#include <velkor/gpe.h>

#include "platform/api_log.h"
#include "runtime_api/programs/combining.h"
#include "runtime_api/programs/program_registry.h"

using namespace kivra;
using namespace kivra::gpe;

namespace {

constexpr uint8_t kPlainGraph = 1;  // The `bypass` that asks for a plain graph in place of a program.

constexpr optionpair kDefaultOptions[] = {{"seq_sf_algo_selector", "off"}, {"seq_sf_algo", "dp"}};

// The caller's options go in first, and a default is added only where no value is cached under its
// name. A caller that gives just seq_sf_algo keeps that choice and still gets
// seq_sf_algo_selector=off. Values cached by an earlier call on the same program count as well, so
// a repeated init does not put the defaults back over them.
void cache_options(GPEProgram& program, std::span<const optionpair> options) {
  for (const auto [name, value] : options) program.cache_option(name, value);
  for (const auto [name, value] : kDefaultOptions) {
    if (!program.cached_option(name).empty()) continue;
    program.cache_option(name, value);
    API_VERBOSE("Applying default option \"%s\":\"%s\"\n", name, value);
  }
}

}  // namespace

// Starts a program under the id, or answers the one that the registry gives for it, and writes its
// thread count and options. Nothing is prepared here: the thread count is only kept for later.
int32_t gpe_init(velkor_nn_env_t env, VelkorNNGraph** handle, uint32_t id, const optionpair* options,
                 uint32_t option_count, uint8_t bypass, uint32_t prepare_threads) {
  if (!no_env_or_open(env)) return kApiFailure;
  API_VERBOSE("gpe_init called: id_in=%u bypass=%u num_prepare_threads=%u\n", id, bypass, prepare_threads);
  if (!has_room(handle) || !has_array(options, option_count)) return kApiFailure;
  // Just this one value asks for a plain graph; a `bypass` of 2, say, still makes a program. The
  // plain route leaves before the program registry is touched.
  if (bypass == kPlainGraph) {
    API_VERBOSE("gpe_init: bypass=true, falling back to velkor_nn_init\n");
    return velkor_nn_init(env, handle, id, options, option_count);
  }
  return guarded([&] {
    // Held while it is written, so that a load of the id that fails meanwhile does not free it under this call.
    const ProgramHold program = ProgramRegistry::instance().create(id, GraphOwner::Client);
    if (!program) {
      return API_FAIL(kApiFailure, "gpe_init: program %u is being loaded by another thread, or is another owner's\n",
                      id);
    }
    // A live program's options are written in its turn, as gpe_set_option writes them, and beside no execution.
    const auto turn = take_turn(program->turn(), "Initialization", "program", program->id(), __LINE__);
    // Without the turn nothing has been written yet: neither the caller's handle nor the program's
    // options change.
    if (!turn) return kApiFailure;
    *handle = program.get();
    program->preparation().thread_count = prepare_threads;
    cache_options(*program, span_of(options, option_count));
    return 0;
  });
}

// For a program the op is only recorded in its op graph, which the fixup functions below work on
// too. Any other handle goes to the plain call with the arguments unchanged. The arrays are
// checked before the handle is looked up, so both routes refuse the same bad arrays.
int32_t gpe_append_node(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t node_id, const char* op_name,
                        const velkor_nn_input_def* inputs, uint32_t input_count, const velkor_nn_output_def* outputs,
                        uint32_t output_count) {
  if (!no_env_or_open(env) || !has_array(inputs, input_count) || !has_array(outputs, output_count)) return kApiFailure;
  const ProgramHold program = GPEProgram::from_handle(handle);
  if (program == nullptr) {
    return velkor_nn_append_node(env, handle, node_id, op_name, inputs, input_count, outputs, output_count);
  }
  return guarded([&] {
    program->preparation().op_graph.add_node(node_id, op_name, span_of(inputs, input_count),
                                             span_of(outputs, output_count));
    return 0;
  });
}

int32_t gpe_append_const_node(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t node_id,
                              const velkor_nn_output_def* output, const void* data, uint32_t length) {
  if (!no_env_or_open(env) || !has_array(data, length)) return kApiFailure;
  const ProgramHold program = GPEProgram::from_handle(handle);
  if (program == nullptr) return velkor_nn_append_const_node(env, handle, node_id, output, data, length);
  // Tested on the program route alone, because the reference taken below needs a real definition;
  // the plain call gets the pointer as it is and judges it by itself.
  if (output == nullptr) return API_FAIL(kApiFailure, "gpe_append_const_node: no output definition\n");
  return guarded([&] {
    program->preparation().op_graph.add_const_node(node_id, *output, vrek::asBytes(data, length));
    return 0;
  });
}

// The handle only decides which answer is given. A program always fails, and the plain function
// takes no arguments, so it learns neither the environment nor the handle.
int32_t gpe_append_multi_quant_node(velkor_nn_env_t env, VelkorNNGraph* handle) {
  if (!no_env_or_open(env)) return kApiFailure;
  if (!GPEProgram::from_handle(handle)) return velkor_nn_append_multi_quant_node();
  return API_FAIL(kApiFailure, "gpe_append_multi_quant_node is unsupported for GPE program handles\n");
}

// Changes the ops recorded in the program, not a finished graph. The program's answer is turned
// into an API status by to_result, so both routes report in the same form.
int32_t gpe_fixup_node_shape(velkor_nn_env_t env, VelkorNNGraph* handle, const velkor_nn_input_def* node,
                             const uint32_t* dims, uint32_t rank) {
  if (!no_env_or_open(env)) return kApiFailure;
  API_VERBOSE("gpe_fixup_node_shape called: rank=%u\n", rank);
  const ProgramHold program = enter({"fixup_node_shape", Greeting::None}, handle);
  if (program == nullptr) return velkor_nn_fixup_node_shape(env, handle, node, dims, rank);
  API_VERBOSE("gpe_fixup_node_shape: GPE program found\n");
  // `node` is dereferenced in the call below, so a null one has to be turned away first.
  if (node == nullptr) return API_FAIL(kApiFailure, "gpe_fixup_node_shape: no node definition\n");
  return to_result(program->preparation().op_graph.fixup_node_shape(*node, dims, rank));
}

int32_t gpe_fixup_axis_const_node(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t old_id, uint32_t new_id,
                                  uint32_t backfill) {
  if (!no_env_or_open(env)) return kApiFailure;
  API_VERBOSE("gpe_fixup_axis_const_node called: old_id=%u new_id=%u\n", old_id, new_id);
  const ProgramHold program = enter({"fixup_axis_const_node", Greeting::None}, handle);
  if (program == nullptr) return velkor_nn_fixup_axis_const_node(env, handle, old_id, new_id, backfill);
  API_VERBOSE("gpe_fixup_axis_const_node: GPE program found\n");
  // The reference stays good through the call because `program` is held until the function
  // returns.
  OpGraph& ops = program->preparation().op_graph;
  return guarded([&] { return to_result(ops.fixup_axis_const_node(old_id, new_id, backfill)); });
}

// No second graph is made for a program. The file name and the mode are noted in its preparation,
// the program itself is answered as the tee, and the descriptor is -1 since no file is opened
// here.
int32_t gpe_create_graph_tee_with_options(velkor_nn_env_t env, VelkorNNGraph** handle, VelkorNNGraph** tee,
                                          int32_t* descriptor, const char* file_name, uint32_t options) {
  if (!has_room(handle) || !has_room(tee) || !has_room(descriptor)) return kApiFailure;
  if (!no_env_or_open(env)) return kApiFailure;
  // `handle` points to a handle that is read here already, so the has_room tests above must come
  // first.
  const ProgramHold program = GPEProgram::from_handle(*handle);
  if (program == nullptr)
    return velkor_nn_create_graph_tee_with_options(env, handle, tee, descriptor, file_name, options);
  if (file_name == nullptr) return API_FAIL(kApiFailure, "gpe_create_graph_tee_with_options: no file name\n");
  return guarded([&] {
    program->preparation().apirec_template = file_name;
    program->preparation().tee = TeeMode{options};
    *tee = program.get();
    *descriptor = -1;
    return 0;
  });
}
