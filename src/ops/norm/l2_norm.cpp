// L2 normalization: every code of a group becomes (x - z_in) / sqrt(Σ (x - z_in)^2) in the output's codes. The sums
// are exact, the inverse square root is the seed and two Newton steps, and the input's scale cancels.
//
// Flat tensors are grouped by five extents [p0, p1, p2, p3, p4] from the parameter vector, p4 innermost, and normalized
// over p1 and p3; blocked ones by the axes that element 5 names: bit 0 the batch, 1 the height, 2 the width, 3 the
// depth.

#include <algorithm>
#include <array>

#include "kernels/arithmetic.h"
#include "kernels/float16.h"
#include "kernels/float_math.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr const char* kSource = "l2norm_opt";

// The code of t = (x - z_in) * r / s_out, as each form stores it.
enum class CodeRule { kFlatBytes, kWords, kBlockedBytes };

template <CodeRule kRule>
auto code_of(float t, int32_t out_zero) {
  if constexpr (kRule == CodeRule::kFlatBytes) {
    const auto rounded = truncate_to<int16_t>(static_cast<float>(Float16(t)));
    return saturate_cast<uint8_t>(saturating_add(rounded, saturate_cast<int16_t>(out_zero)));
  } else if constexpr (kRule == CodeRule::kWords) {
    return saturate_cast<uint16_t>(saturating_add(truncate_to<int32_t>(t), out_zero));
  } else {
    return saturate_cast<uint8_t>(saturate_cast<int16_t>(int64_t{truncate_to<int32_t>(t)} + out_zero));
  }
}

// Normalizes every group: `for_each_group(visit)` calls visit(for_each_member) once for a group, and
// for_each_member(f) calls f(input code, output code reference) for each of its elements.
template <CodeRule kRule, typename Code, typename Groups>
void normalize_groups(const Groups& for_each_group, int32_t in_zero, int32_t out_zero, float inverse_out, float floor,
                      bool floored) {
  for_each_group([&](const auto& for_each_member) {
    uint64_t squares = 0;
    for_each_member([&](Code x, Code&) {
      const auto centred = static_cast<uint64_t>(std::abs(int64_t{x} - in_zero));
      squares += centred * centred;
    });
    const float s = u64_to_float(squares);
    const float k = inverse_sqrt<2>(floored ? std::max(s, floor) : s) * inverse_out;
    for_each_member(
        [&](Code x, Code& y) { y = code_of<kRule>(static_cast<float>(int64_t{x} - in_zero) * k, out_zero); });
  });
}

template <typename Code>
GraphStatus l2_flat(FlatTensor<Code>& out, const FlatTensor<Code>& in, const FlatTensor<int32_t>& params,
                    const FlatTensor<float>& /*floor*/) {
  const std::span<const int32_t> p = parameter_span<int32_t>(params, 5).first(5);
  if (std::ranges::any_of(p, [](int32_t v) { return v < 0; })) return GraphStatus::ShapeMismatch;
  const std::array<uint64_t, 5> e = {uint64_t(p[0]), uint64_t(p[1]), uint64_t(p[2]), uint64_t(p[3]), uint64_t(p[4])};
  // Held just above any element count, so that the product cannot overflow; a zero extent still makes it zero.
  constexpr __int128 kBeyondAnyCount = static_cast<__int128>(SIZE_MAX) + 1;
  __int128 total = 1;
  for (const uint64_t extent : e) total = std::min(total * extent, kBeyondAnyCount);
  if (total > static_cast<__int128>(std::min(in.element_count(), out.element_count())))
    return GraphStatus::ShapeMismatch;
  if (total == 0) return GraphStatus::Ok;  // empty groups, however many
  const Code* x = in.data();
  Code* y = out.data();
  // Every slice of p0 is done, the lane-parallel ones included.
  const auto groups = [&](const auto& visit) {
    for (uint64_t i0 = 0; i0 < e[0]; ++i0) {
      for (uint64_t i2 = 0; i2 < e[2]; ++i2) {
        for (uint64_t i4 = 0; i4 < e[4]; ++i4) {
          visit([&](const auto& member) {
            for (uint64_t i1 = 0; i1 < e[1]; ++i1) {
              for (uint64_t i3 = 0; i3 < e[3]; ++i3) {
                const uint64_t at = (((i0 * e[1] + i1) * e[2] + i2) * e[3] + i3) * e[4] + i4;
                member(x[at], y[at]);
              }
            }
          });
        }
      }
    }
  };
  constexpr CodeRule kRule = sizeof(Code) == 1 ? CodeRule::kFlatBytes : CodeRule::kWords;
  normalize_groups<kRule, Code>(groups, in.interface_offset(), out.interface_offset(), out.interface_scale_recip(), 0,
                                false);
  return GraphStatus::Ok;
}

template <typename Code>
GraphStatus l2_blocked(TensorOf<Code>& out, const TensorOf<Code>& in, const FlatTensor<int32_t>& params,
                       const FlatTensor<float>& floor) {
  const int32_t reduced = parameter_span<int32_t>(params, 6)[5];
  constexpr bool kWide = sizeof(Code) == 2;
  const bool supported =
      kWide ? (reduced == 1 || reduced == 2 || reduced == 4 || reduced == 6 || reduced == 8) : reduced == 8;
  if (!supported) {
    if constexpr (kWide) {
      KIVRA_ERROR(kSource, 1884, "L2Norm: L2Norm case %d in crouton16 layout not yet supported and need to be added!\n",
                  reduced);
    } else {
      KIVRA_ERROR(kSource, 1895, "L2Norm: L2Norm case %d in crouton8 layout not yet supported and need to be added!\n",
                  reduced);
    }
    return GraphStatus::Unsupported;
  }
  if (in.rank() > 4) return GraphStatus::ShapeMismatch;
  for (size_t axis = 0; axis < 4; ++axis) {
    if (out.dim(axis) != in.dim(axis)) return GraphStatus::ShapeMismatch;
  }
  const Index4 sizes(in.dim(0), in.dim(1), in.dim(2), in.dim(3));
  Index4 kept = sizes, spread(1, 1, 1, 1);
  for (size_t axis = 0; axis < 4; ++axis) {
    if (reduced >> axis & 1) {
      kept[axis] = 1;
      spread[axis] = sizes[axis];
    }
  }
  const View<const Code> x(in);
  const View<Code> y(out);
  const auto groups = [&](const auto& visit) {
    for_each_index(kept, [&](Coord b, Coord h, Coord w, Coord d) {
      visit([&](const auto& member) {
        for_each_index(spread, [&](Coord db, Coord dh, Coord dw, Coord dd) {
          member(x(b + db, h + dh, w + dw, d + dd), y(b + db, h + dh, w + dw, d + dd));
        });
      });
    });
  };
  constexpr CodeRule kRule = kWide ? CodeRule::kWords : CodeRule::kBlockedBytes;
  normalize_groups<kRule, Code>(groups, in.interface_offset(), out.interface_offset(), out.interface_scale_recip(),
                                kWide ? 0.0f : scalar<float>(floor), !kWide);
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<l2_flat<uint8_t>>, {"L2Norm_opt_flat@{f,F}B*2.fi.ff"}, op_flags::kVector},
    {op<l2_blocked<uint8_t>>, {"L2Norm_opt_flat@{c,C}B*2.fi.ff"}, op_flags::kVector},
    {op<l2_flat<uint16_t>>, {"L2Norm_opt_flat@{f,F}H*2.fi.ff", "L2Norm_opt@{f,F}H*2.fi.ff"}, op_flags::kVector},
    {op<l2_blocked<uint16_t>>, {"L2Norm_opt_flat@{c,C}H*2.fi.ff", "L2Norm_opt@{c,C}H*2.fi.ff"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
