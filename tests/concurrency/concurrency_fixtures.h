// What the tests of calls that meet on other threads, or inside their own executions, have in common. Every call that
// could wait for good runs under the watchdog.
#pragma once

#include <future>
#include <string>
#include <utility>

#include "testing/watchdog.h"
#include "testing/writer/patch_writer.h"
#include "tests/graph/exec/exec_fixtures.h"

namespace vrek::testing {

using namespace std::chrono_literals;

// Without a timeout, a wait for the VTCM that nobody ends is a hang that the watchdog reports, rather than status 24
// ten seconds later.
inline const optionpair kNoVtcmTimeout{"vtcm_request_timeout", "-1"};
inline const optionpair kVtcmGroup3{"vtcm_ctx_grp", "3"};

inline LoadOptions without_vtcm_timeout(LoadOptions options = {}) {
  options.options.push_back(kNoVtcmTimeout);
  return options;
}

// The statuses of an execution that waited for the VTCM until the timeout ended the wait.
inline bool is_vtcm_timeout(int32_t status) {
  return status == to_result(GraphStatus::VtcmNotAcquired) || status == to_result(GraphStatus::VtcmNotReacquired);
}

// Runs the call on a thread of its own, under the watchdog.
template <typename Call>
auto on_thread(std::string label, Call call) {
  return std::async(std::launch::async,
                    [label = std::move(label), call = std::move(call)] { return watched(label, call); });
}

// Time for a thread to get as far as the wait that the test is about, where nothing public shows that it is there.
inline constexpr auto kSettle = 200ms;

// Starts `held` on a thread, which stops at the gate inside its execution, then `arriving` on another, and opens the
// gate once that has had time to reach its wait: the two calls meet while the first is inside its op.
template <typename Held, typename Arriving>
auto meet_at_gate(Gate& gate, std::string held_label, Held held, std::string arriving_label, Arriving arriving) {
  auto first = on_thread(std::move(held_label), std::move(held));
  EXPECT_TRUE(eventually([&] { return gate.reached(); }));
  auto second = on_thread(std::move(arriving_label), std::move(arriving));
  std::this_thread::sleep_for(kSettle);
  gate.open();
  return std::pair{std::move(first), std::move(second)};
}

inline int32_t enqueue(const LoadedGraph& graph, const LoadedGraph& subgraph, Bindings& bindings) {
  return velkor_nn_enqueue_subgraph(graph.env(), graph.handle(), subgraph.handle(), 1, bindings.inputs.data(),
                                    bindings.inputs.size(), bindings.outputs.data(), bindings.outputs.size());
}

inline void expect_added(const Execution& run, int amount) {
  EXPECT_EQ(run.status, 0);
  if (run.status == 0) {
    EXPECT_EQ(run.outputs[0].storage(), input_plus(amount));
  }
}

// The buffers of `Bindings` as the tagged arguments of an execution or of a queued subgraph.
struct TaggedIo {
  explicit TaggedIo(const Bindings& bindings, VelkorNNGraph* subgraph = nullptr)
      : input(wide(bindings.inputs.at(0))), output(wide(bindings.outputs.at(0))) {
    args.push_back(
        {.tag = VELKOR_NN_ARG_TAG_IO_TENSORS_INPUT, .payload = {.tensors = {reinterpret_cast<uintptr_t>(&input), 1}}});
    args.push_back({.tag = VELKOR_NN_ARG_TAG_IO_TENSORS_OUTPUT,
                    .payload = {.tensors = {reinterpret_cast<uintptr_t>(&output), 1}}});
    if (subgraph != nullptr) {
      args.push_back({.tag = VELKOR_NN_ARG_TAG_SUBGRAPH_EXECUTE,
                      .payload = {.subgraph = {reinterpret_cast<uintptr_t>(subgraph), 1}}});
    }
  }
  TaggedIo(const TaggedIo&) = delete;

  static velkor_nn_wide_tensordef wide(const velkor_nn_tensordef& record) {
    return {.rank = record.rank, .data = reinterpret_cast<uintptr_t>(record.data), .data_len = record.data_len};
  }
  int32_t count() const { return static_cast<int32_t>(args.size()); }

  velkor_nn_wide_tensordef input;
  velkor_nn_wide_tensordef output;
  std::vector<velkor_nn_tagged_arg_t> args;
};

// A graph that a patch can change: it adds `amount`, which lies in its first replaceable pool, and then 2 as `add_two`
// does, with whatever `between` adds running while the intermediate result is in VTCM.
inline constexpr uint32_t kPatchableChecksum = 0x10C4;

inline SerializedGraph adds_and_two(
    uint8_t amount, const std::function<void(GraphWriter&)>& between = [](GraphWriter&) {}) {
  GraphWriter graph;
  const PoolId pool = graph.add_pool(PoolClass::kConstants, kPoolReplaceable);
  const TensorId constant = graph.constant(HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {static_cast<double>(amount)}),
                                           {.pool = pool, .offset = 0});
  const TensorId added = add_compiled(graph, graph.input(kCodes), constant);
  const TensorId halfway = increment(graph, added, {}, "FB");
  between(graph);
  graph.output(increment(graph, halfway, kOnVector, "fB"));
  graph.add_aux_record(checksum_record(kPatchableChecksum));
  return graph.serialize();
}

// The op reads its amount when it is compiled, which a patch has it do again when the patch requantizes it too.
inline ByteVector patch_to_add(const SerializedGraph& graph, uint8_t amount) {
  const uint32_t constant = graph.interface_numbers.begin()->second;
  return PatchWriter(kPatchableChecksum).replace_pool(1, ByteVector{amount}).requantize(constant, {}).serialize();
}

}  // namespace vrek::testing
