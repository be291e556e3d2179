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
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"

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

GraphStatus pack(Tensor& out, const Tensor& source, const Packing& packing) {
  const size_t rows = source.dim(kFilterRows), columns = source.dim(kFilterColumns);
  const size_t inputs = source.dim(kInputs), outputs = source.dim(kOutputs);
  const size_t depth = packing.halved ? 4 * round_up<size_t>(inputs, kBlockChannels) : inputs;

  const matrix::WeightLayout layout = fp16_weight_layout(out);
  if (size_t{out.dim(kFilterRows)} * out.dim(kFilterColumns) < packing.taps.count() || out.dim(kInputs) < depth ||
      out.dim(kOutputs) < outputs || stored_weights(out).size() < layout.bytes()) {
    return GraphStatus::ShapeMismatch;
  }
  const std::span<const uint16_t> from = parameter_span<uint16_t>(source, rows * columns * inputs * outputs);
  std::byte* const to = reinterpret_cast<std::byte*>(writable_weights(out, layout.bytes()).data());
  std::memset(to, 0, layout.bytes());
  for (size_t h = 0; h < rows; ++h) {
    for (size_t w = 0; w < columns; ++w) {
      for (size_t i = 0; i < inputs; ++i) {
        const auto [slot, channel] = packing.place(h, w, i);
        const uint16_t* const filters = from.data() + ((h * columns + w) * inputs + i) * outputs;
        for (size_t o = 0; o < outputs; ++o) {
          std::memcpy(to + fp16_weight_offset(layout, slot, channel, o), filters + o, sizeof(uint16_t));
        }
      }
    }
  }
  return GraphStatus::Ok;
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

constexpr OpVariant kVariants[] = {
    {op<pack_fp16_weights>,
     {"pack_fp16_{weights@xw,pkweights@xp}e.fe.t", "pack_fp16_{weights.tcm@Xw,pkweights.tcm@Xp}e.Fe.t",
      "pack_fp16_{weights@xw,pkweights@xp}f.fg.t", "pack_fp16_{weights.tcm@Xw,pkweights.tcm@Xp}f.Fg.t"},
     op_flags::kPreparesConstants},
    {op<pack_fp16_dilated_weights>,
     {"pack_fp16_dilated_weights@xwe.fe.t", "pack_fp16_dilated_weights@xwf.fg.t"},
     op_flags::kPreparesConstants},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
