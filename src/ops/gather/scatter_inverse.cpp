// Row scatters in inverse form: the output is walked row by row from its start, and an index stream says where each
// stretch of rows comes from, the data's row at the same position or rows of the updates.
//
// ScatterInverse moves the rows, requantizing those of a tensor in another encoding than the output's. It reads a
// stream of one- and two-word codes:
//
//   first word w (as unsigned)                       second word   rows   from
//   0 .. 0x7FFFFFFF                                  -             1      update row w
//   0xFFFFFF01 .. 0xFFFFFFFF                         -             -w     the data
//   0xFFFFFF00                                       n             n      the data
//   0xF0000000 .. 0xFFFFFEFF, low byte 0xFF          b             (~w >> 8) + 1            update rows b, b + 1, ...
//   0x80000000 .. 0xFFFFFEFF, low byte not 0xFF      b             (~w & 0xFF) + 2          update rows b + k t
//
// where the stride t of the last form is f = ~w >> 8, or f - 2^23 above 2^22. ScatterNDInverse_Add reads a count a
// step: -c keeps c data rows, and c >= 0 sums one data row with the next c rows of an update list, requantized. It
// adds codes, so it refuses updates in another encoding than the data's.
//
// Row numbers, counts and the running total are checked against the tensors before each code is applied: a stream
// that leaves them stops there with Failed, the rows of earlier codes written.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "kernels/arithmetic.h"
#include "kernels/elementwise/conversion_kernels.h"
#include "kernels/float16.h"
#include "kernels/q15_factor.h"
#include "kernels/q31_factor.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/row_mover.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"
#include "platform/unaligned.h"

namespace kivra {
namespace {

constexpr const char* kSource = "scatter_inverse.cc";

// Rows of one flat tensor in one buffer.
struct Rows {
  std::byte* base = nullptr;
  size_t count = 0;
  size_t bytes = 0;  // of a row

  static std::optional<Rows> of(const Tensor& tensor, size_t row_elements) {
    if (!tensor.layout().is_flat() || tensor.blocktab_len() != 1 || tensor.type().is_shape()) return std::nullopt;
    const size_t row_bytes = row_elements * tensor.element_bytes();
    const size_t stored = tensor.element_count() * tensor.element_bytes();
    return Rows{static_cast<std::byte*>(const_cast<void*>(tensor.raw_data())), row_bytes == 0 ? 0 : stored / row_bytes,
                row_bytes};
  }

  std::byte* row(size_t index) const { return base + index * bytes; }
  bool holds(int64_t first, int64_t rows) const {
    return first >= 0 && rows >= 0 && static_cast<uint64_t>(first) <= count &&
           static_cast<uint64_t>(rows) <= count - static_cast<uint64_t>(first);
  }
};

// The row length: the first element, through its interface, cut toward zero.
std::optional<size_t> row_length(const Tensor& tensor) {
  const std::optional<float> value = try_scalar<float>(tensor);
  if (!value || *value < 0) return std::nullopt;
  return static_cast<size_t>(truncate_to<int64_t>(*value));
}

// One decoded code of the run encoding: `rows` output rows from the data (keep) or from update rows
// first, first + stride, ...
struct RunCode {
  bool keep;
  int64_t rows;
  int64_t first = 0;
  int64_t stride = 1;
};

enum class Decoded { kCode, kBadEncoding };

// Decodes the code that starts at word `at`, or says why it cannot; `words` tells how many it took.
Decoded decode(const IndexReader& stream, size_t at, RunCode& code, size_t& words) {
  const auto w = static_cast<uint32_t>(stream[at]);
  words = 1;
  if (w <= 0x7FFFFFFFu) {
    code = {false, 1, w};
    return Decoded::kCode;
  }
  if (w > 0xFFFFFF00u) {
    code = {true, int64_t{0x100000000} - w};
    return Decoded::kCode;
  }
  const bool contiguous_byte = (w & 0xFF) == 0xFF;
  if (w < 0xF0000000u && contiguous_byte) return Decoded::kBadEncoding;
  if (at + 1 >= stream.size()) return Decoded::kBadEncoding;  // a two-word code without its second word
  words = 2;
  const auto second = static_cast<int32_t>(stream[at + 1]);
  const uint32_t inverted = ~w;
  if (w == 0xFFFFFF00u) {
    code = {true, second};
  } else if (contiguous_byte) {
    code = {false, int64_t{inverted >> 8} + 1, second};
  } else {
    const int64_t field = inverted >> 8;
    code = {false, int64_t{inverted & 0xFF} + 2, second, field <= 4194304 ? field : field - 8388608};
  }
  return Decoded::kCode;
}

GraphStatus stream_leaves(size_t row) {
  KIVRA_ERROR(kSource, 96, "Run encoding at output row %zu reaches outside its tensors\n", row);
  return GraphStatus::Failed;
}

// Moves whole rows of one tensor into the output: their bytes where the two share an encoding, otherwise the value of
// each element, requantized.
class RowCopy {
 public:
  RowCopy(const Rows& to, Tensor& out, const Tensor& in)
      : to_(to), element_(out, in), element_bytes_(out.element_bytes()), bits_(same_encoding(out, in)) {}

  // `rows` rows from `source` into the output's rows from `row` on.
  void operator()(size_t row, const std::byte* source, size_t rows) const {
    const size_t bytes = rows * to_.bytes;
    if (bits_) {
      std::memcpy(to_.row(row), source, bytes);
      return;
    }
    for (size_t at = 0; at < bytes; at += element_bytes_) element_.at(to_.row(row) + at, source + at);
  }

 private:
  const Rows& to_;
  const ElementCopy element_;
  size_t element_bytes_;
  bool bits_;
};

GraphStatus scatter_inverse(Tensor& out, const Tensor& data, const Tensor& codes, const Tensor& updates,
                            const Tensor& row_elements) {
  const std::optional<size_t> length = row_length(row_elements);
  if (!length || codes.type().is_shape() || data.element_bytes() != out.element_bytes() ||
      updates.element_bytes() != out.element_bytes()) {
    return GraphStatus::ShapeMismatch;
  }
  const auto to = Rows::of(out, *length), kept = Rows::of(data, *length), from = Rows::of(updates, *length);
  if (!to || !kept || !from) return GraphStatus::ShapeMismatch;
  const IndexReader stream(codes, IndexReader::Reading::kCodes);
  const RowCopy keep(*to, out, data), take(*to, out, updates);
  size_t row = 0;
  for (size_t at = 0; at < stream.size();) {
    RunCode code{};
    size_t words = 1;
    if (decode(stream, at, code, words) == Decoded::kBadEncoding) {
      KIVRA_ERROR(kSource, 82, "Bad run encoding\n");
      return GraphStatus::Failed;
    }
    if (!to->holds(static_cast<int64_t>(row), code.rows)) return stream_leaves(row);
    if (code.keep) {
      if (!kept->holds(static_cast<int64_t>(row), code.rows)) return stream_leaves(row);
      keep(row, kept->row(row), static_cast<size_t>(code.rows));
    } else {
      const int64_t last = code.first + (code.rows - 1) * code.stride;
      if (code.rows > 0 &&
          (!from->holds(std::min(code.first, last), 1) || !from->holds(std::max(code.first, last), 1))) {
        return stream_leaves(row);
      }
      for (int64_t k = 0; k < code.rows; ++k) {
        take(row + static_cast<size_t>(k), from->row(static_cast<size_t>(code.first + k * code.stride)), 1);
      }
    }
    row += static_cast<size_t>(code.rows);
    at += words;
  }
  return GraphStatus::Ok;
}

// ---------------------------------------------------------------------------------------------------------------------
// The adding form.

// The ratio of the data's steps to the output's as the packed word of the requantizing copy: its 15-bit factor, a
// positive exponent as a left shift, a negative one as a right shift after a left shift of up to 6.
PackedScale packed_scale_of(float ratio) {
  const auto [mantissa, exponent] = Q15Factor::of(ratio);
  int left = 0, right = 0;
  if (exponent > 0) {
    left = exponent;
  } else if (exponent < 0) {
    left = std::min(6, std::max(exponent + 7, 0));
    right = left - exponent;
  }
  return {static_cast<int16_t>(mantissa), static_cast<uint8_t>(right), static_cast<uint8_t>(left)};
}

// The sums of a data row and update rows, in codes, scaled by a Q31 multiplier after a left shift.
struct SumScale {
  int shift;
  int64_t multiplier;

  static SumScale of(float ratio) {
    const Q31Factor factor = Q31Factor::of(ratio);
    return {factor.shift, factor.multiplier};
  }

  // The output code of `sum`, the codes of `terms` rows added, with zero offsets `in` and `out`, saturated to 64 bits.
  // A shift past kWidestShift scales any sum that differs from the zeros' beyond every code, as that shift does, and
  // one that equals them to `out`, so it is held there and nothing overflows.
  int64_t code_of(uint32_t sum, int64_t terms, int64_t in, int64_t out) const {
    constexpr int kWidestShift = 40;
    const int used = std::min(shift, kWidestShift);
    const __int128 scaled = (static_cast<__int128>(sum) << used) * multiplier;
    const __int128 rounded = (scaled + (__int128{1} << 30)) >> 31;
    const __int128 zeros = static_cast<__int128>(terms) * in * multiplier;
    const __int128 code = rounded + out - (used <= 31 ? zeros >> (31 - used) : zeros << (used - 31));
    return static_cast<int64_t>(std::clamp<__int128>(code, INT64_MIN, INT64_MAX));
  }
};

template <typename Code>
struct Summing {
  static constexpr bool kQuantized = !std::is_same_v<Code, Float16>;

  Tensor& out;
  const Tensor& data;
  const Rows to, kept, from;
  size_t row_elements;
  bool requantizes;

  // Elements first .. first + count - 1 of the data, in the output's encoding where that differs: by the packed
  // words where they hold the ratio, otherwise value by value.
  void keep(size_t first, size_t count) const {
    std::byte* target = to.base + first * sizeof(Code);
    const std::byte* source = kept.base + first * sizeof(Code);
    if (requantizes && !(ratio() >= 0x1p-8f && ratio() < 64)) {
      const ElementCopy element(out, data);
      for (size_t i = 0; i < count; ++i) element.at(target + i * sizeof(Code), source + i * sizeof(Code));
      return;
    }
    if constexpr (std::is_same_v<Code, uint8_t>) {
      if (requantizes) {
        return requantize_flat_u8(reinterpret_cast<uint8_t*>(target), reinterpret_cast<const uint8_t*>(source), count,
                                  scale(), zeros());
      }
    } else if constexpr (std::is_same_v<Code, uint16_t>) {
      if (requantizes) {
        return requantize_flat_u16(reinterpret_cast<uint16_t*>(target), reinterpret_cast<const uint16_t*>(source),
                                   count * 2, scale(), zeros());
      }
    }
    std::memcpy(target, source, count * sizeof(Code));
  }

  // Row `row` as the data row plus the update rows listed.
  void sum(size_t row, std::span<const int64_t> listed) const {
    const SumScale factor = SumScale::of(ratio());
    for (size_t e = 0; e < row_elements; ++e) {
      if constexpr (kQuantized) {
        uint32_t total = load_unaligned<Code>(kept.row(row) + e * sizeof(Code));
        for (const int64_t update : listed) {
          const uint32_t code = load_unaligned<Code>(from.row(static_cast<size_t>(update)) + e * sizeof(Code));
          if (__builtin_add_overflow(total, code, &total)) total = UINT32_MAX;
        }
        const int64_t result = factor.code_of(total, static_cast<int64_t>(listed.size()) + 1, data.interface_offset(),
                                              out.interface_offset());
        store_unaligned<Code>(to.row(row) + e * sizeof(Code), saturate_cast<Code>(result));
      } else {
        float total = float{Float16::from_bits(load_unaligned<uint16_t>(kept.row(row) + e * 2))};
        for (const int64_t update : listed) {
          total += float{Float16::from_bits(load_unaligned<uint16_t>(from.row(static_cast<size_t>(update)) + e * 2))};
        }
        store_unaligned<uint16_t>(to.row(row) + e * 2, Float16(total).bits());
      }
    }
  }

  float ratio() const { return kQuantized ? data.interface_scale() * out.interface_scale_recip() : 1.0f; }
  PackedScale scale() const { return packed_scale_of(ratio()); }
  ZeroPair zeros() const {
    return {static_cast<uint16_t>(data.interface_offset()), static_cast<uint16_t>(out.interface_offset())};
  }
};

// Room for the updates that one row sums, which are at most all that the list names.
struct NamedUpdates {
  WorkArea<int64_t> updates;
};

NamedUpdates plan_named_updates(Tensor&, const Tensor&, const Tensor& update_list, const Tensor&, const Tensor&,
                                const Tensor&) {
  return {WorkArea<int64_t>(update_list.element_count())};
}

template <typename Code>
GraphStatus scatter_inverse_add(const NamedUpdates& plan, Tensor& out, const Tensor& data, const Tensor& update_list,
                                const Tensor& row_counts, const Tensor& row_elements, const Tensor& updates) {
  const std::optional<size_t> length = row_length(row_elements);
  if (!length || update_list.type().is_shape() || row_counts.type().is_shape()) return GraphStatus::ShapeMismatch;
  const auto to = Rows::of(out, *length), kept = Rows::of(data, *length), from = Rows::of(updates, *length);
  if (!to || !kept || !from || out.element_bytes() != sizeof(Code) || data.element_bytes() != sizeof(Code) ||
      updates.element_bytes() != sizeof(Code)) {
    return GraphStatus::ShapeMismatch;
  }
  if (Summing<Code>::kQuantized && !data.interface().compare_eq(updates.interface())) {
    return KIVRA_FAIL(GraphStatus::Unsupported, kSource, 0,
                      "the sums add codes, so the updates' step %g and zero %d must be the data's, %g and %d\n",
                      updates.interface_scale(), updates.interface_offset(), data.interface_scale(),
                      data.interface_offset());
  }
  const float ratio = Summing<Code>::kQuantized ? data.interface_scale() * out.interface_scale_recip() : 1.0f;
  const bool requantizes = Summing<Code>::kQuantized &&
                           (data.interface_offset() != out.interface_offset() || !(ratio > 0.995f && ratio < 1.005f));
  const Summing<Code> rows{out, data, *to, *kept, *from, *length, requantizes};
  const IndexReader listed(update_list, IndexReader::Reading::kCodes), counts(row_counts, IndexReader::Reading::kCodes);
  if (listed.size() == 1 && listed[0] == -1) {
    if (data.element_count() > out.element_count()) return GraphStatus::ShapeMismatch;
    rows.keep(0, data.element_count());
    return GraphStatus::Ok;
  }
  const std::span<int64_t> room = plan.updates.part(OsS{});
  size_t row = 0, cursor = 0;
  for (size_t step = 0; step < counts.size(); ++step) {
    const int64_t count = counts[step];
    const int64_t rows_written = count < 0 ? -count : 1;
    if (!to->holds(static_cast<int64_t>(row), rows_written) || !kept->holds(static_cast<int64_t>(row), rows_written)) {
      return stream_leaves(row);
    }
    if (count < 0) {
      rows.keep(row * *length, static_cast<size_t>(-count) * *length);
    } else {
      if (static_cast<uint64_t>(count) > listed.size() - cursor) return stream_leaves(row);
      const std::span<int64_t> named = room.first(static_cast<size_t>(count));
      listed.read(cursor, named);
      if (std::ranges::any_of(named, [&](int64_t update) { return !from->holds(update, 1); }))
        return stream_leaves(row);
      rows.sum(row, named);
      cursor += static_cast<size_t>(count);
    }
    row += static_cast<size_t>(rows_written);
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<scatter_inverse>,
     {"ScatterInverse@fB*2.fi.fB.t", "ScatterInverse@FB*2.{f,F}i.{f,F}B.t", "ScatterInverse@fB*2.fi.FB.t",
      "ScatterInverse@fi*4.t", "ScatterInverse@Fi*2.fi.Fi.t", "ScatterInverse@fH*2.fi.fH.t",
      "ScatterInverse@FH*2.{f,F}i.{f,F}H.t", "ScatterInverse@fH*2.fi.FH.t"},
     op_flags::kVector},
    {compiled_op<scatter_inverse_add<uint8_t>, plan_named_updates>,
     {"ScatterNDInverse_Add@{f,F}B*2.fi*3.{f,F}B"},
     op_flags::kVector},
    {compiled_op<scatter_inverse_add<uint16_t>, plan_named_updates>,
     {"ScatterNDInverse_Add@{f,F}H*2.fi*3.{f,F}H"},
     op_flags::kVector},
    {compiled_op<scatter_inverse_add<Float16>, plan_named_updates>,
     {"ScatterNDInverse_Add@{f,F}e*2.fi*3.{f,F}e"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
