// Where a load finds memory for its pools, and what it puts there.

#include <malloc.h>
#include <unistd.h>

#include <fstream>

#include <optional>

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
  const LoadedGraph misaligned(graph.bytes, {.args = {argument}});
  EXPECT_TRUE(graph.works(misaligned));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base_of(misaligned, PoolId::kConstants)) % 8, 0u);

  // An extent may hold more than its pool, and more than the buffer has left; only the pool's bytes are copied.
  SplitGraph longer;
  longer.weights[kPoolWord + 3] += 1000;
  EXPECT_TRUE(longer.works(LoadedGraph(
      longer.bytes, {{{"deser_force_non_copyless", "1"}}, {longer.as(VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS)}})));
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
  ByteVector paged = SplitGraph().writer.plan().pool(PoolId::kConstants).image;
  const auto size = static_cast<uint32_t>(paged.size());
  paged.insert(paged.begin(), kOffset, 0);
  const Words entry = {kOffset, 0, kExpert, kSlot, size, 0, 0, 0, 0, 0, 3, 0, 0};
  // Another pool's entry, listed first, that ends one byte beyond the buffer.
  const Words longer = {0, 0, kExpert, kSlot + 1, kOffset + size + 1, 0, 0, 0, 0, 0, 9, 0, 0};
  Words both = {0};
  for (const Words& words : {longer, entry}) both.insert(both.end(), words.begin(), words.end());
  Words one = {0};
  one.insert(one.end(), entry.begin(), entry.end());

  // A buffer that is one byte short of what any entry needs is not used at all.
  const std::tuple<size_t, Words, bool> cases[] = {{0, one, true}, {1, one, false}, {0, both, false}};
  for (const auto& [missing, record, used] : cases) {
    SplitGraph graph;
    graph.writer.add_aux_record({aux_tag("DP"), record});
    const SerializedGraph bytes = graph.writer.serialize({.constants = Constants::kSeparate});
    const std::span buffer = std::span(paged).first(paged.size() - missing);
    const LoadedGraph loaded(bytes, {.args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_DEMAND_PAGED, buffer)}});
    ASSERT_TRUE(graph.works(loaded));
    EXPECT_EQ(base_of(loaded, PoolId::kConstants) == &paged[kOffset], used);
    const void* address = allocator_of(loaded).layout().moe_va_table->find_entry(kExpert, kSlot)->address;
    EXPECT_EQ(address, used ? &paged[kOffset] : nullptr);
  }

  // An entry that holds less than its pool does not place it.
  SplitGraph short_entry;
  Words record = one;
  record[5] -= 64;
  short_entry.writer.add_aux_record({aux_tag("DP"), record});
  const auto buffer =
      buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_DEMAND_PAGED, std::span(paged).first(paged.size() - 64));
  expect_load(short_entry.writer.serialize({.constants = Constants::kSeparate}), {.args = {buffer}}, kBadData,
              "pool 3 lies outside the demand-paged buffer");
}

// A pool that the expert table places in the demand-paged buffer is read there, so whatever writes that buffer writes
// weights that the graph reads in place: a graph whose output is bound over it may not be queued under another, whose
// execution would write it where the reader's turn cannot be had.
TEST(Weights, DemandPagedPoolsAreReadInPlace) {
  constexpr uint32_t kOffset = 512;
  ByteVector paged = SplitGraph().writer.plan().pool(PoolId::kConstants).image;
  const auto size = static_cast<uint32_t>(paged.size());
  paged.insert(paged.begin(), kOffset, 0);
  SplitGraph graph;
  graph.writer.add_aux_record({aux_tag("DP"), {0, kOffset, 0, 6, 2, size, 0, 0, 0, 0, 0, 3, 0, 0}});
  const LoadedGraph reader(graph.writer.serialize({.constants = Constants::kSeparate}),
                           {.args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_DEMAND_PAGED, paged)}});
  ASSERT_TRUE(graph.works(reader));
  ASSERT_EQ(base_of(reader, PoolId::kConstants), &paged[kOffset]);

  const LogCapture log;
  const SampleGraph other;
  const LoadedGraph root(other.writer.serialize()), writer(other.writer.serialize());
  Bindings bindings = writer.bind();
  bindings.outputs.at(0).data = &paged[kOffset];
  const Bindings input({other.input()}, {});
  EXPECT_EQ(velkor_nn_enqueue_subgraph(root.env(), root.handle(), writer.handle(), 1, input.inputs.data(), 1,
                                       bindings.outputs.data(), 1),
            -1);
  EXPECT_TRUE(log.contains("Queueing of subgraph " + std::to_string(kivra::Graph::from_handle(writer.handle())->id()) +
                           " refused: its outputs are bound over weights that graphs read in place\n"))
      << log.text();
  EXPECT_TRUE(graph.works(reader));
}

// The flag by which the load marks a pool that has its data means nothing in a plan.
TEST(Weights, GoToAPoolWhoseRecordClaimsItHasThemAlready) {
  constexpr uint32_t kMarkedSize = 0x7A300;
  SampleGraph graph;
  const PoolId marked = graph.writer.add_pool(PoolClass::kConstants, 0, kMarkedSize);
  SerializedGraph bytes = graph.writer.serialize({.constants = Constants::kSeparate});
  Words words = words_of(bytes.graph);
  words[find_word(words, kMarkedSize) + 2] |= fa::kPoolPlaced << 8;
  bytes.graph = bytes_of(words);
  const LoadedGraph loaded(bytes);
  ASSERT_TRUE(graph.works(loaded));
  EXPECT_EQ(static_cast<const uint8_t*>(base_of(loaded, marked))[kMarkedSize - 1], kPoison);
}

// The pools of compressed weights grow by the last spill/fill pool, which then lies behind the weights, or behind their
// metadata where that follows them in the caller's buffer.
TEST(Pools, CombinedAperturesPutSpillFillBehindTheCompressedWeights) {
  for (const bool in_place : {false, true}) {
    SampleGraph graph;
    graph.writer.add_pool(PoolClass::kSpillFill, 0, 4096);
    const PoolId spill = graph.writer.add_pool(PoolClass::kSpillFill, 0, 65536);
    const PoolId data = graph.writer.add_pool(PoolClass::kConstants, kPoolTagged, 1024);
    graph.writer.add_pool(PoolClass::kConstants, fa::kPoolWurlCompanion, 256);
    graph.writer.add_aux_record({aux_tag("WC"), {1}});
    SerializedGraph bytes = graph.writer.serialize({.constants = Constants::kSeparate});
    bytes.weights.resize(bytes.weights.size() + 2 * 65536);  // Room for what the pools grow by.
    const LogCapture log;
    const LoadedGraph loaded(bytes, {{{"combine_weight_spill_fill_grenso_apertures", "1"},
                                      {"deser_force_non_copyless", in_place ? "0" : "1"}}});
    ASSERT_EQ(loaded.load_status(), 0) << log.text();

    const fa::WurlAperturePair pair = allocator_of(loaded).layout().wurl_pairs.at(0);
    EXPECT_EQ(pair.data.size(), 1024u + 65536);
    EXPECT_EQ(pair.metadata.size(), 256u + 256);
    EXPECT_EQ(pair.metadata.data() == &pair.data[1024], in_place);
    EXPECT_EQ(base_of(loaded, spill), in_place ? &pair.data[1024 + 512] : &pair.data[1024]);
    EXPECT_EQ(allocator_of(loaded).pool(static_cast<uint32_t>(data)).tag, 3);
    EXPECT_EQ(loaded.execute({graph.input()}).status, 30);  // There is no engine to expand them.
  }
}

// Writes the graph with the size and alignment of one more pool of this class set afterwards, and loads it.
struct PatchedPool {
  PatchedPool(PoolClass memory_class, uint32_t size, uint32_t align, const LoadOptions& options = {}) {
    constexpr uint32_t kMarkedSize = 0x7A300;
    id = graph.writer.add_pool(memory_class, 0, kMarkedSize);
    SerializedGraph bytes = graph.writer.serialize();
    Words words = words_of(bytes.graph);
    const size_t record = find_word(words, kMarkedSize);
    words[record] = size;
    words[record + 1] = align;
    bytes.graph = bytes_of(words);
    loaded.emplace(bytes, options);
  }
  const fa::PoolDesc& desc() const { return allocator_of(*loaded).pools()[static_cast<size_t>(id) - 1]; }

  SampleGraph graph;
  PoolId id;
  std::optional<LoadedGraph> loaded;
};

TEST(Pools, AreAlignedToAtLeast256BytesAndSizedInWholeAlignments) {
  struct Case {
    uint32_t size, align, size_after, align_after;
  };
  const Case cases[] = {
      {8, 4, 256, 256}, {300, 256, 512, 256}, {100, 1024, 1024, 1024}, {512, 65536, 65536, 65536}, {0, 256, 0, 256},
  };
  for (const auto& [size, align, size_after, align_after] : cases) {
    const PatchedPool pool(PoolClass::kMain, size, align);
    ASSERT_TRUE(pool.graph.works(*pool.loaded)) << size << " " << align;
    EXPECT_EQ(pool.desc().size, size_after);
    EXPECT_EQ(pool.desc().align, align_after);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.desc().base) % align_after, 0u);
    EXPECT_EQ(pool.desc().base == nullptr, size == 0);
  }
}

// Unless the graph sizes the regions of compressed spill/fill data, the first covers the pool, in whole 64 KB.
TEST(Pools, TheFirstApertureCoversTheSpillFillPoolUnlessTheGraphSizesThem) {
  for (const bool sized : {false, true}) {
    SampleGraph graph;
    graph.writer.add_pool(PoolClass::kSpillFill, 0, 65536 + 4096);
    if (sized) graph.writer.add_aux_record({aux_tag("AS", true), {0x100, 0, 0x200}});
    const LoadedGraph loaded(graph.writer.serialize());
    ASSERT_TRUE(graph.works(loaded));
    const fa::ApertureSizes expected = sized ? fa::ApertureSizes{1, 0, 2} : fa::ApertureSizes{512, 0, 0};
    EXPECT_EQ(allocator_of(loaded).layout().aperture_sizes, expected);
  }
}

TEST(Pools, SpillFillMayBeFarOnlyIfTheCallerGivesItsMemory) {
  struct Case {
    uint32_t flags;
    std::vector<optionpair> options;
    int32_t status;
    const char* message;
  };
  const Case cases[] = {
      {kPoolDeferred, {}, kBadData, "runtime_alloc:772::ERROR:far mapped spill/fill for poolspec index 3 is expected!"},
      {kPoolDeferred, {{"deser_share_spill_fill", "1"}}, 0, ""},
      // Without compressed weights there is nothing to combine, and the option is dropped.
      {0, {{"combine_weight_spill_fill_grenso_apertures", "1"}}, 0, ""},
  };
  for (const auto& [flags, options, status, message] : cases) {
    SampleGraph graph;
    graph.writer.add_pool(PoolClass::kSpillFill, flags, 4096);
    expect_load(graph.writer.serialize(), {options}, status, message);
  }
}

// Of several spill/fill pools the last one serves, unless their memory comes from the caller, who fills the first.
TEST(Pools, TheLastSpillFillPoolServesUnlessItIsShared) {
  for (const bool shared : {false, true}) {
    SampleGraph graph;
    const PoolId first = graph.writer.add_pool(PoolClass::kSpillFill, 0, 4096);
    const PoolId last = graph.writer.add_pool(PoolClass::kSpillFill, 0, 8192);
    const LoadedGraph loaded(graph.writer.serialize(), {{{"deser_share_spill_fill", shared ? "1" : "0"}}});
    ByteVector buffer(8192);
    if (shared) {
      ASSERT_EQ(velkor_nn_set_shared_spillfill(loaded.env(), loaded.handle(), buffer.data(), 4096), 0);
    }
    EXPECT_EQ(allocator_of(loaded).spill_fill().data(), base_of(loaded, shared ? first : last));
    EXPECT_EQ(base_of(loaded, first) == buffer.data(), shared);
  }
}

// Block addresses in pools that the compression engine or far memory serves carry a tag.
TEST(Pools, ConstantPoolsAreTaggedByTheirFlags) {
  const std::pair<uint32_t, uint8_t> cases[] = {{kPoolTagged, 1}, {0x0110, 1}, {0x0410, 1},
                                                {0x0400, 0},      {0x0010, 0}, {0x0100, 0}};
  for (const auto& [flags, tag] : cases) {
    const SampleGraph graph(3, flags);
    const LoadedGraph loaded(graph.writer.serialize({.constants = Constants::kSeparate}));
    ASSERT_EQ(loaded.load_status(), 0) << flags;
    EXPECT_EQ(allocator_of(loaded).pool(static_cast<uint32_t>(graph.constant_pool)).tag, tag) << flags;
  }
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
  // A pool takes one alignment more than its size, and the log rounds up to whole kilobytes.
  const LogCapture sized;
  const PatchedPool pool(PoolClass::kMain, 5120, 256, {{{"largest_memory_alloc_size", "2048"}}});
  EXPECT_TRUE(sized.contains("runtime_alloc:205::ERROR:Runtime observes an alloc_size 6 KB > buffer_limit 2 KB\n"))
      << sized.text();

  constexpr size_t kMegabyte = 1 << 20;
  EXPECT_EQ(fa::BufferPlan::roundup_buffer_size(30 * kMegabyte - 8), 30 * kMegabyte - 8);
  EXPECT_EQ(fa::BufferPlan::roundup_buffer_size(30 * kMegabyte), 32 * kMegabyte);
  EXPECT_EQ(fa::BufferPlan::roundup_buffer_size(32 * kMegabyte + 8), 33 * kMegabyte);
}

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The pools of one graph together may not need more than "memory_alloc_limit" allows (2048 MB where it holds no
// positive number), nor more than the 32 bits of the DSP's addresses can reach. Pools that take no memory of their own
// do not count. The plan is written small and its records are made huge afterwards; one of 3 GiB is what a mutated seed
// of the fuzz corpus asked for.
TEST(Pools, ThatNeedMoreMemoryThanTheGraphMayHaveAreRefusedBeforeAnyIsAllocated) {
  constexpr uint32_t kHuge = 0xF0000000;
  constexpr uint32_t kThreeGiB = 0xC0000000;
  constexpr uint32_t kMarkedSizes[] = {0x7A100, 0x7A200};
  const auto limited = [](const char* megabytes) { return LoadOptions{{{"memory_alloc_limit", megabytes}}}; };
  struct Case {
    PoolClass classes[2];
    uint32_t sizes[2];
    LoadOptions options;
    bool refused;
  };
  const Case cases[] = {
      {{PoolClass::kMain, PoolClass::kMain}, {kHuge, kHuge}, limited("8192"), true},
      {{PoolClass::kMain, PoolClass::kSpillFill}, {kHuge, kHuge}, limited("8192"), true},
      {{PoolClass::kSpillFill, PoolClass::kSpillFill}, {kHuge, kHuge}, {{{"deser_share_spill_fill", "1"}}}, false},
      {{PoolClass::kMain, PoolClass::kSpillFill}, {kMarkedSizes[0], kMarkedSizes[1]}, {}, false},
      {{PoolClass::kMain, PoolClass::kMain}, {kThreeGiB, kMarkedSizes[1]}, {}, true},
      {{PoolClass::kMain, PoolClass::kMain}, {kThreeGiB, kMarkedSizes[1]}, limited("0"), true},
      {{PoolClass::kMain, PoolClass::kMain}, {kThreeGiB, kMarkedSizes[1]}, limited("3500"), false},
      // Limits beyond what 32 bits count stay as large as they are.
      {{PoolClass::kMain, PoolClass::kMain}, {kThreeGiB, kMarkedSizes[1]}, limited("2147483648"), false},
      {{PoolClass::kMain, PoolClass::kMain}, {kThreeGiB, kMarkedSizes[1]}, limited("4294967297"), false},
      {{PoolClass::kMain, PoolClass::kMain}, {kThreeGiB, kMarkedSizes[1]}, limited("-1"), true},
      {{PoolClass::kMain, PoolClass::kSpillFill}, {1u << 26, 1u << 26}, limited("100"), true},
      {{PoolClass::kMain, PoolClass::kSpillFill}, {1u << 26, 1u << 26}, limited("129"), false},
  };
  for (const auto& [classes, sizes, options, refused] : cases) {
    SampleGraph graph;
    for (size_t i = 0; i < 2; ++i) graph.writer.add_pool(classes[i], 0, kMarkedSizes[i]);
    SerializedGraph bytes = graph.writer.serialize();
    Words words = words_of(bytes.graph);
    for (size_t i = 0; i < 2; ++i) words[find_word(words, kMarkedSizes[i])] = sizes[i];
    bytes.graph = bytes_of(words);

    const LogCapture log;
    const size_t resident_before = resident_bytes();
    const LoadedGraph loaded(bytes, options);
    EXPECT_EQ(loaded.load_status() != 0, refused) << sizes[0] << log.text();
    EXPECT_EQ(log.contains("that a graph can have (memory_alloc_limit)"), refused) << sizes[0];
    if (refused) continue;
    // Memory that the graph may have is reserved, and taken only where it is written.
    EXPECT_LT(resident_bytes() - resident_before, size_t{256} << 20) << sizes[0];
    // A shared spill/fill pool waits for its memory, and the graph does not run before it has it.
    if (sizes[0] != kHuge) {
      EXPECT_TRUE(graph.works(loaded)) << sizes[0];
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
  const GuardedBuffer buffer(pool.image);
  const auto passing = [&](size_t size) {
    return LoadOptions{.args = {buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_PLACEHOLDER_BUFFER, buffer.bytes().first(size))}};
  };
  const std::string short_by_one = "persistent buffer length " + std::to_string(buffer.size() - 1) + " is not enough";
  expect_load(graph.writer.serialize(), passing(buffer.size() - 1), kBadData,
              "runtime_alloc:826::ERROR:" + short_by_one);

  pool.flags |= kPoolDeferred;
  expect_load(graph.writer.serialize(), {}, kBadData, "but no buffer was supplied");
  expect_load(graph.writer.serialize(), passing(buffer.size() - 1), kBadData,
              "runtime_alloc:808::ERROR:" + short_by_one);
  EXPECT_TRUE(graph.works(LoadedGraph(graph.writer.serialize(), passing(buffer.size()))));
  EXPECT_EQ(buffer.data()[0], 0x34);
  EXPECT_EQ(buffer.data()[kSecondSlice], kPoison);

  // The caller's buffer is the first persistent pool's alone: a second one is left without memory.
  SampleGraph twice = graph;
  twice.writer.add_pool(PoolClass::kMain, kPoolPersistent);
  expect_load(twice.writer.serialize(), passing(buffer.size()), kBadData, "mempool # 4 data never set");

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
