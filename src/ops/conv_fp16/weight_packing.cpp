// Plain 16-bit filters [rows, columns, inputs, outputs] into the matrix unit's blocked or packed layout. The third
// operand only says by its sizes whether the filter is meant for stride 2.
//
// For stride 1 the taps lie in strips of four columns from the right. For stride 2 a filter of at most 16 rows and 8
// columns keeps its taps, ordered by phase. A larger one is halved: each 2 x 2 group of its taps becomes one tap of a
// filter with four times the inputs, which a convolution of stride 1 applies to the folded image, and the halved taps
// lie in strips like any stride-1 filter. A dilated filter has its columns reversed as one run.

#include <algorithm>
#include <cstring>

#include "ops/conv/weight_tensor.h"
#include "ops/conv_fp16/fp16_weights.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

using matrix::FilterTaps;
using matrix::TapOrder;
using matrix_fp16::kBlockChannels;

constexpr size_t kLargestPhasedRows = 16;
constexpr size_t kLargestPhasedColumns = 8;

bool is_stride_2(const Tensor& stride) { return stride.rank() > 2 && stride.dim(1) == 2 && stride.dim(2) == 2; }

struct Packing {
  FilterTaps taps;  // of the packed filter
  bool halved = false;

  // The packed tap and channel of source tap (h, w), channel i.
  std::pair<size_t, size_t> place(size_t h, size_t w, size_t i) const {
    if (!halved) return {taps.slot(h, w), i};
    const size_t phase = h % 2 * 2 + w % 2;
    return {taps.slot(h / 2, w / 2),
            i / kBlockChannels * 4 * kBlockChannels + phase * kBlockChannels + i % kBlockChannels};
  }
};

struct FilterSizes {
  size_t rows, columns, inputs, outputs;

  size_t count() const { return rows * columns * inputs * outputs; }
};

// Writes every tap, channel and output that `weight` (h, w, i, o) gives into the layout of `out`, zeros elsewhere.
template <typename Weight>
GraphStatus pack_taps(Tensor& out, const Packing& packing, const FilterSizes& sizes, Weight weight) {
  const auto [rows, columns, inputs, outputs] = sizes;
  const size_t depth = packing.halved ? 4 * round_up<size_t>(inputs, kBlockChannels) : inputs;
  const matrix::WeightLayout layout = fp16_weight_layout(out);
  if (size_t{out.dim(kFilterRows)} * out.dim(kFilterColumns) < packing.taps.count() || out.dim(kInputs) < depth ||
      out.dim(kOutputs) < outputs || stored_weights(out).size() < layout.bytes()) {
    return GraphStatus::ShapeMismatch;
  }
  if (layout.bytes() == 0) return GraphStatus::Ok;
  std::byte* const to = reinterpret_cast<std::byte*>(writable_weights(out, layout.bytes()).data());
  std::memset(to, 0, layout.bytes());
  for (size_t h = 0; h < rows; ++h) {
    for (size_t w = 0; w < columns; ++w) {
      for (size_t i = 0; i < inputs; ++i) {
        const auto [slot, channel] = packing.place(h, w, i);
        for (size_t o = 0; o < outputs; ++o) {
          const uint16_t bits = weight(h, w, i, o);
          std::memcpy(to + fp16_weight_offset(layout, slot, channel, o), &bits, sizeof bits);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

GraphStatus pack(Tensor& out, const Tensor& source, const Packing& packing) {
  const FilterSizes sizes{source.dim(kFilterRows), source.dim(kFilterColumns), source.dim(kInputs),
                          source.dim(kOutputs)};
  const std::span<const uint16_t> from = parameter_span<uint16_t>(source, sizes.count());
  return pack_taps(out, packing, sizes, [&](size_t h, size_t w, size_t i, size_t o) {
    return from[((h * sizes.columns + w) * sizes.inputs + i) * sizes.outputs + o];
  });
}

GraphStatus pack_fp16_weights(Tensor& out, const Tensor& source, const Tensor& stride) {
  const size_t rows = source.dim(kFilterRows), columns = source.dim(kFilterColumns);
  if (!is_stride_2(stride)) return pack(out, source, {{rows, columns, TapOrder::Strips}});
  if (rows <= kLargestPhasedRows && columns <= kLargestPhasedColumns) {
    return pack(out, source, {{rows, columns, TapOrder::Phases}});
  }
  return pack(out, source, {{ceil_div<size_t>(rows, 2), ceil_div<size_t>(columns, 2), TapOrder::Strips}, true});
}

// A dilated filter keeps all its columns reversed in one run.
GraphStatus pack_fp16_dilated_weights(Tensor& out, const Tensor& source, const Tensor&) {
  return pack(out, source, {{source.dim(kFilterRows), source.dim(kFilterColumns), TapOrder::Rows}});
}

// ---- Filters that another op computes, for 1 x 1 convolutions at stride 1

bool is_unit_stride(const Tensor& stride, const char* name) {
  const size_t rank = stride.rank();
  const size_t rows = rank > 1 ? stride.dim(1) : 1, columns = rank > 2 ? stride.dim(2) : 1;
  if (rows == 1 && columns == 1) return true;
  KIVRA_ERROR("fp16_conv", 60, "%s, used with h_stride: %zu, w_stride:%zu!\n", name, rows, columns);
  return false;
}

constexpr Packing kSingleTap{{1, 1, TapOrder::Rows}};

// Input channel i of filter o at flat index i * outputs + o.
GraphStatus pack_dynamic_flat(Tensor& out, const Tensor& source, const Tensor& stride) {
  if (!is_unit_stride(stride, "dynamic_weights_to_pkweights_flat")) return GraphStatus::ShapeMismatch;
  const FilterSizes sizes{1, 1, source.dim(kInputs), source.dim(kOutputs)};
  const std::span<const uint16_t> from = parameter_span<uint16_t>(source, sizes.count());
  return pack_taps(out, kSingleTap, sizes,
                   [&](size_t, size_t, size_t i, size_t o) { return from[i * sizes.outputs + o]; });
}

// Row 0 of an image: its columns are the input channels and its channels the filters. A last group of fewer than four
// columns is copied too, its missing columns zero, so that later filter blocks start where they should.
GraphStatus pack_dynamic_crouton(Tensor& out, const TensorOf<uint16_t>& source, const Tensor& stride) {
  if (!is_unit_stride(stride, "dynamic_weights_to_pkweights_crouton")) return GraphStatus::ShapeMismatch;
  if (source.dim(kBatch) == 0 || source.dim(kHeight) == 0 || !has_images(source)) return GraphStatus::ShapeMismatch;
  const ImageOf<uint16_t> image = image_of(source, 0);
  const FilterSizes sizes{1, 1, source.dim(kWidth), source.dim(kDepth)};
  return pack_taps(out, kSingleTap, sizes, [&](size_t, size_t, size_t i, size_t o) {
    return image.pixel(0, i).chunk(o / kBlockChannels)[o % kBlockChannels * 2];
  });
}

constexpr OpVariant kVariants[] = {
    {op<pack_fp16_weights>,
     {"pack_fp16_{weights@xw,pkweights@xp}e.fe.t", "pack_fp16_{weights.tcm@Xw,pkweights.tcm@Xp}e.Fe.t",
      "pack_fp16_{weights@xw,pkweights@xp}f.fg.t", "pack_fp16_{weights.tcm@Xw,pkweights.tcm@Xp}f.Fg.t"},
     op_flags::kPreparesConstants},
    {op<pack_dynamic_flat>,
     {"pack_fp16_pkweights_dynamic@{X,x}pe.{F,f}e.t", "pack_fp16_pkweights_dynamic@{X,x}pf.{F,f}g.t"}},
    {op<pack_dynamic_crouton>, {"pack_fp16_pkweights_dynamic@{X,x}pe.{C,c}e.t"}},
    {op<pack_fp16_dilated_weights>,
     {"pack_fp16_dilated_weights@xwe.fe.t", "pack_fp16_dilated_weights@xwf.fg.t"},
     op_flags::kPreparesConstants},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
