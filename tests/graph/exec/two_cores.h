// Two cores of a split network with a doorbell area and a spill/fill pool in common.
#pragma once

#include <velkor/velkor_nn.h>

#include <array>
#include <atomic>
#include <memory>
#include <span>

#include "tests/graph/exec/exec_fixtures.h"

namespace vrek::testing {

class TwoCoreMemory {
 public:
  static constexpr uint32_t kCore1 = 128;  // Where the doorbells of core 1 start.
  static constexpr uint32_t kBarrierWords = 2;
  static constexpr uint32_t kPoolBytes = 4096;

  static GraphWriter writer() {
    GraphWriter graph;
    graph.add_pool(PoolClass::kSpillFill, 0, kPoolBytes);
    return graph;
  }

  LoadedGraph load(const GraphWriter& graph, uint32_t core, uint32_t cores = 2, size_t missing_bytes = 0) {
    const auto env = std::make_shared<Environment>();
    velkor_nn_set_mc_info(env->handle(), true, core, cores, 0);
    const std::span area(reinterpret_cast<uint8_t*>(doorbells_.data()), sizeof doorbells_ - missing_bytes);
    return LoadedGraph(graph.serialize(),
                       {.options = {{"spill_fill_instead_of_multicast", "1"}, {"deser_share_spill_fill", "1"}},
                        .args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_DOORBELLS, area),
                                 buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_SPILL_FILL, shared_)},
                        .environment = env});
  }

  uint32_t doorbell(uint32_t index) { return std::atomic_ref(doorbells_[kBarrierWords + index]); }

  // Core 0 adds 1 to its input and posts the sum through the spill/fill pool; core 1 waits for it and gives it plus 1.
  static GraphWriter adding_sender() {
    constexpr uint32_t kSharedPool = 4;
    GraphWriter graph = writer();
    const TensorId input = graph.input(kCodes);
    graph.op_with_outputs("test::Increment@FB.fB", {{kCodes.as("FB"), {.offset = 0}}}, {input});
    graph.engine_op("@Spill", with_length({1, 1, 1, 0, 0, 256}));
    graph.engine_op("@MSyncPost", with_length({2, kCore1 + 5, kSharedPool, 0, 256, 0}));
    return graph;
  }

  static GraphWriter adding_receiver() {
    GraphWriter graph = writer();
    const TensorId received = graph.variable(kCodes.as("FB"), {.offset = 0});
    graph.engine_op("@MSyncWait", with_length({2, 5, 0, 1}));
    graph.engine_op("@Fill", with_length({1, 1, 1, 0, 0, 256}));
    graph.output(increment(graph, received));
    return graph;
  }

 protected:
  alignas(8) std::array<uint32_t, kBarrierWords + 2 * kCore1> doorbells_{};
  alignas(2048) std::array<uint8_t, kPoolBytes> shared_{};
};

}  // namespace vrek::testing
