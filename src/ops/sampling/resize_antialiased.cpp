// Anti-aliased reductions: each output weighs a window of input rows and columns by the host's tables.
#include <memory>

#include "kernels/resize/resize_kernels.h"
#include "ops/sampling/bilinear_slice.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/resampler.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// The window of each output along one axis: taps - 1 / 2 before its position (one more where it has a fraction), within
// the input; the weights are the table's words, whose top 24 bits count in units of 2^-24. Taps past the input add
// nothing.
struct Windows {
  // Held by reference, so the record must outlive this object; words likewise only views the
  // weight tensor.
  const AxisRecord& record;
  std::span<const uint32_t> words;
  uint32_t taps, inputs;

  // The table holds one row of taps per output, and its depth sets the tap count. The caller
  // checks the element count before building this, since the span covers outputs * taps words.
  Windows(const AxisRecord& record, const Tensor& weights, uint32_t inputs)
      : record(record),
        words(parameter_span<uint32_t>(weights, size_t{record.outputs} * weights.dim(kDepth))),
        taps(weights.dim(kDepth)),
        inputs(inputs) {}

  size_t of(size_t o, std::span<Tap> window) const {
    const int64_t position = record.position(o, kGenericBias);
    // With 4 taps and a position of 2.5, the start is 2 + 1 - 2 = 1, so the window is inputs 1 to
    // 4. A whole position of 2 starts at 0.
    const int64_t start = whole_part(position) + (fraction_part(position) != 0 ? 1 : 0) - (taps >> 1);
    int64_t first = std::max<int64_t>(start, 0);
    // A window that runs over the end is moved back rather than cut: for inputs 1 to 4 of an image
    // with only 4 inputs, first becomes 0. Where the image has fewer inputs than taps, it starts
    // at 0 and the surplus taps are marked outside.
    if (first + taps - 1 >= inputs) first = std::max<int64_t>(int64_t{inputs} - taps, 0);
    for (uint32_t k = 0; k < taps; ++k) {
      // Weights go by tap number, not by input index, so a window moved at an edge keeps its table
      // order. A word of 0x80000000 becomes 0x800000 * 2^-24 = 0.5, and 24 bits fit a float
      // exactly.
      const uint32_t word = words[o * taps + k];
      const int64_t index = first + k;
      window[k] = {index < inputs ? static_cast<int32_t>(index) : Tap::kOutside,
                   static_cast<float>(word >> 8) * 0x1p-24f};
    }
    return taps;
  }
};

// Room for the window of one output row and one output column, whose widths are the tables' depths.
struct WindowRoom {
  std::unique_ptr<Tap[]> taps;
  size_t size = 0;

  // The room reaches the op as const, yet these taps stay writable, because constness of the
  // unique_ptr does not extend to what it points at.
  std::span<Tap> all() const { return {taps.get(), size}; }
};

// Sizing the room from the table depths during planning spares the op an allocation when it runs.
WindowRoom plan_windows(Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor& row_weights,
                        const Tensor& column_weights) {
  const size_t size = size_t{row_weights.dim(kDepth)} + column_weights.dim(kDepth);
  return {std::make_unique<Tap[]>(size), size};
}

GraphStatus resize_bilinear_aa_slice_ref(const WindowRoom& room, Tensor& out, const Tensor& in, const Tensor& height,
                                         const Tensor& width, const Tensor& row_weights, const Tensor& column_weights) {
  const ResizeRecords records{AxisRecord::built_in(), AxisRecord::of(height), AxisRecord::of(width)};
  if (!has_resized_dims(out, in, records, in.dim(kBatch))) return GraphStatus::ShapeMismatch;
  const uint32_t row_taps = row_weights.dim(kDepth), column_taps = column_weights.dim(kDepth);
  const std::span<Tap> windows = room.all();
  // Both tables must cover each output in full, and the planned room must hold both windows,
  // before Windows builds its spans. The products are taken in 64 bits so that large sizes cannot
  // wrap.
  if (row_weights.element_count() < uint64_t{records.height.outputs} * row_taps ||
      column_weights.element_count() < uint64_t{records.width.outputs} * column_taps ||
      windows.size() < size_t{row_taps} + column_taps) {
    return GraphStatus::ShapeMismatch;
  }
  // The output has as many batches as the input, so there is nothing to write.
  if (in.dim(kBatch) == 0) return GraphStatus::Ok;
  // A table without taps gives its axis no outputs.
  if ((row_taps == 0 && records.height.outputs > 0) || (column_taps == 0 && records.width.outputs > 0)) {
    return GraphStatus::ShapeMismatch;
  }
  const Windows rows(records.height, row_weights, in.dim(kHeight)),
      columns(records.width, column_weights, in.dim(kWidth));
  std::array<Tap, 1> batches;
  // Rows take the first part of the room and columns the rest, so the two windows never overlap.
  // The batch axis needs a single tap, since batches are not blended.
  return resample_as_found(out, in, {batches, windows.first(row_taps), windows.subspan(row_taps, column_taps)},
                           [&](size_t axis, size_t o, std::span<Tap> taps) {
                             if (axis == kBatch) return nearest_tap(static_cast<int64_t>(o), in.dim(kBatch), taps);
                             return (axis == kHeight ? rows : columns).of(o, taps);
                           });
}

using AntialiasedKernel = void(const crouton_desc&, const crouton_desc&, const uint8_t*, const uint8_t*, int32_t,
                               int32_t);

// Unlike the reference, which reads 32-bit words, this op reads its weight tables as bytes, so the
// two need differently built tables.
GraphStatus resize_bilinear_aa_slice_special(CroutonTensor<uint8_t>& out, const CroutonTensor<uint8_t>& in,
                                             const Tensor& height, const Tensor& width, const Tensor& row_weights,
                                             const Tensor& column_weights) {
  const ResizeRecords records{AxisRecord::built_in(), AxisRecord::of(height), AxisRecord::of(width)};
  if (!has_resized_dims(out, in, records, in.dim(kBatch))) return GraphStatus::ShapeMismatch;
  const int64_t scale = records.width.scale;
  // The scale is the input step per output, so a step of 2, 4 or 8 whole pixels selects a
  // reduction by that factor.
  const int factor = scale == int64_t{2} << 32 ? 2 : scale == int64_t{4} << 32 ? 4 : scale == int64_t{8} << 32 ? 8 : 0;
  // The half fraction is what pixel centres give at these factors: output 0 sits at 0.5 * 2 - 0.5
  // = 0.5 for factor 2, at 1.5 for 4 and at 3.5 for 8. The whole part may vary and is passed to
  // the kernel.
  const bool carried = factor != 0 && records.height.scale == scale && records.height.offset_low() == 0x80000000 &&
                       records.width.offset_low() == 0x80000000;
  // There is no fallback here: other scales or offsets end the op with Unsupported.
  if (!carried) {
    return KIVRA_FAIL(GraphStatus::Unsupported, "resize_bilinear_general", 1980,
                      "No special impl for qu8 with wscale: 0x%llX, hoffst: 0x%x\n",
                      static_cast<unsigned long long>(scale), records.height.offset_low());
  }
  // The kernels read 2F bytes of each table for every output row and column.
  const std::optional<std::span<const uint8_t>> rows =
      try_parameter_span<uint8_t>(row_weights, 2 * factor * out.dim(kHeight));
  const std::optional<std::span<const uint8_t>> columns =
      try_parameter_span<uint8_t>(column_weights, 2 * factor * out.dim(kWidth));
  if (!rows || !columns || !has_images(out, in) || !starts_at_block(out) || !starts_at_block(in)) {
    return GraphStatus::ShapeMismatch;
  }
  AntialiasedKernel* const kernel = factor == 2   ? resizebilin_aa_b_xhalf_hpc
                                    : factor == 4 ? resizebilin_aa_b_xqtr_hpc
                                                  : resizebilin_aa_b_xEighth_hpc;
  const BlockGrid outputs(out), inputs(in);
  for (Coord b = 0; b < in.dim(kBatch); ++b) {
    KIVRA_DEBUG("resize_bilinear_general",
                factor == 2   ? 1971
                : factor == 4 ? 1974
                              : 1977,
                "Running optimized %s scale kernel (h/w) with antialiasing...\n",
                factor == 2   ? "half"
                : factor == 4 ? "quarter"
                              : "1/8 th");
    kernel(outputs.batch(b), inputs.batch(b), rows->data(), columns->data(), records.height.offset_high(),
           records.width.offset_high());
  }
  // The kernels take no quantization parameters, so they leave codes in the input's encoding. The
  // change to the output's encoding comes last, over the whole output.
  const Requantization requantization = Requantization::between(out, in);
  if (requantization.needed) requantize_in_place<uint8_t>(View<uint8_t>(out), requantization);
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {compiled_op<resize_bilinear_aa_slice_ref, plan_windows>, {"ResizeBilinearAA_slice@t*2.fi*4"}},
    {op<resize_bilinear_aa_slice_special>,
     {"ResizeBilinearAA_slice_special@cB*2.fi*4", "ResizeBilinearAA_slice_special@CB*2.fi*4"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
