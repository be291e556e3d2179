// The constant tensors that a host prepares for the chains of moment, merge and normalize ops: the per-lane weights
// of Welford's running mean, of Chan's merge of two states and of the trees that merge a vector's lanes, and the
// words of the vector unit's extended floats. They are worked out in double from the counts, apart from the ops.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "testing/writer/host_tensor.h"

namespace vrek::testing {

// One vector of 32 floats for each step, every lane alike, as a flat float tensor (1 x 1 x 1 x 32 steps).
HostTensor lane_vectors(const std::vector<double>& per_step, const char* type = "ff");

// Step k adds the (k + 1)-th value: weight 1 / (k + 1).
HostTensor welford_weights(size_t steps);

struct MergeWeightTensors {
  HostTensor m2;    // n_a n_b / (n_a + n_b)
  HostTensor mean;  // n_b / (n_a + n_b)
};

// Merging states of the given counts one after another into the first: step k merges state k + 1 into the states
// before it.
MergeWeightTensors chan_weights(const std::vector<double>& counts);

// The levels of a tree that merges pairs of lanes, each lane having `count` values at the start: level l merges two
// states of count * 2^l values.
MergeWeightTensors lane_tree_weights(double count, size_t levels);

// The same where lane j of the tree's first level starts with lane_counts[j] values (32 counts): level l merges lanes
// 2i and 2i + 1 of the level before into lane i.
MergeWeightTensors lane_tree_weights(const std::vector<double>& lane_counts);

// The extended float word of each value: a 24-bit two's-complement mantissa over an 8-bit exponent biased by 149,
// the mantissa holding the magnitude in [2^22, 2^23). 1.0 is 0x4000007F.
uint32_t extended_word(double value);
HostTensor extended_words(TensorSpec spec, const std::vector<double>& values);
double extended_value(uint32_t word);

}  // namespace vrek::testing
