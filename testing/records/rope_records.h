// The parameter blocks of the rotary position embeddings, built from the quantizations of x, the cosine and sine
// tables and the output, as the host builds them.
#pragma once

#include "testing/records/host_records.h"

namespace vrek::testing {

// 16-bit: each term's Q31 factor is 2^34 * s_in * s_table / s_out, its pre-add the table's zero times x's (modulo
// 2^32), and both post-adds 8 * z_out. The blocked pass-through maps x onto the output's codes with a Q15 factor (bytes
// 64-65) and an add; `q31_pass` makes the factor Q31 and the add z_out instead. A factor or an add that its word cannot
// hold throws std::invalid_argument: the host builds no block for it.
struct RopeParams16 {
  Quantization in, cosines, sines, out;
  bool q31_pass = false;

  RecordWords record() const;
};

// 8-bit: the terms' Q15 factors carry `final_shift` more bits, the 16-bit products start at the table's zero times
// x's, the adjustments are z_out shifted the same, and the pass-through has a Q15 factor.
struct RopeParams8 {
  Quantization in, cosines, sines, out;
  int32_t final_shift = 5;

  RecordWords record() const;
};

}  // namespace vrek::testing
