// Float16 products of flat matrices with a bias for each column: out (n, i, m, j) = bias j + the dot product of A's
// row (n, i, m) with B's row j of batch n, whose rows are the output's columns. Every plane of A meets the first plane
// of B's batch.
//
// The product is one of the engine's 1 x 1 convolutions: each output sums from +0 with one fma a term, in the order
// of K, so any K gives the same bits on every instruction set, and it does not matter which operand lies in the lanes.
// With enough rows, A's rows lie in the lanes and B's rows are the pixels: A is widened once an execution and B a few
// rows at a time, as the sums reach them, so nothing of B need be kept. A product of fewer rows would leave lanes
// idle; there B's rows lie in the lanes, widened once and kept for later executions while B's bytes stay the same.

#include <algorithm>
#include <functional>

#include "kernels/matrix_fp16/conv_engine.h"
#include "kernels/simd.h"
#include "kernels/transpose.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/align.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using matrix_fp16::ConvGeometry;
using matrix_fp16::kTileChannels;

// A's widened rows that one pass over B keeps in the second-level cache, and B's rows widened at a time.
constexpr size_t kRowLaneBytes = 384 * 1024;
constexpr size_t kColumnBytes = 96 * 1024;
// B's rows are widened in runs of a multiple of this, which whole blocks of the engine's pixels divide.
constexpr size_t kColumnStep = 12;

// With 16 registers, A's rows in lanes lie in panels of the vectors that one block of sums reads, and the product sums
// them itself (see "Panels" below); with 32, they lie in the engine's tiles and the engine sums them.
constexpr size_t kLanes = simd::kLanes<float>;
constexpr bool kInPanels = kLanes <= 8;
constexpr size_t kTileVectors = kTileChannels / kLanes;
// Blocks of 3 vectors by 4 of B's rows, or of 2 vectors by 6, each hold 12 sums in registers, beside their vectors of
// lanes and one broadcast value.
constexpr size_t kWidePanel = 3, kWideColumns = 4, kNarrowPanel = 2, kNarrowColumns = 6;

// Whether A's rows fill their tiles of lanes closely enough to lie in them, and the transposes' strides fit their
// 32-bit fields.
bool rows_in_lanes(size_t rows, size_t k, size_t n) {
  const bool fills = rows >= 2 * kTileChannels && rows * 8 >= round_up(rows, kTileChannels) * 7;
  return fills && std::max({k * kTileChannels, rows, n}) * sizeof(Float16) <= UINT32_MAX;
}

struct ProductPlan {
  GraphStatus status = GraphStatus::Ok;
  ConvGeometry geometry;  // a batch's rows of A as pixels, or with A's rows in lanes B's rows as pixels
  bool rows_in_lanes = false;
  WorkArea<float> biases;
  WorkArea<float> sums;
  // B's rows in lanes
  matrix_fp16::KeptWeights columns;  // B's rows of every batch, widened as the engine's weights
  WorkArea<float> rows;              // A's rows of one batch, widened
  // A's rows in lanes
  size_t pass_tiles = 0, run_columns = 0;  // of A's rows in one pass over B, and B's rows in one run
  WorkArea<float> row_lanes;               // A's rows of one batch, widened in lanes: panels, or the engine's tiles
  WorkArea<Float16> row_tile;              // one tile or panel of A's rows, in the order of those lanes
  WorkArea<float> run;                     // a run of B's rows, widened
  WorkArea<Float16> results;               // a run's results, column after column
};

GraphStatus check_shapes(const Tensor& out, const Tensor& a, const Tensor& b, const Tensor& bias) {
  const size_t rows = size_t{a.dim(kHeight)} * a.dim(kWidth);
  if (a.dim(kBatch) != b.dim(kBatch) || a.dim(kDepth) != b.dim(kDepth)) {
    KIVRA_ERROR("fp16_matmul", 40, "invalid matrix shapes\n");
    return GraphStatus::ShapeMismatch;
  }
  if (bias.dim(kBatch) != 1 || bias.dim(kHeight) != 1 || bias.dim(kWidth) != 1 || bias.dim(kDepth) != out.dim(kDepth)) {
    KIVRA_ERROR("fp16_matmul", 44, "invalid bias dimension %ux%ux%ux%u\n", bias.dim(0), bias.dim(1), bias.dim(2),
                bias.dim(3));
    return GraphStatus::ShapeMismatch;
  }
  // B's rows and the output's rows are counted here, though the text of the shapes leaves them to the host.
  if (b.dim(kWidth) < out.dim(kDepth) || out.dim(kBatch) != a.dim(kBatch) ||
      size_t{out.dim(kHeight)} * out.dim(kWidth) != rows) {
    return GraphStatus::ShapeMismatch;
  }
  // Where any product is formed, B's rows lie in its first row of each batch, which it must have.
  const bool multiplies = rows != 0 && a.dim(kBatch) != 0 && a.dim(kDepth) != 0 && out.dim(kDepth) != 0;
  if (multiplies && b.dim(kHeight) == 0) return GraphStatus::ShapeMismatch;
  return GraphStatus::Ok;
}

ProductPlan plan_product(Tensor& out, const Tensor& a, const Tensor& b, const Tensor& bias) {
  ProductPlan plan;
  plan.status = check_shapes(out, a, b, bias);
  if (failed(plan.status)) return plan;
  ConvGeometry& g = plan.geometry;
  const size_t k = a.dim(kDepth), rows = size_t{a.dim(kHeight)} * a.dim(kWidth), n = out.dim(kDepth);
  if (rows == 0 || n == 0) return plan;
  plan.biases = WorkArea<float>(n);
  g.depth = k;
  g.out_height = 1;
  if (rows_in_lanes(rows, k, n)) {
    plan.rows_in_lanes = true;
    g.out_width = n;
    g.out_depth = rows;
    const size_t tile_bytes = std::max<size_t>(k, 1) * kTileChannels * sizeof(float);
    const size_t passes = ceil_div(g.tiles(), std::max<size_t>(kRowLaneBytes / tile_bytes, 1));
    plan.pass_tiles = ceil_div(g.tiles(), passes);
    plan.run_columns =
        std::min(std::max(kColumnBytes / (tile_bytes / kTileChannels) / kColumnStep, size_t{1}) * kColumnStep,
                 round_up(n, kColumnStep));
    const size_t pass_lanes = plan.pass_tiles * kTileChannels;
    plan.row_lanes = WorkArea<float>(g.weight_floats());
    plan.row_tile = WorkArea<Float16>(k * std::max(kTileChannels, kWidePanel * kLanes));
    plan.run = WorkArea<float>(plan.run_columns * k);
    plan.sums = WorkArea<float>(plan.run_columns * pass_lanes);
    plan.results = WorkArea<Float16>(plan.run_columns * pass_lanes);
    return plan;
  }
  g.out_width = rows;
  g.out_depth = n;
  const size_t batches = a.dim(kBatch);
  plan.columns = matrix_fp16::KeptWeights(b.element_count() * sizeof(Float16), batches * g.weight_floats());
  plan.rows = WorkArea<float>(g.out_width * g.depth);
  plan.sums = WorkArea<float>(g.out_width * g.tiles() * kTileChannels);
  return plan;
}

const auto kSame = [](auto v) { return v; };

// `count` of A's rows, the first at `rows`, widened into runs of `width` lanes, one run for each column of A; lanes
// past the last row are zero. The rows are transposed into `staged`, where the values of one column lie side by side
// as in their lanes, and widened from there.
void widen_rows(const Float16* rows, size_t count, size_t k, size_t width, Float16* staged, float* lanes) {
  if (count < width) std::fill(staged, staged + k * width, Float16());
  transpose_planes(staged, rows,
                   {.planes = 1,
                    .rows = static_cast<uint32_t>(count),
                    .cols = static_cast<uint32_t>(k),
                    .elem_bytes = sizeof(Float16),
                    .src_row_stride = static_cast<uint32_t>(k * sizeof(Float16)),
                    .dst_row_stride = static_cast<uint32_t>(width * sizeof(Float16))});
  simd::transform<float>(k * width, kSame, lanes, staged);
}

// A's rows of one batch widened into the lanes of the engine's weights, each row an output channel and each column of
// A an input channel, a tile of rows at a time.
[[maybe_unused]] void widen_rows_into_lanes(const ConvGeometry& g, const Float16* a, Float16* tile, float* lanes) {
  const size_t rows = g.out_depth, k = g.depth;
  for (size_t first = 0; first < rows; first += kTileChannels) {
    widen_rows(a + first * k, std::min(kTileChannels, rows - first), k, kTileChannels, tile, lanes + first * k);
  }
}

// ---- Panels: A's rows in lanes with 16 registers.
//
// A block of sums adds its terms as the engine's do, from +0 with one fma a term in the order of K, so the bits are the
// engine's; the layout and the walk differ. Each panel holds the vectors of lanes that one block reads, side by side
// for each term of K, so that a block reads a single stream of A where the engine's tiles give it two or three. And
// each panel meets every block of B's rows of a run in turn, where the engine takes a block of B's rows to every tile:
// the lanes that a block reads are then those that the caches last held. Measured on one core with 8 lanes, this takes
// about 2 % off the product of 128 x 768 by 768 x 768, whose sums then run at the core's rate of fma.

// Calls `f(first_vector, vectors)` for each panel of a pass's `vectors` vectors of lanes: panels of 3 up to where 2
// or 4 vectors are left, which panels of 2 take.
template <typename F>
void for_each_panel(size_t vectors, F f) {
  const size_t over = vectors % kWidePanel;
  const size_t wide = over == 0 ? vectors : vectors - (over == 1 ? 2 * kNarrowPanel : kNarrowPanel);
  for (size_t v = 0; v < wide; v += kWidePanel) f(v, kWidePanel);
  for (size_t v = wide; v < vectors; v += kNarrowPanel) f(v, kNarrowPanel);
}

// A's rows of one batch widened into the panels of each pass of `pass_tiles` tiles, through `panel_rows`.
[[maybe_unused]] void widen_rows_into_panels(const ConvGeometry& g, size_t pass_tiles, const Float16* a,
                                             Float16* panel_rows, float* lanes) {
  const size_t rows = g.out_depth, k = g.depth;
  for (size_t first_tile = 0; first_tile < g.tiles(); first_tile += pass_tiles) {
    const size_t pass_first = first_tile * kTileChannels;
    const size_t vectors = std::min(pass_tiles, g.tiles() - first_tile) * kTileVectors;
    for_each_panel(vectors, [&](size_t first_vector, size_t panel) {
      const size_t first = pass_first + first_vector * kLanes, width = panel * kLanes;
      widen_rows(a + first * k, std::min(width, rows - std::min(rows, first)), k, width, panel_rows, lanes + first * k);
    });
  }
}

// `kCount` of B's rows (`k` floats apart) against a panel of `kPanel` vectors, into `sums` (a run of lanes for each row
// of B, `stride` floats apart). Kept out of line: inlined into its caller, the loop ran out of general registers and
// reloaded its addresses at every term.
template <size_t kPanel, size_t kCount>
HWY_NOINLINE void sum_block(const float* panel, const float* columns, size_t k, float* sums, size_t stride) {
  const simd::Tag<float> d;
  simd::Vector<float> acc[kCount][kPanel];
  for (size_t p = 0; p < kCount; ++p) {
    for (size_t v = 0; v < kPanel; ++v) acc[p][v] = simd::Zero(d);
  }
#pragma GCC unroll 4
  for (size_t c = 0; c < k; ++c) {
    simd::Vector<float> lanes[kPanel];
    for (size_t v = 0; v < kPanel; ++v) lanes[v] = simd::LoadU(d, panel + (c * kPanel + v) * kLanes);
    for (size_t p = 0; p < kCount; ++p) {
      const auto value = simd::Set(d, columns[p * k + c]);
      for (size_t v = 0; v < kPanel; ++v) acc[p][v] = simd::fma(lanes[v], value, acc[p][v]);
    }
  }
  for (size_t p = 0; p < kCount; ++p) {
    for (size_t v = 0; v < kPanel; ++v) simd::StoreU(acc[p][v], d, sums + p * stride + v * kLanes);
  }
}

// The same for any count of B's rows from 1 to kCount.
template <size_t kPanel, size_t kCount>
void sum_few_columns(size_t count, const float* panel, const float* columns, size_t k, float* sums, size_t stride) {
  if (count == kCount) return sum_block<kPanel, kCount>(panel, columns, k, sums, stride);
  if constexpr (kCount > 1) sum_few_columns<kPanel, kCount - 1>(count, panel, columns, k, sums, stride);
}

// One panel against every block of the run.
template <size_t kPanel, size_t kCount>
void sum_panel(const ConvGeometry& pass, const float* panel, const float* columns, float* sums) {
  const size_t k = pass.depth, stride = pass.tiles() * kTileChannels;
  for (size_t x = 0; x < pass.out_width; x += kCount) {
    sum_few_columns<kPanel, kCount>(std::min(kCount, pass.out_width - x), panel, columns + x * k, k, sums + x * stride,
                                    stride);
  }
}

// The raw sums of the pass's rows of B (`columns`, widened) against its panels, laid out as convolve_rows lays them.
[[maybe_unused]] void sum_run(const ConvGeometry& pass, const float* lanes, const float* columns, float* sums) {
  const size_t k = pass.depth, vectors = pass.tiles() * kTileVectors;
  if (k == 0) {
    std::fill(sums, sums + pass.out_width * vectors * kLanes, 0.0f);
    return;
  }
  for_each_panel(vectors, [&](size_t first_vector, size_t panel) {
    const float* const of_panel = lanes + first_vector * kLanes * k;
    float* const to = sums + first_vector * kLanes;
    if (panel == kWidePanel) return sum_panel<kWidePanel, kWideColumns>(pass, of_panel, columns, to);
    sum_panel<kNarrowPanel, kNarrowColumns>(pass, of_panel, columns, to);
  });
}

GraphStatus multiply_rows_in_lanes(const ProductPlan& plan, std::span<Float16> results, std::span<const Float16> a,
                                   std::span<const Float16> b, size_t b_batch, const float* biases, size_t batches) {
  const ConvGeometry& g = plan.geometry;
  const size_t k = g.depth, n = g.out_width, rows = g.out_depth;
  const size_t pass_lanes = plan.pass_tiles * kTileChannels;
  float* const lanes = plan.row_lanes.part(OsS{}).data();
  float* const run = plan.run.part(OsS{}).data();
  float* const sums = plan.sums.part(OsS{}).data();
  Float16* const run_results = plan.results.part(OsS{}).data();
  for (size_t batch = 0; batch < batches; ++batch) {
    const Float16* const a_rows = a.data() + batch * rows * k;
    Float16* const transposed = plan.row_tile.part(OsS{}).data();
    if constexpr (kInPanels) {
      widen_rows_into_panels(g, plan.pass_tiles, a_rows, transposed, lanes);
    } else {
      widen_rows_into_lanes(g, a_rows, transposed, lanes);
    }
    Float16* const to = results.data() + batch * rows * n;
    for (size_t first_tile = 0; first_tile < g.tiles(); first_tile += plan.pass_tiles) {
      const size_t first_row = first_tile * kTileChannels;
      ConvGeometry pass = g;
      pass.out_depth = std::min(rows - first_row, pass_lanes);
      const size_t lanes_of_pass = pass.tiles() * kTileChannels;  // the stride of the pass's sums
      for (size_t first = 0; first < n; first += plan.run_columns) {
        pass.out_width = std::min(plan.run_columns, n - first);
        const Float16* const columns = b.data() + batch * b_batch + first * k;
        simd::transform<float>(pass.out_width * k, kSame, run, columns);
        const float* const of_pass = lanes + first_tile * k * kTileChannels;
        if constexpr (kInPanels) {
          sum_run(pass, of_pass, run, sums);
        } else {
          matrix_fp16::convolve_rows(pass, {run, 1, pass.out_width, k}, of_pass, 0, 1, sums);
        }
        for (size_t j = 0; j < pass.out_width; ++j) {
          const auto bias = simd::Set(simd::Tag<float>(), biases[first + j]);
          simd::transform<float>(
              pass.out_depth, [&](auto sum) { return sum + bias; }, run_results + j * lanes_of_pass,
              sums + j * lanes_of_pass);
        }
        transpose_planes(to + first_row * n + first, run_results,
                         {.planes = 1,
                          .rows = static_cast<uint32_t>(pass.out_width),
                          .cols = static_cast<uint32_t>(pass.out_depth),
                          .elem_bytes = sizeof(Float16),
                          .src_row_stride = static_cast<uint32_t>(lanes_of_pass * sizeof(Float16)),
                          .dst_row_stride = static_cast<uint32_t>(n * sizeof(Float16))});
      }
    }
  }
  return GraphStatus::Ok;
}

GraphStatus matmul_bias_fp16(const ProductPlan& plan, FlatTensor<Float16>& out, const FlatTensor<Float16>& a,
                             const FlatTensor<Float16>& b, const FlatTensor<Float16>& bias) {
  const ConvGeometry& g = plan.geometry;
  if (failed(plan.status) || plan.biases.items_per_part() == 0) return plan.status;
  const std::span<float> column_biases = plan.biases.part(OsS{});
  const std::span<const Float16> a_values = a.elements(), b_values = b.elements(), biases = bias.elements();
  const std::span<Float16> results = out.elements();
  const size_t b_batch = size_t{b.dim(kHeight)} * b.dim(kWidth) * g.depth;
  const size_t batches = a.dim(kBatch);
  simd::transform<float>(column_biases.size(), kSame, column_biases.data(), biases.data());
  if (plan.rows_in_lanes) {
    return multiply_rows_in_lanes(plan, results, a_values, b_values, b_batch, column_biases.data(), batches);
  }
  const size_t k = g.depth, n = g.out_depth, rows = g.out_width, lanes = g.tiles() * kTileChannels;
  const std::span<float> widened = plan.rows.part(OsS{}), sums = plan.sums.part(OsS{});
  const float* const all_columns = plan.columns.of(std::as_bytes(b_values), [&](std::span<float> to) {
    for (size_t batch = 0; batch < batches; ++batch) {
      float* const columns = to.data() + batch * g.weight_floats();
      std::fill(columns, columns + g.weight_floats(), 0.0f);
      for (size_t j = 0; j < n; ++j) {
        const Float16* const coefficients = b_values.data() + batch * b_batch + j * k;
        for (size_t i = 0; i < k; ++i) columns[matrix_fp16::weight_index(g, 0, 0, i, j)] = coefficients[i];
      }
    }
  });
  for (size_t batch = 0; batch < batches; ++batch) {
    simd::transform<float>(rows * k, kSame, widened.data(), a_values.data() + batch * rows * k);
    matrix_fp16::convolve_rows(g, {widened.data(), 1, rows, k}, all_columns + batch * g.weight_floats(), 0, 1,
                               sums.data());
    Float16* const to = results.data() + batch * rows * n;
    for (size_t r = 0; r < rows; ++r) {
      simd::transform<float>(n, std::plus{}, to + r * n, sums.data() + r * lanes, column_biases.data());
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {compiled_op<matmul_bias_fp16, plan_product>,
     {"MatMul_bias_flat.fp16@fe*4", "MatMul_bias_flat.fp16.tcm@Fe*4"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
