#include <gmock/gmock.h>

#include <cstring>

#include "testing/log_capture.h"
#include "tests/ops/conv/operands.h"

namespace vrek::testing {
namespace {

constexpr int32_t kComposeFailed = -1;
constexpr uint32_t kPoisonWord = 0xA5A5A5A5;

using Words = std::vector<uint32_t>;

HostTensor record_of(const Words& words) {
  return HostTensor::from_codes({"fi", {1, 1, 1, static_cast<uint32_t>(words.size())}},
                                std::vector<double>(words.begin(), words.end()));
}

struct Composed {
  int32_t status;
  std::vector<uint8_t> bytes;  // of the destination

  Words words() const {
    Words result(bytes.size() / 4);
    std::memcpy(result.data(), bytes.data(), 4 * result.size());
    return result;
  }
};

// Runs the op into a graph output of `area` words, or into persistent state.
Composed compose(const std::string& name, uint32_t area, const Words& record, const std::vector<HostTensor>& data,
                 bool persistent = false) {
  GraphWriter graph;
  const TensorSpec spec{"fi", {1, 1, 1, area}};
  const TensorId selector = persistent ? graph.declare_persistent_state(spec) : graph.declare_output(spec);
  std::vector<TensorId> inputs = {selector, graph.constant(record_of(record))};
  for (const HostTensor& input : data) inputs.push_back(graph.preset(input));
  graph.op_with_outputs(name + "@s4.fi.t.", {}, inputs, {.variadic = true});
  if (persistent) {  // read back through an output
    const TensorId dims = graph.shape(spec.dims);
    graph.output(graph.op("*Input@t.s4*3.", spec, {selector, dims, dims}));
  }
  const Inspection run = inspect(graph);
  const HostTensor& result = run.outputs.at(0);
  return {run.status, {result.storage().begin(), result.storage().begin() + 4 * area}};
}

HostTensor words_input(const Words& words) { return record_of(words); }

TEST(ComposeWeights, PlacesInputsAtTheirOffsetsAndZeroesTheRest) {
  // A 10-byte input takes 3 words, its last 2 bytes zero; an offset below the previous end follows it directly.
  const HostTensor ten = HostTensor::from_codes({"fB", {1, 1, 1, 10}}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  const Words record = {1, 3, 0, 10, 1, 2, 2, 3, 0, 1};
  const Composed run =
      compose("ComposeWeights_output^010", 10, record, {words_input({11, 12}), ten, words_input({13})});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.words(), ::testing::ElementsAre(0, 11, 12, 0x04030201, 0x08070605, 0x0A09, 13, 0, 0, 0));

  // No inputs zero the whole area, in both forms.
  EXPECT_THAT(compose("ComposeWeights_output^010", 4, {1, 0, 0, 4}, {words_input({1})}).words(), ::testing::Each(0u));
  EXPECT_THAT(compose("ComposeWeights_output", 4, {0, 0, 0, 4}, {words_input({1})}).words(), ::testing::Each(0u));
  EXPECT_THAT(compose("ComposeWeights_output^010", 4, {1, 0, 0, 4}, {}).words(), ::testing::Each(0u));
}

TEST(ComposeWeights, ZeroRangesClearBytesOfOneBlock) {
  // An 8-bit crouton of three blocks; block 2, byte 16 by the packed word of version 3, 8 bytes long.
  const HostTensor blocks = HostTensor::random({"cB", {1, 8, 24, 32}}, 5);
  const Words v3 = {3, 1, 1, 1536, 0, 0, 0, 0, 0, 1, 77, 0x00020010, 8};
  for (const bool persistent : {false, true}) {
    const Composed run = compose("ComposeWeights_output^010", 1536, v3, {blocks}, persistent);
    ASSERT_EQ(run.status, 0);
    std::vector<uint8_t> expected(blocks.storage().begin(), blocks.storage().end());
    std::fill_n(expected.begin() + 2 * 2048 + 16, 8, 0);
    EXPECT_EQ(run.bytes, expected) << persistent;
  }
  // A range in a block that the input lacks disables all of its ranges, even one of length 0.
  const Words bad = {4, 1, 0, 1536, 0, 0, 0, 0, 0, 2, 2, 16, 8, 3, 0, 0};
  const Composed run = compose("ComposeWeights_output^010", 1536, bad, {blocks});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.bytes, std::vector<uint8_t>(blocks.storage().begin(), blocks.storage().end()));
}

TEST(ComposeWeights, TheTileFormFillsItsStretch) {
  // Header block {7, 8}, copied by flag bit 0; the input fills words 4 and 5 of tile [2, 7); bit 1 zeroes to the end.
  const auto tile = [](uint32_t flags, uint32_t length) {
    return compose("ComposeWeights_output_tile", 9, {3, 1, 2, 9, 2, 7, flags, 0, 4, length, 7, 8},
                   {words_input({21, 22})});
  };
  const Composed plain = tile(0, 3);
  ASSERT_EQ(plain.status, 0);
  EXPECT_THAT(plain.words(),
              ::testing::ElementsAre(kPoisonWord, kPoisonWord, 0, 0, 21, 22, 0, kPoisonWord, kPoisonWord));
  EXPECT_THAT(tile(3, 3).words(), ::testing::ElementsAre(7, 8, 0, 0, 21, 22, 0, 0, 0));

  // Version 4 rounds blocks up to whole words and clears its zero ranges: bytes 1 and 2 of the 5-byte input.
  const HostTensor five = HostTensor::from_codes({"fB", {1, 1, 1, 5}}, {1, 2, 3, 4, 5});
  const Composed rounded =
      compose("ComposeWeights_output_tile", 4, {4, 1, 0, 4, 0, 4, 0, 0, 1, 2, 0, 0, 0, 1, 0, 1, 2}, {five});
  ASSERT_EQ(rounded.status, 0);
  EXPECT_THAT(rounded.words(), ::testing::ElementsAre(0, 0x04000001, 0x05, 0));

  // One word past the tile's end fails with nothing written.
  const LogCapture log(VELKOR_LOG_ERROR);
  const Composed past = tile(1, 4);
  EXPECT_EQ(past.status, kComposeFailed);
  EXPECT_TRUE(
      log.contains("compose_weights:328::ERROR:ComposeWeights_output_tile: input 0 off=4 len=4 out of tile "
                   "[2,7)"))
      << log.text();
  EXPECT_THAT(past.words(), ::testing::Each(kPoisonWord));
}

TEST(ComposeWeights, RecordsThatReachPastTheAreaWriteNothing) {
  struct Case {
    const char* name;
    Words record;
    const char* line;
  } cases[] = {
      {"ComposeWeights_output^010", {5, 0, 0, 4}, ":80::ERROR:control rec has unsupported version 5"},
      {"ComposeWeights_output^010", {1, 2, 0, 4, 0, 0}, ":85::ERROR:control rec too short: words=6 required_min=8"},
      {"ComposeWeights_output^010", {1, 0, 0, 5}, ":88::ERROR:control rec says output area is 5 words, actual is 4"},
      {"ComposeWeights_output^010", {1, 1, 0, 4, 3, 2}, "past word 4"},  // two words from word 3
      {"ComposeWeights_output^010", {1, 2, 0, 4, 0, 2, 1, 1}, "places 2 inputs, but there are 1"},
      {"ComposeWeights_output", {0, 0, 0, 5}, "fills 5 words of 4"},
      {"ComposeWeights_output", {0, 1, 0, 4, 3, 0}, "past word 4"},
      {"ComposeWeights_output_tile", {3, 1, 0, 4, 0, 4, 0, 0, 0, 1}, ":330::ERROR"},  // two words, one reserved
      {"ComposeWeights_output_tile", {3, 2, 0, 4, 0, 4, 0, 0}, ":263::ERROR"},
      {"ComposeWeights_output_tile", {3, 1, 0, 4, 3, 2, 0, 0}, "bad tile [3,2)"},
  };
  for (const Case& c : cases) {
    const LogCapture log(VELKOR_LOG_ERROR);
    const Composed run = compose(c.name, 4, c.record, {words_input({1, 2})});
    EXPECT_EQ(run.status, kComposeFailed) << c.line;
    EXPECT_THAT(run.words(), ::testing::Each(kPoisonWord)) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
}

}  // namespace
}  // namespace vrek::testing
