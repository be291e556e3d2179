// Whatever a context binary holds, loading and executing it ends in success or a status. The library itself runs the
// example's network here, with every layer that it has, and the sanitizers watch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <random>

#include "examples/fashion/prepare.h"
#include "testing/api/api_client.h"
#include "testing/context/context_writer.h"
#include "testing/log_capture.h"
#include "testing/writer/graph_writer.h"

namespace vrek::testing {
namespace {

using namespace std::chrono_literals;

// Feeds damaged copies of a working context binary to one client and records the status of each.
// `classify` loads a binary, executes it if that succeeded, unloads it, and leaves the result in
// `scores_`. The main test takes the scores of the intact binary first, then runs one damaged copy
// per seed, and at the end expects the intact binary to give the very same scores. The client is
// shared by all runs of a test, so anything that a damaged binary upset in the backend would show
// there.
class DamagedBinary : public ::testing::Test {
 protected:
  // Returns the first failure, or success. The unload also follows a failed load or execution, so
  // each call starts from the same state. `scores_` has a meaning only after success.
  Vrek_ErrorHandle_t classify(const ByteVector& binary) {
    const LogCapture quiet;
    fashion::Image image;
    image.fill(0.5f);
    ClientTensor input{VREK_DATATYPE_FLOAT_32,
                       {1, fashion::kImageSide, fashion::kImageSide, 1},
                       std::as_writable_bytes(std::span(image))};
    ClientTensor output{
        VREK_DATATYPE_FLOAT_32, {1, 1, 1, fashion::kClassCount}, std::as_writable_bytes(std::span(scores_))};
    Vrek_ErrorHandle_t status = client_.load(binary, fashion::kGraphName);
    if (status == VREK_SUCCESS) status = client_.execute(input, output);
    client_.unload();
    return status;
  }

  // The gate test depends on this time limit, as its graph would otherwise wait without end.
  ApiClient client_{500ms};
  fashion::Scores scores_{};
};

// A text that is not a number makes `stoul` throw, which fails the test instead of falling back to
// `otherwise`.
uint32_t setting(const char* variable, uint32_t otherwise) {
  const char* text = std::getenv(variable);
  return text ? std::stoul(text) : otherwise;
}

// Copies the bytes, since a word in a byte vector may not be read through a `uint32_t` pointer.
// The offset must leave four bytes.
uint32_t word_at(const ByteVector& bytes, size_t offset) {
  uint32_t word;
  std::memcpy(&word, &bytes[offset], sizeof word);
  return word;
}

// Most of the binary is weights, where damage only changes the scores. So it is aimed mostly at the serialized graph,
// then at the metadata in front of it, and only now and then at any word.
size_t pick_word(const ByteVector& binary, std::mt19937& random) {
  constexpr uint32_t kGraphMagic = 0x7309F72B;
  constexpr size_t kGraphLengthField = 12;
  size_t graph = 0;
  size_t metadata = 0;
  // Finds the graph by its first word and counts the nonzero words ahead of it. There is no end
  // check, so the binary has to contain a graph.
  for (; word_at(binary, graph) != kGraphMagic; graph += 4) metadata += word_at(binary, graph) != 0;

  const uint32_t aim = random() % 10;
  // Seven draws in ten land here. The graph's length is counted in words, hence the factor 4 for a
  // byte offset.
  if (aim < 7) return graph + random() % word_at(binary, graph + kGraphLengthField) * 4;
  if (aim == 7) return random() % (binary.size() / 4) * 4;
  size_t offset = 0;
  // Stops right behind `skipped` nonzero words, so a long run of zeros is hit at its first word
  // only: in 5, 0, 0, 7 a count of 1 gives offset 4. As `skipped` is below `metadata`, the offset
  // does not pass the start of the graph.
  for (size_t skipped = random() % metadata; skipped > 0; offset += 4) skipped -= word_at(binary, offset) != 0;
  return offset;
}

ByteVector damaged(const ByteVector& original, uint32_t seed) {
  ByteVector binary = original;
  // The standard fixes this generator's sequence, so a seed that failed once gives the same damage
  // again.
  std::mt19937 random(seed);
  const auto below = [&](uint32_t limit) { return static_cast<uint32_t>(random() % limit); };
  for (uint32_t changes = 1 + below(2); changes > 0; --changes) {
    // The place is picked in the original, because an earlier change may have hit the graph's
    // first word or its length. The old value comes from the damaged copy, so two changes to one
    // word add up.
    const size_t offset = pick_word(original, random);
    const uint32_t old = word_at(binary, offset);
    // All entries are computed, in this order, before one is chosen. Reordering or adding an entry
    // that draws a number changes what every seed does.
    const uint32_t choices[] = {0,
                                ~0u,
                                old + 1,
                                old - 1,
                                old * 2,
                                old ^ 1u << below(32),
                                old ^ 1u << below(8),
                                below(64),
                                below(~0u),
                                word_at(binary, pick_word(original, random))};
    std::memcpy(&binary[offset], &choices[below(std::size(choices))], sizeof old);
  }
  return binary;
}

// VREK_MUTATIONS and VREK_FIRST_SEED ask for a longer run, or for one seed.
TEST_F(DamagedBinary, EndsInSuccessOrAStatusAndLeavesTheBackendUsable) {
  const ByteVector binary = fashion::prepare_context_binary(fashion::read_model(FASHION_WEIGHTS));
  ASSERT_EQ(classify(binary), VREK_SUCCESS);
  // A copy, since each later run that executes overwrites `scores_`.
  const fashion::Scores expected = scores_;
  EXPECT_NEAR(std::accumulate(expected.begin(), expected.end(), 0.0), 1, 0.02);

  const uint32_t first_seed = setting("VREK_FIRST_SEED", 0);
  std::map<Vrek_ErrorHandle_t, int> outcomes;
  for (uint32_t seed = first_seed; seed < first_seed + setting("VREK_MUTATIONS", 400); ++seed) {
    ++outcomes[classify(damaged(binary, seed))];
  }
  RecordProperty("outcomes", ::testing::PrintToString(outcomes));
  EXPECT_GE(outcomes.size(), 3u) << "some should run, some fail to load, and some fail to execute";

  ASSERT_EQ(classify(binary), VREK_SUCCESS);
  EXPECT_EQ(scores_, expected);
}

TEST_F(DamagedBinary, AGateThatNeverOpensIsEndedByTheTimedSignal) {
  GraphWriter graph;
  graph.declare_input({"ff", {1, fashion::kImageSide, fashion::kImageSide, 1}});
  graph.declare_output({"ff", {1, 1, 1, fashion::kClassCount}});
  // No op in the graph reports to this checkpoint, so the op that it gates cannot start.
  graph.engine_op("@SyncOp", {}, {.checkpoints = Checkpoints{.gate = graph.add_checkpoint(1)}});
  ContextContents contents;
  // `classify` asks for the graph by this name and passes tensors of the declared shapes, so
  // execution gets as far as the gate.
  contents.addGraph(fashion::kGraphName, graph.serialize());
  EXPECT_EQ(classify(makeContextBinary(contents)), VREK_GRAPH_ERROR_TIMED_OUT);
}

}  // namespace
}  // namespace vrek::testing
