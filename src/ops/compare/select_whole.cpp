// Whole-tensor selects: one predicate, or an index, chooses which input the output receives, copied whole. Nothing is
// copied when the chosen input already lies where the output does. The chosen inputs must have the output's sizes.

#include <cmath>

#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// The real value of a predicate's single code.
float predicate_value(const Tensor& predicate) { return Reals(predicate).read(Index4()); }

bool lies_on(const Tensor& in, const Tensor& out) { return in.raw_data() == out.raw_data(); }

void move_whole(Tensor& out, const Tensor& in) {
  if (!lies_on(in, out)) copy(out, in);
}

struct Trace {
  const char* name;
  const char* source;
  int x_line, y_line, in_place_line;
};

constexpr Trace kFlatTrace{"SelectScalar", "select_scalar", 171, 172, 180};
constexpr Trace kBlockTrace{"SelectScalar.crt", "select_scalar", 54, 55, 65};

// x where the predicate stands for exactly 1.0; y otherwise, NaN included.
template <const Trace& kTrace>
GraphStatus select_scalar(Tensor& out, const Tensor& x, const Tensor& y, const Tensor& predicate) {
  KIVRA_DEBUG(kTrace.source, kTrace.x_line, "%s, x dims: %s\n", kTrace.name, dims_text(x).c_str());
  KIVRA_DEBUG(kTrace.source, kTrace.y_line, "%s, y dims: %s\n", kTrace.name, dims_text(y).c_str());
  if (!same_dims(out, x, y)) return GraphStatus::ShapeMismatch;
  const Tensor& chosen = predicate_value(predicate) == 1.0f ? x : y;
  if (lies_on(chosen, out)) {
    KIVRA_DEBUG(kTrace.source, kTrace.in_place_line, "%s op is src destructive. There's no need to copy the data.\n",
                kTrace.name);
  }
  move_whole(out, chosen);
  return GraphStatus::Ok;
}

GraphStatus select_scalar_quietly(Tensor& out, const Tensor& x, const Tensor& y, const Tensor& predicate) {
  if (!same_dims(out, x, y)) return GraphStatus::ShapeMismatch;
  move_whole(out, predicate_value(predicate) == 1.0f ? x : y);
  return GraphStatus::Ok;
}

// x where the predicate stands for 0.0; otherwise every element is x's zero offset.
GraphStatus section_zero_if(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& x, const Tensor& predicate) {
  if (!same_dims(out, x)) return GraphStatus::ShapeMismatch;
  if (predicate_value(predicate) == 0.0f) {
    move_whole(out, x);
  } else {
    fill(out, static_cast<uint8_t>(x.interface().offset()));
  }
  return GraphStatus::Ok;
}

// Candidate k of the index's value cut towards zero, counting the first as 0; an index with no candidate fails.
GraphStatus select_indexed(Tensor& out, const Tensor& index, const Tensor& first, Inputs others) {
  const float value = Reals(index).read(Index4());
  const size_t candidates = others.size() + 1;
  if (!(value > -1.0f && value < static_cast<float>(candidates))) return GraphStatus::BadParameter;
  const auto chosen_index = static_cast<size_t>(value);
  const Tensor& chosen = chosen_index == 0 ? first : others[chosen_index - 1];
  if (!same_dims(out, chosen)) return GraphStatus::ShapeMismatch;
  copy(out, chosen);
  return GraphStatus::Ok;
}

// The 384 columns of one row become 48 rows of 8: out[0, h, c, d] = in[0, 0, 8h + c, d], requantized where the
// encodings differ.
GraphStatus repack_query(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& in, OsS slice) {
  constexpr uint32_t kRows = 48, kColumns = 8, kDepth128 = 128;
  if (!has_dims(in, {1, 1, kRows * kColumns, kDepth128}) || !has_dims(out, {1, kRows, kColumns, kDepth128})) {
    return GraphStatus::Failed;
  }
  const IndexRange rows = slice_range(kRows, slice);
  for (size_t h = rows.first; h < rows.first + rows.size(); ++h) {
    const Index4 row(1, 1, kColumns, kDepth128);
    copy_values({out, Region(out).window(Index4(0, h, 0, 0), row)},
                {in, Region(in).window(Index4(0, 0, kColumns * h, 0), row)});
  }
  return GraphStatus::Ok;
}

using op_flags::kVector;
constexpr uint32_t kSelectFlags = kVector | op_flags::kExtra;

constexpr OpVariant kVariants[] = {
    {op<select_scalar<kFlatTrace>>, {"SelectScalar@{f,F}{f,e,B,H}*3.qB"}, kSelectFlags},
    {op<select_scalar<kBlockTrace>>, {"SelectScalar.crt@{c,C}{e,B,H}*3.qB"}, kSelectFlags},
    {op<select_scalar_quietly>, {"MobileBertSelectScalar.crt@{c,C}B*3.qB"}, kSelectFlags},
    {op<section_zero_if>, {"MobileBertSectionZeroIf.crt@{c,C}B*2.qB"}, kSelectFlags},
    {op<repack_query>, {"MobileBertQueryPackedEmbeddingRepack@{c,C}B*2"}, kVector},
    {variadic_op<select_indexed>, {"SelectScalarN.crt@{cB.qH.cB*2,CB.qH.CB*2}"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
