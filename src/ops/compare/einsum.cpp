// Einsum of one fixed contraction, "nkctv,nkvw->nctw": out[n, c, t, w] is the sum over k and v of
// in1[n, k, c, t, v] * in2[n, k, v, w], of real values, summed in double and stored through the output's
// quantization. Each label must have one size wherever it appears, and each tensor as many axes as labels.

#include <string_view>

#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr std::string_view kOutLabels = "nctw", kFirstLabels = "nkctv", kSecondLabels = "nkvw";

// The sizes of the labels, from the first operand that has each; nothing where a later one disagrees.
struct LabelSizes {
  ptrdiff_t sizes[128] = {};
  bool known[128] = {};

  bool add(std::string_view labels, const Tensor& tensor) {
    for (size_t i = 0; i < labels.size(); ++i) {
      const auto label = static_cast<unsigned char>(labels[i]);
      const ptrdiff_t size = tensor.dim(i);
      if (known[label] && sizes[label] != size) return false;
      known[label] = true;
      sizes[label] = size;
    }
    return true;
  }

  ptrdiff_t operator[](char label) const { return sizes[static_cast<unsigned char>(label)]; }
};

GraphStatus einsum(Tensor& out, const Tensor& first, const Tensor& second) {
  if (out.rank() != kOutLabels.size() || first.rank() != kFirstLabels.size() || second.rank() != kSecondLabels.size()) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, "einsum", 91,
                      "input tensor's label counts should be equal to the tensor's dimension\n");
  }
  LabelSizes labels;
  if (!labels.add(kOutLabels, out) || !labels.add(kFirstLabels, first) || !labels.add(kSecondLabels, second)) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, "einsum", 99,
                      "the same label should correspond to the same dimension\n");
  }
  const Reals result(out, Region::all_axes(out)), a(first, Region::all_axes(first)),
      b(second, Region::all_axes(second));
  const ptrdiff_t sums_k = labels['k'], sums_v = labels['v'];
  for_each_index(Index4(labels['n'], labels['c'], labels['t'], labels['w']), [&](Coord n, Coord c, Coord t, Coord w) {
    double sum = 0;
    for (ptrdiff_t k = 0; k < sums_k; ++k) {
      for (ptrdiff_t v = 0; v < sums_v; ++v) {
        sum += double{a.read(IndexN(n, k, c, t, v))} * double{b.read(IndexN(n, k, v, w))};
      }
    }
    result.write(IndexN(n, c, t, w), static_cast<float>(sum));
  });
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<einsum>, {"Einsum@{fB.f5B.fB,fB*3,t*3}"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
