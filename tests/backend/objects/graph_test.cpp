/*
 * Checks how the tensors of a call are matched to those a graph was prepared with, which
 * operations a graph admits at different points of its life, and that tensors and saved nodes keep
 * their own copies of a client's description. The matching tests build a Call, whose constructor
 * prepares the graph and fills in valid client tensors. A test then changes those and runs
 * match(), which leaves its result in matched. Statuses are compared as plain numbers, 0 being
 * success, and many refusals are also told apart by their log text.
 */
#include <gmock/gmock.h>

#include <functional>

#include "backend/objects/io_matching.h"
#include "testing/log_capture.h"

namespace vrek::daxel {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;

// The result points at the caller's dims and copies nothing, so that array has to live as long as
// the description is read.
Vrek_Tensor_t describe(uint32_t id, Vrek_TensorType_t type, std::span<uint32_t> dims) {
  return {.version = VREK_TENSOR_VERSION_2,
          .id = id,
          .name = "t",
          .type = type,
          .dataType = VREK_DATATYPE_UFIXED_POINT_16,
          .rank = static_cast<uint32_t>(dims.size()),
          .dimensions = dims.data()};
}

// Two inputs and an output, each prepared as 2 x 5 codes of 16 bits, and a call that offers them in another order.
struct Call {
  explicit Call(uint32_t batch) {
    uint32_t prepared[] = {2, 5};
    for (const uint32_t id : {0, 1, 2}) {
      const Vrek_TensorType_t type = id < 2 ? VREK_TENSOR_TYPE_APP_WRITE : VREK_TENSOR_TYPE_APP_READ;
      // prepared dies with the constructor, so the tensor has to copy the dimensions out of the
      // description.
      graph.tensors[id] = std::make_unique<DaxelTensor>(describe(id, type, prepared));
      (id < 2 ? graph.inputs : graph.outputs).push_back(graph.tensors[id].get());

      dims[id] = {batch, 5};
      // Id 0 goes to inputs[1] and id 1 to inputs[0], so the client's order is the reverse of the
      // graph's.
      Vrek_Tensor_t& given = id < 2 ? inputs[1 - id] : output;
      given = describe(id, type, dims[id]);
      // The size is what batch x 5 codes of 2 bytes need, 60 bytes for a batch of 6. The address
      // of dims[id] merely tells the buffers apart.
      given.clientBuf = {&dims[id], batch * 10};
    }
  }

  Status match() { return matchGraphIoTensors(graph, inputs, {&output, 1}, matched); }
  std::span<const uint32_t> inputDims(size_t index) const { return {matched.inputs.tensors()[index].dimensions, 2}; }

  DaxelGraph graph;
  // The client tensors point into this array, so writing here changes what the next match() sees,
  // and a Call has to be used in place, not copied.
  std::array<uint32_t, 2> dims[3];
  std::vector<Vrek_Tensor_t> inputs{2};
  Vrek_Tensor_t output;
  ExecutionTensors matched;
};

TEST(IoMatching, OrdersTensorsByIdAndSplitsTheBatch) {
  Call call(6);
  ASSERT_EQ(call.match(), 0u);
  // 6 rows offered against 2 prepared give a multiplier of 6 / 2 = 3, and the matched tensors go
  // back to the prepared 2 x 5.
  EXPECT_EQ(call.matched.batchMultiplier, 3u);
  EXPECT_EQ(call.matched.inputs.tensors()[0].clientBuf.data, &call.dims[0]);
  EXPECT_THAT(call.inputDims(0), ElementsAre(2, 5));
}

TEST(IoMatching, RefusesWhatTheRuntimeWouldOverrunOrMisread) {
  // Each entry pairs a piece of the expected log text with the one change that spoils an otherwise
  // valid call of batch 6. For example, 59 bytes is one short of 6 * 5 * 2, and 20 bytes would
  // hold one prepared batch of 2 x 5 but not the three offered.
  const std::pair<const char*, std::function<void(Call&)>> kCases[] = {
      {"Provided 1 tensors, expected 2", [](Call& call) { call.inputs.pop_back(); }},
      {"Dimensions: 2x5", [](Call& call) { call.output.id = 9; }},
      {"incompatible", [](Call& call) { call.dims[0][0] = 5; }},
      {"not a multiple", [](Call& call) { call.dims[0][0] = 0; }},
      {"dim 1 mismatch", [](Call& call) { call.dims[2][1] = 4; }},
      {"where the others have 1", [](Call& call) { call.dims[0][0] = 2; }},
      {"Mismatching input and output batch sizes (3, 1)", [](Call& call) { call.dims[2][0] = 2; }},
      {"Mismatching input and output batch sizes (1, 3)", [](Call& call) { call.dims[0][0] = call.dims[1][0] = 2; }},
      {"buffer of 59 bytes", [](Call& call) { call.inputs[0].clientBuf.dataSize = 59; }},
      {"buffer of 20 bytes", [](Call& call) { call.output.clientBuf.dataSize = 20; }},
      {"rank mismatch", [](Call& call) { call.output.rank = 1; }},
      {"clientBuf is null", [](Call& call) { call.output.clientBuf.data = nullptr; }},
  };
  for (const auto& [message, spoil] : kCases) {
    // A new log and a new Call for each entry keep an earlier message or change from making a
    // later entry pass.
    const LogCapture log;
    Call call(6);
    spoil(call);
    EXPECT_EQ(call.match(), 6004u) << message;
    EXPECT_TRUE(log.contains(message)) << log.text();
  }

  const LogCapture log;
  // A batch of 2 equals the prepared one and matches elsewhere, so the refusal comes from the
  // setting alone.
  Call compressed(2);
  compressed.graph.settings.set(GraphDaxelSettings::kPakroMode, 1);
  EXPECT_EQ(compressed.match(), 1000u);
}

TEST(IoMatching, InputsWithoutABatchTakeTheOutputsOnlyBesideAConstant) {
  const LogCapture log;
  Call call(4);
  uint32_t empty[] = {0, 5};
  for (const uint32_t id : {0, 1}) {
    call.graph.tensors[id] = std::make_unique<DaxelTensor>(describe(id, VREK_TENSOR_TYPE_APP_WRITE, empty));
    // Replacing the unique_ptr destroyed the old tensor, so the graph's raw pointer has to be
    // renewed with it.
    call.graph.inputs[id] = call.graph.tensors[id].get();
    call.dims[id] = {0, 5};
  }
  EXPECT_EQ(call.match(), 6004u);
  EXPECT_TRUE(log.contains("Detected an input batch of 0 for non-static input tensor")) << log.text();

  // The type changes on both sides, and inputs[0] is the client's tensor for id 1. With one
  // constant input the multiplier comes from the output, 4 / 2 = 2.
  call.graph.tensors[1]->clientTensor.type = call.inputs[0].type = VREK_TENSOR_TYPE_STATIC;
  ASSERT_EQ(call.match(), 0u);
  EXPECT_EQ(call.matched.batchMultiplier, 2u);
}

TEST(IoMatching, DynamicInputsShrinkForOneExecutionOnly) {
  const LogCapture log;
  Call call(2);
  call.graph.settings.set(GraphDaxelSettings::kDynamicInput, true);
  // Marks the second dimension of input 0 as dynamic; the first stays fixed.
  uint8_t isDynamic[] = {0, 1};
  call.inputs[1].isDynamicDimension = isDynamic;
  call.dims[0] = call.dims[2] = {1, 3};
  ASSERT_EQ(call.match(), 0u);
  // The dynamic dimension takes the offered 3, while the fixed one keeps the prepared 2 although
  // the client said 1. The output's dimensions are written back to the client as the prepared 2 x
  // 5.
  EXPECT_THAT(call.inputDims(0), ElementsAre(2, 3));
  EXPECT_THAT(call.dims[2], ElementsAre(2, 5));

  call.dims[0] = {2, 6};
  EXPECT_EQ(call.match(), 6004u);
  EXPECT_TRUE(log.contains("Tensor ID 0 dynamic tensor actual dim (6) cannot be larger than the prepared dim (5)"));
  call.dims[0] = {1, 3};

  // Without dimensions the tensor falls back to the prepared 2 x 5, which also shows that the
  // earlier shrink to 3 was not kept in the graph.
  call.inputs[1].dimensions = nullptr;
  ASSERT_EQ(call.match(), 0u);
  EXPECT_THAT(call.inputDims(0), ElementsAre(2, 5));

  call.dims[1] = {4, 5};
  EXPECT_EQ(call.match(), 6004u);
}

TEST(Graph, ChecksFollowItsLifeCycle) {
  const LogCapture log;
  Call call(2);
  DaxelGraph& graph = call.graph;
  // Runs the three checks anew at each use, in the order add node, finalize, execute, so one line
  // shows what the graph admits at that moment.
  const auto statuses = [&] {
    return std::vector{graph.checkAddNodeAllowed(), graph.checkFinalizeAllowed(),
                       graph.checkExecuteArguments(call.inputs.data(), 2, &call.output, 1)};
  };
  EXPECT_THAT(statuses(), ElementsAre(0, 6022, 6023));
  // One entry in nodeNames is enough for the graph to count as non-empty, which lifts 6022 from
  // finalizing.
  graph.nodeNames[4] = "add";
  EXPECT_THAT(statuses(), ElementsAre(0, 0, 6023));
  graph.settings.set(GraphDaxelSettings::kFinalized, true);
  EXPECT_THAT(statuses(), ElementsAre(1100, 1000, 0));
  EXPECT_EQ(graph.checkExecuteArguments(nullptr, 0, &call.output, 1), 6000u);
  // An invalid graph answers 1007 to all three checks, even though it was finalized before.
  graph.markInvalid();
  EXPECT_THAT(statuses(), ElementsAre(1007, 1007, 1007));
}

TEST(Graph, TracksClientConstantsAndTheQuantizationHash) {
  const LogCapture log;
  DaxelGraph graph;
  graph.constNodes = {{1, {4, "__w"}}, {2, {4, "_w"}}, {3, {4, ""}}};
  // Two leading underscores keep node 1 off the list, while the single one of node 2 does not.
  EXPECT_THAT(graph.getClientDefinedConstNodeIds(), ElementsAre(2));

  // The refused call must leave no hash behind; the accepted one below sets it.
  EXPECT_EQ(graph.setNuqQuantParamsHash(false), 1100u);
  EXPECT_FALSE(graph.hasQuantParamsHash());
  EXPECT_EQ(graph.setNuqQuantParamsHash(true), 0u);
  EXPECT_TRUE(graph.hasQuantParamsHash());
}

TEST(Tensor, OutlivesTheClientsDescription) {
  uint32_t dims[] = {3};
  uint8_t isDynamic[] = {1};
  Vrek_ScaleOffset_t pairs[] = {{0.5f, -1}};
  Vrek_Tensor_t description = describe(1, VREK_TENSOR_TYPE_APP_WRITE, dims);
  description.dataType = VREK_DATATYPE_UFIXED_POINT_4;
  description.isDynamicDimension = isDynamic;
  description.quantizeParams = {.encoding = VREK_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET,
                                .axisScaleOffset = {0, 1, pairs}};
  const DaxelTensor tensor(description);
  // Clears the client's arrays after construction. A tensor that still pointed at them would
  // report a size of 0, no dynamic dimension and a scale of 0.
  dims[0] = isDynamic[0] = 0;
  pairs[0] = {};

  // 3 codes of 4 bits are 12 bits, rounded up to 2 bytes.
  EXPECT_EQ(calculateTensorDataSize(tensor.clientTensor), 2u);
  EXPECT_TRUE(hasDynamicDimensions(tensor.clientTensor));
  EXPECT_EQ(tensor.clientTensor.quantizeParams.axisScaleOffset.scaleOffsets[0].scale, 0.5f);
}

TEST(Tensor, CollectsTheQuantizationOfUpdatableTypes) {
  const LogCapture log;
  uint32_t dims[] = {5, 2};
  Vrek_ScaleOffset_t pairs[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
  const auto collect = [&](Vrek_TensorType_t type, Vrek_QuantizeParams_t quantization) {
    Vrek_Tensor_t description = describe(1, type, dims);
    description.quantizeParams = quantization;
    return DaxelTensor(description).updatableQuantParams();
  };

  uint32_t blockSizes[] = {2, 2};
  const Vrek_QuantizeParams_t block = {.encoding = VREK_QUANTIZATION_ENCODING_BLOCK, .block = {blockSizes, pairs}};
  // Blocks of 2 x 2 over 5 x 2 make 3 * 1 = 3 blocks, the odd row counting as a block of its own,
  // so the fourth pair must not be read.
  EXPECT_THAT(collect(VREK_TENSOR_TYPE_UPDATEABLE_APP_READ, block).scales, ElementsAre(1, 2, 3));
  EXPECT_THAT(collect(VREK_TENSOR_TYPE_STATIC, block).scales, ElementsAre());
  // A block of 11 is larger than the dimension of 5, and a block of 0 cannot divide it. Neither
  // yields scales, but the sizes still appear in words. block sees the change because it points at
  // blockSizes.
  for (const uint32_t size : {11, 0}) {
    blockSizes[0] = size;
    const UpdatableQuantParams params = collect(VREK_TENSOR_TYPE_UPDATEABLE_STATIC, block);
    EXPECT_THAT(params.scales, ElementsAre());
    EXPECT_THAT(params.words, ElementsAre(size, 2));
  }

  uint16_t blockScales[] = {7, 8, 9, 10, 11};
  Vrek_BlockwiseExpansion_t expansion = {1, pairs, 2, 12, VREK_BLOCK_SCALE_STORAGE_16, blockScales};
  const UpdatableQuantParams params =
      collect(VREK_TENSOR_TYPE_UPDATEABLE_STATIC,
              {.encoding = VREK_QUANTIZATION_ENCODING_BLOCKWISE_EXPANSION, .blockwiseExpansion = &expansion});
  // Axis 1 has 2 entries, hence two scales. With 2 blocks for each there are 2 * 2 = 4 block
  // scales, and the fifth, 11, stays out.
  EXPECT_THAT(params.scales, ElementsAre(1, 2));
  EXPECT_THAT(params.blockScales16, ElementsAre(7, 8, 9, 10));
  EXPECT_THAT(params.words, ElementsAre(2, 12, 1));
}

TEST(SavedNode, OwnsItsCopiesAcrossAMove) {
  const LogCapture log;
  char name[] = "pad";
  uint32_t dims[] = {2};
  uint16_t data[] = {5, 6};
  Vrek_Param_t param = {VREK_PARAMTYPE_TENSOR, name, {.tensor = describe(1, VREK_TENSOR_TYPE_STATIC, dims)}};
  param.tensor.clientBuf = {data, sizeof data};
  const Vrek_OpConfig_t config = {VREK_OPCONFIG_VERSION_1, name, nullptr, name, 1, &param};

  SavedNode node;
  node.populate(4, config, {}, {});
  const SavedNode moved = std::move(node);
  // Overwrites the originals after the move, so the checks below pass only if the pointers in
  // moved.config() lead to storage that moved owns.
  name[0] = data[1] = dims[0] = 0;
  ASSERT_TRUE(moved.valid());
  EXPECT_STREQ(moved.config().name, "pad");
  EXPECT_STREQ(moved.config().packageName, "");
  EXPECT_STREQ(moved.config().params[0].name, "pad");
  EXPECT_EQ(moved.config().params[0].tensor.dimensions[0], 2u);
  EXPECT_EQ(static_cast<const uint16_t*>(moved.config().params[0].tensor.clientBuf.data)[1], 6);

  // A static tensor without data leaves nothing to copy, so the node turns invalid. The call also
  // shows that a moved-from node can be populated again.
  param.tensor.clientBuf.data = nullptr;
  node.populate(4, config, {}, {});
  EXPECT_FALSE(node.valid());
}

}  // namespace
}  // namespace vrek::daxel
