// Loading graphs and contexts, and freeing them.
#include "backend/provider/provider.h"
#include "testing/byte_fixture.h"
#include "testing/context/context_writer.h"
#include "testing/harness/loaded_graph.h"
#include "testing/host/context.h"
#include "testing/writer/barrel_writer.h"
#include "tests/skel/skel_fixture.h"

namespace vrek::testing::host {
namespace {

using LoadGraph = SkelTest;

// Runs a graph made by weighted() and checks both outputs: the first byte of one is the amount
// added to an input byte of 0, the other holds the bytes 5 to 8 out of the weights. Weights that
// are gone or misplaced therefore show in the second output even if the addition still works.
void expectWeighted(ExecutionPlan plan, int amount) {
  plan.outputs = {kShape, kShape};
  const Execution execution = prepare(plan);
  ASSERT_EQ(execution.execute(), 0u);
  EXPECT_EQ(execution.output<uint8_t>(0)[0], amount);
  EXPECT_THAT(copyOf(execution.output<uint8_t>(1)), ElementsAre(5, 6, 7, 8));
}

// The inputs of the three batches start at 0, 10 and 20, so with 7 added their outputs start at 7,
// 17 and 27. A run that repeated the first batch would not pass.
TEST_F(LoadGraph, ExecutesUntilItIsFreedAndLoadsOnlyOnce) {
  ASSERT_EQ(loadAdder(), 0u) << log_.text();
  const Execution execution = prepare({.batches = 3});
  ASSERT_EQ(execution.execute(), 0u) << log_.text();
  EXPECT_THAT(copyOf(execution.output<uint8_t>()), ElementsAre(7, 8, 9, 10, 17, 18, 19, 20, 27, 28, 29, 30));

  // The second graph adds 1 instead of 7. It is refused because its pair of context and graph id
  // is taken, and the sum that stays at 7 shows that the first graph was not replaced.
  const ByteVector other = adder(1).serialize().graph;
  EXPECT_EQ(GraphRequest{.blob = other}.load(), 6020u);
  EXPECT_TRUE(logged("Context id 1 and Graph 1 already exists"));
  EXPECT_EQ(amountAdded(), 7);
  // amountAdded gives the negated status when the run fails, so -6002 stands for status 6002: the
  // same graph id under another context finds nothing.
  EXPECT_EQ(amountAdded({.contextId = 2}), -6002);

  // The unknown id 9 comes first on purpose: it is logged, but neither stops the free from
  // reaching graph 1 nor changes its status.
  EXPECT_EQ(freeContext(1, {9, 1}), 0u);
  EXPECT_TRUE(logged("Unable to delete graph 9"));
  EXPECT_EQ(execution.execute(), 6002u);
  // With its last graph gone the context goes too. An execution that was prepared earlier keeps
  // nothing alive and gets a status instead.
  const auto bundle = daxel::DaxelProvider::getInstance().getBundle();
  EXPECT_EQ(bundle->graphs.size() + bundle->contexts.size(), 0u);
}

TEST_F(LoadGraph, UsesItsWeightsInPlaceIfTheyAreMapped) {
  const SerializedGraph graph = weighted(2, Constants::kSeparate);
  const MappedBuffer weights(graph.weights, SharedMemoryOp::MapReadOnly);
  // The area has to lie wholly inside the mapping, so one byte too many is refused. The next load
  // uses the same ids, which shows that a failed load leaves no entry behind.
  EXPECT_EQ((GraphRequest{.blob = graph.graph, .weights = {weights.address(), weights.size() + 1}}.load()), 6020u);
  ASSERT_EQ((GraphRequest{.blob = graph.graph, .weights = weights.area()}.load()), 0u) << log_.text();
  expectWeighted({}, 2);
}

TEST_F(LoadGraph, KeepsWeightsThatTheHostUnmapsUntilItIsFreed) {
  const SerializedGraph graph = weighted(2, Constants::kSeparate);
  // Each way of mapping is paired with the call that undoes it, and both pairs have to behave
  // alike.
  for (const auto& [map, unmap] : {std::pair(SharedMemoryOp::Map, SharedMemoryOp::Unmap),
                                   {SharedMemoryOp::MapAndRegister, SharedMemoryOp::DeregisterAndUnmap}}) {
    // Only the size is known here. mapBuffer fills in the address, which is still needed after the
    // buffer below has gone out of scope.
    Area weights{.size = graph.weights.size()};
    {
      const sim::SharedBuffer buffer(graph.weights);
      ASSERT_EQ(mapBuffer(map, buffer.fd(), weights.size, weights.address), 0u);
      ASSERT_EQ((GraphRequest{.blob = graph.graph, .weights = weights}.load()), 0u);
      // The host's unmap succeeds at once although the graph still uses the memory. For the host
      // the mapping is then gone, so a second unmap fails, while the graph's own hold keeps the
      // bytes readable.
      EXPECT_EQ(unmapBuffer(unmap, buffer.fd(), weights.size, weights.address), 0u);
      EXPECT_EQ(unmapBuffer(unmap, buffer.fd(), weights.size, weights.address), 8003u);
    }
    expectWeighted({}, 2);
    // A mapping that lives on only for graph 1 is not offered to new loads: graph 2 cannot take
    // its weights from the same address.
    EXPECT_EQ((GraphRequest{.graphId = 2, .blob = graph.graph, .weights = weights}.load()), 6020u);
    EXPECT_EQ(freeContext(1, {1}), 0u);
    // The free lets go of the last hold, so the window use has to be back at what it was when the
    // test began. A hold that leaked would show here.
    EXPECT_EQ(sim::window_use(), windowAtStart_);
  }
}

TEST_F(LoadGraph, KeepsWeightsThatTheHostMapsIntoItsReservationUntilItIsFreed) {
  const SerializedGraph graph = weighted(2, Constants::kSeparate);
  // Reserving yields an address range without anything mapped in it. The buffer has to be mapped
  // into the range before the load, or its weights would not be found.
  const MappedBuffer reservation(graph.weights, SharedMemoryOp::Reserve);
  const Area weights = reservation.area();
  // Of the methods that map, only the one that cleans DMA handles takes an address.
  ASSERT_EQ(unmapBuffer(SharedMemoryOp::MapReserved, reservation.fd(), weights.size, weights.address), 0u);
  ASSERT_EQ((GraphRequest{.blob = graph.graph, .weights = weights}.load()), 0u) << log_.text();
  // As with plain mappings, the first unmap ends the host's claim and the second fails, while the
  // graph goes on reading its weights.
  EXPECT_EQ(unmapBuffer(SharedMemoryOp::UnmapReserved, reservation.fd(), weights.size, weights.address), 0u);
  EXPECT_EQ(unmapBuffer(SharedMemoryOp::UnmapReserved, reservation.fd(), weights.size, weights.address), 8003u);

  expectWeighted({}, 2);
  EXPECT_EQ((GraphRequest{.graphId = 2, .blob = graph.graph, .weights = weights}.load()), 6020u);
  EXPECT_EQ(freeContext(1, {1}), 0u);
  // Once the graph is freed nobody holds the range any more, so not even its first byte resolves.
  EXPECT_FALSE(resolve(weights.address, 1, Access::Read));
}

// Weights that run from one buffer that the host mapped into its reservation on into the next keep both.
TEST_F(LoadGraph, KeepsEveryBufferThatItsWeightsRunInto) {
  constexpr size_t kPage = 4096;
  const SerializedGraph graph = weighted(2, Constants::kSeparate);
  // The weights start at 4096 - 256 = 3840, so their first 256 bytes lie in the first buffer and
  // the rest in the second. The assertion below makes sure that they are long enough to cross.
  const size_t start = kPage - 256;
  ASSERT_GT(graph.weights.size(), kPage - start);
  ByteVector pages(2 * kPage);
  std::ranges::copy(graph.weights, pages.begin() + start);
  const MappedBuffer reservation(pages.size(), SharedMemoryOp::Reserve);
  const sim::SharedBuffer first{std::span(pages).first(kPage)};
  const sim::SharedBuffer second{std::span(pages).subspan(kPage)};
  const uint64_t firstAddress = reservation.address();
  const uint64_t secondAddress = firstAddress + kPage;
  ASSERT_EQ(unmapBuffer(SharedMemoryOp::MapReserved, first.fd(), kPage, firstAddress), 0u);
  ASSERT_EQ(unmapBuffer(SharedMemoryOp::MapReserved, second.fd(), kPage, secondAddress), 0u);
  ASSERT_EQ((GraphRequest{.blob = graph.graph, .weights = {firstAddress + start, graph.weights.size()}}.load()), 0u)
      << log_.text();

  // Only the second buffer is given up. A load that held just the buffer in which its weights
  // start would lose the remainder here.
  EXPECT_EQ(unmapBuffer(SharedMemoryOp::UnmapReserved, second.fd(), kPage, secondAddress), 0u);
  expectWeighted({}, 2);
  EXPECT_EQ(freeContext(1, {1}), 0u);
  // The free releases the second buffer, which only the graph still held. The first was never
  // given up by the host, so it outlives the graph and its unmap still succeeds.
  EXPECT_FALSE(resolve(secondAddress, 1, Access::Read));
  EXPECT_EQ(unmapBuffer(SharedMemoryOp::UnmapReserved, first.fd(), kPage, firstAddress), 0u);
}

TEST_F(LoadGraph, FindsAnExtentThatIsMarkedFarInTheFarWeights) {
  constexpr size_t kDescriptorBytes = 256;
  constexpr size_t kExtentKind = 17;
  SerializedGraph graph = weighted(2, Constants::kSeparate);
  // This sets one bit in byte 17 of the weights and leaves the others as they were, which marks
  // the extent as far. The byte lies within the first 256, so it goes into the near mapping.
  graph.weights[kExtentKind] |= 0x10;
  // The weights are cut at byte 256: the descriptor is mapped as near weights and the data behind
  // it separately as far weights.
  const MappedBuffer near(std::span(graph.weights).first(kDescriptorBytes));
  const MappedBuffer far(std::span(graph.weights).subspan(kDescriptorBytes));

  // Near weights alone do not do, since the marked extent points into far weights that this
  // request does not name. The load is refused rather than falling back on the near area.
  EXPECT_EQ((GraphRequest{.blob = graph.graph, .weights = near.area()}.load()), 6020u);
  ASSERT_EQ((GraphRequest{.blob = graph.graph, .weights = near.area(), .farWeights = far.area()}.load()), 0u)
      << log_.text();
  expectWeighted({}, 2);
}

TEST_F(LoadGraph, RunsAProgramThroughItsIntermediateBuffer) {
  const SerializedProgram program = three_adders().serialize();
  // The request gives the intermediate buffer by address alone, so its length has to come from the
  // mapping. One byte less than the program needs is enough for a refusal.
  const MappedBuffer tooShort(program.buffer_size - 1);
  const MappedBuffer intermediate(program.buffer_size);
  EXPECT_EQ((GraphRequest{.blob = program.blob, .intermediateBuffer = tooShort.address()}.load()), 6020u);
  ASSERT_EQ((GraphRequest{.blob = program.blob, .intermediateBuffer = intermediate.address()}.load()), 0u)
      << log_.text();
  EXPECT_EQ(amountAdded({.batches = 2}), 111) << log_.text();
  EXPECT_EQ(amountAdded({.outputs = {{{1, 1, 1, 4}, 3}}}), -1100);
}

TEST_F(LoadGraph, TakesTheRegistrySlotThatTheHostNames) {
  ASSERT_EQ(loadAdder({.registrySlot = 1}), 0u);
  // Slot 1 is held by graph 1. The other two are too wide: 0x01000005 has 5 in its low 24 bits and
  // 0x100000002 has 2 in its low 32, so a slot number that was cut would pass for a free slot.
  for (const uint64_t slot : {1ull, 0x01000005ull, 0x100000002ull}) {
    EXPECT_EQ(loadAdder({.graphId = 2, .registrySlot = slot}), 6020u);
    EXPECT_EQ(amountAdded({.graphId = 2}), -6002);
  }
  // Without a named slot graph 2 loads, so the three refusals before it left neither its id nor a
  // slot occupied.
  ASSERT_EQ(loadAdder({.graphId = 2}), 0u);
  EXPECT_TRUE(logged("Graph[2]: Adding to Graph Table"));
}

// However few bytes ask for it, a pool larger than a graph may have fails the load. The pool's size is written small
// and made 3 GiB afterwards.
TEST_F(LoadGraph, RefusesAPoolLargerThanAGraphMayHave) {
  // A value unlikely to occur elsewhere in the blob, so that replaceWord can find the pool's size
  // in the serialized bytes. Were it not found, the assertion would stop the test before it loaded
  // a graph with an ordinary pool.
  constexpr uint32_t kMarked = 0x7A100;
  constexpr uint32_t kThreeGiB = 0xC0000000;
  GraphWriter graph = adder(7);
  graph.add_pool(PoolClass::kMain, 0, kMarked);
  ByteVector blob = graph.serialize().graph;
  ASSERT_TRUE(replaceWord(blob, kMarked, kThreeGiB));

  EXPECT_EQ(GraphRequest{.blob = blob}.load(), 6020u);
  EXPECT_TRUE(logged("that a graph can have (memory_alloc_limit)"));
  EXPECT_EQ(amountAdded(), -6002);
}

TEST_F(LoadGraph, HandsItsSettingsToTheRuntimeAsOptionsThatItKnows) {
  ASSERT_EQ(loadAdder({.priority = 300, .vtcmTotalSize = 2 << 20, .slcMode = 1, .compressActivations = true}), 0u)
      << log_.text();
  // Each line is matched up to its line break, so a value that merely starts with the expected
  // digits does not count. 2 << 20 from the request, for example, has to arrive as exactly
  // 2097152.
  for (const std::string option :
       {"vtcm_total_size = 2097152", "sorvik_threads = -1", "dulmar_type = bg", "execution_priority = 182",
        "enable_grenso = 1.0", "slc_disable_spillfill_caching = 0", "slc_allocate = 1.0"}) {
    EXPECT_TRUE(logged("Graph 1 with init graph option: " + option + "\n"));
  }
  EXPECT_THAT(log_.text(), Not(HasSubstr("ERROR")));
  EXPECT_EQ(amountAdded(), 7);
}

TEST_F(LoadGraph, AndItsFreeAreProfiled) {
  const Request load = GraphRequest{.blob = addsSeven_}.serialize();
  ByteVector profile = freeProfile();
  // The same request is sent with no profile, with the profile of a free and with one that has
  // room for no graph. Each is refused without loading the graph, or the load further down would
  // find its ids taken.
  EXPECT_EQ(run(load), 12000u);
  EXPECT_EQ(run(load, profile), 1004u);
  profile = loadProfile(VREK_PROFILE_LEVEL_BASIC, /*graphCount=*/0);
  EXPECT_EQ(run(load, profile), 6020u);

  profile = loadProfile(VREK_PROFILE_LEVEL_BASIC, 1);
  ASSERT_EQ(run(load, profile), 0u);
  // No exact values are expected of the profile, only relations: the field at byte 32 is not zero,
  // and the one at byte 16 is at least as large.
  EXPECT_GT(fieldAt(profile, 32), 0u);
  EXPECT_GE(fieldAt(profile, 16), fieldAt(profile, 32));

  // The profile is still that of the load, so the free is refused before it removes anything, and
  // the graph goes on adding 7.
  EXPECT_EQ(run(freeRequest(1, {1}), profile), 1002u);
  EXPECT_EQ(amountAdded(), 7);
  profile = freeProfile(VREK_PROFILE_LEVEL_BASIC, 1);
  ASSERT_EQ(run(freeRequest(1, {1}), profile), 0u);
  EXPECT_EQ(fieldAt<uint32_t>(profile, 20), 1u);
  EXPECT_GE(fieldAt(profile, 24), fieldAt(profile, 32));
}

class LoadContext : public SkelTest {
 protected:
  // Returns a fresh request each time, so a test can spoil or extend its copy freely. Both graphs
  // add 7.
  ContextRequest twoAdders() const { return {.metadata = metadata_, .graphs = {{1, addsSeven_}, {2, addsSeven_}}}; }

  // Made for two graphs. The lists in the requests have to agree with that number: one graph fewer
  // or more fails the load.
  const ByteVector metadata_ = metadataOf(2);
};

TEST_F(LoadContext, MapsSharedWeightsOnlyWhileOneOfItsGraphsNeedsThem) {
  SerializedGraph graph = weighted(2, Constants::kNamed);
  const MappedBuffer weights(graph.weights, SharedMemoryOp::Reserve);
  // Both graphs name the same area, and the request passes the weights as reserved, so the load
  // itself leaves them unmapped.
  ContextRequest request{.metadata = metadata_,
                         .graphs = {{1, graph.graph, {weights.area()}}, {2, graph.graph, {weights.area()}}},
                         .sharedWeightsCount = 1,
                         .reservedSharedWeights = &weights};
  ASSERT_EQ(request.load(), 0u) << log_.text();
  EXPECT_FALSE(resolve(weights.address(), 1, Access::Read));

  // Two threads run the two graphs 100 times each, so that runs begin and end while the other
  // graph is in the middle of one. If the end of one run unmapped the weights without regard to
  // the other, an output would be wrong or a run would fail.
  const auto executeOften = [](uint64_t graphId) {
    for (int i = 0; i < 100; ++i) expectWeighted({.graphId = graphId}, 2);
  };
  std::jthread second(executeOften, 2);
  executeOften(1);
  // The thread is joined by hand, because the weights may count as unmapped only once the last run
  // of both graphs has ended.
  second.join();
  EXPECT_FALSE(resolve(weights.address(), 1, Access::Read));

  // Graphs that a free does not list go on working.
  EXPECT_EQ(freeContext(1, {1}), 0u);
  expectWeighted({.graphId = 2}, 2);
}

TEST_F(LoadContext, MapsAGraphsOwnWeightsAndTensorsAndUndoesAPartialMapping) {
  const SerializedGraph graph = weighted(2, Constants::kSeparate);
  const MappedBuffer weights(graph.weights, SharedMemoryOp::Reserve);
  ContextRequest request = twoAdders();
  request.graphs[1] = {2, graph.graph, {weights.area()}, &weights};
  ASSERT_EQ(request.load(), 0u) << log_.text();
  expectWeighted({.graphId = 2, .reservedTensors = true}, 2);

  const Execution execution = prepare({.graphId = 2, .outputs = {kShape, kShape}, .reservedTensors = true});
  // Taken before this execution has run, as the mark to which the window use must return after the
  // failed runs too.
  const sim::WindowUse unmapped = sim::window_use();
  // The tensor list is a header of 16 bytes and entries of 48. The input and two outputs make
  // three entries, so the last starts at 16 + 2 * 48 = 112.
  const size_t lastEntry = 16 + 2 * 48;
  // An entry's address is a base, to which each core adds its own offset.
  const uint64_t address = fieldAt(execution.inputsArea(), lastEntry + 24);
  // The base goes down by 4096 and the offset at byte 40 of the entry becomes 4096, so the sum is
  // the old address and the run still succeeds. Code that ignored the offset would map the tensor
  // one page too low.
  setField<uint64_t>(execution.inputsArea(), lastEntry + 24, address - 4096);
  setField<uint64_t>(execution.inputsArea(), lastEntry + 40, 4096);
  EXPECT_EQ(execution.execute(), 0u) << log_.text();
  // Spoiling the last entry means that the ones before it can already be mapped when the failure
  // comes. The window use at the end shows that those mappings are undone.
  setField<int32_t>(execution.inputsArea(), lastEntry + 16, /*fd*/ -1);
  EXPECT_EQ(execution.execute(), 8003u);
  // The descriptor is still -1, yet the status differs from that of the failed mapping: an entry
  // without offsets is refused before its descriptor is tried.
  setField<uint32_t>(execution.inputsArea(), lastEntry, /*offset count*/ 0);
  EXPECT_EQ(execution.execute(), 1004u);
  EXPECT_EQ(sim::window_use(), unmapped);
}

TEST_F(LoadContext, GivesEachGraphOnlyItsOwnReplaceableWeights) {
  const MappedBuffer memory(ByteString().append(weighted(1, Constants::kNamed).weights).padTo(9000));
  // The regions share their start and differ only in length, so the lengths in the log tell which
  // one a graph was given.
  const std::vector<Area> regions = {{memory.address(), 8000}, {memory.address(), 8500}, {memory.address(), 9000}};
  ContextRequest request = twoAdders();
  request.sharedWeightsCount = 3;
  // Index 2 picks the region of 9000 bytes for graph 1, and index 0 that of 8000 for graph 2. The
  // region of 8500 is replaceable for neither and is handed to both.
  request.graphs[0] = {.id = 1, .blob = addsSeven_, .weights = regions, .replaceableIndex = 2};
  request.graphs[1] = {.id = 2, .blob = addsSeven_, .weights = regions, .replaceableIndex = 0};
  ASSERT_EQ(request.load(), 0u) << log_.text();
  for (const char* argument : {"1 with deser arg: tag=9 val=\\w+ len=8500\n[^\n]*tag=6 val=\\w+ len=9000\n",
                               "2 with deser arg: tag=9 val=\\w+ len=8500\n[^\n]*tag=6 val=\\w+ len=8000\n"}) {
    EXPECT_THAT(log_.text(), ::testing::ContainsRegex(argument));
  }
}

TEST_F(LoadContext, GivesItsGraphsTheHostsSpillFillBuffer) {
  constexpr size_t kPoolBytes = 4096;
  GraphWriter graph;
  graph.add_pool(PoolClass::kSpillFill, 0, kPoolBytes);
  const TensorId in = graph.input(kCodes.as("FB"), {.offset = 0});
  // The operation copies 32 bytes of the input to offset 256 of the spill buffer, and the wait
  // below names the same checkpoint 0. The input is returned unchanged, so the sum is 0 and only
  // the buffer shows that the copy took place.
  graph.engine_op("@Spill",
                  {/*length*/ 24, /*checkpoint*/ 0, /*groups*/ 1, /*entries*/ 1, /*to*/ 256, /*from*/ 0, /*bytes*/ 32});
  graph.engine_op("@DmaCheckpointWait", {0});
  graph.output(in);
  const ByteVector blob = graph.serialize().graph;
  const MappedBuffer spillFill(kPoolBytes);
  // The second graph's area is one byte shorter than its pool of 4096, which fails the whole load
  // although the first graph's area is large enough.
  ContextRequest request{.metadata = metadata_,
                         .graphs = {{.id = 1, .blob = blob, .spillFill = spillFill.area()},
                                    {.id = 2, .blob = blob, .spillFill = {spillFill.address(), kPoolBytes - 1}}}};
  EXPECT_EQ(request.load(), 5005u);

  request.graphs[1].spillFill = spillFill.area();
  ASSERT_EQ(request.load(), 0u) << log_.text();
  for (const uint64_t graphId : {1, 2}) {
    // Cleared before each run, or the bytes that graph 1 left would let graph 2 pass without
    // writing anything.
    std::ranges::fill(spillFill.bytes(), 0);
    EXPECT_EQ(amountAdded({.graphId = graphId}), 0);
    EXPECT_THAT(copyOf(spillFill.bytes().subspan(256, 4)), ElementsAre(0, 1, 2, 3));
  }
}

TEST_F(LoadContext, SkipsGraphsThatAreEmptyOrNotSelected) {
  // One graph has no blob and the other is not selected. Neither counts as an error: the load
  // succeeds with no graph to run.
  ContextRequest request = twoAdders();
  request.graphs[0].blob = {};
  request.graphs[1].selected = false;
  ASSERT_EQ(request.load(), 0u);
  EXPECT_TRUE(logged("Graph 2 of context 1 enabled but not selected"));
  EXPECT_EQ(amountAdded({.graphId = 1}), -6002);
  EXPECT_EQ(amountAdded({.graphId = 2}), -6002);
}

TEST_F(LoadContext, LoadsNothingUnlessItCanLoadAll) {
  const ByteVector junk(64, 1);
  const MappedBuffer notReserved(64);
  const struct {
    // Each fault is applied to a fresh request that would load as it is, so the status and the log
    // line belong to that one change.
    std::function<void(ContextRequest&)> spoil;
    uint32_t status;
    const char* line;
  } faults[] = {
      {[&](auto& request) { request.graphs[1].blob = junk; }, 5005, "Context is invalid"},
      {[&](auto& request) { request.metadata = junk; }, 5005, "number of graphs and context priority"},
      {[](auto& request) { request.graphs.pop_back(); }, 5005, "Failed to read out graph 1"},
      {[](auto& request) {
         request.graphs.push_back({3, {}});
       },
       5005, "more VAs than graphs"},
      {[](auto& request) { request.graphs[1].weights = {{}}; }, 5005, "Failed to read correct VA"},
      {[](auto& request) {
         request.graphs[1].spillFill = {64, 64};
       },
       5005, "Failed to deserialize graph 2"},
      {[](auto& request) { request.sharedWeightsCount = 2; }, 5005, "Expected 2 <= size <= 4. Actual size: 0"},
      {[](auto& request) {
         // The number of areas may run from the shared count to two more. With a count of 1 that
         // is 1 to 3, so four are too many; with a count of 2 above, none is too few.
         request.sharedWeightsCount = 1;
         request.graphs[0].weights = std::vector<Area>(4, {64, 64});
       },
       5005, "Expected 1 <= size <= 3. Actual size: 4"},
      {[&](auto& request) { request.graphs[1].reservedWeights = &notReserved; }, 8003, "non-shared weights"},
      {[](auto& request) { request.dspArch = 73; }, 5005, "Context is invalid"},
      {[](auto& request) { request.dspArch = 79, request.strictValidation = true; }, 5011, "Context is sub-optimal"},
  };
  for (const auto& [spoil, status, line] : faults) {
    ContextRequest request = twoAdders();
    spoil(request);
    log_.clear();
    EXPECT_EQ(request.load(), status) << line;
    EXPECT_TRUE(logged(line));
    // Graph 1 is intact in many of these cases. That it is missing all the same shows that a load
    // does not keep the graphs that came before the bad one.
    EXPECT_EQ(amountAdded(), -6002) << line;
  }
  // The same architecture that strict validation refuses above loads without it, so the mismatch
  // is an error only on demand.
  ContextRequest inexact = twoAdders();
  inexact.dspArch = 79;
  EXPECT_EQ(inexact.load(), 0u);
}

TEST_F(LoadContext, RefusesMetadataOfTheOldestForm) {
  constexpr size_t kLegacyFlag = 40;
  Request request = ContextRequest{.metadata = metadata_}.serialize();
  request[kLegacyFlag] = 1;
  ByteVector profile = loadProfile();
  EXPECT_EQ(run(request, profile), 5004u);
}

TEST_F(LoadContext, GivesEachCoreItsGraphOfABarrelAndFreesThemTogether) {
  // An environment remembers its core, so this one is not the default, and closes with the graphs.
  const ByteVector metadata = metadataOf(1, VREK_PRIORITY_HIGH);
  const ByteVector barrel = write_graph_barrel({addsSeven_, adder(20).serialize().graph});
  // Both loads use context 1 and graph 1 and differ in core and variant. They do not collide as a
  // repeated load would: core 0 takes the barrel's first graph, which adds 7, and core 1 the
  // second, which adds 20.
  for (const uint32_t core : {0, 1}) {
    const ContextRequest request{
        .metadata = metadata, .graphs = {{1, barrel}}, .coreCount = 2, .coreId = core, .variant = core};
    ASSERT_EQ(request.load(), 0u) << log_.text();
  }
  EXPECT_EQ(amountAdded({.variant = 0}), 7);
  EXPECT_EQ(amountAdded({.variant = 1}), 20);

  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_CONTEXT_SET_CONFIG).cells(1, 300, Request::kGraphListMagic).list({1})), 0u);
  EXPECT_EQ(amountAdded({.variant = 1}), 20);
  EXPECT_EQ(freeContext(1, {1}), 0u);
  EXPECT_EQ(amountAdded(), -6002);
}

TEST_F(LoadContext, MeasuresAPatchTextAndWritesItBack) {
  GraphWriter graph = adder(7);
  // The additional operations give the serializer enough to spread over eight segments without
  // changing the sum.
  for (int i = 0; i < 40; ++i) do_nothing(graph);
  const ByteVector segmented = graph.serialize({.segments = 8}).graph;
  ContextRequest request = twoAdders();
  request.versionsMatch = false;
  request.graphs[0] = {.id = 1, .blob = segmented, .concurrent = true, .patch = "measure"};
  request.graphs[1].patch = "no_segments";
  // The request is serialized once and kept, because the load writes the measured text into these
  // very bytes. With request.load() the result would be out of reach.
  const Request sent = request.serialize();
  const size_t slots = asText(sent).find("measure");
  ByteVector profile = loadProfile();
  ASSERT_EQ(run(sent, profile), 0u) << log_.text();
  // The string ends at the first zero byte, so it takes just the first graph's text. The second
  // graph's slot starts 159 bytes further on and has to be unchanged.
  const std::string measured = &asText(sent)[slots];
  EXPECT_THAT(measured, Not(::testing::StartsWith("measure"))) << log_.text();
  EXPECT_STREQ(&asText(sent)[slots + 159], "no_segments");
  EXPECT_EQ(freeContext(1, {1, 2}), 0u);

  // The measured text is handed back with and without matching versions, and both times the graph
  // has to load concurrently. The log is cleared first so that lines of an earlier load do not
  // count.
  for (const bool versionsMatch : {false, true}) {
    log_.clear();
    request.versionsMatch = versionsMatch;
    request.graphs[0].patch = measured;
    ASSERT_EQ(request.load(), 0u);
    EXPECT_TRUE(logged("Attempting concurrent deserialization for graph 'graph1'"));
    EXPECT_FALSE(logged("Using sequential deserialization for graph 'graph1'"));
    EXPECT_EQ(amountAdded(), 7);
    EXPECT_EQ(freeContext(1, {1, 2}), 0u);
  }
}

// A binary of a graph, "weighted", that adds 2 and gives its weights, and a program, "program", that adds 111.
ByteVector graphAndProgram() {
  // The tensors hold only a pointer to these four dimensions, which therefore have to outlive them
  // until the binary is written.
  static uint32_t dims[] = {1, 1, 1, 4};
  const auto tensor = [&](uint32_t id, const char* name) {
    return Vrek_Tensor_t{.version = VREK_TENSOR_VERSION_1,
                         .id = id,
                         .name = name,
                         .dataType = VREK_DATATYPE_UFIXED_POINT_8,
                         .rank = 4,
                         .dimensions = dims};
  };
  const SerializedGraph graph = weighted(2, Constants::kNamed);
  ContextContents contents{.graphs = {graph.graph, three_adders().serialize().blob}, .sharedWeights = {graph.weights}};
  contents.metadata.graphs = {
      {.name = "weighted", .id = 1, .inputs = {tensor(1, "in")}, .outputs = {tensor(2, "sum"), tensor(3, "weights")}},
      {.name = "program", .id = 2, .inputs = {tensor(4, "in")}, .outputs = {tensor(5, "sum")}}};
  return makeContextBinary(contents);
}

void expectProgramAdds111(const Context& context) {
  // Two batches of four bytes make eight, and each input byte of 5 becomes 5 + 111 = 116.
  const Execution execution = context.prepare("program", 2);
  std::ranges::fill(execution.input<uint8_t>(), 5);
  EXPECT_EQ(execution.execute(), 0u);
  EXPECT_EQ(copyOf(execution.output<uint8_t>()), ByteVector(8, 116));
}

TEST_F(LoadContext, FromABinaryTakesAFewLines) {
  const Context context(graphAndProgram());
  expectWeighted(context.plan(), 2);
  expectProgramAdds111(context);
}

// The transport's graphs, programs and auxiliary graphs are its own: a client of the C functions in the same process
// neither deletes them, of one or of all, nor loads or writes over them under their ids.
TEST_F(LoadContext, KeepsItsGraphsFromTheDoorsOfAClientInTheSameProcess) {
  const Context context(graphAndProgram());
  const uint64_t aux = loadAux(addsSeven_);
  // The runtime numbers graphs itself, so the host's ids 1 and 2 are no use to a client. The
  // number is read from the log: first the line with the graph's name, whose comma rules out
  // longer names, then the next id behind it.
  const auto runtimeId = [this](const std::string& name) {
    const std::string text = log_.text();
    const size_t at = text.find("graph name: " + name + ",");
    uint32_t id = 0;
    EXPECT_EQ(std::sscanf(&text[text.find(" in graph info, velkor graph id ", at)],
                          " in graph info, velkor graph id %u in runtime", &id),
              1);
    return id;
  };
  const uint32_t graphId = runtimeId("weighted");
  const uint32_t programId = runtimeId("program");

  const Environment client;
  // Deleting with no graph named succeeds for the client's environment but spares the transport's
  // graphs, as the lookup by id right after it shows.
  EXPECT_EQ(velkor_nn_delete(client.handle(), nullptr), 0);
  VelkorNNGraph* found = nullptr;
  // The lookup does give the client a pointer to the graph, so it is the delete calls themselves
  // that have to refuse.
  ASSERT_EQ(velkor_nn_get_graph_from_id(client.handle(), &found, graphId), 0);
  EXPECT_EQ(velkor_nn_delete(client.handle(), found), -1);
  EXPECT_EQ(gpe_delete(client.handle(), found), -1);
  VelkorNNGraph* replacing = nullptr;
  EXPECT_EQ(velkor_nn_init(client.handle(), &replacing, graphId, nullptr, 0), -1);

  VelkorNNGraph* program = nullptr;
  EXPECT_EQ(gpe_init(client.handle(), &program, programId, nullptr, 0, 0, 1), -1) << "a write of the program";
  const SerializedProgram other = chain_of({adder(3), adder(4)}).serialize();
  // As large as the other program needs, so that the refusal below is due to the id and not to a
  // short buffer.
  std::vector<std::byte> intermediate(other.buffer_size);
  EXPECT_EQ(gpe_deserialize_graph(client.handle(), &program, programId, other.blob.data(), other.blob.size(), nullptr,
                                  0, nullptr, 0, intermediate.data()),
            -1);

  // The old sums after all attempts prove that nothing was deleted or replaced. The auxiliary
  // graph has not been run before this point, since its first successful run uses it up.
  expectWeighted(context.plan(), 2);
  expectProgramAdds111(context);
  const MappedBuffer input(ByteVector{1, 2, 3, 4});
  const MappedBuffer output(4);
  EXPECT_EQ(run(runAux(aux, input.area(), output.area())), 0u) << log_.text();
  EXPECT_THAT(copyOf(output.bytes()), ElementsAre(8, 9, 10, 11));
}

}  // namespace
}  // namespace vrek::testing::host
