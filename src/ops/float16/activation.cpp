// Float16 tanh, sigmoids and swish. Tanh and the float16 sigmoid are one fixed-point cubic, which these ops look up
// in a table of every word's result; the float32 sigmoid divides by 1 + e^-x.
#include <algorithm>
#include <array>
#include <cstdint>

#include "kernels/float16_math.h"
#include "ops/float16/same_shape.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

enum class Layout { kFlat, kBlocks };

// The DSP goes block by block only where both tensors have the same blocks with their elements at the same places in
// them, and otherwise warns and walks tiles. Both compute the same values, which map_lanes does in any case.
void warn_unless_same_blocks(const Tensor& out, const Tensor& in) {
  const bool same_offsets = out.pad(kHeight) % 8 == in.pad(kHeight) % 8 && out.pad(kWidth) % 4 == in.pad(kWidth) % 4 &&
                            out.pad(kDepth) % 32 == in.pad(kDepth) % 32;
  if (same_offsets && out.block_counts() == in.block_counts()) return;
  KIVRA_WARNING("fp16_tanh", 134, "Oops: offset mismatch, fallback...\n");
  KIVRA_WARNING("fp16_tanh", 93, "fp16 tanh using tile code...\n");
}

using WordTable = std::array<Float16, 65536>;

// The result of every float16 word by the scalar steps, made on first use: one load an element is far cheaper than
// the steps on vectors, and gives the same bits.
template <uint16_t (*kFunction)(uint16_t)>
const WordTable& word_table() {
  static const WordTable table = [] {
    WordTable results;
    for (uint32_t word = 0; word < results.size(); ++word) {
      results[word] = Float16::from_bits(kFunction(static_cast<uint16_t>(word)));
    }
    return results;
  }();
  return table;
}

template <Layout kLayout>
GraphStatus map_tanh_words(TensorOf<Float16>& out, const TensorOf<Float16>& in, const WordTable& table, OsS slice) {
  if constexpr (kLayout == Layout::kBlocks) warn_unless_same_blocks(out, in);
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return map_runs(
      out, in,
      [&table](size_t count, Float16* results, const Float16* words) {
        // Eight loads before the stores, which may otherwise seem to touch the words still to be read.
        size_t i = 0;
        for (; i + 8 <= count; i += 8) {
          std::array<Float16, 8> eight;
          for (size_t k = 0; k < 8; ++k) eight[k] = table[words[i + k].bits()];
          std::copy(eight.begin(), eight.end(), results + i);
        }
        for (; i < count; ++i) results[i] = table[words[i].bits()];
      },
      slice);
}

// The table is made, if no op made it before, when the graph is compiled.
struct WordTablePlan {
  const WordTable* table;
};

template <uint16_t (*kFunction)(uint16_t)>
WordTablePlan plan_word_table(Tensor&, const Tensor&) {
  return {&word_table<kFunction>()};
}

template <Layout kLayout>
GraphStatus map_by_table(const WordTablePlan& plan, TensorOf<Float16>& out, const TensorOf<Float16>& in, OsS slice) {
  return map_tanh_words<kLayout>(out, in, *plan.table, slice);
}

template <Layout kLayout>
constexpr const OpFunction& kTanh = compiled_op<map_by_table<kLayout>, plan_word_table<float16_tanh>>;
template <Layout kLayout>
constexpr const OpFunction& kSigmoid = compiled_op<map_by_table<kLayout>, plan_word_table<float16_sigmoid>>;

GraphStatus sigmoid_by_quotient(TensorOf<Float16>& out, const TensorOf<Float16>& in, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return map_lanes(
      out, in, [](auto x) { return simd::float16_sigmoid_by_quotient(x); }, slice);
}

GraphStatus swish_with(TensorOf<Float16>& out, const TensorOf<Float16>& in, Float16 beta) {
  KIVRA_DEBUG("fp16_swish", 54, "swish, dims=%ux%ux%ux%u\n", in.dim(kBatch), in.dim(kHeight), in.dim(kWidth),
              in.dim(kDepth));
  return map_float16<uint16_t>(out, in, [beta](auto words) { return simd::float16_swish(words, beta.bits()); });
}

GraphStatus swish(TensorOf<Float16>& out, const TensorOf<Float16>& in) { return swish_with(out, in, Float16(1.0f)); }

GraphStatus swish_with_beta(TensorOf<Float16>& out, const TensorOf<Float16>& in, const Tensor& beta) {
  return swish_with(out, in, Float16(scalar<float>(beta)));
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {kTanh<Layout::kFlat>, {"Tanh.fp16@fe*2", "Tanh.fp16.tcm@Fe*2"}, kVector},
    {kTanh<Layout::kBlocks>, {"Tanh.fp16@ce*2", "Tanh.fp16.tcm@Ce*2"}, kVector},
    {kSigmoid<Layout::kFlat>, {"Sigmoid.fp16@fe*2", "Sigmoid.fp16.tcm@Fe*2"}, kVector},
    {kSigmoid<Layout::kBlocks>, {"Sigmoid.fp16@ce*2", "Sigmoid.fp16.tcm@Ce*2"}, kVector},
    {op<sigmoid_by_quotient>, {"Sigmoid.fp32@{f,c}e*2", "Sigmoid.fp32.tcm@{F,C}e*2"}, kVector},
    {op<swish>, {"Swish_fp16@{c,C,f,F}e*2"}, kVector},
    {op<swish_with_beta>, {"Swish_with_beta.fp16@{c,C,f,F}e*2.t"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
