/*
 * Widens packed weight codes and spreads per-channel weights into full matrices. The 2-bit kernels
 * turn each run into two output runs. The nibble kernels all end in expand_rows, which makes two
 * scaled rows of one, while expand_units steps over units and their scales. The diagonal kernels
 * share one loop and differ only in the period they pass.
 */
#include "kernels/matrix/weight_expansion.h"

#include "kernels/arithmetic.h"
#include "kernels/matrix/weight_layout.h"

namespace kivra {
namespace {

using namespace matrix;

void unpack_long_runs(uint8_t* to, const uint8_t* from, size_t bytes, bool custom) {
  constexpr size_t kLongRun = 2048;
  const size_t whole = round_down(bytes, kLongRun);
  unpack_2_bit_runs(to, from, whole, kLongRun, custom);
  // The output has grown to twice the input, hence the offset: of 2304 bytes, the last 256 are
  // written from byte 4096 on, as two short runs.
  unpack_2_bit_runs(to + 2 * whole, from + whole, bytes - whole, kRowBytes, custom);
}

template <typename ScaleByte>
void expand_rows(int8_t* __restrict to, const uint8_t* from, const ScaleByte* scales, size_t rows) {
  int16_t byte_scales[kRowBytes];
  for (size_t i = 0; i < kRowBytes; ++i) byte_scales[i] = scales[i / kRowChannels];
  const auto scaled = [&](int8_t top_nibble, size_t i) {
    // The arithmetic shift extends the nibble's sign, so 0xF0 gives -1. The extreme product, -8 *
    // 255 = -2040, fits 16 bits before it is clamped to -128.
    return static_cast<int8_t>(clamp_to(static_cast<int16_t>((top_nibble >> 4) * byte_scales[i]), INT8_MIN, INT8_MAX));
  };
  for (size_t row = 0; row < rows; ++row, from += kRowBytes, to += 2 * kRowBytes) {
    for (size_t i = 0; i < kRowBytes; ++i) {
      to[i] = scaled(static_cast<int8_t>(from[i] << 4), i);
      to[kRowBytes + i] = scaled(static_cast<int8_t>(from[i]), i);
    }
  }
}

template <typename ScaleByte>
void expand_units(int8_t* to, const uint8_t* from, const ScaleByte* scales, size_t scale_stride, size_t units,
                  size_t block) {
  // A source row holds 8 nibbles for each column, so it covers 8 input channels: a block of 32
  // reads 4 rows and writes 8.
  const size_t rows = ceil_div(block, 2 * kRowChannels);
  for (size_t unit = 0; unit < units; ++unit) {
    expand_rows(to + 2 * unit * rows * kRowBytes, from + unit * rows * kRowBytes, scales + unit * scale_stride, rows);
  }
}

// Weight o goes to the inputs that equal o modulo `period`.
void spread_diagonally(uint16_t* to, const uint16_t* from, size_t taps, size_t inputs, size_t outputs, uint16_t zero,
                       size_t period) {
  std::fill_n(to, taps * inputs * outputs, zero);
  for (size_t tap = 0; tap < taps; ++tap, from += outputs, to += inputs * outputs) {
    for (size_t output = 0; output < outputs; ++output) {
      // With period 32 and 64 inputs, weight 5 goes to inputs 5 and 37. An output whose first
      // place is past the inputs keeps only `zero`.
      for (size_t input = output % period; input < inputs; input += period) to[input * outputs + output] = from[output];
    }
  }
}

}  // namespace

void unpack_2_bit_runs(uint8_t* __restrict to, const uint8_t* from, size_t bytes, size_t run, bool custom) {
  constexpr uint8_t kUpperHalves = 0xCC;
  const uint8_t lower_halves = custom ? 0x22 : 0;
  // Whole runs are processed even if fewer bytes are left, so `bytes` must be a multiple of `run`.
  for (size_t done = 0; done < bytes; done += run, from += run, to += 2 * run) {
    for (size_t i = 0; i < run; ++i) {
      // Fields 0 and 2 need the shift to reach the upper halves, where 1 and 3 already are: 0xE4
      // gives 0x80 here and 0xC4 below.
      to[i] = (from[i] << 2 & kUpperHalves) | lower_halves;
      to[run + i] = (from[i] & kUpperHalves) | lower_halves;
    }
  }
}

void sorvik_unpack_weights(uint8_t* to, const uint8_t* from, size_t bytes) { unpack_long_runs(to, from, bytes, false); }
void sorvik_unpack_custom_weights(uint8_t* to, const uint8_t* from, size_t bytes) {
  unpack_long_runs(to, from, bytes, true);
}

void expand_bq_pkweights_s8(int8_t* to, const uint8_t* from, const uint8_t* scales, size_t scale_stride, size_t units,
                            size_t block) {
  expand_units(to, from, scales, scale_stride, units, block);
}

void expand_bq_pkweights_s8(int8_t* to, const uint8_t* from, const int8_t* scales, size_t scale_stride, size_t units,
                            size_t block) {
  expand_units(to, from, scales, scale_stride, units, block);
}

void expand_bq_shflweights_s8(int8_t* to, const uint8_t* from, const uint8_t* scales, size_t columns, size_t units,
                              size_t block) {
  const size_t chunks_per_unit = block / kChunkChannels;
  const size_t chunk_bytes = columns * kChunkChannels;
  for (size_t chunk = 0; chunk < units * chunks_per_unit; ++chunk) {
    // Within a chunk, the groups of 32 columns play the part of units. Chunks of one block reuse
    // its scales: with 64 columns and a block of 64, chunks 2 and 3 read from scale 64 on.
    expand_units(to + chunk * chunk_bytes, from + chunk * chunk_bytes / 2, scales + chunk / chunks_per_unit * columns,
                 kGroupColumns, columns / kGroupColumns, kChunkChannels);
  }
}

void weights_bn2conv_16(uint16_t* to, const uint16_t* from, size_t height, size_t width, size_t inputs, size_t outputs,
                        uint16_t zero) {
  // No output or input reaches this period, so each weight lands at most once, where input equals
  // output.
  spread_diagonally(to, from, height * width, inputs, outputs, zero, std::max(inputs, outputs));
}

void weights_dw2full_16(uint16_t* to, const uint16_t* from, size_t height, size_t width, size_t inputs, size_t outputs,
                        uint16_t zero) {
  const size_t period = outputs > kChunkChannels ? kChunkChannels : std::max(inputs, outputs);
  spread_diagonally(to, from, height * width, inputs, outputs, zero, period);
}

}  // namespace kivra
