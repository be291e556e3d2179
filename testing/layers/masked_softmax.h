// The masks of a masked softmax along the channels, as the mask ops prepare them from a rule of which channels take
// part.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"

namespace vrek::testing {

using KeepRule = std::function<bool(const Index&)>;  // (b, y, x, d): whether the channel takes part

constexpr double kAllOnes16 = 65535;

// A translated mask: all ones where a channel takes part, 0 elsewhere.
HostTensor translated(const char* type, const Dims& dims, const KeepRule& keeps, double all_ones = kAllOnes16);

// The same storage under another type.
HostTensor retyped(const HostTensor& tensor, const std::string& type);

// A fast form of the masked softmax, by the types of its operands.
struct MaskedSoftmaxForm {
  const char* signature;
  const char* data;      // the type of the codes
  const char* table;     // of the run table
  bool cached = false;   // with a compact mask
  bool fixed = false;    // with the host's numbers
  bool scratch = false;  // with a scratch output
};

// The operands of a fast form between its data and its beta or numbers: the mask translated and listed by the mask
// ops (and, for the cached forms, the compact mask and its flag). Empty where a mask op fails.
std::vector<HostTensor> mask_operands(const MaskedSoftmaxForm& form, const HostTensor& in, const KeepRule& keeps);

// The outputs of a fast form: the probabilities at `out_step` from 0, and its scratch area.
std::vector<TensorSpec> masked_softmax_outputs(const MaskedSoftmaxForm& form, const Dims& dims, double out_step);

}  // namespace vrek::testing
