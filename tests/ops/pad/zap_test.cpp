/*
 * Checks the ops that overwrite the padding around a tensor inside its own storage and leave the
 * data alone. The expected result is the input with chosen storage positions set to a fill code,
 * and whole storages are compared, so a stray write into data or unused channels shows up as well.
 * Most cases run in place through a graph; others write to a separate output, or check the refusal
 * of mismatched sizes.
 */
#include <gmock/gmock.h>

#include <cmath>

#include "platform/graph_status.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

// Runs an op whose output lies on its first input.
HostTensor in_place(const std::string& signature, const std::vector<HostTensor>& inputs) {
  // The output is declared as an alias of the first input, so the result is read back under that
  // input's id.
  GraphWriter graph;
  std::vector<TensorId> ids;
  for (const HostTensor& input : inputs) ids.push_back(graph.preset(input, {.scattered = true}));
  graph.op_with_outputs(signature, {{inputs[0].spec(), {.alias_of = ids[0]}}}, ids);
  const Inspection run = inspect(graph);
  EXPECT_EQ(run.status, 0) << signature;
  return run[ids[0]];
}

// Gives a code to those positions of the storage, in the coordinates of the data, that `chosen` picks.
template <typename Predicate>
HostTensor overwritten(HostTensor tensor, double code, Predicate chosen) {
  // The walk covers the whole storage, and taking off the pad gives margins negative coordinates:
  // with a pad of {0, 3, 1, 0}, the first stored element is (0, -3, -1, 0). The tensor is passed
  // by value, so the caller's stays as it was.
  const Geometry geometry = tensor.geometry();
  for_each_index(geometry.extent(), [&](Index index) {
    for (size_t axis = 0; axis < 4; ++axis) index[axis] -= geometry.pad()[axis];
    if (chosen(index)) tensor.set_code(index, code);
  });
  return tensor;
}

// A third type in the signature means a fill operand, which wins over the rest. Max pooling needs
// the lowest value, so that padding cannot win a maximum; other variants take the code of zero.
double fill_of(const Variant& variant, const TensorSpec& spec) {
  if (variant.types.size() == 3) return 77;
  if (variant.signature.starts_with("MaxPool")) return spec.type[1] == 'e' ? -INFINITY : 0;
  return spec.quant.offset;
}

TEST(Zap, EveryVariantFillsTheMarginsInHeightAndWidthAndNothingElse) {
  const std::vector<Variant> variants = variants_matching("(Padzap|MaxPool).*_inplace@.*");
  EXPECT_EQ(variants.size(), 30u);
  const std::pair<Dims, Dims> shapes[] = {{{2, 19, 18, 40}, {0, 3, 1, 0}},
                                          {{1, 2, 1, 3}, {0, 5, 0, 0}},
                                          {{1, 8, 8, 32}, {0, 0, 0, 0}},
                                          {{1, 4, 3, 32}, {0, 1, 1, 0}}};
  for (const Variant& variant : variants) {
    for (const auto& shape : shapes) {
      const TensorSpec spec = variant.operand(0, shape.first, {9, 1}, shape.second);
      std::vector<HostTensor> inputs = {HostTensor::random(spec, 1)};
      if (variant.types.size() == 3) {
        inputs.push_back(HostTensor::from_codes({spec.type, {1, 1, 1, 1}, {}, {0, 1, 1, 1}}, {77}));
      }
      const HostTensor expected = overwritten(inputs[0], fill_of(variant, spec), [&](const Index& i) {
        // Channels beyond the depth are not chosen, so the unused part of the last channel block
        // must keep what it held.
        return i[1] < 0 || i[1] >= int(spec.dims[1]) || i[2] < 0 || i[2] >= int(spec.dims[2]);
      });
      EXPECT_TRUE(in_place(variant.signature, inputs).storage() == expected.storage()) << variant.signature;
      EXPECT_TRUE(run_op(variant.signature, {spec}, inputs).output().storage() == expected.storage())
          << variant.signature << " into blocks of its own";
    }
  }
}

TEST(Zap, TheDepthZapClearsTheRestOfOneBlockOfChannels) {
  const HostTensor in = HostTensor::random({"cH", {2, 9, 5, 48}, {7, 1}}, 1);
  // Clearing runs from the given depth to the next multiple of 32. A depth of 40 clears 40 to 63;
  // 32 and 64 already end a block, 70 lies past the 64 stored channels and -1 before them, so
  // those four change nothing.
  for (const auto& cleared : {std::pair{40, 64}, {5, 32}, {32, 32}, {64, 64}, {70, 70}, {-1, -1}}) {
    const HostTensor depth = HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {1.0 * cleared.first});
    // The fill is code 0 even though the zero of the data is 7, and it reaches into the margins of
    // height and width too.
    const HostTensor expected =
        overwritten(in, 0, [&](const Index& i) { return i[3] >= cleared.first && i[3] < cleared.second; });
    EXPECT_TRUE(in_place("DepthPadzap_inplace@cH*2.fi", {in, depth}).storage() == expected.storage()) << cleared.first;
  }
}

TEST(Zap, FreeFormsDoNothingAndTheReferenceCopiesValues) {
  EXPECT_EQ(variants_matching(".*(Zap|zap).*_free@.*").size(), 18u);
  const HostTensor in = HostTensor::random({"cB", {1, 3, 3, 3}, {9, 0.5f}}, 1);
  EXPECT_EQ(in_place("Padzap_free@cB*2", {in}).storage(), in.storage());

  const LogCapture log;
  // The copy goes from blocked 8-bit codes to flat floats, so values are compared here and not
  // storage.
  EXPECT_EQ(run_op("Padzap@t*3", {{"ff", in.dims()}}, {in, HostTensor::scalar(0)}).output().values(), in.values());
  EXPECT_TRUE(log.contains("pad.cc:2334:WARNING:PadZap using reference ..."));
}

TEST(Zap, RefusesAnOutputOfOtherSizesAndSaysWhy) {
  for (const char* signature : {"Padzap@t*2", "Padzap_inplace@cB*2", "MaxPool_ZapPad_inplace@cB*2"}) {
    const LogCapture log;
    EXPECT_EQ(run_op(signature, {{"cB", {1, 3, 3, 3}}}, {HostTensor({"cB", {1, 9, 3, 3}})}).status,
              static_cast<int32_t>(kivra::GraphStatus::ShapeMismatch))
        << signature;
    EXPECT_TRUE(log.contains("output dims (1x3x3x3) differ from input dims (1x9x3x3)")) << signature << log.text();
  }
  const LogCapture log;
  const HostTensor depth = HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {8});
  // The widths differ, 3 against 4, while the depth operand is a plain 8, so the sizes are what is
  // refused.
  EXPECT_NE(
      run_op("DepthPadzap_inplace@cH*2.fi", {{"cH", {1, 3, 3, 3}}}, {HostTensor({"cH", {1, 3, 4, 3}}), depth}).status,
      0);
  EXPECT_TRUE(log.contains("DepthPadZap: output dims (1x3x3x3) differ from input dims (1x3x4x3)")) << log.text();
}

}  // namespace
}  // namespace vrek::testing
