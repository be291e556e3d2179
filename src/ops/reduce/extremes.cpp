// The smallest and largest stored codes over some axes, flat, 5-D and in blocks, and the largest code of each pixel
// of a blocked tensor written out channels first. No code is requantized: the output keeps the input's meaning.

#include <algorithm>
#include <limits>

#include "ops/reduce/view_words.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/tensor_map.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr const char* kSource = "reduce_opt";

// Unsigned comparisons for 8 and 16 bits, signed for 32.
template <typename Code, bool kLargest>
struct ExtremeFold {
  // The identity of the comparison, which a first code replaces or equals: 0 for the largest of
  // unsigned codes, 255 for the smallest of 8 bits, -2^31 for the largest of int32. A fold that is
  // given no codes finishes as this value.
  Code start() const { return kLargest ? std::numeric_limits<Code>::min() : std::numeric_limits<Code>::max(); }
  // The stride counts codes, not bytes. The running extreme carries over from call to call, so one
  // fold can take its codes in several runs.
  void add(Code& extreme, const Code* run, uint64_t count, uint64_t stride) const {
    for (uint64_t i = 0; i < count; ++i)
      extreme = kLargest ? std::max(extreme, run[i * stride]) : std::min(extreme, run[i * stride]);
  }
  Code finish(Code extreme) const { return extreme; }
};

template <typename Code, bool kLargest>
GraphStatus extreme_flat(TensorOf<Code>& out, const TensorOf<Code>& in, const FlatTensor<int32_t>& view_words) {
  const std::optional<ViewWords> view = read_view_words(view_words, 5, kSource);
  // The fit is checked before the fold because fold_view gets bare pointers and extents, with no
  // tensor size to stop at. The test of the view comes first, as an empty optional has no extents
  // to read.
  if (!view || !view_fits(view->extents(), out, in, kSource)) return GraphStatus::Failed;
  fold_view(out.data(), in.data(), view->extents(), ExtremeFold<Code, kLargest>{});
  return GraphStatus::Ok;
}

// The flat pass with one more reduced extent: extents(true) brings in the outermost one. The check
// and the fold must both use it, or the fold would walk codes that the check did not count. The
// last operand belongs to the registered signature and is not read.
template <typename Code, bool kLargest>
GraphStatus extreme_flat5(TensorOf<Code>& out, const TensorOf<Code>& in, const FlatTensor<int32_t>& view_words,
                          const Tensor&) {
  KIVRA_DEBUG(kSource, 366, "reduce_minmax_5D_opt execute... in_dims=%zdx%zdx%zdx%zdx%zd\n", size_t{in.dim(0)},
              size_t{in.dim(1)}, size_t{in.dim(2)}, size_t{in.dim(3)}, size_t{in.dim(4)});
  KIVRA_DEBUG(kSource, 368, "reduce_minmax_5D_opt execute... out_dims=%zdx%zdx%zdx%zdx%zd\n", size_t{out.dim(0)},
              size_t{out.dim(1)}, size_t{out.dim(2)}, size_t{out.dim(3)}, size_t{out.dim(4)});
  const std::optional<ViewWords> view = read_view_words(view_words, 7, kSource);
  if (!view || !view_fits(view->extents(true), out, in, kSource)) return GraphStatus::Failed;
  fold_view(out.data(), in.data(), view->extents(true), ExtremeFold<Code, kLargest>{});
  return GraphStatus::Ok;
}

// Blocked tensors take their extents from their shapes and reduce the axes that the case names.
template <typename Code, bool kLargest>
GraphStatus extreme_blocks(CroutonTensor<Code>& out, const CroutonTensor<Code>& in,
                           const FlatTensor<int32_t>& view_words) {
  const std::optional<ViewWords> view = read_view_words(view_words, 6, kSource);
  if (!view) return GraphStatus::Failed;
  const int32_t reduction = view->reduction_case();
  // The case is a mask of four axis bits, so 0 reduces nothing and 15 reduces all four axes. The
  // range is checked while the value is still signed, since the cast below would turn a negative
  // one into a huge mask.
  if (reduction < 0 || reduction > 15) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, sizeof(Code) == 1 ? 1397 : 1403,
                      "Reduction case %lu is unsupported for %s croutons\n", static_cast<unsigned long>(reduction),
                      sizeof(Code) == 1 ? "int8" : "int16");
  }
  // The box is the part of the input behind one output code, and the sizes are the shape that the
  // output must have. Case 6, height and width, on [2, 16, 8, 64] gives a box of [1, 16, 8, 1] and
  // sizes of [2, 1, 1, 64].
  const auto [box, sizes] = CaseBox::of(sizes_of(in), static_cast<uint32_t>(reduction));
  if (sizes_of(out) != sizes) return GraphStatus::ShapeMismatch;
  fold_boxes<Code, Code>(element_map(out), element_map(in), sizes, box, ExtremeFold<Code, kLargest>{});
  return GraphStatus::Ok;
}

// The largest code of each pixel of [B, H, W, D] into a flat [B, 1, H, W]: of the stored lanes of every depth block
// that holds channels, padding included, or of the channels alone.
template <bool kChannelsOnly>
GraphStatus largest_over_depth(FlatTensor<uint8_t>& out, const CroutonTensor<uint8_t>& in) {
  const Index4 sizes = sizes_of(in);
  if (sizes_of(out) != Index4(sizes.batch, 1, sizes.height, sizes.width)) return GraphStatus::ShapeMismatch;
  if (sizes.empty()) return GraphStatus::Ok;
  constexpr ptrdiff_t kLanes = 32;
  // Depths count from the first channel, so padding lanes ahead of it in its block have negative
  // depths, and whole blocks of padding drop out in the remainder. With a padding of 8 and 40
  // channels, before is 8 and end is (8 + 40 + 31) / 32 * 32 - 8 = 56: depths -8 to 55 cover two
  // full blocks, where the channels alone are 0 to 39.
  const ptrdiff_t before = kChannelsOnly ? 0 : padding_of(in).depth % kLanes;
  const ptrdiff_t end = kChannelsOnly ? sizes.depth : (before + sizes.depth + kLanes - 1) / kLanes * kLanes - before;
  const AddressMap map = element_map(in);
  uint8_t* result = out.data();
  // With the depth cut to 1, the body runs once for each pixel. The write pointer just moves on by
  // one, which matches the output's [B, 1, H, W] order only while the width is visited fastest.
  for_each_index(sizes.with(kDepth, 1), [&](ptrdiff_t b, ptrdiff_t h, ptrdiff_t w, ptrdiff_t) {
    uint8_t largest = 0;
    for (ptrdiff_t d = -before; d < end; ++d)
      largest = std::max(largest, *reinterpret_cast<const uint8_t*>(map.at(Index4(b, h, w, d))));
    *result++ = largest;
  });
  return GraphStatus::Ok;
}

// The second template argument picks the smallest (false) or the largest (true) code. For the
// depth pass, the names with ^010 take the channels alone and the others take the padding lanes
// too, so the two can differ where padding holds large codes.
constexpr OpVariant kVariants[] = {
    {op<extreme_flat<uint8_t, false>>, {"reduce.Min.exe@{f,F}B*2.fi"}},
    {op<extreme_flat<uint16_t, false>>, {"reduce.Min.exe@{f,F}H*2.fi"}},
    {op<extreme_flat<int32_t, false>>, {"reduce.Min.exe@fi*3", "reduce.Min.exe@Fi*2.fi"}},
    {op<extreme_flat<uint8_t, true>>, {"reduce.Max.exe@{f,F}B*2.fi"}},
    {op<extreme_flat<uint16_t, true>>, {"reduce.Max.exe@{f,F}H*2.fi"}},
    {op<extreme_flat<int32_t, true>>, {"reduce.Max.exe@fi*3", "reduce.Max.exe@Fi*2.fi"}},
    {op<extreme_flat5<uint8_t, false>>, {"Min_5D@f5B*2.fi.t"}},
    {op<extreme_flat5<uint16_t, false>>, {"Min_5D@f5H*2.fi.t"}},
    {op<extreme_flat5<uint8_t, true>>, {"Max_5D@f5B*2.fi.t"}},
    {op<extreme_flat5<uint16_t, true>>, {"Max_5D@f5H*2.fi.t"}},
    {op<extreme_blocks<uint8_t, false>>, {"reduce.Min.crouton.exe@{c,C}B*2.fi"}},
    {op<extreme_blocks<uint16_t, false>>, {"reduce.Min.crouton.exe@{c,C}H*2.fi"}},
    {op<extreme_blocks<uint8_t, true>>, {"reduce.Max.crouton.exe@{c,C}B*2.fi"}},
    {op<extreme_blocks<uint16_t, true>>, {"reduce.Max.crouton.exe@{c,C}H*2.fi"}},
    {op<largest_over_depth<false>>,
     {"reduce.Max.fusetrans0312.crt2flat.exe@fB.cB", "reduce.Max.fusetrans0312.crt2flat.exe.tcm@FB.CB"}},
    {op<largest_over_depth<true>>,
     {"reduce.Max.fusetrans0312.crt2flat.exe^010@fB.cB", "reduce.Max.fusetrans0312.crt2flat.exe.tcm^010@FB.CB"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
