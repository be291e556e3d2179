#include "testing/layers/lstm.h"

#include <algorithm>
#include <cmath>

#include "testing/layers/parameter_record.h"

namespace vrek::testing {
namespace {

constexpr uint32_t kWords = 66;
constexpr double kMiddle = 32768;
// How far the output state's 16-bit form reaches for a magnitude of 1.
constexpr double kStateReach = 16384;

// A distance of codes times multiplier / 2^shift is 12288 times the argument of tanh.
void put_squashing(ParameterRecord& r, uint32_t word, double factor, double midpoint) {
  int shift = 0;
  while (shift < 31 && std::ldexp(factor, shift + 1) <= 65535) ++shift;
  r.put<uint32_t>(4 * word, std::round(std::ldexp(factor, shift)))
      .put<uint32_t>(4 * (word + 1), shift)
      .put<uint32_t>(4 * (word + 2), midpoint)
      .put<uint32_t>(4 * (word + 3), 0);
}

// A peephole adds weight times cell state, in steps of the gate, eight times over before the final shift.
void put_peephole(ParameterRecord& r, const LstmQuantization& q, uint32_t halfword, uint32_t word) {
  r.put<uint16_t>(2 * halfword, q.cell.offset).put<uint16_t>(2 * (halfword + 1), q.peephole.offset);
  r.put<int32_t>(4 * word, std::ldexp(8.0 * q.cell.step * q.peephole.step / q.gate_step, 31));
  r.put<int32_t>(4 * (word + 2), 0).put<int32_t>(4 * (word + 3), 0);
}

uint8_t code_within(const Quantization& quant, double value) {
  return static_cast<uint8_t>(std::clamp(std::round(value / quant.step + quant.offset), 0.0, 255.0));
}

}  // namespace

HostTensor lstm_parameters(const LstmQuantization& q) {
  ParameterRecord r(kWords);
  const Quantization unprojected = q.unprojected.value_or(q.state);
  r.put<uint32_t>(0, q.reversed ? 1 : 0).put<uint32_t>(4, q.outputs).put<uint32_t>(8, q.cells);

  const double cell_codes = q.cell_clip / q.cell.step;
  r.put<float>(12, q.cell_clip)
      .put<uint32_t>(16, std::min(65535.0, q.cell.offset + cell_codes))
      .put<uint32_t>(20, std::max(0.0, q.cell.offset - cell_codes));
  r.put<float>(24, q.output_clip)
      .put<uint32_t>(28, code_within(q.state, q.output_clip))
      .put<uint32_t>(32, code_within(q.state, -q.output_clip));
  for (uint32_t gate = 0; gate < 4; ++gate) r.put<float>(4 * (9 + gate), q.gate_step);
  r.put<int32_t>(52, unprojected.offset).put<float>(56, unprojected.step);

  // Sigmoids are tanh of half the argument.
  put_squashing(r, 15, 6144 * q.gate_step, kMiddle);   // forget
  put_squashing(r, 19, 12288 * q.gate_step, kMiddle);  // cell
  put_squashing(r, 23, 6144 * q.gate_step, kMiddle);   // output
  put_squashing(r, 27, 6144 * q.gate_step, kMiddle);   // input
  put_squashing(r, 31, 12288 * q.cell.step, q.cell.offset);
  put_peephole(r, q, 72, 35);
  put_peephole(r, q, 88, 43);
  put_peephole(r, q, 96, 47);

  // The cell update: 8 f (c - zero) / 65536 + 8 zero, and 8 i tanh / cell step, before the final shift by 3.
  r.put<int32_t>(4 * 55, std::round(8.0 / q.cell.step));
  r.put<int32_t>(4 * 59, 262144).put<int32_t>(4 * 61, 0).put<int32_t>(4 * 62, 8.0 * q.cell.offset);

  // The output state: o (q_t - 32768) is h times 2^31, which becomes 32767 - h * kStateReach in 16 bits, then the
  // unprojected output's codes.
  r.put<uint16_t>(2 * 104, 0).put<uint16_t>(2 * 105, kMiddle);
  r.put<int32_t>(4 * 51, -8 * kStateReach).put<int32_t>(4 * 53, 0).put<int32_t>(4 * 54, 8 * 32767.0);
  const auto multiplier_at = [&](int shift) { return std::ldexp(kMiddle / (kStateReach * unprojected.step), shift); };
  int shift = 0;
  while (shift < 7 && multiplier_at(shift + 1) <= 32767) ++shift;
  r.put<int16_t>(4 * 64, multiplier_at(shift)).put<int16_t>(4 * 63, std::ldexp(unprojected.offset, shift));
  r.put<uint32_t>(4 * 65, shift);
  return r;
}

}  // namespace vrek::testing
