// The execute areas, the profile, and what becomes of VTCM.
#include "backend/profile/flat_records.h"
#include "testing/context/context_writer.h"
#include "testing/host/context.h"
#include "tests/skel/skel_fixture.h"

namespace vrek::testing::host {
namespace {

using namespace area_places;

// Starts each test with graph 1 of context 1 loaded, which adds 7 to its input. A failure in SetUp
// keeps the test's body from running.
class Execute : public SkelTest {
 protected:
  void SetUp() override { ASSERT_EQ(loadAdder(), 0u); }
};

TEST_F(Execute, TakesEitherFormOfRecordAndAnyNumberOfBatches) {
  EXPECT_EQ(amountAdded({.batches = 2, .shortRecords = true}), 7);

  // Each batch has 4 codes but takes 8 bytes of the input, so the second batch must be read from
  // byte 8. The outputs of the two lie side by side, 8 bytes together.
  const Execution padded = prepare({.inputs = {{{1, 1, 1, 4}, 8}}, .batches = 2});
  // No batches is a valid request that runs nothing: the status is 0 and the output keeps its
  // zeros.
  setField<uint64_t>(padded.inputsArea(), kBatchCount, 0);
  EXPECT_EQ(padded.execute(), 0u);
  EXPECT_EQ(copyOf(padded.output<uint8_t>()), ByteVector(8));
  setField<uint64_t>(padded.inputsArea(), kBatchCount, 2);
  // The timeout is set but not reached, so it must not change the result.
  setField<uint64_t>(padded.inputsArea(), kTimeout, 5000);
  EXPECT_EQ(padded.execute(), 0u);
  // The first batch gives 7 to 10, and the second 27 to 30 from codes 20 to 23. Had the 8 bytes
  // been ignored, the second would have read the padding.
  EXPECT_THAT(copyOf(padded.output<uint8_t>()), ElementsAre(7, 8, 9, 10, 27, 28, 29, 30));
}

TEST_F(Execute, RunsNothingUnlessEveryBatchOfEveryTensorIsThere) {
  // Pointers to the member functions let a table entry say which area it spoils before there is an
  // execution to spoil.
  const auto inputs = &Execution::inputsArea;
  const auto outputs = &Execution::outputsArea;
  const struct {
    std::span<uint8_t> (Execution::*area)() const;
    // The value written is 32 bits wide, so an offset of 4 into a 64-bit field changes its high
    // word: 1 << 30 there turns a batch count of 2 into 2^62 + 2.
    size_t offset;
    uint32_t value;
    uint32_t status;
  } faults[] = {
      {inputs, /*core count*/ 0, 1000, 1004},
      {inputs, /*reserved entries*/ 8, UINT32_MAX, 1004},
      {inputs, kBatchCount, 3, 1002},
      {inputs, kBatchCount + 4, 1u << 30, 1004},
      {inputs, kInputCount, 2, 1004},
      {inputs, kInputCount + 4, 1, 1004},
      {inputs, kInputCount, 0, 1100},
      {inputs, kInputRecord + /*data lies elsewhere*/ 4, 0, 1002},
      {inputs, kInputRecord + kAddress, 0, 1002},
      {inputs, kInputRecord + kAddress, 0x1000, 1002},
      {outputs, kOutputRecord + kAddress, 0x1000, 1002},
      {inputs, kInputRecord + kBytesPerBatch, 3, 1002},
      {outputs, kOutputRecord + kBytesPerBatch, 3, 1002},
      {outputs, kOutputRecord + kBytesPerBatch, 5, 1002},
  };
  // Values that their fields cannot take, counts of more than the area holds among them, are refused with 1004; an
  // area that holds them but names tensors that are not there answers 1002.
  for (const auto& [area, offset, value, status] : faults) {
    // A fresh execution for each entry, so that one fault cannot hide behind another.
    const Execution execution = prepare({.batches = 2});
    setField((execution.*area)(), offset, value);
    EXPECT_EQ(execution.execute(), status) << offset;
    // The output of both batches, 4 bytes each, is still zero: the fault was found before the
    // first batch ran, even where only the second would have met it.
    EXPECT_EQ(copyOf(execution.output<uint8_t>()), ByteVector(8));
  }

  const Execution execution = prepare();
  const auto [in, inouts, out] = execution.areas();
  // Only an area without an address fails the transport; one that is not there in full is memory that is missing.
  EXPECT_EQ(execute({{}, inouts, out}), ZEMBA_STATUS_FAILED);
  // The outputs claim one byte more than there is.
  EXPECT_EQ(execute({in, inouts, {out.address, out.size + 1}}), 1002u);
  EXPECT_EQ(execute({in, {0x1000, inouts.size}, out}), 1002u);
  EXPECT_EQ(execute({in, {inouts.address, inouts.size - 1}, out}), 1002u);
  EXPECT_EQ(executeDmaHandles(std::vector<uint64_t>(8)), 1004u);

  // The mapping is large enough for the 4 bytes of the one batch, so the only thing against it is
  // that it cannot be written.
  const MappedBuffer readOnly(4, SharedMemoryOp::MapReadOnly);
  setField<uint32_t>(execution.outputsArea(), kOutputRecord + kAddress, readOnly.address());
  EXPECT_EQ(execution.execute(), 1002u);
}

TEST_F(Execute, StepsOverDataThatLiesBetweenTheRecords) {
  GraphWriter graph;
  // Each input goes to an output of its own, so a mix-up of the two records would show.
  for (int i = 0; i < 2; ++i) graph.output(increment(graph, graph.input(kCodes)));
  const ByteVector blob = graph.serialize().graph;
  ASSERT_EQ((GraphRequest{.graphId = 2, .blob = blob}.load()), 0u);

  // The first record ends at 200, so its data starts at 256 and the second record at 264.
  const Execution execution = prepare({.graphId = 2, .inputs = {kShape, kShape}, .outputs = {kShape, kShape}});
  const std::span usual = execution.inputsArea();
  // Copies the usual area up to the end of the first record, pads it to 256, puts in 8 bytes of
  // data and then goes on with the second record. Only the first 4 bytes are the tensor's:
  // 0x04030201 lies in memory as 1, 2, 3, 4.
  const MappedBuffer area(
      ByteString().append(usual.first(200)).padTo(256).u32({0x04030201, 0}).append(usual.subspan(200)));
  // A 0 here says that the data lies within the area itself, so the address must point into it. It
  // can be set only now, when the area has been mapped.
  setField<uint32_t>(area.bytes(), kInputRecord + 4, 0);
  setField<uint32_t>(area.bytes(), kInputRecord + kAddress, area.address() + 256);
  // The second input stays in its own buffer, so the area holds a record of either kind.
  std::ranges::fill(execution.input<uint8_t>(1), 8);

  Areas areas = execution.areas();
  areas.inputs = area.area();
  ASSERT_EQ(execute(areas), 0u) << log_.text();
  EXPECT_THAT(copyOf(execution.output<uint8_t>(0)), ElementsAre(2, 3, 4, 5));
  EXPECT_EQ(copyOf(execution.output<uint8_t>(1)), ByteVector(4, 9));
}

// The op keeps the first n codes, n being the first, and gives its output n as its last size.
TEST_F(Execute, ReturnsTheSizesThatTheRunGaveEachOutput) {
  GraphWriter graph;
  // The graph is prepared for at most 3 codes, which is why a first code of 4 fails below.
  const TensorId row = take_first(graph, graph.input(kCodes), 3);
  graph.output(row);
  graph.output(sizes_of(graph, row));
  const ByteVector blob = graph.serialize().graph;
  ASSERT_EQ((GraphRequest{.graphId = 2, .blob = blob}.load()), 0u);

  // Both forms of record have to carry the sizes back.
  for (const bool shortRecords : {false, true}) {
    const TensorShape rowShape{{1, 1, 1, 3}, 3};
    const Execution execution = prepare({.graphId = 2, .outputs = {rowShape, kShape}, .shortRecords = shortRecords});
    // The order of these runs matters: the one that fails leaves the record as the run before it
    // did, with a last size of 0.
    const struct {
      uint8_t count;
      std::vector<uint32_t> dims;
      uint32_t status;
    } runs[] = {
        {2, {1, 1, 1, 2}, 0},    {3, {1, 1, 1, 3}, 0}, {0, {1, 1, 1, 0}, 0},
        {4, {1, 1, 1, 0}, 1100},  // more than the graph prepared: the record keeps what the last run returned
        {1, {1, 1, 1, 1}, 0},
    };
    for (const auto& [count, dims, status] : runs) {
      execution.input<uint8_t>()[0] = count;
      ASSERT_EQ(execution.execute(), status) << int{count};
      EXPECT_EQ(execution.outputDims(0), dims) << int{count};
      // The second output always has four sizes to report, so its own shape does not change with
      // the count.
      EXPECT_EQ(execution.outputDims(1), (std::vector<uint32_t>{1, 1, 1, 4}));
      // The codes are the sizes as the graph itself saw them. After a failed run they say nothing
      // about the sizes in the record, so they are compared only on success.
      if (status == 0) {
        EXPECT_EQ(copyOf(execution.output<uint8_t>(1)), ByteVector(dims.begin(), dims.end()));
      }
    }
  }

  // A record of another rank gets the output's own.
  const Execution flat = prepare({.graphId = 2, .outputs = {{{1, 3}, 3}, kShape}});
  flat.input<uint8_t>()[0] = 2;
  ASSERT_EQ(flat.execute(), 0u) << log_.text();
  EXPECT_EQ(flat.outputDims(0), (std::vector<uint32_t>{1, 1, 1, 2}));
}

TEST_F(Execute, TakesTheAddressesOfALaterCoreFromItsTable) {
  const Execution execution = prepare();
  // Codes of 50 give 57, which tells the table's data from the usual input, whose first code 0
  // gives 7.
  const MappedBuffer data(ByteVector(4, 50));
  const MappedBuffer table(ByteString().u64({data.address()}));
  const std::span usual = execution.inputsArea();
  // Puts two table addresses, for cores 1 and 2, in front of the input count. Core 0 needs none,
  // since it uses the addresses in the records. With a core count of 3, what follows is found 16
  // bytes later.
  const MappedBuffer area(
      ByteString().append(usual.first(kInputCount)).u64({0, table.address()}).append(usual.subspan(kInputCount)));
  setField<uint64_t>(area.bytes(), /*core count*/ 0, 3);
  Areas areas = execution.areas();
  areas.inputs = area.area();

  // The same areas for each of four queues, so the results below differ only by the core that
  // reads them.
  const ByteString packet = MultiCoreQueue::packet({areas, areas, areas, areas});
  EXPECT_EQ(MultiCoreQueue(0).send(packet), 0u);
  EXPECT_EQ(execution.output<uint8_t>()[0], 7);
  EXPECT_EQ(MultiCoreQueue(2).send(packet), 0u);
  EXPECT_EQ(execution.output<uint8_t>()[0], 57);
  // The table address of core 1 is 0, so its data is missing. Core 3 is beyond the count of 3,
  // which makes the area itself invalid.
  EXPECT_EQ(MultiCoreQueue(1).send(packet), 1002u);
  EXPECT_EQ(MultiCoreQueue(3).send(packet), 1004u);
}

TEST_F(Execute, FindsAVariantByItsNumberOrElseTheLowest) {
  const ByteVector metadata = metadataOf(2);
  // Variant 5 is loaded before 3, so the lowest number and the first one loaded are not the same.
  // Each adds its own number, which shows which of them has run.
  for (const uint64_t variant : {5, 3}) {
    const ByteVector blob = adder(variant).serialize().graph;
    ASSERT_EQ((ContextRequest{.metadata = metadata, .graphs = {{1, {}}, {2, blob}}, .variant = variant}.load()), 0u);
  }
  // 0 asks for no particular variant and gets the lowest, 3. Another number must match exactly: 4
  // is refused with 6002 although 3 and 5 are there.
  EXPECT_EQ(amountAdded({.graphId = 2, .variant = 0}), 3);
  EXPECT_EQ(amountAdded({.graphId = 2, .variant = 5}), 5);
  EXPECT_EQ(amountAdded({.graphId = 2, .variant = 4}), -6002);
}

class Profile : public SkelTest {
 protected:
  void SetUp() override {
    GraphWriter graph = adder(7);
    // The sleep gives the graph a known least duration and, under the id 77, one op that is bound
    // to be the slowest.
    sleep_for(graph, 2000, {.id = 77});
    const ByteVector blob = graph.serialize().graph;
    ASSERT_EQ(GraphRequest{.blob = blob}.load(), 0u);
  }

  static daxel::ProfileExecuteHeader headerOf(const Execution& execution) {
    return fieldAt<daxel::ProfileExecuteHeader>(execution.profile(), 0);
  }
};

TEST_F(Profile, AtTheBasicLevelHoldsThreeTimes) {
  const Execution execution = prepare({.batches = 2, .profileLevel = VREK_PROFILE_LEVEL_BASIC});
  ASSERT_EQ(execution.execute(), 0u) << log_.text();
  const auto header = headerOf(execution);
  EXPECT_GE(header.timeExcludingWait, 2000u);
  // Two batches sleep 2000 each, so the accelerator's time must exceed the other by about one more
  // sleep; 1990 leaves 10 for rounding.
  EXPECT_GE(header.acceleratorTime, header.timeExcludingWait + 1990);
  EXPECT_GE(header.dspTime, header.acceleratorTime);

  // A record of the wrong kind fails the call as a whole, not with a status of the graph.
  setField<uint32_t>(execution.profile(), /*kind*/ 4, 18);
  EXPECT_EQ(execution.execute(), ZEMBA_STATUS_FAILED);
}

TEST_F(Profile, AtTheDetailedLevelHoldsEachOpAndTheTraceIfTheyFit) {
  ExecutionPlan plan{.profileLevel = VREK_PROFILE_LEVEL_DETAILED, .profiledOps = 8, .optraceBytes = 4096};
  const Execution execution = prepare(plan);
  ASSERT_EQ(execution.execute(), 0u) << log_.text();
  // The entries of the ops follow the header directly, and the plan made room for 8 of them.
  const auto ops = fieldAt<std::array<daxel::FlatOpEntry, 8>>(execution.profile(), sizeof(daxel::ProfileExecuteHeader));
  const daxel::FlatOpEntry slowest = std::ranges::max(ops, {}, &daxel::FlatOpEntry::value);
  EXPECT_EQ(slowest.opId, 77u);
  EXPECT_GE(headerOf(execution).cycles, slowest.value);
  // The trace takes the last optraceBytes of the profile, behind the ops.
  EXPECT_THAT(std::string(asText(execution.profile().last(plan.optraceBytes))), HasSubstr("graph1"));

  // Too little room for the trace gives a status of its own.
  plan.optraceBytes = 16;
  EXPECT_EQ(prepare(plan).execute(), 0x7FFFFFFFu);
  // The trace's room is still too small here, so 6006 shows that missing room for the ops is what
  // gets reported when both are short.
  plan.profiledOps = 1;
  EXPECT_EQ(prepare(plan).execute(), 6006u);
  EXPECT_EQ(prepare({.profileLevel = VREK_DAXEL_PROFILE_LEVEL_LINTING, .profiledOps = 8 * 13}).execute(), 0u);
}

using Vtcm = SkelTest;

TEST_F(Vtcm, IsGivenBackUnlessTheGraphKeepsItAndNobodyHasAsked) {
  ASSERT_EQ(loadAdder(), 0u);
  EXPECT_EQ(amountAdded(), 7);
  // This graph does not keep its VTCM, so nothing is held once the run has ended.
  EXPECT_FALSE(sim::resource_use().vtcm_held);

  ASSERT_EQ(loadAdder({.graphId = 2, .keepsVtcm = true}), 0u);
  EXPECT_EQ(amountAdded({.graphId = 2}), 7);
  EXPECT_TRUE(sim::resource_use().vtcm_held);

  sim::VtcmContender contender;
  // Releases at once what it has acquired, and the comma makes the result true. It runs on another
  // thread because the acquisition blocks while the graph keeps the VTCM.
  auto acquired = std::async(std::launch::async, [&] { return contender.acquire() && (contender.release(), true); });
  // The contender must be waiting before the graph runs again. Otherwise that run might end with
  // nobody asking, keep the VTCM, and leave the get below blocked.
  EXPECT_TRUE(eventually([] { return sim::resource_use().waiters == 1; }));
  // Only the end of this run matters, where the VTCM is given up to the waiter.
  amountAdded({.graphId = 2});
  EXPECT_TRUE(acquired.get());
}

TEST_F(Vtcm, IsHandedOverOnlyToAGraphThatMattersAsMuch) {
  for (const uint64_t id : {1, 2}) ASSERT_EQ(loadAdder({.graphId = id, .priority = 100, .keepsVtcm = true}), 0u);
  ASSERT_EQ(loadAdder({.graphId = 3, .priority = 50}), 0u);
  Polling polling;
  const uint64_t before = sim::resource_use().acquisitions;
  // The prepared execution is a temporary that lives until the whole expression has been
  // evaluated, so its buffers outlast the call that uses their addresses.
  for (const uint64_t graphId : {1, 1, 2, 2}) EXPECT_EQ(polling.execute(prepare({.graphId = graphId}).areas()), 0u);
  EXPECT_EQ(amountAdded({.graphId = 1}), 7);
  // Graph 1 acquires, keeps it for its second run, hands over to graph 2, which does the same, and
  // graph 1 takes it back at the end: 3 acquisitions for five runs.
  EXPECT_EQ(sim::resource_use().acquisitions, before + 3);

  const Execution impatient = prepare({.graphId = 3});
  // Graph 3 has priority 50 against the 100 of the holder, so it is not given the VTCM and must
  // give up when its short timeout ends.
  setField<uint64_t>(impatient.inputsArea(), kTimeout, 1000);
  EXPECT_EQ(polling.execute(impatient.areas()), 6033u);
}

// Beside the sum, it gives the weights that it loads into the start of its VTCM, where they may stay from one
// execution to the next.
SerializedGraph keepingWeights(const HostTensor& weights) {
  GraphWriter graph = adder(1);
  // States the size of the weights in bytes, under a tag that the op's output shares the VTCM
  // with.
  graph.add_aux_record({aux_tag("Cw", true), {static_cast<uint32_t>(weights.storage().size())}});
  graph.output(graph.op_with_outputs("ConvLayer.opt.weights_to_vtcm@FB.fB.", {{weights.spec().as("FB"), {.offset = 0}}},
                                     {graph.constant(weights)})[0]);
  return graph.serialize();
}

// Context B's binary places the same graph 32 bytes into a larger reservation: its window covers all of A's weights
// but their first bytes. Once B has run, A finds its weights overwritten and loads them again.
TEST_F(Vtcm, KeptWeightsAreLoadedAgainOnceAnotherContextsWindowHasCoveredThem) {
  // A fixed seed makes the weights the same in each run, and varied values make an overwritten
  // part show in the comparison.
  const HostTensor weights = HostTensor::random({"fB", {1, 1, 16, 256}}, 7);
  const SerializedGraph graph = keepingWeights(weights);
  const auto binary = [&](uint32_t vtcmOffset, uint32_t vtcmTotalSize) {
    ContextContents contents;
    daxel::blob::GraphMetadata& entry = contents.addGraph("kept", graph);
    entry.vtcmOffset = vtcmOffset;
    entry.vtcmTotalSize = vtcmTotalSize;
    return makeContextBinary(contents);
  };
  // Runs the context once and returns its second output, the weights as the op gave them. The sum,
  // 5 + 1 = 6, is checked on the way. A failed run returns an empty vector, which cannot equal the
  // weights.
  const auto weightsGiven = [](const Context& context) {
    const Execution execution = context.prepare();
    std::ranges::fill(execution.input<uint8_t>(), 5);
    const uint32_t status = execution.execute();
    EXPECT_EQ(status, 0u);
    EXPECT_THAT(copyOf(execution.output<uint8_t>(0)), ElementsAre(6, 6, 6, 6));
    return status == 0 ? copyOf(execution.output<uint8_t>(1)) : ByteVector();
  };

  const Context a(binary(0, 0));
  EXPECT_EQ(weightsGiven(a), weights.storage());
  // The second run may find the weights still in place, and must give the same as the first, which
  // loaded them.
  EXPECT_EQ(weightsGiven(a), weights.storage());
  {
    // B's window starts at byte 32 of 512 KiB. The scope frees B before A runs again, so A has to
    // notice what was overwritten by a context that is already gone.
    const Context b(binary(32, 512 << 10));
    EXPECT_EQ(weightsGiven(b), weights.storage());
  }
  EXPECT_EQ(weightsGiven(a), weights.storage());
  // Once more, to show that the weights loaded again can be kept just as the first ones were.
  EXPECT_EQ(weightsGiven(a), weights.storage());
}

}  // namespace
}  // namespace vrek::testing::host
