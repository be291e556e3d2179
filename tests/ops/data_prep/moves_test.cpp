/*
 * Checks the ops that move tensors into and out of VTCM, or between layouts, without changing
 * their elements. A sweep over the op registry runs each selected move on a sample tensor and on
 * an output of the wrong size. The tests after it take single moves and look at padding,
 * requantization, loads that a second execution may skip, the flags of the DMA transfers, and
 * tagged constants. Some compare decoded codes, and others look at raw storage, the log or the
 * recorded transfers, where the codes alone would not show the difference.
 */
#include <gmock/gmock.h>

#include "ops_framework/op_registry.h"
#include "ops_framework/op_signature.h"
#include "platform/dma.h"
#include "sim/compute_resource.h"
#include "testing/harness/inspector.h"
#include "testing/harness/shared_memory_check.h"
#include "testing/harness/transfer_log.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

// The execution's status when tagged weights are marked as compressed.
constexpr int32_t kCompressionFailed = 30;

struct Move {
  std::string signature, out_type, in_type;
};

std::vector<Move> registered_moves() {
  std::vector<Move> moves;
  for (const std::string& text : kivra::registered_op_deserializers()) {
    // A signature is taken if it has either text in it. The first operand of a signature is the
    // output, and the second the input.
    if (text.find("_vtcm") == std::string::npos && text.find("flatfloat16") == std::string::npos) continue;
    const auto operands = kivra::OpSignature::parse(text).operands;
    moves.push_back({text, std::string(operands[0].code()), std::string(operands[1].code())});
  }
  return moves;
}

// Blocked tensors get padding, and weights whole blocks.
TensorSpec sample(const std::string& type, uint32_t batches) {
  // The tests for the type's letters go in order: five dimensions first, then weights, then flat
  // or blocked. The batches are left to the caller, which changes them alone to get an output of
  // another size.
  if (type[1] == '5') return {type, {batches, 2, 3, 4, 5}};
  if (type[0] == 'x' || type[0] == 'X') return {type, {batches, 2, 32, 64}};
  const bool is_flat = type[0] == 'f' || type[0] == 'F';
  return {type, {batches, 9, 7, 35}, {}, is_flat ? Dims{} : Dims{0, 2, 1, 0}};
}

TEST(Moves, EveryVariantKeepsEveryElementAndRefusesAnOutputOfAnotherSize) {
  const std::vector<Move> moves = registered_moves();
  // The count catches a move that drops out of the registry or the filter, which the loop below
  // would pass over in silence.
  EXPECT_EQ(moves.size(), 107u);
  const LogCapture quiet;
  for (const auto& [signature, out_type, in_type] : moves) {
    const HostTensor in = HostTensor::random(sample(in_type, 2), 1);
    const OpRun run = run_op(signature, {sample(out_type, 2)}, {in});
    ASSERT_EQ(run.status, 0) << signature;
    EXPECT_TRUE(run.output().codes() == in.codes()) << signature;

    // The block copy is sized by its output, and every other move by its input.
    const bool copies_blocks =
        in.geometry().kind() == Geometry::Kind::kBlocked && signature.find("_dma") == std::string::npos;
    // The input has two batches. A copy sized by its output would read a third that is not there,
    // and a move sized by its input would write a second batch that an output of one cannot hold.
    EXPECT_EQ(run_op(signature, {sample(out_type, copies_blocks ? 3 : 1)}, {in}).status, kShapeMismatch) << signature;
  }
}

TEST(Moves, FlatActivationsFillAlignedBlocks) {
  for (const std::string element : {"B", "e"}) {
    const HostTensor in = HostTensor::random(sample("f" + element, 2), 2);
    const OpRun run = run_op("ConvLayer.opt.activations_to_vtcm@C" + element + ".f" + element + ".",
                             {in.spec().as("C" + element)}, {in});
    EXPECT_EQ(run.output().codes(), in.codes());
    // The depth of 35 takes two blocks of 32 channels. Channel 63 is the last of the second, past
    // the data, and has to be filled with 0.
    EXPECT_EQ(run.output().code({1, 8, 6, 63}), 0);
  }
}

// Room in the output's blocks counts from its own leading padding.
TEST(Moves, FlatActivationsNeedRoomBehindTheOutputsPadding) {
  // The input is 7 wide and the output only 6, but blocks are 8 wide. A leading padding of 1
  // leaves room for all 7 columns, since 1 + 7 = 8, so even column 6 arrives. With a padding of 2,
  // the ninth column has no place.
  const HostTensor in = HostTensor::random({"fB", {1, 9, 7, 35}}, 7);
  const auto move = [&](const Dims& pad) {
    return run_op("ConvLayer.opt.activations_to_vtcm@CB.fB.", {{"CB", {1, 9, 6, 35}, {}, pad}}, {in});
  };
  EXPECT_EQ(move({0, 2, 1, 0}).output().code({0, 8, 6, 34}), in.code({0, 8, 6, 34}));
  EXPECT_EQ(move({0, 2, 2, 0}).status, kShapeMismatch);
}

TEST(Moves, BlockCopiesKeepPaddingOrFollowADifferentOne) {
  const char* const kCopy = "ConvLayer.opt.activations_from_vtcm@cH.CH.";
  HostTensor in = HostTensor::random(sample("CH", 1), 3);
  // Index -1 lies in the leading padding. The mark there shows that a copy between equal paddings
  // takes the storage whole, as comparing codes would not reveal.
  in.set_code({0, -1, -1, 0}, 1234);
  const LogCapture log;
  EXPECT_EQ(run_op(kCopy, {sample("cH", 1)}, {in}).output().storage(), in.storage());
  EXPECT_EQ(run_op(kCopy, {{"cH", in.dims()}}, {in}).output().codes(), in.codes());
  EXPECT_FALSE(log.contains("unaligned"));

  // The output's width padding is 5 where the input's is 1, so the elements land elsewhere in
  // storage. They still arrive, and the log warns of it.
  EXPECT_EQ(run_op(kCopy, {{"cH", in.dims(), {}, {0, 2, 5, 0}}}, {in}).output().codes(), in.codes());
  EXPECT_TRUE(log.contains("dataprepare:302:WARNING:using activations_from_vtcm for unaligned tensor\n"));
}

TEST(Moves, TheReferenceConversionRequantizes) {
  const LogCapture log;
  const auto in = HostTensor::from_codes({"fb", {1, 1, 1, 3}, {0, 0.5f}}, {3, 100, -100});
  const OpRun run = run_op("ConvLayer.opt.activations_to_vtcm@Cb.fb.", {{"Cb", in.dims(), {10, 0.25f}}}, {in});
  // Code 3 is 1.5, which is 6 steps of 0.25, and with the offset of 10 gives 16. Codes 100 and
  // -100 would give 210 and -190, and saturate.
  EXPECT_THAT(run.output().codes(), ::testing::ElementsAre(16, 127, -128));
  EXPECT_TRUE(
      log.contains("[OutType = ConcreteTensor<Tdefs::QInt8Crouton_TCM>, InType = ConcreteTensor<Tdefs::QuantInt8>]"));
}

// Only constants are kept, so a byte of VTCM changes behind the library's back between the two executions, at the start
// of what each op loads, so that what is skipped shows: with shared memory unchecked, the second execution gives that
// byte wherever a load was skipped; checked, it fails instead, with a line that names the graph and the bytes.
TEST(Moves, ASecondExecutionSkipsWhatIsStillInVtcm) {
  // The bytes from the start of VTCM that the graph's record declares as kept between executions.
  constexpr uint32_t kResidentBytes = 8192;
  enum Kept { kNone, kAll, kFirstBlock };
  struct Case {
    const char *signature, *type, *source_type;
    uint32_t offset;
    Kept kept;
    const char* range = "";
  };
  // The source has 8 * 8 * 64 = 4096 bytes, or two blocks of 2048. At offset 6144 it runs to
  // 10240, past the 8192 that are kept: the weights, loaded as one piece, are loaded again in
  // full, while the activations, loaded block by block, skip the first block.
  const Case cases[] = {
      {"ConvLayer.opt.weights_to_vtcm@FB.fB.", "FB", "fB", 0, kAll, "bytes 0 to 4096"},
      {"ConvLayer.opt.weights_to_vtcm@FB.fB.", "FB", "fB", kResidentBytes, kNone},
      // A load that runs past what is kept is not skipped.
      {"ConvLayer.opt.weights_to_vtcm@FB.fB.", "FB", "fB", kResidentBytes - 2048, kNone},
      {"ConvLayer.opt.activations_to_vtcm_dma@CB.cB.", "CB", "cB", 2048, kAll, "bytes 2048 to 4096"},
      {"ConvLayer.opt.activations_to_vtcm_dma@CB.cB.", "CB", "cB", kResidentBytes, kNone},
      // The first block is still there, and the second, which lies beyond what is kept, is loaded.
      {"ConvLayer.opt.activations_to_vtcm_dma@CB.cB.", "CB", "cB", kResidentBytes - 2048, kFirstBlock,
       "bytes 6144 to 8192"},
      {"ConvLayer.opt.activations_to_vtcm_dma@W1H.w1H.", "W1H", "w1H", 0, kNone},
      {"flat_to_vtcm@FB.fB.", "FB", "fB", 0, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.signature << " at " << c.offset);
    const TensorSpec source{c.source_type, {1, 8, 8, 64}};
    const HostTensor first = HostTensor::random(source, 4);
    GraphWriter graph;
    graph.add_aux_record({aux_tag("Cw", true), {kResidentBytes}});
    // This variable starts at 16384, beyond the end of the highest load at 8192 + 4096 = 12288, so
    // it overlaps none of them.
    graph.variable({"FB", {1, 1, 1, 1}}, {.offset = 2 * kResidentBytes});
    const TensorId moved =
        graph.op_with_outputs(c.signature, {{source.as(c.type), {.offset = c.offset}}}, {graph.constant(first)})[0];
    if (c.type == std::string_view("W1H")) {  // which only a slice delivers
      const TensorId whole = graph.shape(source.dims);
      graph.op_with_outputs("*OutputSlice@W1H.s4*3.", {},
                            {moved, whole, graph.shape({0, 0, 0, 0}), graph.declare_output(source.as("fH"))});
    } else {
      graph.output(moved);
    }
    std::vector<double> expected = first.codes();
    // The byte changed in VTCM is that of the first element, so a skipped load shows as a flipped
    // lowest bit in the first code and nowhere else.
    if (c.kept != kNone) expected[0] = static_cast<uint8_t>(static_cast<uint8_t>(expected[0]) ^ 1);

    for (const bool checked : {false, true}) {
      const SharedMemoryCheck check(checked);
      const LogCapture log;
      const LoadedGraph loaded(graph.serialize());
      EXPECT_TRUE(loaded.execute().outputs[0].codes() == first.codes());
      // This has to come after the first execution, which loads the bytes, and before the second,
      // which may skip them.
      sim::vtcm()[c.offset] ^= 1;
      const Execution again = loaded.execute();
      if (checked && c.kept != kNone) {
        EXPECT_EQ(again.status, -1);
        EXPECT_TRUE(log.contains(std::string(c.range) + " of the graph's slice are not those that the skipped load"))
            << log.text();
      } else {
        EXPECT_EQ(again.status, 0);
        EXPECT_TRUE(again.outputs[0].codes() == expected) << "checked: " << checked;
      }
    }
  }
}

// The host marks the shape of a source whose loads are to pass the cache: whole buffers, and block by block.
TEST(Moves, LoadsPassTheCacheWhereTheSourcesShapeAsks) {
  const struct {
    const char *signature, *type, *source_type;
    uint32_t width;  // of each load: the buffer, or a block
  } cases[] = {
      {"ConvLayer.opt.weights_to_vtcm@FB.fB.", "FB", "fB", 9 * 7 * 35},
      {"ConvLayer.opt.weights_to_vtcm@Xwb.xwb.", "Xwb", "xwb", 2 * 32 * 64},
      {"ConvLayer.opt.activations_to_vtcm_dma@CB.cB.", "CB", "cB", 2048},
  };
  for (const auto& c : cases) {
    for (const uint16_t flags : {0, 1}) {
      SCOPED_TRACE(std::string(c.signature) + (flags ? ", marked" : ""));
      TensorSpec spec = sample(c.source_type, 1);
      spec.shape_flags = flags;
      const HostTensor in = HostTensor::random(spec, 3);
      // The log has to exist before the op runs, so that it records the op's transfers.
      const TransferLog transfers;
      const OpRun run = run_op(c.signature, {sample(c.type, 1)}, {in});
      ASSERT_EQ(run.status, 0);
      EXPECT_EQ(run.output().codes(), in.codes());
      // A check of each element passes on an empty list, so the list must also be shown not to be
      // empty, or a wrong width would go unnoticed.
      EXPECT_THAT(transfers.flags_of_width(c.width),
                  ::testing::AllOf(::testing::Not(::testing::IsEmpty()),
                                   ::testing::Each(flags ? kivra::kDmaSourceBypass : 0u)));
    }
  }
}

TEST(Moves, TaggedWeightsLoadUnlessTheyAreCompressed) {
  constexpr uint32_t kPoolCompanion = 0x0004;
  const HostTensor weights = HostTensor::random({"fb", {1, 1, 8, 32}}, 6);
  // The two runs differ only in the mode in the graph's record; the weights themselves are plain
  // in both.
  for (const uint32_t compression_mode : {0, 1}) {
    GraphWriter graph;
    graph.add_aux_record({aux_tag("WC"), {compression_mode}});
    const PoolId pool = graph.add_pool(PoolClass::kConstants, kPoolTagged);
    graph.add_pool(PoolClass::kConstants, kPoolCompanion);
    graph.output(graph.op("ConvLayer.opt.weights_to_vtcm@Fb.fb.", weights.spec().as("Fb"),
                          {graph.constant(weights, {.pool = pool})}));

    const Execution run = LoadedGraph(graph.serialize({.constants = Constants::kSeparate})).execute();
    EXPECT_EQ(run.status, compression_mode != 0 ? kCompressionFailed : 0);
    // With mode 0 the output has to equal the weights, and with mode 1 it must differ from them,
    // so a failed load may not deliver them either.
    EXPECT_EQ(run.outputs[0].codes() == weights.codes(), compression_mode == 0);
  }
}

}  // namespace
}  // namespace vrek::testing
