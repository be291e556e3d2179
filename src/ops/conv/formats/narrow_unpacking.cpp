// Widens narrow weights: codes to 8-bit codes, 2-bit fields to nibbles, and streams of any width to bytes.

#include "kernels/matrix/weight_expansion.h"
#include "ops/conv/weight_tensor.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

using namespace matrix;

// ---- Casts to codes with the zero offset 128

using Widen = uint8_t(uint8_t code, int32_t zero_offset);

uint8_t from_int4(uint8_t code, int32_t) { return ((code & 15) ^ 8) + 120; }
uint8_t from_int2(uint8_t code, int32_t) { return ((code & 3) ^ 2) + 126; }

// The four levels are 1, 3, -3 and -1.
uint8_t from_custom_int2(uint8_t code, int32_t zero_offset) {
  return 2 * ((wrapping_sub<int32_t>(code, zero_offset) & 3) ^ 2) + 125;
}

enum class Extent { Elements, Storage };

template <Widen* kWiden, Extent kExtent>
GraphStatus cast_to_int8(FlatTensor<uint8_t>& out, const FlatTensor<uint8_t>& in, Inputs) {
  if (kExtent == Extent::Elements && !same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const size_t count = kExtent == Extent::Elements ? in.element_count() : in.total_storage_elements();
  const int32_t zero_offset = in.interface_offset();
  std::transform(in.data(), in.data() + count, writable_span<uint8_t>(out, count).data(),
                 [=](uint8_t code) { return kWiden(code, zero_offset); });
  return GraphStatus::Ok;
}

// ---- 2 bits to 4

struct UnpackMode {
  static constexpr int32_t kShuffled = 1;
  static constexpr int32_t kCustomLevels = 8;

  bool is_custom() const { return bits & kCustomLevels; }
  WeightOrder order() const { return bits & kShuffled ? WeightOrder::Shuffled : WeightOrder::Plain; }

  int32_t bits;
  uint32_t inputs;
};

struct Unpacking {
  Unpacking(Tensor& out, const Tensor& in)
      : bytes(round_up(in.total_storage_bytes(), kRowBytes)),
        from(parameter_span<uint8_t>(in, bytes).data()),
        to(writable_span<uint8_t>(out, 2 * bytes).data()),
        taps(size_t{out.dim(kFilterRows)} * out.dim(kFilterColumns)) {}

  // No custom level is 0, so the padding channels behind the filter's `inputs` have to be cleared. A stored row holds
  // `row_inputs` of them: in both nibbles of a byte if that is 8.
  void clear_padding(WeightOrder order, size_t inputs, size_t row_inputs) const {
    const size_t chunk_rows = kChunkChannels / row_inputs;
    const size_t group_bytes = WeightLayout(order, taps, ceil_div(inputs, row_inputs), 1, chunk_rows).bytes();
    const WeightLayout layout(order, taps, ceil_div(inputs, row_inputs), divide_or(2 * bytes, group_bytes, 0),
                              chunk_rows);

    for (size_t row = inputs / row_inputs; row < layout.rows(); ++row) {
      std::array<uint8_t, kRowChannels> kept;
      for (size_t i = 0; i < kRowChannels; ++i) {
        const size_t low_input = row * row_inputs + i;
        kept[i] = (low_input < inputs ? 0x0F : 0) | (low_input + row_inputs - kRowChannels < inputs ? 0xF0 : 0);
      }
      for (size_t place = 0; place < layout.groups() * taps; ++place) {
        uint8_t* const stored = to + layout.row_offset(place / taps, place % taps, row);
        for (size_t i = 0; i < kRowBytes; ++i) stored[i] &= kept[i % kRowChannels];
      }
    }
  }

  size_t bytes;
  const uint8_t* from;
  uint8_t* to;
  size_t taps;
};

void unpack_weights(Tensor& out, const Tensor& in, const Tensor&) {
  const Unpacking job(out, in);
  unpack_2_bit_runs(job.to, job.from, job.bytes, kRowBytes, false);
}

UnpackMode read_mode(const Tensor& operand) {
  const UnpackMode mode{scalar<int32_t>(operand)};
  return mode.is_custom() ? read_record<UnpackMode>(operand) : mode;
}

// To the form in which two rows share their bytes.
void unpack_weights_custom(Tensor& out, const Tensor& in, const Tensor& mode_operand) {
  const UnpackMode mode = read_mode(mode_operand);
  const Unpacking job(out, in);
  unpack_2_bit_runs(job.to, job.from, job.bytes, kRowBytes, mode.is_custom());
  if (mode.is_custom()) job.clear_padding(mode.order(), mode.inputs, 2 * kRowChannels);
}

// To the form in which two groups share theirs.
void unpack_weights_impl(Tensor& out, const Tensor& in, const Tensor& mode_operand) {
  const UnpackMode mode = read_mode(mode_operand);
  const Unpacking job(out, in);
  if (!mode.is_custom()) return sorvik_unpack_weights(job.to, job.from, job.bytes);
  sorvik_unpack_custom_weights(job.to, job.from, job.bytes);
  job.clear_padding(mode.inputs < kChunkChannels ? WeightOrder::Packed : mode.order(), mode.inputs, kRowChannels);
}

// ---- Streams

// Each of the 128 byte positions is a stream of its own, which runs down the rows and from the top bit of each. A value
// that straddles two rows has its low bits in the first. It goes to the top of its byte.
void decompress_weights(Tensor& out, const Tensor& in, const Tensor& descriptor, const Tensor& shift_down) {
  const size_t bits = scalar<uint32_t>(descriptor) >> 14 & 7;
  const std::span<const uint8_t> stream = parameter_span<uint8_t>(in);
  const std::span<int8_t> to = writable_weights(out);
  const auto byte_at = [&](size_t i) -> uint32_t { return i < stream.size() ? stream[i] : 0; };

  for (size_t row = 0; row < to.size() / kRowBytes && bits >= 2; ++row) {
    const size_t first = row * bits / 8 * kRowBytes;
    const size_t unread = 8 - row * bits % 8;
    const size_t low_bits = std::min(bits, unread);
    for (size_t i = 0; i < kRowBytes; ++i) {
      const uint32_t low = (byte_at(first + i) & ((1u << unread) - 1)) >> (unread - low_bits);
      const uint32_t high = byte_at(first + kRowBytes + i) >> (8 - (bits - low_bits));
      to[row * kRowBytes + i] = static_cast<int8_t>((high << low_bits | low) << (8 - bits));
    }
  }
  if (!scalar<bool>(shift_down)) return;
  for (size_t i = 0; i < round_down(to.size(), kRowBytes); i += sizeof(uint16_t)) {
    store_unaligned(&to[i], static_cast<uint16_t>(load_unaligned<uint16_t>(&to[i]) >> 4));
  }
}

constexpr OpVariant kVariants[] = {
    {op<cast_to_int8<from_int4, Extent::Storage>>, {"VREK_CastInt4ToInt8@fB*2"}, op_flags::kVector},
    {op<cast_to_int8<from_int2, Extent::Elements>>, {"VREK_CastInt2ToInt8@fB*2"}},
    {op<cast_to_int8<from_int2, Extent::Storage>>, {"VREK_CastInt2ToInt8^010@fB*2"}, op_flags::kVector},
    {op<cast_to_int8<from_custom_int2, Extent::Elements>>, {"VREK_CastCustomInt2ToInt8@fB*2.fi"}},
    {op<cast_to_int8<from_custom_int2, Extent::Storage>>, {"VREK_CastCustomInt2ToInt8^010@fB*2.fi"}, op_flags::kVector},
    {op<unpack_weights>, {"ConvLayer.gen3.opt.unpack_weights@Fb*2.ni"}, op_flags::kVector},
    {op<unpack_weights_custom>, {"ConvLayer.gen3.opt.unpack_weights@Fb*2.fi"}, op_flags::kVector},
    {op<unpack_weights_impl>, {"ConvLayer.unpack_weights@Fb*2.fi"}, op_flags::kVector},
    {op<decompress_weights>,
     {"ConvLayer.opt.{decompress_weights@Xwb,decompress_weights.packed@Xpb,decompress_weights.shuffled@Xsb}.Fb.t.ni"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
