// Prepares the subgraphs of a program, on several threads.

#include <velkor/gpe.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/api_log.h"
#include "platform/thread.h"
#include "runtime_api/programs/combining.h"
#include "runtime_api/programs/program_registry.h"

using namespace kivra;
using namespace kivra::gpe;
using vrek::getTimeUs;

namespace {

constexpr uint32_t kAllThreads = UINT32_MAX;

// Answers an empty hold for a handle that is no program. A program without a root is still
// returned after the error line, and gpe_prepare then refuses it.
ProgramHold pre_process(VelkorNNGraph* handle) {
  API_VERBOSE("In GPE pre-process step\n");
  ProgramHold program = GPEProgram::from_handle(handle);
  if (program == nullptr) return program;
  if (program->has_root()) {
    API_VERBOSE("pre_process: program already has CFG, skipping partitioner\n");
  } else {
    API_ERROR("GPEPartitioner::partition called in execute-only build\n");
  }
  return program;
}

bool prepare_node(velkor_nn_env_t env, CFG::Node& node, const std::optional<TeeMode>& tee) {
  const uint32_t id = node.id();
  if (!node.has_graph()) return API_FAIL(false, "Node %u does not have a graph attached for preparation\n", id);
  API_VERBOSE("gpe_prepare: subgraph node_id=%u velkor_nn_prepare START\n", id);
  const uint64_t start = getTimeUs();
  const int32_t status = velkor_nn_prepare(env, node.graph());
  API_VERBOSE("gpe_prepare: subgraph node_id=%u velkor_nn_prepare took %" PRIu64 " us\n", id, getTimeUs() - start);
  if (status != 0) return API_FAIL(false, "Error preparing subgraph in node %u\n", id);

  // In tee mode the node's graph gives way to the recorded original, but only once its preparation
  // has succeeded. The swap goes through the registry because other calls may be reading the
  // chain. A node without an original keeps its graph and still counts as prepared.
  if (tee && tee->recordings.contains(id) && tee->recordings.at(id).original != nullptr) {
    ProgramRegistry::instance().attach(node, tee->recordings.at(id).original);
  } else if (tee) {
    API_WARNING("WARNING: No original handle found for node %u\n", id);
  }
  return true;
}

size_t count_threads(const GPEProgram& program) {
  const uint32_t requested = program.preparation().thread_count;
  const size_t wanted = requested == kAllThreads ? std::thread::hardware_concurrency() : requested;
  // hardware_concurrency may answer 0, which the lower bound lifts to 1. Eight threads requested
  // for three nodes become three. The chain must not be empty, since clamp needs its upper bound
  // to be at least 1; gpe_prepare checks that first.
  const size_t threads = std::clamp<size_t>(wanted, 1, program.chain().size());
  API_VERBOSE("prepare using %zu thread(s) for %zu split(s) (requested num_prepare_threads=%u)\n", threads,
              program.chain().size(), requested);
  return threads;
}

// Answers the id of the node that failed first, if any did.
std::optional<uint32_t> prepare_nodes(velkor_nn_env_t env, GPEProgram& program, size_t thread_count) {
  const std::span<CFG::Node> nodes = program.chain();
  std::atomic<bool> has_error = false;
  std::optional<uint32_t> failed_node;
  const auto work = [&](size_t thread) {
    API_ERROR("prepare worker started (thread %zu, %zu nodes assigned)\n", thread,
              ceil_div(nodes.size() - thread, thread_count));
    // Each worker strides over its own nodes, so no two touch the same one. With 7 nodes and 3
    // threads, worker 0 takes 0, 3 and 6, worker 1 takes 1 and 4, and worker 2 takes 2 and 5. An
    // error stops the others before their next node, not in the middle of one.
    for (size_t i = thread; i < nodes.size() && !has_error; i += thread_count) {
      // exchange answers false to one worker only, so failed_node has a single writer and needs no
      // lock. It is read after the workers have been joined.
      if (!prepare_node(env, nodes[i], program.preparation().tee) && !has_error.exchange(true)) {
        failed_node = nodes[i].id();
      }
    }
  };

  {
    // They prepare for this call, which joins them before it lets go of the program.
    std::vector<Thread> workers(thread_count);
    // Starts at 1 because the calling thread does share 0 itself.
    for (size_t thread = 1; thread < thread_count; ++thread) {
      const auto share = [&work, thread] { work(thread); };
      if (workers[thread].start("gpe_prepare_" + std::to_string(thread), {}, share, ThreadWork::kForThisCall) != 0) {
        // Where a thread cannot be started, its share runs here, so that its nodes are not left
        // out.
        share();
      }
    }
    work(0);
  }
  return failed_node;
}

int32_t prepare_program(velkor_nn_env_t env, GPEProgram& program, uint64_t start) {
  const size_t splits = program.chain().size();
  API_VERBOSE("preparing %zu CFG nodes\n", splits);
  API_WARNING("preparing %zu CFG nodes\n", splits);
  const size_t threads = count_threads(program);

  const uint64_t workers_start = getTimeUs();
  const std::optional<uint32_t> failed_node = prepare_nodes(env, program, threads);
  API_VERBOSE("gpe_prepare: parallel velkor_nn_prepare took %" PRIu64 " us (%zu split(s), %zu thread(s))\n",
              getTimeUs() - workers_start, splits, threads);
  API_VERBOSE("gpe_prepare: all prepare workers joined; has_error=%u failed_node_id=%u\n", failed_node.has_value(),
              failed_node.value_or(0));
  // Nodes that were prepared before the failure are not undone here.
  if (failed_node) return API_FAIL(kApiFailure, "Error preparing CFG node %u\n", *failed_node);
  API_VERBOSE("gpe_prepare: total prepare took %" PRIu64 " us (GPE, %zu split(s))\n", getTimeUs() - start, splits);
  return 0;
}

}  // namespace

int32_t gpe_prepare(velkor_nn_env_t env, VelkorNNGraph* handle) {
  if (!no_env_or_open(env)) return kApiFailure;
  API_VERBOSE("gpe_prepare called\n");
  const uint64_t start = getTimeUs();
  const ProgramHold program = pre_process(handle);
  API_VERBOSE("gpe_prepare: pre_process took %" PRIu64 " us\n", getTimeUs() - start);
  // The lines below dereference program, so they rely on enter turning away a handle for which
  // pre_process found none.
  if (!enter({"prepare", Greeting::Found}, handle)) return velkor_nn_prepare(env, handle);
  if (!program->has_root()) return API_FAIL(kApiFailure, "No CFG root found in program %u\n", program->id());
  return guarded([&] { return prepare_program(env, *program, start); });
}
