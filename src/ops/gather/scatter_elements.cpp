// ScatterElements: the output starts as the data, and then each update element lands on (or combines with) the output
// element at its own coordinates, except along the axis, where the index tensor's value at the update's position
// names the coordinate. An index of -1 skips its update, and so does any other index that names no output element.
//
// The reference forms go through the tensors' interfaces, converting every value to the output's encoding after each
// step, so that duplicate targets combine in row-major order with a rounding after each combination; what they only
// copy (the data, and the updates that replace) keeps its bits where the encodings are the same. The forms that
// the vector unit runs move stored integers: 16-bit codes unchanged (or through the reference where the encodings
// differ), 16-bit codes requantized in fixed point for the maximum, offset-free 32-bit sums, and plain int32 sums,
// products and maxima. They skip bad indices like the reference, and their offsets are formed in full whatever the
// strides, so both revisions of each give one result. The conversion steps widen and narrow the tensors around them,
// keeping their encoding, and requantize them.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "kernels/arithmetic.h"
#include "kernels/q31_factor.h"
#include "ops/gather/fast_u32_div.h"
#include "ops/gather/fixed_factor.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/row_mover.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "platform/unaligned.h"

namespace kivra {
namespace {

constexpr const char* kSource = "scatter_elements.cc";

using Dims = std::array<size_t, 4>;

// Dimensions of a tensor of rank up to 4, the missing trailing ones counted as 1.
std::optional<Dims> trailing_ones(const Tensor& tensor) {
  if (tensor.rank() > 4 || tensor.type().is_shape()) return std::nullopt;
  Dims dims{1, 1, 1, 1};
  for (size_t d = 0; d < tensor.rank(); ++d) dims[d] = tensor.dim(d);
  return dims;
}

size_t elements_of(const Dims& dims) { return dims[0] * dims[1] * dims[2] * dims[3]; }

size_t linear(const Dims& dims, const Dims& at) {
  return ((at[0] * dims[1] + at[1]) * dims[2] + at[2]) * dims[3] + at[3];
}

// The axis, or nothing (with the error line) outside 0 .. 3.
std::optional<size_t> axis_of(const Tensor& axis_tensor) {
  const std::optional<float> axis = try_scalar<float>(axis_tensor);
  const int64_t value = axis ? truncate_to<int64_t>(*axis) : -1;
  if (value < 0 || value > 3) {
    KIVRA_ERROR(kSource, 75, "unexpected axis %d\n", static_cast<int>(value));
    return std::nullopt;
  }
  return static_cast<size_t>(value);
}

// The output element that the update at `at` names with `index` along `axis`, or nothing.
std::optional<size_t> target_of(const Dims& out, Dims at, size_t axis, int64_t index) {
  if (index < 0 || static_cast<uint64_t>(index) >= out[axis]) return std::nullopt;
  at[axis] = static_cast<size_t>(index);
  for (size_t d = 0; d < 4; ++d) {
    if (at[d] >= out[d]) return std::nullopt;
  }
  return linear(out, at);
}

// ---------------------------------------------------------------------------------------------------------------------
// The reference forms, on real values.

struct Replace {};  // the update is copied as it is

struct Add {
  float operator()(float current, float update) const { return current + update; }
};
struct Multiply {
  float operator()(float current, float update) const { return current * update; }
};
struct Maximum {  // a NaN gives way to the other operand
  float operator()(float current, float update) const { return std::fmax(current, update); }
};

template <typename Combine>
GraphStatus scatter_elements_reference(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& updates,
                                       const Tensor& axis_tensor, const Tensor& /*reduction*/) {
  const std::optional<size_t> axis = axis_of(axis_tensor);
  if (!axis) return GraphStatus::Failed;
  const auto out_dims = trailing_ones(out), data_dims = trailing_ones(data), index_dims = trailing_ones(indices),
             update_dims = trailing_ones(updates);
  if (!out_dims || !data_dims || !index_dims || !update_dims || *out_dims != *data_dims) {
    return GraphStatus::ShapeMismatch;
  }
  for (size_t d = 0; d < 4; ++d) {
    if ((*update_dims)[d] > (*index_dims)[d]) return GraphStatus::ShapeMismatch;
  }
  const size_t count = elements_of(*data_dims);
  const ElementCopy from_data(out, data), from_updates(out, updates);
  for (size_t i = 0; i < count; ++i) from_data(i, i);
  const Combine combine;
  Dims at{};
  for (at[0] = 0; at[0] < (*update_dims)[0]; ++at[0]) {
    for (at[1] = 0; at[1] < (*update_dims)[1]; ++at[1]) {
      for (at[2] = 0; at[2] < (*update_dims)[2]; ++at[2]) {
        for (at[3] = 0; at[3] < (*update_dims)[3]; ++at[3]) {
          const float index = indices.get_float(linear(*index_dims, at));
          if (index == -1.0f) continue;
          const std::optional<size_t> target = target_of(*out_dims, at, *axis, truncate_to<int64_t>(index));
          if (!target) continue;
          const size_t update = linear(*update_dims, at);
          if constexpr (std::is_same_v<Combine, Replace>) {
            from_updates(*target, update);
          } else {
            out.set_float(*target, combine(out.get_float(*target), updates.get_float(update)));
          }
        }
      }
    }
  }
  return GraphStatus::Ok;
}

// ---------------------------------------------------------------------------------------------------------------------
// The forms on stored integers. Indices and updates are read linearly, the index tensor's dimensions splitting each
// position into coordinates.

// The bytes of a flat tensor in one buffer.
std::optional<std::span<std::byte>> flat_bytes(const Tensor& tensor) {
  if (!tensor.layout().is_flat() || tensor.blocktab_len() != 1 || tensor.type().is_shape()) return std::nullopt;
  return std::span<std::byte>(static_cast<std::byte*>(const_cast<void*>(tensor.raw_data())),
                              tensor.total_storage_bytes());
}

template <typename Code>
Code code_at(std::span<const std::byte> bytes, size_t element) {
  return load_unaligned<Code>(bytes.data() + element * sizeof(Code));
}

template <typename Code>
void set_code(std::span<std::byte> bytes, size_t element, Code value) {
  store_unaligned<Code>(bytes.data() + element * sizeof(Code), value);
}

// Splits positions into the coordinates of the index tensor with the division records of its dimensions.
class PositionSplitter {
 public:
  static std::optional<PositionSplitter> of(const Dims& dims) {
    if (elements_of(dims) > 0x7FFFFFFFu) return std::nullopt;
    const auto by_depth = FastU32Div::of(static_cast<uint32_t>(dims[3]));
    const auto by_row = FastU32Div::of(static_cast<uint32_t>(dims[2] * dims[3]));
    const auto by_plane = FastU32Div::of(static_cast<uint32_t>(dims[1] * dims[2] * dims[3]));
    if (!by_depth || !by_row || !by_plane) return PositionSplitter(dims, {}, {}, {}, false);
    return PositionSplitter(dims, *by_depth, *by_row, *by_plane, true);
  }

  // Whether there is work: an empty dimension leaves none.
  bool any() const { return valid_; }

  Dims split(size_t position) const {
    const auto p = static_cast<uint32_t>(position);
    const auto rows = static_cast<uint32_t>(by_depth_.divide(p));
    const auto planes = static_cast<uint32_t>(by_row_.divide(p));
    const auto batch = static_cast<uint32_t>(by_plane_.divide(p));
    return {batch, planes - batch * static_cast<uint32_t>(dims_[1]), rows - planes * static_cast<uint32_t>(dims_[2]),
            p - rows * static_cast<uint32_t>(dims_[3])};
  }

 private:
  PositionSplitter(const Dims& dims, FastU32Div by_depth, FastU32Div by_row, FastU32Div by_plane, bool valid)
      : dims_(dims), by_depth_(by_depth), by_row_(by_row), by_plane_(by_plane), valid_(valid) {}
  Dims dims_;
  FastU32Div by_depth_, by_row_, by_plane_;
  bool valid_;
};

// The operands of a scatter on stored codes, checked: `Code` elements in out, data and updates, the updates holding
// one for each index.
template <typename Code>
struct CodeScatter {
  std::span<std::byte> out, data, updates;
  Dims out_dims;
  size_t axis;
  IndexReader indices;
  std::optional<PositionSplitter> positions;

  static std::optional<CodeScatter> of(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& updates,
                                       size_t axis) {
    const auto to = flat_bytes(out), from = flat_bytes(data), with = flat_bytes(updates);
    const auto out_dims = trailing_ones(out), index_dims = trailing_ones(indices);
    if (!to || !from || !with || !out_dims || !index_dims || indices.type().is_shape()) return std::nullopt;
    if (out.element_bytes() != sizeof(Code) || data.element_bytes() != sizeof(Code) ||
        updates.element_bytes() != sizeof(Code)) {
      return std::nullopt;
    }
    const IndexReader reader(indices, IndexReader::Reading::kCodes);
    const auto positions = PositionSplitter::of(*index_dims);
    if (!positions || from->size() < to->size() || with->size() / sizeof(Code) < reader.size() ||
        elements_of(*index_dims) < reader.size()) {
      return std::nullopt;
    }
    return CodeScatter{*to, *from, *with, *out_dims, axis, reader, positions};
  }

  size_t out_elements() const { return out.size() / sizeof(Code); }

  // Calls visit(target element, update code) for each update that names an output element, in order.
  template <typename Visit>
  void for_each_target(Visit&& visit) const {
    if (!positions->any()) return;
    std::array<int64_t, 256> values;
    for (size_t first = 0; first < indices.size(); first += values.size()) {
      const size_t length = std::min(values.size(), indices.size() - first);
      indices.read(first, {values.data(), length});
      for (size_t i = 0; i < length; ++i) {
        const std::optional<size_t> target = target_of(out_dims, positions->split(first + i), axis, values[i]);
        if (target) visit(*target, code_at<Code>(updates, first + i));
      }
    }
  }
};

// 16-bit codes unchanged where data, updates and output share one encoding; otherwise the reference requantizes them.
GraphStatus scatter_codes_16(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& updates,
                             const Tensor& axis_tensor, const Tensor& reduction) {
  const std::optional<size_t> axis = axis_of(axis_tensor);
  if (!axis) return GraphStatus::Failed;
  if (!same_encoding(out, data) || !same_encoding(out, updates)) {
    return scatter_elements_reference<Replace>(out, data, indices, updates, axis_tensor, reduction);
  }
  const auto scatter = CodeScatter<uint16_t>::of(out, data, indices, updates, *axis);
  if (!scatter) return GraphStatus::ShapeMismatch;
  if (scatter->out.data() != scatter->data.data())
    std::memmove(scatter->out.data(), scatter->data.data(), scatter->out.size());
  scatter->for_each_target([&](size_t target, uint16_t code) { set_code(scatter->out, target, code); });
  return GraphStatus::Ok;
}

// The maximum of 16-bit codes, data and updates each requantized to the output's encoding in fixed point.
GraphStatus scatter_maximum_16(Tensor& out, Tensor& /*scratch*/, const Tensor& data, const Tensor& indices,
                               const Tensor& updates, const Tensor& axis_tensor, const Tensor& /*reduction*/) {
  const std::optional<size_t> axis = axis_of(axis_tensor);
  if (!axis) return GraphStatus::Failed;
  const auto scatter = CodeScatter<uint16_t>::of(out, data, indices, updates, *axis);
  if (!scatter) return GraphStatus::ShapeMismatch;
  const int32_t to = out.interface_offset();
  const FixedFactor from_data = FixedFactor::of(data.interface_scale() * out.interface_scale_recip());
  const FixedFactor from_updates = FixedFactor::of(updates.interface_scale() * out.interface_scale_recip());
  const int32_t data_offset = data.interface_offset(), update_offset = updates.interface_offset();
  for (size_t i = 0; i < scatter->out_elements(); ++i) {
    set_code(scatter->out, i, from_data.requantize(code_at<uint16_t>(scatter->data, i), data_offset, to));
  }
  scatter->for_each_target([&](size_t target, uint16_t code) {
    const uint16_t current = code_at<uint16_t>(scatter->out, target);
    set_code(scatter->out, target, std::max(current, from_updates.requantize(code, update_offset, to)));
  });
  return GraphStatus::Ok;
}

// Offset-free 32-bit sums: out = data - offset, then each update less the data's offset is added, wrapping. The sums
// count the data's steps from 0, whatever zero the output names, so the output takes the data's step and the updates
// its encoding; another is refused.
GraphStatus scatter_add_offset_free(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& updates,
                                    const Tensor& axis_tensor, const Tensor& /*reduction*/) {
  const std::optional<size_t> axis = axis_of(axis_tensor);
  if (!axis) return GraphStatus::Failed;
  if (!updates.interface().compare_eq(data.interface()) || out.interface_scale() != data.interface_scale()) {
    return KIVRA_FAIL(GraphStatus::Unsupported, kSource, 0,
                      "offset-free sums take the data's step %g and zero %d for the updates (step %g, zero %d) and "
                      "its step for the output (%g)\n",
                      data.interface_scale(), data.interface_offset(), updates.interface_scale(),
                      updates.interface_offset(), out.interface_scale());
  }
  const auto scatter = CodeScatter<int32_t>::of(out, data, indices, updates, *axis);
  if (!scatter) return GraphStatus::ShapeMismatch;
  const int32_t offset = data.interface_offset();
  for (size_t i = 0; i < scatter->out_elements(); ++i) {
    set_code(scatter->out, i, wrapping_sub(code_at<int32_t>(scatter->data, i), offset));
  }
  scatter->for_each_target([&](size_t target, int32_t code) {
    set_code(scatter->out, target, wrapping_add(code_at<int32_t>(scatter->out, target), wrapping_sub(code, offset)));
  });
  return GraphStatus::Ok;
}

enum class Int32Reduction { kReplace, kAdd, kMultiply, kMaximum };

GraphStatus scatter_int32(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& updates, size_t axis,
                          Int32Reduction reduction) {
  const auto scatter = CodeScatter<int32_t>::of(out, data, indices, updates, axis);
  if (!scatter) return GraphStatus::ShapeMismatch;
  if (scatter->out.data() != scatter->data.data())
    std::memmove(scatter->out.data(), scatter->data.data(), scatter->out.size());
  scatter->for_each_target([&](size_t target, int32_t update) {
    const int32_t current = code_at<int32_t>(scatter->out, target);
    int32_t result = update;
    if (reduction == Int32Reduction::kAdd) result = wrapping_add(current, update);
    if (reduction == Int32Reduction::kMultiply) result = wrapping_mul(current, update);
    if (reduction == Int32Reduction::kMaximum) result = std::max(current, update);
    set_code(scatter->out, target, result);
  });
  return GraphStatus::Ok;
}

// Int32: a reduction code of 1 adds, any other replaces.
GraphStatus scatter_int32_add_or_replace(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& updates,
                                         const Tensor& axis_tensor, const Tensor& reduction) {
  const std::optional<size_t> axis = axis_of(axis_tensor);
  if (!axis) return GraphStatus::Failed;
  const bool adds = try_scalar<int32_t>(reduction).value_or(0) == 1;
  return scatter_int32(out, data, indices, updates, *axis, adds ? Int32Reduction::kAdd : Int32Reduction::kReplace);
}

// Int32: a reduction code of 2 multiplies (keeping the low 32 bits), any other takes the maximum.
GraphStatus scatter_int32_multiply_or_maximum(Tensor& out, Tensor& /*scratch*/, const Tensor& data,
                                              const Tensor& indices, const Tensor& updates, const Tensor& axis_tensor,
                                              const Tensor& reduction) {
  const std::optional<size_t> axis = axis_of(axis_tensor);
  if (!axis) return GraphStatus::Failed;
  const std::optional<float> code = try_scalar<float>(reduction);
  const bool multiplies = code && truncate_to<int32_t>(*code) == 2;
  return scatter_int32(out, data, indices, updates, *axis,
                       multiplies ? Int32Reduction::kMultiply : Int32Reduction::kMaximum);
}

// ---------------------------------------------------------------------------------------------------------------------
// Conversion steps around the vector forms: every element of the input, written contiguously from the output's start.

template <typename To, typename From, typename Convert>
GraphStatus convert_codes(Tensor& out, const Tensor& in, Convert convert) {
  const auto to = flat_bytes(out), from = flat_bytes(in);
  if (!to || !from || out.element_bytes() != sizeof(To) || in.element_bytes() != sizeof(From)) {
    return GraphStatus::ShapeMismatch;
  }
  const size_t count = in.element_count();
  if (count > from->size() / sizeof(From) || count > to->size() / sizeof(To)) return GraphStatus::ShapeMismatch;
  for (size_t i = 0; i < count; ++i) set_code<To>(*to, i, convert(code_at<From>(*from, i)));
  return GraphStatus::Ok;
}

// The steps that change only the width keep every code, so they take an output only in the input's encoding.
template <typename To, typename From, typename Convert>
GraphStatus change_width(Tensor& out, const Tensor& in, Convert convert) {
  if (!out.interface().compare_eq(in.interface())) {
    return KIVRA_FAIL(GraphStatus::Unsupported, kSource, 0,
                      "a change of width keeps the codes, so the output's step %g and zero %d must be the input's, "
                      "%g and %d\n",
                      out.interface_scale(), out.interface_offset(), in.interface_scale(), in.interface_offset());
  }
  return convert_codes<To, From>(out, in, convert);
}

GraphStatus widen_8_to_16(Tensor& out, const Tensor& in) {
  return change_width<uint16_t, uint8_t>(out, in, [](uint8_t code) { return uint16_t{code}; });
}

// The low byte of each code, without saturation.
GraphStatus narrow_16_to_8(Tensor& out, const Tensor& in) {
  return change_width<uint8_t, uint16_t>(out, in, [](uint16_t code) { return static_cast<uint8_t>(code); });
}

GraphStatus widen_16_to_32(Tensor& out, const Tensor& in) {
  return change_width<int32_t, uint16_t>(out, in, [](uint16_t code) { return int32_t{code}; });
}

template <typename To>
GraphStatus requantize_from_32(Tensor& out, const Tensor& in, bool rounded) {
  const Q31Factor factor = Q31Factor::of(in.interface_scale() * out.interface_scale_recip());
  const int64_t offset = out.interface_offset();
  return convert_codes<To, int32_t>(out, in, [&](int32_t x) {
    return saturate_cast<To>(int64_t{rounded ? factor.apply(x) : factor.apply_rounded_down(x)} + offset);
  });
}

GraphStatus requantize_32_to_16(Tensor& out, const Tensor& in) { return requantize_from_32<uint16_t>(out, in, true); }
GraphStatus requantize_32_to_8(Tensor& out, const Tensor& in) { return requantize_from_32<uint8_t>(out, in, false); }

constexpr OpVariant kVariants[] = {
    {op<scatter_elements_reference<Replace>>,
     {"ScatterElements@fH*2.fi.fH.fi*2", "ScatterElements@FH*2.{f,F}i.FH.fi*2", "ScatterElements@fB*2.fi.fB.fi*2",
      "ScatterElements@FB*2.Fi.FB.fi*2", "ScatterElements@fe*2.fi.fe.fi*2", "ScatterElements@Fe*2.Fi.Fe.fi*2",
      "ScatterElements@Fs*2.fi.Fs.fi*2", "ScatterElements@fi*6", "ScatterElements@t*2.fi.t.fi*2",
      "ScatterElements@t*6"}},
    {op<scatter_elements_reference<Add>>,
     {"ScatterElements_add@f{H,B,e}*2.fi.f$1.fi*2", "ScatterElements_add@fi*6", "ScatterElements_add@t*6"}},
    {op<scatter_elements_reference<Multiply>>,
     {"ScatterElements_mul@f{H,B,e}*2.fi.f$1.fi*2", "ScatterElements_mul@fi*6"}},
    {op<scatter_elements_reference<Maximum>>,
     {"ScatterElements_max@fH*2.fi.fH.fi*2", "ScatterElements_max@FH*2.Fi.FH.fi*2",
      "ScatterElements_max@t*2.fi.t.fi*2"}},
    {op<scatter_codes_16>,
     {"ScatterElements_opt.invariant{@,^010@}f{H,e}*2.fi.f$2.fi*2",
      "ScatterElements_opt{@,^010@}F{H,e}*2.{f,F}i.F$2.fi*2",
      // VTCM outputs over main-memory data.
      "ScatterElements_opt{@,^010@}F{H,e}.f$2.{f,F}i.{f,F}$2.fi*2"},
     op_flags::kVector},
    {op<scatter_maximum_16>,
     {"ScatterElements_opt_Scratch{@,^010@}FH.Fi.{f,F}H.{f,F}i.{f,F}H.fi*2"},
     op_flags::kVector},
    {op<scatter_add_offset_free>,
     {"ScatterElements_opt_q32{@,^010@}{Fs*2.fi.fs,Fs*2.Fi.Fs,fs*2.fi.fs}.fi*2"},
     op_flags::kVector,
     {"ScatterElements_opt_q32{@,^010@}{Fs.fs,fs.Fs}.{f,F}i.{f,F}s.fi*2"}},
    {op<scatter_int32_add_or_replace>,
     {"ScatterElements_i32_opt{@,^010@}{Fi.fi*2.Fi,Fi.fi.Fi*2,Fi*2.fi.Fi,Fi*4}.fi*2"},
     op_flags::kVector},
    {op<scatter_int32_multiply_or_maximum>,
     {"ScatterElements_i32_{max_opt_Scratch,max_opt_Scratch^010,mul_opt_Scratch}@{Fi*2.fi*2.Fi,Fi*2.fi.Fi*2,Fi*3.fi.Fi,"
      "Fi*5}.fi*2"},
     op_flags::kVector},
    {op<narrow_16_to_8>, {"ScatterElements.16to8@{f,F}B.{f,F}H"}, op_flags::kVector},
    {op<widen_8_to_16>, {"ScatterElements.8to16@{f,F}H.{f,F}B"}, op_flags::kVector},
    {op<widen_16_to_32>, {"ScatterElements.16to32@{f,F}s.{f,F}H"}, op_flags::kVector},
    {op<requantize_32_to_16>, {"ScatterElements.32to16{@,^010@}{f,F}H.{f,F}s"}, op_flags::kVector},
    {op<requantize_32_to_8>, {"ScatterElements.32to8{@,^010@}{f,F}B.{f,F}s"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
