// NonZero: the coordinates of every non-zero element of a tensor, in row-major order of the elements, as 32-bit
// integers, with -1 in every entry that no element uses.
//
// The input is seen as [b, h, w, d] (sizes missing at the end count as 1), and each listed element gives its last K
// coordinates: d; w, d; h, w, d; or b, h, w, d. Two layouts hold them:
//
//   rows        [1, 1, R, K]: row j the coordinates of the j-th listed element (the reference, the 8-bit forms and
//               the 16-bit forms named NonZero and NonZero.fast)
//   transposed  [1, 1, K, R]: row k coordinate k of every listed element (the 16-bit NonZero.non.tcm forms)
//
// K must lie in 1 to 4. With more listed elements than the R entries, the first R are written and nothing beyond.
//
// What counts as zero: the reference reads every element as a real number, and a zero or a NaN is not listed. The
// other forms compare stored codes with the input's zero offset, and float16 bits with both zeros, so that a NaN is
// listed.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "kernels/float16.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr const char* kSource = "nonzero";

using Coordinates = std::array<uint32_t, 4>;

GraphStatus refuse_columns(size_t columns) {
  return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, __LINE__,
                    "NonZero writes 1 to 4 coordinates per element, not %zu\n", columns);
}

// Calls take(coordinates, count so far) for each element, in row-major order, for which listed(flat index,
// coordinates) holds, until `limit` have been taken. Answers how many were.
template <typename Listed, typename Take>
size_t list_elements(const Tensor& in, size_t limit, Listed listed, Take take) {
  const Coordinates sizes = {in.dim(0), in.dim(1), in.dim(2), in.dim(3)};
  const size_t total = size_t{sizes[0]} * sizes[1] * sizes[2] * sizes[3];
  Coordinates at{};
  size_t taken = 0;
  for (size_t i = 0; i < total && taken < limit; ++i) {
    if (listed(i, at)) {
      take(at, taken);
      ++taken;
    }
    for (size_t axis = 4; axis-- > 0 && ++at[axis] == sizes[axis];) at[axis] = 0;
  }
  return taken;
}

// ---- The reference, on any types.

GraphStatus nonzero_reference(Tensor& out, const Tensor& in) {
  KIVRA_WARNING(kSource, __LINE__, "Running reference implementation for nonZero op...\n");
  const size_t columns = out.dim(3), rows = out.element_count() == 0 ? 0 : out.dim(2);
  if (columns < 1 || columns > 4) return refuse_columns(columns);
  if (!out.layout().has_storage() || !in.layout().has_storage()) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, __LINE__, "NonZero needs tensors that hold elements\n");
  }
  // The elements are walked along four axes, which must hold all of them: a fifth axis may only be 1.
  if (in.element_count() != size_t{in.dim(0)} * in.dim(1) * in.dim(2) * in.dim(3)) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, __LINE__, "NonZero lists elements of four axes\n");
  }
  const auto put = [&](size_t row, size_t column, float value) {
    out.set_float(0, 0, static_cast<Coord>(row), static_cast<Coord>(column), value);
  };
  const auto listed = [&](size_t, const Coordinates& at) {
    const float value = in.interface().read(in.element_addr(at[0], at[1], at[2], at[3]));
    return value != 0.0f && !std::isnan(value);
  };
  const size_t count = list_elements(in, rows, listed, [&](const Coordinates& at, size_t row) {
    for (size_t column = 0; column < columns; ++column) put(row, column, static_cast<float>(at[4 - columns + column]));
  });
  for (size_t row = count; row < rows; ++row) {
    for (size_t column = 0; column < columns; ++column) put(row, column, -1.0f);
  }
  return GraphStatus::Ok;
}

// ---- Stored codes.

template <typename Element>
struct ZeroTest {
  static ZeroTest of(const Tensor& in) {
    return {static_cast<uint16_t>(static_cast<uint32_t>(in.interface_offset()) & ((1u << 8 * sizeof(Element)) - 1))};
  }
  bool listed(Element element) const {
    if constexpr (std::is_same_v<Element, Float16>) {
      return (element.bits() & 0x7FFF) != 0;
    } else {
      return element != zero;
    }
  }
  uint16_t zero;
};

enum class Layout { kRows, kTransposed };

template <typename Element, Layout kLayout>
GraphStatus nonzero_codes(TensorOf<int32_t>& out, const FlatTensor<Element>& in) {
  const size_t columns = kLayout == Layout::kRows ? out.dim(3) : out.dim(2);
  if (columns < 1 || columns > 4) return refuse_columns(columns);
  // Entries for as many elements as every coordinate row holds; none where the tensor holds no whole rows.
  const bool whole_rows = out.element_count() >= columns * out.dim(3);
  const size_t capacity = kLayout == Layout::kRows ? out.element_count() / columns : whole_rows ? out.dim(3) : 0;
  std::fill_n(out.data(), out.element_count(), -1);
  const ZeroTest<Element> test = ZeroTest<Element>::of(in);
  const Element* elements = in.data();
  int32_t* words = out.data();
  list_elements(
      in, capacity, [&](size_t i, const Coordinates&) { return test.listed(elements[i]); },
      [&](const Coordinates& at, size_t entry) {
        for (size_t column = 0; column < columns; ++column) {
          const size_t word = kLayout == Layout::kRows ? entry * columns + column : column * capacity + entry;
          words[word] = static_cast<int32_t>(at[4 - columns + column]);
        }
      });
  return GraphStatus::Ok;
}

constexpr uint32_t kFlags = op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<nonzero_reference>, {"NonZero.ref@t*2"}, kFlags},
    {op<nonzero_codes<uint8_t, Layout::kRows>>,
     {"NonZero@{Fi,Fs}.FB", "NonZero.fast@Fi.FB",
      "{NonZero.non.tcm,NonZero.non.tcm.fast,NonZero.bitonic,NonZero.bitonic.tcm}@{f,F}i.{f,F}B"},
     kFlags},
    {op<nonzero_codes<uint16_t, Layout::kRows>>, {"{NonZero,NonZero.fast}@Fi.FH"}, kFlags},
    {op<nonzero_codes<Float16, Layout::kRows>>, {"{NonZero,NonZero.fast}@Fi.Fe"}, kFlags},
    {op<nonzero_codes<uint16_t, Layout::kTransposed>>, {"{NonZero.non.tcm,NonZero.non.tcm.fast}@{f,F}i.FH"}, kFlags},
    {op<nonzero_codes<Float16, Layout::kTransposed>>, {"{NonZero.non.tcm,NonZero.non.tcm.fast}@{f,F}i.Fe"}, kFlags},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
