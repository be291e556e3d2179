// Each field of a request is read at its full width and for what it is, and a value that its use cannot take is
// refused before anything is done.
#include <velkor/gpe.h>
#include <velkor/velkor_nn.h>

#include "skel/state/loaded_graph.h"
#include "soc/platform_settings.h"
#include "testing/writer/barrel_writer.h"
#include "testing/writer/program_writer.h"
#include "tests/skel/skel_fixture.h"

namespace vrek::testing::host {
namespace {

constexpr uint64_t kHighWord = uint64_t{1} << 32;
constexpr uint32_t kRefused = VREK_COMMON_ERROR_INVALID_ARGUMENT;

// The 8-byte cells of GraphRequest::serialize, counted from the request's header, and of its abort request.
constexpr size_t kVtcmSizeCell = 15;
constexpr size_t kVtcmOffsetCell = 16;
constexpr size_t kInputCountCell = 24;
constexpr size_t kRegistryTagCell = 26;  // with a registry slot
constexpr size_t kAbortInputCountCell = 18;

Request withCell(Request request, size_t cell, uint64_t value) {
  setField<uint64_t>(request, 8 * cell, value);
  return request;
}

uint32_t load(const Request& request) {
  ByteVector profile = loadProfile();
  return run(request, profile);
}

using FieldWidths = SkelTest;

TEST_F(FieldWidths, AVtcmSettingThatTheRuntimeCannotTakeIsRefused) {
  const Request good = GraphRequest{.blob = addsSeven_, .vtcmTotalSize = 1 << 20}.serialize();
  const struct {
    size_t cell;
    uint64_t value;
    uint32_t expected;
  } kCases[] = {
      {kVtcmSizeCell, INT32_MAX, VREK_GRAPH_ERROR_CREATE_FAILED},  // more than the device has
      {kVtcmSizeCell, uint64_t{INT32_MAX} + 1, kRefused},
      {kVtcmSizeCell, UINT32_MAX, kRefused},
      {kVtcmSizeCell, kHighWord + (64 << 10), kRefused},
      {kVtcmSizeCell, kHighWord + (8 << 20), kRefused},
      {kVtcmSizeCell, UINT64_MAX, kRefused},
      {kVtcmOffsetCell, UINT32_MAX, kRefused},
      {kVtcmOffsetCell, kHighWord, kRefused},
      {kVtcmOffsetCell, kHighWord + 16, kRefused},
      {kVtcmOffsetCell, UINT64_MAX, kRefused},
  };
  for (const auto& [cell, value, expected] : kCases) {
    EXPECT_EQ(load(withCell(good, cell, value)), expected) << cell << ": " << value;
    EXPECT_EQ(amountAdded(), -int64_t{VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST});
  }
  log_.clear();
  ASSERT_EQ(load(withCell(good, kVtcmOffsetCell, 16)), 0u);
  EXPECT_TRUE(logged("init graph option: vtcm_total_size = 1048576\n"));
  EXPECT_TRUE(logged("init graph option: vtcm_offset = 16\n"));
  EXPECT_EQ(amountAdded(), 7);
}

TEST_F(FieldWidths, ACountOfTensorsAbove32BitsIsRefusedWhereNoListFollows) {
  const Request good = GraphRequest{.blob = addsSeven_}.serialize();
  const Request abort = GraphRequest{}.abortRequest();
  for (const uint64_t count : {kHighWord, kHighWord + 1, UINT64_MAX}) {
    EXPECT_EQ(load(withCell(good, kInputCountCell, count)), kRefused) << count;
    EXPECT_EQ(load(withCell(good, kInputCountCell + 1, count)), kRefused) << count;
    EXPECT_EQ(run(withCell(abort, kAbortInputCountCell, count)), kRefused) << count;
  }
  EXPECT_EQ(amountAdded(), -int64_t{VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST});
}

// The tag of a section is all of its cell: one that matches only in the low word opens nothing, and is refused.
TEST_F(FieldWidths, ASectionTagIsComparedAtItsFullWidth) {
  constexpr uint64_t kWideTag = kHighWord | 0xBE990035;
  const Request single = GraphRequest{.blob = addsSeven_, .registrySlot = 9}.serialize();
  EXPECT_EQ(load(withCell(single, kRegistryTagCell, kWideTag)), kRefused);

  const ByteVector metadata = metadataOf(1);
  const Request context = ContextRequest{.metadata = metadata, .graphs = {{1, addsSeven_, {}, nullptr}}}.serialize();
  EXPECT_EQ(load(withCell(context, context.size() / 8 - 3, kWideTag)), kRefused);
  EXPECT_EQ(amountAdded(), -int64_t{VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST});
  ASSERT_EQ(load(context), 0u);
  EXPECT_EQ(amountAdded(), 7);
}

// The cell behind the metadata block counts the graphs' blocks.
TEST_F(FieldWidths, ACountOfAContextsGraphsThatTheRequestCannotHoldIsRefused) {
  const ByteVector metadata = metadataOf(1);
  const Request context = ContextRequest{.metadata = metadata, .graphs = {{1, addsSeven_}}}.serialize();
  const size_t countCell = 1 + 5 + 2 + (metadata.size() + 7) / 8;
  ASSERT_EQ(fieldAt(context, 8 * countCell), 1u);
  for (const uint64_t count : {kHighWord + 1, uint64_t{1000}, UINT64_MAX}) {
    EXPECT_EQ(load(withCell(context, countCell, count)), kRefused) << count;
  }
  EXPECT_EQ(amountAdded(), -int64_t{VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST});
}

// Core 8 of 2 once left the environment set for it, and every later load failed.
TEST_F(FieldWidths, ARefusedMultiCoreLoadLeavesLaterLoadsAlone) {
  const ByteVector metadata = metadataOf(1);
  const ByteVector barrel = write_graph_barrel({addsSeven_, adder(20).serialize().graph});
  const struct {
    uint32_t count;
    uint32_t core;
    uint32_t expected;
  } kCases[] = {
      {2, 8, VREK_CONTEXT_ERROR_CREATE_FROM_BINARY},
      {2, 2, VREK_CONTEXT_ERROR_CREATE_FROM_BINARY},
      {9, 8, kRefused},  // more cores than a context can have
  };
  for (const auto& [count, core, expected] : kCases) {
    const ContextRequest request{.metadata = metadata, .graphs = {{1, barrel}}, .coreCount = count, .coreId = core};
    EXPECT_EQ(request.load(), expected) << core << " of " << count;
    ASSERT_EQ(loadAdder(), 0u) << core << " of " << count << "\n" << log_.text();
    EXPECT_EQ(amountAdded(), 7);
    EXPECT_EQ(freeContext(1, {1}), 0u);
  }
}

// A load that fails after it has told the environment of its cores, here for weights that are not mapped, tells it
// again of those that it had.
TEST_F(FieldWidths, AFailedMultiCoreLoadGivesTheEnvironmentItsCoresBack) {
  const ByteVector metadata = metadataOf(1);
  const ByteVector barrel = write_graph_barrel({addsSeven_, adder(20).serialize().graph});
  const ContextRequest request{
      .contextId = 2, .metadata = metadata, .graphs = {{1, barrel, {{0x1000, 64}}}}, .coreCount = 2, .coreId = 1};
  ASSERT_EQ(loadAdder(), 0u);  // in the environment of the same priority, which it keeps open
  EXPECT_EQ(request.load(), VREK_CONTEXT_ERROR_CREATE_FROM_BINARY);
  EXPECT_TRUE(logged("is not mapped"));
  const daxel::skel::GraphPtr beside = daxel::skel::getLoadedGraphTable().findFirstVariant(1, 1);
  uint32_t core = UINT32_MAX;
  ASSERT_EQ(velkor_nn_get_core_id(beside->runtimeHandle(), &core), 0);
  EXPECT_EQ(core, 0u);
  EXPECT_EQ(amountAdded(), 7);
}

TEST_F(FieldWidths, AnAddressAbove4GiBNamesNoBuffer) {
  const SerializedProgram program = three_adders().serialize();
  const MappedBuffer intermediate(program.buffer_size);
  EXPECT_EQ((GraphRequest{.blob = program.blob, .intermediateBuffer = intermediate.address() + kHighWord}.load()),
            kRefused);
  EXPECT_EQ(amountAdded(), -int64_t{VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST});
}

// The thread count that a reconfiguration names is clipped to the threads there are, as a load's is.
TEST_F(FieldWidths, AThreadCountIsNeverCutToItsLowWord) {
  ASSERT_EQ(loadAdder(), 0u);
  const auto configure = [](uint64_t threads) {
    return run(Request(FLAT_DATA_TYPE_GRAPH_SET_CONFIG).cells(1, 1, 100, 0, threads, 1001, 0, 0, 0, 0, 0));
  };
  const auto threadsOption = [] {
    const daxel::skel::GraphPtr graph = daxel::skel::getLoadedGraphTable().findFirstVariant(1, 1);
    char value[32] = {};
    EXPECT_EQ(gpe_get_option(graph->runtimeHandle(), graph->programHandle(), "sorvik_threads", value, sizeof value), 0);
    return std::string(value);
  };
  ASSERT_EQ(configure(1), 0u);
  EXPECT_EQ(threadsOption(), "1");
  ASSERT_EQ(configure(kHighWord + 1), 0u);
  EXPECT_EQ(threadsOption(), std::to_string(getNumSorvikThreads(VREK_DAXEL_CORE_TYPE_NSP)));
  EXPECT_EQ(amountAdded(), 7);
}

TEST_F(FieldWidths, AShortImportOfACoresQueueImportsNothing) {
  const sim::HostQueue queue;
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_MC_QUEUE_IMPORT).cells(queue.id(), queue.id())), VREK_COMMON_ERROR_GENERAL);
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_MC_QUEUE_CLOSE).cells(queue.id())), VREK_COMMON_ERROR_GENERAL)
      << "nothing to close";
}

using AuxGraphWidths = SkelTest;

// Neither a wide id nor buffers that it cannot run on use the graph up.
TEST_F(AuxGraphWidths, AreUsedUpOnlyByTheirRun) {
  const uint64_t id = loadAux(addsSeven_);
  const MappedBuffer input(ByteVector{1, 2, 3, 4});
  const MappedBuffer output(4);
  const Area kRefusedRuns[][2] = {
      {{input.address(), 0}, output.area()},
      {{input.address(), 1}, output.area()},
      {{input.address(), 3}, output.area()},
      {input.area(), {output.address(), 1}},
      {{input.address() + kHighWord, 4}, output.area()},
      {input.area(), {output.address() + kHighWord, 4}},
  };
  EXPECT_EQ(run(runAux(id + kHighWord, input.area(), output.area())), kRefused);
  for (const auto& [in, out] : kRefusedRuns) {
    EXPECT_EQ(run(runAux(id, in, out)), kRefused) << in.size << ", " << out.size;
  }
  EXPECT_THAT(copyOf(output.bytes()), ElementsAre(0, 0, 0, 0));
  EXPECT_EQ(run(runAux(id, input.area(), output.area())), 0u) << log_.text();
  EXPECT_THAT(copyOf(output.bytes()), ElementsAre(8, 9, 10, 11));
  EXPECT_EQ(run(runAux(id, input.area(), output.area())), kRefused);
}

}  // namespace
}  // namespace vrek::testing::host
