// Short ways to write the small operands of the preparation ops, and to read their results.
#pragma once

#include <gmock/gmock.h>

#include "testing/harness/inspector.h"

namespace vrek::testing {

using Codes = std::vector<double>;

inline TensorSpec channels(std::string type, uint32_t count, Quantization quant = {}) {
  return {std::move(type), {1, 1, 1, count}, quant};
}

// `count` elements, of which those beyond the list are 0.
inline HostTensor row_of(std::string type, Codes codes, uint32_t count = 0, Quantization quant = {}) {
  if (count != 0) codes.resize(count);
  return HostTensor::from_codes(channels(std::move(type), codes.size(), quant), codes);
}

inline HostTensor filled(const TensorSpec& spec, double code) {
  return HostTensor::from_codes(spec, Codes(spec.element_count(), code));
}

inline HostTensor integer(int32_t value) { return HostTensor::scalar(value); }
inline HostTensor real(float value) { return HostTensor::scalar(value); }

inline HostTensor result_of(const std::string& signature, const TensorSpec& output,
                            const std::vector<HostTensor>& inputs, const OpOptions& options = {}) {
  const OpRun run = run_op(signature, {output}, inputs, options);
  EXPECT_EQ(run.status, 0) << signature;
  return run.output();
}

inline bool fails(const std::string& signature, const TensorSpec& output, const std::vector<HostTensor>& inputs) {
  return run_op(signature, {output}, inputs).status != 0;
}

// The stored items at some positions.
template <typename T>
std::vector<T> at(const HostTensor& tensor, const std::vector<size_t>& positions) {
  const std::vector<T> all = tensor.storage_as<T>();
  std::vector<T> items;
  for (const size_t position : positions) items.push_back(all.at(position));
  return items;
}

}  // namespace vrek::testing
