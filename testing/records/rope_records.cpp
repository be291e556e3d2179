/*
 * Fills the parameter blocks field by field at fixed byte offsets, then reads them out as 32-bit
 * words. Factors go through a rounding step that throws when the field's type is too narrow,
 * whereas products of zeros are allowed to wrap. In both blocks terms 0 and 3 use the cosine table
 * and terms 1 and 2 the sine table.
 */
#include "testing/records/rope_records.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vrek::testing {
namespace {

// Fields at byte offsets, in the order of this machine, made into words.
class Fields {
 public:
  explicit Fields(size_t bytes) : bytes_(bytes, 0) {}

  // T alone decides how many bytes are written, so callers name it; offset plus size must stay
  // within the block.
  template <typename T>
  Fields& put(size_t offset, T value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
    return *this;
  }

  RecordWords record() const {
    RecordWords words;
    for (size_t i = 0; i < bytes_.size(); i += 4) {
      uint32_t word = 0;
      std::memcpy(&word, bytes_.data() + i, 4);
      words.word(word);
    }
    return words;
  }

 private:
  std::vector<uint8_t> bytes_;
};

template <typename T>
T rounded(double value) {
  const double r = std::nearbyint(value);
  // The check comes before the cast, because converting an out-of-range double to an integer is
  // undefined.
  if (r < std::numeric_limits<T>::min() || r > std::numeric_limits<T>::max()) {
    throw std::invalid_argument("a factor of the parameter block is out of range");
  }
  return static_cast<T>(r);
}

}  // namespace

RecordWords RopeParams16::record() const {
  Fields fields(72);
  // 2^34 is the 2^31 of Q31 times 8, the same 8 that scales the output's zero at bytes 56 and 60.
  // The factor fits only while the ratio of steps stays below about 1/8.
  const double ratio_cos = std::ldexp(1.0, 34) * in.step * cosines.step / out.step;
  const double ratio_sin = std::ldexp(1.0, 34) * in.step * sines.step / out.step;
  for (size_t term = 0; term < 4; ++term) {
    const bool with_cos = term == 0 || term == 3;
    fields.put<int32_t>(4 * term, rounded<int32_t>(with_cos ? ratio_cos : ratio_sin));
    // The product of the zeros, modulo 2^32 where it leaves the word.
    const uint32_t zeros =
        static_cast<uint32_t>(with_cos ? cosines.offset : sines.offset) * static_cast<uint32_t>(in.offset);
    // Zeros of 65535 and 65535, for example, wrap to -131071.
    fields.put<int32_t>(40 + 4 * term, static_cast<int32_t>(zeros));
  }
  fields.put<uint16_t>(16, in.offset).put<uint16_t>(18, cosines.offset).put<uint16_t>(20, sines.offset);
  fields.put<uint16_t>(22, out.offset).put<int32_t>(56, 8 * out.offset).put<int32_t>(60, 8 * out.offset);
  const double pass = in.step / out.step;
  if (q31_pass) {
    // A factor of 1 is held as the largest word, 2^-31 short of it; a larger one has no word.
    const double q31 = std::ldexp(pass, 31);
    fields.put<int32_t>(64, rounded<int32_t>(q31 == std::ldexp(1.0, 31) ? q31 - 1 : q31));
    fields.put<int32_t>(68, out.offset);
  } else {
    const auto factor = rounded<uint16_t>(std::ldexp(pass, 15));
    // The add uses the rounded factor, so x's zero lands exactly on the output's zero. With a
    // factor of 16384 and zeros 100 and 60 the add is 327680, and 16384 * 100 + 327680 = 60 *
    // 32768.
    fields.put<uint16_t>(64, factor)
        .put<int32_t>(68, rounded<int32_t>(out.offset * 32768.0 - static_cast<double>(factor) * in.offset));
  }
  return fields.record();
}

RecordWords RopeParams8::record() const {
  Fields fields(56);
  const double gain = std::ldexp(1.0, 15 + final_shift) * in.step / out.step;
  const auto zero_of = [&](size_t term) { return term == 0 || term == 3 ? cosines.offset : sines.offset; };
  for (size_t term = 0; term < 4; ++term) {
    const double step = term == 0 || term == 3 ? cosines.step : sines.step;
    fields.put<int16_t>(2 * term, rounded<int16_t>(gain * step));
    fields.put<uint16_t>(12 + 2 * term, 0);
    // Only the low 16 bits are kept: 255 * 255 is stored as -511.
    fields.put<int16_t>(20 + 2 * term, static_cast<int16_t>(zero_of(term) * in.offset));
    // The pair of table zero and x zero is written twice, filling the term's four bytes.
    for (size_t k = 0; k < 4; k += 2) {
      fields.put<uint8_t>(36 + 4 * term + k, static_cast<uint8_t>(zero_of(term)));
      fields.put<uint8_t>(36 + 4 * term + k + 1, static_cast<uint8_t>(in.offset));
    }
  }
  fields.put<uint8_t>(8, in.offset).put<uint8_t>(9, cosines.offset).put<uint8_t>(10, sines.offset);
  fields.put<uint8_t>(11, out.offset);
  // A shift of up to 7 fits every zero up to 255; with 8, zeros from 128 on throw.
  fields.put<int16_t>(28, rounded<int16_t>(std::ldexp(out.offset, final_shift)));
  fields.put<int16_t>(30, rounded<int16_t>(std::ldexp(out.offset, final_shift)));
  fields.put<int32_t>(32, final_shift);
  // The word is signed, so the ratio must stay below 1: equal steps give 32768 and throw.
  fields.put<int16_t>(52, rounded<int16_t>(std::ldexp(in.step / out.step, 15)));
  return fields.record();
}

}  // namespace vrek::testing
