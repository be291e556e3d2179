// The class map of a float16 image upscaled four times by bilinear blends: for every output pixel the first channel of
// the largest blended value, without the upscaled image ever being stored. An argmax map of the input pixels, made by
// an earlier op, saves the blends wherever it already decides: where the 2 x 9 input pixels around a group of 8 columns
// all have their maximum in one channel, every blend of them has it there too.

#include <cmath>
#include <span>

#include "kernels/float16_argmax.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr const char* kSource = "fp16_resize_bilinear";
constexpr uint32_t kGroupColumns = 8;  // input columns per group, 32 output columns

// One row of the agreement map: for each group of 8 input columns of row r, the channel that rows r and r + 1 (the
// last row repeats) agree on at every column of the group and at the column after it (the last column repeats), or
// -1 where they do not.
void agreement_row(std::span<int32_t> entries, std::span<const int32_t> map, uint32_t width, uint32_t row,
                   uint32_t height) {
  const uint32_t next = std::min(row + 1, height - 1);
  const auto vertical = [&](uint32_t column) {
    const int32_t value = map[size_t{row} * width + column];
    return value == map[size_t{next} * width + column] ? value : -1;
  };
  for (size_t group = 0; group < entries.size(); ++group) {
    const uint32_t first = uint32_t(group) * kGroupColumns;
    const uint32_t last = std::min(first + kGroupColumns, width);
    const int32_t value = vertical(first);
    bool agree = value != -1;
    for (uint32_t column = first; agree && column < last; ++column) {
      agree = vertical(column) == value && vertical(std::min(column + 1, width - 1)) == value;
    }
    entries[group] = agree ? value : -1;
  }
}

// Room for one row of the agreement map, whose size follows the input's width only.
struct AgreementRow {
  WorkArea<int32_t> entries;
};

AgreementRow plan_agreement_row(Tensor&, const Tensor& in) {
  return {WorkArea<int32_t>(in.rank() == 4 ? (size_t{in.dim(kWidth)} + kGroupColumns - 1) / kGroupColumns : 0)};
}

GraphStatus fp16_resize_bilinear_argmax_opt(const AgreementRow& plan, FlatTensor<int32_t>& out,
                                            const CroutonTensor<Float16>& in, const Tensor& argmax, Inputs scalars) {
  if (scalars.size() < 6) return GraphStatus::BadParameter;
  const int32_t align_corners = truncated_int32(scalar<float>(scalars[0]));
  const int32_t half_pixel_centers = truncated_int32(scalar<float>(scalars[1]));
  if (align_corners != 0 || half_pixel_centers != 0) {
    KIVRA_ERROR(kSource, 612, "Can not set either align_corners or half_pixels_centers for ResizeBilinear!\n");
    return GraphStatus::Unsupported;
  }
  // What the kernel handles: one image of at most 32 channels, from the start of its first block, and a band of
  // whole groups of four output rows within the image.
  const Index4 sizes = sizes_of(in);
  if (sizes.batch != 1 || sizes.depth > Coord(kArgmaxGroup) || sizes.height == 0 || sizes.width == 0)
    return GraphStatus::ShapeMismatch;
  const float offset = scalar<float>(scalars[3]);
  if (!(offset >= 0) || offset >= float(sizes.height)) return GraphStatus::ShapeMismatch;
  const auto first_row = uint32_t(offset);
  const uint32_t height = uint32_t(sizes.height), width = uint32_t(sizes.width);
  if (out.rank() != 4 || out.dim(0) != 1 || out.dim(3) != 1) return GraphStatus::ShapeMismatch;
  const size_t out_height = out.dim(1), out_width = out.dim(2);
  if (out_width != size_t{4} * width || out_height % 4 != 0 || out_height > size_t{4} * (height - first_row))
    return GraphStatus::ShapeMismatch;
  const auto map = try_parameter_span<int32_t>(argmax, size_t{height} * width);
  if (!map) return GraphStatus::ShapeMismatch;
  const BlockGrid grid(in);
  if (!grid.is_aligned()) return GraphStatus::ShapeMismatch;
  if (out_height == 0) return GraphStatus::Ok;

  const crouton_desc image = grid.batch(0);
  int32_t* const indices = writable_span<int32_t>(out, out_height * out_width).data();
  const std::span<int32_t> entries = plan.entries.part(OsS{});
  for (uint32_t band = 0; band * 4 < out_height; ++band) {
    const uint32_t row = first_row + band;
    agreement_row(entries, *map, width, row, height);
    const crouton_desc rows{nullptr, 0, 0, uint32_t(out_width), 4, 1};
    argmax_upsample4x_crouton_fp16(rows, indices + size_t{band} * 4 * out_width, image, entries.data(), row);
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {compiled_op<fp16_resize_bilinear_argmax_opt, plan_agreement_row>,
     {},
     op_flags::kVector,
     {"ArgmaxResize.f16.depth@[f,F]i.[c,C]e.[f,F]i.t*6", "ArgmaxResize.f16.depth.tcm@[f,F]i.[c,C]e.[f,F]i.t*6"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
