/*
 * Checks the ops that build the lookup structures of sparse convolution, hash tables and a bloom
 * filter, against rules that the fixture or the test works out for itself. Small helpers run an op
 * once and return its status, table and probe count together; a failed run yields an empty table,
 * so the status has to be asserted before the contents mean anything. Keys are packed coordinates,
 * and -1 marks both a vacant lane in a key list and an empty slot in a table. Tables are judged by
 * what they hold and by walking them as a lookup would, rather than by a stored copy.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <set>

#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/sparse/sparse_fixture.h"

namespace vrek::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using namespace sparse_fixture;

// The two table ops count probes differently. HashFromCoords counts passes, so a key in its home
// slot gives 1; GenHashTable counts steps away from home, so the same case gives 0. An empty table
// gives 0 from both.
struct Built {
  int32_t status;
  std::vector<int32_t> table;
  int32_t max_probe;
};

// `count` is separate from the list so that a test can offer fewer keys than it lists, or claim
// more.
Built hash_from_coords(const std::vector<double>& keys, int32_t count, uint32_t slots) {
  const OpRun run =
      run_op("HashFromCoords@Fi.fi.Fi.fi.ni", {{"Fi", {1, 1, 1, slots}}, {"fi", {1, 1, 1, 1}}, {"Fi", {1, 1, 1, 32}}},
             {words(keys), HostTensor::scalar(count)});
  return {run.status, run.status == 0 ? words_of(run.outputs[0]) : std::vector<int32_t>{},
          run.status == 0 ? words_of(run.outputs[1])[0] : 0};
}

// Whether a search from the key's home, by its step, meets the key within `max_probe` + 2 slots and no empty one
// before it.
bool findable(const std::vector<int32_t>& table, int32_t key, int32_t max_probe) {
  // The size must be a power of two: home_of takes its logarithm and the mask below wraps by it.
  const uint32_t slots = uint32_t(table.size());
  uint32_t slot = home_of(key, slots);
  // The step is odd, so it shares no factor with the size and the walk would meet every slot
  // before repeating. In 16 slots a home of 6 gives step 7 and the slots 6, 13, 4.
  for (int32_t j = 0; j <= max_probe + 1; ++j, slot = (slot + step_of(key, slots)) & (slots - 1)) {
    if (table[slot] == key) return true;
    // An empty slot ends the search, so a key stored beyond a gap in its own chain counts as lost.
    if (table[slot] == -1) return false;
  }
  return false;
}

TEST(HashFromCoords, PlacesEachKeyWhereASearchFindsIt) {
  std::vector<double> keys;
  // The keys are distinct, because 37 divides neither 1000 nor 2000: i = 4 gives 148 + 1000 =
  // 1148.
  for (int i = 0; i < 90; ++i) keys.push_back(double(i * 37 + (i % 3) * 1000));
  keys[5] = -1;  // not entered
  const Built built = hash_from_coords(keys, 90, 128);
  ASSERT_EQ(built.status, 0);
  EXPECT_GE(built.max_probe, 1);
  // A multiset, so that a key stored twice would show in the counts. With 89 entries in all and
  // each key present once, nothing foreign can be in the table either.
  std::multiset<int32_t> held;
  for (const int32_t slot : built.table) {
    if (slot != -1) held.insert(slot);
  }
  EXPECT_EQ(held.size(), 89u);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i == 5) continue;
    EXPECT_EQ(held.count(int32_t(keys[i])), 1u) << keys[i];
    EXPECT_TRUE(findable(built.table, int32_t(keys[i]), built.max_probe)) << keys[i];
  }
}

TEST(HashFromCoords, CountsPassesFromOne) {
  // Two keys are listed but none is counted, so none may be entered. The status is asserted first
  // because Each also passes on the empty table of a failed run.
  const Built none = hash_from_coords({3, 4}, 0, 16);
  ASSERT_EQ(none.status, 0);
  EXPECT_THAT(none.table, Each(-1));
  EXPECT_EQ(none.max_probe, 0);

  const Built one = hash_from_coords({1234, 99}, 1, 16);
  ASSERT_EQ(one.status, 0);
  EXPECT_EQ(one.max_probe, 1);
  EXPECT_EQ(one.table[home_of(1234, 16)], 1234);

  // One slot leaves the hash no bits to choose by, so the home is slot 0.
  const Built single_slot = hash_from_coords({77}, 1, 1);
  ASSERT_EQ(single_slot.status, 0);
  EXPECT_THAT(single_slot.table, ElementsAre(77));
}

TEST(HashFromCoords, TheLowerLaneKeepsAContestedHome) {
  int32_t first = 5, second = 6;
  while (home_of(second, 16) != home_of(first, 16)) ++second;
  // Key 5 has home 1 of 16, and so step 1. Its rival shares both, and being listed second it moves
  // on to slot 2, which takes a second pass.
  const Built built = hash_from_coords({double(first), double(second)}, 2, 16);
  ASSERT_EQ(built.status, 0);
  const uint32_t home = home_of(first, 16);
  EXPECT_EQ(built.table[home], first);
  EXPECT_EQ(built.table[(home + step_of(second, 16)) & 15], second);
  EXPECT_EQ(built.max_probe, 2);
}

// A table of valid size that runs out of slots gives kFailed, while a size or count that is wrong
// in itself gives kShapeMismatch.
TEST(HashFromCoords, RefusesTablesThatCannotHoldTheKeys) {
  EXPECT_EQ(hash_from_coords({1, 2, 3, 4, 5}, 5, 4).status, kFailed);  // no room
  EXPECT_EQ(hash_from_coords({1, 2}, 2, 12).status, kShapeMismatch);   // not a power of two
  EXPECT_EQ(hash_from_coords({1, 2}, 3, 16).status, kShapeMismatch);   // more keys than listed
}

// A strided convolution's operands, one axis at a time: z, y, x.
struct Geometry3 {
  std::array<uint32_t, 3> in, out, kernel;
  std::array<int, 3> stride{1, 1, 1}, pad{0, 0, 0}, dilation{1, 1, 1};

  // The order is that of the op's operands: keys, input, kernel, strides, pads, dilations, output.
  // Pads lie along another dimension than strides and dilations, hence the separate helper.
  std::vector<HostTensor> operands(const std::vector<double>& keys) const {
    return {words(keys),
            HostTensor::shape({1, in[0], in[1], in[2]}),
            HostTensor::shape({kernel[0], kernel[1], kernel[2], 1}),
            per_axis({double(stride[0]), double(stride[1]), double(stride[2])}),
            pads({double(pad[0]), double(pad[1]), double(pad[2])}),
            per_axis({double(dilation[0]), double(dilation[1]), double(dilation[2])}),
            HostTensor::shape({1, out[0], out[1], out[2]})};
  }

  // The output sites, found from the output side: o is active when some kernel offset reads an input site.
  std::set<int32_t> reached(const std::set<std::array<int, 3>>& sites) const {
    std::set<int32_t> keys;
    for (int oz = 0; oz < int(out[0]); ++oz)
      for (int oy = 0; oy < int(out[1]); ++oy)
        for (int ox = 0; ox < int(out[2]); ++ox)
          for (int kz = 0; kz < int(kernel[0]); ++kz)
            for (int ky = 0; ky < int(kernel[1]); ++ky)
              for (int kx = 0; kx < int(kernel[2]); ++kx) {
                // No bounds check is needed: a coordinate outside the input grid, negative ones
                // included, is simply not among the sites.
                const std::array<int, 3> site{oz * stride[0] - pad[0] + kz * dilation[0],
                                              oy * stride[1] - pad[1] + ky * dilation[1],
                                              ox * stride[2] - pad[2] + kx * dilation[2]};
                // Output keys are packed by the output's extents, which may give other field
                // widths than the input's: on {2, 3, 3} the position (1, 2, 1) is 16 + 8 + 1 = 25.
                if (sites.contains(site)) keys.insert(key3(out[0], out[1], out[2], oz, oy, ox));
              }
    return keys;
  }
};

Built gen_hash_table(const std::string& signature, const Geometry3& geometry, const std::vector<double>& keys,
                     uint32_t slots, uint32_t slices = 1) {
  std::vector<HostTensor> inputs = geometry.operands(keys);
  // In this signature the key list has the type Fi as well, so the same words are passed under
  // that type.
  if (signature.find("Fi*2") != std::string::npos) inputs[0] = inputs[0].as({"Fi", inputs[0].dims()});
  const OpRun run = run_op(signature, {{"Fi", {1, 1, 1, slots}}, {"fi", {1, 1, 1, 1}}, {"Fi", {1, 1, 1, 1}}}, inputs,
                           {.slices = slices});
  return {run.status, run.status == 0 ? words_of(run.outputs[0]) : std::vector<int32_t>{},
          run.status == 0 ? words_of(run.outputs[1])[0] : 0};
}

TEST(GenHashTable, HoldsEveryReachedOutputSiteOnce) {
  const Geometry3 geometry{.in = {4, 5, 6},
                           .out = {2, 3, 3},
                           .kernel = {3, 3, 2},
                           .stride = {2, 2, 2},
                           .pad = {1, 1, 0},
                           .dilation = {1, 1, 2}};
  // Along x both stride and dilation are 2 with no pad, so sites with odd x reach nothing. (0, 0,
  // 0) reaches key 0, (2, 2, 2) reaches 20 and 21, and (3, 0, 4) reaches 17 and 18.
  const std::set<std::array<int, 3>> sites{{0, 0, 0}, {1, 2, 3}, {3, 4, 5}, {2, 2, 2}, {0, 4, 1}, {3, 0, 4}};
  // The vacant lane comes first, so an op that stopped at it would leave the table empty.
  std::vector<double> keys{-1};
  for (const auto& [z, y, x] : sites) keys.push_back(key3(4, 5, 6, z, y, x));
  for (const std::string signature : {"GenHashTable@Fi.fi.Fi.fi.t*6", "GenHashTable@Fi.fi.Fi*2.t*6"}) {
    const Built built = gen_hash_table(signature, geometry, keys, 64);
    ASSERT_EQ(built.status, 0) << signature;
    std::multiset<int32_t> held;
    for (const int32_t key : built.table) {
      if (key != -1) held.insert(key);
    }
    const std::set<int32_t> expected = geometry.reached(sites);
    EXPECT_EQ(std::set<int32_t>(held.begin(), held.end()), expected);
    EXPECT_EQ(held.size(), expected.size());  // once each
    // findable looks at two slots more than the number it is given. Passing one less leaves the
    // home and max_probe steps, exactly what this op's count promises.
    for (const int32_t key : expected) EXPECT_TRUE(findable(built.table, key, built.max_probe - 1)) << key;
  }
}

// Slices build one table: the same one, slot for slot, however many there are.
TEST(GenHashTable, SlicesBuildTheTableOfOne) {
  // The table has twice as many slots as the 16 * 32 * 32 = 16384 output positions, so it cannot
  // fill up.
  const Geometry3 geometry{.in = {16, 32, 32}, .out = {16, 32, 32}, .kernel = {3, 3, 3}, .pad = {1, 1, 1}};
  std::vector<double> keys;
  for (int site = 0; site < 16 * 32 * 32; site += 3) keys.push_back(site);
  const Built alone = gen_hash_table("GenHashTable@Fi.fi.Fi.fi.t*6", geometry, keys, 32768);
  ASSERT_EQ(alone.status, 0);
  // Threads may interleave differently on each run, so a table that depended on which slice came
  // first could pass a single round.
  for (int round = 0; round < 8; ++round) {
    const Built sliced = gen_hash_table("GenHashTable@Fi.fi.Fi.fi.t*6", geometry, keys, 32768, 4);
    ASSERT_EQ(sliced.status, 0);
    // Comparing slot by slot asks more than equal sets of keys: contested slots must be settled
    // the same way too.
    EXPECT_EQ(sliced.table, alone.table);
    EXPECT_EQ(sliced.max_probe, alone.max_probe);
  }
}

TEST(GenHashTable, AcceptsOnlyOffsetsThatLandOnAStride) {
  // Stride 2, pad 1, kernel 3 along x: input x = 0 reaches output 0 through kernel index 1 alone, and so does x = 1
  // through index 2, which is stored once; x = 1 also reaches output 1 through index 0.
  const Geometry3 geometry{
      .in = {1, 1, 4}, .out = {1, 1, 2}, .kernel = {1, 1, 3}, .stride = {1, 1, 2}, .pad = {0, 0, 1}};
  const Built zero = gen_hash_table("GenHashTable@Fi.fi.Fi.fi.t*6", geometry, {0}, 8);
  ASSERT_EQ(zero.status, 0);
  EXPECT_EQ(std::ranges::count(zero.table, -1), 7);
  EXPECT_EQ(zero.table[home_of(0, 8)], 0);
  // The key sits in its home slot, so no step away from it was needed.
  EXPECT_EQ(zero.max_probe, 0);
  const Built both = gen_hash_table("GenHashTable@Fi.fi.Fi.fi.t*6", geometry, {0, 1}, 8);
  ASSERT_EQ(both.status, 0);
  EXPECT_EQ(std::ranges::count(both.table, -1), 6);
  EXPECT_EQ(std::ranges::count(both.table, 0), 1);
  EXPECT_EQ(std::ranges::count(both.table, 1), 1);
}

// Kernels far wider than the output: only the offsets that land on it are walked, so 2^30 of them cost no more than
// the output's width. A dilation of 0 or below takes every offset to one place, or walks them the other way.
TEST(GenHashTable, KernelsFarWiderThanTheOutput) {
  struct Case {
    int dilation;
    double key;
    std::vector<int32_t> held;
  };
  // Output o is held when o + k * dilation equals the key for some k. Key 3 with dilation 1 takes
  // k = 3 and 2; with dilation 2 only o = 1, k = 1 fits. Dilation 0 leaves o = 1 for key 1, and
  // dilation -1 takes k = 0 and 1 for key 0.
  const Case kCases[] = {{1, 3, {0, 1}}, {0, 1, {1}}, {-1, 0, {0, 1}}, {2, 3, {1}}};
  for (const Case& example : kCases) {
    SCOPED_TRACE(example.dilation);
    // The expected keys are written out because `reached` would loop over all 2^30 kernel indices.
    Geometry3 geometry{.in = {1, 1, 4}, .out = {1, 1, 2}, .kernel = {1, 1, 1u << 30}};
    geometry.dilation[2] = example.dilation;
    const Built built = gen_hash_table("GenHashTable@Fi.fi.Fi.fi.t*6", geometry, {example.key}, 8);
    ASSERT_EQ(built.status, 0);
    // A sorted vector keeps duplicates, which matters for dilation 0, where every offset meets the
    // same output.
    std::vector<int32_t> held;
    for (const int32_t key : built.table) {
      if (key != -1) held.push_back(key);
    }
    std::ranges::sort(held);
    EXPECT_EQ(held, example.held);
  }
}

TEST(GenHashTable, AnEmptyOrVacantKeyListGivesAnEmptyTable) {
  const Geometry3 geometry{.in = {2, 2, 2}, .out = {2, 2, 2}, .kernel = {3, 3, 3}, .pad = {1, 1, 1}};
  // The first list has no lanes at all, the second has lanes but no key in them.
  for (const std::vector<double>& keys : {std::vector<double>{}, std::vector<double>{-1, -1}}) {
    const Built built = gen_hash_table("GenHashTable@Fi.fi.Fi.fi.t*6", geometry, keys, 16);
    ASSERT_EQ(built.status, 0);
    EXPECT_THAT(built.table, Each(-1));
    EXPECT_EQ(built.max_probe, 0);
  }
}

TEST(GenHashTable, RefusesGeometriesItCannotKey) {
  Geometry3 geometry{.in = {2, 2, 2}, .out = {2, 2, 2}, .kernel = {1, 1, 1}};
  geometry.stride[1] = 0;
  EXPECT_EQ(gen_hash_table("GenHashTable@Fi.fi.Fi.fi.t*6", geometry, {0}, 16).status, kShapeMismatch);
  // A field is as wide as its extent's own bits, and 2048 takes 12, so three fields need 36 where
  // a key has 32.
  const Geometry3 wide{.in = {2048, 2048, 2048}, .out = {2, 2, 2}, .kernel = {1, 1, 1}};  // 36 bits a key
  EXPECT_EQ(gen_hash_table("GenHashTable@Fi.fi.Fi.fi.t*6", wide, {0}, 16).status, kShapeMismatch);
  const Geometry3 fits{.in = {2, 2, 2}, .out = {2, 2, 2}, .kernel = {1, 1, 1}};
  // With a kernel of 1 each site reaches only itself, so keys 0, 1 and 4 need three slots and find
  // two.
  EXPECT_EQ(gen_hash_table("GenHashTable@Fi.fi.Fi.fi.t*6", fits, {0, 1, 4}, 2).status, kFailed);  // full
}

TEST(GenHashTable2D, BuildsThePlaneAndLogsEachNewSite) {
  // y, x of 4 x 4 with a 3 x 3 kernel, stride 1, pad 1: each site reaches itself and its neighbours.
  const std::vector<HostTensor> inputs{words({-1, (1 << 3) | 1}),
                                       HostTensor::shape({1, 4, 4, 1}),
                                       HostTensor::shape({3, 3, 1, 1}),
                                       per_axis({1, 1}),
                                       pads({1, 1}),
                                       per_axis({1, 1}),
                                       HostTensor::shape({1, 4, 4, 1})};
  // Has to exist before the op runs, since the lines are checked after it.
  const LogCapture log(VELKOR_LOG_DEBUG);
  const OpRun run = run_op("GenHashTable2D@Fi.fi.Fi.fi.t*6",
                           {{"Fi", {1, 1, 1, 32}}, {"fi", {1, 1, 1, 1}}, {"Fi", {1, 1, 1, 1}}}, inputs);
  ASSERT_EQ(run.status, 0);
  std::set<int32_t> held;
  for (const int32_t key : words_of(run.outputs[0])) {
    if (key != -1) held.insert(key);
  }
  std::set<int32_t> expected;
  // The one site is (1, 1), which reaches 0 to 2 along both axes. An extent of 4 takes 3 bits,
  // hence the shift.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) expected.insert((y << 3) | x);
  EXPECT_EQ(held, expected);
  // The plane has no z, which the log shows as -1; (2, 2) is the last of the nine sites.
  EXPECT_TRUE(log.contains(
      "sparse_conv.cc:1275:SparseConv:GenHashTable: Adding out hash location once, key is at (z,y,x)=(-1,2,2)\n"));
}

TEST(GenBloom, SetsThePresenceFlagAndTwoBitsAKey) {
  // E = 64 words: 1024 bits from word 32 on, chosen by the top 10 bits of two products.
  const auto bits_of = [](uint32_t key) {
    // The second bit comes from a product, a rotation and another product, so that keys which
    // share the first bit seldom share both.
    const uint32_t mixed = std::rotl(key * 0xCC9E2D51u, 15) * 0x1B873593u;
    return std::array<uint32_t, 2>{(key * 0x9E3779B1u) >> 22, mixed >> 22};
  };
  const HostTensor keys = HostTensor::from_codes({"Fi", {1, 1, 1, 3}}, {-1, 291, 5});
  const auto with_keys = [&](std::vector<int32_t> expected) {
    expected[0] |= 1;
    for (const uint32_t key : {291u, 5u}) {
      // For key 5 the first product is 0x17156075, whose top 10 bits are 92: word 32 + 2 = 34, bit
      // 28.
      for (const uint32_t bit : bits_of(key)) expected[32 + bit / 32] |= int32_t(1u << (bit % 32));
    }
    return expected;
  };
  const OpRun run = run_op("GenBloom@Fi*2", {{"Fi", {1, 1, 1, 64}}}, {keys});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(words_of(run.output()), with_keys(std::vector<int32_t>(64, kPoisonWord)));  // the op only sets bits
  // Into a cleared filter, which a fresh output's poison would hide: the flag and the keys' bits are all there is.
  GraphWriter graph;
  const TensorId cleared = graph.preset(HostTensor::from_codes({"Fi", {1, 1, 1, 64}}, std::vector<double>(64)));
  // The output is an alias of the cleared tensor, so the op starts from its zeros, and the result
  // is read back through that tensor.
  graph.op_with_outputs("GenBloom@Fi*2", {{TensorSpec{"Fi", {1, 1, 1, 64}}, {.alias_of = cleared}}},
                        {graph.preset(keys)});
  const Inspection filled = inspect(graph);
  ASSERT_EQ(filled.status, 0);
  EXPECT_EQ(words_of(filled[cleared]), with_keys(std::vector<int32_t>(64, 0)));

  const OpRun vacant =
      run_op("GenBloom@Fi*2", {{"Fi", {1, 1, 1, 8}}}, {HostTensor::from_codes({"Fi", {1, 1, 1, 2}}, {-1, -1})});
  ASSERT_EQ(vacant.status, 0);
  EXPECT_THAT(words_of(vacant.output()), Each(kPoisonWord));
  // Half of 24 words is 384 bits, not a power of two, so no whole number of top bits could pick
  // among them.
  const OpRun odd =
      run_op("GenBloom@Fi*2", {{"Fi", {1, 1, 1, 24}}}, {HostTensor::from_codes({"Fi", {1, 1, 1, 1}}, {1})});
  EXPECT_EQ(odd.status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing
