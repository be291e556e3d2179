// Merging Welford states (a mean and M2 per lane) that moment ops wrote for slices of a tensor, and finishing the
// merged state into a mean and a reciprocal standard deviation for the normalize ops.
//
// The first partial comes first and the others are merged into it in list order, the k-th with the k-th vectors of
// the mean and M2 weights (Chan's merge: the graph brings n_b / (n_a + n_b) and n_a n_b / (n_a + n_b)). The variance
// is M2 times the scale t plus epsilon. The IEEE forms read and write IEEE floats; the others pass the vector unit's
// extended float words, except where a form names IEEE values (epsilon, the mean scale, the no-moments results).
//
// Every partial, weight and output tensor must hold what the first partial's sizes and the number of partials imply;
// a tensor that does not is refused before anything is written.

#include <optional>

#include "ops/float16_reduce/statistics.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/operands.h"

namespace kivra {
namespace {

using Partials = TensorList<const Words32>;

enum class Layout : bool { kBatched, kRows };

std::optional<float> ieee_first(const Words32& tensor) {
  if (tensor.element_count() == 0) return std::nullopt;
  return std::bit_cast<float>(tensor.data()[0]);
}

template <Layout kLayout>
bool holds(const Words32& tensor, size_t batches, size_t depth) {
  const StatRows rows(tensor);
  return kLayout == Layout::kBatched ? rows.holds_batched(batches, 2, depth) : rows.holds_rows(2, depth);
}

template <Layout kLayout, typename Words>
Moments<float> load_state(const Words32& tensor, size_t b, size_t c) {
  const StatRows rows(tensor);
  if constexpr (kLayout == Layout::kBatched) {
    return {Words::load(rows.batched(b, 0, c)), Words::load(rows.batched(b, 1, c))};
  } else {
    return {Words::load(rows.row(0, c)), Words::load(rows.row(1, c))};
  }
}

// What a merge reads: its partials and the weights for each of them but the first.
template <Layout kLayout, typename Words>
class Merge {
 public:
  Merge(const Words32& m2_weights, const Words32& mean_weights, const Words32& first, Partials rest)
      : m2_weights_(m2_weights), mean_weights_(mean_weights), first_(first), rest_(rest) {}

  size_t batches() const { return kLayout == Layout::kBatched ? first_.dim(0) : 1; }
  size_t depth() const { return first_.dim(3); }

  bool inputs_fit() const {
    if (!holds<kLayout>(first_, batches(), depth())) return false;
    for (const Words32& partial : rest_) {
      if (!holds<kLayout>(partial, batches(), depth())) return false;
    }
    return m2_weights_.holds_steps(rest_.size()) && mean_weights_.holds_steps(rest_.size());
  }

  Moments<float> at(size_t b, size_t c) const {
    Moments<float> state = load_state<kLayout, Words>(first_, b, c);
    size_t step = 0;
    for (const Words32& partial : rest_) {
      const size_t lane = c % kStatLanes;
      state = welford_merge(state, load_state<kLayout, Words>(partial, b, c),
                            mean_weights_.template at<Words>(step, lane), m2_weights_.template at<Words>(step, lane));
      ++step;
    }
    return state;
  }

 private:
  LaneWeights m2_weights_, mean_weights_;
  const Words32& first_;
  Partials rest_;
};

// The per-channel merge of instance and group normalization: gamma-scaled means and reciprocal deviations per batch.
template <typename Words>
GraphStatus merge_batched_and_finish(Words32& out, const Words32& m2_weights, const Words32& mean_weights,
                                     const Tensor& variance_scale, const Words32& epsilon_tensor,
                                     const Words32& mean_scale, const Words32& first, Partials rest) {
  const Merge<Layout::kBatched, Words> merge(m2_weights, mean_weights, first, rest);
  const std::optional<float> epsilon = ieee_first(epsilon_tensor);
  if (!epsilon || !merge.inputs_fit() || mean_scale.element_count() < merge.depth() ||
      !holds<Layout::kBatched>(out, merge.batches(), merge.depth())) {
    return GraphStatus::ShapeMismatch;
  }
  const float t = scalar<float>(variance_scale);
  const StatRows rows(out);
  for (size_t b = 0; b < merge.batches(); ++b) {
    for (size_t c = 0; c < merge.depth(); ++c) {
      const Moments<float> state = merge.at(b, c);
      rows.batched(b, 0, c) = Words::store(state.mean * std::bit_cast<float>(mean_scale.data()[c]));
      rows.batched(b, 1, c) = Words::store(reciprocal_std(state.m2 * t + *epsilon, kWelfordFinish));
    }
  }
  return GraphStatus::Ok;
}

// One level of a merge tree: the result is a partial again, always in IEEE floats.
template <typename Words>
GraphStatus merge_batched(Words32& out, const Words32& m2_weights, const Words32& mean_weights, const Words32& first,
                          Partials rest) {
  const Merge<Layout::kBatched, Words> merge(m2_weights, mean_weights, first, rest);
  if (!merge.inputs_fit() || !holds<Layout::kBatched>(out, merge.batches(), merge.depth())) {
    return GraphStatus::ShapeMismatch;
  }
  const StatRows rows(out);
  for (size_t b = 0; b < merge.batches(); ++b) {
    for (size_t c = 0; c < merge.depth(); ++c) {
      const Moments<float> state = merge.at(b, c);
      rows.batched(b, 0, c) = IeeeWords::store(state.mean);
      rows.batched(b, 1, c) = IeeeWords::store(state.m2);
    }
  }
  return GraphStatus::Ok;
}

// The layer-norm reduce: position-major rows of means and M2 in, of plain means and reciprocal deviations out.
template <typename Words, RsqrtPolicy kPolicy>
GraphStatus merge_rows_and_finish(Words32& out, const Tensor& variance_scale, const Words32& epsilon_tensor,
                                  const Words32& m2_weights, const Words32& mean_weights, const Words32& first,
                                  Partials rest) {
  const Merge<Layout::kRows, Words> merge(m2_weights, mean_weights, first, rest);
  const std::optional<float> epsilon = ieee_first(epsilon_tensor);
  if (!epsilon || !merge.inputs_fit() || !holds<Layout::kRows>(out, 1, merge.depth())) {
    return GraphStatus::ShapeMismatch;
  }
  const float t = scalar<float>(variance_scale);
  const StatRows rows(out);
  for (size_t c = 0; c < merge.depth(); ++c) {
    const Moments<float> state = merge.at(0, c);
    rows.row(0, c) = Words::store(state.mean);
    rows.row(1, c) = Words::store(reciprocal_std(state.m2 * t + *epsilon, kPolicy));
  }
  return GraphStatus::Ok;
}

// Sums of extended-float accumulations, scaled: (P0 + P1 + ...) * t, element by element over the first partial's
// sizes. A format flag of 0 keeps the extended words, any other value stores IEEE floats.
GraphStatus accumulate_and_scale(Words32& out, const Tensor& format, const Tensor& scale, const Words32& first,
                                 Partials rest) {
  const auto covers = [&](const Tensor& tensor) {
    for (size_t axis = 0; axis < 4; ++axis) {
      if (tensor.dim(axis) < first.dim(axis)) return false;
    }
    return tensor.rank() == 4;
  };
  if (first.rank() != 4 || !covers(out)) return GraphStatus::ShapeMismatch;
  for (const Words32& partial : rest) {
    if (!covers(partial)) return GraphStatus::ShapeMismatch;
  }
  const bool as_ieee = static_cast<int32_t>(scalar<float>(format)) != 0;
  const float t = scalar<float>(scale);
  for (Coord b = 0; b < first.dim(0); ++b) {
    for (Coord h = 0; h < first.dim(1); ++h) {
      for (Coord w = 0; w < first.dim(2); ++w) {
        for (Coord c = 0; c < first.dim(3); ++c) {
          float sum = ExtendedWords::load(first.at(b, h, w, c));
          for (const Words32& partial : rest) sum += ExtendedWords::load(partial.at(b, h, w, c));
          out.at(b, h, w, c) = as_ieee ? IeeeWords::store(sum * t) : ExtendedWords::store(sum * t);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {variadic_op<merge_batched_and_finish<IeeeWords>>,
     {"va_qf32_parallel_welford_sf@ff*3.t.ff*4", "va_qf32_parallel_welford_sf.tcm@Ff*3.t.ff.Ff*3"},
     kVector},
    {variadic_op<merge_batched_and_finish<ExtendedWords>>,
     {"va_qf32_parallel_welford@ff*3.t.ff*4", "va_qf32_parallel_welford.tcm@Ff*3.t.ff.Ff*3"},
     kVector},
    {variadic_op<merge_batched<IeeeWords>>,
     {"va_qf32_parallel_welford_no_moments_sf@ff*5", "va_qf32_parallel_welford_no_moments_sf.tcm@Ff*5"},
     kVector},
    {variadic_op<merge_batched<ExtendedWords>>,
     {"va_qf32_parallel_welford_no_moments@ff*5", "va_qf32_parallel_welford_no_moments.tcm@Ff*5"},
     kVector},
    {variadic_op<accumulate_and_scale>, {"va_accumulate_qf32_depth@{f,F}f.t*2.$1f*2"}, kVector},
    {variadic_op<merge_rows_and_finish<IeeeWords, kLayerNormReduce>>,
     {"layernorm_2d_fp16_va_reduce_sf@fi.t.ff.fi*4", "layernorm_2d_fp16_va_reduce_sf.tcm@Fi.t.ff.Fi*4",
      "layernorm_2d_fp16_va_reduce_sf@ff.t.ff*5", "layernorm_2d_fp16_va_reduce_sf.tcm@Ff.t.ff.Ff*4"},
     kVector,
     {"layernorm_2d_fp16_va_reduce_sf{,.tcm}@{f,F}i.t.ff.{f,F}i*4"}},
    {variadic_op<merge_rows_and_finish<ExtendedWords, kWelfordFinish>>,
     {"layernorm_2d_fp16_va_reduce@fi.t.ff.fi*4", "layernorm_2d_fp16_va_reduce.tcm@Fi.t.ff.Fi*4"},
     kVector,
     {"layernorm_2d_fp16_va_reduce{,.tcm}@{f,F}i.t.ff.{f,F}i*4"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
