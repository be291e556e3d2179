// Creation from a binary: what loads, what is refused and what each refusal leaves.
#include <thread>

#include "backend/contexts/size_estimate.h"
#include "context_fixture.h"
#include "testing/byte_fixture.h"
#include "testing/writer/barrel_writer.h"
#include "testing/writer/program_writer.h"

namespace vrek::daxel {
namespace {

using blob::MemoryField;
using testing::makeModelContainer;

class FromBinary : public ContextTest {
 protected:
  // Lists the types in the order in which the profile hands out its events.
  std::vector<VrekProfile_EventType_t> eventTypes(Vrek_ProfileHandle_t profile) const {
    const VrekProfile_EventId_t* events = nullptr;
    uint32_t count = 0;
    api_.profileGetEvents(profile, &events, &count);
    std::vector<VrekProfile_EventType_t> types;
    for (const VrekProfile_EventId_t event : std::span(events, count)) {
      VrekProfile_EventData_t data{};
      api_.profileGetEventData(event, &data);
      types.push_back(data.type);
    }
    return types;
  }

  // Also the word that `withPool` looks for in the serialized graph, so it has to be a value that
  // can be found there.
  static constexpr uint32_t kSmallPool = 0x7A100;

  // The graph that adds `amount`, with a main pool of `size` bytes. The pool is written small and made larger
  // afterwards, past what the writer would plan.
  static testing::SerializedGraph withPool(uint8_t amount, uint32_t size) {
    testing::GraphWriter graph = addingGraph(amount);
    graph.add_pool(testing::PoolClass::kMain, 0, kSmallPool);
    testing::SerializedGraph bytes = graph.serialize();
    // For the small size there is nothing to replace, and the search is skipped. For any other
    // size a word that is not found fails the test, so that no case runs with the wrong pool
    // unnoticed.
    EXPECT_TRUE(size == kSmallPool || testing::replaceWord(bytes.graph, kSmallPool, size));
    return bytes;
  }

  static ContextContents sharingWeights(size_t graphCount) {
    ContextContents contents;
    for (size_t index = 0; index < graphCount; ++index) {
      contents.addGraph("g" + std::to_string(index),
                        addingGraph(1).serialize({.constants = testing::Constants::kNamed}));
    }
    // However many graphs there are, the contents end up with exactly one buffer of shared
    // weights.
    contents.sharedWeights.resize(1);
    return contents;
  }
};

TEST_F(FromBinary, TwoGraphsLoadBareOrFromAContainerAndOutliveTheBuffer) {
  const Binary bare = makeContextBinary(twoGraphs());
  ContextContents foreign;
  // Makes the first record of the container one for another SoC, so the load has to pass over it
  // and take "daxel.cache1". If it chose the wrong one, "plus5" would not be found.
  foreign.socModel = 3;
  foreign.addGraph("other", addingGraph(9).serialize());
  const Binary container = makeModelContainer({{"daxel.cache0", makeContextBinary(foreign)}, {"daxel.cache1", bare}});

  for (const Binary& binary : {bare, container}) {
    ASSERT_EQ(load(binary), 0) << log_.text();
    // The client's buffer is overwritten and then released while the context lives. Both graphs
    // must still compute the right codes, so nothing they need may be read from it after the load.
    std::ranges::fill(binary_, 0xEE);
    binary_ = Binary();
    EXPECT_EQ(run(5), 0);
    EXPECT_EQ(run(1), 0);
    EXPECT_EQ(free(), 0);
    // Passing over the foreign record is normal and must not even cause a warning.
    EXPECT_FALSE(log_.contains("<E>") || log_.contains("<W>")) << log_.text();
  }
}

// A graph whose pool is larger than a graph may have, 3 GiB, fails the load of its context.
TEST_F(FromBinary, AGraphWithAPoolLargerThanAGraphMayHaveIsRefused) {
  ContextContents contents;
  contents.addGraph("huge", withPool(1, 0xC0000000));
  EXPECT_NE(load(makeContextBinary(contents)), 0);
  EXPECT_TRUE(log_.contains("that a graph can have (memory_alloc_limit)")) << log_.text();
}

// The graphs of a context share the bound that a graph has on its own pools, 2048 MB unless the backend sets another.
// A pool of 1,920 MiB is within it, and two of them are beyond it; a pool of all but half a megabyte leaves a later
// graph nothing.
TEST_F(FromBinary, TheGraphsOfAContextShareOneBoundOnTheirPools) {
  // Two of these come to 3,840 MiB against a bound of 2,048.
  constexpr uint32_t kLarge = 1920u << 20;
  // Leaves 524,288 bytes of the bound. The small pool takes 499,968 and would fit by bare
  // arithmetic, yet the second graph is refused: a remainder below one megabyte counts as none.
  constexpr uint32_t kAllButHalf = (2048u << 20) - (512u << 10);
  const struct {
    uint32_t first, second;  // pool sizes; 0 leaves the graph out
    const char* refusal;     // null where the context loads
  } cases[] = {
      {kLarge, 0, nullptr},
      {0, kLarge, nullptr},
      {kLarge, kSmallPool, nullptr},
      {kAllButHalf, 0, nullptr},
      {kLarge, kLarge, "that a graph can have (memory_alloc_limit)"},
      {kAllButHalf, kSmallPool, "MB that the pools of context"},
  };
  for (const auto& [first, second, refusal] : cases) {
    SCOPED_TRACE(std::to_string(first) + " " + std::to_string(second));
    ContextContents contents;
    if (first) contents.addGraph("plus1", withPool(1, first));
    if (second) contents.addGraph("plus5", withPool(5, second));
    log_.clear();
    if (refusal) {
      EXPECT_EQ(load(contents), 5005);
      EXPECT_TRUE(log_.contains(refusal)) << log_.text();
      // The failed load left `context_` null, and freeing a null handle is answered with 5002.
      EXPECT_EQ(free(), 5002);
      continue;
    }
    ASSERT_EQ(load(contents), 0) << log_.text();
    EXPECT_EQ(first ? run(1) : 0, 0);
    EXPECT_EQ(second ? run(5) : 0, 0);
    EXPECT_EQ(free(), 0);
  }

  // A backend that sets the bound higher lets both large pools in.
  open_.beforeLoad = [](DaxelContext& context) {
    for (const GraphLoadRecord& record : context.graphRecords.copy()) {
      record.graph->settings.set(GraphDaxelSettings::kMemoryAllocLimit, 4000);
    }
    return VREK_SUCCESS;
  };
  ContextContents contents;
  contents.addGraph("plus1", withPool(1, kLarge));
  contents.addGraph("plus5", withPool(5, kLarge));
  ASSERT_EQ(load(contents), 0) << log_.text();
  EXPECT_EQ(run(5), 0);
  EXPECT_EQ(free(), 0);
}

TEST_F(FromBinary, BadArgumentsAndAmbiguousContainersAreRefused) {
  const Binary binary = makeContextBinary(twoGraphs());
  // Each call is wrong in more than one way or in a single one, which pins the order of the
  // checks: a missing variable for the handle is reported before the unknown backend, and the
  // unknown backend before the missing binary.
  EXPECT_EQ(api_.contextCreateFromBinary(toHandle(99), nullptr, nullptr, binary.data(), 1, nullptr, nullptr), 5000);
  EXPECT_EQ(api_.contextCreateFromBinary(toHandle(99), nullptr, nullptr, nullptr, 0, &context_, nullptr), 5002);
  EXPECT_EQ(api_.contextCreateFromBinary(backend_, nullptr, nullptr, nullptr, 1, &context_, nullptr), 5000);
  EXPECT_EQ(api_.contextCreateFromBinary(backend_, nullptr, nullptr, binary.data(), 0, &context_, nullptr), 5000);
  // Two records that both fit are refused rather than decided by position, with the same status as
  // a container that has no fitting record at all.
  EXPECT_EQ(load(makeModelContainer({{"daxel.cache0", binary}, {"daxel.cache1", binary}})), 5005);
  EXPECT_EQ(load(makeModelContainer({{"notes", binary}})), 5005);
  EXPECT_EQ(load(binary, {}, toHandle(99)), 5009);
}

// The variable that receives the handle may still hold a live context of the client's: a failed creation clears it
// all the same, on every road, so that the client never frees its live context for what the failure left.
TEST_F(FromBinary, AFailedCreationClearsAVariableThatHeldALiveContext) {
  const Binary intact = makeContextBinary(twoGraphs());
  const auto prefix = [&](size_t size) { return Binary(intact.begin(), intact.begin() + size); };
  Binary longer = intact;
  // Sixteen zero bytes after an otherwise intact binary: a size that does not match the contents
  // is refused in this direction too.
  longer.resize(intact.size() + 16);
  const Binary binaries[] = {
      {}, prefix(8), prefix(39), prefix(40), prefix(100), prefix(intact.size() - 1), prefix(intact.size() / 2), longer};

  ASSERT_EQ(load(intact), 0);
  // No further `load` may follow in this test, because it would clear `context_`, which the run at
  // the end depends on.
  const Vrek_ContextHandle_t live = context_;
  const auto dummy = [](Vrek_ContextBinaryDataRequest_t, Vrek_ContextBinaryDmaDataResponse_t*, void*) {
    return Vrek_ErrorHandle_t{VREK_SUCCESS};
  };
  const auto release = [](Vrek_ContextBinaryDmaDataMem_t, void*) { return Vrek_ErrorHandle_t{VREK_SUCCESS}; };
  const Vrek_ContextBinaryCallback_t callbacks = {2, 1, dummy, release, nullptr};
  // Without these two capabilities the roads would be refused for the platform's sake, and the
  // binaries would not be what fails.
  router_->capabilities[Capability::CreateFromBinaryWithSignal] = true;
  router_->capabilities[Capability::CreateFromBinaryWithCallback] = true;
  using Road = std::function<Status(Vrek_BackendHandle_t, const Binary&, Vrek_ContextHandle_t*)>;
  const std::pair<const char*, Road> roads[] = {
      {"plain",
       [&](Vrek_BackendHandle_t backend, const Binary& binary, Vrek_ContextHandle_t* handle) {
         return api_.contextCreateFromBinary(backend, nullptr, nullptr, binary.data(), binary.size(), handle, nullptr);
       }},
      {"with a signal",
       [&](Vrek_BackendHandle_t backend, const Binary& binary, Vrek_ContextHandle_t* handle) {
         return api_.contextCreateFromBinaryWithSignal(backend, nullptr, nullptr, binary.data(), binary.size(), handle,
                                                       nullptr, nullptr);
       }},
      {"with callbacks",
       [&](Vrek_BackendHandle_t backend, const Binary& binary, Vrek_ContextHandle_t* handle) {
         return api_.contextCreateFromBinaryWithCallback(backend, nullptr, nullptr, &callbacks, binary.data(),
                                                         binary.size(), handle, nullptr, nullptr);
       }},
  };
  for (const auto& [name, create] : roads) {
    SCOPED_TRACE(name);
    for (const Binary& binary : binaries) {
      // Set to the live handle anew for each binary; otherwise the null of the previous round
      // would satisfy the check.
      Vrek_ContextHandle_t handle = live;
      EXPECT_NE(create(backend_, binary, &handle), 0) << binary.size();
      EXPECT_EQ(handle, nullptr) << binary.size();
    }
    Vrek_ContextHandle_t handle = live;
    EXPECT_EQ(create(toHandle(99), intact, &handle), 5002);
    EXPECT_EQ(handle, nullptr);
  }
  Vrek_ContextHandle_t handle = live;
  EXPECT_EQ(api_.contextCreate(toHandle(99), nullptr, nullptr, &handle), 5002);
  EXPECT_EQ(handle, nullptr);

  // The variable was cleared, but the context it named was not touched: it still runs and can be
  // freed once.
  EXPECT_EQ(run(5), 0);
  EXPECT_EQ(free(), 0);
  expectNothingLeft();
}

TEST_F(FromBinary, AFaultyBinaryLeavesNothingOrAnEmptyContext) {
  using Contents = ContextContents&;
  // Each case spoils one thing in a sound pair of graphs. Where `leavesContext` is set, the call
  // fails but the client still receives a context without graphs and has to free it. An empty
  // `logged` matches every log, so that case checks the status alone.
  const struct {
    const char* logged;
    std::function<void(Contents)> spoil;
    Status status;
    bool leavesContext;
  } cases[] = {
      {"newer context binary",
       [](Contents c) {
         // One minor version above the 51 that the library reports for itself.
         c.backendApiVersion = {5, 52, 0};
       },
       5000, false},
      {"feature arch", [](Contents c) { c.metadata.graphs[1].requestedFeatures[Feature::Arch] = 999; }, 5005, false},
      {"read out graph 1", [](Contents c) { c.graphs[1].clear(); }, 5005, false},
      {"spill-fill buffer size", [](Contents c) { c.graphs[1][0] ^= 1; }, 5007, false},
      {"Failed to create graph 2", [](Contents c) { c.graphs[1].resize(c.graphs[1].size() / 4); }, 5005, false},
      {"far mappable", [](Contents c) { c.sharedWeights = {Binary(256)}; }, 5000, false},
      {"Shared weights buffer", [](Contents c) { c = sharingWeights(2); }, 1000, false},
      {"Priority VREK_PRIORITY_LOW", [](Contents c) { c.metadata.priority = 0; }, 1000, true},
      {"the graph priority", [](Contents c) { c.metadata.graphs[1].priority = 0; }, 1000, true},
      {"", [](Contents c) { c.metadata.graphs[0].adapterSize = 1; }, 5005, true},
  };
  // Lets the two cases about priorities fail; the other cases use the default priority and are not
  // affected.
  router_->capabilities[Capability::NonDefaultPriority] = false;
  for (const auto& [logged, spoil, status, leavesContext] : cases) {
    SCOPED_TRACE(logged);
    ContextContents contents = twoGraphs();
    spoil(contents);
    log_.clear();
    EXPECT_EQ(load(contents), status);
    EXPECT_THAT(log_.text(), ::testing::HasSubstr(logged));
    // Holds in both groups: even where the context stays, none of its graphs does.
    EXPECT_EQ(bundle_->graphs.size(), 0);
    EXPECT_EQ(free(), leavesContext ? 0 : 5002);
    expectNothingLeft();
  }
}

TEST_F(FromBinary, ATruncatedBinaryFailsAndADamagedOneDoesNoHarm) {
  const Binary intact = makeContextBinary(twoGraphs());
  // Steps of 37 bytes spread the cuts over the whole binary without trying each size. The result
  // of `free` is ignored, as some failures leave an empty context and others a null handle.
  for (size_t size = 0; size < intact.size(); size += 37) {
    EXPECT_NE(load(Binary(intact.begin(), intact.begin() + size)), 0) << size;
    free();
  }
  // Damage may hit bytes that do not matter, so neither outcome of the load is wrong. The test
  // fails if something crashes or if the fixture finds anything left at the end.
  testing::forEachMutation(intact, 500, [&](Binary damaged) {
    load(std::move(damaged));
    free();
  });
}

TEST_F(FromBinary, AFullDomainOrAClosedEnvironmentFailsTheLoad) {
  ContextContents contents = twoGraphs();
  // This priority needs an environment besides the default, and `failsToOpen` denies it.
  contents.metadata.graphs[1].priority = VREK_PRIORITY_HIGH;
  router_->failsToOpen = true;
  EXPECT_EQ(load(contents), 5005);
  open_.beforeLoad = [](DaxelContext&) { return VREK_COMMON_ERROR_MEM_ALLOC; };
  // Opening still fails here, but these graphs have the default priority and need no new
  // environment, so the load gets as far as `beforeLoad`. Neither failure is followed by a free:
  // the fixture's final check shows that no context was left.
  EXPECT_EQ(load(twoGraphs()), 1002);
  EXPECT_TRUE(log_.contains("No process domain has room"));
}

TEST_F(FromBinary, TheStoredSettingsReachTheGraph) {
  ContextContents contents = twoGraphs();
  blob::GraphMetadata& stored = contents.metadata.graphs[1];
  stored.sorvikThreads = 2;
  stored.dynamicOutputs = true;
  // A window that holds the graph where the offset puts it.
  stored.vtcmOffset = 2048;
  stored.vtcmTotalSize = 1 << 20;
  stored.nodeNames = {{17, "conv"}};
  // The feature value comes back as the graph's `kMinArch` setting, not just as a feature.
  stored.configuredFeatures[Feature::Arch] = 73;
  // Only "plus5" is to be loaded. The other graph still gets its record and its default settings,
  // such as 4 threads, but no request to load.
  presetContexts([](DaxelContext& context) { context.enabledGraphs.exchange({"plus5"}); });
  ASSERT_EQ(load(contents), 0);

  EXPECT_EQ(graph(0).settings.get(GraphDaxelSettings::kSorvikThreads), 4);
  EXPECT_FALSE(graph(0).isLoadRequested());
  EXPECT_TRUE(graph(1).isLoadRequested());
  EXPECT_EQ(graph(1).settings.get(GraphDaxelSettings::kSorvikThreads), 2);
  EXPECT_EQ(graph(1).settings.get(GraphDaxelSettings::kVtcmOffset), 2048);
  EXPECT_EQ(graph(1).settings.get(GraphDaxelSettings::kMinArch), 73);
  EXPECT_TRUE(graph(1).settings.get(GraphDaxelSettings::kDynamicOutput));
  EXPECT_EQ(graph(1).nodeNames, stored.nodeNames);
  free();

  // Three names against a binary with two graphs, and none of them is a graph's name.
  presetContexts([](DaxelContext& context) { context.enabledGraphs.exchange({"a", "b", "c"}); });
  EXPECT_EQ(load(contents), 5005);
  free();
}

TEST_F(FromBinary, AProfileGetsTheTimesOfTheLoadAndOfTheFree) {
  Vrek_ProfileHandle_t profile = nullptr;
  ASSERT_EQ(api_.profileCreate(backend_, VREK_PROFILE_LEVEL_BASIC, &profile), 0);
  // Context profiling fails to start and to end on this platform. Both failures are merely logged:
  // the load and the free succeed and their times still reach the profile.
  presetContexts([](DaxelContext& context) { context.settings.set(ContextDaxelSettings::kContextProfiling, true); });
  ASSERT_EQ(load(twoGraphs(), {}, profile), 0);
  EXPECT_THAT(eventTypes(profile), ::testing::ElementsAre(1004, 1004, 100));
  EXPECT_EQ(api_.contextFree(context_, profile), 0);
  // The events of the free take the place of those of the load; the profile does not collect both.
  EXPECT_THAT(eventTypes(profile), ::testing::ElementsAre(4003, 4003, 500));
  EXPECT_TRUE(log_.contains("Failed to start context profiling") && log_.contains("Failed to end context profiling"));
}

TEST_F(FromBinary, TheReservationFollowsFromTheGraphsHeaders) {
  // The impure memory alone is 5,242,880,000 bytes, more than 32 bits can hold, so a sum in a
  // narrower type would show up as a wrong reservation.
  const testing::Encoding encoding = needing({{MemoryField::NonSharedWeights, 256},
                                              {MemoryField::GraphIo, kMiB},
                                              {MemoryField::Crate, 1024},
                                              {MemoryField::ImpureMemory, 5000 * kMiB},
                                              {MemoryField::PickleData, 512},
                                              {MemoryField::SpillFill, 4096}});
  const testing::SerializedGraph serialized = addingGraph(1).serialize(encoding);
  ContextContents contents;
  contents.addGraph("first", serialized);
  contents.addGraph("second", serialized);
  ASSERT_EQ(load(contents), 0);
  const uint64_t opData = graph(0).memorySize(GraphMemory::OpData);
  // The 256 bytes of weights count as 2 MiB and the graph's inputs and outputs as their 1 MiB; the
  // rest goes in byte for byte. The spill-fill size is not part of the sum.
  const uint64_t each = 2 * kMiB + kMiB + 1024 + 5000 * kMiB + 512 + opData;
  EXPECT_THAT(opData, ::testing::AllOf(::testing::Gt(0), ::testing::Le(serialized.graph.size())));
  // The run list is what crate, impure memory and pickle data take together, less the spill-fill
  // buffer: 5,242,880,000 + 1,536 - 4,096 = 5,242,877,440 bytes.
  EXPECT_EQ(graph(0).memorySize(GraphMemory::RunList), 1024 + 5000 * kMiB + 512 - 4096);
  EXPECT_EQ(bundle_->pdManager.getReservedSize(), 2 * each);

  // Estimates on a fresh graph each time, so that no result carries over from the one before.
  const auto estimate = [&](Bytes bytes, uint32_t cores = 1) {
    DaxelGraph scratch;
    scratch.settings.set(GraphDaxelSettings::kNumCores, cores);
    EXPECT_EQ(estimateGraphPdSize(scratch, context(), bytes), 0);
    return scratch.pdEstimate;
  };
  EXPECT_EQ(estimate(testing::write_graph_barrel({serialized.graph})), each);
  // For a graph on two cores the estimate succeeds but answers 0. A barrel around a single graph,
  // in contrast, counts like the bare graph.
  EXPECT_EQ(estimate(testing::write_graph_barrel({serialized.graph, serialized.graph}), 2), 0);
  context().settings.set(ContextDaxelSettings::kHasReusedIoLimit, true);
  // With the reuse of inputs and outputs their 1 MiB drops out of the sum.
  EXPECT_EQ(estimate(serialized.graph), each - kMiB);
  free();
}

TEST_F(FromBinary, AProgramNeedsAPlatformThatHasThem) {
  const testing::SerializedGraph node = addingGraph(1).serialize({.constants = testing::Constants::kAppended});
  testing::ProgramWriter program;
  // The buffer between the nodes: the first node writes its output there and the second reads it
  // as input. Both nodes are the same graph, so the program adds 1 twice.
  const uint32_t between = program.intermediate(node.outputs[0]);
  program.node(node, {program.input(node.inputs[0])}, {between});
  program.node(node, {between}, {program.output(node.outputs[0])});
  ContextContents contents;
  contents.addGraph("plus2", node);
  // The entry is first added as a plain graph, which supplies its metadata, and then its bytes are
  // exchanged for the program's.
  contents.graphs[0] = program.serialize().blob;
  EXPECT_EQ(load(contents), 1000);
  // The refused program leaves an empty context behind, so this free has to succeed.
  EXPECT_EQ(free(), 0);

  router_->capabilities[Capability::Gpe] = true;
  GpeRecords records;
  // Copies the records and then stops the load on purpose: what was prepared for the program can
  // be checked without running it.
  open_.beforeLoad = [&](DaxelContext& context) {
    records = context.gpe.copy();
    return VREK_COMMON_ERROR_GENERAL;
  };
  EXPECT_EQ(load(contents), 1100);
  EXPECT_EQ(records.intermediateBufferSize, program.buffer_size);
  ASSERT_EQ(records.blobs.size(), 1);
  ASSERT_EQ(records.blobs.begin()->second.size(), 2);
  const GpeBlobRecord& second = records.blobs.begin()->second[1];
  EXPECT_TRUE(std::ranges::equal(std::span(second.blob, node.graph.size()), node.graph));
  // The constants are appended to the node, so its weights must reach exactly to its end.
  EXPECT_EQ(second.weightOffset + second.weightSize, node.graph.size());
}

TEST_F(FromBinary, ExternalSharedWeightsAreFoundInTheContainerByName) {
  ContextContents contents = sharingWeights(2);
  // Takes the weights out of the contents: the context binary then carries none and the flag below
  // says to look for them outside.
  const Binary weights = std::exchange(contents.sharedWeights, {})[0];
  contents.metadata.externalSharedWeights = true;
  const std::string name = "<weights" + std::string(36, '_') + ">";
  const testing::ContainerRecord cache = {"daxel.cache", makeContextBinary(contents)};

  // The binary alone is refused, since the record with its weights is missing.
  EXPECT_EQ(load(makeModelContainer({cache})), 5000);
  free();
  // Initialization is deferred because a plain load of graphs that share weights is refused on
  // this platform. The deferred load succeeds and leaves the preload buffers to be inspected.
  ASSERT_EQ(load(makeModelContainer({cache, {name, weights}}), {kDeferred}), 0);
  const std::vector<LoraPreloadBuffer> buffers = context().lora.lock()->preloadBuffers;
  ASSERT_EQ(buffers.size(), 1);
  EXPECT_TRUE(buffers[0].external);
  // `offset` holds the address of the weights here, so the bytes can be compared directly.
  EXPECT_TRUE(
      std::ranges::equal(std::span(reinterpret_cast<const uint8_t*>(buffers[0].offset), buffers[0].size), weights));
  free();
}

TEST_F(FromBinary, GraphsOfOneOriginGetABufferEachUnlessTheyAreGrouped) {
  ContextContents contents = sharingWeights(4);
  // Gives all four graphs the same origin, which is what makes them candidates for copies of one
  // buffer.
  for (blob::GraphMetadata& graph : contents.metadata.graphs) graph.originBlobIndex = 0;
  presetContexts([](DaxelContext& context) {
    const char* names[] = {"g1", "g2"};
    const VrekDaxelContext_LoraPreloadGroup_t group = {names, 2};
    context.lora.lock()->setLoraPreloadBufferGroups({&group, 1});
    context.settings.set(ContextDaxelSettings::kLoraPreload, true);
  });
  std::vector<int32_t> bufferOfGraph;
  std::vector<bool> isCopy;
  // Notes how the buffers were handed out, then fails the load; its status is of no interest here.
  open_.onSharedWeights = [&](DaxelContext& context) {
    for (const GraphLoadRecord& record : context.graphRecords.copy())
      bufferOfGraph.push_back(record.preloadBufferIndex);
    for (const LoraPreloadBuffer& buffer : context.lora.copy().preloadBuffers) isCopy.push_back(buffer.copyForLora);
    return VREK_COMMON_ERROR_NOT_SUPPORTED;
  };
  load(contents);
  // "g0" takes the original buffer, 0. "g1" and "g2" form a group and share copy 1, and "g3", in
  // no group, gets copy 2. Without the group there would be one buffer for each graph.
  EXPECT_THAT(bufferOfGraph, ::testing::ElementsAre(0, 1, 1, 2));
  EXPECT_THAT(isCopy, ::testing::ElementsAre(false, true, true));
}

// ---- The roads that this platform closes ----

TEST_F(FromBinary, ASignalEndsACreation) {
  binary_ = makeContextBinary(twoGraphs());
  const auto createWith = [&](Vrek_SignalHandle_t signal) {
    return api_.contextCreateFromBinaryWithSignal(backend_, nullptr, nullptr, binary_.data(), binary_.size(), &context_,
                                                  nullptr, signal);
  };
  const Vrek_SignalHandle_t triggered = createSignal({VREK_SIGNAL_CONFIG_OPTION_ABORT});
  const Vrek_SignalHandle_t timed = createSignal({.option = VREK_SIGNAL_CONFIG_OPTION_TIMEOUT, .timeoutUs = 1000});
  EXPECT_EQ(createWith(triggered), 1000);
  router_->capabilities[Capability::CreateFromBinaryWithSignal] = true;
  // The signal has not been triggered yet, so a creation that it watches completes as usual.
  ASSERT_EQ(createWith(triggered), 0);
  free();
  EXPECT_EQ(createWith(toHandle(99)), 9000);
  free();

  // Holds the load until the timeout of 1,000 microseconds has marked the context for abort. A
  // timeout and a trigger are told apart by their statuses, 5013 and 5012.
  open_.beforeLoad = awaitAbort;
  EXPECT_EQ(createWith(timed), 5013);
  std::jthread trigger;
  open_.beforeLoad = [&](DaxelContext& context) {
    // Triggered from inside the load, so that a creation is certain to be under way. A thread
    // started earlier could trigger before there was anything to abort.
    trigger = std::jthread([&] { EXPECT_EQ(api_.signalTrigger(triggered), 0); });
    return awaitAbort(context);
  };
  EXPECT_EQ(createWith(triggered), 5012);
  EXPECT_EQ(context_, nullptr);
  // The thread may still be inside `signalTrigger` when the creation returns, so it has to end
  // before the signal is freed.
  trigger.join();
  EXPECT_EQ(api_.signalFree(triggered), 0);
  EXPECT_EQ(api_.signalFree(timed), 0);
}

TEST_F(FromBinary, CallbacksAreCheckedAndKept) {
  binary_ = makeContextBinary(twoGraphs());
  const auto createWith = [&](const Vrek_ContextBinaryCallback_t& callbacks, const Configs& configs = {}) {
    return api_.contextCreateFromBinaryWithCallback(backend_, nullptr, listOf(configs).data(), &callbacks,
                                                    binary_.data(), binary_.size(), &context_, nullptr, nullptr);
  };
  const auto provide = [](Vrek_ContextBinaryDataRequest_t, Vrek_ContextBinaryDmaDataResponse_t*, void*) {
    return VREK_SUCCESS;
  };
  const auto release = [](Vrek_ContextBinaryDmaDataMem_t, void*) { return VREK_SUCCESS; };
  const Vrek_ContextBinaryCallback_t sound = {2, 1, provide, release, this};
  EXPECT_EQ(createWith(sound), 1000);
  // A platform without this road answers with a status alone and logs no error, since a client may
  // just be trying what is available.
  EXPECT_FALSE(log_.contains("<E>"));

  router_->capabilities[Capability::CreateFromBinaryWithCallback] = true;
  // These three each change one part of the sound callbacks: the first number, the second number,
  // or the release function, which may not be null.
  EXPECT_EQ(createWith({1, 1, provide, release}), 5000);
  EXPECT_EQ(createWith({2, 2, provide, release}), 5000);
  EXPECT_EQ(createWith({2, 1, provide, nullptr}), 5000);
  // Callbacks and a deferred initialization are each accepted alone but not together.
  EXPECT_EQ(createWith(sound, {kDeferred}), 1000);
  expectNothingLeft();
  ASSERT_EQ(createWith(sound), 0);
  // The context keeps the callbacks with the client's pointer unchanged.
  EXPECT_EQ(context().callbackInfo.lock()->callbacks->userData, this);
  free();

  // Two cores are already more than either road takes, on a platform that has them.
  for (auto& [coreType, features] : bundle_->supportedFeatures) features[Feature::NumCores] = 2;
  ContextContents multicore = twoGraphs();
  // The second graph alone asks for two cores: one such graph is enough to refuse the whole
  // context, and the log names it by its index, 1.
  multicore.metadata.graphs[1].requestedFeatures[Feature::NumCores] = 2;
  binary_ = makeContextBinary(multicore);
  EXPECT_EQ(createWith(sound), 1000);
  EXPECT_TRUE(log_.contains("CFBWithCallback is not supported with multicore graphs. graphId:1, cores:2"));
  EXPECT_EQ(load(multicore, {kDeferred}), 1000);
  EXPECT_TRUE(log_.contains("Deferred graph init is not supported with multicore graphs. graphId:1, cores:2"));
  expectNothingLeft();
}

TEST_F(FromBinary, ValidationLoadsTheBinaryAndKeepsNothing) {
  const auto validate = [&](const ContextContents& contents) {
    const Binary binary = makeContextBinary(contents);
    // The call returns no handle, so the client could not free anything left over; the fixture's
    // final check covers that.
    return api_.contextValidateBinary(backend_, nullptr, nullptr, binary.data(), binary.size());
  };
  ContextContents contents = twoGraphs();
  EXPECT_EQ(validate(contents), 1000);
  router_->capabilities[Capability::ValidateBinary] = true;
  EXPECT_EQ(validate(contents), 0);
  // The same fault leaves an empty context behind in an ordinary load. Validation gives the same
  // status and must leave nothing.
  contents.metadata.graphs[0].adapterSize = 1;
  EXPECT_EQ(validate(contents), 5005);
}

}  // namespace
}  // namespace vrek::daxel
