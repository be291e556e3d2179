// A context with one loaded graph, and the means to execute it and to read its profile.
#pragma once

#include <numeric>

#include "../contexts/context_fixture.h"

namespace vrek::daxel {

using GraphSettings = GraphDaxelSettings;

// A client's tensor, with its dimensions and its codes, which count upwards.
struct ClientTensor {
  // `record` holds raw pointers into `dimensions` and `codes`, so neither may be resized
  // afterwards. Tests that assign a new tensor to `in_` or `out_` rely on the move handing over
  // the same storage; the record of a copy would still point into the tensor it came from.
  ClientTensor(uint32_t id, Vrek_TensorType_t type, std::vector<uint32_t> shape)
      : dimensions(std::move(shape)), codes(std::reduce(dimensions.begin(), dimensions.end(), 1u, std::multiplies())) {
    // An output starts from 0 as well, so `countsFrom(1)` fails on one that no run has written.
    std::iota(codes.begin(), codes.end(), 0);
    record = {.version = VREK_TENSOR_VERSION_2,
              .id = id,
              .type = type,
              .dataType = VREK_DATATYPE_UFIXED_POINT_8,
              .rank = static_cast<uint32_t>(dimensions.size()),
              .dimensions = dimensions.data(),
              .clientBuf = {codes.data(), static_cast<uint32_t>(codes.size())}};
  }

  // `first` wraps from 255 to 0, as the codes do in a tensor of more than 256.
  bool countsFrom(uint8_t first) const {
    return std::ranges::all_of(codes, [&](uint8_t code) { return code == first++; });
  }

  // Declared before `codes`, whose length is the product of these: {2, 1, 4, 8} gives 64.
  std::vector<uint32_t> dimensions;
  Binary codes;
  Vrek_Tensor_t record;
};

class GraphTest : public ContextTest {
 protected:
  using ContextTest::ContextTest;
  // A test that frees the context itself has to set `context_` to null, or it would be freed
  // twice.
  ~GraphTest() override {
    if (context_) free();
  }

  // Its tensors are like `in_` and `out_`.
  static testing::GraphWriter incrementingGraph() {
    testing::GraphWriter writer;
    writer.output(testing::increment(writer, writer.input({"fB", {2, 1, 4, 8}})));
    return writer;
  }

  void loadGraph(const testing::GraphWriter& writer = incrementingGraph(), const Configs& configs = {},
                 const std::function<void(blob::GraphMetadata&)>& edit = nullptr) {
    ContextContents contents;
    blob::GraphMetadata& metadata = contents.addGraph("network", writer.serialize());
    // Has to come before the load, so that the changes are part of what is loaded.
    if (edit) edit(metadata);
    ASSERT_EQ(load(contents, configs), 0);
    ASSERT_EQ(api_.graphRetrieve(context_, "network", &graph_), 0);
  }

  // Needs a `graph_` that `loadGraph` has set and whose context hasn't been freed.
  DaxelGraph& graph() const { return *bundle_->graphs.get(toId(graph_)); }

  Status execute(Vrek_ProfileHandle_t profile = nullptr, Vrek_SignalHandle_t signal = nullptr) {
    return api_.graphExecute(graph_, &in_.record, 1, &out_.record, 1, profile, signal);
  }

  Status setConfig(const std::vector<VrekGraph_Config_t>& configs) const {
    return api_.graphSetConfig(graph_, listOf(configs).data());
  }

  std::string option(const char* name) const {
    char value[256] = {};
    const velkor_nn_env_t env = bundle_->graphEnvs.getDefaultRemoteHandle();
    EXPECT_EQ(velkor_nn_get_option(env, Router::core(graph()), name, value, sizeof value), 0) << name;
    return value;
  }

  Vrek_ProfileHandle_t createProfile(VrekProfile_Level_t level) const {
    Vrek_ProfileHandle_t profile = nullptr;
    EXPECT_EQ(api_.profileCreate(backend_, level, &profile), 0);
    return profile;
  }

  // Checks a call's status, and a piece of what it has logged.
  ::testing::AssertionResult refuses(Status status, Status expected, const std::string& line) {
    // The call was an argument, so it has already run. Clearing the log keeps its lines out of the
    // next check, but lines of calls made without `refuses` stay until then.
    const std::string text = log_.text();
    log_.clear();
    if (status == expected && text.find(line) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << status << ", log:\n" << text;
  }

  Vrek_GraphHandle_t graph_ = nullptr;
  ClientTensor in_{1, VREK_TENSOR_TYPE_APP_WRITE, {2, 1, 4, 8}};
  ClientTensor out_{2, VREK_TENSOR_TYPE_APP_READ, {2, 1, 4, 8}};
};

}  // namespace vrek::daxel
