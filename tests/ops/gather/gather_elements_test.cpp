/*
 * Runs the forms of GatherElements on small tensors and compares their codes with a gather worked
 * out here by plain loops. An index list goes through named_elements, which gives an element
 * number or -1 for each output position, and the tests turn that into expected codes, through
 * code_for where the encodings differ. The same list goes to the op by way of index_tensor, so
 * expectation and run share their input. A LogCapture must exist before the run whose messages a
 * test reads. Further tests cover an unknown axis, the bytes past the output's end, and five
 * dimensions.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

// Status of a run whose axis is refused; the 5D form answers a bad index with kBadInput instead.
constexpr int32_t kFailed = kivra::to_result(kivra::GraphStatus::Failed);
// The two encodings differ in step and offset, so a code copied without requantizing would usually
// be wrong: 1.0 is code 12 in the first and 7 in the second.
constexpr Quantization kDataQuant{10, 0.5f};
constexpr Quantization kOutQuant{3, 0.25f};

// Row-major number of `at` in `dims`.
size_t number_of(const Dims& dims, const std::vector<uint32_t>& at) {
  // Each step scales by the dimension's size and adds its coordinate: in {3, 4, 5, 6}, (1, 2, 3,
  // 4) gives 1, 6, 33 and then 202. Coordinates are not checked here, so the caller has to test
  // them first.
  size_t number = 0;
  for (size_t d = 0; d < dims.size(); ++d) number = number * dims[d] + at[d];
  return number;
}

// For each output element in row-major order, the data element that its index names, or -1 where it names none.
std::vector<ptrdiff_t> named_elements(const Dims& out, const Dims& data, const std::vector<int32_t>& indices,
                                      size_t axis) {
  std::vector<ptrdiff_t> named;
  std::vector<uint32_t> at(out.size(), 0);
  for (const int32_t index : indices) {
    std::vector<uint32_t> from = at;
    // The other coordinates stay those of the output position, so off the axis the output must not
    // be larger than the data.
    from[axis] = uint32_t(index);
    // The sign test has to come first: -1 cast to unsigned is a huge number, and number_of may run
    // just for an index inside the axis.
    named.push_back(index >= 0 && uint32_t(index) < data[axis] ? ptrdiff_t(number_of(data, from)) : -1);
    // Steps to the next row-major position, carrying leftwards: in an output of {2, 3}, (0, 2)
    // becomes (1, 0). The list must hold one index per output element to stay in step.
    for (size_t d = out.size(); d-- > 0;) {
      if (++at[d] < out[d]) break;
      at[d] = 0;
    }
  }
  return named;
}

// A code of an output of `quant` for a real value: to nearest, ties to even, clamped to the type's codes.
double code_for(double real, const TensorSpec& spec) {
  // A type that is not quantized has the real value as its code. With kOutQuant, 1.1 gives 3 + 4.4
  // = 7.4 and so 7, and 0 gives the offset, 3.
  const Geometry geometry(spec);
  if (!geometry.is_quantized()) return real;
  // nearbyint follows the rounding mode in force, by default ties to even; std::round would take
  // ties away from zero.
  const double code = std::nearbyint(spec.quant.offset + real / spec.quant.step);
  const char element = spec.type.back();
  // Types ending in s leave before the clamp, whose lower bound of 0 would cut off negative codes.
  if (element == 's') return code;
  return std::clamp(code, 0.0, element == 'B' ? 255.0 : 65535.0);
}

// Indices along `axis` of data `data` for an output `out`: mostly valid, with -1 and the axis size among them.
std::vector<int32_t> indices_for(const Dims& out, const Dims& data, size_t axis) {
  size_t count = 1;
  for (const uint32_t d : out) count *= d;
  std::vector<int32_t> indices(count);
  for (size_t i = 0; i < count; ++i) indices[i] = int32_t((i * 5 + 2) % data[axis]);
  // Needs an output of four elements or more: with two or three, count / 2 is 1 and the axis size
  // would replace the -1. For an axis of 6 the list starts 2, -1, 0, 5.
  indices[1] = -1;
  indices[count / 2] = int32_t(data[axis]);
  return indices;
}

HostTensor index_tensor(const char* type, const Dims& dims, const std::vector<int32_t>& indices) {
  return HostTensor::from_codes({type, dims}, std::vector<double>(indices.begin(), indices.end()));
}

HostTensor axis_of(int32_t axis) { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {double(axis)}); }

// Tells the forms with an FH or Fe output, which move stored units, from the scalar ones. A name
// with .non.tcm does not match, because the @ must follow GatherElements directly.
bool is_unit_form(const std::string& signature) {
  return std::regex_match(signature, std::regex("GatherElements@F[He].*"));
}

TEST(GatherElements, TheScalarFormsConvertTheNamedElementAndZeroTheRest) {
  const std::vector<Variant> variants = variants_matching("GatherElements(\\.non\\.tcm)?@.*");
  // Counted before the unit forms are skipped, so a form added or dropped in the registry shows up
  // here.
  EXPECT_EQ(variants.size(), 25u);
  const Dims data_dims = {3, 4, 5, 6};
  for (const Variant& variant : variants) {
    if (is_unit_form(variant.signature)) continue;
    for (size_t axis = 0; axis < 4; ++axis) {
      Dims out_dims = {2, 3, 4, 5};
      // Along the axis the output is longer than the data, so elements repeat. Off the axis it is
      // one shorter, so the two shapes have different strides and a mix-up of them changes the
      // result.
      out_dims[axis] = 7;
      const TensorSpec data_spec = variant.operand(1, data_dims, kDataQuant);
      const TensorSpec out_spec = variant.operand(0, out_dims, kOutQuant);
      const HostTensor data = HostTensor::random(data_spec, uint32_t(axis), -2, 20);
      const std::vector<int32_t> indices = indices_for(out_dims, data_dims, axis);
      const std::vector<double> values = data.values();
      std::vector<double> expected;
      for (const ptrdiff_t named : named_elements(out_dims, data_dims, indices, axis)) {
        // An index that names nothing stands for the real value 0, not for code 0: a quantized
        // output in kOutQuant gets 3.
        expected.push_back(code_for(named < 0 ? 0 : values[named], out_spec));
      }
      const LogCapture log;
      const OpRun run =
          run_op(variant.signature, {out_spec},
                 {data, index_tensor(variant.types[2].c_str(), out_dims, indices), axis_of(int32_t(axis))});
      ASSERT_EQ(run.status, 0) << variant.signature;
      EXPECT_EQ(run.output().codes(), expected) << variant.signature << " axis " << axis;
      // One index is the axis size; the -1 says nothing.
      const std::string text = log.text();
      const std::string warning =
          "gather_elements.cc:64:WARNING:\n\n\nWARNING!!! Index of gather_elements is out_of_bounds";
      const size_t first = text.find(warning);
      EXPECT_NE(first, std::string::npos) << variant.signature;
      // If the first search found nothing, first + 1 wraps to 0 and this search covers the whole
      // log.
      EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << variant.signature;
    }
  }
}

TEST(GatherElements, RequantizesBetweenEncodings) {
  // 12 at step 0.5 and offset 10 is 1.0, which is 4 at step 0.25 and offset 0.
  const OpRun run = run_op("GatherElements@fH.fB.fi*2", {{"fH", {1, 1, 1, 2}, {0, 0.25f}}},
                           {HostTensor::from_codes({"fB", {1, 1, 1, 2}, {10, 0.5f}}, {12, 9}),
                            index_tensor("fi", {1, 1, 1, 2}, {0, 1}), axis_of(3)});
  // The second element, code 9, stands for -0.5, which would be code -2 here and is clamped to 0.
  EXPECT_THAT(run.output().codes(), ::testing::ElementsAre(4, 0));
}

// Between tensors of one encoding; another is requantized or refused, as the table of requantizing ops checks.
TEST(GatherElements, TheVtcmFormsMoveStoredUnitsAndFillWhatNamesNothing) {
  // Rows of 19 units take two vectors and a scalar tail; the last row of the data is read without vectors.
  const Dims data_dims = {3, 4, 5, 21};
  for (const char* signature :
       {"GatherElements@FH*2.fi*2", "GatherElements@FH*2.Fi.fi", "GatherElements@Fe*2.fi*2",
        "GatherElements@Fe*2.Fi.fi", "GatherElements@FH.FB.fi*2", "GatherElements@FH.FB.Fi.fi"}) {
    const std::string text = signature;
    const bool bytes = text.find("FB") != std::string::npos;
    const std::string data_type = bytes ? "FB" : text.substr(text.find('@') + 1, 2);
    const std::string index_type = text.find(".Fi.") != std::string::npos ? "Fi" : "fi";
    for (size_t axis = 0; axis < 4; ++axis) {
      Dims out_dims = {2, 3, 4, 19};
      out_dims[axis] = axis == 3 ? 27 : 7;
      // Data and output share kOutQuant, so the expected codes are taken straight from the data
      // without code_for.
      const HostTensor data = HostTensor::random({data_type, data_dims, kOutQuant}, uint32_t(axis + 9));
      std::vector<int32_t> indices = indices_for(out_dims, data_dims, axis);
      indices.back() = int32_t(data_dims[axis]);  // in the scalar tail of the last row
      const std::vector<double> codes = data.codes();
      // The 16-bit codes, or after packing the 8-bit ones; the fill is the output's zero code.
      const double fill = data_type == "Fe" ? 0 : kOutQuant.offset;
      std::vector<double> expected, expected_units;
      for (const ptrdiff_t named : named_elements(out_dims, data_dims, indices, axis)) {
        expected.push_back(named < 0 ? fill : codes[named]);
        // Before packing, a unit of 8-bit data is the element and the byte after it, and the fill is the zero twice.
        const double after = size_t(named + 1) < codes.size() ? codes[named + 1] : 0;
        // Codes 5 and 9 in a row make the unit 5 + 256 * 9 = 2309, and a fill of 3 makes 3 + 256 *
        // 3 = 771. The last element of the data has no byte after it, and 0 is expected in its
        // place.
        expected_units.push_back(named < 0 ? 257 * fill : codes[named] + 256 * after);
      }
      GraphWriter graph;
      const TensorSpec out_spec{text.substr(text.find('@') + 1, 2), out_dims, kOutQuant};
      const TensorId units =
          graph.op(signature, out_spec,
                   {graph.preset(data), graph.preset(index_tensor(index_type.c_str(), out_dims, indices)),
                    graph.constant(axis_of(int32_t(axis)))});
      // For 8-bit data the gather leaves 16-bit units and the pack keeps their low bytes. In the
      // other forms out is units itself, so one check serves both.
      const TensorId out = bytes ? graph.op("GatherElements.pack@FB.FH", {"FB", out_dims, kOutQuant}, {units}) : units;
      const LogCapture log;
      const Inspection run = inspect(graph);
      ASSERT_EQ(run.status, 0) << signature;
      EXPECT_EQ(run[out].codes(), expected) << signature << " axis " << axis;
      if (bytes) {
        EXPECT_EQ(run[units].codes(), expected_units) << signature << " axis " << axis;
      }
      // Unlike the scalar forms, these say nothing about an index equal to the axis size.
      EXPECT_FALSE(log.contains("gather_elements.cc")) << log.text();
    }
  }
}

TEST(GatherElements, AnUnknownAxisFailsOnTheScalarFormsAndFillsOnTheVtcmForms) {
  const Dims dims = {1, 2, 2, 3};
  const std::vector<int32_t> indices = {-1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0};
  for (const char* signature : {"GatherElements@fH*2.fi*2", "GatherElements@t*2.fi*2", "GatherElements@FH*2.fi*2",
                                "GatherElements@Fe*2.fi*2"}) {
    const std::string text = signature;
    // The form on t is run with fH. The search includes the star because the op's name holds a t
    // of its own.
    const std::string type = text.find("t*2") != std::string::npos ? "fH" : text.substr(text.find('@') + 1, 2);
    const LogCapture log;
    const OpRun run =
        run_op(signature, {{type, dims, kOutQuant}},
               {HostTensor::random({type, dims, kDataQuant}, 1), index_tensor("fi", dims, indices), axis_of(4)});
    // The search is case-sensitive: it picks the FH and Fe forms, while @fH goes with the failing
    // ones.
    if (text.find("@F") != std::string::npos) {
      EXPECT_EQ(run.status, 0) << signature;
      EXPECT_THAT(run.output().codes(), ::testing::Each(type == "Fe" ? 0 : kOutQuant.offset)) << signature;
    } else {
      EXPECT_EQ(run.status, kFailed) << signature;
      EXPECT_TRUE(log.contains("gather_elements.cc:77::ERROR:[ERROR]: unexpected axis\n")) << signature;
    }
  }
}

TEST(GatherElements, TheVtcmFormsAndThePackingWriteNoMoreThanTheirElements) {
  // 70 elements: one step of 64 and one of 6; then 130 bytes from 130 units.
  for (const uint32_t count : {70u, 130u}) {
    const Dims dims = {1, 1, 1, count};
    std::vector<int32_t> indices(count);
    // Reverses the row. Both counts are even, so no element keeps its place.
    for (uint32_t i = 0; i < count; ++i) indices[i] = int32_t(count - 1 - i);
    const HostTensor data = HostTensor::random({"FH", dims}, count);
    const OpRun gathered =
        run_op("GatherElements@FH*2.fi*2", {{"FH", dims}}, {data, index_tensor("fi", dims, indices), axis_of(3)});
    ASSERT_EQ(gathered.status, 0);
    std::vector<double> reversed = data.codes();
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(gathered.output().codes(), reversed);
    const std::vector<uint8_t>& storage = gathered.output().storage();
    // A unit takes two bytes, so the output ends at 2 * count; a full vector stored in the last
    // step would overwrite the poison behind it.
    EXPECT_TRUE(std::all_of(storage.begin() + 2 * count, storage.end(), [](uint8_t b) { return b == kPoison; }));

    for (const char* signature :
         {"GatherElements.pack@fB.fH", "GatherElements.pack@FB.FH", "GatherElements.pack@fB.FH"}) {
      const std::string text = signature;
      const TensorSpec in{text.substr(text.size() - 2), dims};
      const HostTensor units = HostTensor::random(in, 3);
      const OpRun packed = run_op(signature, {{text.substr(text.find('@') + 1, 2), dims}}, {units});
      ASSERT_EQ(packed.status, 0) << signature;
      std::vector<double> low;
      // The pack keeps the low byte without saturating: 0x1234 becomes 0x34.
      for (const double unit : units.codes()) low.push_back(double(uint32_t(unit) & 0xFF));
      EXPECT_EQ(packed.output().codes(), low) << signature;
      const std::vector<uint8_t>& bytes = packed.output().storage();
      EXPECT_TRUE(std::all_of(bytes.begin() + count, bytes.end(), [](uint8_t b) { return b == kPoison; }));
    }
  }
}

TEST(GatherElements5D, GathersAlongTheOutermostAxisAndFailsOnABadIndex) {
  const Dims data_dims = {7, 2, 3, 1, 4}, out_dims = {3, 2, 3, 1, 4};
  const HostTensor data = HostTensor::random({"f5B", data_dims, kDataQuant}, 4);
  std::vector<int32_t> indices(72);
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = int32_t(i * 3 % 7);
  // A -1 gathers zero and the run succeeds, whereas the 7 set further down, the size of the axis,
  // fails it.
  indices[5] = -1;
  const std::vector<double> values = data.values();
  for (const char* signature : {"GatherElements_5D_ref@f5B*2.f5i.fi", "GatherElements_5D_ref@F5B*2.f5i.fi"}) {
    const std::string type = std::string(signature).substr(std::string(signature).find('@') + 1, 3);
    const TensorSpec spec{type, out_dims, kOutQuant};
    std::vector<double> codes;
    for (const ptrdiff_t named : named_elements(out_dims, data_dims, indices, 0)) {
      codes.push_back(code_for(named < 0 ? 0 : values[named], spec));
    }
    // Both types get the same stored codes and encoding, so the real values computed above serve
    // for either.
    const HostTensor source = HostTensor::from_codes({type, data_dims, kDataQuant}, data.codes());
    const OpRun run = run_op(signature, {spec}, {source, index_tensor("f5i", out_dims, indices), axis_of(0)});
    ASSERT_EQ(run.status, 0) << signature;
    EXPECT_EQ(run.output().codes(), codes) << signature;

    std::vector<int32_t> bad = indices;
    // Element 40 is 24 + 12 + 4 in an output with strides 24, 12, 4, 4 and 1. The message shows
    // the index, 7, in place of the position along the axis.
    bad[40] = 7;  // at (1, 1, 1, 0, 0)
    const LogCapture log;
    EXPECT_EQ(run_op(signature, {spec}, {source, index_tensor("f5i", out_dims, bad), axis_of(0)}).status, kBadInput);
    EXPECT_TRUE(
        log.contains("gather_elements.cc:128::ERROR:Index set at b: 7, h: 1, w: 1, d: 0, c: 0 access data "
                     "out-of-bound of input! in_shape: [7, 2, 3, 1, 4]\n"))
        << log.text();
    // Axis -1 is not counted from the end; it is refused just as 1 is, with indices that passed on
    // axis 0.
    for (const int32_t axis : {1, -1}) {
      EXPECT_EQ(run_op(signature, {spec}, {source, index_tensor("f5i", out_dims, indices), axis_of(axis)}).status,
                kFailed);
    }
  }
}

}  // namespace
}  // namespace vrek::testing
