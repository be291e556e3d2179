// Surrounds a tensor with a constant. Quantized data is brought into the output's quantization.

#include "ops/pad/slice_pad.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

enum class Form : bool { kTyped, kGeneric };

// `counts` has a row for each axis: the elements before the data, and those after it. The generic form gives its output
// the padded sizes within the storage that the graph gave it; the typed forms' outputs must have them already.
GraphStatus pad_with_value(Form form, Tensor& out, const Tensor& in, const Tensor& counts, float value) {
  if (!Region(counts).contains({}, {1, 1, Index4::kAxes, 2})) return GraphStatus::BadParameter;
  const size_t row_length = sizes_of(counts).depth;
  Index4 before, after;
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    before[axis] = scalar<uint32_t>(counts, axis * row_length);
    after[axis] = scalar<uint32_t>(counts, axis * row_length + 1);
  }
  const Index4 sizes = before + sizes_of(in) + after;
  if (form == Form::kGeneric ? !take_sizes(out, sizes) : sizes_of(out) != sizes) return GraphStatus::ShapeMismatch;
  slice_pad_values(out, in, Index4() - before, value);
  return GraphStatus::Ok;
}

template <Form kForm>
GraphStatus pad_impl(Tensor& out, const Tensor& in, const Tensor& counts) {
  return pad_with_value(kForm, out, in, counts, 0);
}

template <Form kForm>
GraphStatus pad_value_impl(Tensor& out, const Tensor& in, const Tensor& counts, const Tensor& value) {
  return pad_with_value(kForm, out, in, counts, scalar<float>(value));
}

constexpr OpVariant kVariants[] = {
    {op<pad_impl<Form::kGeneric>>, {"Pad@t*3"}},
    {op<pad_impl<Form::kTyped>>, {"Pad@{ff,fe,fg,fB,fs,ce,cg,cB,cH,cs}*2.t"}},
    {op<pad_value_impl<Form::kGeneric>>, {"Pad_value@t*4"}},
    {op<pad_value_impl<Form::kTyped>>, {"Pad_value@{ff,fe,ce,cB}*2.t*2"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
