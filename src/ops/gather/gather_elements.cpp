// Gathers of single elements along one axis: out[i] = data[i with its axis coordinate replaced by indices[i]].
//
// The scalar forms convert each value from the data's encoding to the output's (moving its bits where the two
// encodings are the same, so that int32 values beyond a float's precision and NaN payloads come through) and log a
// bad index; the VTCM forms with a 16-bit output move the stored 16-bit units (for 8-bit data, the unit that starts at
// the element, whose low byte GatherElements.pack keeps) and leave the fill in every lane that names nothing, without
// a word, and requantize 16-bit data in another encoding than the output's.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "kernels/simd.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/row_mover.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "gather_elements.cc";

// Dimensions of a tensor of rank up to `rank`, its missing trailing ones counted as 1.
template <size_t rank>
std::optional<std::array<size_t, rank>> padded_dims(const Tensor& tensor) {
  if (tensor.rank() > rank) return std::nullopt;
  std::array<size_t, rank> dims;
  dims.fill(1);
  for (size_t d = 0; d < tensor.rank(); ++d) dims[d] = tensor.dim(d);
  return dims;
}

// Row-major element number of `at` in `dims`.
template <size_t rank>
size_t element_number(const std::array<size_t, rank>& dims, const std::array<size_t, rank>& at) {
  size_t number = 0;
  for (size_t d = 0; d < rank; ++d) number = number * dims[d] + at[d];
  return number;
}

// The index as the scalar forms read it: an int32 through a float, cut toward zero (exact below 2^24).
int64_t through_float(int64_t stored) { return static_cast<int64_t>(static_cast<float>(static_cast<int32_t>(stored))); }

// Whether every output coordinate off the axis lies in the data, and the indices have the output's shape.
template <size_t rank>
bool shapes_agree(const std::array<size_t, rank>& out, const std::array<size_t, rank>& data,
                  const std::array<size_t, rank>& indices, size_t axis) {
  for (size_t d = 0; d < rank; ++d) {
    if (indices[d] != out[d] || (d != axis && out[d] > data[d])) return false;
  }
  return true;
}

// The scalar body, on any element types through their interfaces. The output's zero (the real value 0) goes where
// an index is -1 (silently) or outside the axis (with a warning). An axis outside 0 .. 3 answers Failed at the first
// index that is not -1.
GraphStatus gather_elements_scalar(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& axis_tensor) {
  const std::optional<int32_t> axis = try_scalar<int32_t>(axis_tensor);
  const auto out_dims = padded_dims<4>(out), data_dims = padded_dims<4>(data), index_dims = padded_dims<4>(indices);
  if (!axis || !out_dims || !data_dims || !index_dims || indices.type().is_shape()) return GraphStatus::ShapeMismatch;
  KIVRA_DEBUG(kSource, 50, "[DEBUG]: in_dims=(%zdx%zdx%zdx%zd) axis=%d elsize=%zd\n\n", (*data_dims)[0],
              (*data_dims)[1], (*data_dims)[2], (*data_dims)[3], *axis, out.element_bytes());
  if ((*out_dims)[0] == 0) return GraphStatus::Ok;
  const bool known_axis = *axis >= 0 && *axis <= 3;
  if (known_axis && !shapes_agree(*out_dims, *data_dims, *index_dims, static_cast<size_t>(*axis))) {
    return GraphStatus::ShapeMismatch;
  }
  if (!known_axis && *index_dims != *out_dims) return GraphStatus::ShapeMismatch;
  const IndexReader reader(indices, IndexReader::Reading::kCodes);
  const ElementCopy take(out, data);
  std::array<size_t, 4> at{};
  for (size_t i = 0; i < reader.size(); ++i) {
    const int64_t v = through_float(reader[i]);
    if (v == -1) {
      out.set_float(i, 0);
    } else if (!known_axis) {
      KIVRA_ERROR(kSource, 77, "[ERROR]: unexpected axis\n");
      return GraphStatus::Failed;
    } else if (v < 0 || static_cast<uint64_t>(v) >= (*data_dims)[*axis]) {
      KIVRA_WARNING(kSource, 64,
                    "\n\n\nWARNING!!! Index of gather_elements is out_of_bounds - set 0 for this index!!!\n\n\n\n");
      out.set_float(i, 0);
    } else {
      std::array<size_t, 4> from = at;
      from[*axis] = static_cast<size_t>(v);
      take(i, element_number(*data_dims, from));
    }
    for (size_t d = 4; d-- > 0;) {
      if (++at[d] < (*out_dims)[d]) break;
      at[d] = 0;
    }
  }
  return GraphStatus::Ok;
}

// One output row of the VTCM body: out[k] = the unit of data element base + v_k * step + k * along_row, where v_k is
// the row's index k, or the fill where v_k lies outside 0 .. limit - 1. Units of 8-bit data are the element and the
// byte after it (0 past the data's end). Vectors gather the units of a whole vector of indices at once; a lane whose
// index lies outside the axis reads axis position 0 instead, which exists whenever the axis is not empty, and then
// takes the fill.
template <size_t kElement>
void gather_unit_row(uint16_t* out, const uint8_t* data, size_t data_bytes, const int32_t* indices, size_t count,
                     size_t base, size_t step, size_t along_row, uint32_t limit, uint16_t fill) {
  if (limit == 0) {
    std::fill_n(out, count, fill);
    return;
  }
  size_t k = 0;
  // A lane reads the four bytes at its unit, so vectors serve rows whose last unit leaves two bytes after it.
  const size_t last = (base + (limit - 1) * step + (count - 1) * along_row) * kElement;
  if (last + 4 <= data_bytes && data_bytes <= INT32_MAX) {
    const simd::Tag<int32_t> lanes;
    const simd::Rebind<uint16_t, simd::Tag<uint32_t>> units;
    constexpr size_t kWidth = simd::kLanes<int32_t>;
    const auto scale = simd::splat<int32_t>(static_cast<int32_t>(step * kElement));
    const auto bound = simd::splat<uint32_t>(limit);
    const auto filled = simd::splat<int32_t>(fill);  // Only the low half of each lane is stored.
    const auto advance = simd::splat<int32_t>(static_cast<int32_t>(kWidth * along_row * kElement));
    auto first = simd::Iota(lanes, 0) * simd::splat<int32_t>(static_cast<int32_t>(along_row * kElement)) +
                 simd::splat<int32_t>(static_cast<int32_t>(base * kElement));
    const auto* words = reinterpret_cast<const int32_t*>(data);
    for (; k + kWidth <= count; k += kWidth) {
      const auto named = simd::LoadU(lanes, indices + k);
      const auto inside = simd::RebindMask(lanes, simd::bit_cast<uint32_t>(named) < bound);
      const auto offsets = first + simd::IfThenElseZero(inside, named) * scale;
      const auto gathered = simd::GatherOffset(lanes, words, offsets);
      const auto picked = simd::bit_cast<uint32_t>(simd::IfThenElse(inside, gathered, filled));
      simd::StoreU(simd::keep_low_bits(units, picked), units, out + k);
      first = first + advance;
    }
  }
  for (; k < count; ++k) {
    const int32_t v = indices[k];
    uint16_t unit = fill;
    if (static_cast<uint32_t>(v) < limit) {
      const size_t offset = (base + static_cast<size_t>(v) * step + k * along_row) * kElement;
      if constexpr (kElement == 2) {
        std::memcpy(&unit, data + offset, sizeof unit);
      } else {
        unit = static_cast<uint16_t>(data[offset] | (offset + 1 < data_bytes ? data[offset + 1] << 8 : 0));
      }
    }
    std::memcpy(out + k, &unit, sizeof unit);
  }
}

// Each 16-bit code of a flat output, gathered in the data's encoding, in the output's.
void requantize_in_place(Tensor& out, const Tensor& data) {
  auto* codes = static_cast<std::byte*>(out.raw_data());
  for (size_t i = 0; i < out.element_count(); ++i) {
    std::byte* code = codes + 2 * i;
    out.interface().write(code, data.interface().read(code));
  }
}

GraphStatus refuse_other_encoding(const Tensor& out, const Tensor& in) {
  return KIVRA_FAIL(GraphStatus::Unsupported, kSource, 0,
                    "the codes are kept, so the output's step %g and zero %d must be the data's, %g and %d\n",
                    out.interface_scale(), out.interface_offset(), in.interface_scale(), in.interface_offset());
}

// The VTCM body for 16-bit outputs: out[i] = the 16-bit unit at the named element of the data (for 8-bit data the
// element and the byte after it, 0 past the end), or the fill (the output's zero code, for 8-bit data its low byte
// twice) where the index lies outside the axis or the axis outside 0 .. 3. Codes are moved as stored; 16-bit data in
// another encoding is gathered in its own, with its own zero for the fill, and then requantized. The units of 8-bit
// data are for GatherElements.pack, which keeps their low bytes, so they take no other encoding.
GraphStatus gather_elements_units(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& axis_tensor) {
  const std::optional<int32_t> axis = try_scalar<int32_t>(axis_tensor);
  const auto out_dims = padded_dims<4>(out), data_dims = padded_dims<4>(data), index_dims = padded_dims<4>(indices);
  if (!axis || !out_dims || !data_dims || !index_dims || out.element_bytes() != 2) return GraphStatus::ShapeMismatch;
  if (!out.layout().is_flat() || !data.layout().is_flat() || out.blocktab_len() != 1 || data.blocktab_len() != 1) {
    return GraphStatus::ShapeMismatch;
  }
  const bool requantizes = !out.interface().compare_eq(data.interface());
  if (requantizes && data.element_bytes() == 1) return refuse_other_encoding(out, data);
  const bool known_axis = *axis >= 0 && *axis <= 3;
  const size_t along = known_axis ? static_cast<size_t>(*axis) : 0;
  if (!shapes_agree(*out_dims, *data_dims, *index_dims, along)) return GraphStatus::ShapeMismatch;
  const size_t count = out.element_count();
  const auto listed = try_parameter_span<int32_t>(indices, count);
  if (!listed || (*data_dims)[along] > INT32_MAX) return GraphStatus::ShapeMismatch;
  const size_t element = data.element_bytes(), data_bytes = data.element_count() * element;
  const auto* from = static_cast<const uint8_t*>(data.raw_data());
  auto* to = static_cast<uint16_t*>(out.raw_data());
  const auto zero = static_cast<uint16_t>(requantizes ? data.interface_offset() : out.interface_offset());
  const uint16_t fill = element == 1 ? static_cast<uint16_t>((zero & 0xFF) * 0x101) : zero;
  // Data strides of the four axes, in elements. An unknown axis names nothing: every lane keeps the fill.
  const std::array<size_t, 4> strides = {(*data_dims)[1] * (*data_dims)[2] * (*data_dims)[3],
                                         (*data_dims)[2] * (*data_dims)[3], (*data_dims)[3], 1};
  const auto limit = known_axis ? static_cast<uint32_t>((*data_dims)[along]) : 0;
  const size_t row = (*out_dims)[3];
  const size_t along_row = along == 3 ? 0 : 1;
  std::array<size_t, 3> at{};
  for (size_t first = 0; first < count; first += row) {
    size_t base = 0;
    for (size_t d = 0; d < 3; ++d) base += d == along ? 0 : at[d] * strides[d];
    const int32_t* row_indices = listed->data() + first;
    if (element == 2) {
      gather_unit_row<2>(to + first, from, data_bytes, row_indices, row, base, strides[along], along_row, limit, fill);
    } else {
      gather_unit_row<1>(to + first, from, data_bytes, row_indices, row, base, strides[along], along_row, limit, fill);
    }
    for (size_t d = 3; d-- > 0;) {
      if (++at[d] < (*out_dims)[d]) break;
      at[d] = 0;
    }
  }
  if (requantizes) requantize_in_place(out, data);
  return GraphStatus::Ok;
}

// Output byte i = the low byte of input element i, a code kept as it is, so in the input's encoding alone.
GraphStatus gather_elements_pack(Tensor& out, const Tensor& in) {
  if (out.element_count() != in.element_count() || out.element_bytes() != 1 || in.element_bytes() != 2 ||
      !out.layout().is_flat() || !in.layout().is_flat() || out.blocktab_len() != 1 || in.blocktab_len() != 1) {
    return GraphStatus::ShapeMismatch;
  }
  if (!out.interface().compare_eq(in.interface())) return refuse_other_encoding(out, in);
  const auto* from = static_cast<const uint8_t*>(in.raw_data());
  auto* to = static_cast<uint8_t*>(out.raw_data());
  for (size_t i = 0; i < in.element_count(); ++i) {
    uint16_t unit;
    std::memcpy(&unit, from + 2 * i, sizeof unit);
    to[i] = static_cast<uint8_t>(unit);
  }
  return GraphStatus::Ok;
}

// Along the outermost of five axes, converting values as the scalar forms do; an index of -1 gives the output's zero,
// any other outside the axis fails with BadInput and its line (what was written stays), and an axis other than 0
// answers Failed.
GraphStatus gather_elements_5d(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& axis_tensor) {
  const std::optional<int32_t> axis = try_scalar<int32_t>(axis_tensor);
  const auto out_dims = padded_dims<5>(out), data_dims = padded_dims<5>(data), index_dims = padded_dims<5>(indices);
  if (!axis || !out_dims || !data_dims || !index_dims) return GraphStatus::ShapeMismatch;
  const auto& shape = *data_dims;
  KIVRA_DEBUG(kSource, 110, "[DEBUG]: in_dims=(%zdx%zdx%zdx%zdx%zd) axis=%d elsize=%zd\n\n", shape[0], shape[1],
              shape[2], shape[3], shape[4], *axis, out.element_bytes());
  if ((*out_dims)[0] == 0) return GraphStatus::Ok;
  if (*axis != 0) {
    KIVRA_ERROR(kSource, 77, "[ERROR]: unexpected axis\n");
    return GraphStatus::Failed;
  }
  if (!shapes_agree(*out_dims, shape, *index_dims, 0)) return GraphStatus::ShapeMismatch;
  const IndexReader reader(indices, IndexReader::Reading::kCodes);
  const ElementCopy take(out, data);
  std::array<size_t, 5> at{};
  for (size_t i = 0; i < reader.size(); ++i) {
    const int64_t v = through_float(reader[i]);
    if (v == -1) {
      out.set_float(i, 0);
    } else if (v < 0 || static_cast<uint64_t>(v) >= shape[0]) {
      KIVRA_ERROR(kSource, 128,
                  "Index set at b: %d, h: %d, w: %d, d: %d, c: %d access data out-of-bound of input! in_shape: [%d, "
                  "%d, %d, %d, %d]\n",
                  static_cast<int>(v), static_cast<int>(at[1]), static_cast<int>(at[2]), static_cast<int>(at[3]),
                  static_cast<int>(at[4]), static_cast<int>(shape[0]), static_cast<int>(shape[1]),
                  static_cast<int>(shape[2]), static_cast<int>(shape[3]), static_cast<int>(shape[4]));
      return GraphStatus::BadInput;
    } else {
      std::array<size_t, 5> from = at;
      from[0] = static_cast<size_t>(v);
      take(i, element_number(shape, from));
    }
    for (size_t d = 5; d-- > 0;) {
      if (++at[d] < (*out_dims)[d]) break;
      at[d] = 0;
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<gather_elements_scalar>,
     {"GatherElements@fH.fB.{f,F}i.fi", "GatherElements@f{H,e}*2.{f,F}i.fi", "GatherElements@{f,F}i*2.fi*2",
      "GatherElements@fi*4", "GatherElements@t*2.fi*2", "GatherElements.non.tcm@{f,F}{B,H,s,e}*2.fi*2",
      "GatherElements.non.tcm@fi*4", "GatherElements.non.tcm@Fi*2.fi*2"}},
    {op<gather_elements_units>,
     {"GatherElements@FH.FB.{f,F}i.fi", "GatherElements@F{H,e}*2.{f,F}i.fi"},
     op_flags::kVector},
    {op<gather_elements_pack>, {}, op_flags::kVector, {"GatherElements.pack@{f,F}B.{f,F}H"}},
    {op<gather_elements_5d>,
     {"GatherElements_5D_ref@{f,F}5{B,H,e}*2.f5i.fi", "GatherElements_5D_ref@f5i*3.fi",
      "GatherElements_5D_ref@F5i*2.f5i.fi"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
