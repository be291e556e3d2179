// What the graph engine itself costs: walking a run list, and loading.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/timed_ops.h"

namespace vrek::bench {
namespace {

using namespace testing;

// Pairs closures that each do one whole unit of work and enters the pairs in kRows. Graphs are
// written and serialized before a closure is made, so building them stays out of what it runs. The
// run-list contest also loads and binds its graph up front and then only executes it, while the
// load contests share time_load, whose closure deserializes and deletes a graph on each call.
constexpr int kEmptyOps = 10'000;

int do_nothing(const void*) { return 0; }

Contender bare_loop() {
  struct Entry {
    int (*function)(const void*);
    const void* argument;
  };
  // Initializing an entry with do_nothing alone leaves its argument null, which do_nothing
  // ignores.
  return {[entries = std::vector<Entry>(kEmptyOps, {do_nothing})]() mutable {
    // Letting the table's address escape keeps the compiler from working out what the entries
    // hold, so the calls below stay indirect.
    benchmark::DoNotOptimize(entries.data());
    for (const Entry& entry : entries) {
      // do_nothing returns 0, so the break is not taken and all 10,000 entries are called.
      if (entry.function(entry.argument) != 0) break;
    }
  }};
}

Contest empty_run_list() {
  GraphWriter graph;
  for (int op = 0; op < kEmptyOps; ++op) graph.engine_op("@SyncOp");
  const auto loaded = std::make_shared<LoadedGraph>(graph.serialize());
  const auto bindings = std::make_shared<Bindings>(loaded->bind());
  // The closure holds copies of both shared pointers, which keep the loaded graph and its bindings
  // alive after this function returns.
  return {{[=] { require(loaded->execute(*bindings) == 0, "the graph to execute"); }}, bare_loop()};
}

// Each op has three operands and an output tensor of its own.
SerializedGraph graph_of(int op_count, const Encoding& encoding = {}) {
  const TensorSpec spec{"fB", {1, 2, 2, 32}};
  GraphWriter graph;
  const TensorId first = graph.input(spec);
  // Taken by value right after the input is added, because the list this op sits in grows in the
  // loop below.
  const PlannedOp model = graph.plan().ops.back();
  // Counting from 1 lets the model op stand for the first: an op_count of 10,000 adds 9,999 more.
  for (int op = 1; op < op_count; ++op)
    graph.op_with_outputs(model.signature, {{spec, {.alias_of = first}}}, model.inputs);
  return graph.serialize(encoding);
}

// Loads and deletes.
Contender time_load(SerializedGraph serialized, std::vector<optionpair> options = {}) {
  const auto environment = std::make_shared<Environment>();
  const auto weights = std::make_shared<GuardedBuffer>(serialized.weights);
  return {[=, graph = std::move(serialized.graph)] {
    const velkor_nn_tagged_arg_t arg = buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, weights->bytes());
    VelkorNNGraph* loaded = nullptr;
    // The comparison passed last becomes an argument count of 1 or 0, so a graph without weights
    // is loaded with no tagged argument although the pointer is still given.
    require(velkor_nn_deserialize_graph(environment->handle(), &loaded, 0, graph.data(), graph.size(), options.data(),
                                        options.size(), &arg, weights->size() > 0) == 0,
            "the graph to load");
    // Each run frees what it loaded, so graphs don't pile up over the runs.
    velkor_nn_delete(environment->handle(), loaded);
  }};
}

// With ten times the ops, a load whose cost is linear in them gives a ratio near 10.
Contest load_scaling() { return {time_load(graph_of(100'000)), time_load(graph_of(10'000))}; }

Contest concurrent_load() {
  const SerializedGraph graph = graph_of(100'000, {.segments = 32});
  return {time_load(graph, {{"concurrent_deserialize_enable", "4"}}),
          time_load(graph, {{"concurrent_deserialize_enable", "0"}})};
}

Contest weights_in_place() {
  constexpr size_t kWeightBytes = 64 << 20;
  GraphWriter graph;
  graph.add_pool(PoolClass::kConstants, 0, kWeightBytes);
  graph.engine_op("@SyncOp");
  return {time_load(graph.serialize({.constants = Constants::kSeparate})), time_memcpy(kWeightBytes)};
}

const RowGroup kRows(50, {
                             {"run list of 10,000 empty ops", "indirect calls", 5, empty_run_list},
                             {"load 100,000 ops", "load 10,000", 12, load_scaling},
                             {"load 100,000 ops, four threads", "one thread", 1, concurrent_load},
                             {"load 64 MB of weights by buffer", "memcpy", 0.05, weights_in_place},
                         });

}  // namespace
}  // namespace vrek::bench
