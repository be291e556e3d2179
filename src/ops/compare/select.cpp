// Select: out = condition ? x : y, element by element.
//
// The reference forms broadcast all three operands against each other and choose by real values: a condition other
// than 0.0, NaN included, takes x, and -0.0 takes y; the chosen value is requantized into the output, or copied as it
// is stored where its encoding is the output's. The vector forms choose by the condition's stored code, whatever its
// quantization, and copy stored codes where x and y share the output's encoding, and otherwise requantize the chosen
// values element by element: x and y each have the condition's shape or are a single element, and the output has the
// condition's shape.

#include "kernels/byte_streams.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// Element by element over the slice's rows: the value of x where takes_x(index), else of y, requantized into the
// output unless the encodings are the same. The operands broadcast to the output.
template <typename TakesX>
void choose_elements(Tensor& out, const Tensor& x, const Tensor& y, TakesX takes_x, OsS slice) {
  const Index4 sizes(Region(out).sizes());
  if (sizes.empty()) return;
  const Region to(out);
  const Region first = Region(x).broadcast_to(sizes), second = Region(y).broadcast_to(sizes);
  const ElementCopy from_x(out, x), from_y(out, y);
  const IndexRange rows = slice_range(sizes.height, slice);
  for_each_index(sizes.with(kHeight, rows.size()), [&](Coord b, Coord row, Coord w, Coord d) {
    const Index4 index(b, rows.first + row, w, d);
    if (takes_x(index)) {
      from_x.at(to.map().at(index), first.map().at(index));
    } else {
      from_y.at(to.map().at(index), second.map().at(index));
    }
  });
}

GraphStatus select_reals(Tensor& out, const Tensor& condition, const Tensor& x, const Tensor& y, OsS slice) {
  KIVRA_DEBUG("select", 26, "select execute... dims=%s dims=%s\n", dims_text(x).c_str(), dims_text(y).c_str());
  KIVRA_DEBUG("select", 28, "con=%p inA=%p inB=%p out=%p\n", address_of(condition), address_of(x), address_of(y),
              address_of(out));
  if (const std::optional<size_t> axis = broadcast_clash({&x, &y, &condition})) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, "select", 52, "incompatible on dim %d\n", static_cast<int>(*axis));
  }
  if (!is_broadcast_of(out, {&x, &y, &condition})) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, "select", 57, "output %s is not the shape of the inputs together\n",
                      dims_text(out).c_str());
  }
  const Index4 sizes(Region(out).sizes());
  if (sizes.empty()) return GraphStatus::Ok;
  const Reals test = Reals(condition).broadcast_to(sizes);
  choose_elements(
      out, x, y, [&](const Index4& index) { return test.read(index) != 0.0f; }, slice);
  return GraphStatus::Ok;
}

bool share_encoding(const Tensor& out, const Tensor& x, const Tensor& y) {
  return same_encoding(out, x) && same_encoding(out, y);
}

// The choice by the condition's stored 8-bit code, for values in another encoding than the output's.
void select_values_by_code(Tensor& out, const Tensor& condition, const Tensor& x, const Tensor& y, OsS slice) {
  const Region test(condition);
  const auto takes_x = [&](const Index4& index) {
    return *reinterpret_cast<const uint8_t*>(test.map().at(index)) != 0;
  };
  choose_elements(out, x, y, takes_x, slice);
}

bool is_single(const Tensor& tensor) { return sizes_of(tensor) == Index4(1, 1, 1, 1); }

// Whether each of x and y is the condition's shape or a single element.
bool values_fit(const Tensor& condition, const Tensor& x, const Tensor& y) {
  const auto fits = [&](const Tensor& value) { return is_single(value) || same_dims(value, condition); };
  return fits(x) && fits(y);
}

// The same, and the output the condition's shape.
bool fits_condition(const char* source, int line, const Tensor& out, const Tensor& condition, const Tensor& x,
                    const Tensor& y) {
  if (values_fit(condition, x, y)) return same_dims(out, condition);
  KIVRA_ERROR(source, line, "All input dims must match condition or be scalar. Found cond:[%s], x:[%s], y:[%s]\n",
              dims_text(condition).c_str(), dims_text(x).c_str(), dims_text(y).c_str());
  return false;
}

// x where the condition's code is not 0, lane by lane, with the condition widened to the values' lanes.
struct ByCode {
  template <typename V>
  V operator()(V test, V first, V second) const {
    return simd::IfThenElse(test != simd::Zero(simd::DFromV<V>()), first, second);
  }
};

// The walk, planned once for operands whose shapes pass; the plan holds while they keep them.
LanePlan plan_select(Tensor& out, const Tensor& condition, const Tensor& x, const Tensor& y) {
  if (!values_fit(condition, x, y) || !same_dims(out, condition)) return {};
  return plan_lanes(out, std::tie(condition, x, y));
}

template <const char* kSource, int kLine, typename Value>
GraphStatus select_codes(const LanePlan& plan, TensorOf<Value>& out, const TensorOf<uint8_t>& condition,
                         const TensorOf<Value>& x, const TensorOf<Value>& y, OsS slice) {
  const bool planned = plan.holds(out, std::array<const Tensor*, 3>{&condition, &x, &y});
  if (!planned && !fits_condition(kSource, kLine, out, condition, x, y)) return GraphStatus::ShapeMismatch;
  if (!share_encoding(out, x, y)) {
    select_values_by_code(out, condition, x, y, slice);
    return GraphStatus::Ok;
  }
  if constexpr (std::is_same_v<Value, uint8_t>) {
    const auto choose = [](size_t count, uint8_t* results, const uint8_t* test, const uint8_t* first,
                           const uint8_t* second) { choose_bytes(count, results, test, first, second); };
    return map_runs(plan, out, std::tie(condition, x, y), choose, slice);
  }
  return map_lanes<Value>(plan, out, std::tie(condition, x, y), ByCode(), slice);
}

// Int32 values under an 8-bit condition, chosen by whole words.
GraphStatus select_words(TensorOf<int32_t>& out, const TensorOf<uint8_t>& condition, const TensorOf<int32_t>& x,
                         const TensorOf<int32_t>& y, OsS slice) {
  if (!fits_condition("select_opt", 161, out, condition, x, y)) return GraphStatus::ShapeMismatch;
  return map_lanes<int32_t>(out, std::tie(condition, x, y), ByCode(), slice);
}

// A single predicate chooses a whole tensor, x when its code is not 0; a single element fills the output.
GraphStatus select_by_predicate(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& predicate, const TensorOf<uint8_t>& x,
                                const TensorOf<uint8_t>& y, OsS slice) {
  const auto fits = [&](const Tensor& value) { return is_single(value) || same_dims(value, out); };
  if (!fits(x) || !fits(y)) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, "select_opt", 161,
                      "All input dims must match the output or be scalar. Found out:[%s], x:[%s], y:[%s]\n",
                      dims_text(out).c_str(), dims_text(x).c_str(), dims_text(y).c_str());
  }
  const bool takes_x = *predicate.data() != 0;
  if (!share_encoding(out, x, y)) {
    choose_elements(
        out, x, y, [=](const Index4&) { return takes_x; }, slice);
    return GraphStatus::Ok;
  }
  const TensorOf<uint8_t>& chosen = takes_x ? x : y;
  return map_lanes<uint8_t>(
      out, chosen, [](auto codes) { return codes; }, slice);
}

// Channels 0 and 1 of the tokens whose mask (channel 0 of the second input) is not 0, and 0 elsewhere, for one
// fixed shape; any other shape, or a mask with a zero offset, fails. Codes are kept as they are stored, so an output in
// another encoding than the input's is refused.
GraphStatus mask_output(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& in, const TensorOf<uint8_t>& mask, OsS slice) {
  const Index4 kShape(1, 48, 8, 2);
  const bool fits = has_dims(out, kShape) && has_dims(in, kShape) && has_dims(mask, kShape.with(kDepth, 1));
  if (!fits || mask.interface().offset() != 0) return GraphStatus::Failed;
  if (!same_encoding(out, in)) {
    return KIVRA_FAIL(GraphStatus::Unsupported, "mobilebert_output_mask", 0,
                      "the output's encoding differs from the input's, whose codes the mask keeps\n");
  }
  const auto keep = [](auto test, auto codes) {
    return simd::IfThenElseZero(test != simd::Zero(simd::DFromV<decltype(codes)>()), codes);
  };
  return map_lanes<uint8_t>(out, std::tie(mask, in), keep, slice);
}

constexpr char kSelectOpt[] = "select_opt";
constexpr char kSelect16[] = "elementwise_select_16";

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<select_reals>, {"Select@t*4", "Select.ref@t*4", "Select@ff.t.ff*2"}, kVector},
    {compiled_op<select_codes<kSelectOpt, 222, uint8_t>, plan_select>,
     {"Select.exe@{f,F}B*4", "Select.exe.tcm@FB*4"},
     kVector,
     {"Select.exe@{f,F}B.{f,F}B.{f,F}B*2", "Select.exe.tcm@{f,F}B.{f,F}B.{f,F}B*2"}},
    {compiled_op<select_codes<kSelectOpt, 161, uint8_t>, plan_select>,
     {"Select.exe@cB*4", "Select.exe.tcm@CB*4"},
     kVector,
     {"Select.exe@{c,C}B.{c,C}B.{c,C}B*2", "Select.exe.tcm@{c,C}B.{c,C}B.{c,C}B*2"}},
    {op<select_words>, {}, kVector, {"Select@{f,F}i.{f,F}B.{f,F}i*2"}},
    {op<select_by_predicate>,
     {"Select.exe@fB.qB.fB*2", "Select.exe.tcm@FB.qB.FB*2"},
     kVector,
     {"Select.exe@{f,F}B.qB.{f,F}B*2", "Select.exe.tcm@{f,F}B.qB.{f,F}B*2"}},
    {compiled_op<select_codes<kSelect16, 121, uint16_t>, plan_select>,
     {"Select.exe@cH.cB.cH*2", "Select.exe.tcm@CH.CB.CH*2"},
     kVector,
     {"Select.exe@{c,C}H.{c,C}B.{c,C}H*2", "Select.exe.tcm@{c,C}H.{c,C}B.{c,C}H*2"}},
    {op<mask_output>, {"MobileBertOutputMask@CB*3"}, kVector | op_flags::kExtra},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
