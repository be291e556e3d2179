// Where a load finds memory for its pools, and what it puts there.

#include <malloc.h>

#include "graph/graph.h"
#include "graph/memory/buffer_plan.h"
#include "tests/graph/load/sample_graph.h"

namespace vrek::testing {
namespace {

constexpr size_t kDescriptorBytes = 256;
// In the descriptor that the graph writer writes.
constexpr size_t kExtentWord = 4;
constexpr size_t kPoolWord = 8;

const fa::RuntimeAllocator& allocator_of(const LoadedGraph& loaded) {
  return kivra::Graph::from_handle(loaded.handle())->allocator();
}

const void* base_of(const LoadedGraph& loaded, PoolId pool) {
  return allocator_of(loaded).pools()[static_cast<size_t>(pool) - 1].base;
}

// A graph whose weights the test passes by itself.
struct SplitGraph : SampleGraph {
  explicit SplitGraph(Constants constants = Constants::kSeparate) : bytes(writer.serialize({.constants = constants})) {
    weights = words_of(std::exchange(bytes.weights, {}));
    bytes.constants = Constants::kInline;
  }

  std::span<const uint8_t> weight_bytes() const {
    return {reinterpret_cast<const uint8_t*>(weights.data()), 4 * weights.size()};
  }
  velkor_nn_tagged_arg_t as(velkor_nn_arg_tag_t tag) const { return buffer_arg(tag, weight_bytes()); }

  SerializedGraph bytes;
  Words weights;
};

TEST(Weights, AreUsedInPlaceWhereTheCallerAllowsIt) {
  struct Case {
    Constants constants;
    velkor_nn_arg_tag_t tag;
    const char* force_copy;
    bool in_place;
  };
  const Case cases[] = {
      {Constants::kSeparate, VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, "0", true},
      {Constants::kSeparate, VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, "1", false},
      {Constants::kSeparate, VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS, "0", false},
      {Constants::kNamed, VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_SHARED, "0", true},
      {Constants::kNamed, VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_REPLACEABLE, "1", false},
  };
  for (const auto& [constants, tag, force_copy, in_place] : cases) {
    SCOPED_TRACE(std::to_string(tag) + force_copy);
    const SplitGraph graph(constants);
    const LoadedGraph loaded(
        graph.bytes, {{{"deser_force_non_copyless", force_copy}, {"deser_write_to_const", "1"}}, {graph.as(tag)}});
    ASSERT_TRUE(graph.works(loaded));
    EXPECT_EQ(base_of(loaded, PoolId::kConstants) == &graph.weight_bytes()[kDescriptorBytes], in_place);
    EXPECT_EQ(graph.weight_bytes()[kDescriptorBytes] == 0xFF, in_place);
  }
}

TEST(Weights, AreCopiedFromBehindTheGraphAndFromMisalignedBuffers) {
  const SplitGraph graph;
  SerializedGraph appended = graph.writer.serialize({.constants = Constants::kAppended});
  appended.constants = Constants::kInline;
  EXPECT_TRUE(graph.works(LoadedGraph(appended)));

  ByteVector shifted = bytes_of(graph.weights);
  shifted.insert(shifted.begin(), 0);
  const auto argument = buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, std::span(shifted).subspan(1));
  EXPECT_TRUE(graph.works(LoadedGraph(graph.bytes, {.args = {argument}})));
}

TEST(Weights, AMarkedExtentComesFromItsOwnBuffer) {
  const std::pair<uint32_t, velkor_nn_arg_tag_t> cases[] = {{0x10, VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS},
                                                            {0x20, VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS},
                                                            {0x20, VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_DEMAND_PAGED}};
  for (const auto& [kind, tag] : cases) {
    SplitGraph graph;
    graph.weights[kExtentWord] |= kind << 8;
    const GuardedBuffer extent(graph.weight_bytes().subspan(kDescriptorBytes));
    graph.weights.resize(kDescriptorBytes / 4);
    const LoadedGraph loaded(
        graph.bytes, {.args = {graph.as(VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS), buffer_arg(tag, extent.bytes())}});
    ASSERT_TRUE(graph.works(loaded));
    EXPECT_EQ(base_of(loaded, PoolId::kConstants), extent.data());
  }
}

TEST(Weights, ThatDoNotCoverThePoolsFailTheLoad) {
  const std::tuple<size_t, uint32_t, const char*> cases[] = {
      {0, 0, "mempool # 2 data never set"},
      {kPoolWord, 2, "bad const pool id #2"},
      {kPoolWord + 2, 1, "bytes failed"},
      {kPoolWord + 3, 1, "length mismatch!"},
  };
  for (const auto& [index, word, message] : cases) {
    SplitGraph graph;
    graph.weights[index] = word;
    expect_load(graph.bytes, {.args = {graph.as(VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS)}}, kBadData, message);
  }
  expect_load(SplitGraph().bytes, {}, kBadData, "data never set");
  expect_load(SplitGraph(Constants::kNamed).bytes, {}, kBadData, "data never set");
}

TEST(Weights, DemandPagedPoolsLieWhereTheExpertTableSays) {
  constexpr uint32_t kOffset = 512, kExpert = 6, kSlot = 2;
  SplitGraph graph;
  ByteVector paged = graph.writer.plan().pool(PoolId::kConstants).image;
  const auto size = static_cast<uint32_t>(paged.size());
  paged.insert(paged.begin(), kOffset, 0);
  graph.writer.add_aux_record({aux_tag("DP"), {0, kOffset, 0, kExpert, kSlot, size, 0, 0, 0, 0, 0, 3, 0, 0}});
  const SerializedGraph bytes = graph.writer.serialize({.constants = Constants::kSeparate});

  // A buffer that is one byte short is not used at all.
  for (const size_t missing : {0, 1}) {
    const std::span buffer = std::span(paged).first(paged.size() - missing);
    const LoadedGraph loaded(bytes, {.args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_DEMAND_PAGED, buffer)}});
    ASSERT_TRUE(graph.works(loaded));
    EXPECT_EQ(base_of(loaded, PoolId::kConstants) == &paged[kOffset], missing == 0);
    const void* address = allocator_of(loaded).layout().moe_va_table->find_entry(kExpert, kSlot)->address;
    EXPECT_EQ(address, missing == 0 ? &paged[kOffset] : nullptr);
  }
}

TEST(Pools, CombinedAperturesPutSpillFillBehindTheCompressedWeights) {
  SampleGraph graph;
  const PoolId spill = graph.writer.add_pool(PoolClass::kSpillFill, 0, 65536);
  const PoolId data = graph.writer.add_pool(PoolClass::kConstants, kPoolTagged, 1024);
  graph.writer.add_pool(PoolClass::kConstants, fa::kPoolWurlCompanion, 256);
  graph.writer.add_aux_record({aux_tag("WC"), {1}});
  const LogCapture log;
  const LoadedGraph loaded(graph.writer.serialize({.constants = Constants::kSeparate}),
                           {{{"combine_weight_spill_fill_grenso_apertures", "1"}, {"deser_force_non_copyless", "1"}}});
  ASSERT_EQ(loaded.load_status(), 0) << log.text();

  const fa::WurlAperturePair pair = allocator_of(loaded).layout().wurl_pairs.at(0);
  EXPECT_EQ(pair.data.size(), 1024u + 65536);
  EXPECT_EQ(pair.metadata.size(), 256u + 256);
  EXPECT_EQ(base_of(loaded, spill), &pair.data[1024]);
  EXPECT_EQ(allocator_of(loaded).pool(static_cast<uint32_t>(data)).tag, 3);
  EXPECT_EQ(loaded.execute({graph.input()}).status, 30);  // There is no engine to expand them.
}

TEST(Pools, SharedSpillFillMemoryComesFromTheCaller) {
  SampleGraph graph;
  const PoolId spill = graph.writer.add_pool(PoolClass::kSpillFill, 0, 4096);
  const LoadOptions shared{{{"deser_share_spill_fill", "1"}}};
  ByteVector buffer(4096);

  const LoadedGraph loaded(graph.writer.serialize(), shared);
  EXPECT_EQ(base_of(loaded, spill), nullptr);
  const LogCapture log;
  EXPECT_EQ(velkor_nn_set_shared_spillfill(loaded.env(), loaded.handle(), buffer.data(), 4095), -1);
  EXPECT_EQ(velkor_nn_set_shared_spillfill(loaded.env(), loaded.handle(), buffer.data(), 4096), 0);
  EXPECT_EQ(base_of(loaded, spill), buffer.data());

  const auto argument = buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_SPILL_FILL, std::span(buffer).first(4000));
  expect_load(graph.writer.serialize(), {shared.options, {argument}}, -1,
              "length 4000 is not enough, need at least 4096");
  expect_load(graph.writer.serialize(), {{}, {argument}}, 0, "No shared spill/fill buffer pool found.");
}

TEST(Pools, AreCarvedFromAllocationsOfLimitedSize) {
  const SampleGraph graph;
  const LogCapture log;
  EXPECT_TRUE(graph.works(LoadedGraph(graph.writer.serialize(), {{{"prepare_only", "1"}}})));
  EXPECT_TRUE(graph.works(LoadedGraph(graph.writer.serialize(), {{{"largest_memory_alloc_size", "2048"}}})));
  EXPECT_TRUE(log.contains("KB > buffer_limit 2 KB"));

  constexpr size_t kMegabyte = 1 << 20;
  EXPECT_EQ(fa::BufferPlan::roundup_buffer_size(30 * kMegabyte - 8), 30 * kMegabyte - 8);
  EXPECT_EQ(fa::BufferPlan::roundup_buffer_size(30 * kMegabyte), 32 * kMegabyte);
  EXPECT_EQ(fa::BufferPlan::roundup_buffer_size(32 * kMegabyte + 8), 33 * kMegabyte);
}

// The pools of one graph together may not need more than the 32 bits of the DSP's addresses can reach. Pools that
// take no memory of their own do not count. The plan is written small and its records are made huge afterwards.
TEST(Pools, ThatNeedMoreMemoryThanAGraphCanHaveAreRefusedBeforeAnyIsAllocated) {
  constexpr uint32_t kHuge = 0xF0000000;
  constexpr uint32_t kMarkedSizes[] = {0x7A100, 0x7A200};
  struct Case {
    PoolClass classes[2];
    bool huge;
    LoadOptions options;
  };
  const Case cases[] = {
      {{PoolClass::kMain, PoolClass::kMain}, true, {}},
      {{PoolClass::kMain, PoolClass::kSpillFill}, true, {}},
      {{PoolClass::kSpillFill, PoolClass::kSpillFill}, true, {{{"deser_share_spill_fill", "1"}}}},
      {{PoolClass::kMain, PoolClass::kSpillFill}, false, {}},
  };
  for (const auto& [classes, huge, options] : cases) {
    SampleGraph graph;
    for (size_t i = 0; i < 2; ++i) graph.writer.add_pool(classes[i], 0, kMarkedSizes[i]);
    SerializedGraph bytes = graph.writer.serialize();
    Words words = words_of(bytes.graph);
    for (const uint32_t size : kMarkedSizes) words[find_word(words, size)] = huge ? kHuge : size;
    bytes.graph = bytes_of(words);

    const bool refused = huge && options.options.empty();
    const LogCapture log;
    const LoadedGraph loaded(bytes, options);
    EXPECT_EQ(loaded.load_status() != 0, refused) << log.text();
    EXPECT_EQ(log.contains("that a graph can have"), refused);
    if (!huge) {
      EXPECT_TRUE(graph.works(loaded));
    }
  }
}

TEST(PersistentState, StartsAtZeroInTheGraphsPoolOrTheCallers) {
  SampleGraph graph;
  graph.writer.declare_persistent_state({"fH", {1, 1, 1, 130}, {0x1234, 1}});
  graph.writer.declare_persistent_state({"ff", {1, 1, 1, 2}});
  constexpr size_t kSecondSlice = 512;
  {
    const LoadedGraph loaded(graph.writer.serialize());
    ASSERT_TRUE(graph.works(loaded));
    const std::span<const std::byte> pool = allocator_of(loaded).persistent_pool();
    EXPECT_EQ(pool[258], std::byte{0x34});
    EXPECT_EQ(pool[259], std::byte{0x12});
    EXPECT_EQ(pool[kSecondSlice], std::byte{0});
  }

  PlannedPool& pool = graph.writer.plan().pools.back();
  pool.flags |= kPoolDeferred;
  const GuardedBuffer buffer(pool.image);
  const auto passing = [&](size_t size) {
    return LoadOptions{.args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_PLACEHOLDER_BUFFER, buffer.bytes().first(size))}};
  };
  expect_load(graph.writer.serialize(), {}, kBadData, "but no buffer was supplied");
  expect_load(graph.writer.serialize(), passing(buffer.size() - 1), kBadData, "is not enough");
  EXPECT_TRUE(graph.works(LoadedGraph(graph.writer.serialize(), passing(buffer.size()))));
  EXPECT_EQ(buffer.data()[0], 0x34);
  EXPECT_EQ(buffer.data()[kSecondSlice], kPoison);

  pool.image.resize(kSecondSlice);
  expect_load(graph.writer.serialize(), passing(kSecondSlice), kBadData, "persistent state larger than its pool");
}

TEST(PersistentState, APlaceholderOutsideThePersistentPoolIsCleared) {
  GraphWriter graph;
  graph.output(graph.op(kPlaceholder, {"ff", {1, 1, 4, 32}}, {}));
  const SerializedGraph bytes = graph.serialize();
  mallopt(M_PERTURB, 0x55);  // Fresh memory is not zero by luck.
  const LoadedGraph loaded(bytes);
  mallopt(M_PERTURB, 0);
  EXPECT_THAT(loaded.execute().outputs[0].values(), ::testing::Each(0));
}

TEST(PersistentState, PlaceholdersTakeTheCallersDataOrTheirZeroPoint) {
  SampleGraph graph(6);
  for (const uint64_t id : {101, 102, 103}) graph.writer.output(graph.writer.op(kPlaceholder, kCodes, {}, {.id = id}));
  const ByteVector first(256, 1), second(256, 2);
  const auto address = [](const ByteVector& data) { return reinterpret_cast<uintptr_t>(data.data()); };
  const velkor_nn_placeholder_init_entry_t entries[] = {
      {101, address(first), 256}, {101, address(second), 256}, {103, address(first), 24}};
  const auto argument =
      buffer_arg(VELKOR_NN_ARG_TAG_PLACEHOLDER_INIT_DATA, {reinterpret_cast<const uint8_t*>(entries), sizeof entries});

  // In segments, a placeholder's shape is still a fix-up when its op is read.
  for (const char* threads : {"0", "-4"}) {
    const LogCapture log;
    const LoadedGraph loaded(graph.writer.serialize({.segments = 8}),
                             {{{"concurrent_deserialize_enable", threads}}, {argument}});
    const Execution run = loaded.execute({graph.input()});
    ASSERT_EQ(run.status, 0) << log.text();
    EXPECT_THAT(run.outputs[1].codes(), ::testing::Each(2));
    EXPECT_THAT(run.outputs[2].values(), ::testing::Each(0));
    EXPECT_TRUE(log.contains("op 0x67: user size 24 != tensor size 256"));
  }
}

}  // namespace
}  // namespace vrek::testing
