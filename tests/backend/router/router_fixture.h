// A router with its registries, and contexts in the state in which reading a binary leaves them.
#pragma once

#include <gmock/gmock.h>

#include <deque>

#include "backend/router/graph_env_registry.h"
#include "backend/router/router_velkor.h"
#include "backend/router/supported_features.h"
#include "testing/log_capture.h"
#include "testing/ops/test_ops.h"

namespace vrek::daxel {

// The stand-in platform has no preemption, without which contexts cannot form groups.
class PreemptingRouter : public RouterVelkor {
  Status getPreemptionType(uint32_t& type) const override {
    type = 3;
    return VREK_SUCCESS;
  }
};

class RouterTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kCodeCount = 256;

  // The default environment is opened here because loads run in it. The empty device key is the
  // same that addContext gives to its contexts, so the two match.
  RouterTest() {
    FeatureMap features;
    EXPECT_EQ(startupOnLoad(features), 0);
    EXPECT_EQ(environments_.openDefaultGraphEnv(), 0);
    device_.addDeviceKey({});
  }

  // Graphs go first, since freeing them needs the environment's handle, and the environment is
  // closed last. The walk runs over a snapshot and not over the registry itself.
  ~RouterTest() override {
    for (const auto& [handle, graph] : graphs_.snapshot()) router_.graphFree(*graph, env());
    environments_.closeDefaultGraphEnv();
  }

  static testing::TensorSpec codes() { return {"fB", {1, 1, 1, kCodeCount}}; }

  static testing::GraphWriter incrementingGraph() {
    testing::GraphWriter graph;
    graph.output(testing::increment(graph, graph.input(codes())));
    return graph;
  }

  DaxelContext& addContext() {
    DaxelContext& context = *contexts_.createContext().object;
    context.settings.set(ContextDaxelSettings::kFromBinary, true);
    context.deviceKeys.exchange({DaxelDeviceKey{}});
    return context;
  }

  // Enters the graph in both places where a context keeps its graphs, the handles and the records.
  // The bytes are moved into the fixture, which holds them until the test ends.
  DaxelGraph& addGraph(DaxelContext& context, testing::ByteVector serialized) {
    const auto [handle, graph] = graphs_.createGraph("graph");
    context.graphHandles.lock()->insert(handle);
    context.graphRecords.lock()->push_back({graph, binaries_.emplace_back(std::move(serialized))});
    return *graph;
  }

  Status load(DaxelContext& context, ProfileWriter* profile = nullptr) {
    return router_.loadGraph(context, device_, environments_, profile);
  }

  // A buffer as the API's layer hands it over, after matching.
  static TensorCopies describe(std::span<uint8_t> buffer, std::vector<uint32_t> dimensions = {kCodeCount}) {
    DaxelTensor tensor({.version = VREK_TENSOR_VERSION_1,
                        .dataType = VREK_DATATYPE_UFIXED_POINT_8,
                        .rank = static_cast<uint32_t>(dimensions.size()),
                        .dimensions = dimensions.data()});
    TensorCopies copies;
    copies.assign(std::array{&tensor});
    // Set on the copy, after the assignment. It points to the caller's bytes, which have to
    // outlive the result.
    copies.tensors()[0].clientBuf = {buffer.data(), static_cast<uint32_t>(buffer.size())};
    return copies;
  }

  std::string option(const DaxelGraph& graph, const char* name) const {
    char value[64] = {};
    EXPECT_EQ(velkor_nn_get_option(env(), Router::core(graph), name, value, sizeof value), 0) << name;
    return value;
  }

  velkor_nn_env_t env() const { return environments_.getDefaultRemoteHandle(); }

  testing::LogCapture log_{VELKOR_LOG_WARNING, VREK_LOG_LEVEL_VERBOSE};
  PreemptingRouter router_;
  // Takes the router by reference, so it must stay declared after it.
  GraphEnvRegistry environments_{router_};
  DaxelDevice device_;
  ContextRegistry contexts_;
  DaxelGraphRegistry graphs_;
  // A deque does not move its elements when it grows at the end, so references to the bytes of
  // earlier graphs stay valid while more are added.
  std::deque<testing::ByteVector> binaries_;
};

}  // namespace vrek::daxel
