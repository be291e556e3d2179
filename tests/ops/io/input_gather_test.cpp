/*
 * Checks ops that use numbers from a graph input to pick table rows and copy them into an output,
 * together with an op that unpacks nibbles. Two small structs hold a valid setup for a registered
 * variant; a test changes a field or two, runs it, and compares the output with rows read from a
 * table rebuilt from the same seed. Two load options steer the runs: one makes variants with a
 * scratch output stage their indices there first, the other sets the bypass flag on copies from
 * graph inputs. Transfers are told apart by their width in bytes, so the sizes chosen here matter
 * to the flag checks.
 */
#include <gmock/gmock.h>

#include "input_fixture.h"
#include "platform/dma.h"
#include "testing/log_capture.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr int32_t kSelectionFailed = 98;
// The graphs here have at most two inputs, so number 8 does not exist; the message names the count
// that would be needed, 9.
constexpr uint32_t kNoSuchInput = 8;

// Both options are written out even when off, so a run does not lean on their defaults.
LoadOptions dma_only(bool on, bool bypass = false) {
  return {.options = {{"io_dma_only", on ? "1" : "0"}, {"io_dma_bypass", bypass ? "1" : "0"}}};
}

// The rows of a table one after the other; -1 stands for a row of `pad`.
std::vector<double> rows_of(const HostTensor& table, const std::vector<int>& rows, double pad = 0) {
  std::vector<double> codes;
  for (const int row : rows) {
    // The cast keeps the comparison signed, because d has to be an int for the coordinate list.
    for (int d = 0; d < static_cast<int>(table.dims()[3]); ++d)
      codes.push_back(row < 0 ? pad : table.code({0, 0, row, d}));
  }
  return codes;
}

// Two rows of three indices, from (1, 1) on in a matrix of 3 x 5, into a table of 6 rows.
struct Gather {
  explicit Gather(const char* expression) : Gather(variants_matching(expression).at(0)) {}
  explicit Gather(const Variant& chosen) : variant(chosen) {}

  // Types are listed with the outputs first, so an F in second place is a scratch output and not
  // the table.
  bool has_scratch() const { return variant.types[1][0] == 'F'; }
  // The fixed seed lets a test call this again after the run and get the same rows for its
  // expected values.
  HostTensor table() const {
    // The element letter comes from the output type, because the signature names no table type
    // when the table is a graph input.
    return HostTensor::random({{'f', variant.types[0][1]}, table_dims, {}, {}, {}, table_flags}, 1);
  }

  OpRun run(bool stages = false) const {
    const auto shape = HostTensor::shape;
    std::vector<TensorSpec> outputs = {{variant.types[0], out_dims}};
    if (has_scratch()) outputs.push_back({variant.types[1], {1, 1, 1, scratch_size}});
    // The first type after the outputs belongs to the table operand; s4 there means that a
    // selector takes the table's place.
    const bool table_is_input = variant.types[outputs.size()] == "s4";
    const bool float_indices = variant.signature.find(".fp@") != std::string::npos;
    // Both sources are always supplied, the indices as input 0 and the table as input 1, even when
    // the table also goes in as an operand.
    return run_with_inputs(variant.signature, outputs,
                           {table_is_input ? input_selector(table_input) : table(), input_selector(index_input),
                            shape({0, 0, 0, 0}), shape({1, 3, 5, 1}), shape(start), shape({0, 0, 0, 0})},
                           {HostTensor::from_codes({float_indices ? "ff" : "fi", {1, 3, 5, 1}}, indices), table()},
                           dma_only(stages, bypass));
  }

  Variant variant;
  // Read as 3 rows of 5, the window from (1, 1) covers 5, 0, 2 and then 2, 4, 1. The nines around
  // it are no valid rows of a 6-row table, so a lookup that strays from the window fails instead
  // of passing by chance.
  std::vector<double> indices = {9, 9, 9, 9, 9, 9, 5, 0, 2, 9, 9, 2, 4, 1, 9};
  Dims start = {0, 1, 1, 0};
  Dims out_dims = {1, 2, 3, 7};
  Dims table_dims = {1, 1, 6, 7};
  // One entry for each of the 2 x 3 indices in the window.
  uint32_t scratch_size = 6;
  uint32_t index_input = 0;
  uint32_t table_input = 1;
  bool bypass = false;
  uint16_t table_flags = 0;
};

constexpr char kPlain[] = R"(InputGather2DDMAQuant@FB.*)";
constexpr char kWorker[] = R"(.*Worker@.*)";

TEST(InputGather, EveryVariantCopiesTheRowsThatItsWindowNames) {
  const auto variants = variants_matching(R"(\*?InputGather2DDMAQuant.*)");
  EXPECT_EQ(variants.size(), 21u);
  for (const Variant& variant : variants) {
    for (const bool option : {false, true}) {
      SCOPED_TRACE(variant.signature);
      const Gather gather(variant);
      const OpRun run = gather.run(option);
      EXPECT_EQ(run.output().codes(), rows_of(gather.table(), {5, 0, 2, 2, 4, 1}));
      if (!gather.has_scratch()) continue;
      // Worker variants fill the scratch whatever the option says. The others leave it untouched
      // without the option, so the poison has to survive.
      if (option || variant.signature.find("Worker") != std::string::npos) {
        EXPECT_THAT(run.outputs[1].codes(), ElementsAre(5, 0, 2, 2, 4, 1));
      } else {
        EXPECT_THAT(run.outputs[1].storage(), Each(kPoison));
      }
    }
  }
}

TEST(InputGather, FloatsAreCutAndRowsLandBackToBackInAWiderOutput) {
  Gather gather(R"(InputGather2DDMAQuant\.fp@FB.*)");
  // Cutting goes toward zero: 2.9 gives row 2, 5.5 gives row 5, and -0.5 gives row 0, where
  // rounding down would give -1 and a refusal.
  gather.indices = {2.9, -0.5, 1, 1, 1, 3, 3, 3, 3, 5.5, 9, 9, 9, 9, 9};
  gather.start = {0, 0, 0, 0};
  gather.out_dims = {1, 2, 6, 7};
  // The index matrix is only 5 wide, so 2 x 5 = 10 rows are copied. The second line starts at
  // output row 5 and not at 6, and the last two of the 12 rows keep the poison.
  EXPECT_EQ(gather.run().output().codes(), rows_of(gather.table(), {2, 0, 1, 1, 1, 3, 3, 3, 3, 5, -1, -1}, kPoison));
}

TEST(InputGather, RefusesWhatLiesOutsideAnOperand) {
  struct Case {
    const char* variant;
    void (*spoil)(Gather&);
    int32_t status;
    const char* message;
  };
  // Each case spoils one field of a valid setup. Positions 7 and 13 of the indices lie inside the
  // window, as its second and last entry. A start column of 3 would read columns 3 to 5 of a
  // matrix that ends at column 4.
  const Case cases[] = {
      {kPlain, [](Gather& g) { g.indices[7] = -1; }, kBadInput,
       "input_dma_gather:179::ERROR:bad input in InputGather2DDMAQuant; weight sel = -1; range is 0..5\n"},
      {kWorker, [](Gather& g) { g.indices[13] = 6; }, kBadInput, ":329::ERROR:bad input in InputGather2DDMAQuant"},
      {kPlain, [](Gather& g) { g.start[2] = 3; }, kBadInput, "outside its indices"},
      {kPlain, [](Gather& g) { g.start[1] = -1; }, kBadInput, "outside its indices"},
      {kPlain, [](Gather& g) { g.out_dims[3] = 6; }, kBadInput, "outside its output"},
      {kPlain, [](Gather& g) { g.table_dims[0] = 0; }, kBadInput, "outside its table"},
      {kWorker, [](Gather& g) { g.scratch_size = 5; }, kBadInput, "outside its scratch"},
      {kPlain, [](Gather& g) { g.index_input = kNoSuchInput; }, kSelectionFailed, "does not have 9 inputs"},
      {kWorker, [](Gather& g) { g.index_input = kNoSuchInput; }, kSelectionFailed, ":277::ERROR:input select failed"},
      {R"(.*Quant@Fb\.s4.*)", [](Gather& g) { g.table_input = kNoSuchInput; }, kSelectionFailed, ":382::ERROR:input"},
      {R"(.*Quant@Fb\.Fi.*)", [](Gather& g) { g.table_input = kNoSuchInput; }, kSelectionFailed, ":403::ERROR:input"},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps a message of an earlier case from satisfying this one.
    const LogCapture log;
    Gather gather(c.variant);
    c.spoil(gather);
    EXPECT_EQ(gather.run().status, c.status) << c.message;
    EXPECT_TRUE(log.contains(c.message)) << log.text();
  }
}

TEST(InputGather, TellsATaggedTableFromAnUnalignedOne) {
  const auto table = HostTensor::random({"fB", {1, 1, 6, 7}}, 2);
  const auto indices = HostTensor::from_codes({"fi", {1, 1, 2, 1}}, {5, 0});
  // The tagged table starts on a multiple of 16. The untagged ones start 1, 2 and 8 bytes past
  // one, so low address bits that are set must not be taken for a tag.
  const std::pair<uint32_t, uint32_t> flags_and_offsets[] = {{kPoolTagged, 256}, {0, 257}, {0, 258}, {0, 264}};
  for (const auto& [flags, offset] : flags_and_offsets) {
    GraphWriter graph;
    const TensorId rows =
        graph.constant(table, {.pool = graph.add_pool(PoolClass::kConstants, flags), .offset = offset});
    // One shape of zeros serves several operands, among them the start of the window, which here
    // covers the whole index list.
    const TensorId zeros = graph.shape({0, 0, 0, 0});
    graph.output(
        graph.op("InputGather2DDMAQuant@FB.fB.s4*5.", {"FB", {1, 1, 2, 7}},
                 {rows, graph.declare_input(indices.spec()), zeros, graph.shape(indices.dims()), zeros, zeros}));
    const Execution run = LoadedGraph(graph.serialize({.constants = Constants::kSeparate})).execute({indices});
    EXPECT_EQ(run.outputs[0].codes(), rows_of(table, {5, 0})) << offset;
  }
}

TEST(Unpack4BitDepth, AddsEachSignedNibbleToTheZeroPoint) {
  const auto in = HostTensor::from_codes({"FB", {1, 1, 1, 3}}, {0x7F, 0x80, 0x12});
  const auto unpack = [&](uint32_t depth, int32_t zero) {
    return run_op("unpack_4bit_depth@FB*2", {{"FB", {1, 1, 1, depth}, {zero, 1}}}, {in});
  };
  // The low nibble comes first: 0x7F gives 128 - 1 = 127 and then 128 + 7 = 135. With a zero point
  // of 0, negative sums wrap within the byte, so -1 becomes 255 and -8 becomes 248.
  EXPECT_THAT(unpack(6, 128).output().codes(), ElementsAre(127, 135, 128, 120, 130, 129));
  EXPECT_THAT(unpack(6, 0).output().codes(), ElementsAre(255, 7, 0, 248, 2, 1));

  const LogCapture log;
  // Three input bytes hold six nibbles, so an output depth of 7 does not match.
  EXPECT_EQ(unpack(7, 128).status, kBadInput);
  EXPECT_TRUE(log.contains(":355::ERROR:unpack_4bit_depth: shape mismatch (in [1,1,1,3] vs out [1,1,1,7])"));
}

// Setup for the op that joins three table rows of 128 values into one output row of 384. The two
// missing_ fields shrink an output below what `count` needs, to provoke a refusal.
struct Trigrams {
  static constexpr int kPad = 0x34;

  bool has_scratch() const { return variant.types[1] == "Ff"; }
  HostTensor table() const {
    // The table's type is the last but one in the signature, whether or not a scratch output comes
    // before it.
    return HostTensor::random({variant.types[variant.types.size() - 2], {1, 1, 5, length}}, 3);
  }

  OpRun run(const std::vector<double>& tokens, uint32_t count) const {
    std::vector<TensorSpec> outputs = {{"FB", {1, 1, count - missing_trigrams, 384}}};
    if (has_scratch()) outputs.push_back({"Ff", {1, 1, 1, count - missing_scratch}});
    const auto source = HostTensor::from_codes({"ff", {1, 1, 1, uint32_t(tokens.size())}}, tokens);
    return run_with_inputs(variant.signature, outputs,
                           {input_selector(0), word(0x1200 | kPad), table(), HostTensor::shape({1, 1, count, 1})},
                           {source}, dma_only(stages, bypass));
  }

  Variant variant = variants_matching(R"(.*MobileBert.*@FB\.Ff.*)").at(0);
  uint32_t length = 128;
  uint32_t missing_trigrams = 0;
  uint32_t missing_scratch = 0;
  bool stages = true;
  bool bypass = false;
};

TEST(Trigrams, EveryVariantJoinsTheNextTheCurrentAndThePreviousRow) {
  const auto variants = variants_matching(".*tripleMobileBertPattern.*");
  EXPECT_EQ(variants.size(), 6u);
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.signature);
    const Trigrams op{variant};
    // Token 3 is followed by 1 and has nothing before it, which gives rows 1, 3, pad; token 1 then
    // gives pad, 1, 3.
    EXPECT_EQ(op.run({3, 1}, 2).output().codes(), rows_of(op.table(), {1, 3, -1, -1, 1, 3}, op.kPad));

    // Only the first four tokens count. The fifth, 9, is no row of the 5-row table, so using it
    // even as the next neighbour would show. 4.5 picks row 4.
    const OpRun run = op.run({3, 1, 4.5, 0, 9}, 4);
    EXPECT_EQ(run.output().codes(), rows_of(op.table(), {1, 3, -1, 4, 1, 3, 0, 4, 1, -1, 0, 4}, op.kPad));
    if (op.has_scratch()) {
      // Staging copies the tokens as they are; 4.5 is cut only when it is used as an index.
      EXPECT_THAT(run.outputs[1].codes(), ElementsAre(3, 1, 4.5, 0));
      const Trigrams direct{.variant = variant, .stages = false};
      EXPECT_THAT(direct.run({3, 1}, 2).outputs[1].storage(), Each(kPoison));
    }
  }
}

TEST(Trigrams, RefuseBadTokensAndOperandsThatAreTooSmall) {
  const auto refusal = [](const Trigrams& op, const std::vector<double>& tokens, uint32_t count) {
    const LogCapture log;
    EXPECT_EQ(op.run(tokens, count).status, kBadInput);
    return log.text();
  };
  using ::testing::HasSubstr;
  // Tokens are checked two at a time, so the message names the pair 0,5. With an odd count the
  // last token is checked alone, as the next case shows.
  EXPECT_THAT(refusal({}, {0, 5, 0}, 3), HasSubstr("index pair = 0,5; range is 0..4\n"));
  EXPECT_THAT(refusal({}, {0, 4, -1}, 3), HasSubstr("index = -1; range is 0..4\n"));
  // A count of 1 is refused although two tokens are there; a count of 3 is refused because only
  // two are.
  EXPECT_THAT(refusal({}, {0, 0}, 1), HasSubstr("outside its indices"));
  EXPECT_THAT(refusal({}, {0, 0}, 3), HasSubstr("outside its indices"));
  EXPECT_THAT(refusal({.length = 127}, {0, 0}, 2), HasSubstr("outside its table"));
  EXPECT_THAT(refusal({.missing_trigrams = 1}, {0, 0}, 2), HasSubstr("outside its output"));
  EXPECT_THAT(refusal({.missing_scratch = 1}, {0, 0}, 2), HasSubstr("outside its scratch"));
}

// Indices that the staging copies from a graph input pass the cache if the option says so; table rows never do.
TEST(InputGather, IndicesStagedFromAGraphInputMayBypassTheCache) {
  for (const bool bypass : {false, true}) {
    const uint32_t flags = bypass ? kivra::kDmaSourceBypass : 0;
    Gather gather(R"(\*InputGather2DDMAQuant@FB\.Fi.*)");
    gather.bypass = bypass;
    const TransferLog transfers;
    ASSERT_EQ(gather.run(true).status, 0);
    // Both index rows travel in one transfer with a width of 12 bytes, hence a single entry.
    EXPECT_THAT(transfers.flags_of_width(3 * 4), ElementsAre(flags));  // two rows of three indices
    EXPECT_THAT(transfers.flags_of_width(7), Each(0u));

    const TransferLog staged_tokens;
    ASSERT_EQ(Trigrams{.bypass = bypass}.run({3, 1, 4}, 2).status, 0);
    // Two of the three tokens are staged, which makes one transfer of 8 bytes.
    EXPECT_THAT(staged_tokens.flags_of_width(2 * 4), ElementsAre(flags));
  }
}

// The host marks the shape of a table whose rows are to pass the cache, whether the table is an operand or an input.
TEST(InputGather, TableRowsPassTheCacheWhereTheirShapeAsks) {
  for (const Variant& variant : variants_matching(R"(\*?InputGather2DDMAQuant@FB.*)")) {
    for (const uint16_t flags : {0, 1}) {
      SCOPED_TRACE(variant.signature + (flags ? ", marked" : ""));
      Gather gather(variant);
      gather.table_flags = flags;
      const TransferLog transfers;
      ASSERT_EQ(gather.run(true).status, 0);
      // Each also accepts an empty list, so the first matcher makes sure that rows were copied at
      // all.
      EXPECT_THAT(transfers.flags_of_width(7), AllOf(Not(IsEmpty()), Each(flags ? kivra::kDmaSourceBypass : 0u)));
    }
  }
}

}  // namespace
}  // namespace vrek::testing
