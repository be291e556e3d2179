// A graph is outside input: whatever its operands, an op may fail, but not crash, hang or stray from its tensors.
//
// The trials are seeded. VREK_HOSTILE_ROUNDS sets how many each variant gets, VREK_HOSTILE_SEED picks other ones, and
// VREK_HOSTILE_TRACE=1 prints each before it runs (=2 with every word of its operands). Stray reads show only under the
// address sanitizer. VREK_HOSTILE_HASH=1 prints each trial's status and a hash of its outputs, so that builds for other
// instruction sets can be compared: they must give the same bytes (=2 with the codes of the outputs).
// VREK_HOSTILE_SLICES=N runs each trial that is not in place again in N slices, and VREK_HOSTILE_VTCM=1 again over
// VTCM that holds other bytes when it loads, VREK_HOSTILE_FILL=1 again with outputs that held other bytes before the op
// ran, and VREK_HOSTILE_TWICE=1 with other values in working memory, once in a graph of its own and once in the
// trial's graph after the trial ran (these two only where the op succeeds); each prints the trial where that changes
// what it gives.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>

#include "ops_framework/op_variants.h"
#include "platform/graph_status.h"
#include "sim/compute_resource.h"
#include "testing/harness/loaded_graph.h"
#include "testing/layers/add.h"
#include "testing/layers/concat.h"
#include "testing/layers/conv.h"
#include "testing/layers/conv_fp16.h"
#include "testing/layers/depthwise.h"
#include "testing/layers/format.h"
#include "testing/layers/max_pool.h"
#include "testing/layers/multiply.h"
#include "testing/layers/pad.h"
#include "testing/layers/requantize.h"
#include "testing/layers/reshape.h"
#include "testing/layers/softmax.h"
#include "testing/log_capture.h"
#include "tests/ops/hostile/mutator.h"

namespace vrek::testing {
namespace {

uint32_t setting(const char* name, uint32_t otherwise) {
  const char* const text = std::getenv(name);
  return text ? std::stoul(text) : otherwise;
}

std::string op_name(const std::string& signature) { return signature.substr(0, signature.find('@')); }

// Neither a tensor of sizes alone nor the output of a graph that did not load holds codes.
bool holds_codes(const HostTensor& tensor) {
  return !tensor.storage().empty() && tensor.storage().size() >= tensor.geometry().storage_bytes();
}

// A trial's signature, status and a hash (FNV-1a) of the codes of its outputs' elements, and whether it ran in place.
// Padding is left out, and so are the bits of a NaN, which no model fixes.
std::string fingerprint(const Trial& trial, const Outcome& outcome) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (const HostTensor& output : outcome.outputs) {
    if (!holds_codes(output)) continue;
    for (double code : output.codes()) {
      const uint64_t bits = std::isnan(code) ? 0x7ff8000000000000u : std::bit_cast<uint64_t>(code);
      for (size_t byte = 0; byte < 8; ++byte) hash = (hash ^ (bits >> (8 * byte) & 0xFF)) * 0x100000001b3u;
    }
  }
  return fmt::format("{} {} {:016x}{}\n", trial.signature, outcome.status, hash, trial.in_place ? " in place" : "");
}

// What the settings ask the trials to show besides their harm.
struct Observation {
  uint32_t hashes = setting("VREK_HOSTILE_HASH", 0);
  uint32_t other_slices = setting("VREK_HOSTILE_SLICES", 0);
  bool vtcm = setting("VREK_HOSTILE_VTCM", 0) != 0;
  bool fill = setting("VREK_HOSTILE_FILL", 0) != 0;
  bool twice = setting("VREK_HOSTILE_TWICE", 0) != 0;
};

// The trial with other values in each of its inputs that lie in working memory; none if it has no such input.
std::optional<Trial> with_other_values(const Trial& trial) {
  Trial other = trial;
  bool changed = false;
  for (size_t i = trial.output_count; i < trial.operands.size(); ++i) {
    if (!in_working_memory(trial, i) || !holds_codes(trial.operands[i])) continue;
    other.operands[i] = HostTensor::random(trial.operands[i].spec(), static_cast<uint32_t>(100 + i));
    changed = changed || other.operands[i].storage() != trial.operands[i].storage();
  }
  if (!changed) return std::nullopt;
  return other;
}

// VTCM holds what was left there when a graph loads. Ops must neither plan nor compute from what they did not write.
void fill_vtcm(uint8_t byte) { std::ranges::fill(sim::vtcm(), byte); }

// For each output whose elements differ between two probes: how many do, and the coordinates of the first few.
std::string differing_elements(const std::vector<ProbedOutput>& first, const std::vector<ProbedOutput>& second) {
  constexpr size_t kShown = 8;
  std::string text;
  for (size_t i = 0; i < std::min(first.size(), second.size()); ++i) {
    const ProbedOutput &a = first[i], &b = second[i];
    if (a.dims != b.dims || a.element_bytes != b.element_bytes || a.elements.size() != b.elements.size()) {
      text += fmt::format("  output {}: other dims or elements\n", i);
      continue;
    }
    const size_t bytes = a.element_bytes, count = bytes == 0 ? 0 : a.elements.size() / bytes;
    size_t differing = 0;
    std::vector<std::string> shown;
    for (size_t e = 0; e < count; ++e) {
      if (std::equal(a.elements.begin() + e * bytes, a.elements.begin() + (e + 1) * bytes,
                     b.elements.begin() + e * bytes))
        continue;
      if (differing++ >= kShown) continue;
      std::vector<size_t> at(a.dims.size());
      for (size_t axis = at.size(), rest = e; axis-- > 0; rest /= a.dims[axis]) at[axis] = rest % a.dims[axis];
      shown.push_back(fmt::format("[{}]", fmt::join(at, ", ")));
    }
    if (differing != 0) {
      text += fmt::format("  output {}: {} of {} elements, first at {}\n", i, differing, count, fmt::join(shown, " "));
    }
  }
  return text;
}

// Prints the trial where other values in its working memory give other results in its own graph after it ran than in
// a graph of their own.
void show_other_values_after(const Trial& trial) {
  const std::optional<Trial> other = with_other_values(trial);
  if (!other) return;
  fill_vtcm(0);
  const std::string alone = fingerprint(*other, outcome_of(*other));
  fill_vtcm(0);
  const std::string after = fingerprint(*other, outcome_after(trial, *other));
  if (alone != after) {
    std::cout << "other values after an execution of the trial, other results:\n" << alone << after << trial;
  }
}

// Prints the trial where its outputs' elements, as the runtime finds them, differ after outputs that held zeros and
// after outputs that held ones.
void show_filled_outputs(const Trial& trial) {
  Trial probed = trial;
  probed.probe_outputs = true;
  const auto after = [&](uint8_t fill) {
    probed.output_fill = fill;
    fill_vtcm(0);
    return outcome_of(probed);
  };
  const Outcome zeros = after(0x00), ones = after(0xFF);
  const std::string differing = differing_elements(zeros.probed, ones.probed);
  if (zeros.status != ones.status || !differing.empty()) {
    std::cout << fmt::format("other bytes in the outputs, other results:\n{} {}\n{} {}\n", trial.signature,
                             zeros.status, trial.signature, ones.status)
              << differing << trial;
  }
}

// Runs a trial, and prints its fingerprint (`hashes` 1) with its outputs (2). Where the trial does not run in place, it
// runs again in `other_slices` slices, with `vtcm` over VTCM that holds other bytes, with `fill` over outputs that
// hold other bytes, and with `twice` over other values in working memory after itself, and is printed where that
// changes its fingerprint.
Outcome observe(const Trial& trial, const Observation& observation) {
  const bool again = observation.other_slices != 0 || observation.vtcm || observation.fill || observation.twice;
  if (again) fill_vtcm(0);
  const Outcome outcome = outcome_of(trial);
  if (observation.hashes != 0) std::cout << fingerprint(trial, outcome);
  if (observation.hashes >= 2) {
    for (const HostTensor& output : outcome.outputs) {
      if (holds_codes(output)) std::cout << fmt::format("  {}\n", fmt::join(output.codes(), " "));
    }
  }
  if (!again || trial.in_place) return outcome;
  const std::string first = fingerprint(trial, outcome);
  if (observation.other_slices != 0) {
    Trial sliced = trial;
    sliced.options.slices = observation.other_slices;
    fill_vtcm(0);
    const std::string second = fingerprint(sliced, outcome_of(sliced));
    if (first != second) std::cout << "other slices, other results:\n" << first << second << trial;
  }
  if (observation.vtcm) {
    fill_vtcm(0xFF);
    const std::string second = fingerprint(trial, outcome_of(trial));
    if (first != second) std::cout << "other bytes left in VTCM, other results:\n" << first << second << trial;
  }
  // A graph whose execution failed may refuse the next one: the trial's graph runs the other values after a success.
  if (observation.twice && outcome.status == 0) show_other_values_after(trial);
  if (observation.fill && outcome.status == 0) show_filled_outputs(trial);
  return outcome;
}

// The signatures of each op.
std::map<std::string, std::vector<std::string>> registered_ops() {
  std::map<std::string, std::vector<std::string>> ops;
  for (const std::string& signature : kivra::registered_op_deserializers()) {
    const bool is_variant = kivra::BoundVariant::of(kivra::find_op_deserializer(signature)->deserializer);
    if (is_variant && !signature.starts_with("Fence")) ops[op_name(signature)].push_back(signature);
  }
  return ops;
}

GraphWriter working_graph(char element) {
  constexpr uint32_t kDepth = 32;
  GraphWriter graph;
  const TensorId in = to_blocks(graph, graph.input({{'f', element}, {1, 9, 9, kDepth}, {128, 0.5f}}));
  const TensorSpec spec = graph.spec(in);
  const auto weights = [&](uint32_t size, uint32_t outputs) {
    return HostTensor::random({"fB", {size, size, kDepth, outputs}, {128, 0.01f}}, size);
  };
  const auto add_conv = [&](uint32_t size, uint32_t out_size, const ConvOptions& options) {
    const TensorSpec out{spec.type, {1, out_size, out_size, kDepth}, {0, 4}};
    conv(graph, in, {weights(size, kDepth), std::vector<float>(kDepth), out, options});
  };
  add_conv(1, 9, {});
  add_conv(3, 7, {.activation = Activation::kRelu});
  add_conv(3, 4, {.stride_height = 2, .stride_width = 2});
  add_conv(3, 5, {.dilation_height = 2, .dilation_width = 2});
  for (uint32_t stride : {1, 2}) depthwise(graph, in, {weights(3, 1), std::vector<double>(kDepth), {0, 4}, stride});
  max_pool(graph, in, 3, 2);
  softmax(graph, in);
  multiply(graph, add(graph, in, in, spec), requantize(graph, in, spec), spec);
  flatten(graph, reshape(graph, concat(graph, {in, in}, 2), {1, 18, 9, kDepth}));
  padded_copy(graph, in, Margins::all(1));
  pad(graph, in, Margins::all(1));
  graph.output(to_flat(graph, in));
  return graph;
}

std::vector<Trial> working_trials(const std::string& op) {
  static const std::vector<Trial> kAll[] = {trials_of(working_graph('B')), trials_of(working_graph('H'))};
  std::vector<Trial> found;
  for (const std::vector<Trial>& trials : kAll) {
    std::ranges::copy_if(trials, std::back_inserter(found), [&](const Trial& t) { return op_name(t.signature) == op; });
  }
  return found;
}

class HostileOperands : public ::testing::TestWithParam<std::pair<const std::string, std::vector<std::string>>> {};

// Trials that succeed have got past the op's checks, so later ones start from them.
TEST_P(HostileOperands, DoNoHarm) {
  const auto& [op, signatures] = GetParam();
  std::vector<Trial> parents = working_trials(op);
  const LoadedGraph keeps_the_environment_open(GraphWriter().serialize());
  LogCapture log;
  std::mt19937 random(setting("VREK_HOSTILE_SEED", 1));
  const size_t rounds = setting("VREK_HOSTILE_ROUNDS", 1) * std::max<size_t>(1, 16 / signatures.size());
  const Observation observation;

  for (size_t round = 0; round < rounds; ++round) {
    for (const std::string& signature : signatures) {
      Mutator mutator(signature, random());
      const bool afresh = parents.empty() || random() % 8 == 0;
      Trial trial = afresh ? mutator.guess() : mutator.mutate(parents[random() % parents.size()]);
      const uint32_t trace = setting("VREK_HOSTILE_TRACE", 0);
      if (trace == 1) std::cerr << trial;
      if (trace >= 2) describe(std::cerr, trial, SIZE_MAX);
      ASSERT_NO_THROW(if (observe(trial, observation).status == 0) parents.push_back(trial)) << trial;
      log.clear();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Every, HostileOperands, ::testing::ValuesIn(registered_ops()), [](const auto& test) {
  std::string name = test.param.first + '_' + std::to_string(test.index);
  std::ranges::replace_if(
      name, [](char letter) { return !std::isalnum(letter); }, '_');
  return name;
});

// One table entry for each of 32 channels: a scale word of 2^-8, and its bias.
HostTensor scale_table() {
  return HostTensor::from_formula({"Fi", {1, 1, 1, 64}}, [](const Index& i) { return i[3] < 32 ? 16 << 10 : 1000; });
}

// A trial that succeeds, with the same first output, whether VTCM held zeros or ones when its graph loaded.
void expect_success_whatever_vtcm_held(const Trial& trial) {
  std::vector<Outcome> outcomes;
  for (const uint8_t left_over : {0x00, 0xFF}) {
    fill_vtcm(left_over);
    outcomes.push_back(outcome_of(trial));
    EXPECT_EQ(outcomes.back().status, 0) << trial.signature;
  }
  EXPECT_EQ(outcomes[0].outputs.front().codes(), outcomes[1].outputs.front().codes()) << trial.signature;
}

// Sixteen output channels of 16-bit weights take one group of 32 columns, and the weights may stop there.
TEST(ConvolutionOperands, SixteenBitWeightsOfHalfAGroupAreReadNoFurther) {
  const HostTensor in = HostTensor::random({"CH", {1, 4, 12, 32}}, 1);
  const HostTensor weights = HostTensor::random({"Xwb", {1, 1, 32, 32}}, 2);
  const HostTensor table = scale_table();
  constexpr int32_t k16BitWeights = 0x40;
  const Trial trial{"ConvLayer_s1.opt@CH*2.Xwb.Fi.t.fi",
                    1,
                    {HostTensor({"CH", {1, 4, 12, 16}}), in, weights, table, HostTensor::scalar(k16BitWeights),
                     HostTensor::from_formula({"fi", {1, 1, 1, 1}}, [](const Index&) { return 0; })},
                    {}};
  EXPECT_TRUE(succeeds(trial));
}

// A convolution compiled when its graph loads reads its flags and its dilation then, from operands that may lie in
// VTCM, which holds what an earlier client left there until the execution writes them. The words that count are the
// execution's.
TEST(ConvolutionOperands, WordsInVtcmCountAsTheExecutionFindsThem) {
  const HostTensor table = scale_table();
  const HostTensor no_flags = HostTensor::from_codes({"CB", {1, 1, 1, 1}, {0, 1.0f}}, {0});
  const HostTensor no_dilation = HostTensor::from_codes({"CB", {1, 1, 1, 2}, {0, 1.0f}}, {1, 1});
  const auto inputs = [&](uint32_t filter, Dims in) {
    return std::vector{HostTensor::random({"CB", in}, 1), HostTensor::random({"Xwb", {filter, filter, 32, 32}}, 2),
                       table};
  };
  std::vector<HostTensor> plain = inputs(1, {1, 4, 12, 32}), dilated = inputs(3, {1, 6, 12, 32});
  plain.insert(plain.begin(), HostTensor({"CB", {1, 4, 12, 32}}));
  plain.push_back(no_flags);
  dilated.insert(dilated.begin(), HostTensor({"CB", {1, 4, 10, 32}}));
  dilated.insert(dilated.end(), {no_dilation, no_flags});
  for (const Trial& trial : {Trial{"ConvLayer_s1.opt@CB*2.Xwb.Fi.t", 1, plain, {}},
                             Trial{"DilatedConvLayer_s1.opt@CB*2.Xwb.Fi.t*2", 1, dilated, {}}}) {
    expect_success_whatever_vtcm_held(trial);
  }
}

// A float16 convolution plans when its graph loads, from its dilation among other words. Where those lie in VTCM,
// the words that count are the execution's.
TEST(ConvolutionOperands, Float16WordsInVtcmCountAsTheExecutionFindsThem) {
  GraphWriter graph;
  const Fp16ConvLayer layer{.weights = HostTensor::random({"fe", {3, 3, 32, 32}}, 2, -0.1, 0.1),
                            .biases = std::vector<float>(32, 0.5f),
                            .output = {"Ce", {1, 8, 8, 32}},
                            .dilation_height = 2,
                            .dilation_width = 2};
  conv_fp16(graph, graph.input({"Ce", {1, 12, 12, 32}}), layer);
  size_t found = 0;
  for (Trial trial : trials_of(graph)) {
    if (!trial.signature.starts_with("DilatedConvLayer_s1.fp16")) continue;
    ++found;
    trial.operands[4] = HostTensor::from_codes({"CB", {1, 1, 1, 2}, {0, 1.0f}}, {2, 2});  // the dilation
    expect_success_whatever_vtcm_held(trial);
  }
  EXPECT_EQ(found, 1u);
}

// An operand of any type may be a tensor of sizes alone, which holds none of the values that they claim. Ops that walk
// such operands' elements refuse them first.
TEST(OperandsOfSizesAlone, AreRefusedBeforeAnyWalk) {
  const HostTensor claim = HostTensor::shape({1, 65536, 65536, 2});  // eight billion elements
  const HostTensor tall = HostTensor::shape({65536, 65536, 2, 1});   // the same in one channel
  const HostTensor one = HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1.0});
  const HostTensor zero = HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {0});
  const HostTensor index = HostTensor({"fB", {1, 1, 1, 1}});
  const std::pair<std::string, std::vector<HostTensor>> cases[] = {
      {"MatMul@t*3", {claim, claim, claim}},
      {"Batch_MatMul@t*3", {claim, claim, claim}},
      {"MatMul_bias@t*4", {claim, claim, claim, HostTensor::shape({1, 1, 1, 2})}},
      {"GatherNd@t*2.fB.fi", {claim, claim, index, zero}},
      {"InstanceNorm@t*4.ff", {claim, claim, claim, claim, one}},
      {"LayerNorm@t*2", {claim, claim}},
      {"LRN@t*2.fi.ff*3.t", {claim, claim, zero, one, one, one, zero}},
      {"PRelu@t*3", {claim, claim, claim}},
      {"Power@t*5", {claim, claim, claim, claim, claim}},
      {"Softmax@t*3", {claim, claim, one}},
      {"DepthwiseConv2d_valid@t*5", {tall, tall, tall, HostTensor::shape({1, 1, 1, 1}), tall}},
  };
  for (const auto& [signature, operands] : cases) {
    EXPECT_EQ(status_of({signature, 1, operands, {}}), kivra::to_result(kivra::GraphStatus::ShapeMismatch))
        << signature;
  }
}

int plans_made = 0;
int count_plan(const kivra::Tensor&) { return ++plans_made; }
void follow_plan(const int&, const kivra::Tensor&) {}

constexpr kivra::OpVariant kVariants[] = {{kivra::compiled_op<follow_plan, count_plan>, {"Planned@t"}}};
const kivra::OpRegistration kRegistration(kVariants);

// Such a tensor may claim more bytes than its pool has.
TEST(CompressedOperands, AreNotShownToCompileSteps) {
  constexpr uint32_t kPoolCompanion = 0x0004;
  for (const uint32_t compression_mode : {0, 1}) {
    GraphWriter graph;
    graph.add_aux_record({aux_tag("WC"), {compression_mode}});
    const PoolId pool = graph.add_pool(PoolClass::kConstants, kPoolTagged);
    graph.add_pool(PoolClass::kConstants, kPoolCompanion);
    graph.op_with_outputs("Planned@t", {}, {graph.constant(HostTensor({"fb", {1, 1, 8, 32}}), {.pool = pool})});

    plans_made = 0;
    const LoadedGraph loaded(graph.serialize({.constants = Constants::kSeparate}));
    ASSERT_EQ(loaded.load_status(), 0);
    EXPECT_EQ(loaded.execute().status == 0, compression_mode == 0);
    EXPECT_EQ(plans_made, compression_mode == 0 ? 1 : 0);
  }
}

// An operand of any type may have five axes. Its sizes then name its first four axes, where the coordinates of its
// elements name the last four, so that an op that reads it by batch, row, column and channel refuses it.
TEST(OperandsOfFiveAxes, AreRefusedWhereFourCoordinatesRead) {
  const HostTensor row = HostTensor::random({"ff", {1, 1, 1, 4}}, 1);
  const HostTensor empty_axis = HostTensor({"f5f", {1, 1, 1, 4, 0}});  // the sizes of `row`, and no element
  const std::pair<std::string, std::vector<HostTensor>> cases[] = {
      {"LayerNormConst@t*5", {row, row, row, empty_axis, HostTensor::scalar(1e-5f)}},
      {"zero_group_weights@t*3", {empty_axis, empty_axis, HostTensor::scalar(1)}},
  };
  for (const auto& [signature, operands] : cases) {
    EXPECT_EQ(status_of({signature, 1, operands, {}}), kivra::to_result(kivra::GraphStatus::ShapeMismatch))
        << signature;
  }
}

}  // namespace
}  // namespace vrek::testing
