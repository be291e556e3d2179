// The ops at the graph's boundary that move a graph input, persistent state or a graph output by copies of its stored
// codes: slices of an input in four or five dimensions, ranges of bytes from an offset, slices with margins, windows of
// a key or value cache, and whole outputs and windows of them, flat or blocked. Each states that it copies codes, so
// the tensors on both sides share one encoding, which the host gives them; a row is right when the output holds the
// source's codes, and so its values, under every encoding that it draws: zeros at both ends, next to them and inside
// the range, steps from 2^-20 to 243 that cannot hold 1. The copy that divides a first pixel does so through the
// output's encoding, against the division in double precision; margins hold the pad's code, which the host writes as
// the code of the output's zero, so they stand for 0 under every encoding.
#include <gmock/gmock.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/registered_variants.h"
#include "tests/ops/io/input_fixture.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace boundaries {

constexpr char kSlices[] = "\\*InputSlice@F[BHbhs]\\.s4\\*6\\.|\\*InputSlice@F[BHbh]\\.s4\\.s5\\*2\\.s4\\.s5\\.s4\\.";
constexpr char kBlocks5D[] = "\\*Input5D@F5[BH]\\.s5\\.s4\\.";
constexpr char kRanges[] = "\\*InputContiguous(_shape|_shape_scale)?@[fF]5?[BHs]\\..*";
constexpr char kPaddedSlices[] = "\\*InputSlicePad@F5?[BHbh]\\..*\\.t\\..*";
constexpr char kCacheSlices[] = "\\*InputSliceForKVcache_[KV]@Xsb\\.s4\\*5\\.t\\*2\\.";
constexpr char kOutputs[] = "\\*Output@[fFcC][BHbhs]\\.s4\\*2\\.";
constexpr char kOutputSlices[] =
    "\\*OutputSlice@([fFcC][BHbhs]\\.s4\\*3|Xsb\\.s4\\*3|W1H\\.s4\\*3|[fF]5[BH]\\.s5\\*2\\.s4)\\.";
const TableRows kRows{kSlices, kBlocks5D, kRanges, kPaddedSlices, kCacheSlices, kOutputs, kOutputSlices};

std::vector<double> range_of(const HostTensor& tensor, size_t first, size_t count) {
  const std::vector<double> codes = tensor.codes();
  return {codes.begin() + first, codes.begin() + first + count};
}

// The output's codes are the expected ones, and its values those that they stand for under the shared encoding.
void expect_codes(const OpRun& run, const std::vector<double>& expected, Quantization q, const std::string& signature) {
  ASSERT_EQ(run.status, 0) << describe_case(signature, q);
  EXPECT_EQ(run.output().codes(), expected) << describe_case(signature, q);
  const std::vector<double> values = run.output().values();
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_DOUBLE_EQ(values[i], (expected[i] - q.offset) * double{q.step}) << describe_case(signature, q);
  }
}

const Dims kUnread = {0, 0, 0, 0};

OpRun run_input(const std::string& signature, const TensorSpec& out, const HostTensor& source,
                const std::vector<Dims>& shapes) {
  std::vector<HostTensor> operands;
  for (const Dims& dims : shapes) operands.push_back(dims.empty() ? input_selector(0) : HostTensor::shape(dims));
  return run_with_inputs(signature, {out}, operands, {source});
}

TEST(GraphInputSlices, CopyTheSourcesCodesUnderEveryEncoding) {
  const std::vector<Variant> variants = variants_matching(kSlices);
  ASSERT_EQ(variants.size(), 9u);
  for (const Variant& variant : variants) {
    const char element = variant.types.at(0).back();
    const bool deep = variant.types.at(2) == "s5";
    for (const Quantization& q : drawn_encodings(element)) {
      if (!deep) {
        const HostTensor source = HostTensor::random({std::string("f") + element, {2, 10, 3, 5}, q}, 2);
        const OpRun run = run_input(variant.signature, {variant.types[0], {1, 4, 3, 5}, q}, source,
                                    {{0, 2, 0, 0}, {1, 8, 0, 0}, kUnread, {}, kUnread, source.dims()});
        expect_codes(run, range_of(source, 16 * 15, 4 * 15), q, variant.signature);
      } else {
        const HostTensor source = HostTensor::random({std::string("f5") + element, {2, 5, 2, 3, 4}, q}, 4);
        const Dims unread(5, 0);
        const OpRun run = run_input(variant.signature, {variant.types[0], {2, 2, 3, 4}, q}, source,
                                    {{1, 0, 0, 0}, {1, 4, 0, 0, 0}, unread, {}, unread, {5, 2, 3, 4}});
        expect_codes(run, range_of(source, 8 * 24, 48), q, variant.signature);
      }
    }
  }
  for (const Variant& variant : variants_matching(kBlocks5D)) {
    const char element = variant.types.at(0).back();
    for (const Quantization& q : drawn_encodings(element)) {
      const HostTensor source = HostTensor::random({std::string("f5") + element, {2, 5, 2, 3, 4}, q}, 4);
      const OpRun run =
          run_input(variant.signature, {variant.types[0], {1, 1, 1, 2, 4}, q}, source, {{1, 2, 1, 0, 3}, {}});
      expect_codes(run, range_of(source, 183, 8), q, variant.signature);
    }
  }
}

// A range that starts two elements into a source of the output's encoding. The form with a divisor divides the first
// pixel's values by it and writes the nearest code.
TEST(GraphInputRanges, CopyTheSourcesCodesAndDivideThroughTheEncoding) {
  const std::vector<Variant> variants = variants_matching(kRanges);
  ASSERT_EQ(variants.size(), 24u);
  for (const Variant& variant : variants) {
    const std::string& type = variant.types.at(0);
    const char element = type.back();
    const bool deep = type[1] == '5';
    const Dims dims = deep ? Dims{2, 1, 1, 2, 3} : Dims{2, 1, 2, 3};
    const size_t count = 12, depth = 3, element_bytes = element == 'B' ? 1 : element == 'H' ? 2 : 4;
    const CodeRange range = CodeRange::of(element);
    const auto offset = static_cast<uint32_t>(2 * element_bytes);
    for (const Quantization& q : drawn_encodings(element)) {
      const HostTensor source = HostTensor::random({std::string("f") + element, {1, 1, 1, count + 2}, q}, 7);
      const bool compat = variant.types.size() == 3, scaled = variant.types.size() > 4;
      constexpr float kDivisor = 2.5f;
      std::vector<HostTensor> operands = {input_selector(1), word(static_cast<int32_t>(offset))};
      if (!compat) operands = {input_selector(1), HostTensor::shape({0, 0, 0, offset}), word(0)};
      if (scaled) operands.push_back(HostTensor::shape({0, 0, 0, std::bit_cast<uint32_t>(kDivisor)}));
      const OpRun run = run_with_inputs(variant.signature, {{type, dims, q}}, operands, {word(0), source});
      std::vector<double> expected = range_of(source, 2, count);
      if (!scaled) {
        expect_codes(run, expected, q, variant.signature);
        continue;
      }
      ASSERT_EQ(run.status, 0) << describe_case(variant.signature, q);
      const std::vector<double> got = run.output().codes();
      for (size_t i = 0; i < count; ++i) {
        const double exact =
            i < depth ? std::clamp(q.offset + (expected[i] - q.offset) / kDivisor, range.lowest, range.highest)
                      : expected[i];
        // Through a float, rounded to nearest: 32-bit codes keep a float's 24 bits of the value and of the zero.
        const double floats = (std::abs(expected[i] - q.offset) + std::abs(static_cast<double>(q.offset))) * 0x1p-23;
        EXPECT_NEAR(got[i], exact, i < depth ? 0.5 + floats : 0)
            << describe_case(variant.signature, q) << " element " << i;
      }
    }
  }
}

// Slices with margins on every side: the overlap holds the source's codes, the margins the pad's code.
TEST(GraphInputPaddedSlices, CopyTheOverlapAndPadWithTheCodeOfZero) {
  const std::vector<Variant> variants = variants_matching(kPaddedSlices);
  ASSERT_EQ(variants.size(), 9u);
  for (const Variant& variant : variants) {
    const char element = variant.types.at(0).back();
    const bool deep_source = variant.types[2] == "s5";
    const bool deep_out = variant.types[1] == "s5";
    const std::string source_type = (deep_source ? "f5" : "f") + std::string(1, element);
    for (const Quantization& q : drawn_encodings(element)) {
      const HostTensor source =
          HostTensor::random({source_type, deep_source ? Dims{3, 4, 3, 4, 5} : Dims{4, 3, 4, 5}, q}, 1);
      const Dims pad_before = !deep_source ? Dims{0, 2, 3, 0} : deep_out ? Dims{0, 0, 2, 3, 0} : Dims{0, 2, 0, 3};
      const Dims start = !deep_source ? Dims{1, 1, 1, 0} : Dims{1, 1, 1, 1, 0};
      const TensorSpec out{variant.types[0], deep_out ? Dims{2, 2, 6, 7, 5} : Dims{2, 6, 7, 5}, q};
      const auto shape = HostTensor::shape;
      const OpRun run = run_with_inputs(
          variant.signature, {out},
          {shape(pad_before), shape(start), shape(out.dims), HostTensor::scalar(static_cast<float>(q.offset)),
           input_selector(0), shape(source.dims()), shape(source.dims())},
          {source});
      const HostTensor expected = HostTensor::from_formula(out, [&](const Index& index) {
        const Index i = deep_out ? index : Index{0, index[0], index[1], index[2], index[3]};
        const int h = i[2] - 1, w = i[3] - 2;
        if (h < 0 || h >= 3 || w < 0 || w >= 4) return 0.0;
        return source.value(deep_source ? Index{i[0] + 1, i[1] + 1, h, w, i[4]} : Index{i[1] + 1, h, w, i[4]});
      });
      expect_codes(run, expected.codes(), q, variant.signature);
    }
  }
}

// A cache's value window from a source of bytes: the bytes that it copies are the same whatever the encoding that the
// graph gives the cache, which is the source's.
TEST(GraphInputCacheSlices, CopyTheSameBytesUnderEveryEncoding) {
  const std::vector<Variant> variants = variants_matching(kCacheSlices);
  ASSERT_EQ(variants.size(), 2u);
  const Dims source_dims{1, 4, 8, 3072};
  std::vector<uint8_t> bytes(4 * 8 * 3072);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 11) % 253);
  for (const Variant& variant : variants) {
    const bool keys = variant.signature.find("_K@") != std::string::npos;
    const Dims out_dims = keys ? Dims{1, 1, 64, 96} : Dims{1, 1, 64, 32};
    ByteVector first;
    for (const Quantization& q : drawn_encodings('b')) {
      const HostTensor source = HostTensor::from_storage({"fb", source_dims, q}, bytes);
      const OpRun run =
          run_with_inputs(variant.signature, {{"Xsb", out_dims, q}},
                          {HostTensor::shape({0, 1, 2, 0}), HostTensor::shape({1, 1, 1, 1}), input_selector(0),
                           HostTensor::shape({1, 1, 1, 1}), HostTensor::shape(source_dims),
                           HostTensor::from_values({"ff", {1, 1, 1, 1}}, {keys ? 96.0 : 64.0}),
                           HostTensor::from_values({"ff", {1, 1, 1, 2}}, {keys ? 0.0 : 16.0, keys ? 96.0 : 64.0})},
                          {source});
      ASSERT_EQ(run.status, 0) << describe_case(variant.signature, q);
      const ByteVector& got = run.output().storage();
      const size_t offset = (1 * 8 + 2) * 3072;
      for (size_t b = 0; b < (keys ? 64 * 96 : 64 * 32); ++b) {
        ASSERT_EQ(got[b], bytes[offset + b]) << describe_case(variant.signature, q) << " byte " << b;
      }
      if (first.empty()) first = got;
      EXPECT_TRUE(got == first) << describe_case(variant.signature, q);
    }
  }
}

// Whole outputs and windows of outputs, flat and blocked: the graph's output holds the tensor's codes.
TEST(GraphOutputs, HoldTheTensorsCodesUnderEveryEncoding) {
  const std::vector<Variant> whole = variants_matching(kOutputs), windows = variants_matching(kOutputSlices);
  ASSERT_EQ(whole.size(), 20u);
  ASSERT_EQ(windows.size(), 26u);
  for (const Variant& variant : whole) {
    const std::string& type = variant.types.at(0);
    for (const Quantization& q : drawn_encodings(type.back())) {
      const Dims pad = type[0] == 'C' ? Dims{0, 11, 3, 0} : Dims{};
      const HostTensor tensor = HostTensor::random({type, {2, 9, 5, 35}, q, pad}, 3);
      GraphWriter graph;
      const TensorId selector = graph.declare_output({std::string("f") + type.back(), tensor.dims(), q});
      graph.op_with_outputs(variant.signature, {},
                            {graph.preset(tensor, {.scattered = true}), graph.shape(tensor.dims()), selector});
      const Inspection run = inspect(graph);
      expect_codes({run.status, {run.outputs.at(0)}}, tensor.codes(), q, variant.signature);
    }
  }
  for (const Variant& variant : windows) {
    const std::string& type = variant.types.at(0);
    const bool deep = type[1] == '5';
    const char element = type.back();
    if (type == "Xsb") continue;  // below, by its bytes
    const Dims dims = deep ? Dims{2, 2, 3, 2, 3} : type == "W1H" ? Dims{2, 2, 35, 104} : Dims{2, 3, 5, 7};
    const Dims full = deep ? Dims{2, 3, 4, 5, 6} : type == "W1H" ? Dims{2, 3, 40, 110} : Dims{3, 6, 7, 9};
    const Dims start = deep ? Dims{0, 1, 1, 2, 3} : type == "W1H" ? Dims{0, 1, 4, 5} : Dims{1, 2, 1, 2};
    for (const Quantization& q : drawn_encodings(element)) {
      const HostTensor slice = HostTensor::random({type, dims, q}, 5);
      HostTensor expected({std::string(deep ? "f5" : "f") + element, full, q});
      for_each_index(dims, [&](const Index& index) {
        Index to = index;
        for (size_t axis = 0; axis < start.size(); ++axis) to[axis] += start[axis];
        expected.set_code(to, slice.code(index));
      });
      GraphWriter graph;
      const TensorId selector = graph.declare_output(expected.spec());
      graph.op_with_outputs(
          variant.signature, {},
          {graph.preset(slice, {.scattered = true}), graph.shape(full), graph.shape(start), selector});
      const Inspection run = inspect(graph);
      expect_codes({run.status, {run.outputs.at(0)}}, expected.codes(), q, variant.signature);
    }
  }
  // Packed signed weights go out in the order in which they are stored, whatever their encoding.
  for (const Quantization& q : drawn_encodings('b')) {
    const HostTensor slice = HostTensor::random({"Xsb", {1, 1, 64, 32}, q}, 6);
    GraphWriter graph;
    const Dims full{1, 1, 1, static_cast<uint32_t>(slice.storage().size())};
    const TensorId selector = graph.declare_output({"fb", full, q});
    graph.op_with_outputs("*OutputSlice@Xsb.s4*3.", {},
                          {graph.preset(slice), graph.shape(slice.dims()), graph.shape({0, 0, 0, 0}), selector});
    const Inspection run = inspect(graph);
    ASSERT_EQ(run.status, 0) << describe_case("*OutputSlice@Xsb.s4*3.", q);
    EXPECT_TRUE(run.outputs.at(0).storage() == slice.storage()) << describe_case("*OutputSlice@Xsb.s4*3.", q);
  }
}

}  // namespace boundaries
}  // namespace vrek::testing
