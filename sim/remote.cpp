#include "sim/remote.h"

#include <algorithm>

namespace sim {

int RemoteCall::invoke(sarvo_skeleton_t skeleton, uint64_t handle) {
  std::vector<sarvo_slot> slots;
  for (const auto input : inputs) slots.push_back({.buffer = {const_cast<uint8_t*>(input.data()), input.size()}});
  for (const auto output : outputs) slots.push_back({.buffer = {output.data(), output.size()}});
  slots.insert(slots.end(), input_handles.begin(), input_handles.end());
  slots.insert(slots.end(), output_handles.begin(), output_handles.end());

  const auto count = [](const auto& list) { return static_cast<uint32_t>(list.size()); };
  const sarvo_scalars scalars{method, count(inputs), count(outputs), count(input_handles), count(output_handles)};
  const int result = skeleton(handle, scalars.pack(), slots.data());
  std::ranges::copy(std::span(slots).last(output_handles.size()), output_handles.begin());
  return result;
}

}  // namespace sim
